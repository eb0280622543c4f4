// The Phi decoder on tiny random checkpoints: logits against a scalar reference (parallel
// attention and GELU MLP, partial rotary embedding, biased layer norms and head), full forward
// against chunked prefill and decoding, quantized and half-precision weights, configuration
// defaults and refusals.
#include "DecoderTestSupport.h"
#include "DenseDecoderReference.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Phi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Small enough to run a scalar reference against, yet each size is distinct in effect: heads are
// 64 / 4 = 16 wide, half of that width (8) is rotated, and 2 key/value heads serve 4 query heads.
// The reference shape in the logits test repeats these numbers by hand, so a change here must be
// made there too.
json phiTinyConfig() {
  return json{{"model_type", "phi"},         {"max_position_embeddings", 2048}, {"vocab_size", 80},
              {"hidden_size", 64},           {"num_attention_heads", 4},        {"num_hidden_layers", 2},
              {"num_key_value_heads", 2},    {"partial_rotary_factor", 0.5},    {"intermediate_size", 96},
              {"layer_norm_eps", 1e-5}};
}

testing::ModelMaker phiMaker(const json& config) {
  // The lambda holds its own copy of the JSON, so a maker stays valid after a temporary config is
  // gone. Every call decodes again and builds a separate model.
  return [config] { return std::make_shared<PhiModel>(PhiConfiguration::decode(config)); };
}

/// The rotated width of the first layer's attention.
int rotaryDims(const PhiModel& phi) {
  // Casting to a reference throws std::bad_cast if the layer holds another rotary variant, so the
  // test fails instead of reading a wrong field. The model needs at least one layer.
  return dynamic_cast<const StandardRoPE&>(*phi.model->layers[0]->selfAttention->rope).dims;
}

TEST(Phi, LogitsMatchReferenceAndIncrementalDecoding) {
  auto make = phiMaker(phiTinyConfig());
  testing::writeRandomCheckpoint(make, "phi.safetensors", 17);
  auto model = testing::loadCheckpoint(make, "phi.safetensors");
  // One cache per decoder layer.
  EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);
  EXPECT_EQ(rotaryDims(dynamic_cast<PhiModel&>(*model)), 8);

  testing::ReferenceShape shape;
  // The reference takes its dimensions from here and not from the JSON; headDim is 64 / 4 and
  // rotaryDims is 16 × 0.5.
  shape.hidden = 64, shape.layers = 2, shape.heads = 4, shape.kvHeads = 2, shape.headDim = 16, shape.vocab = 80;
  shape.rotaryDims = 8, shape.eps = 1e-5f, shape.phi = true;
  Array ids = testing::decoderTestTokens(80);
  // Taken from the loaded model, so the reference computes on the very values that produced the
  // logits.
  auto weights = model->parameters();
  Array logits = testing::fullLogits(*model, ids);
  testing::expectMatchesReference(logits, shape, weights, ids);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "phi");

  // Half-precision weights: attention runs on float queries; the result keeps half precision.
  PhiModel half(PhiConfiguration::decode(phiTinyConfig()));
  tensor::nn::ArrayMap halfWeights;
  // The cast goes into a second map, leaving the float model and its logits as the baseline for
  // the comparisons below.
  for (const auto& [name, w] : weights) halfWeights[name] = tensor::asType(w, tensor::float16);
  half.update(halfWeights);
  Array halfLogits = testing::fullLogits(half, ids);
  EXPECT_EQ(halfLogits.dtype(), tensor::float16);
  // The largest absolute logit sets the scale of the tolerance: with a peak of 5, half precision
  // may differ by less than 0.1.
  const float spread = tensor::max(tensor::abs(logits)).item<float>();
  EXPECT_LT(testing::maxAbsDiff(halfLogits, logits), 0.02f * spread);
  // Here the half model is compared with its own full pass, so the bound covers cached decoding
  // and not the loss from the cast.
  EXPECT_LT(testing::maxAbsDiff(halfLogits, testing::incrementalLogits(half, ids)), 0.02f * spread);
}

