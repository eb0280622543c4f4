// Repacks a synthetic multi-gigabyte Gemma 4 checkpoint served by the loopback hub and compares
// the throughput with a plain `cat` of the same shard bytes into a file on the same disk.
//
//   bench-skerrow-repack [size-in-MB]      (default 1024)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Fixture.h"
#include "LoopbackHub.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/Remote/RemoteDownloadSession.h"
#include "SkerrowRepackCore/RemoteStreamingRepacker.h"
#include "SkerrowRepackCore/VisionPackPlan.h"

extern char** environ;
using namespace skerrow;
using namespace skerrow::testing;

static double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads the peak resident size that Linux keeps for the whole process, so building the fixture
// counts as well, while the separate cat process does not. Returns 0 if the file or the line is
// missing.
static uint64_t peakRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The sync comes first because the kernel does not drop dirty pages, and freshly written shards
// may still be dirty. A length of 0 means up to the end of the file. A path that cannot be opened
// is skipped.
static void dropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp ? tmp : "/tmp") + "/skerrow-repack-bench";
  // The directory name is fixed, so whatever an earlier run left there has to go first.
  Posix::removeTree(dir, true);
  Posix::createDirectory(dir + "/source");
  // Each layer's routed experts hold about 3 x 64 x 512 x 2048 / 2 bytes (~96 MiB).
  FixtureShape shape;
  shape.hidden = 2048;
  shape.moeIntermediate = 512;
  shape.experts = 64;
  // A layer is roughly 100 MB, hence the divisor: the default 1024 gives 10 layers. Anything below
  // 200, including an argument that parses as 0, gives one.
  shape.layers = static_cast<int64_t>(std::max<uint64_t>(1, megabytes / 100));
  shape.withVision = false;
  shape.shardDirectory = dir + "/source";
  auto setupStart = std::chrono::steady_clock::now();
  Fixture fixture = makeGemmaFixture(shape);
  uint64_t sourceBytes = 0;
  std::vector<std::string> shardPaths;
  for (const auto& [name, f] : fixture.files)
    if (!f.diskPath.empty()) {
      // Only files with a disk path count, so sourceBytes matches exactly what cat is given to
      // read.
      sourceBytes += f.diskSize;
      shardPaths.push_back(f.diskPath);
    }
  std::printf("synthetic checkpoint: %d layers, %.1f MB in %zu shards (written in %.1f s)\n", static_cast<int>(shape.layers),
              static_cast<double>(sourceBytes) / 1e6, shardPaths.size(), seconds(setupStart));

  // Baseline: cat of the same bytes into one file on the same disk.
  for (const auto& p : shardPaths) dropCache(p);
  auto catStart = std::chrono::steady_clock::now();
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string target = dir + "/cat.out";
    // Descriptor 1 of the child is opened on the target, so cat's standard output lands in the
    // file without a shell.
    posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args{const_cast<char*>("cat")};
    // The argument array borrows the strings' own storage, so shardPaths must stay unchanged until
    // the spawn. The null entry that follows ends the list.
    for (auto& p : shardPaths) args.push_back(p.data());
    args.push_back(nullptr);
    pid_t pid;
    posix_spawnp(&pid, "cat", &actions, nullptr, args.data(), environ);
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    // The child's descriptor is gone by now, so the file is reopened to flush it. This happens
    // before the clock is read, so cat is charged for reaching the disk and not just the page
    // cache.
    int fd = ::open(target.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
  }
  const double catSeconds = seconds(catStart);
  Posix::removeTree(dir + "/cat.out", true);

  // The repacker from the loopback hub, with the command line's transfer settings.
  RemoteTransportSettings::allowPlainHTTPForTesting() = true;
  LoopbackHub hub;
  hub.setRepository("mlx-community/gemma-4-26b-a4b-it-4bit", std::string(40, 'c'), fixture.files);
  // The cat run has just pulled the shards back into the page cache. Without a second drop the hub
  // would serve them from memory and the comparison would favour the repacker.
  for (const auto& p : shardPaths) dropCache(p);
  auto options = RemoteStreamingRepackOptions::fromSource(SupportedModelSource::defaultRow(), dir + "/out/G.tarnel",
                                                          std::nullopt, false, false, false, hub.baseURL());
  options.minFreeReserveBytes = 0;
  RepackAudit audit;
  auto start = std::chrono::steady_clock::now();
  // The audit passed in here is read after the run for the largest scratch buffer.
  auto result = RemoteStreamingRepacker(options, audit).run(nullptr);
  const double repackSeconds = seconds(start);

  // The repack rate uses the bytes it had to download and the cat rate uses sourceBytes, so the
  // final ratio compares throughputs, not times. With 900 MB in 3 s against 1000 MB in 2 s it is
  // 300 / 500 = 0.60.
  const double mb = static_cast<double>(result.remoteBytesToDownload) / 1e6;
  std::printf("cat (read + write + fsync):      %8.1f MB/s  (%.2f s)\n", static_cast<double>(sourceBytes) / 1e6 / catSeconds,
              catSeconds);
  std::printf("repack (HTTP, copy, digest, hash): %6.1f MB/s  (%.2f s, %.1f MB, %lld ranges)\n", mb / repackSeconds,
              repackSeconds, mb, static_cast<long long>(result.rangeRequestCount));
  std::printf("repack / cat: %.2f\n", (mb / repackSeconds) / (static_cast<double>(sourceBytes) / 1e6 / catSeconds));
  std::printf("largest scratch buffer: %lld bytes; peak RSS of the process (hub included): %llu MiB\n",
              static_cast<long long>(audit.largestScratchBytes), static_cast<unsigned long long>(peakRSSKiB() / 1024));
  Posix::removeTree(dir, true);
  return 0;
}
