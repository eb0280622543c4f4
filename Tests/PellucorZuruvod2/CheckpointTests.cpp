/*
 * Checks how raw checkpoint weights become the names, shapes and dtypes the model loads, and how
 * the expert banks adapt to the quantization found there. The tests go from small to large:
 * renaming single keys, then sanitizing a whole weight map, then preparing and applying a
 * checkpoint on a built model and running it. The first two work on hand-written inputs and need
 * no model instance. The last depends on prepareCheckpoint finishing before applyCheckpoint,
 * because preparing may replace the expert banks that the weights are then written into.
 */
#include "Zuruvod2TestSupport.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;

TEST(Zuruvod2Checkpoint, RawNamesRenamed) {
  // The index can shift as well as the words: attn_queries.0 lands on layer 1, while mlp_queries.0
  // stays on layer 0. Some parameters gain a level, so down_weight turns into down_proj.weight,
  // and the unembedding leaves the language_model prefix altogether.
  const std::vector<std::pair<std::string, std::string>> table{
      {"model.llm.attn_res.attn_queries.0", "language_model.layers.1.attention_input.query"},
      {"model.llm.attn_res.mlp_queries.0", "language_model.layers.0.mlp_input.query"},
      {"model.llm.attn_res.output_query", "language_model.final_input.query"},
      {"model.llm.layers.3.attn.wq_du.weight", "language_model.layers.3.self_attn.q_proj.weight"},
      {"model.llm.layers.3.attn_sconv.weight", "language_model.layers.3.post_attention_convolution.conv1d.weight"},
      {"model.llm.layers.3.attn.k_sconv.static_w", "language_model.layers.3.self_attn.k_sconv.static_weight"},
      {"model.llm.layers.3.attn.k_sconv.weight_proj", "language_model.layers.3.self_attn.k_sconv.weight_proj.weight"},
      {"model.llm.layers.3.controllers.k.down_weight", "language_model.layers.3.k_message_gate.down_proj.weight"},
      {"model.llm.layers.3.controllers.attn.gain_weight", "language_model.layers.3.q_message_gate.message_gate_proj.weight"},
      {"model.llm.layers.3.mlp.gate.bias", "language_model.layers.3.mlp.gate.e_score_correction_bias"},
      {"model.llm.layers.2.q_input_norm.weight", "language_model.layers.2.q_input_layernorm.weight"},
      {"model.llm.layers.2.mlp_norm.weight", "language_model.layers.2.post_attention_layernorm.weight"},
      {"model.llm.unembed.weight", "lm_head.weight"},
      {"model.llm.embed.weight", "language_model.embed_tokens.weight"},
      {"model.visual.backbone.layers.2.ls_1.gamma", "vision_tower.layers.2.lambda_1"},
      {"model.visual.backbone.layers.2.mlp.c_fc.bias", "vision_tower.layers.2.mlp.fc1.bias"},
      {"model.visual.backbone.ln_pre.weight", "vision_tower.pre_layernorm.weight"},
      {"model.visual.backbone.embeddings.position_embedding", "vision_tower.embeddings.position_embedding.weight"},
      {"model.visual.proj_out.weight", "vision_tower.merger.linear_2.weight"},
  };
  // The raw key is streamed so that a failing row names itself, and EXPECT lets the remaining rows
  // still run.
  for (const auto& [raw, renamed] : table) EXPECT_EQ(Zuruvod2::renameRawKey(raw), renamed) << raw;
}

