// The skerrow-repack executable itself: exit statuses and where its texts go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SkerrowRepackCore/Posix.h"
#include "TestSupport.h"

extern char** environ;

namespace skerrow::testing {
namespace {

// A status of -1 stands for a program that did not start or did not exit by itself, for example
// one ended by a signal.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program and waits for its end. Both streams go to files in dir, which each run
// truncates, so the texts are read back before returning. The arguments come by value because argv
// needs writable pointers into strings that outlive the spawn.
Outcome runExecutable(std::vector<std::string> args, const std::string& dir) {
  const std::string exe = std::string(BRINDLE_BINARY_DIR) + "/bin/skerrow-repack";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = dir + "/stdout", err = dir + "/stderr";
  // With files instead of pipes, the child cannot block on a full pipe while the parent sits in
  // waitpid.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  // The argument list must end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid;
  Outcome o;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) return o;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = readAll(out);
  o.err = readAll(err);
  return o;
}

// Covers three statuses: 0 with the usage on standard output, 2 for bad arguments and 1 for an
// operation that fails, both with their text on standard error.
TEST(Executable, ExitStatusesAndStreams) {
  const std::string dir = scratchDirectory();
  auto help = runExecutable({"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage:\n", 0), 0u);
  EXPECT_EQ(help.err, "");
  auto bad = runExecutable({"--model"}, dir);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("error: missing value for --model\n\nUsage:", 0), 0u);
  auto discard = runExecutable({"--discard-partial", "--output", dir + "/none.tarnel"}, dir);
  EXPECT_EQ(discard.status, 1);
  EXPECT_EQ(discard.err, "discard failed: no resumable install state exists for " + dir + "/none.tarnel.resume.json\n");
  EXPECT_EQ(discard.out, "");
}

}  // namespace
}  // namespace skerrow::testing
