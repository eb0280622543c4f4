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
    tensor::nn::ArrayMap weights;
    for (const auto& [name, shape] : family["tensors"].items()) {
      const auto dims = shape.get<std::vector<std::int64_t>>();
      std::int64_t count = 1;
      for (auto d : dims) count *= d;
      weights.emplace(name, tensor::Array(formulaWeights(name, count), tensor::Shape(dims.begin(), dims.end()),
                                          tensor::float32));
    }
    applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(std::move(weights), {}, {})), *model);

    const auto& expected = family["logits"];
    const std::int64_t vocabulary = std::int64_t(expected[0].size());
    auto worst = [&](const tensor::Array& logits) {
      const std::vector<float> got = logits.asType(tensor::float32).toVector<float>();
      float diff = 0;
      for (size_t p = 0; p < ids.size(); ++p)
        for (std::int64_t c = 0; c < vocabulary; ++c)
          diff = std::max(diff, std::abs(got[p * size_t(vocabulary) + size_t(c)] - expected[p][c].get<float>()));
      return diff;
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
