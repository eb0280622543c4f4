// The Jamba decoder on tiny random checkpoints: full forward against chunked prefill and decoding
// over Mamba, attention, dense and expert layers, quantized checkpoints, per-expert checkpoints,
// configuration defaults and refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorLLM/Models/Jamba.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Layers: mamba, attention, mamba, attention; experts on layers 0 and 2.
json jambaTinyConfig(bool tied) {
  // A layer is attention when its index modulo 2 is 1 and has experts when it is 0, so the Mamba
  // layers carry the experts and the attention layers are dense. No time-step rank is given, so it
  // is derived from the hidden size.
  return json{{"model_type", "jamba"},      {"hidden_size", 64},          {"intermediate_size", 96},
              {"num_hidden_layers", 4},     {"num_attention_heads", 4},   {"num_key_value_heads", 2},
              {"attn_layer_offset", 1},     {"attn_layer_period", 2},     {"expert_layer_offset", 0},
              {"expert_layer_period", 2},   {"mamba_d_conv", 4},          {"mamba_d_state", 16},
              {"mamba_expand", 2},          {"num_experts", 4},           {"num_experts_per_tok", 2},
              {"rms_norm_eps", 1e-6},       {"max_position_embeddings", 4096}, {"vocab_size", 80},
              {"tie_word_embeddings", tied}};
}

testing::ModelMaker jambaMaker(const json& config) {
  // The configuration is copied into the lambda, so the maker stays usable after the caller's JSON
  // is gone.
  return [config] { return std::make_shared<JambaModel>(JambaConfiguration::decode(config)); };
}

TEST(Jamba, FullForwardMatchesChunkedPrefillAndDecoding) {
  for (bool tied : {false, true}) {
    // Names the tied or untied run in failures, including those raised inside the helpers.
    SCOPED_TRACE(tied);
    auto make = jambaMaker(jambaTinyConfig(tied));
    const std::string file = tied ? "jamba-tied.safetensors" : "jamba.safetensors";
    testing::writeRandomCheckpoint(make, file, 13);
    auto model = testing::loadCheckpoint(make, file);
    auto caches = model->newCache(GenerateParameters());
    // The next lines index the list, so a wrong size has to end the test here.
    ASSERT_EQ(caches.size(), 4u);
    // The cache kind follows the layer kind: a Mamba layer gets a MambaCache and an attention
    // layer another type. A list in the wrong order fails here.
    EXPECT_NE(dynamic_cast<MambaCache*>(caches[0].get()), nullptr);
    EXPECT_EQ(dynamic_cast<MambaCache*>(caches[1].get()), nullptr);
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids, 2e-4f);
    // The time step is not clipped and experts may flip, so the bounds are a little wider.
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "jamba", 32, 0.04f, 0.45f);
  }
}

