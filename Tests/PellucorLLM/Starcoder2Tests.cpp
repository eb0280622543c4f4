// The Starcoder2 decoder on tiny random checkpoints: biased layer norms and projections, the MLP's
// activation by "hidden_act", the sliding window, loading through sanitize, prefill and decoding
// against one full pass, quantized checkpoints and configuration decoding.
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/Models/Starcoder2.h"
#include "DecoderTestSupport.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Runs a two-layer Starcoder2 decoder with a window of 4 and checks its weights, arithmetic,
// caches and configuration. The tests vary this JSON, decode it and build a model, either directly
// or through a maker that writes and reloads a checkpoint. Where arithmetic is checked, parameters
// are overwritten so that the expected value can be worked out by hand. The window test loads one
// checkpoint under two configurations, which leaves the window as the only difference.
json tinyStarcoder2(bool tied) {
  json j{{"hidden_size", 64}, {"num_hidden_layers", 2},  {"intermediate_size", 128}, {"num_attention_heads", 4},
         {"num_key_value_heads", 2}, {"vocab_size", 80}, {"sliding_window", 4}, {"norm_type", "rms_norm"}};
  if (!tied) j["tie_word_embeddings"] = false;
  return j;
}

// Returns the concrete type, so that tests can reach the norm, the MLP and the stored
// configuration. A configuration that decoding refuses throws before a model exists.
std::shared_ptr<Starcoder2Model> starcoder2Build(const json& config) {
  return std::make_shared<Starcoder2Model>(Starcoder2Configuration::decode(config));
}

TEST(Starcoder2, LoadsCheckpointAndDecodesIncrementally) {
  for (bool tied : {true, false}) {
    SCOPED_TRACE(tied ? "tied" : "untied");
    json config = tinyStarcoder2(tied);
    testing::ModelMaker make = [config] { return starcoder2Build(config); };
    const std::string file = std::string("starcoder2-") + (tied ? "tied" : "untied");
    tensor::nn::ArrayMap extra;
    testing::writeRandomCheckpoint(make, file + ".safetensors", 31, extra);
    auto model = testing::loadCheckpoint(make, file + ".safetensors");
    // One cache for each of the two layers.
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);
    Array ids = testing::decoderTestTokens(80); // 12 tokens, past the window of 4
    // Since the prompt is three times the window, decoding in pieces has to agree with the full
    // pass even after old positions have fallen out of reach.
    testing::expectIncrementalMatchesFull(*model, ids);
    testing::expectQuantizedCloseToFloat(make, *model, ids, file);
  }
}

TEST(Starcoder2, BiasedLayerNorms) {
  auto model = starcoder2Build(tinyStarcoder2(true));
  auto p = model->parameters();
  for (const char* key : {"model.layers.0.self_attn.o_proj.bias", "model.layers.0.mlp.c_fc.bias",
                          "model.layers.0.mlp.c_proj.bias", "model.layers.0.input_layernorm.bias",
                          "model.layers.0.post_attention_layernorm.bias", "model.norm.bias"})
    EXPECT_TRUE(p.count(key)) << key;
  // A tied model has no separate head parameter; the embedding does that work.
  EXPECT_FALSE(p.count("lm_head.weight"));
  // "rms_norm" in the configuration still gives layer norms: a constant row normalises to the bias.
  Array row = tensor::full({1, 64}, Array(3.0f));
  auto& norm = *model->model->norm;
  // Centring the row gives 3 - 3 = 0, so the weight has nothing to scale and only the bias of 0.25
  // remains. An RMS norm would not centre: 3 / 3 = 1 would let the weight through.
  norm.bias = tensor::full({64}, Array(0.25f));
  EXPECT_LT(testing::maxAbsDiff(norm(row), norm.bias), 1e-5f);
}

TEST(Starcoder2, ActivationFollowsHiddenAct) {
  // "gelu" is x(1 + erf(x/√2))/2; the published checkpoints' "gelu_pytorch_tanh", which is also
  // the default, is the tanh approximation.
  const float x = -1.5f;
  // At -1.5 this is about -0.10021 and the tanh form below about -0.10043.
  const float exact = x * (1 + std::erf(x / std::sqrt(2.0f))) / 2;
  const float approximate = 0.5f * x * (1 + std::tanh(0.7978845608f * (x + 0.044715f * x * x * x)));
  // Guards the choice of x: where the two forms nearly meet, as at 0, the cases below could not
  // tell them apart.
  ASSERT_GT(std::abs(exact - approximate), 1e-4f);
  // Null stands for an absent key and so tests the default.
  for (auto [act, expected] : {std::pair<json, float>{nullptr, approximate}, {"gelu_pytorch_tanh", approximate},
                               {"gelu_new", approximate}, {"gelu", exact}}) {
    SCOPED_TRACE(act.dump());
    json config = tinyStarcoder2(true);
    if (!act.is_null()) config["hidden_act"] = act;
    auto model = starcoder2Build(config);
    auto& mlp = *model->model->layers[0]->mlp;
    // With zero weights and a constant bias, each of the 128 hidden units receives exactly x,
    // whatever the input.
    mlp.cFc->weight = tensor::zeros({128, 64});
    mlp.cFc->bias = tensor::full({128}, Array(x));
    // A row of ones sums the 128 activated units, so each output is 128 times the activation. That
    // widens the gap between the two forms to about 0.028, far beyond the tolerance of 2e-4.
    mlp.cProj->weight = tensor::ones({64, 128});
    mlp.cProj->bias = tensor::zeros({64});
    EXPECT_NEAR(mlp(tensor::ones({1, 64})).toVector<float>()[0], 128 * expected, 2e-4f);
  }
  json relu = tinyStarcoder2(true);
  relu["hidden_act"] = "relu";
  // An unsupported activation is refused while decoding, before any model is built, and the error
  // names its key.
  EXPECT_EQ(testing::decodingErrorPath([&] { Starcoder2Configuration::decode(relu); }), "hidden_act");
}

