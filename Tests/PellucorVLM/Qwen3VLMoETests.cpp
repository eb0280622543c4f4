/*
 * Checks the mixture-of-experts vision-language model from configuration to decoding, using models
 * small enough to fill with random weights. One JSON builder feeds everything: tests alter a copy
 * of it, decode it, and wrap the model's construction in a maker, so the same settings can both
 * write a checkpoint and load it back. The configuration tests look at defaults, refusals and the
 * choice of sparse layers, and the weight tests at renamed and reshaped tensors. The decoding test
 * carries one cache and its position state from an image prompt into a further step. The last
 * function hands a similar model and prompt to code outside this file.
 */
#include "PellucorVLM/Models/Qwen3VLMoE.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Generation/ContinuationStateError.h"
#include "PellucorCommon/Loading/DecodingError.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "PictureEncodingSupport.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

/// Four layers, four experts (two per token) from the second layer on, a dense first layer.
json tinyQwen3VLMoEConfig(bool tied = false) {
  // The ids come from the tokenizer that also builds the prompts below, so the placeholders in a
  // prompt are the ones the model looks for.
  const auto t = VisionTokenizer::make();
  return json{{"model_type", "qwen3_vl_moe"},
              {"image_token_id", t->id("<|image_pad|>")},
              {"video_token_id", t->id("<|video_pad|>")},
              {"vision_start_token_id", t->id("<|vision_start|>")},
              {"text_config",
               {{"hidden_size", 64},
                {"intermediate_size", 96},
                {"num_hidden_layers", 3},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"num_experts", 4},
                {"num_experts_per_tok", 2},
                {"moe_intermediate_size", 32},
                {"mlp_only_layers", {0}},
                {"rope_theta", 10000.0},
                {"tie_word_embeddings", tied},
                {"rope_scaling", {{"mrope_section", {2, 2, 2}}}},
                {"vocab_size", 300}}},
              {"vision_config",
               {{"model_type", "qwen3_vl_moe"},
                {"depth", 2},
                {"hidden_size", 32},
                {"intermediate_size", 48},
                {"out_hidden_size", 64},
                {"num_heads", 2},
                {"patch_size", 2},
                {"spatial_merge_size", 2},
                {"temporal_patch_size", 2},
                {"num_position_embeddings", 16},
                {"deepstack_visual_indexes", {1}}}}};
}

// Every call of the returned function decodes the configuration again and builds a separate model.
// The flag is captured by value because the function outlives this call.
ModelMaker maker(bool tied = false) {
  return [tied] { return std::make_shared<Qwen3VLMoE>(Qwen3VLMoEConfiguration::decode(tinyQwen3VLMoEConfig(tied))); };
}

