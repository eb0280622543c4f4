// The Hunyuan dense decoder on tiny random checkpoints: loading, full forward against chunked
// prefill and decoding, quantized checkpoints, the order of rotary embedding and head norms,
// sanitize, and configuration decoding with its limits.
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/Hunyuan.h"
#include "DecoderTestSupport.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Two key-value heads serve four query heads, so attention runs grouped. A head width taken from
// 64 / 4 = 16 instead of the stated 24 would give wrong shapes, so this configuration tells the
// two apart. The JSON is returned by value, and a test can change its copy freely.
json hunyuanTinyConfig() {
  // 4 heads of 24 features: the attention is wider (96) than the model (64).
  return json{{"hidden_size", 64},        {"num_hidden_layers", 2},   {"intermediate_size", 96},
              {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5},
              {"vocab_size", 80},         {"head_dim", 24},           {"rope_theta", 10000.0},
              {"rope_scaling", {{"alpha", 1000.0}, {"type", "dynamic"}}}};
}

TEST(Hunyuan, DrivenThroughTheLanguageModelInterface) {
  for (bool tied : {false, true}) {
    json config = hunyuanTinyConfig();
    if (tied) config["tie_word_embeddings"] = true;
    // The lambda reads config by reference, so it has to be called while this turn of the loop is
    // running. The tied key is already set by then.
    testing::ModelMaker make = [&] { return std::make_shared<HunyuanModel>(HunyuanConfiguration::decode(config)); };
    // A tied checkpoint may still carry an output head; it is dropped.
    tensor::nn::ArrayMap extra;
    // Each turn writes its own file, so the tied run does not overwrite the untied checkpoint.
    const std::string file = tied ? "hunyuan-tied.safetensors" : "hunyuan.safetensors";
    testing::writeRandomCheckpoint(make, file, 7, extra);
    auto model = testing::loadCheckpoint(make, file);
    auto& hunyuan = dynamic_cast<HunyuanModel&>(*model);
    EXPECT_EQ(hunyuan.lmHead == nullptr, tied);
    // Weight rows are outputs and columns are inputs: 4 heads · 24 features = 96 rows, over the 64
    // features of the model.
    EXPECT_EQ(hunyuan.model->layers[0]->attention->wq->weight.shape(), (tensor::Shape{96, 64}));
    // One cache per decoder layer, and the configuration has two layers.
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);
    Array ids = testing::decoderTestTokens(80);
    EXPECT_EQ(testing::fullLogits(*model, ids).shape(), (tensor::Shape{1, 12, 80}));
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "hunyuan");
  }
}

// Queries and keys are rotated first and normalised per head afterwards.
TEST(Hunyuan, HeadNormsFollowTheRotaryEmbedding) {
  // The fixed seed makes the weights and the input repeatable. Both come from the same generator,
  // so moving a draw changes the values that follow it.
  tensor::random::seed(11);
  auto config = HunyuanConfiguration::decode(hunyuanTinyConfig());
  HunyuanAttention attention(config);
  auto params = attention.parameters();
  // The norm weights must be random too. A rotation keeps a head's length, so an RMS norm with
  // equal weights gives the same result before or after it, and the test could not see the order.
  // Uneven weights make the two orders differ.
  for (auto& [key, w] : params) w = tensor::random::normal(w.shape());
  attention.update(params);
  Array x = tensor::random::normal({1, 5, 64});

  // Splits [1, 5, n · 24] into heads and moves them ahead of the positions, giving [1, n, 5, 24].
  // The count n is 4 for queries and 2 for keys and values.
  auto heads4 = [](const Array& a, int64_t n) { return tensor::transpose(tensor::reshape(a, {1, 5, n, 24}), {0, 2, 1, 3}); };
  // The NTK-alpha base: theta · alpha^(d / (d − 2)).
  const float base = 10000.0f * std::pow(1000.0f, 24.0f / 22.0f);
  // With 24 features and alpha 1000 the exponent is 24 / 22, so the base is about 1.87e7 instead
  // of 10000. Offset 0 matches the call below, which passes no cache.
  auto rotate = [&](const Array& a) { return tensor::fast::rope(a, 24, false, base, 1.0f, 0); };
  Array q = (*attention.queryNorm)(rotate(heads4((*attention.wq)(x), 4)));
  Array k = (*attention.keyNorm)(rotate(heads4((*attention.wk)(x), 2)));
  // Values are neither rotated nor normalised.
  Array v = heads4((*attention.wv)(x), 2);
  // The scale is one over the root of the head width 24, about 0.204. A width of 64 / 4 = 16 would
  // give 0.25 and a different result. The two key-value heads go in unrepeated beside four query
  // heads.
  Array expected = tensor::fast::scaledDotProductAttention(q, k, v, std::pow(24.0f, -0.5f),
                                                           tensor::fast::AttentionMask::causal());
  // Undoes the head split: back to [1, 5, 4, 24], then joined to 96 features, the input width of
  // the output projection.
  expected = (*attention.wo)(tensor::reshape(tensor::transpose(expected, {0, 2, 1, 3}), {1, 5, 96}));
  Array got = attention(x, tensor::fast::AttentionMask::causal(), nullptr);
  EXPECT_LT(testing::maxAbsDiff(got, expected), 1e-3f);
}

