// The Cohere decoder on tiny random checkpoints: published (norms without bias) and converted
// layouts, full forward against chunked prefill and decoding, quantized checkpoints, the logit
// scale and configuration decoding.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Cohere.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Builds a two-layer Cohere decoder small enough to run in a unit test and checks it from decoding
// to logits. Most tests start from this configuration, often with one key changed, and pass it
// through cohereMaker, which gives the test helpers a way to build fresh models. Random
// checkpoints are written and loaded back through that maker, while the reference test uses its
// own configuration and sets the weights directly. The sizes are tied together: 64 hidden units
// over 4 heads give a head width of 16, and the 2 key-value heads divide the 4 query heads.
json cohereConfig() {
  return json{{"hidden_size", 64},       {"num_hidden_layers", 2}, {"intermediate_size", 96},
              {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"layer_norm_eps", 1e-5},
              {"vocab_size", 80},         {"logit_scale", 0.0625},  {"rope_theta", 10000.0}};
}

// The closure holds its own copy of the configuration, so it stays valid after the caller's json
// is gone, and each call builds a separate model.
testing::ModelMaker cohereMaker(const json& config = cohereConfig()) {
  return [config] { return std::make_shared<CohereModel>(CohereConfiguration::decode(config)); };
}

TEST(Cohere, ConvertedCheckpointDecodesIncrementallyAndQuantized) {
  auto make = cohereMaker();
  testing::writeRandomCheckpoint(make, "cohere.safetensors", 11);
  auto model = testing::loadCheckpoint(make, "cohere.safetensors");
  // One cache per decoder layer.
  EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);
  Array ids = testing::decoderTestTokens(80);
  EXPECT_EQ(testing::fullLogits(*model, ids).shape(), (tensor::Shape{1, 12, 80}));
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "cohere");
}

TEST(Cohere, PublishedCheckpointWithoutNormBiasesLoads) {
  auto make = cohereMaker();
  auto weights = testing::writeRandomCheckpoint(make, "cohere-converted.safetensors", 12);
  // "model.norm.bias" does not contain "layernorm.bias", so the final norm needs its own test in
  // the filter.
  tensor::nn::ArrayMap published;
  for (const auto& [key, w] : weights)
    if (key.find("layernorm.bias") == std::string::npos && key != "model.norm.bias") published[key] = w;
  // Three biases must go: one for each of the 2 layers and one for the final norm. Without this
  // check, a renamed key would leave the biases in and the test would no longer cover their
  // absence.
  ASSERT_EQ(published.size() + 3, weights.size());
  tensor::saveSafetensors(testing::decoderScratch("cohere-published.safetensors"), published);
  auto model = testing::loadCheckpoint(make, "cohere-published.safetensors");
  auto& cohere = dynamic_cast<CohereModel&>(*model);
  // A largest magnitude of zero means that every entry of the bias is zero, so the norm adds
  // nothing.
  EXPECT_EQ(tensor::max(tensor::abs(cohere.model->norm->bias)).item<float>(), 0.0f);
  testing::expectIncrementalMatchesFull(*model, testing::decoderTestTokens(80));
  // A bias the checkpoint does carry is kept as it is.
  EXPECT_EQ(testing::sanitizedNames(cohere, {"model.norm.bias", "model.norm.weight"}),
            (std::vector<std::string>{"model.norm.bias", "model.norm.weight"}));
}

TEST(Cohere, LogitsAreTheTiedProductTimesTheScale) {
  auto make = cohereMaker();
  testing::writeRandomCheckpoint(make, "cohere-scale.safetensors", 13);
  json unscaled = cohereConfig();
  unscaled["logit_scale"] = 1.0;
  auto scaled = testing::loadCheckpoint(make, "cohere-scale.safetensors");
  // Both models read the same file, so the logit scale is the only difference between them.
  auto plain = testing::loadCheckpoint(cohereMaker(unscaled), "cohere-scale.safetensors");
  Array ids = testing::decoderTestTokens(80);
  Array a = testing::fullLogits(*scaled, ids);
  Array b = testing::fullLogits(*plain, ids);
  EXPECT_LT(testing::maxAbsDiff(a, tensor::multiply(b, Array(0.0625f))), 1e-5f);
  // Guards the check above, which logits close to zero would pass whatever the scale. Here a - b
  // is -15/16 of b, so b must reach about 0.011 somewhere.
  EXPECT_GT(testing::maxAbsDiff(a, b), 1e-2f);
}

