// The hybrid decoders (Qwen 3.5 dense, through the vision-language wrapper's file and with
// experts, Qwen3-Next, LFM2-MoE, LFM3) and Ministral 3's windowed text decoder against
// transformers on tiny checkpoints laid out as
// published ones are (fixtures/make_hybrid_reference.py):
// built through the model-type table, loaded through their own checkpoint preparation, and run
// as one pass and as a chunked prefill followed by single tokens.
#include "PublishedReference.h"
#include "PellucorLLM/LLMTypeRegistry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

namespace pellucor {
namespace {

TEST(PublishedHybrids, LogitsAreThePublishedModels) { testing::expectPublishedLogits("hybrid-reference.json"); }

// A bfloat16 checkpoint's offset-stored norm weights become 1 + weight in float32, as
// transformers' Qwen3_5RMSNorm and Qwen3NextRMSNorm take them (1.0 + weight.float()); rounded to
// bfloat16 the sum loses most of a small offset (0.0031 gave exactly 1).
TEST(PublishedHybrids, OffsetNormsKeepTheirPrecision) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorLLM/fixtures/hybrid-reference.json");
  const auto reference = nlohmann::json::parse(file);
  const tensor::Array stored =
      tensor::asType(tensor::Array(std::vector<float>{0.0031f, 0.3f, -0.0061f, 0.0123f}, {4}), tensor::bfloat16);
  const std::vector<float> published{1.0030975341796875f, 1.30078125f, 0.993896484375f, 1.0123291015625f};
  for (const auto& family : reference["families"]) {
    const std::string name = family["name"];
    if (name != "qwen3_5_text" && name != "qwen3_next") continue;
    SCOPED_TRACE(name);
    const auto& config = family["config"];
    auto model = LLMTypeRegistry::shared().createModel(config.dump(), config["model_type"].get<std::string>());
    std::map<std::string, tensor::Array> weights{
        {"model.layers.0.linear_attn.conv1d.weight", tensor::zeros({32, 1, 4}, tensor::bfloat16)},
        {"model.norm.weight", stored}};
    const auto prepared = model->prepareCheckpoint(ModelCheckpoint(weights, {}, {}));
    const tensor::Array& norm = prepared.weights.at("model.norm.weight");
    EXPECT_EQ(norm.dtype(), tensor::float32);
    EXPECT_EQ(norm.asType(tensor::float32).toVector<float>(), published);
  }
}

} // namespace
} // namespace pellucor
