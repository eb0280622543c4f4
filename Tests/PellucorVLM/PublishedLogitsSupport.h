#pragma once
// The published-logits fixtures of the vision-language families (fixtures/make_*_reference.py):
// a model built through the vision-language table from a fixture's saved config.json and the
// formula weights of its tensor list, and the logits its prompt pass gives against the fixture's.
#include "../PellucorLLM/DecoderTestSupport.h"
#include "PellucorVLM/VLMTypeRegistry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace pellucor::testing {

inline std::shared_ptr<LanguageModel> publishedFormulaModel(const nlohmann::json& reference, const char* modelType) {
  auto model = VLMTypeRegistry::shared().createModel(reference["config"].dump(), modelType);
  applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(formulaCheckpoint(reference["tensors"]), {}, {})), *model);
  return model;
}

/// The prompt pass of `input` on fresh caches against the fixture's "logits" (every row, or the
/// last where the pass gives only the last position's).
inline void expectPublishedPromptLogits(LanguageModel& model, const LMInput& input, const nlohmann::json& reference) {
  auto caches = model.newCache(GenerateParameters());
  PrepareResult result = model.prepare(input, caches, std::nullopt, PrefillParameters());
  ASSERT_TRUE(result.logits);
  const tensor::Array& logits = result.logits->logits;
  const nlohmann::json& rows = reference["logits"];
  EXPECT_LT(maxAbsDifference(logits.asType(tensor::float32).toVector<float>(),
                             logits.shape(1) == std::int64_t(rows.size()) ? rows : nlohmann::json::array({rows.back()})),
            2e-4f);
}

/// The fixture's prompt as one row of token ids.
inline LMInput::Text publishedPrompt(const nlohmann::json& reference) {
  const auto prompt = reference["prompt"].get<std::vector<std::int32_t>>();
  return LMInput::Text{tensor::Array(prompt, {1, std::int64_t(prompt.size())}), std::nullopt};
}

} // namespace pellucor::testing
