#pragma once
// The check behind the fixtures/make_*_reference.py fixtures: every family of a fixture is built
// through the model-type table from the config.json transformers wrote, given the fixture's
// checkpoint (its tensor names and shapes, the values of formulaWeights) through its own
// checkpoint preparation, and must give transformers' logits in one pass and as a chunked
// prefill followed by single tokens.
#include "DecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pellucor::testing {

inline void expectPublishedLogits(const std::string& fixture, float tolerance = 2e-4f) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorLLM/fixtures" / fixture);
  ASSERT_TRUE(file) << "missing fixture " << fixture;
  const nlohmann::json reference = nlohmann::json::parse(file);
  const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
  const tensor::Array tokens(ids, {1, std::int64_t(ids.size())});
  auto check = [&](const nlohmann::json& family) {
    const nlohmann::json& config = family["config"];
    auto model = LLMTypeRegistry::shared().createModel(config.dump(), config["model_type"].get<std::string>());
    applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(formulaCheckpoint(family["tensors"]), {}, {})), *model);

    auto worst = [&](const tensor::Array& logits) {
      return maxAbsDifference(logits.asType(tensor::float32).toVector<float>(), family["logits"]);
    };
    EXPECT_LT(worst(fullLogits(*model, tokens)), tolerance) << "one pass";
    EXPECT_LT(worst(incrementalLogits(*model, tokens, {3, 2})), tolerance) << "prefill, then single tokens";
  };
  for (const auto& family : reference["families"]) {
    SCOPED_TRACE(family["name"].get<std::string>());
    try {
      check(family);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

} // namespace pellucor::testing
