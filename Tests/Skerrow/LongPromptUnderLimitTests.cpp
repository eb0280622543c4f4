// A long prompt read by the LFM2-MoE runner in a process of its own inside a memory cgroup whose
// limit holds a part of the model's experts: the prompt and a few decode steps finish, nothing is
// OOM-killed and the process's peak stays under the limit. Needs root and a memory cgroup (v1, or
// v2 with the memory controller enabled for this process's group); without them it says so and is
// skipped. The child is this test binary run again for LongPromptUnderALimit.ChildRun.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../SkerrowCompute/ComputeTestSupport.h"
#include "RandomStreamedPack.h"
#include "Skerrow/Runtime/Inference/LFM2MoEForwardRunner.h"

namespace skerrow::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackVariable = "SKERROW_LIMIT_CHILD_PACK";
constexpr int64_t kPromptTokens = 2048;

// The real model's width, conv and attention layers and experts of its shapes (5.3 MB each), fewer
// of them: 2 dense and 4 routed layers of 16 experts, 405 MB in all.
ArchConfig limitArch() {
  ArchConfig a = lfmBenchArch();
  a.numLayers = 6; a.numDenseLayers = 2; a.numExperts = 16; a.hiddenSize = 2048; a.moeIntermediateSize = 1536;
  a.intermediateSize = 4096; a.fullAttentionLayerMask = {3, 1, 3, 3, 1, 3};
  return a;
}

std::optional<std::string> firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

uint64_t statValue(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value)
    if (name == key) return value;
  return 0;
}

// A child memory cgroup of this process's own (v1 memory controller or v2), removed with it.
struct MemoryCgroup {
  std::string dir;
  bool v2 = false;
  std::string why;  // why none could be made

