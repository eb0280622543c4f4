// The GLM4 decoder on tiny random checkpoints: tied checkpoints (with and without a head copy)
// and untied ones, full forward against chunked prefill and decoding, quantized checkpoints,
// the fused gate-and-up MLP, partial rotary embedding and configuration decoding.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/GLM4.h"
#include "PellucorLLM/Models/Llama.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Builds a two-layer configuration in which head_dim 0 means a derived width of 64 / 4 = 16, and
// the factor 0.5 rotates 8 of those features. The argument decides whether the model has a
// separate output head.
json glmConfig(bool tied) {
  return json{{"model_type", "glm4"},       {"hidden_size", 64},       {"num_hidden_layers", 2},
              {"intermediate_size", 96},    {"num_attention_heads", 4}, {"attention_bias", true},
              {"head_dim", 0},              {"rms_norm_eps", 1e-5},     {"vocab_size", 80},
              {"num_key_value_heads", 2},   {"partial_rotary_factor", 0.5}, {"tie_word_embeddings", tied}};
}

// The configuration is copied into the lambda, so the maker can be called repeatedly and after the
// argument is gone, each time for a new model.
testing::ModelMaker glmMaker(const json& config) {
  return [config] { return std::make_shared<GLM4Model>(GLM4Configuration::decode(config)); };
}

TEST(GLM4, TiedAndUntiedCheckpointsLoadAndDecodeIncrementally) {
  struct Case {
    bool tied;
    bool headCopy; // the checkpoint carries "lm_head.weight"
  };
  // An untied model needs its own head in the file, so untied without "lm_head.weight" is not a
  // valid combination and is left out.
  for (const Case& c : {Case{true, false}, Case{true, true}, Case{false, true}}) {
    auto make = glmMaker(glmConfig(c.tied));
    // The two flags make the names distinct ("10", "11" and "01"), so no case reads another's
    // file.
    const std::string file = "glm4-" + std::to_string(c.tied) + std::to_string(c.headCopy) + ".safetensors";
    auto weights = testing::writeRandomCheckpoint(make, file, 51);
    // A tied model has no head parameter to write, so the copy is added to the map by hand and the
    // file is saved again before loading.
    if (c.tied && c.headCopy) {
      weights["lm_head.weight"] = weights.at("model.embed_tokens.weight");
      tensor::saveSafetensors(testing::decoderScratch(file), weights);
    }
    // Confirms that the file really has the layout the case describes; otherwise the load below
    // would test something else.
    ASSERT_EQ(weights.count("lm_head.weight"), c.headCopy ? 1u : 0u);
    auto model = testing::loadCheckpoint(make, file);
    auto& glm = dynamic_cast<GLM4Model&>(*model);
    // The head must be absent for a tied model even when the file carries a copy of it.
    EXPECT_EQ(glm.lmHead == nullptr, c.tied);
    Array ids = testing::decoderTestTokens(80);
    Array logits = testing::fullLogits(*model, ids);
    if (c.tied) { // the embedding is the head
      // Runs the decoder body without caches and projects through the embedding matrix, which has
      // to reproduce the logits of the whole model.
      Array embedded = glm.model->embedTokens->asLinear((*glm.model)(ids, nullptr));
      EXPECT_LT(testing::maxAbsDiff(logits, embedded), 1e-5f);
    }
    testing::expectIncrementalMatchesFull(*model, ids);
    // The norms after each branch rescale it to unit size, quantization noise included, so
    // 4 bits drift further from float here than in pre-norm decoders.
    if (!c.tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "glm4", 32, 0.02f, 0.4f);
  }
}