TEST(Starcoder2, SlidingWindowBoundsAttentionAndCaches) {
  json windowed = tinyStarcoder2(false), open = windowed;
  open.erase("sliding_window");
  testing::ModelMaker make = [windowed] { return starcoder2Build(windowed); };
  testing::writeRandomCheckpoint(make, "starcoder2-window.safetensors", 37);
  auto bounded = testing::loadCheckpoint(make, "starcoder2-window.safetensors");
  // Both models read the same file, which works because the window adds no parameters.
  auto unbounded = testing::loadCheckpoint([open] { return starcoder2Build(open); }, "starcoder2-window.safetensors");
  Array ids = testing::decoderTestTokens(80);
  Array a = testing::fullLogits(*bounded, ids), b = testing::fullLogits(*unbounded, ids);
  // The first four positions see the same past either way; the last one sees only four of its 12.
  EXPECT_LT(testing::maxAbsDiff(tensor::slice(a, 1, 0, 4), tensor::slice(b, 1, 0, 4)), 1e-5f);
  // The lower bound matters as much as the upper one above: it fails if the window is ignored.
  EXPECT_GT(testing::maxAbsDiff(tensor::slice(a, 1, 11, 12), tensor::slice(b, 1, 11, 12)), 1e-3f);
  // The window also decides the cache type, so each layer must get a rotating cache here and none
  // may below.
  for (const auto& cache : bounded->newCache(GenerateParameters())) EXPECT_TRUE(dynamic_cast<RotatingKVCache*>(cache.get()));
  for (const auto& cache : unbounded->newCache(GenerateParameters())) EXPECT_FALSE(dynamic_cast<RotatingKVCache*>(cache.get()));
  EXPECT_EQ(starcoder2Build(windowed)->configuration.encode()["sliding_window"], 4);
}

TEST(Starcoder2, SanitizeForTiedAndUntiedHeads) {
  std::vector<std::string> names{"lm_head.weight", "model.norm.bias", "model.norm.weight"};
  EXPECT_EQ(testing::sanitizedNames(*starcoder2Build(tinyStarcoder2(true)), names, true),
            (std::vector<std::string>{"model.norm.bias", "model.norm.weight"}));
  // An untied head keeps its weight, so the list comes back unchanged.
  EXPECT_EQ(testing::sanitizedNames(*starcoder2Build(tinyStarcoder2(false)), names, true), names);
}

TEST(Starcoder2, ConfigurationDecoding) {
  json minimal{{"hidden_size", 64}, {"num_hidden_layers", 1}, {"intermediate_size", 8},
               {"num_attention_heads", 4}, {"num_key_value_heads", 4}};
  auto c = Starcoder2Configuration::decode(minimal);
  EXPECT_EQ(c.maxPositionEmbeddings, 16384);
  EXPECT_FLOAT_EQ(c.normEpsilon, 1e-5f);
  EXPECT_EQ(c.normType, "layer_norm");
  EXPECT_EQ(c.vocabularySize, 49152);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f); // the published configuration's default
  EXPECT_TRUE(c.tieWordEmbeddings);
  // The encoded forms are compared, which shows that writing out the defaults and reading them
  // again changes nothing.
  EXPECT_EQ(Starcoder2Configuration::decode(c.encode()).encode(), c.encode());
  EXPECT_EQ(c.hiddenAct, "gelu_pytorch_tanh");
  // No key means no window at all, which is why an explicit 0 is refused in the table below and
  // not read as unlimited.
  EXPECT_FALSE(c.slidingWindow);
  // Twelve matches the five given keys plus the seven defaults checked above, so a field added to
  // the encoding has to be counted here.
  EXPECT_EQ(c.encode().size(), 12u);

  struct Case {
    const char* key;
    json value; // null: removed
    const char* path;
  };
  // Three key-value heads fail because they do not divide the four attention heads. The other rows
  // are out of range, except the text given for norm_epsilon, which has the wrong type.
  for (const Case& k : std::vector<Case>{{"num_key_value_heads", 3, "num_key_value_heads"},
                                         {"num_attention_heads", 0, "num_attention_heads"},
                                         {"vocab_size", 0, "vocab_size"},
                                         {"num_hidden_layers", -1, "num_hidden_layers"},
                                         {"norm_epsilon", "tiny", "norm_epsilon"},
                                         {"sliding_window", 0, "sliding_window"}}) {
    json j = minimal;
    if (k.value.is_null()) j.erase(k.key);
    else j[k.key] = k.value;
    // Only the path of the error is compared, so its wording can change freely.
    EXPECT_EQ(testing::decodingErrorPath([&] { Starcoder2Configuration::decode(j); }), k.path) << k.key;
  }
  // Absent sizes: transformers' Starcoder2Config defaults.
  const auto bare = Starcoder2Configuration::decode(json::object());
  // Each row holds the key, the decoded value and the expected one, with integers widened to
  // double to share a column.
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 3072},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 30},
                                    {"intermediate_size", double(bare.intermediateSize), 12288},
                                    {"num_attention_heads", double(bare.attentionHeads), 24},
                                    {"num_key_value_heads", double(bare.kvHeads), 2}});
}

} // namespace
} // namespace pellucor