  explicit MemoryCgroup(uint64_t limit) {
    std::ifstream self("/proc/self/cgroup");
    std::string line, v1Path, v2Path;
    while (std::getline(self, line)) {
      const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
      std::stringstream list(controllers);
      for (std::string c; std::getline(list, c, ',');)
        if (c == "memory") v1Path = path;
      if (line.compare(0, a, "0") == 0 && controllers.empty()) v2Path = path;
    }
    const std::string name = "/skerrow-limit-test-" + std::to_string(::getpid());
    if (!v1Path.empty() && fs::is_directory("/sys/fs/cgroup/memory")) {
      dir = "/sys/fs/cgroup/memory" + (v1Path == "/" ? std::string() : v1Path) + name;
    } else if (!v2Path.empty()) {
      const std::string parent = "/sys/fs/cgroup" + (v2Path == "/" ? std::string() : v2Path);
      const std::optional<std::string> enabled = firstLine(parent + "/cgroup.subtree_control");
      if (!enabled || enabled->find("memory") == std::string::npos) {
        why = "the memory controller is not enabled for the children of " + parent;
        return;
      }
      dir = parent + name, v2 = true;
    } else {
      why = "this process is in no memory cgroup";
      return;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
      why = "cannot make " + dir + " (" + std::strerror(errno) + ")";
      dir.clear();
      return;
    }
    std::ofstream(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes")) << limit;
    if (v2) std::ofstream(dir + "/memory.swap.max") << 0;
  }
  ~MemoryCgroup() {
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
  uint64_t peak() const {
    const std::optional<std::string> text = firstLine(dir + (v2 ? "/memory.peak" : "/memory.max_usage_in_bytes"));
    return text ? std::stoull(*text) : 0;
  }
  uint64_t oomKills() const { return statValue(dir + (v2 ? "/memory.events" : "/memory.oom_control"), "oom_kill"); }
};

uint64_t folderBytes(const std::string& dir) {
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) bytes += entry.file_size();
  return bytes;
}

// The child's side: the pack loaded as the app does (the expert cache sized from the memory there
// is), the long prompt in the runner's own chunks, three decode steps; its peak into the folder, or
// the refusal of a prompt the limit cannot hold.
TEST(LongPromptUnderALimit, ChildRun) {
  const char* dir = std::getenv(kPackVariable);
  if (!dir) GTEST_SKIP() << "run by LongPromptUnderALimit.ALongPromptFinishesInsideAMemoryCgroup";
  const ArchConfig a = limitArch();
  Model model = Model::load(dir, Device::systemDefault(), a, ExpertStreamingMode::automaticUpTo(0, 64ull << 20),
                            ExpertCachePolicy::lfu, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
  LFM2MoEForwardRunner runner(model, test::context(), kPromptTokens + 8);
  std::vector<int32_t> prompt(static_cast<size_t>(kPromptTokens));
  for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = int32_t((i * 7919 + 13) % size_t(a.vocabSize));
  BufferPtr logits = Buffer::allocate(size_t(a.vocabSize) * 2);
  try {
    runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
  } catch (const GeneratorError& e) {
    ASSERT_EQ(e.kind(), GeneratorError::Kind::promptOutgrowsMemory) << e.what();
    std::ofstream(std::string(dir) + "/../child-refused") << e.what();
    return;
  }
  for (int64_t p = kPromptTokens; p < kPromptTokens + 3; ++p) runner.produce(int32_t(p % a.vocabSize), p, *logits);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) std::ofstream(std::string(dir) + "/../child-peak") << std::atoll(line.c_str() + 6);
}

enum class Outcome { finishesBelowTheLimit, finishes, refused };

// ChildRun in a process of its own inside a new memory cgroup limited to `limit`: it is not
// OOM-killed, and finishes (with its resident peak below the limit) or refuses the prompt.
void runInMemoryCgroup(const std::string& root, const std::string& dir, uint64_t limit, Outcome outcome) {
  fs::remove(root + "/child-peak");
  fs::remove(root + "/child-refused");
  MemoryCgroup group(limit);
  if (group.dir.empty()) GTEST_SKIP() << "no memory cgroup to run in: " << group.why;

  const std::string exe = fs::read_symlink("/proc/self/exe").string(), procs = group.dir + "/cgroup.procs",
                    filter = "--gtest_filter=LongPromptUnderALimit.ChildRun", packVariable = std::string(kPackVariable) + "=" + dir;
  std::vector<std::string> environment{packVariable};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind(std::string(kPackVariable) + "=", 0) != 0) environment.emplace_back(*e);
  std::vector<char*> envp, argv{const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Into the group before anything of the child's is charged (only what async-signal-safe calls do).
    const int fd = ::open(procs.c_str(), O_WRONLY);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(126);
    ::close(fd);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const uint64_t kills = group.oomKills(), peak = group.peak();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit status " + std::to_string(WEXITSTATUS(status)));
  EXPECT_EQ(kills, 0u) << "OOM kills in a group limited to " << limit << " bytes";
  const std::optional<std::string> childPeak = firstLine(root + "/child-peak"), refusal = firstLine(root + "/child-refused");
  if (outcome == Outcome::refused) {
    ASSERT_TRUE(refusal) << "the child did not refuse the prompt";
    EXPECT_NE(refusal->find("more than the memory limit leaves"), std::string::npos) << *refusal;
    return;
  }
  ASSERT_FALSE(refusal) << *refusal;
  ASSERT_TRUE(childPeak) << "the child wrote no peak";
  // The resident peak counts the pages of the pack the parent wrote (charged to the parent's
  // group): the tighter limits leave no room for them.
  if (outcome == Outcome::finishesBelowTheLimit)
    EXPECT_LT(std::stoull(*childPeak) * 1024, limit) << "the child's resident peak (the group's, with the page cache: "
                                                     << peak << ")";
}

TEST(LongPromptUnderALimit, ALongPromptFinishesInsideAMemoryCgroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a memory cgroup (CI runs as root)";
  const std::string root = scratchDir(), dir = root + "/pack";
  uint64_t stride = 0;
  writeLfm(dir, stride, limitArch());
  const uint64_t bytes = folderBytes(dir);
  struct Case {
    const char* name;
    uint64_t limit;
    Outcome outcome;
  };
  // Three quarters of the model: a cache of about half its experts beside the rest. Then the
  // least slots beside the resident weights, with little more than the prompt's context rows and
  // a span of a few tokens' buffers left, and less than that (the span sizing gave up at both
  // and took chunks of 256 tokens, and the prompt was OOM-killed).
  for (const Case& c : {Case{"three quarters of the model", bytes * 3 / 4, Outcome::finishesBelowTheLimit},
                        Case{"the least slots and a few tokens' buffers", bytes * 5 / 8, Outcome::finishes},
                        Case{"less than the prompt needs", bytes / 2, Outcome::refused}}) {
    SCOPED_TRACE(c.name);
    runInMemoryCgroup(root, dir, c.limit, c.outcome);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

} // namespace
} // namespace skerrow::testing