TEST(Phi, CheckpointWithoutHeadBiasFailsToLoad) {
  auto make = phiMaker(phiTinyConfig());
  auto weights = testing::writeRandomCheckpoint(make, "phi-nobias.safetensors", 3);
  weights.erase("lm_head.bias");
  // Overwrites the complete checkpoint under the same name with one that lacks the bias. The file
  // name is this test's own, so the logits test's checkpoint stays whole.
  tensor::saveSafetensors(testing::decoderScratch("phi-nobias.safetensors"), weights);
  EXPECT_ANY_THROW(testing::loadCheckpoint(make, "phi-nobias.safetensors"));
  PhiModel model(PhiConfiguration::decode(phiTinyConfig()));
  // Sanitizing leaves Phi's names as they are, even a rotary inv_freq entry, which Qwen2 drops.
  EXPECT_EQ(testing::sanitizedNames(model, {"lm_head.weight", "x.rotary_emb.inv_freq"}),
            (std::vector<std::string>{"lm_head.weight", "x.rotary_emb.inv_freq"}));
}

TEST(Phi, ConfigurationDefaultsAndErrors) {
  json minimal = phiTinyConfig();
  // Without this key the count falls back to the number of attention heads, hence 4 below and not
  // the 2 of the tiny config.
  minimal.erase("num_key_value_heads");
  auto c = PhiConfiguration::decode(minimal);
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  // The round trip is compared as JSON, between the first encoding and the encoding of its decoded
  // form.
  EXPECT_EQ(PhiConfiguration::decode(c.encode()).encode(), c.encode());
  // A default-constructed configuration differs from a decoded empty object: its partial factor is
  // 0.4, while the decoded default checked below is 0.5.
  PhiConfiguration initial;
  EXPECT_EQ(initial.rotaryDims(), 32); // 0.4 × 80
  PhiModel model(c);
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{4, 4}));
  EXPECT_FALSE(model.reasoningConfig());
  EXPECT_FALSE(model.toolCallFormat());
  json full = phiTinyConfig();
  // 1.0 is the inclusive upper limit and rotates the whole 16-wide head; 1.5 is refused below.
  full["partial_rotary_factor"] = 1.0;
  EXPECT_EQ(rotaryDims(PhiModel(PhiConfiguration::decode(full))), 16);

  // Absent keys: transformers' PhiConfig defaults.
  const auto bare = PhiConfiguration::decode(json::object());
  testing::expectPublishedDefaults({{"max_position_embeddings", double(bare.maxPositionalEmbeddings), 2048},
                                    {"vocab_size", double(bare.vocabularySize), 51200},
                                    {"hidden_size", double(bare.hiddenSize), 2048},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 24},
                                    {"num_key_value_heads", double(bare.kvHeads), 32},
                                    {"partial_rotary_factor", bare.partialRotaryFactor, 0.5},
                                    {"intermediate_size", double(bare.intermediateSize), 8192},
                                    {"layer_norm_eps", bare.layerNormEps, 1e-5}});
  struct Case {
    // A list, since one case has to change several keys together.
    std::vector<std::pair<const char*, json>> changes;
    std::string text;
  };
  // How the less obvious rows fail: 2560 / 30 leaves a remainder of 10; 16 × 0.05 = 0.8 comes to 0
  // whole rotated features; 2^60 vocabulary rows of 64 values are 2^66 elements, beyond a 64-bit
  // signed count.
  for (const Case& k : std::vector<Case>{
           {{{"hidden_size", 2560}, {"num_attention_heads", 30}, {"num_key_value_heads", 30}},
            "Invalid model configuration: hidden_size must be divisible by num_heads"},
           {{{"num_attention_heads", 0}}, "num_attention_heads: must be at least 1"},
           {{{"num_hidden_layers", -1}}, "num_hidden_layers: must be at least 0"},
           {{{"partial_rotary_factor", 0.05}}, "partial_rotary_factor: gives 0 rotated features"},
           {{{"partial_rotary_factor", 1.5}}, "partial_rotary_factor: must be above 0 and at most 1"},
           {{{"vocab_size", int64_t(1) << 60}}, "size overflows"},
       }) {
    json j = phiTinyConfig();
    for (const auto& [key, value] : k.changes) j[key] = value;
    // Only decoding runs inside the lambda, so the refusal has to come before a model is built.
    const std::string what = testing::refusalText([&] { PhiConfiguration::decode(j); });
    EXPECT_NE(what.find(k.text), std::string::npos) << what;
  }
}

TEST(Phi, ShortCacheListIsRefused) {
  PhiModel model(PhiConfiguration::decode(phiTinyConfig()));
  testing::expectShortCacheListRefused(model);
}

} // namespace
} // namespace pellucor