TEST(Jamba, LayerPlanAndDefaults) {
  auto owned = std::make_shared<JambaModel>(JambaConfiguration::decode(jambaTinyConfig(true)));
  JambaModel& model = *owned;
  // The list of block types is not in the configuration. It is worked out from the attention
  // offset and period.
  EXPECT_EQ(*model.configuration.layersBlockType,
            (std::vector<std::string>{"mamba", "attention", "mamba", "attention"}));
  // The rank is a sixteenth of the hidden size: 64 / 16 = 4.
  EXPECT_EQ(model.configuration.mambaDtRank, 4);
  EXPECT_TRUE(model.configuration.isSparseLayer(0));
  EXPECT_FALSE(model.configuration.isSparseLayer(1));
  // Expert weights sit under switch_mlp, one level deeper than the weights of a dense layer.
  EXPECT_TRUE(model.parameters().count("model.layers.2.feed_forward.switch_mlp.up_proj.weight"));
  EXPECT_TRUE(model.parameters().count("model.layers.1.feed_forward.up_proj.weight"));
  EXPECT_EQ(model.loraLayers().size(), 2u);
  EXPECT_FALSE(model.lmHead);
  testing::expectShortCacheListRefused(model);
  json j = jambaTinyConfig(true);
  // 4100 is not a multiple of 16, so it shows the rounding: 4100 / 16 = 256.25 becomes 257. The
  // configuration is only decoded, and no model of this size is built.
  j["hidden_size"] = 4100;
  EXPECT_EQ(JambaConfiguration::decode(j).mambaDtRank, 257);
  // The string "auto" gives the same rank as leaving the key out.
  j["mamba_dt_rank"] = "auto";
  EXPECT_EQ(JambaConfiguration::decode(j).mambaDtRank, 257);
  // Absent keys: transformers' JambaConfig defaults, attention in layer 4 of every 8.
  const auto bare = JambaConfiguration::decode(json::object());
  EXPECT_EQ(bare.modelType, "jamba");
  EXPECT_EQ((*bare.layersBlockType)[4], "attention");
  // With 32 layers, period 8 and offset 4, the attention layers are 4, 12, 20 and 28.
  EXPECT_EQ(std::count(bare.layersBlockType->begin(), bare.layersBlockType->end(), "attention"), 4);
  // Experts default to period 2 with offset 1, so odd layers have them and even layers do not.
  EXPECT_TRUE(bare.isSparseLayer(1) && !bare.isSparseLayer(2));
  // The rank follows from the default hidden size: 4096 / 16 = 256. Should it be missing, −1 makes
  // the comparison fail instead of reading an empty optional.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabSize), 65536},
                                    {"hidden_size", double(bare.hiddenSize), 4096},
                                    {"intermediate_size", double(bare.intermediateSize), 14336},
                                    {"num_hidden_layers", double(bare.numHiddenLayers), 32},
                                    {"num_attention_heads", double(bare.numAttentionHeads), 32},
                                    {"num_key_value_heads", double(bare.numKeyValueHeads), 8},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 262144},
                                    {"num_experts_per_tok", double(bare.numExpertsPerTok), 2},
                                    {"num_experts", double(bare.numExperts), 16},
                                    {"expert_layer_period", double(bare.expertLayerPeriod), 2},
                                    {"expert_layer_offset", double(bare.expertLayerOffset), 1},
                                    {"attn_layer_period", double(bare.attnLayerPeriod), 8},
                                    {"attn_layer_offset", double(bare.attnLayerOffset), 4},
                                    {"mamba_d_state", double(bare.mambaDState), 16},
                                    {"mamba_d_conv", double(bare.mambaDConv), 4},
                                    {"mamba_expand", double(bare.mambaExpand), 2},
                                    {"mamba_dt_rank", double(bare.mambaDtRank.value_or(-1)), 256}});
  j = jambaTinyConfig(true);
  j.erase("tie_word_embeddings");
  // Eight layers with period 8 and offset 4 leave layer 4 as the single attention layer.
  j["num_hidden_layers"] = 8;
  j["attn_layer_period"] = 8;
  j["attn_layer_offset"] = 4;
  auto c = JambaConfiguration::decode(j);
  EXPECT_FALSE(c.tieWordEmbeddings) << "untied unless the configuration ties, as the published model";
  EXPECT_TRUE(c.mambaConvBias);
  EXPECT_EQ((*c.layersBlockType)[4], "attention");
  EXPECT_EQ(std::count(c.layersBlockType->begin(), c.layersBlockType->end(), "attention"), 1);
  // The derived rank and block types are written out too, and decoding them again must give the
  // same JSON.
  EXPECT_EQ(JambaConfiguration::decode(c.encode()).encode(), c.encode());
  {
    // Written back in the order of the published keys.
    const auto [written, expected] = testing::keyOrder(c.encode(), {"model_type", "hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads", "attn_layer_offset", "attn_layer_period", "expert_layer_offset", "expert_layer_period", "mamba_d_conv", "mamba_d_state", "mamba_expand", "num_experts", "num_experts_per_tok", "rms_norm_eps", "max_position_embeddings", "vocab_size", "mamba_dt_rank", "mamba_proj_bias", "mamba_conv_bias", "layers_block_type", "tie_word_embeddings"});
    EXPECT_EQ(written, expected);
  }
}

