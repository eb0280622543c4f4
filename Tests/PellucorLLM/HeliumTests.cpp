// The Helium decoder on tiny random checkpoints: tied checkpoints that still carry a head and
// untied ones, full forward against chunked prefill and decoding, quantized checkpoints, the
// derived head width, the bias rules and configuration defaults.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Helium.h"

#include <gtest/gtest.h>
#include <cmath>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// head_dim is 128 although hidden_size / num_attention_heads is 16. With the two so far apart,
// code that derives the width by division gives wrong shapes instead of passing by chance.
json heliumConfig(bool tied) {
  return json{{"hidden_size", 64},       {"num_hidden_layers", 2}, {"intermediate_size", 96},
              {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 128},
              {"rms_norm_eps", 1e-5},     {"vocab_size", 80},       {"tie_word_embeddings", tied}};
}

testing::ModelMaker heliumMaker(const json& config) {
  return [config] { return std::make_shared<HeliumModel>(HeliumConfiguration::decode(config)); };
}

TEST(Helium, TiedCheckpointCarryingAHeadAndUntiedCheckpointLoad) {
  for (bool tied : {true, false}) {
    auto make = heliumMaker(heliumConfig(tied));
    const std::string file = tied ? "helium-tied.safetensors" : "helium-untied.safetensors";
    // The model has no parameter of this name, so the load succeeds only if sanitize removes the
    // entry first, which the next test checks directly.
    tensor::nn::ArrayMap extra{{"model.layers.1.self_attn.rotary_emb.inv_freq", tensor::zeros({8})}};
    testing::writeRandomCheckpoint(make, file, 31, extra);
    auto model = testing::loadCheckpoint(make, file);
    // The head module exists exactly when the configuration is untied.
    EXPECT_EQ(dynamic_cast<HeliumModel&>(*model).lmHead == nullptr, tied);
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "helium");
  }
}

TEST(Helium, SanitizeForTiedAndUntiedHeads) {
  // A quantized head has companions such as lm_head.scales. A tied model must drop them together
  // with the weight, or the leftover entry would match no parameter; an untied one has to keep
  // both.
  const std::vector<std::string> keys{"lm_head.scales", "lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq",
                                      "model.norm.weight"};
  HeliumModel tied(HeliumConfiguration::decode(heliumConfig(true)));
  EXPECT_EQ(testing::sanitizedNames(tied, keys, true), (std::vector<std::string>{"model.norm.weight"}));
  HeliumModel untied(HeliumConfiguration::decode(heliumConfig(false)));
  EXPECT_EQ(testing::sanitizedNames(untied, keys, true),
            (std::vector<std::string>{"lm_head.scales", "lm_head.weight", "model.norm.weight"}));
}

TEST(Helium, HeadWidthAndBiases) {
  json config = heliumConfig(false);
  config["attention_bias"] = true;
  config["mlp_bias"] = true;
  HeliumModel model(HeliumConfiguration::decode(config));
  // A reference into the model, valid as long as model is alive. No weights are loaded, since
  // shapes and names are fixed at construction.
  auto& attention = *model.model->layers[0]->attention;
  // The width "head_dim" gives, as the published model's attention and rotary embedding take it,
  // not hidden / heads (16 here).
  EXPECT_EQ(attention.wq->weight.shape(), (tensor::Shape{4 * 128, 64}));
  // Weights are stored as {output, input}. Keys have 2 heads of 128, so 256 rows, against 512 for
  // the queries; the output projection maps 512 back to 64.
  EXPECT_EQ(attention.wk->weight.shape(), (tensor::Shape{2 * 128, 64}));
  EXPECT_EQ(attention.wo->weight.shape(), (tensor::Shape{64, 4 * 128}));
  // The scale must follow the same width: 1 / √128 ≈ 0.088, where 16 would give 0.25.
  EXPECT_FLOAT_EQ(attention.scale, 1.0f / std::sqrt(128.0f));
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{2, 2}));
  auto params = model.parameters();
  // attention_bias covers the query, key and value projections but not the output projection, so a
  // checkpoint has no o_proj.bias even with the flag set.
  for (const char* key : {"q_proj", "k_proj", "v_proj"})
    EXPECT_EQ(params.count(std::string("model.layers.0.self_attn.") + key + ".bias"), 1u) << key;
  EXPECT_EQ(params.count("model.layers.0.self_attn.o_proj.bias"), 0u);
  EXPECT_EQ(params.count("model.layers.0.mlp.gate_proj.bias"), 1u);
}

TEST(Helium, ConfigurationDecoding) {
  // Leaves out head_dim, the biases, the tie flag and the rotary keys, so decoding has to fill
  // them in.
  json minimal{{"hidden_size", 64},         {"num_hidden_layers", 1}, {"intermediate_size", 8},
               {"num_attention_heads", 4},   {"rms_norm_eps", 1e-6},   {"vocab_size", 10},
               {"num_key_value_heads", 4}};
  auto c = HeliumConfiguration::decode(minimal);
  // Helium defaults to the traditional rotary layout, the opposite of Granite; the wrong one would
  // load without complaint and give different logits.
  EXPECT_TRUE(c.ropeTraditional);
  EXPECT_EQ(HeliumConfiguration::decode(c.encode()).encode(), c.encode());
  // Absent keys: transformers' HeliumConfig defaults.
  const auto bare = HeliumConfiguration::decode(json::object());
  EXPECT_FALSE(bare.tieWordEmbeddings || bare.attentionBias || bare.mlpBias);
  // The default head_dim of 128 equals 2560 / 20, so this list alone cannot show whether the width
  // is fixed or derived. HeadWidthAndBiases uses sizes where the two differ.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabularySize), 48000},
                                    {"hidden_size", double(bare.hiddenSize), 2560},
                                    {"intermediate_size", double(bare.intermediateSize), 7040},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 24},
                                    {"num_attention_heads", double(bare.attentionHeads), 20},
                                    {"num_key_value_heads", double(bare.kvHeads), 20},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings.value_or(-1)), 4096},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-8},
                                    {"rope_theta", bare.ropeTheta, 100000},
                                    {"head_dim", double(bare.headDimensions), 128}});
  json zeroWidth = minimal;
  // An explicit zero is refused and does not fall back to the default of 128.
  zeroWidth["head_dim"] = 0;
  EXPECT_THROW(HeliumConfiguration::decode(zeroWidth), ModelFactoryError);
  json mistyped = minimal;
  mistyped["rms_norm_eps"] = "small";
  // A value of the wrong type raises DecodingError, while a number out of range raises
  // ModelFactoryError, so callers can tell a malformed file from an impossible model.
  EXPECT_THROW(HeliumConfiguration::decode(mistyped), DecodingError);
  for (auto [key, value] : std::vector<std::pair<const char*, int64_t>>{
           {"num_attention_heads", 0}, {"vocab_size", -1}, {"hidden_size", 0}}) {
    // Starts again from the valid configuration, so the key under test is the sole cause of the
    // refusal.
    json bad = minimal;
    bad[key] = value;
    EXPECT_THROW(HeliumConfiguration::decode(bad), ModelFactoryError) << key;
  }
}

TEST(Helium, ShortCacheListIsRefused) {
  // The maker is called at once for a single model; no checkpoint file is involved.
  auto model = heliumMaker(heliumConfig(false))();
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
