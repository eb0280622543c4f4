// The known text models: the list's size and order, exact lookups, default configurations for
// unknown ids, the settings a few entries carry, and replacement by registration.
#include "PellucorLLM/LLMRegistry.h"

#include <gtest/gtest.h>

#include <set>

namespace pellucor {
namespace {

// Each test takes the static list from LLMRegistry::all() and, for lookups, builds a registry of
// its own from it, so a registration in one test can't reach another. Entries are keyed by name,
// which is why the counts of the list, of the distinct names and of the registry's models must
// agree. The helper reads the id as a RepositoryId; std::get throws if it holds another
// alternative, which fails the test.
std::string repositoryId(const ModelConfiguration& configuration) {
  return std::get<RepositoryId>(configuration.id).id;
}

TEST(LLMRegistry, HoldsTheSeventyFiveListedModelsUnderDistinctIds) {
  const auto all = LLMRegistry::all();
  // This must stop the test on failure: front() and back() of an empty list are undefined.
  ASSERT_EQ(all.size(), 75u);
  EXPECT_EQ(repositoryId(all.front()), "zidid-ml/Ternary-Bonsai-2-27B-mlx-2bit");
  EXPECT_EQ(repositoryId(all.back()), "mlx-community/Nemotron-Labs-Diffusion-3B-4bit");
  std::set<std::string> ids;
  size_t withExtraEOS = 0, withEmptyPrompt = 0;
  for (const auto& c : all) {
    ids.insert(c.name());
    EXPECT_EQ(std::get<RepositoryId>(c.id).revision, "main");
    // Adds up tokens, not models: an entry with two extra tokens counts twice. The line below adds
    // 0 or 1 per model.
    withExtraEOS += c.extraEOSTokens.size();
    withEmptyPrompt += c.defaultPrompt.empty();
  }
  EXPECT_EQ(ids.size(), 75u);
  EXPECT_EQ(withExtraEOS, 32u);
  EXPECT_EQ(withEmptyPrompt, 7u);
  LLMRegistry fresh(all);
  EXPECT_EQ(fresh.models().size(), 75u);
}

TEST(LLMRegistry, LookupsAreExactAndUnknownIdsGetABareConfiguration) {
  LLMRegistry registry(LLMRegistry::all());
  ASSERT_TRUE(registry.contains("mlx-community/Qwen3-4B-4bit"));
  auto qwen = registry.configuration("mlx-community/Qwen3-4B-4bit");
  EXPECT_EQ(std::get<RepositoryId>(qwen.id).revision, "main");
  EXPECT_EQ(qwen.defaultPrompt, "Why is the sky blue?");
  EXPECT_EQ(qwen.extraEOSTokens, std::set<std::string>{"<|im_end|>"});
  EXPECT_FALSE(qwen.toolCallFormat);

  EXPECT_FALSE(registry.contains("mlx-community/qwen3-4b-4bit"));
  auto unknown = registry.configuration("someone/unknown-model");
  EXPECT_EQ(repositoryId(unknown), "someone/unknown-model");
  EXPECT_EQ(std::get<RepositoryId>(unknown.id).revision, "main");
  EXPECT_TRUE(unknown.defaultPrompt.empty());
  EXPECT_TRUE(unknown.extraEOSTokens.empty());
  // Asking for an unknown id builds a configuration on the fly and must not add it to the
  // registry.
  EXPECT_FALSE(registry.contains("someone/unknown-model"));
}

TEST(LLMRegistry, EntriesCarryTheirSettings) {
  LLMRegistry registry(LLMRegistry::all());
  auto lfm = registry.configuration("LiquidAI/LFM2.5-2.6B-MLX");
  EXPECT_EQ(lfm.modelSubdirectory(), std::optional<std::string>("4bit"));
  EXPECT_EQ(lfm.toolCallFormat, ToolCallFormat::lfm2);
  EXPECT_EQ(lfm.reasoningConfig, ReasoningConfig::alwaysOnThinking());
  // The bf16 variant differs from the 4bit one by subdirectory but shares its name. Since names in
  // the list are distinct, a lookup by that name can give just one of them, the 4bit one.
  EXPECT_EQ(LLMRegistry::lfm25_2_6b_bf16().modelSubdirectory(), std::optional<std::string>("bf16"));
  EXPECT_EQ(LLMRegistry::lfm25_2_6b_bf16().name(), lfm.name());

  auto moe = LLMRegistry::lfm25_8b_a1b_4bit();
  ASSERT_TRUE(moe.generationConfig);
  EXPECT_EQ(moe.generationConfig->temperature, 0.2f);
  EXPECT_EQ(moe.generationConfig->topK, 80);
  EXPECT_EQ(moe.generationConfig->repetitionPenalty, 1.05f);
  // Settings the entry leaves open stay unset rather than zero.
  EXPECT_FALSE(moe.generationConfig->topP);
  EXPECT_FALSE(moe.generationConfig->minP);
  EXPECT_TRUE(moe.generationConfig->stopStrings.empty());

  EXPECT_EQ(LLMRegistry::glm4_9b_4bit().toolCallFormat, ToolCallFormat::glm4);
  EXPECT_EQ(LLMRegistry::qwen205b4bit().defaultPrompt, "why is the sky blue?");
  EXPECT_EQ(LLMRegistry::gemma2bQuantized().defaultPrompt, "what is the difference between lettuce and cabbage?");
  EXPECT_EQ(LLMRegistry::llama3_2_1B_4bit().extraEOSTokens, std::set<std::string>{"<|eot_id|>"});
  EXPECT_EQ(LLMRegistry::gemma4_e2b_it_4bit().extraEOSTokens, std::set<std::string>{"<turn|>"});
  EXPECT_TRUE(LLMRegistry::jamba_3b_4bit().defaultPrompt.empty());
}

TEST(LLMRegistry, RegistrationReplacesTheEntryOfItsName) {
  LLMRegistry registry(LLMRegistry::all());
  ModelConfiguration replacement("mlx-community/Qwen3-4B-4bit");
  replacement.defaultPrompt = "Another prompt";
  registry.registerConfigurations({replacement});
  EXPECT_EQ(registry.configuration("mlx-community/Qwen3-4B-4bit").defaultPrompt, "Another prompt");
  // Still 75: the replacement took the old entry's place instead of being added beside it.
  EXPECT_EQ(registry.models().size(), 75u);
}

} // namespace
} // namespace pellucor