TEST(Jamba, ExpertsWeighByTheirShareOfTheFullSoftmax) {
  // Four identical experts behind a zero router: each has probability 1/4, so the two chosen
  // ones add up to half of one expert's output. A dense model with that expert's weights and a
  // halved down projection must give the same logits.
  json sparse = jambaTinyConfig(false);
  json dense = sparse;
  // Layer i has experts when i modulo 8 is 7, which holds for none of layers 0 to 3, so every
  // layer is dense. The block types stay the same as in the sparse model.
  dense["expert_layer_offset"] = 7;
  dense["expert_layer_period"] = 8;
  auto denseModel = std::make_shared<JambaModel>(JambaConfiguration::decode(dense));
  auto sparseModel = std::make_shared<JambaModel>(JambaConfiguration::decode(sparse));
  tensor::random::seed(3);
  tensor::nn::ArrayMap denseWeights, sparseWeights;
  // The dense weights come first because the sparse ones are copied from them.
  for (const auto& [name, w] : denseModel->parameters())
    denseWeights[name] = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
  // Fills the sparse model so that it differs from the dense one only in the feed-forward part of
  // layers 0 and 2. Names without a router or switch_mlp are the same in both models, and at()
  // throws if one is not.
  for (const auto& [name, w] : sparseModel->parameters()) {
    if (name.ends_with("feed_forward.router.weight")) {
      // Zero weights give every expert the same router score whatever the token, so the softmax
      // yields 1/4 for each of the four.
      sparseWeights[name] = tensor::zeros(w.shape());
    } else if (auto at = name.find("switch_mlp."); at != std::string::npos) {
      // Cuts "switch_mlp.", which is 11 characters long, out of the name:
      // feed_forward.switch_mlp.up_proj.weight becomes feed_forward.up_proj.weight, the dense
      // counterpart.
      const Array& one = denseWeights.at(name.substr(0, at) + name.substr(at + 11));
      // Four copies on a new leading axis, one per expert: [96, 64] becomes [4, 96, 64].
      sparseWeights[name] = tensor::stack({one, one, one, one}, 0);
    } else {
      sparseWeights[name] = denseWeights.at(name);
    }
  }
  // This must run after the sparse weights are filled, or the experts would be halved as well. The
  // down projection comes last in the feed-forward, so halving it halves the output, which equals
  // 2 · 1/4 of one expert. If the two chosen weights were rescaled to add up to 1, the sparse
  // output would be twice as large and the logits would differ.
  for (auto& [name, w] : denseWeights)
    if ((name.starts_with("model.layers.0.") || name.starts_with("model.layers.2.")) && name.ends_with("down_proj.weight"))
      w = tensor::multiply(w, Array(0.5f));
  denseModel->update(denseWeights);
  sparseModel->update(sparseWeights);
  Array ids = testing::decoderTestTokens(80);
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*sparseModel, ids), testing::fullLogits(*denseModel, ids)), 1e-4f);
  // One token at a time takes the fused top-k selection.
  EXPECT_LT(testing::maxAbsDiff(testing::incrementalLogits(*sparseModel, ids, {}), testing::fullLogits(*denseModel, ids)),
            1e-4f);
}

