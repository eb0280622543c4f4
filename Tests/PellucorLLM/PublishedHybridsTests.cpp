// The hybrid decoders (Qwen 3.5 dense and mixture of experts, Qwen3-Next, LFM2-MoE, LFM3) and
// Ministral 3's windowed text decoder against transformers on tiny checkpoints laid out as
// published ones are (fixtures/make_hybrid_reference.py):
// built through the model-type table, loaded through their own checkpoint preparation, and run
// as one pass and as a chunked prefill followed by single tokens.
#include "DecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

TEST(PublishedHybrids, LogitsAreThePublishedModels) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorLLM/fixtures/hybrid-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
  const Array tokens(ids, {1, std::int64_t(ids.size())});
  auto check = [&](const json& family) {
    const json& config = family["config"];
    auto model = LLMTypeRegistry::shared().createModel(config.dump(), config["model_type"].get<std::string>());
    tensor::nn::ArrayMap weights;
    for (const auto& [name, shape] : family["tensors"].items()) {
      const auto dims = shape.get<std::vector<std::int64_t>>();
      std::int64_t count = 1;
      for (auto d : dims) count *= d;
      weights.emplace(name, Array(testing::formulaWeights(name, count), tensor::Shape(dims.begin(), dims.end()),
                                  tensor::float32));
    }
    applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(std::move(weights), {}, {})), *model);

    const auto& expected = family["logits"];
    const std::int64_t vocabulary = std::int64_t(expected[0].size());
    auto worst = [&](const Array& logits) {
      const std::vector<float> got = logits.asType(tensor::float32).toVector<float>();
      float diff = 0;
      for (size_t p = 0; p < ids.size(); ++p)
        for (std::int64_t c = 0; c < vocabulary; ++c)
          diff = std::max(diff, std::abs(got[p * size_t(vocabulary) + size_t(c)] - expected[p][c].get<float>()));
      return diff;
    };
    EXPECT_LT(worst(testing::fullLogits(*model, tokens)), 2e-4f) << "one pass";
    EXPECT_LT(worst(testing::incrementalLogits(*model, tokens, {3, 2})), 2e-4f) << "prefill, then single tokens";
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

} // namespace
} // namespace pellucor