TEST(Zuruvod2Checkpoint, SanitizingTable) {
  // The map mixes raw model.llm keys with one that already has its final name behind an extra
  // "model." prefix. Some entries must disappear: the two mtp tensors, and the vision tensor while
  // vision is off. The w13 amax comes without a denominator, and no global scale is expected for
  // it.
  tensor::nn::ArrayMap weights{
      {"model.llm.layers.3.attn_sconv.weight", tensor::zeros({8, 1, 4})},
      {"model.llm.layers.3.controllers.attn.gain_weight", tensor::zeros({4, 2}, tensor::bfloat16)},
      {"model.language_model.layers.0.mlp.gate.weight", tensor::zeros({4, 8}, tensor::bfloat16)},
      {"model.llm.layers.3.mlp.experts.w13_weight", tensor::zeros({2, 4, 16}, tensor::uint8)},
      {"model.llm.layers.3.mlp.experts.w13_weight_scale", tensor::zeros({2, 4, 2}, tensor::uint8)},
      {"model.llm.layers.3.mlp.experts.w2_weight_amax", Array(std::vector<float>{1.0f, 2.0f})},
      {"model.llm.layers.3.mlp.experts.w2_weight_outer_scale_denominator", Array(std::vector<float>{4.0f, 8.0f})},
      {"model.llm.layers.3.mlp.experts.w13_weight_amax", Array(std::vector<float>{1.0f, 2.0f})},
      {"model.llm.cross_pass_queries", tensor::reshape(tensor::arange(0.0, 8.0), {2, 4})},
      {"model.llm.cross_pass_kv_queries", tensor::reshape(tensor::arange(10.0, 18.0), {2, 4})},
      {"model.visual.backbone.layers.2.ls_1.gamma", tensor::zeros({4})},
      {"mtp.layers.0.x", tensor::zeros({1})},
      {"model.mtp.x", tensor::zeros({1})},
      {"lm_head.weight", tensor::zeros({1})},
  };
  auto out = Zuruvod2::sanitizeCheckpointWeights(weights, false);
  std::vector<std::string> names;
  for (const auto& [key, value] : out) names.push_back(key);
  // Comparing the full list makes an unexpected extra key fail just as a missing one does. It
  // relies on the map iterating in sorted key order.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "language_model.layers.0.mlp.gate.weight",
                       "language_model.layers.3.mlp.experts.down_proj.global_scale",
                       "language_model.layers.3.mlp.experts.gate_up_proj.scales",
                       "language_model.layers.3.mlp.experts.gate_up_proj.weight",
                       "language_model.layers.3.post_attention_convolution.conv1d.weight",
                       "language_model.layers.3.q_message_gate.message_gate_proj.weight",
                       "language_model.message_input.query",
                       "lm_head.weight",
                   }));
  // The last two axes are swapped, {8, 1, 4} to {8, 4, 1}. The data is all zeros, so only the
  // shape is checked.
  EXPECT_EQ(out.at("language_model.layers.3.post_attention_convolution.conv1d.weight").shape(), (tensor::Shape{8, 4, 1}));
  // Gate weights stored as bfloat16 are widened to float32, whichever name style they arrived in.
  EXPECT_EQ(out.at("language_model.layers.3.q_message_gate.message_gate_proj.weight").dtype(), tensor::float32);
  EXPECT_EQ(out.at("language_model.layers.0.mlp.gate.weight").dtype(), tensor::float32);
  // The packed bytes are regrouped four to a 32-bit word, so a last axis of 16 uint8 values
  // becomes 4 uint32 values while the first two axes stay as they were.
  const Array words = out.at("language_model.layers.3.mlp.experts.gate_up_proj.weight");
  EXPECT_EQ(words.dtype(), tensor::uint32);
  EXPECT_EQ(words.shape(), (tensor::Shape{2, 4, 4}));
  // Amax over denominator is the same for both entries, 1/4 and 2/8, which is why one value is
  // expected twice.
  EXPECT_EQ(out.at("language_model.layers.3.mlp.experts.down_proj.global_scale").toVector<float>(),
            (std::vector<float>{672.0f, 672.0f}));
  // Four queries per group: first query, both key-value queries, second query.
  EXPECT_EQ(out.at("language_model.message_input.query").shape(), (tensor::Shape{1, 4, 4}));
  // The two sources use separate number ranges, 0 to 7 and 10 to 17, so the flattened values
  // reveal the row order.
  EXPECT_EQ(out.at("language_model.message_input.query").toVector<float>(),
            (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 4, 5, 6, 7}));
  // The same map is sanitized again with only the vision flag changed, so the first call must have
  // left its input intact.
  auto withVision = Zuruvod2::sanitizeCheckpointWeights(weights, true);
  EXPECT_TRUE(withVision.count("vision_tower.layers.2.lambda_1"));
  // Only one of the two query tensors: neither is emitted.
  weights.erase("model.llm.cross_pass_kv_queries");
  EXPECT_FALSE(Zuruvod2::sanitizeCheckpointWeights(weights, false).count("language_model.message_input.query"));
}

TEST(Zuruvod2Checkpoint, ExpertBanksFollowTheCheckpointsFormat) {
  auto model = testing::makeZuruvod();
  auto affine = testing::zuruvodWeights(*model, 3, tensor::QuantizationMode::affine);
  ModelCheckpoint checkpoint(affine, {}, {});
  applyCheckpoint(model->prepareCheckpoint(checkpoint), *model);
  // Read only after preparation, since that step may swap the bank for one in the checkpoint's
  // format; a pointer taken earlier could refer to the replaced bank.
  const auto bank = model->languageModel->layers[2]->mlp->experts;
  EXPECT_EQ(bank->gateUpProj->format, (Zuruvod2ExpertFormat{tensor::QuantizationMode::affine, 4, 32, false}));
  model->prepareCheckpoint(checkpoint);
  // This compares pointers, not contents: preparing again with an unchanged format must not
  // rebuild the bank, as a new one would lack the weights just applied.
  EXPECT_EQ(model->languageModel->layers[2]->mlp->experts, bank); // the same format: kept

  auto mxfp4 = testing::makeZuruvod();
  applyCheckpoint(mxfp4->prepareCheckpoint(ModelCheckpoint(testing::zuruvodWeights(*mxfp4, 3, tensor::QuantizationMode::mxfp4), {}, {})), *mxfp4);
  EXPECT_EQ(mxfp4->languageModel->layers[0]->mlp->experts->downProj->format,
            (Zuruvod2ExpertFormat{tensor::QuantizationMode::mxfp4, 4, 32, false}));
  Array logits = testing::fullLogits(*mxfp4, testing::decoderTestTokens(80));
  EXPECT_TRUE(tensor::all(tensor::isfinite(logits)).item<bool>());
  // Feeding the tokens incrementally has to agree with the single full pass. A tolerance is used
  // instead of equality because the two paths may round differently.
  EXPECT_LT(testing::maxAbsDiff(logits, testing::incrementalLogits(*mxfp4, testing::decoderTestTokens(80))), 2e-4f);
}

} // namespace
} // namespace pellucor