TEST(Jamba, SanitizeStacksPerExpertCheckpoints) {
  JambaModel model(JambaConfiguration::decode(jambaTinyConfig(true)));
  // Two checkpoint layouts are mixed. Layer 0 uses block_sparse_moe with w1, w2 and w3, and layer
  // 2 uses feed_forward with the projection names. The tied output head is there to be dropped.
  tensor::nn::ArrayMap weights{{"model.layers.0.mamba.conv1d.weight", tensor::zeros({128, 1, 4})},
                               {"lm_head.weight", tensor::zeros({80, 64})},
                               {"model.layers.0.block_sparse_moe.router.weight", tensor::zeros({4, 64})}};
  for (int e = 0; e < 4; ++e) {
    // w1 and w3 map 64 features to 96, and w2 maps them back, so its shape is the reverse.
    for (const char* w : {"w1", "w3"})
      weights["model.layers.0.block_sparse_moe.experts." + std::to_string(e) + "." + w + ".weight"] =
          tensor::zeros({96, 64});
    weights["model.layers.0.block_sparse_moe.experts." + std::to_string(e) + ".w2.weight"] = tensor::zeros({64, 96});
    weights["model.layers.2.feed_forward.experts." + std::to_string(e) + ".up_proj.weight"] = tensor::zeros({96, 64});
  }
  auto prepared = model.sanitize(weights);
  // The convolution weight has its last two axes swapped. The 128 channels are the expansion 2
  // times the hidden size 64, and the kernel length 4 moves to the middle.
  EXPECT_EQ(prepared.at("model.layers.0.mamba.conv1d.weight").shape(), (tensor::Shape{128, 4, 1}));
  EXPECT_FALSE(prepared.count("lm_head.weight"));
  EXPECT_EQ(prepared.at("model.layers.0.feed_forward.switch_mlp.gate_proj.weight").shape(),
            (tensor::Shape{4, 96, 64}));
  // Only w2 has the shape [64, 96], so this also shows that w2 becomes the down projection.
  EXPECT_EQ(prepared.at("model.layers.0.feed_forward.switch_mlp.down_proj.weight").shape(),
            (tensor::Shape{4, 64, 96}));
  EXPECT_TRUE(prepared.count("model.layers.2.feed_forward.switch_mlp.up_proj.weight"));
  EXPECT_TRUE(prepared.count("model.layers.0.feed_forward.router.weight"));
  // The convolution, the router, three stacked projections of layer 0 and one of layer 2 make six.
  // A per-expert tensor left behind would raise the count.
  EXPECT_EQ(prepared.size(), 6u);
  // With one of four experts gone the stack cannot be completed. The refusal must name the missing
  // tensor.
  weights.erase("model.layers.0.block_sparse_moe.experts.3.w1.weight");
  EXPECT_NE(testing::refusalText([&] { model.sanitize(weights); }).find("experts.3.w1.weight"), std::string::npos);
}

TEST(Jamba, ConfigurationErrors) {
  json mistyped = jambaTinyConfig(true);
  // A value of the wrong type is reported through the error's key path, while the cases below look
  // for the key in the message text.
  mistyped["mamba_d_state"] = "large";
  EXPECT_EQ(testing::decodingErrorPath([&] { JambaConfiguration::decode(mistyped); }), "mamba_d_state");
  // The text only has to occur somewhere in the refusal, so the wording around it is free to
  // change.
  struct Case { const char* key; json value; const char* text; };
  // A period of 0 would mean a modulo by zero when the layers are laid out. Three key-value heads
  // do not divide four heads, and five experts per token are more than the four that exist.
  const Case cases[] = {
      {"attn_layer_period", 0, "attn_layer_period"},   {"mamba_d_conv", 1, "mamba_d_conv"},
      {"num_key_value_heads", 3, "num_key_value_heads"}, {"num_experts_per_tok", 5, "num_experts_per_tok"},
      {"expert_layer_period", 0, "expert_layer_period"}, {"vocab_size", 0, "vocab_size"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid configuration, so one changed key accounts for the
    // refusal.
    json j = jambaTinyConfig(true);
    j[c.key] = c.value;
    const std::string text = testing::refusalText([&] { JambaConfiguration::decode(j); });
    // The message is printed on failure, so a refusal for another reason is easy to recognise.
    EXPECT_NE(text.find(c.text), std::string::npos) << c.key << ": " << text;
  }
}

} // namespace
} // namespace pellucor
