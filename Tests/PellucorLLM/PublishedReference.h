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

/// Tensors a fixture spells out ({"dtype": "uint8" or "float32", "shape", "data"}) where the
/// formula values do not fit, such as packed ternary weights.
inline tensor::nn::ArrayMap explicitCheckpoint(const nlohmann::json& tensors) {
  tensor::nn::ArrayMap weights;
  for (const auto& [name, entry] : tensors.items()) {
    const auto dims = entry["shape"].get<std::vector<std::int64_t>>();
    const tensor::Shape shape(dims.begin(), dims.end());
    if (entry["dtype"] == "uint8")
      weights.emplace(name, tensor::Array(entry["data"].get<std::vector<std::uint8_t>>(), shape, tensor::uint8));
    else
      weights.emplace(name, tensor::Array(entry["data"].get<std::vector<float>>(), shape, tensor::float32));
  }
  return weights;
}

inline void expectPublishedLogits(const std::string& fixture, float tolerance = 2e-4f) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorLLM/fixtures" / fixture);
  ASSERT_TRUE(file) << "missing fixture " << fixture;
  const nlohmann::json reference = nlohmann::json::parse(file);
  const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
  const tensor::Array tokens(ids, {1, std::int64_t(ids.size())});
  auto check = [&](const nlohmann::json& family) {
    const nlohmann::json& config = family["config"];
    auto model = LLMTypeRegistry::shared().createModel(config.dump(), config["model_type"].get<std::string>());
    auto weights = formulaCheckpoint(family["tensors"]);
    if (family.contains("explicit")) weights.merge(explicitCheckpoint(family["explicit"]));
    applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(std::move(weights), {}, {})), *model);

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
