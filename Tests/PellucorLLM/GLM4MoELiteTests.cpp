// The GLM-4 MoE Lite decoder on tiny random checkpoints: absorbed latent attention with a latent
// cache, the layer plan, full forward against chunked prefill and decoding, quantized checkpoints,
// the published "kv_b_proj" split (plain and quantized), the attention scale, refusals.
#include "ExpertDecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/GLM4MoELite.h"
#include "Tensor/Quantized.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Builds a configuration small enough for random weights. Three layers give one dense and two
// sparse ones, and the 8 experts form 2 groups of 4. The latent and head widths (64 and 32) are
// multiples of 32, because the tests quantize in groups of 32 along the last axis and a width that
// does not divide would fail.
json glm4MoELiteTinyConfig() {
  return json{{"model_type", "glm4_moe_lite"}, {"vocab_size", 80},         {"hidden_size", 64},
              {"intermediate_size", 64},       {"moe_intermediate_size", 32}, {"num_hidden_layers", 3},
              {"num_attention_heads", 4},      {"num_key_value_heads", 4}, {"n_shared_experts", 1},
              {"n_routed_experts", 8},         {"routed_scaling_factor", 1.8}, {"kv_lora_rank", 64},
              {"q_lora_rank", 32},             {"qk_rope_head_dim", 16},   {"qk_nope_head_dim", 32},
              {"v_head_dim", 32},              {"norm_topk_prob", true},   {"n_group", 2},
              {"topk_group", 1},               {"num_experts_per_tok", 2}, {"first_k_dense_replace", 1},
              {"max_position_embeddings", 512}, {"rms_norm_eps", 1e-5},    {"rope_theta", 10000.0},
              {"attention_bias", false},       {"partial_rotary_factor", 1.0}};
}

// The lambda captures the configuration by value, so the maker stays valid after the caller's json
// is gone. Each call decodes again and returns a fresh model.
testing::ModelMaker glm4MoELiteMaker(const json& config) {
  return [config] { return std::make_shared<GLM4MoELiteModel>(GLM4MoELiteConfiguration::decode(config)); };
}

/// The published up-projection of one layer: [H·(nope + v), kv_lora_rank].
Array kvB(const tensor::nn::ArrayMap& w, int layer) {
  // Undoes the split for one layer: embed_q is stored transposed, so its last two axes are swapped
  // back before joining. With 4 heads, [4, 32, 64] and [4, 32, 64] join on axis 1 to [4, 64, 64],
  // then flatten to [256, 64]. Keys must come before values within each head, since the split
  // depends on that order.
  const std::string p = "model.layers." + std::to_string(layer) + ".self_attn.";
  Array wk = tensor::swapAxes(w.at(p + "embed_q.weight"), -1, -2); // [H, nope, kv]
  Array wv = w.at(p + "unembed_out.weight");                        // [H, v, kv]
  return tensor::reshape(tensor::concatenate({wk, wv}, 1), {4 * 64, 64});
}