TEST(GLM4, FusedProjectionSplitsIntoGateThenUp) {
  tensor::random::seed(52);
  // The widths 8 and 6 differ, so a mix-up of input and inner size would fail on shapes. The fused
  // weight has 2 × 6 = 12 rows.
  GLM4MLP fused(8, 6);
  fused.update(tensor::nn::ArrayMap{{"gate_up_proj.weight", tensor::random::normal({12, 8})},
                                    {"down_proj.weight", tensor::random::normal({8, 6})}});
  LlamaMLP split(8, 6, false);
  // Rows 0 to 5 become the gate and rows 6 to 11 the up-projection. Only the gate goes through the
  // activation, so exchanging the halves would change the output even though the shapes still fit.
  split.update(tensor::nn::ArrayMap{{"gate_proj.weight", tensor::slice(fused.gateUp->weight, 0, 0, 6)},
                                    {"up_proj.weight", tensor::slice(fused.gateUp->weight, 0, 6, 12)},
                                    {"down_proj.weight", fused.down->weight}});
  Array x = tensor::random::normal({2, 3, 8});
  EXPECT_LT(testing::maxAbsDiff(fused(x), split(x)), 1e-5f);
}

TEST(GLM4, PartialRotaryEmbeddingAndHeadWidth) {
  GLM4Model model(GLM4Configuration::decode(glmConfig(false)));
  EXPECT_EQ(model.configuration.headWidth(), 16);
  // The pointer cast gives null when the layer is of another class, which the assertion catches
  // before its fields are read.
  auto rope = std::dynamic_pointer_cast<StandardRoPE>(model.model->layers[0]->attention->rope);
  ASSERT_TRUE(rope);
  // Half of the 16-wide head rotates; the other 8 features pass through without position
  // information.
  EXPECT_EQ(rope->dims, 8);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(model.toolCallFormat(), ToolCallFormat::glm4);
  auto params = model.parameters();
  EXPECT_EQ(params.count("model.layers.0.self_attn.k_proj.bias"), 1u);
  // attention_bias adds a bias to the input projections such as k_proj, but the output projection
  // has none. A module that expected one would not match the published tensors.
  EXPECT_EQ(params.count("model.layers.0.self_attn.o_proj.bias"), 0u);
  // This is the extra norm applied to the result of the MLP branch, which a plain pre-norm decoder
  // does not have.
  EXPECT_EQ(params.count("model.layers.1.post_mlp_layernorm.weight"), 1u);

  json large = glmConfig(false);
  // head_dim is still 0 here, so the width is 4096 / 32 = 128 and half of it, 64, rotates.
  large["hidden_size"] = 4096;
  large["num_attention_heads"] = 32;
  large["num_key_value_heads"] = 32;
  EXPECT_EQ(GLM4Configuration::decode(large).headWidth(), 128);
  EXPECT_EQ(GLM4Configuration::decode(large).rotaryDimensions(), 64);
  json none = glmConfig(false);
  none["partial_rotary_factor"] = 0.0; // nothing rotates
  // A share of zero must give no rotary layer at all, so the attention has to accept a null one.
  EXPECT_EQ(GLM4Model(GLM4Configuration::decode(none)).model->layers[0]->attention->rope, nullptr);

  // A scaling map turns the rotated features as the published model's rotary factory does: linear
  // positions divided by the factor, YaRN (transformers 5's "rope_parameters" spelling, the
  // rotated share inside).
  json linear = glmConfig(false);
  linear["rope_scaling"] = {{"rope_type", "linear"}, {"factor", 4.0}};
  const auto linearRope = std::dynamic_pointer_cast<StandardRoPE>(GLM4Configuration::decode(linear).rotaryLayer());
  ASSERT_TRUE(linearRope);
  EXPECT_EQ(linearRope->dims, 8);
  // Dividing positions by the factor 4 is the same as multiplying them by 0.25, which is how the
  // layer stores it.
  EXPECT_FLOAT_EQ(linearRope->scale, 0.25f);
  json yarn = glmConfig(false);
  // Removes the top-level share so that the nested map is the only place that states it.
  yarn.erase("partial_rotary_factor");
  yarn["rope_parameters"] = {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 1024},
                             {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.5}};
  const auto yarnConfig = GLM4Configuration::decode(yarn);
  const auto yarnRope = std::dynamic_pointer_cast<YarnRoPE>(yarnConfig.rotaryLayer());
  ASSERT_TRUE(yarnRope);
  EXPECT_EQ(yarnRope->dimensions, 8);
  // Encoding has to keep the nested YaRN settings in a form that decode reads back to the same
  // configuration.
  EXPECT_EQ(GLM4Configuration::decode(yarnConfig.encode()).encode(), yarnConfig.encode());
  // A type the published factory does not have is read as no scaling.
  json unknown = glmConfig(false);
  unknown["rope_scaling"] = {{"rope_type", "su"}, {"factor", 4.0}};
  const auto plain = std::dynamic_pointer_cast<StandardRoPE>(GLM4Configuration::decode(unknown).rotaryLayer());
  ASSERT_TRUE(plain);
  // The factor of 4 given with the unknown type is ignored as well; applying it would give 0.25.
  EXPECT_FLOAT_EQ(plain->scale, 1.0f);
}

