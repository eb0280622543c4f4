// The Cohere decoder on tiny random checkpoints: published (norms without bias) and converted
// layouts, full forward against chunked prefill and decoding, quantized checkpoints, the logit
// scale and configuration decoding.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Cohere.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

json cohereConfig() {
  return json{{"hidden_size", 64},       {"num_hidden_layers", 2}, {"intermediate_size", 96},
              {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"layer_norm_eps", 1e-5},
              {"vocab_size", 80},         {"logit_scale", 0.0625},  {"rope_theta", 10000.0}};
}

testing::ModelMaker cohereMaker(const json& config = cohereConfig()) {
  return [config] { return std::make_shared<CohereModel>(CohereConfiguration::decode(config)); };
}

TEST(Cohere, ConvertedCheckpointDecodesIncrementallyAndQuantized) {
  auto make = cohereMaker();
  testing::writeRandomCheckpoint(make, "cohere.safetensors", 11);
  auto model = testing::loadCheckpoint(make, "cohere.safetensors");
  EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);
  Array ids = testing::decoderTestTokens(80);
  EXPECT_EQ(testing::fullLogits(*model, ids).shape(), (tensor::Shape{1, 12, 80}));
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "cohere");
}

TEST(Cohere, PublishedCheckpointWithoutNormBiasesLoads) {
  auto make = cohereMaker();
  auto weights = testing::writeRandomCheckpoint(make, "cohere-converted.safetensors", 12);
  tensor::nn::ArrayMap published;
  for (const auto& [key, w] : weights)
    if (key.find("layernorm.bias") == std::string::npos && key != "model.norm.bias") published[key] = w;
  ASSERT_EQ(published.size() + 3, weights.size());
  tensor::saveSafetensors(testing::decoderScratch("cohere-published.safetensors"), published);
  auto model = testing::loadCheckpoint(make, "cohere-published.safetensors");
  auto& cohere = dynamic_cast<CohereModel&>(*model);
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
  auto plain = testing::loadCheckpoint(cohereMaker(unscaled), "cohere-scale.safetensors");
  Array ids = testing::decoderTestTokens(80);
  Array a = testing::fullLogits(*scaled, ids);
  Array b = testing::fullLogits(*plain, ids);
  EXPECT_LT(testing::maxAbsDiff(a, tensor::multiply(b, Array(0.0625f))), 1e-5f);
  EXPECT_GT(testing::maxAbsDiff(a, b), 1e-2f);
}

TEST(Cohere, ConfigurationDecoding) {
  json j = cohereConfig();
  j.erase("rope_theta");
  j["rope_traditional"] = false;                  // never read
  j["rope_scaling"] = {{"type", "yarn"}};         // kept, unchecked, unused
  auto c = CohereConfiguration::decode(j);
  EXPECT_TRUE(c.ropeTraditional);
  EXPECT_EQ(c.ropeTheta, 500000.0f); // the published configuration's default
  EXPECT_EQ(c.headWidth(), 16);
  ASSERT_TRUE(c.ropeScaling);
  CohereModel model(c); // the scaling map does not reach the rotary layer
  auto rope = std::dynamic_pointer_cast<StandardRoPE>(model.model->layers[0]->attention->rope);
  ASSERT_TRUE(rope);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(CohereConfiguration::decode(c.encode()).encode(), c.encode());

  for (const char* key : {"num_key_value_heads", "logit_scale", "layer_norm_eps"}) {
    json missing = cohereConfig();
    missing.erase(key);
    EXPECT_THROW(CohereConfiguration::decode(missing), DecodingError) << key;
  }
  struct Case {
    const char* key;
    json value;
    const char* field;
  };
  for (const Case& k : {Case{"vocab_size", 0, "vocab_size"}, Case{"num_attention_heads", 0, "num_attention_heads"},
                        Case{"num_hidden_layers", -1, "num_hidden_layers"},
                        Case{"num_key_value_heads", 3, "num_key_value_heads"},
                        Case{"vocab_size", int64_t(1) << 62, "vocab_size"},
                        Case{"hidden_size", int64_t(1) << 40, "head_dim"}}) {
    json bad = cohereConfig();
    bad[k.key] = k.value;
    const std::string what = testing::refusalText([&] { CohereConfiguration::decode(bad); });
    EXPECT_NE(what.find(std::string("CohereConfiguration.") + k.field), std::string::npos) << what;
  }
}

TEST(Cohere, ShortCacheListIsRefused) {
  auto model = cohereMaker()();
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
