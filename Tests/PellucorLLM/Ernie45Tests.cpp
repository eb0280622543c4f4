// The Ernie 4.5 decoder on tiny random checkpoints: tied and untied heads, full forward against
// chunked prefill and decoding, quantized checkpoints, the bias switch, the head width and the
// all-required configuration.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Ernie45.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Checks a two-layer decoder whose shape comes entirely from a JSON configuration: the tests
// decode ernieConfig, sometimes after changing keys, and look at the resulting model or at the
// refusal. ernieMaker turns a configuration into a factory, so writing a checkpoint, loading it
// and quantizing it all build the same architecture. The head width of 24 differs from 64 / 4 =
// 16, so code that derives the width instead of reading it gives visibly wrong shapes.
json ernieConfig(bool tied, bool bias = false) {
  return json{{"hidden_size", 64},     {"intermediate_size", 96}, {"max_position_embeddings", 2048},
              {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 24},
              {"num_hidden_layers", 2}, {"rms_norm_eps", 1e-5},   {"vocab_size", 80},
              {"rope_theta", 500000.0}, {"use_bias", bias},       {"tie_word_embeddings", tied}};
}

// The configuration is captured by value, so the maker stays valid after a temporary passed to it
// is gone. Each call decodes again and returns a new model.
testing::ModelMaker ernieMaker(const json& config) {
  return [config] { return std::make_shared<Ernie45Model>(Ernie45Configuration::decode(config)); };
}

TEST(Ernie45, TiedAndUntiedCheckpointsDecodeIncrementally) {
  for (bool tied : {true, false}) {
    // The bias is the opposite of the tie: the two rounds cover tied without biases and untied
    // with them.
    auto make = ernieMaker(ernieConfig(tied, !tied));
    const std::string file = tied ? "ernie-tied.safetensors" : "ernie-untied.safetensors";
    // A tied checkpoint may still carry a copy of the head: it is dropped.
    tensor::nn::ArrayMap extra;
    testing::writeRandomCheckpoint(make, file, 21, extra);
    auto model = testing::loadCheckpoint(make, file);
    // The reference cast throws on a model of another type, so the next line never reads through a
    // null pointer.
    auto& ernie = dynamic_cast<Ernie45Model&>(*model);
    // A tied model has no head module at all, so a null lmHead is the sign of tying.
    EXPECT_EQ(ernie.lmHead == nullptr, tied);
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "ernie");
  }
}

TEST(Ernie45, ShapesFollowHeadDimAndTheBiasSwitch) {
  for (bool bias : {false, true}) {
    Ernie45Model model(Ernie45Configuration::decode(ernieConfig(false, bias)));
    auto& attention = *model.model->layers[0]->attention;
    EXPECT_EQ(attention.wq->weight.shape(), (tensor::Shape{96, 64})); // 4 heads of 24, not 64 / 4
    // Weights are [output, input]: 2 key-value heads of 24 give 48 rows.
    EXPECT_EQ(attention.wk->weight.shape(), (tensor::Shape{48, 64}));
    // Compared exactly: 1/√24 is about 0.204, where a width of 16 would give 0.25.
    EXPECT_EQ(attention.scale, std::pow(24.0f, -0.5f));
    auto params = model.parameters();
    // The sampled keys touch attention and feed-forward and both layers; without the switch the
    // parameter must be absent, not merely zero.
    for (const char* key : {"model.layers.0.self_attn.q_proj.bias", "model.layers.0.self_attn.o_proj.bias",
                            "model.layers.1.mlp.down_proj.bias"})
      EXPECT_EQ(params.count(key), bias ? 1u : 0u) << key;
  }
}

TEST(Ernie45, SanitizeDropsTheHeadOnlyWhenTied) {
  const std::vector<std::string> keys{"lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq",
                                      "model.norm.weight"};
  Ernie45Model tied(Ernie45Configuration::decode(ernieConfig(true)));
  // Only the head goes; the rotary frequencies pass through this step untouched.
  EXPECT_EQ(testing::sanitizedNames(tied, keys, true),
            (std::vector<std::string>{"model.layers.0.self_attn.rotary_emb.inv_freq", "model.norm.weight"}));
  Ernie45Model untied(Ernie45Configuration::decode(ernieConfig(false)));
  EXPECT_EQ(testing::sanitizedNames(untied, keys, true), keys);
}

TEST(Ernie45, ConfigurationDecoding) {
  auto c = Ernie45Configuration::decode(ernieConfig(true));
  // Compares encodings rather than structs: decoding what was encoded must reproduce the same
  // JSON.
  EXPECT_EQ(Ernie45Configuration::decode(c.encode()).encode(), c.encode());
  // Absent keys: transformers' Ernie4_5Config defaults; written null, key-value heads are the
  // query heads and the head width hidden_size / num_attention_heads.
  const auto bare = Ernie45Configuration::decode(json::object());
  EXPECT_TRUE(bare.tieWordEmbeddings);
  EXPECT_FALSE(bare.useBias);
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabularySize), 103424},
                                    {"hidden_size", double(bare.hiddenSize), 1024},
                                    {"intermediate_size", double(bare.intermediateSize), 3072},
                                    {"num_hidden_layers", double(bare.numHiddenLayers), 18},
                                    {"num_attention_heads", double(bare.numAttentionHeads), 16},
                                    {"num_key_value_heads", double(bare.numKeyValueHeads), 2},
                                    {"head_dim", double(bare.headDim), 128},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 131072},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"rope_theta", bare.ropeTheta, 500000}});
  json nulls = ernieConfig(true);
  // These nulls replace explicit values of 2 and 24. The results 4 and 64 / 4 = 16 also differ
  // from the absent-key defaults, 2 and 128, so null cannot be treated as absent.
  nulls["num_key_value_heads"] = nullptr, nulls["head_dim"] = nullptr, nulls["use_bias"] = nullptr;
  const auto filled = Ernie45Configuration::decode(nulls);
  EXPECT_EQ(filled.numKeyValueHeads, 4);
  EXPECT_EQ(filled.headDim, 16);
  EXPECT_FALSE(filled.useBias);
  json mistyped = ernieConfig(true);
  // A value of the wrong type is an error, while null above falls back to false.
  mistyped["use_bias"] = "yes";
  EXPECT_THROW(Ernie45Configuration::decode(mistyped), DecodingError);
  for (auto [key, value] : std::vector<std::pair<const char*, int64_t>>{
           {"head_dim", 0}, {"vocab_size", 0}, {"num_hidden_layers", -2}, {"num_key_value_heads", 0}}) {
    // A new copy each round keeps one bad key at a time, so the message can only be about that
    // key.
    json bad = ernieConfig(true);
    bad[key] = value;
    const std::string what = testing::refusalText([&] { Ernie45Configuration::decode(bad); });
    EXPECT_NE(what.find(std::string("Ernie45Configuration.") + key), std::string::npos) << what;
  }
}

TEST(Ernie45, ShortCacheListIsRefused) {
  // The second pair of parentheses calls the maker; no checkpoint is needed, since only the length
  // of the cache list matters here.
  auto model = ernieMaker(ernieConfig(false))();
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
