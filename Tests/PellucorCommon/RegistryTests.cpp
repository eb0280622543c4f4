// Type registries (entry order, matchers, replacement, errors) and the configuration catalogue.
#include "PellucorCommon/Registries/AbstractModelRegistry.h"
#include "PellucorCommon/Registries/ModelTypeRegistry.h"
#include "PellucorCommon/Registries/ProcessorTypeRegistry.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using Registry = ModelTypeRegistry<std::string>;

// A plain substring search, so the test matchers work on bytes that are not valid JSON.
bool has(const std::string& needle, const ConfigurationBytes& bytes) {
  return bytes.find(needle) != std::string::npos;
}

// Returns a marker text when nothing is thrown, so a missing error shows up as a readable mismatch
// in the comparison.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(RegistryModelType, EntryOrderAndMatchers) {
  Registry registry({{"llama", [](const ConfigurationBytes&) { return std::string("first"); }}});
  // Registering with a matcher appends an entry to those of the type, whereas registering without
  // one replaces them.
  registry.registerModelType("llama", [](const ConfigurationBytes& b) { return has("x", b); },
                             [](const ConfigurationBytes&) { return std::string("matcher"); });
  // The catch-all entry comes first, so the matcher entry is never reached.
  EXPECT_EQ(registry.createModel("{\"x\": 1}", "llama"), "first");

  registry.registerModelType("qwen3", [](const ConfigurationBytes& b) { return has("block", b); },
                             [](const ConfigurationBytes&) { return std::string("block"); });
  // This matcher also accepts "block", so only the order of registration decides which entry wins
  // for that input.
  registry.registerModelType("qwen3", [](const ConfigurationBytes& b) { return has("b", b); },
                             [](const ConfigurationBytes&) { return std::string("b"); });
  EXPECT_EQ(registry.createModel("block", "qwen3"), "block"); // both accept: the earlier wins
  EXPECT_EQ(registry.createModel("b", "qwen3"), "b");
  EXPECT_TRUE(registry.contains("qwen3"));
  // Given bytes, contains also asks the matchers; without them it is enough that the type has an
  // entry.
  EXPECT_FALSE(registry.contains("qwen3", "none"));
  EXPECT_TRUE(registry.contains("qwen3", "block"));
  // A known type whose matchers all decline reports the same error as a type that was never
  // registered.
  EXPECT_EQ(failureOf([&] { registry.createModel("none", "qwen3"); }), "Unsupported model type: qwen3");
  EXPECT_EQ(failureOf([&] { registry.createModel("{}", "mamba"); }), "Unsupported model type: mamba");
  EXPECT_FALSE(registry.contains("mamba"));

  // Replacing leaves one entry that accepts everything.
  registry.registerModelType("qwen3", [](const ConfigurationBytes&) { return std::string("plain"); });
  // Both earlier matchers declined "none", so this success shows that the new entry really accepts
  // any configuration.
  EXPECT_EQ(registry.createModel("none", "qwen3"), "plain");
  EXPECT_TRUE(registry.contains("qwen3", "none"));
}

// Once a matcher accepts, its creator is final: its exception reaches the caller unchanged,
// neither rewritten as an unsupported type nor hidden by trying the next entry.
TEST(RegistryModelType, CreatorErrorsPassThroughAndStopTheSearch) {
  Registry registry;
  int laterCalls = 0;
  registry.registerModelType("t", [](const ConfigurationBytes&) { return true; },
                             [](const ConfigurationBytes&) -> std::string { throw std::runtime_error("bad config"); });
  registry.registerModelType("t", [](const ConfigurationBytes&) { return true; },
                             [&](const ConfigurationBytes&) {
                               ++laterCalls;
                               return std::string("later");
                             });
  EXPECT_EQ(failureOf([&] { registry.createModel("{}", "t"); }), "bad config");
  EXPECT_EQ(laterCalls, 0);
}

// A stub that carries a name, which lets the test tell which creator produced it; prepare throws
// because no test here calls it.
class NamedProcessor : public UserInputProcessor {
public:
  explicit NamedProcessor(std::string n) : name(std::move(n)) {}
  LMInput prepare(const UserInput&) const override { throw std::logic_error("unused"); }
  std::string name;
};

TEST(RegistryProcessorType, ReplaceAndUnknown) {
  ProcessorTypeRegistry registry;
  auto maker = [](std::string n) {
    // Captures n by value, since the returned creator outlives the call to maker.
    return [n](const ConfigurationBytes&, std::shared_ptr<const Tokenizer>) {
      return std::make_shared<NamedProcessor>(n);
    };
  };
  registry.registerProcessorType("Qwen2VLProcessor", maker("one"));
  registry.registerProcessorType("Qwen2VLProcessor", maker("two"));
  // The null tokenizer is fine here because these creators ignore their arguments.
  auto p = registry.createModel("{}", "Qwen2VLProcessor", nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<NamedProcessor>(p)->name, "two");
  EXPECT_EQ(failureOf([&] { registry.createModel("{}", "FooProcessor", nullptr); }),
            "Unsupported processor type: FooProcessor");
}

TEST(RegistryModelConfiguration, LookupRegistrationAndMisses) {
  AbstractModelRegistry empty;
  EXPECT_TRUE(empty.models().empty());

  ModelConfiguration llama("org/llama");
  llama.defaultPrompt = "hello";
  // A directory entry is looked up by its last two path components, so "/data/zoo/tiny" answers to
  // "zoo/tiny" and not to the full path.
  AbstractModelRegistry registry({llama, ModelConfiguration::directory("/data/zoo/tiny")});
  EXPECT_TRUE(registry.contains("org/llama"));
  EXPECT_TRUE(registry.contains("zoo/tiny"));
  EXPECT_FALSE(registry.contains("/data/zoo/tiny"));
  EXPECT_EQ(registry.configuration("org/llama").defaultPrompt, "hello");

  // An unknown name is not an error: the lookup builds a repository configuration on revision
  // "main" with an empty prompt. It is not stored, so contains still says no afterwards.
  auto miss = registry.configuration("org/unknown");
  const auto* repo = std::get_if<RepositoryId>(&miss.id);
  ASSERT_NE(repo, nullptr);
  EXPECT_EQ(repo->id, "org/unknown");
  EXPECT_EQ(repo->revision, "main");
  EXPECT_TRUE(miss.defaultPrompt.empty());
  EXPECT_FALSE(registry.contains("org/unknown"));

  ModelConfiguration replacement("org/llama");
  replacement.defaultPrompt = "first";
  ModelConfiguration last("org/llama");
  last.defaultPrompt = "last";
  // Both entries share one name and are applied in order, so the later one wins.
  registry.registerConfigurations({replacement, last});
  EXPECT_EQ(registry.configuration("org/llama").defaultPrompt, "last");
  // Replacement adds nothing: the count stays at 2, for "org/llama" and "zoo/tiny".
  EXPECT_EQ(registry.models().size(), 2u);
}

} // namespace
} // namespace pellucor