TEST(Qwen3VLMoEConfiguration, DefaultsAndSparseLayers) {
  json j = tinyQwen3VLMoEConfig();
  // The whole text record is replaced, so keys not listed here fall back. The head width comes out
  // as 2048 / 16 = 128, and the absent key-value head count follows the 16 attention heads.
  j["text_config"] = json{{"hidden_size", 2048}, {"num_attention_heads", 16}, {"vocab_size", 10}, {"intermediate_size", 8}};
  auto c = Qwen3VLMoEConfiguration::decode(j).textConfiguration;
  EXPECT_EQ(c.headDim, 128);
  EXPECT_EQ(c.numKeyValueHeads(), 16);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.decoderSparseStep, 1);
  // Counts the entries written back out, so a field added to or dropped from the encoding changes
  // this number.
  EXPECT_EQ(c.encode().size(), 20u);
  // Records without their keys: Qwen3VLMoeTextConfig's defaults (a 24-layer, 2048-wide decoder of
  // 60 experts), the dense model's tower; sizes written null are refused.
  const auto bare = Qwen3VLMoEConfiguration::decode(json{{"model_type", "qwen3_vl_moe"}});
  const auto& t = bare.textConfiguration;
  EXPECT_EQ(std::vector<std::int64_t>({t.numHiddenLayers, t.hiddenSize, t.intermediateSize, t.numAttentionHeads,
                                       t.numKeyValueHeads(), t.headDim, t.numExperts, t.numExpertsPerTok,
                                       t.moeIntermediateSize, t.vocabSize, t.maxPositionEmbeddings}),
            std::vector<std::int64_t>({24, 2048, 5632, 16, 16, 128, 60, 4, 1408, 151936, 128000}));
  EXPECT_DOUBLE_EQ(t.ropeTheta, 500000.0);
  EXPECT_EQ(bare.visionConfiguration.depth, 27);
  // A missing key takes a default, as above, but an explicit null must fail, and the error must
  // carry the nested path, such as text_config.num_experts.
  for (const char* key : {"num_experts", "num_key_value_heads"}) {
    json nulled = tinyQwen3VLMoEConfig();
    nulled["text_config"][key] = nullptr;
    EXPECT_EQ(decodingErrorPath([&] { Qwen3VLMoEConfiguration::decode(nulled); }), std::string("text_config.") + key);
  }

  qwen3vl::SparseSettings s;
  s.numExperts = 4;
  // The step counts layers from one: with a step of 2, the second and fourth layers are sparse,
  // which are indexes 1 and 3.
  s.decoderSparseStep = 2;
  EXPECT_EQ((std::vector<bool>{s.isSparse(0), s.isSparse(1), s.isSparse(2), s.isSparse(3)}),
            (std::vector<bool>{false, true, false, true}));
  // The list of dense layers wins over the step: index 3 was sparse just above.
  s.mlpOnlyLayers = {3};
  EXPECT_FALSE(s.isSparse(3));
  // Without experts no layer can be sparse, so index 1, which the step still selects, turns dense.
  s.numExperts = 0;
  EXPECT_FALSE(s.isSparse(1));

  json eos = tinyQwen3VLMoEConfig();
  // A single number is accepted and becomes a list of one.
  eos["eos_token_id"] = 7;
  EXPECT_EQ(*Qwen3VLMoEConfiguration::decode(eos)._eosTokenId, (std::vector<std::int64_t>{7}));
  // Five experts per token is more than the four that exist; the other entries try zero. Each
  // value goes into a fresh configuration, so the reported path can only come from that one key.
  for (const auto& [key, value] : std::vector<std::pair<const char*, json>>{
           {"num_experts_per_tok", 5}, {"num_experts_per_tok", 0}, {"decoder_sparse_step", 0}, {"moe_intermediate_size", 0}}) {
    json bad = tinyQwen3VLMoEConfig();
    bad["text_config"][key] = value;
    EXPECT_EQ(decodingErrorPath([&] { Qwen3VLMoEConfiguration::decode(bad); }), std::string("text_config.") + key);
  }
  auto model = VLMTypeRegistry::shared().createModel(tinyQwen3VLMoEConfig().dump(), "qwen3_vl_moe");
  // The registry returns a general model type, so the cast proves which class it built. The fatal
  // assertion must come before the pointer is used.
  auto* moe = dynamic_cast<Qwen3VLMoE*>(model.get());
  ASSERT_NE(moe, nullptr);
  // Index 0 is listed in mlp_only_layers and holds a dense block; index 1 holds experts.
  EXPECT_TRUE(moe->languageModel->model->layers[0]->mlp);
  EXPECT_TRUE(moe->languageModel->model->layers[1]->experts);
}

// The head as the published loader chooses it (the table test over the other vision-language
// families, on this family's tiny configuration).
TEST(Qwen3VLMoE, OutputHeadChosenAsPublished) {
  expectOutputHeadAsPublished(
      [](std::optional<bool> tie) {
        json j = tinyQwen3VLMoEConfig();
        // The builder writes this flag inside text_config. Removing it leaves the top-level flag
        // as the only one, or no flag at all when the argument is empty.
        j["text_config"].erase("tie_word_embeddings");
        if (tie) j["tie_word_embeddings"] = *tie;
        // The JSON is captured by value, since the maker runs after this lambda's local copy is
        // gone.
        return ModelMaker([j] { return std::make_shared<Qwen3VLMoE>(Qwen3VLMoEConfiguration::decode(j)); });
      },
      300, false, "language_model.model.embed_tokens", "language_model.lm_head");
}