TEST(Hunyuan, SanitizeForTiedAndUntiedHeads) {
  const std::vector<std::string> keys{"lm_head.weight", "lm_head.scales", "model.norm.weight",
                                      "model.layers.0.self_attn.query_layernorm.weight"};
  for (bool tied : {true, false}) {
    json config = hunyuanTinyConfig();
    config["tie_word_embeddings"] = tied;
    HunyuanModel model(HunyuanConfiguration::decode(config));
    // The expected names are in alphabetical order, not in the order of keys. A tied model drops
    // both lm_head entries, the scales of a quantized head as well as its weight.
    std::vector<std::string> expected = tied ? std::vector<std::string>{keys[3], keys[2]}
                                             : std::vector<std::string>{keys[1], keys[0], keys[3], keys[2]};
    EXPECT_EQ(testing::sanitizedNames(model, keys, true), expected) << "tied " << tied;
  }
}

TEST(Hunyuan, ConfigurationDecoding) {
  json minimal{{"hidden_size", 64}, {"num_hidden_layers", 1}, {"intermediate_size", 8}, {"num_attention_heads", 4},
               {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-6}, {"vocab_size", 10}};
  auto c = HunyuanConfiguration::decode(minimal);
  // Without a head width key the width is hidden size over heads: 64 / 4 = 16.
  EXPECT_EQ(c.headDim, 16);
  EXPECT_TRUE(c.useQkNorm);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  // Encoding, decoding and encoding again must give the same JSON, so a field lost or altered on
  // the way shows up here.
  EXPECT_EQ(HunyuanConfiguration::decode(c.encode()).encode(), c.encode());
  // Absent keys: transformers' HunYuanDenseV1Config defaults (key-value heads: the heads).
  const auto bare = HunyuanConfiguration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 4096},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"intermediate_size", double(bare.intermediateSize), 11008},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 32},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"vocab_size", double(bare.vocabularySize), 290943}});

  json alt = minimal;
  alt["attention_head_dim"] = 32;
  EXPECT_EQ(HunyuanConfiguration::decode(alt).headDim, 32);
  // The alternative key is accepted on input but not written back.
  EXPECT_FALSE(HunyuanConfiguration::decode(alt).encode().contains("attention_head_dim"));
  // With both keys present head_dim wins: 8, not 32.
  alt["head_dim"] = 8;
  EXPECT_EQ(HunyuanConfiguration::decode(alt).headDim, 8);

  // "use_qk_norm": false is read and kept, but the published model normalises queries and keys
  // whatever it says: the norms and their weights are there.
  json noNorm = minimal;
  noNorm["use_qk_norm"] = false;
  EXPECT_FALSE(HunyuanConfiguration::decode(noNorm).encode()["use_qk_norm"].get<bool>());
  HunyuanModel plain(HunyuanConfiguration::decode(noNorm));
  const auto parameters = plain.parameters();
  EXPECT_TRUE(parameters.count("model.layers.0.self_attn.query_layernorm.weight"));
  EXPECT_TRUE(parameters.count("model.layers.0.self_attn.key_layernorm.weight"));
  EXPECT_TRUE(plain.lmHead != nullptr);

  struct Alpha {
    json scaling;
    float alpha;
  };
  // An integer alpha is accepted like a float. A missing or non-numeric alpha falls back to 1,
  // which leaves the base unchanged because 1 to any power is 1.
  for (const Alpha& a : {Alpha{{{"alpha", 1000}}, 1000.0f}, Alpha{{{"factor", 2.0}}, 1.0f},
                         Alpha{{{"alpha", "big"}}, 1.0f}, Alpha{json::object(), 1.0f}}) {
    json j = minimal;
    j["rope_scaling"] = a.scaling;
    EXPECT_EQ(HunyuanConfiguration::decode(j).ropeAlpha(), a.alpha) << a.scaling.dump();
  }
  // The layer each kind of map builds, as the published model reads it.
  struct Kind {
    json scaling;
    std::string layer;
  };
  // An alpha selects the alpha layer with or without a type, even beside a factor. Without alpha,
  // "dynamic" with a factor builds the plain dynamic layer. The type is read from "type" in the
  // first case and from "rope_type" in the last two.
  for (const Kind& k : {Kind{{{"type", "dynamic"}, {"alpha", 1000.0}, {"factor", 1.0}}, "DynamicNTKAlphaRoPE"},
                        Kind{{{"alpha", 1000.0}}, "DynamicNTKAlphaRoPE"},
                        Kind{{{"rope_type", "dynamic"}, {"factor", 2.0}}, "DynamicNTKRoPE"},
                        Kind{{{"rope_type", "yarn"}, {"factor", 4.0}}, "YarnRoPE"}}) {
    json j = minimal;
    j["rope_scaling"] = k.scaling;
    const auto rope = HunyuanConfiguration::decode(j).rotaryLayer();
    // The cast is to a reference, so a layer that is not a Module throws here instead of giving a
    // null pointer.
    EXPECT_EQ(dynamic_cast<const tensor::nn::Module&>(*rope).kind(), k.layer) << k.scaling.dump();
  }

  // Sizes the model cannot be built with fail before anything is allocated, naming the key.
  struct Bad {
    const char* key;
    json value;
    // The key the error must name. It can differ from the key that was changed: a hidden size of
    // 2^40 is reported under num_attention_heads.
    const char* named;
  };
  // Three key-value heads do not divide four heads, and a head width of 7 cannot be split into the
  // pairs a rotation turns. The last two entries have the wrong type rather than a bad size.
  for (const Bad& b : {Bad{"vocab_size", 0, "vocab_size"}, Bad{"num_hidden_layers", -1, "num_hidden_layers"},
                       Bad{"num_attention_heads", 0, "num_attention_heads"},
                       Bad{"num_key_value_heads", 3, "num_key_value_heads"}, Bad{"head_dim", 7, "head_dim"},
                       Bad{"hidden_size", int64_t(1) << 40, "num_attention_heads"},
                       Bad{"num_key_value_heads", "two", "num_key_value_heads"},
                       Bad{"rms_norm_eps", "small", "rms_norm_eps"}}) {
    json j = minimal;
    j[b.key] = b.value;
    EXPECT_EQ(testing::decodingErrorPath([&] { HunyuanConfiguration::decode(j); }), b.named) << b.key;
  }
  // A configuration built in code is checked by the model constructor as well.
  HunyuanConfiguration broken = c;
  // The rest of the copy is valid, so the vocabulary size alone must cause the throw.
  broken.vocabularySize = 0;
  EXPECT_THROW(HunyuanModel{broken}, DecodingError);
}

TEST(Hunyuan, ShortCacheListIsRefused) {
  auto model = std::make_shared<HunyuanModel>(HunyuanConfiguration::decode(hunyuanTinyConfig()));
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
