// The MiMo decoder on tiny random checkpoints: loading a published checkpoint with its
// multi-token-prediction layers, full forward against chunked prefill and decoding, quantized
// checkpoints, fixed projection biases, the trained length handed to the rotary factory,
// sanitize and configuration decoding.
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/MiMo.h"
#include "DecoderTestSupport.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Four heads over 64 give a head width of 16, so rotary tables have 8 entries. One prediction
// layer is set because the default is 2, which lets a test tell a decoded value from the default.
json miMoTinyConfig() {
  return json{{"hidden_size", 64},        {"num_hidden_layers", 2},   {"intermediate_size", 96},
              {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5},
              {"vocab_size", 80},         {"rope_theta", 10000.0},    {"num_nextn_predict_layers", 1}};
}

TEST(MiMo, DrivenThroughTheLanguageModelInterface) {
  testing::ModelMaker make = [] { return std::make_shared<MiMoModel>(MiMoConfiguration::decode(miMoTinyConfig())); };
  // A published checkpoint: prediction layers and rotary buffers besides the decoder's weights.
  testing::writeRandomCheckpoint(make, "mimo.safetensors", 6,
                                 {{"model.mtp_layers.0.input_layernorm.weight", tensor::ones({64})},
                                  {"model.mtp_layers.0.self_attn.q_proj.weight", tensor::ones({64, 64})},
                                  {"model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({8})}});
  auto model = testing::loadCheckpoint(make, "mimo.safetensors");
  auto& mimo = dynamic_cast<MiMoModel&>(*model);
  // The configuration keeps the count of prediction layers, but the model builds none of them: the
  // cache list below has 2 entries, one per decoder layer, not 3.
  EXPECT_EQ(mimo.configuration.numNextnPredictLayers, 1);
  EXPECT_EQ(model->newCache(GenerateParameters()).size(), 2u);
  const auto& attention = *mimo.model->layers[0]->attention;
  // The configuration has no key for these biases. Query, key and value projections carry one and
  // the output projection does not.
  EXPECT_TRUE(attention.wq->bias.valid() && attention.wk->bias.valid() && attention.wv->bias.valid());
  EXPECT_FALSE(attention.wo->bias.valid());
  Array ids = testing::decoderTestTokens(80);
  // One row of 12 tokens, with a score for each of the 80 vocabulary entries at every position.
  EXPECT_EQ(testing::fullLogits(*model, ids).shape(), (tensor::Shape{1, 12, 80}));
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "mimo");
}

TEST(MiMo, SanitizeForTiedAndUntiedHeads) {
  // Two of the keys test how names are matched. Prediction layer 3 lies beyond the single
  // configured layer, so dropping must go by prefix, not by count. The head inside prediction
  // layer 0 ends like the real head but must go even when the heads are untied.
  const std::vector<std::string> keys{"lm_head.weight", "model.layers.1.self_attn.rotary_emb.inv_freq",
                                      "model.mtp_layers.0.lm_head.weight", "model.mtp_layers.3.token_layernorm.weight",
                                      "model.norm.weight"};
  for (bool tied : {true, false}) {
    json config = miMoTinyConfig();
    config["tie_word_embeddings"] = tied;
    MiMoModel model(MiMoConfiguration::decode(config));
    std::vector<std::string> expected{"model.norm.weight"};
    // The names are compared as an ordered list, and the head sorts before the norm, so it goes in
    // front.
    if (!tied) expected.insert(expected.begin(), "lm_head.weight");
    EXPECT_EQ(testing::sanitizedNames(model, keys, true), expected) << "tied " << tied;
  }
}

// Rotary variants that read a trained length get the factory's default (131,072 for longrope),
// not max_position_embeddings.
TEST(MiMo, RotaryFactoryIsGivenNoTrainedLength) {
  json config = miMoTinyConfig();
  config["max_position_embeddings"] = 8192;
  // Each factor list has 8 entries, half the head width of 16.
  config["rope_scaling"] = {{"type", "longrope"},
                            {"original_max_position_embeddings", 4096},
                            {"short_factor", std::vector<float>(8, 1.0f)},
                            {"long_factor", std::vector<float>(8, 1.0f)}};
  MiMoModel model(MiMoConfiguration::decode(config));
  auto* rope = dynamic_cast<SuScaledRoPE*>(model.model->layers[0]->attention->rope.get());
  // A fatal check, because the pointer is dereferenced next.
  ASSERT_NE(rope, nullptr);
  // The default length gives 131072 / 4096 = 32, so the scale is √(1 + 5/12) ≈ 1.190. Had the 8192
  // been passed on, the ratio would be 2 and the scale √(1 + 1/12) ≈ 1.041, far outside the
  // tolerance.
  EXPECT_FLOAT_EQ(rope->scale, std::sqrt(1.0f + std::log(32.0f) / std::log(4096.0f)));
}

TEST(MiMo, ConfigurationDecoding) {
  // Leaves out the prediction layer count, the position limit and the tying flag, so the checks
  // below read their defaults.
  json minimal{{"hidden_size", 64}, {"num_hidden_layers", 1}, {"intermediate_size", 8}, {"num_attention_heads", 4},
               {"num_key_value_heads", 4}, {"rms_norm_eps", 1e-6}, {"vocab_size", 10}};
  auto c = MiMoConfiguration::decode(minimal);
  EXPECT_EQ(c.numNextnPredictLayers, 2);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(MiMoConfiguration::decode(c.encode()).encode(), c.encode());
  EXPECT_EQ(c.encode().size(), 12u); // thirteen keys, "rope_scaling" only when present
  // Heads are untied by default, so the model must own a separate output head.
  EXPECT_TRUE(MiMoModel(c).lmHead != nullptr);

  struct Bad {
    const char* key;
    json value;
    const char* named;
  };
  // Three heads for keys and values do not divide the 4 attention heads. The last size is
  // positive, but a 64 × 2^58 weight would have 2^64 elements, beyond 64 bits; the error must name
  // the feed-forward width rather than the hidden size.
  for (const Bad& b : {Bad{"num_key_value_heads", nullptr, "num_key_value_heads"}, Bad{"vocab_size", 0, "vocab_size"},
                       Bad{"num_hidden_layers", -1, "num_hidden_layers"},
                       Bad{"num_attention_heads", 0, "num_attention_heads"},
                       Bad{"num_key_value_heads", 3, "num_key_value_heads"},
                       Bad{"intermediate_size", int64_t(1) << 58, "intermediate_size"}}) {
    json j = minimal;
    j[b.key] = b.value;
    EXPECT_EQ(testing::decodingErrorPath([&] { MiMoConfiguration::decode(j); }), b.named) << b.key;
  }
  // The layers never read max_position_embeddings, so no value of it is refused.
  json unused = minimal;
  unused["max_position_embeddings"] = 0;
  EXPECT_EQ(MiMoConfiguration::decode(unused).maxPositionEmbeddings, 0);
  // A rotary map the factory refuses decodes, and fails when the model is built.
  json unsupported = minimal;
  unsupported["rope_scaling"] = {{"type", "su"}, {"factor", 2.0}};
  // Decoding stays outside the throw check, so an error raised here would fail the test instead of
  // passing for the model's refusal.
  auto refused = MiMoConfiguration::decode(unsupported);
  // The braces matter: with parentheses this statement would declare a new variable called refused
  // instead of building a model from the configuration.
  EXPECT_THROW(MiMoModel{refused}, ModelFactoryError);
}

TEST(MiMo, ShortCacheListIsRefused) {
  // No checkpoint is needed, since the refusal depends on the number of caches against the model's
  // 2 layers, not on the weights.
  auto model = std::make_shared<MiMoModel>(MiMoConfiguration::decode(miMoTinyConfig()));
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
