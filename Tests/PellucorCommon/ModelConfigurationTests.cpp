/*
 * Checks how a model configuration yields a name, local directories and stop strings, and how it
 * is flattened into a resolved record. A hub configuration has no directory until one is supplied,
 * so asking for it raises a typed error, whereas a directory configuration computes its paths
 * itself. The tokenizer directory falls back to the model directory unless a separate source is
 * set.
 */
#include "PellucorCommon/Loading/ModelConfiguration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <vector>

using namespace pellucor;
using Kind = ModelConfiguration::DirectoryError::Kind;

namespace {
// Returns the kind of the error that f raises. The fallback value is itself a real kind, so the
// recorded failure is what keeps a call that did not throw from passing. Other exception types
// escape to the test framework.
Kind errorKind(const std::function<void()>& f) {
  try {
    f();
  } catch (const ModelConfiguration::DirectoryError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return Kind::unresolvedModelDirectory;
}
// Adds no behaviour; it exists so that equality can be tried on a different dynamic type.
class OtherGenerator : public MessageGenerator {};
} // namespace

TEST(ModelConfiguration, HubAndDirectoryPaths) {
  ModelConfiguration hub("org/model");
  EXPECT_EQ(hub.name(), "org/model");
  try {
    hub.modelDirectory();
    FAIL();
  } catch (const ModelConfiguration::DirectoryError& e) {
    EXPECT_STREQ(e.what(), "Model configuration 'org/model' has not been resolved to a local directory.");
  }
  // Without a tokenizer source the lookup falls back to the model directory, so the model's error
  // kind is reported, not the tokenizer's.
  EXPECT_EQ(errorKind([&] { hub.tokenizerDirectory(); }), Kind::unresolvedModelDirectory);
  ModelConfiguration hubWithTokenizer("org/model", "main", std::nullopt, TokenizerSource(LocalDirectory{"/tok"}));
  EXPECT_EQ(hubWithTokenizer.tokenizerDirectory(), "/tok");

  auto local = ModelConfiguration::directory("/models/A/B", "variants/q4", TokenizerSource(TokenizerRepository{"org/tok", {}}));
  EXPECT_EQ(local.name(), "A/B");
  // A relative directory is named from the working directory it lies in.
  const std::string cwd = std::filesystem::current_path().filename().string();
  // The name is the last two path parts once "." parts and a trailing slash are gone, so A/./B
  // gives A/B.
  for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
           {"model", cwd + "/model"}, {"./model/", cwd + "/model"}, {"A/B", "A/B"}, {"A/./B", "A/B"}})
    EXPECT_EQ(ModelConfiguration::directory(path).name(), name) << path;
  EXPECT_EQ(local.modelDirectory(), "/models/A/B/variants/q4");
  // A local model does not make a tokenizer repository local, so this half still needs resolving.
  EXPECT_EQ(errorKind([&] { local.tokenizerDirectory(); }), Kind::unresolvedTokenizerDirectory);
  // The fallback includes the subdirectory.
  EXPECT_EQ(ModelConfiguration::directory("/models/A/B", "x").tokenizerDirectory(), "/models/A/B/x");

  // Rejected are empty or absolute paths, empty parts, "." and ".." parts, backslashes, wildcard
  // characters and control characters.
  for (const char* bad : {"", "/abs", "a//b", "a/", "./a", "a/../b", "..", "a\\b", "a*", "a?", "[x]", "{x}", "a\tb", "a\nb"})
    EXPECT_EQ(errorKind([&] { ModelConfiguration::directory("/m", std::string(bad)).modelDirectory(); }),
              Kind::invalidModelSubdirectory) << bad;
  // Three dots form an ordinary name; the check is on whole parts, not on leading dots.
  for (const char* good : {"a/b/c", "with space", ".hidden", "v1.2", "..."})
    EXPECT_EQ(ModelConfiguration::directory("/m", std::string(good)).normalizedModelSubdirectory(), good);
}

TEST(ModelConfiguration, StopStringsAndEquality) {
  ModelConfiguration a("org/model");
  a.extraEOSTokens = {"<end>"};
  EXPECT_EQ(a.effectiveStopStrings(), std::set<std::string>{"<end>"});
  // A set that is present but empty means no stop strings at all, and it overrides the extra
  // end-of-sequence texts.
  a.stopStrings = std::set<std::string>{};
  EXPECT_TRUE(a.effectiveStopStrings().empty());

  ModelConfiguration b("org/model"), c("org/model");
  b.messageGenerator = std::make_shared<MessageGenerator>();
  EXPECT_NE(b, c);
  // A second instance of the same class compares equal, so generators are compared by type and not
  // by pointer.
  c.messageGenerator = std::make_shared<MessageGenerator>();
  EXPECT_EQ(b, c);
  c.messageGenerator = std::make_shared<OtherGenerator>();
  EXPECT_NE(b, c);
  // An absent revision is not treated as equal to an explicit "main".
  EXPECT_NE(TokenizerSource(TokenizerRepository{"t", std::nullopt}), TokenizerSource(TokenizerRepository{"t", "main"}));
}

#include "PellucorCommon/Loading/ResolvedModelConfiguration.h"

TEST(ModelConfiguration, ResolvedRecords) {
  ModelConfiguration hub("org/model");
  hub.extraEOSTokens = {"<eot>"};
  hub.defaultPrompt = "Hi";
  auto r = ResolvedModelConfiguration::resolved(hub, "/cache/org/model", "/cache/org/model");
  EXPECT_EQ(r.name, "org/model");
  EXPECT_EQ(r.stopStrings, std::set<std::string>{"<eot>"});
  EXPECT_EQ(r.defaultPrompt, "Hi");
  hub.stopStrings = std::set<std::string>{};
  EXPECT_TRUE(ResolvedModelConfiguration::resolved(hub, "/a", "/b").stopStrings.empty());

  auto local = ModelConfiguration::directory("/models/A/B", "sub");
  // The name comes from the base directory; taken from the resolved path it would be B/sub.
  EXPECT_EQ(ResolvedModelConfiguration::resolved(local, local.modelDirectory(), local.tokenizerDirectory()).name, "A/B");

  auto plain = ResolvedModelConfiguration::forDirectory("/models/A/B");
  EXPECT_EQ(plain.modelDirectory, plain.tokenizerDirectory);
  EXPECT_EQ(plain.name, "A/B");
  EXPECT_TRUE(plain.defaultPrompt.empty());
  EXPECT_EQ(plain.weightFileSelection, WeightFileSelection::automatic);

  // The full form: absent stop strings are the extra end-of-sequence texts, present ones stay.
  auto made = [](std::set<std::string> extra, std::optional<std::set<std::string>> stop) {
    return ResolvedModelConfiguration::make("/m", "/t", "n", "", std::move(extra), std::move(stop), {}, std::nullopt,
                                            std::nullopt, nullptr, std::nullopt, WeightFileSelection::allFilesPresent, {})
        .stopStrings;
  };
  EXPECT_EQ(made({"<eot>"}, std::nullopt), std::set<std::string>{"<eot>"});
  EXPECT_TRUE(made({}, std::nullopt).empty());
  EXPECT_TRUE(made({"<eot>"}, std::set<std::string>{}).empty());
}