// Uses a tied model, so the separate head weight has to disappear. The expert tensors are random
// rather than zero, because swapped gate and up halves would otherwise compare equal.
TEST(Qwen3VLMoE, SanitizeRestacksTheExperts) {
  auto model = maker(true)();
  tensor::nn::ArrayMap published{
      {"model.language_model.layers.1.mlp.experts.gate_up_proj", tensor::random::normal({4, 64, 64})},
      {"model.language_model.layers.1.mlp.experts.down_proj", tensor::random::normal({4, 32, 64})},
      {"model.visual.patch_embed.proj.weight", tensor::zeros({32, 3, 2, 2, 2})},
      {"lm_head.weight", tensor::zeros({300, 64})},
      {"model.language_model.embed_tokens.weight", tensor::zeros({300, 64})}, // the head copies it
      {"language_model.model.norm.weight", tensor::zeros({64})},
      {"model.norm.weight2", tensor::zeros({64})},
  };
  auto clean = model->sanitize(published);
  EXPECT_EQ(clean.count("language_model.lm_head.weight"), 0u);
  EXPECT_EQ(clean.count("language_model.model.norm.weight"), 1u);
  // The odd suffix keeps this key apart from the already converted norm weight; without it both
  // would end under one name and the renaming could not be seen.
  EXPECT_EQ(clean.count("language_model.model.norm.weight2"), 1u);
  // The channel axis moves from second place to last: {32, 3, 2, 2, 2} becomes {32, 2, 2, 2, 3}.
  EXPECT_EQ(clean.at("vision_tower.patch_embed.proj.weight").shape(), (tensor::Shape{32, 2, 2, 2, 3}));
  const Array& gate = clean.at("language_model.model.layers.1.mlp.switch_mlp.gate_proj.weight");
  const Array& up = clean.at("language_model.model.layers.1.mlp.switch_mlp.up_proj.weight");
  EXPECT_EQ(gate.shape(), (tensor::Shape{4, 32, 64}));
  EXPECT_EQ(clean.at("language_model.model.layers.1.mlp.switch_mlp.down_proj.weight").shape(), (tensor::Shape{4, 64, 32}));
  // Gate is the first half of the last axis, transposed.
  const Array& stacked = published.at("model.language_model.layers.1.mlp.experts.gate_up_proj");
  // The last axis is 64 wide, two blocks of 32, the expert's inner size. Entries 0 to 31 are the
  // gate and 32 to 63 the up projection; swapping the last two axes turns {4, 64, 32} into {4, 32,
  // 64}.
  EXPECT_LT(maxAbsDiff(gate, tensor::transpose(tensor::slice(stacked, -1, 0, 32), {0, 2, 1})), 1e-7f);
  EXPECT_LT(maxAbsDiff(up, tensor::transpose(tensor::slice(stacked, -1, 32, 64), {0, 2, 1})), 1e-7f);
  // The converted layout passes unchanged.
  EXPECT_EQ(model->sanitize(clean).size(), clean.size());
}

TEST(Qwen3VLMoE, RouterRenormalisesWhateverNormTopkProbSays) {
  // The published router always divides the chosen probabilities by their sum.
  auto makeWith = [](bool norm) -> ModelMaker {
    json config = tinyQwen3VLMoEConfig();
    config["text_config"]["norm_topk_prob"] = norm;
    return [config] { return std::make_shared<Qwen3VLMoE>(Qwen3VLMoEConfiguration::decode(config)); };
  };
  // Both models load this one file, so the flag is the only difference between the two sets of
  // logits.
  writeRandomCheckpoint(makeWith(true), "qwen3vlmoe-norm.safetensors", 6);
  const Array ids = decoderTestTokens(300);
  EXPECT_LT(maxAbsDiff(fullLogits(*loadCheckpoint(makeWith(true), "qwen3vlmoe-norm.safetensors"), ids),
                       fullLogits(*loadCheckpoint(makeWith(false), "qwen3vlmoe-norm.safetensors"), ids)),
            1e-6f);
}