// transformers' Cohere on the same weights (fixtures/make_cohere_reference.py), plain and with the
// per-head query/key layer norms of "use_qk_norm" (each head its own weight).
TEST(Cohere, LogitsAreThePublishedModels) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorLLM/fixtures/cohere-reference.json");
  // Stops here when the file can't be opened, before the parser fails on an empty stream with a
  // less helpful message.
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
  for (const char* variant : {"plain", "qk_norm"}) {
    SCOPED_TRACE(variant);
    json config = reference["config"];
    // The comparison yields a boolean: false for "plain", true for "qk_norm".
    config["use_qk_norm"] = std::string(variant) == "qk_norm";
    CohereModel model(CohereConfiguration::decode(config));
    tensor::nn::ArrayMap weights;
    // Values come from the parameter's name and element count, so the weights need no storage in
    // the fixture. The norm biases are left out, as in a published checkpoint, and sanitize
    // receives the map in that state.
    for (auto& [key, w] : model.parameters())
      if (key.find("layernorm.bias") == std::string::npos && key != "model.norm.bias")
        weights[key] = Array(testing::formulaWeights(key, w.size()), w.shape(), tensor::float32);
    if (config["use_qk_norm"]) EXPECT_EQ(weights.at("model.layers.0.self_attn.q_norm.weight").shape(), (tensor::Shape{2, 8}));
    model.update(model.sanitize(weights));
    const std::vector<float> logits =
        model(Array(ids, {1, std::int64_t(ids.size())}, tensor::int32), nullptr).asType(tensor::float32).toVector<float>();
    const auto expected = reference[variant];
    float worst = 0;
    // The logits are flattened row by row, so position 2, token 5 is at 2 * 32 + 5 = 69. The
    // stride of 32 must match the fixture's vocabulary size.
    for (size_t p = 0; p < ids.size(); ++p)
      for (size_t c = 0; c < 32; ++c) worst = std::max(worst, std::abs(logits[p * 32 + c] - expected[p][c].get<float>()));
    EXPECT_LT(worst, 2e-4f);
  }
}

TEST(Cohere, ConfigurationDecoding) {
  json j = cohereConfig();
  j.erase("rope_theta");
  j["rope_traditional"] = false;                  // never read
  j["rope_scaling"] = {{"type", "unknown"}};      // a kind the published model has not: plain rotation
  auto c = CohereConfiguration::decode(j);
  EXPECT_TRUE(c.ropeTraditional);
  EXPECT_EQ(c.ropeTheta, 500000.0f); // the published configuration's default
  EXPECT_EQ(c.headWidth(), 16);
  EXPECT_EQ(c.maxPositionEmbeddings, 8192);
  ASSERT_TRUE(c.ropeScaling);
  // The unknown scaling stays in the configuration, so only a built model shows that the layers
  // still use the standard rotation.
  CohereModel model(c);
  auto rope = std::dynamic_pointer_cast<StandardRoPE>(model.model->layers[0]->attention->rope);
  ASSERT_TRUE(rope);
  EXPECT_TRUE(rope->traditional);
  // Comparing encoded forms checks that a decode and encode round trip loses nothing that encode
  // writes.
  EXPECT_EQ(CohereConfiguration::decode(c.encode()).encode(), c.encode());

  // Absent keys: transformers' CohereConfig defaults (its key-value heads default to the heads).
  const auto bare = CohereConfiguration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 8192},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 40},
                                    {"intermediate_size", double(bare.intermediateSize), 22528},
                                    {"num_attention_heads", double(bare.attentionHeads), 64},
                                    {"num_key_value_heads", double(bare.kvHeads), 64},
                                    {"layer_norm_eps", bare.layerNormEps, 1e-5},
                                    {"vocab_size", double(bare.vocabularySize), 256000},
                                    {"logit_scale", bare.logitScale, 0.0625}});
  // The key that is changed and the field the refusal names are kept apart because they can
  // differ: a hidden size of 2^40 over 4 heads is reported through the derived head width, 2^38.
  struct Case {
    const char* key;
    json value;
    const char* field;
  };
  // Three key-value heads cannot divide 4 query heads. A vocabulary of 2^62 fits in int64_t by
  // itself, but 2^62 * 64 embedding elements would not.
  for (const Case& k : {Case{"vocab_size", 0, "vocab_size"}, Case{"num_attention_heads", 0, "num_attention_heads"},
                        Case{"num_hidden_layers", -1, "num_hidden_layers"},
                        Case{"num_key_value_heads", 3, "num_key_value_heads"},
                        Case{"vocab_size", int64_t(1) << 62, "vocab_size"},
                        Case{"hidden_size", int64_t(1) << 40, "head_dim"}}) {
    // Starts from a fresh valid configuration each time, so the changed key is the only possible
    // cause of the refusal.
    json bad = cohereConfig();
    bad[k.key] = k.value;
    const std::string what = testing::refusalText([&] { CohereConfiguration::decode(bad); });
    EXPECT_NE(what.find(std::string("CohereConfiguration.") + k.field), std::string::npos) << what;
  }
}

TEST(Cohere, ShortCacheListIsRefused) {
  // The first call makes the maker and the second builds the model; no checkpoint is loaded, since
  // only the length of the cache list matters here.
  auto model = cohereMaker()();
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
