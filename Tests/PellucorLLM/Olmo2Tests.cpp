// The OLMo 2 decoder on tiny random checkpoints: loading a published checkpoint through sanitize,
// full forward against chunked prefill and decoding, quantized checkpoints, the module tree the
// configuration asks for, the tied head and configuration decoding.
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Olmo2.h"
#include "DecoderTestSupport.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Builds two contrasting small decoders, tied and untied, and checks them from configuration
// through parameter tree to logits. The tied variant is the plain one; the untied one turns on the
// optional parts, so running both covers each option present and absent. Tests either pass a model
// maker to the shared checkpoint helpers or construct the model directly and look at its
// parameters and blocks. The block and tied-head tests recompute the result from the model's own
// submodules, so they hold whatever the weights are.
json tinyOlmo2(bool tied) {
  json j{{"hidden_size", 64}, {"num_hidden_layers", 2},  {"intermediate_size", 96}, {"num_attention_heads", 4},
         {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-6}, {"vocab_size", 80},     {"rope_theta", 10000.0},
         {"max_position_embeddings", 4096}, {"tie_word_embeddings", tied}};
  if (!tied) {
    // The untied variant also exercises biases, a head width apart from hidden / heads and
    // linear rotary scaling.
    j["attention_bias"] = true;
    j["mlp_bias"] = true;
    j["head_dim"] = 24;
    j["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
  }
  return j;
}

TEST(Olmo2, LoadsPublishedCheckpointAndDecodesIncrementally) {
  for (bool tied : {true, false}) {
    SCOPED_TRACE(tied ? "tied" : "untied");
    testing::ModelMaker make = [tied] { return std::make_shared<Olmo2Model>(Olmo2Configuration::decode(tinyOlmo2(tied))); };
    // The name differs between the variants because their parameter shapes and heads differ, and
    // it also labels the quantized checkpoint below.
    const std::string file = std::string("olmo2-") + (tied ? "tied" : "untied");
    // Published checkpoints may carry this rotary table, which the model computes itself and has
    // no parameter for. Loading succeeds only if sanitize drops it.
    tensor::nn::ArrayMap extra{{"model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({8})}};
    testing::writeRandomCheckpoint(make, file + ".safetensors", 7, extra);
    auto model = testing::loadCheckpoint(make, file + ".safetensors");
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);
    Array ids = testing::decoderTestTokens(80);
    // One sequence of 12 tokens, with a score for each of the 80 vocabulary entries at each
    // position.
    EXPECT_EQ(testing::fullLogits(*model, ids).shape(), (tensor::Shape{1, 12, 80}));
    testing::expectIncrementalMatchesFull(*model, ids);
    testing::expectQuantizedCloseToFloat(make, *model, ids, file);
  }
}

TEST(Olmo2, ModuleTreeFollowsTheConfiguration) {
  Olmo2Model untied(Olmo2Configuration::decode(tinyOlmo2(false)));
  auto p = untied.parameters();
  // head_dim 24: 4 query heads × 24, 2 key/value heads × 24; the norms cover whole projections.
  EXPECT_EQ(p.at("model.layers.1.self_attn.q_proj.weight").shape(), (tensor::Shape{96, 64}));
  EXPECT_EQ(p.at("model.layers.1.self_attn.k_proj.weight").shape(), (tensor::Shape{48, 64}));
  EXPECT_EQ(p.at("model.layers.1.self_attn.o_proj.weight").shape(), (tensor::Shape{64, 96}));
  EXPECT_EQ(p.at("model.layers.1.self_attn.q_norm.weight").shape(), (tensor::Shape{96}));
  EXPECT_EQ(p.at("model.layers.1.self_attn.k_norm.weight").shape(), (tensor::Shape{48}));
  for (const char* bias : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                           "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"})
    EXPECT_TRUE(p.count(std::string("model.layers.0.") + bias + ".bias")) << bias;
  EXPECT_TRUE(p.count("lm_head.weight"));
  // The scale follows the configured head width of 24, not the 16 that 64 / 4 would give.
  EXPECT_FLOAT_EQ(untied.model->layers[0]->attention->scale, 1.0f / std::sqrt(24.0f));
  // The norms sit after attention and after the MLP in this decoder, so a block has no norm on its
  // input.
  EXPECT_FALSE(p.count("model.layers.0.input_layernorm.weight"));
  EXPECT_TRUE(p.count("model.layers.0.post_feedforward_layernorm.weight"));

  Olmo2Model tied(Olmo2Configuration::decode(tinyOlmo2(true)));
  auto q = tied.parameters();
  EXPECT_FALSE(q.count("lm_head.weight"));
  EXPECT_FALSE(q.count("model.layers.0.self_attn.q_proj.bias"));
  EXPECT_FALSE(q.count("model.layers.0.mlp.up_proj.bias"));
  // A tied head is the embedding used as a linear map.
  Array ids = testing::decoderTestTokens(80);
  Array hidden = (*tied.model)(ids, nullptr);
  // The embedding is {80, 64}, one row per token. Transposed, it maps a hidden vector of 64 to 80
  // scores, each the dot product with one token's embedding.
  Array expected = tensor::matmul(hidden, tensor::transpose(tied.model->embedTokens->weight));
  EXPECT_LT(testing::maxAbsDiff(tied(ids), expected), 1e-4f);
}

TEST(Olmo2, PostNormBlock) {
  // One block by hand: x + n1(attn(x)) + n2(mlp(x + n1(attn(x)))), attention reading the raw
  // residual stream. A single position attends only to itself, so attention is o_proj(v).
  json config = tinyOlmo2(true);
  // As many key/value heads as query heads makes the value projection 4 × 16 = 64 wide, which is
  // what the output projection takes. With the usual two it would be 32 wide and need its heads
  // repeated first, and the shortcut below would not fit.
  config["num_key_value_heads"] = 4;
  Olmo2Model model(Olmo2Configuration::decode(config));
  auto& block = *model.model->layers[0];
  // The sequence length must stay 1. The softmax over a single score is 1 whatever the query and
  // key are, so their norms and the rotary embedding drop out and the value passes through
  // unchanged.
  Array x = tensor::random::normal({1, 1, 64});
  Array attn = (*block.attention->wo)((*block.attention->wv)(x));
  Array h = tensor::add(x, (*block.postAttentionLayerNorm)(attn));
  // The MLP reads the sum after attention, not the block's input, and its norm is applied to its
  // output before the second addition.
  Array expected = tensor::add(h, (*block.postFeedforwardLayerNorm)((*block.mlp)(h)));
  EXPECT_LT(testing::maxAbsDiff(block(x, MaskMode::none(), nullptr), expected), 1e-5f);
}

TEST(Olmo2, SanitizeForTiedAndUntiedHeads) {
  std::vector<std::string> names{"lm_head.weight", "lm_head.scales", "model.norm.weight",
                                 "model.layers.1.self_attn.rotary_emb.inv_freq"};
  Olmo2Model tied(Olmo2Configuration::decode(tinyOlmo2(true)));
  Olmo2Model untied(Olmo2Configuration::decode(tinyOlmo2(false)));
  // A tied model has no head to load into, so the head's weight goes and so does the scale tensor
  // of a quantized head. The untied model keeps both; the rotary table is dropped in either case.
  EXPECT_EQ(testing::sanitizedNames(tied, names, true), (std::vector<std::string>{"model.norm.weight"}));
  EXPECT_EQ(testing::sanitizedNames(untied, names, true),
            (std::vector<std::string>{"lm_head.scales", "lm_head.weight", "model.norm.weight"}));
}

TEST(Olmo2, ConfigurationDecoding) {
  json minimal{{"hidden_size", 64}, {"num_hidden_layers", 1}, {"intermediate_size", 8},
               {"num_attention_heads", 4}, {"rms_norm_eps", 1e-6}, {"vocab_size", 10}};
  auto c = Olmo2Configuration::decode(minimal);
  // Neither value is in the configuration: the key/value heads default to the 4 attention heads,
  // and the head width is 64 / 4.
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.headWidth(), 16);
  // Without the key the head is the checkpoint's own, which the load then requires.
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_NE(Olmo2Model(c).lmHead, nullptr);
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  // Optional keys that were absent stay absent when written back, so a derived head width does not
  // become a fixed one.
  EXPECT_FALSE(c.encode().contains("head_dim"));
  EXPECT_FALSE(c.encode().contains("max_position_embeddings"));
  EXPECT_EQ(Olmo2Configuration::decode(c.encode()).encode(), c.encode());

  struct Case {
    const char* key;
    json value; // null: removed
    const char* path;
  };
  // The cases cover wrong types, values out of range and a head count that does not divide: 3 into
  // 4. The 1 is widened to 64 bits before the shift, since shifting a plain int by 40 is
  // undefined. Counts that large must be refused while decoding, before anything is allocated for
  // them.
  for (const Case& k : std::vector<Case>{{"rms_norm_eps", "small", "rms_norm_eps"},
                                         {"vocab_size", 0, "vocab_size"},
                                         {"num_hidden_layers", -1, "num_hidden_layers"},
                                         {"num_hidden_layers", int64_t(1) << 40, "num_hidden_layers"},
                                         {"num_attention_heads", 0, "num_attention_heads"},
                                         {"num_key_value_heads", 3, "num_key_value_heads"},
                                         {"head_dim", -8, "head_dim"},
                                         {"hidden_size", int64_t(1) << 40, "hidden_size"},
                                         {"tie_word_embeddings", "yes", "tie_word_embeddings"}}) {
    json j = minimal;
    if (k.value.is_null()) j.erase(k.key);
    else j[k.key] = k.value;
    // The error must name the key at fault, not merely be thrown.
    EXPECT_EQ(testing::decodingErrorPath([&] { Olmo2Configuration::decode(j); }), k.path) << k.key;
  }
  // Absent keys: transformers' Olmo2Config defaults.
  const auto bare = Olmo2Configuration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 4096},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"intermediate_size", double(bare.intermediateSize), 11008},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 32},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"vocab_size", double(bare.vocabularySize), 50304}});
  json badRope = minimal;
  badRope["rope_scaling"] = {{"type", "wavy"}, {"factor", 2.0}};
  // An unknown kind of rotary scaling is a different error type from a malformed value: the key is
  // well formed, but the kind it asks for is not supported.
  EXPECT_THROW(Olmo2Configuration::decode(badRope), ModelFactoryError);
  json oddHead = minimal;
  // Rotary embedding turns the dimensions of a head in pairs, so an odd width leaves one without a
  // partner.
  oddHead["head_dim"] = 7;
  EXPECT_THROW(Olmo2Configuration::decode(oddHead), std::exception);
  // A configuration made in code is checked before anything is built.
  c.vocabularySize = 0;
  // The braces matter: as a statement of its own, Olmo2Model(c) would declare a new variable named
  // c instead of building a model from the configuration.
  EXPECT_THROW(Olmo2Model{c}, DecodingError);
}

TEST(Olmo2, ShortCacheListIsRefused) {
  Olmo2Model model(Olmo2Configuration::decode(tinyOlmo2(true)));
  // The model has two layers and needs a cache for each. A shorter list has to end in an error,
  // not in a read past its end.
  testing::expectShortCacheListRefused(model);
}

} // namespace
} // namespace pellucor
