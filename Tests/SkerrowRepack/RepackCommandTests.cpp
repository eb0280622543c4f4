// The command line: parsing, validation, help and the exit statuses the application relies on.
#include <gtest/gtest.h>

#include <sstream>

#include "SkerrowRepackCore/RepackCommand.h"

namespace skerrow {
namespace {

// Checks the repack command line through a table of argument lists and through direct calls. Each
// table row pairs arguments with the message they must produce: a row with an empty message only
// has to parse, while the others run the whole command and must end with status 2. The direct
// calls inspect parsed values and model rows, then the two other statuses, 0 for help and 1 for a
// failed verification. Output is captured in string streams, and the environment lookup passed in
// finds nothing.
struct ParseCase {
  std::vector<std::string> args;
  const char* error;  // empty: parses
};

class CommandParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandParse, ReportsTheFirstProblem) {
  // Element zero stands for the program name and is not parsed, so the empty first row still
  // reaches the check for --output.
  std::vector<std::string> args{"SkerrowRepack"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  std::ostringstream out, err;
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  // Rows that parse stop here, because running them would act on the output path "o".
  if (std::string(GetParam().error).empty()) {
    EXPECT_NO_THROW(RepackCommandArguments::parse(args));
    return;
  }
  EXPECT_EQ(runRepackCommand(args, out, err, none), 2);
  EXPECT_EQ(err.str(), "error: " + std::string(GetParam().error) + "\n\n" + RepackCommandArguments::usage() + "\n");
  EXPECT_EQ(out.str(), "");
}

// Arguments are judged left to right: --bogus before --help is an error, while the reverse order
// further down prints help.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandParse,
    ::testing::Values(
        ParseCase{{}, "missing required argument: --output"},
        ParseCase{{"--bogus", "--help"}, "unknown argument: --bogus"},
        ParseCase{{"--model"}, "missing value for --model"},
        ParseCase{{"--source"}, "missing value for --source"},
        ParseCase{{"--model", "Gemma4", "--output", "x"},
                  "unknown model \"Gemma4\"; supported: gemma4, gemma4-qat, qwen36, quenby15, lfm25, flint"},
        ParseCase{{"--write-vision", "--model", "qwen36", "--text-model", "t", "--output", "o"},
                  "vision-write accepts only --model gemma4 or gemma4-qat"},
        ParseCase{{"--discard-partial", "--output", "o", "--resume"}, "--resume and --discard-partial are mutually exclusive"},
        ParseCase{{"--discard-partial", "--output", "o", "--model", "flint"}, ""},
        ParseCase{{"--verify-install", "--input-tarnel", "p", "--resume"}, "verification accepts only --input-tarnel"},
        ParseCase{{"--output", "o", "--text-model", "t"}, "--text-model requires --write-vision"},
        ParseCase{{"--output", "o", "--input-tarnel", "t"}, "--input-tarnel requires --verify-install"},
        ParseCase{{"--write-vision", "--text-model", "t", "--output", "o", "--dry-run"}, "vision-write does not accept --dry-run"},
        ParseCase{{"--write-vision", "--output", "o"}, "missing required argument: --text-model"},
        ParseCase{{"--discard-partial", "--output", "o", "--dry-run"}, "--discard-partial does not accept --dry-run"},
        ParseCase{{"--source", "qat", "--output", "o", "--overwrite", "--resume", "--dry-run"}, ""}));

TEST(CommandLine, ValuesAndModesFollowTheWalk) {
  // An option takes the next word as its value even if it looks like a flag, so --resume becomes
  // the path here.
  auto a = RepackCommandArguments::parse({"x", "--output", "--resume"});
  EXPECT_EQ(*a.output, "--resume");
  EXPECT_FALSE(a.resume);
  // When two mode flags are given, the later one wins.
  auto b = RepackCommandArguments::parse({"x", "--verify-install", "--discard-partial", "--output", "o"});
  EXPECT_EQ(b.mode, RepackCommandArguments::Mode::discardPartial);
  auto c = RepackCommandArguments::parse({"x", "--source", "qat", "--output", "o"});
  EXPECT_EQ(c.model.name, "gemma4-qat");
  EXPECT_EQ(*SupportedModelSource::named("standard"), SupportedModelSource::defaultRow());
  EXPECT_FALSE(SupportedModelSource::named(" gemma4").has_value());
  // The copy keeps its name and differs by one reserve byte, so the name alone cannot grant vision
  // support.
  auto copy = SupportedModelSource::defaultRow();
  copy.reserveBytes += 1;
  EXPECT_FALSE(copy.supportsVisionCompanion());

  std::ostringstream out, err;
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(runRepackCommand({"x", "--output", "o", "--help", "--bogus"}, out, err, none), 0);
  EXPECT_EQ(out.str(), RepackCommandArguments::usage() + "\n");
  std::ostringstream out2, err2;
  // Errno 2 is ENOENT, so this path must not exist. A well-formed command that fails gives 1,
  // without the usage text.
  EXPECT_EQ(runRepackCommand({"x", "--verify-install", "--input-tarnel", "/nonexistent/x.tarnel"}, out2, err2, none), 1);
  EXPECT_EQ(err2.str(), "verification failed: open(/nonexistent/x.tarnel) failed: errno 2\n");
}

}  // namespace
}  // namespace skerrow