TEST(GLM4, SanitizeForTiedAndUntiedHeads) {
  // Includes a quantization tensor of the head, so the tied case shows that everything under the
  // head's name goes and not just its weight.
  const std::vector<std::string> keys{"lm_head.biases", "lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq"};
  GLM4Model tied(GLM4Configuration::decode(glmConfig(true)));
  // A tied model has no head module, so leftover head tensors would have nowhere to load. The
  // rotary buffer is not removed at this step.
  EXPECT_EQ(testing::sanitizedNames(tied, keys, true),
            (std::vector<std::string>{"model.layers.0.self_attn.rotary_emb.inv_freq"}));
  GLM4Model untied(GLM4Configuration::decode(glmConfig(false)));
  // An untied model needs its head, so all the names come through unchanged.
  EXPECT_EQ(testing::sanitizedNames(untied, keys, true), keys);
}

TEST(GLM4, ConfigurationDecoding) {
  auto c = GLM4Configuration::decode(glmConfig(false));
  EXPECT_TRUE(c.ropeTraditional);
  EXPECT_EQ(GLM4Configuration::decode(c.encode()).encode(), c.encode());
  // Absent keys: transformers' Glm4Config defaults.
  const auto bare = GLM4Configuration::decode(json::object());
  EXPECT_EQ(bare.modelType, "glm4");
  EXPECT_TRUE(bare.attentionBias);
  // The integer fields are widened to double so that one table can hold them beside the fractional
  // ones. Here head_dim has a stated default of 128 and is not left at zero.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabularySize), 151552},
                                    {"hidden_size", double(bare.hiddenSize), 4096},
                                    {"intermediate_size", double(bare.intermediateSize), 13696},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 40},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 2},
                                    {"head_dim", double(bare.headDim), 128},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 131072},
                                    {"rms_norm_eps", bare.rmsNormEps, 1.5625e-07},
                                    {"partial_rotary_factor", bare.partialRotaryFactor, 0.5},
                                    {"rope_theta", bare.ropeTheta, 10000}});
  // A value of the wrong type is a decoding error that carries the key's path, unlike the cases
  // below, which have the right type but a value out of range.
  json mistyped = glmConfig(false);
  mistyped["head_dim"] = "wide";
  EXPECT_EQ(testing::decodingErrorPath([&] { GLM4Configuration::decode(mistyped); }), "head_dim");
  // The shares 2.0 and -0.5 would rotate more than the whole head or less than nothing. The last
  // case is 2 to the power 56; the int64_t matters, because shifting a plain 32-bit int that far
  // is undefined.
  for (auto [key, value, field] : std::vector<std::tuple<const char*, json, const char*>>{
           {"partial_rotary_factor", 0.3125, "partial_rotary_factor"}, // 5 of 16: odd
           {"partial_rotary_factor", 2.0, "partial_rotary_factor"},
           {"partial_rotary_factor", -0.5, "partial_rotary_factor"},
           {"num_attention_heads", 0, "num_attention_heads"},
           {"vocab_size", 0, "vocab_size"},
           {"intermediate_size", int64_t(1) << 56, "intermediate_size"}}) {
    json bad = glmConfig(false);
    bad[key] = value;
    const std::string what = testing::refusalText([&] { GLM4Configuration::decode(bad); });
    // The message must name both the configuration and the key, so a refusal for some other reason
    // does not pass.
    EXPECT_NE(what.find(std::string("GLM4Configuration.") + field), std::string::npos) << what;
  }
}

TEST(GLM4, ShortCacheListIsRefused) {
  // Calls the maker directly, without a checkpoint file, because the refusal depends on the list
  // of caches and not on the weights.
  auto model = glmMaker(glmConfig(false))();
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