TEST(Qwen3VLMoE, ImagePromptThenDecoding) {
  writeRandomCheckpoint(maker(), "qwen3vlmoe.safetensors", 4);
  auto model = loadCheckpoint(maker(), "qwen3vlmoe.safetensors");
  expectIncrementalMatchesFull(*model, decoderTestTokens(300));

  auto tokenizer = VisionTokenizer::make();
  std::vector<std::int32_t> ids{10, std::int32_t(tokenizer->id("<|vision_start|>"))};
  // The picture is 4 by 4 patches and merges 2 by 2, so it fills 16 / 4 = 4 placeholders. Each
  // patch row holds 3 channels x 2 frames x 2 x 2 pixels = 24 values.
  for (int i = 0; i < 4; ++i) ids.push_back(std::int32_t(tokenizer->id("<|image_pad|>")));
  ids.push_back(std::int32_t(tokenizer->id("<|vision_end|>")));
  ids.push_back(12);
  tensor::random::seed(3);
  const LMInput input(LMInput::Text{Array(ids, {1, 8}), std::nullopt},
                      LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}});
  auto caches = model->newCache(GenerateParameters());
  std::vector<std::int64_t> told;
  // The step of 2 is far shorter than the 8-token prompt, so a prompt run in chunks would report
  // more than one pass and return fewer logits.
  PrefillParameters prefill(2, PrefillParameters::Chunking::remainder,
                            [&](std::int64_t done, std::int64_t) { told.push_back(done); });
  PrepareResult result = model->prepare(input, caches, std::nullopt, prefill);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), 8); // the whole prompt once, at the end
  EXPECT_EQ(std::count(told.begin(), told.end(), 8), 1);
  EXPECT_EQ(result.logits->logits.shape(1), 8); // one pass, whatever the step
  auto deltas = result.logits->state->get(LMOutputKey<Array>("qwen3VLMoE.ropeDeltas"));
  ASSERT_TRUE(deltas);
  // Text takes positions 0 and 1, the 2 by 2 picture takes 2 and 3, and the last two tokens take 4
  // and 5. The next position is 6 while 8 tokens are cached, so the delta is 6 - 8 = -2.
  EXPECT_EQ(deltas->toVector<std::int32_t>(), (std::vector<std::int32_t>{-2}));
  // The step after the prompt continues from offset 8 + delta −2 = position 6.
  const Array next(std::vector<std::int32_t>{20}, {1, 1});
  Array step = model->nextTokenLogits(LMInput::Text{next, std::nullopt}, caches, result.logits->state).logits;
  // One NaN or infinity among the logits makes the sum non-finite, so a single check covers them
  // all.
  EXPECT_TRUE(std::isfinite(tensor::sum(step).item<float>()));

  LMInput wrong = input;
  // Pixels and grid agree with each other here, 32 patches as 4 by 8, but they merge to 8 features
  // while the prompt still has 4 placeholders.
  wrong.image->pixels = tensor::zeros({32, 24});
  wrong.image->frames = std::vector<THW>{THW(1, 4, 8)};
  auto fresh = model->newCache(GenerateParameters());
  EXPECT_THROW(model->prepare(wrong, fresh, std::nullopt, PrefillParameters()), Qwen3VLError);

  // A warm cache goes on only with its position state, for a prompt as for a step; refused,
  // nothing is run.
  const LMInput more(LMInput::Text{Array(std::vector<std::int32_t>{30, 31}, {1, 2}), std::nullopt});
  for (const bool stepping : {false, true}) {
    try {
      // The step is given an empty state and the prompt none; both must end in the same error.
      if (stepping) model->forward(more.text, caches, LMOutputState());
      else model->prepare(more, caches, std::nullopt, PrefillParameters());
      ADD_FAILURE() << "a warm cache went on without its state";
    } catch (const ContinuationStateError& e) {
      EXPECT_EQ(e, ContinuationStateError::missingState("Qwen3VLMoE", "qwen3VLMoE.ropeDeltas"));
    }
    // Eight prompt tokens and one step make 9. The second round reuses these caches, so a refusal
    // that moved the offset would show here.
    EXPECT_EQ(caches.front()->offset(), 9);
  }
}

} // namespace

// Defined outside the unnamed namespace so that other test sources can link to it, while still
// using the local maker.
testing::PictureCase testing::qwen3VLMoEPictureCase() {
  // The file name differs from those in the tests above, so neither overwrites the other's
  // weights.
  writeRandomCheckpoint(maker(), "qwen3vlmoe-picture.safetensors", 4);
  auto tokenizer = VisionTokenizer::make();
  std::vector<std::int32_t> ids{10, std::int32_t(tokenizer->id("<|vision_start|>"))};
  ids.insert(ids.end(), 4, std::int32_t(tokenizer->id("<|image_pad|>")));
  ids.insert(ids.end(), {std::int32_t(tokenizer->id("<|vision_end|>")), 12});
  tensor::random::seed(3);
  // Braced values are evaluated left to right: the model is loaded before the pixels are drawn, so
  // random draws made while loading fall between the seed and the picture.
  return {loadCheckpoint(maker(), "qwen3vlmoe-picture.safetensors"),
          LMInput(LMInput::Text{Array(ids, {1, 8}), std::nullopt},
                  LMInput::ProcessedImage{tensor::random::normal({16, 24}), std::nullopt, std::vector<THW>{THW(1, 4, 4)}})};
}

} // namespace pellucor