TEST(GLM4MoELite, IncrementalDecodingQuantizationAndKeyValueSplit) {
  auto make = glm4MoELiteMaker(glm4MoELiteTinyConfig());
  auto converted = testing::writeRandomCheckpoint(make, "glm4lite.safetensors", 91);
  auto model = testing::loadCheckpoint(make, "glm4lite.safetensors");
  // The same tokens feed every comparison below, so differences in logits come from the weights
  // and not from the input.
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "glm4lite", 32, 0.02f, 0.35f);
  // The cache holds one latent key and value head per token.
  auto caches = model->newCache(GenerateParameters());
  model->forward(LMInput::Text{ids, std::nullopt}, caches);
  auto state = caches[0]->state();
  // Stops the test here if the state is shorter, since the next lines index entries 0 and 1.
  ASSERT_GE(state.size(), 2u);
  // Axis 1 is the head axis: it is 1 although the model has 4 attention heads, because the shared
  // latent is cached and not the per-head projections.
  EXPECT_EQ(state[0].shape(1), 1);
  // 80 features: the latent of kv_lora_rank 64 plus the 16 rotary key features of
  // qk_rope_head_dim.
  EXPECT_EQ(state[0].shape(-1), 64 + 16);
  EXPECT_EQ(state[1].shape(-1), 64);
  // The float model's logits are the reference for both the published float file and the 4-bit
  // file below.
  Array expected = testing::fullLogits(*model, ids);

  // Published layout: "kv_b_proj" per layer, per-expert tensors, a prediction layer.
  auto published = testing::perExpertLayout(
      converted, "mlp", {{"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}});
  // The joined tensor is built from the untouched converted map, and both split tensors are then
  // removed, so loading can succeed only by rebuilding them from "kv_b_proj".
  for (int layer = 0; layer < 3; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".self_attn.";
    published[p + "kv_b_proj.weight"] = kvB(converted, layer);
    published.erase(p + "embed_q.weight");
    published.erase(p + "unembed_out.weight");
  }
  // The model has layers 0 to 2, so a tensor under layer 3 has no module to go to. Loading has to
  // drop it rather than refuse the file.
  published["model.layers.3.mlp.gate.weight"] = tensor::zeros({8, 64});
  tensor::saveSafetensors(testing::decoderScratch("glm4lite-published.safetensors"), published);
  auto loaded = testing::loadCheckpoint(make, "glm4lite-published.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), expected), 1e-4f);

  // A 4-bit "kv_b_proj" (group 32): dequantized, split and quantized again with the same layout.
  for (int layer = 0; layer < 3; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".self_attn.kv_b_proj.";
    // Each weight must still be float when it is read here, because the next line replaces it with
    // its packed form. The loop can therefore run only once over this map.
    auto q = tensor::quantize(published.at(p + "weight"), 32, 4);
    published[p + "weight"] = q.weight, published[p + "scales"] = q.scales, published[p + "biases"] = *q.biases;
  }
  // sanitize is called directly on the concrete model so that the rewritten names and shapes can
  // be checked before a whole file is loaded.
  auto& lite = dynamic_cast<GLM4MoELiteModel&>(*model);
  auto sanitized = lite.sanitize(published);
  // The shape is [heads, kv_lora_rank, packed words]: a row of 32 values at 4 bits takes 128 bits,
  // which is 4 words of 32 bits.
  EXPECT_EQ(sanitized.at("model.layers.0.self_attn.embed_q.weight").shape(), (tensor::Shape{4, 64, 4}));
  EXPECT_TRUE(sanitized.count("model.layers.2.self_attn.unembed_out.biases"));
  // The scales of the joined tensor must not survive the split, as no module of that name exists
  // to take them.
  EXPECT_FALSE(sanitized.count("model.layers.0.self_attn.kv_b_proj.scales"));
  tensor::saveSafetensors(testing::decoderScratch("glm4lite-q.safetensors"), published);
  BaseConfiguration::PerLayerQuantization plan;
  // Group size 32 and 4 bits repeat the arguments given to quantize above. Only the attention
  // up-projections were packed; the other tensors in this file are still float.
  plan.quantization = BaseConfiguration::Quantization(32, 4);
  auto quantized = testing::loadCheckpoint(make, "glm4lite-q.safetensors", plan);
  // The tolerance is relative to the largest logit magnitude: if that were 2.0, a difference below
  // 0.7 would pass. An absolute bound would depend on the scale of the random weights.
  const float spread = tensor::max(tensor::abs(expected)).item<float>();
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*quantized, ids), expected), 0.35f * spread);

  // Layer 1 now has a packed weight and scales but no biases, so it cannot be dequantized and must
  // be refused. This edit spoils the map, so it comes after every other use of it.
  published.erase("model.layers.1.self_attn.kv_b_proj.biases");
  EXPECT_THROW(lite.sanitize(published), tensor::nn::ModuleError);
}

TEST(GLM4MoELite, RouterFollowsThePublishedArithmetic) {
  // The 1.8 passed here has to equal the routed_scaling_factor of the tiny configuration, or the
  // expected weights would be off by the ratio of the two.
  testing::expectPublishedGroupRouting(1.8f, [](int topK) {
    json config = glm4MoELiteTinyConfig();
    config["num_experts_per_tok"] = topK;
    auto model = std::make_shared<GLM4MoELiteModel>(GLM4MoELiteConfiguration::decode(config));
    // Layer 1 is the first sparse one. The block is a raw pointer into the model, so the shared
    // pointer travels with it to keep the owner alive.
    return testing::SparseBlockOfModel{model, model->model->layers[1]->sparse.get()};
  });
}

