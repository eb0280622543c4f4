// Streams routed experts from a scratch layer file through the engine's slot cache and prints
// the achieved MB/s next to the sequential read speed of the same file, cold (page cache
// dropped) and warm.
//
//   bench-skerrow-experts [file-size-in-MB] [scratch-directory]     (default 1024, ".")
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Skerrow/Infrastructure/Streaming/PreadExpertStreamer.h"

using namespace skerrow;

namespace {

// A Gemma 4 routed expert: gate, up and down at 704 × 2816, 4-bit with scales and biases,
// rounded up to the pack's 16 KiB alignment.
constexpr uint64_t kStride = 194 * 16384;
// Must not exceed the number of experts in the file, or the search for distinct ones below could
// not finish. The floor of 16 in main keeps to that.
constexpr int kTopK = 8;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The data is synced first because POSIX_FADV_DONTNEED does not discard dirty pages, and a freshly
// written file would otherwise stay in memory. If the file cannot be opened, the cache is left as
// it is.
void dropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double sequentialMBps(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(4 << 20);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < size;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (n <= 0) break;
    // pread may return less than was asked for, so the position advances by what arrived.
    at += static_cast<uint64_t>(n);
  }
  double s = seconds(start);
  ::close(fd);
  return static_cast<double>(size) / s / 1e6;
}

struct StreamResult {
  double mbps = 0, hitRate = 0;
};

// Decode-like traffic: every token routes to 8 distinct experts; misses are read in parallel.
StreamResult streamMBps(const std::string& path, int64_t experts, int64_t slots, uint64_t budget, uint32_t seed) {
  // Describes the whole file as a single layer: experts lie back to back from offset 0, one stride
  // apart.
  StreamLayout layout{path, 0, kStride * static_cast<uint64_t>(experts), experts, kStride, std::nullopt};
  // Each call makes a new streamer with empty slots. Cold and warm therefore differ in the page
  // cache, not in what the slots already hold.
  PreadExpertStreamer streamer(layout, Device::systemDefault(), slots, ExpertCachePolicy::lfu);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> pick(0, experts - 1);
  uint64_t bytes = 0, requested = 0, hits = 0;
  auto start = std::chrono::steady_clock::now();
  // The budget is used up by misses alone. Hits add no bytes, so a higher hit rate means more
  // tokens before the loop ends.
  while (bytes < budget) {
    std::vector<int64_t> chosen;
    while (chosen.size() < kTopK) {
      int64_t e = pick(rng);
      // A repeated draw is thrown away and drawn again, so each token asks for 8 different
      // experts.
      if (std::find(chosen.begin(), chosen.end(), e) == chosen.end()) chosen.push_back(e);
    }
    // Planning sorts the request into hits and misses, and executing the plan brings in the
    // misses. The counts below are taken from the same plan.
    auto plan = streamer.planExpertsCached(chosen);
    streamer.executeExpertCachePlan(plan);
    bytes += plan.misses.size() * kStride;
    requested += chosen.size();
    hits += static_cast<uint64_t>(plan.hits);
  }
  return {static_cast<double>(bytes) / seconds(start) / 1e6, static_cast<double>(hits) / static_cast<double>(requested)};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string dir = argc > 2 ? argv[2] : ".";
  // The size is rounded down to whole experts, with at least 16. The default of 1024 MB gives 322
  // experts or about 1,023 MB, and a request for 10 MB still gives 16, about 51 MB.
  const int64_t experts = std::max<int64_t>(16, static_cast<int64_t>(megabytes * 1000000 / kStride));
  const uint64_t size = kStride * static_cast<uint64_t>(experts);
  const std::string path = dir + "/bench-skerrow-experts.scratch";

  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    std::vector<char> block(kStride);
    for (int64_t e = 0; e < experts; ++e) {
      // Marks one byte in every 4 KiB. Since i is a multiple of 4096 it does not change the low
      // byte, so all the marks of expert 5 are 5.
      for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(e + i);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        std::perror("write");
        return 1;
      }
    }
    ::fsync(fd);
    ::close(fd);
  }
  std::printf("scratch layer file: %lld experts of %llu bytes (%.0f MB) in %s\n", static_cast<long long>(experts),
              static_cast<unsigned long long>(kStride), static_cast<double>(size) / 1e6, dir.c_str());

  dropCache(path);
  // The order matters: the first pass finds the cache dropped and fills it for the second.
  const double seqCold = sequentialMBps(path, size);
  const double seqWarm = sequentialMBps(path, size);
  std::printf("%-44s %10s %10s\n", "", "cold MB/s", "warm MB/s");
  std::printf("%-44s %10.0f %10.0f\n", "sequential pread, 4 MiB chunks", seqCold, seqWarm);
  for (int64_t slots : {8, 16, 32}) {
    // Dropped again for each slot count, since the previous round has left file pages in memory.
    dropCache(path);
    StreamResult cold = streamMBps(path, experts, slots, size, 1);
    StreamResult warm = streamMBps(path, experts, slots, size, 2);  // file now in the page cache
    char label[96];
    // The hit rate in the label is that of the warm run. The cold run uses another seed, so its
    // rate can differ slightly.
    std::snprintf(label, sizeof label, "expert streaming, top-8, %lld slots (hits %.0f%%)", static_cast<long long>(slots),
                  100.0 * warm.hitRate);
    std::printf("%-44s %10.0f %10.0f\n", label, cold.mbps, warm.mbps);
  }
  ::unlink(path.c_str());
  return 0;
}