TEST(GLM4MoELite, ConfigurationScaleAndRefusals) {
  // "q_lora_rank" written null: the queries in one projection (absent, the published 768).
  json minimal = glm4MoELiteTinyConfig();
  minimal["q_lora_rank"] = nullptr;
  auto c = GLM4MoELiteConfiguration::decode(minimal);
  // The tiny configuration leaves out the keys behind this and the next three checks, so these are
  // the decoder's fallback values.
  EXPECT_EQ(c.topkMethod, "noaux_tc");
  EXPECT_EQ(c.moeLayerFreq, 1);
  EXPECT_TRUE(c.ropeTraditional);
  EXPECT_EQ(c.numNextnPredictLayers, 1);
  // The published model pairs the rotary features as "rope_interleave" says (interleaved unless
  // it is false).
  json halves = minimal;
  halves["rope_interleave"] = false;
  EXPECT_FALSE(GLM4MoELiteConfiguration::decode(halves).ropeTraditional);
  // Where the published per-layer kinds are given they decide, and first_k_dense_replace may be
  // absent; a list of another length than the layers is refused.
  json listed = glm4MoELiteTinyConfig();
  listed.erase("first_k_dense_replace");
  // The list contradicts the usual plan on purpose: layer 0 is sparse and layer 1 dense, which a
  // dense-first rule could not produce.
  listed["mlp_layer_types"] = {"sparse", "dense", "sparse"};
  auto kinds = GLM4MoELiteConfiguration::decode(listed);
  EXPECT_EQ((std::vector<bool>{kinds.isSparseLayer(0), kinds.isSparseLayer(1), kinds.isSparseLayer(2)}),
            (std::vector<bool>{true, false, true}));
  // Decoding the encoded form and encoding it again must give the same JSON, which shows that the
  // explicit layer kinds survive being written out.
  EXPECT_EQ(GLM4MoELiteConfiguration::decode(kinds.encode()).encode(), kinds.encode());
  // Two kinds for three layers; the refusal text has to name the key at fault.
  listed["mlp_layer_types"] = {"dense", "sparse"};
  EXPECT_NE(testing::refusalText([&] { GLM4MoELiteConfiguration::decode(listed); }).find("mlp_layer_types"),
            std::string::npos);
  EXPECT_EQ(GLM4MoELiteConfiguration::decode(c.encode()).encode(), c.encode());
  GLM4MoELiteModel direct(c);
  auto& attention = dynamic_cast<AbsorbedLatentAttention&>(*direct.model->layers[0]->attention);
  // With a null rank there is one direct query projection, and the first half of the low-rank pair
  // stays unset.
  EXPECT_TRUE(attention.qProj && !attention.qAProj);
  EXPECT_EQ(direct.toolCallFormat(), ToolCallFormat::glm4);
  // The latent norms keep the published model's epsilon of 1e-6, whatever "rms_norm_eps" says
  // (the layers' norms follow it).
  GLM4MoELiteModel full(GLM4MoELiteConfiguration::decode(glm4MoELiteTinyConfig()));
  auto& latent = dynamic_cast<AbsorbedLatentAttention&>(*full.model->layers[0]->attention);
  // Both norms are dereferenced next, so a missing one ends the test here. The query norm exists
  // because this configuration has a q_lora_rank.
  ASSERT_TRUE(latent.qANorm && latent.kvANorm);
  // The configuration says 1e-5, so an exact 1e-6 shows that the value was not taken from there.
  EXPECT_EQ(latent.qANorm->eps, 1e-6f);
  EXPECT_EQ(latent.kvANorm->eps, 1e-6f);

  json yarn = glm4MoELiteTinyConfig();
  // Makes the query head 240 + 16 = 256 wide, so the plain attention scale is 1/16 = 0.0625.
  yarn["qk_nope_head_dim"] = 240;
  yarn["rope_scaling"] = {{"type", "deepseek_yarn"}, {"factor", 40}, {"mscale_all_dim", 1.0},
                          {"original_max_position_embeddings", 64}};
  auto y = GLM4MoELiteConfiguration::decode(yarn);
  // The "deepseek_yarn" spelling is normalised to "yarn" in the scaling map handed to the rotary
  // layer.
  EXPECT_EQ(y.rotaryScaling()->at("type"), StringOrNumber(std::string("yarn")));
  // The YaRN magnitude is 0.1 × 1.0 × ln 40 + 1 ≈ 1.36889. It applies to queries and keys alike,
  // so its square, about 1.87385, multiplies 0.0625 and gives 0.117116.
  EXPECT_NEAR(AbsorbedLatentAttention(y).scale, 0.11711588f, 1e-6f);

  // Without "mlp_layer_types" the published configuration fills it with a dense first layer and
  // sparse ones after, whatever "first_k_dense_replace" and "moe_layer_freq" say.
  json freq = glm4MoELiteTinyConfig();
  // Had first_k_dense_replace decided, layer 1 would be dense; the check below expects it to be
  // sparse.
  freq["moe_layer_freq"] = 2, freq["first_k_dense_replace"] = 2;
  auto f = GLM4MoELiteConfiguration::decode(freq);
  EXPECT_TRUE(!f.isSparseLayer(0) && f.isSparseLayer(1) && f.isSparseLayer(2));
  // The frequency has no effect on the layer plan but is still kept and written back.
  EXPECT_EQ(f.encode()["moe_layer_freq"], 2);
  // Absent keys: transformers' Glm4MoeLiteConfig defaults, the first layer dense and the rest
  // sparse; transformers 5 writes the base inside "rope_parameters".
  const auto bare = GLM4MoELiteConfiguration::decode(json{{"rope_parameters", {{"rope_theta", 20000.0}}}});
  EXPECT_EQ(bare.modelType, "glm4_moe_lite");
  EXPECT_TRUE(bare.normTopkProb && bare.ropeTraditional);
  EXPECT_FALSE(bare.attentionBias || bare.tieWordEmbeddings || bare.ropeScaling);
  // 46 is the last index of the default 47 layers.
  EXPECT_TRUE(!bare.isSparseLayer(0) && bare.isSparseLayer(1) && bare.isSparseLayer(46));
  // An unset optional becomes -1, so a missing default shows up as a wrong number instead of an
  // exception. The rope_theta row tests the nested spelling, since 20000 was given in the JSON
  // above.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabularySize), 154880},
                                    {"hidden_size", double(bare.hiddenSize), 2048},
                                    {"intermediate_size", double(bare.intermediateSize), 10240},
                                    {"moe_intermediate_size", double(bare.moeIntermediateSize), 1536},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 47},
                                    {"num_attention_heads", double(bare.attentionHeads), 20},
                                    {"num_key_value_heads", double(bare.kvHeads), 20},
                                    {"n_shared_experts", double(bare.nSharedExperts.value_or(-1)), 1},
                                    {"n_routed_experts", double(bare.nRoutedExperts.value_or(-1)), 64},
                                    {"routed_scaling_factor", bare.routedScalingFactor, 1.8},
                                    {"kv_lora_rank", double(bare.kvLoraRank), 512},
                                    {"q_lora_rank", double(bare.qLoraRank.value_or(-1)), 768},
                                    {"qk_rope_head_dim", double(bare.qkRopeHeadDim), 64},
                                    {"v_head_dim", double(bare.vHeadDim), 256},
                                    {"qk_nope_head_dim", double(bare.qkNopeHeadDim), 192},
                                    {"n_group", double(bare.nGroup), 1},
                                    {"topk_group", double(bare.topkGroup), 1},
                                    {"num_experts_per_tok", double(bare.numExpertsPerTok), 4},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 202752},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"rope_theta", bare.ropeTheta, 20000}});
  json bad = glm4MoELiteTinyConfig();
  bad["topk_method"] = "greedy";
  EXPECT_NE(testing::refusalText([&] { GLM4MoELiteConfiguration::decode(bad); }).find("topk_method"), std::string::npos);
  // The registry receives the configuration as text plus the type name. The cast yields null if it
  // built another class, so this checks the registration and not just that some model came back.
  EXPECT_NE(dynamic_cast<GLM4MoELiteModel*>(
                LLMTypeRegistry::shared().createModel(glm4MoELiteTinyConfig().dump(), "glm4_moe_lite").get()),
            nullptr);
}

} // namespace
} // namespace pellucor
