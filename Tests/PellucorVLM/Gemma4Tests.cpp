#include "PellucorVLM/Models/DiffusionGemmaProcessor.h"
#include "PellucorVLM/Models/Gemma4.h"
#include "PellucorVLM/Models/Gemma4Processor.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorVLM/VLMProcessorTypeRegistry.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "Gemma4TestSupport.h"
#include "VLMTestSupport.h"
#include "PublishedLogitsSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/Gemma4Masks.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

std::shared_ptr<VisionTokenizer> gemmaTokenizer() {
  auto t = VisionTokenizer::make();
  t->imagePlaceholder = "<|image|>";
  return t;
}

/// Four text layers (sliding, full, sliding, full), the last two reading the first two's keys
/// and values; a tower of width 32 over 4-pixel patches pooled 2 × 2.
json tinyGemma4Config(bool tied = true) {
  const auto t = gemmaTokenizer();
  return json{{"model_type", "gemma4"},
              {"image_token_id", t->id("<|image|>")},
              {"boi_token_id", t->id("<|begin_of_image|>")},
              {"eoi_token_id", t->id("<|end_of_image|>")},
              {"video_token_id", t->id("<|video_pad|>")},
              {"text_config",
               {{"hidden_size", 64},
                {"num_hidden_layers", 4},
                {"intermediate_size", 96},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"head_dim", 16},
                {"global_head_dim", 32},
                {"vocab_size", 300},
                {"vocab_size_per_layer_input", 300},
                {"num_kv_shared_layers", 2},
                {"hidden_size_per_layer_input", 8},
                {"sliding_window", 8},
                {"sliding_window_pattern", 2},
                {"use_bidirectional_attention", "vision"}}},
              {"tie_word_embeddings", tied},
              {"vision_config",
               {{"hidden_size", 32},
                {"num_hidden_layers", 2},
                {"intermediate_size", 48},
                {"num_attention_heads", 2},
                {"head_dim", 16},
                {"patch_size", 4},
                {"pooling_kernel_size", 2},
                {"position_embedding_size", 64}}}};
}

json tinyProcessorConfig() {
  const auto t = gemmaTokenizer();
  return json{{"processor_class", "Gemma4Processor"},
              {"image_processor", {{"patch_size", 4}, {"pooling_kernel_size", 2}, {"max_soft_tokens", 16}}},
              {"image_token_id", t->id("<|image|>")},
              {"boi_token_id", t->id("<|begin_of_image|>")},
              {"eoi_token_id", t->id("<|end_of_image|>")},
              {"video_token_id", t->id("<|video_pad|>")},
              {"video_soft_tokens_per_frame", 4},
              {"video_max_frames", 4}};
}

Gemma4VLConfiguration configurationOf(const json& j) {
  auto c = Gemma4VLConfiguration::decode(j);
  c.validateModelConfiguration();
  return c;
}

ModelMaker maker(const json& j = tinyGemma4Config()) {
  return [j] { return std::make_shared<Gemma4>(configurationOf(j)); };
}

// ---- Configuration -------------------------------------------------------------------------------

TEST(Gemma4VLConfiguration, DefaultSetsAndRequiredRecords) {
  const auto standard = Gemma4TextConfiguration::decode(json::object());
  EXPECT_EQ(standard.numHiddenLayers, 30);
  EXPECT_EQ(standard.numKvSharedLayers, 0);
  EXPECT_FALSE(standard.useBidirectionalAttention);
  EXPECT_EQ(standard.layerTypes[4], "sliding_attention");
  EXPECT_EQ(standard.layerTypes[5], "full_attention");
  for (const char* type : {"gemma4_unified", "gemma4_unified_text"}) {
    const auto unified = Gemma4TextConfiguration::decode(json{{"model_type", type}});
    EXPECT_EQ(unified.numHiddenLayers, 48) << type;
    EXPECT_EQ(unified.hiddenSize, 3840);
    EXPECT_EQ(unified.numKeyValueHeads, 8);
    EXPECT_EQ(unified.numGlobalKeyValueHeads, 1);
    EXPECT_EQ(unified.numKvSharedLayers, 0);
    EXPECT_EQ(unified.hiddenSizePerLayerInput, 0);
    EXPECT_EQ(unified.slidingWindow, 1024);
    EXPECT_TRUE(unified.attentionKeqV);
    EXPECT_EQ(unified.useBidirectionalAttention, std::string("vision"));
    EXPECT_FLOAT_EQ(unified.fullPartialRotaryFactor, 0.25f);
    EXPECT_EQ(unified.layerTypes[5], "full_attention");
    EXPECT_EQ(unified.layerTypes[4], "sliding_attention");
  }

  json bare{{"text_config", json::object()}, {"vision_config", json::object()}};
  const auto c = Gemma4VLConfiguration::decode(bare);
  EXPECT_EQ(c.imageTokenId, 258880);
  EXPECT_EQ(c.boiTokenId, 255999);
  // Absent ids and sizes as transformers' Gemma4Config and Gemma4VisionConfig have them.
  EXPECT_EQ(c.audioTokenId, 258881);
  EXPECT_EQ(c.videoTokenId, 258884);
  EXPECT_EQ(c.eoiTokenId, 258882);
  EXPECT_TRUE(c.tieWordEmbeddings && c.textConfiguration.tieWordEmbeddings);
  EXPECT_EQ(c.visionSoftTokensPerImage, 280);
  EXPECT_EQ(c.visionSoftTokensPerVideoFrame, 70);
  EXPECT_EQ(c.padTokenId(), 0);
  EXPECT_EQ(c.vocabularySize(), 262144);
  EXPECT_EQ(c.visionConfiguration.keyValueHeads, 12);
  EXPECT_FLOAT_EQ(c.visionConfiguration.ropeBaseFrequency(), 100.0f);
  // The soft-token default follows the tower; a top-level vocabulary only changes the accessor.
  bare["vision_config"] = {{"default_output_length", 70}, {"num_attention_heads", 4}, {"rope_parameters", {{"rope_theta", 7}}}};
  bare["vocab_size"] = 1000;
  const auto d = Gemma4VLConfiguration::decode(bare);
  EXPECT_EQ(d.visionSoftTokensPerImage, 70);
  EXPECT_EQ(d.visionConfiguration.keyValueHeads, 4);
  EXPECT_FLOAT_EQ(d.visionConfiguration.ropeBaseFrequency(), 7.0f);
  EXPECT_EQ(d.vocabularySize(), 1000);
  EXPECT_EQ(d.textConfiguration.vocabSize, 262144);
  EXPECT_EQ(Gemma4VLConfiguration::decode(d.encode()).encode(), d.encode());
  // Only the top level ties the head, tied when it says nothing; a written null id means none.
  bare["text_config"] = {{"tie_word_embeddings", false}};
  bare["audio_token_id"] = nullptr;
  const auto e = Gemma4VLConfiguration::decode(bare);
  EXPECT_TRUE(e.textConfiguration.tieWordEmbeddings);
  EXPECT_FALSE(e.audioTokenId);
  bare["tie_word_embeddings"] = false;
  bare["text_config"]["tie_word_embeddings"] = true;
  EXPECT_FALSE(Gemma4VLConfiguration::decode(bare).textConfiguration.tieWordEmbeddings);

  EXPECT_EQ(decodingErrorPath([] { Gemma4VLConfiguration::decode(json{{"text_config", json::object()}}); }), "vision_config");
  EXPECT_EQ(decodingErrorPath([] {
              Gemma4VLConfiguration::decode(json{{"text_config", json::object()}, {"vision_config", {{"patch_size", "x"}}}});
            }),
            "vision_config.patch_size");
  // Two mistyped keys: the one earlier in the record's order is reported (the rotary table is
  // read just before the layer kinds).
  for (const auto& [first, second] : {std::pair<const char*, const char*>{"num_key_value_heads", "head_dim"},
                                      {"vocab_size", "rms_norm_eps"},
                                      {"rope_parameters", "layer_types"},
                                      {"rope_parameters", "tie_word_embeddings"},
                                      {"final_logit_softcapping", "attention_k_eq_v"}}) {
    const json text{{first, "x"}, {second, "x"}};
    EXPECT_EQ(decodingErrorPath([&] { Gemma4TextConfiguration::decode(text); }), first) << second;
  }
  json noWindow = tinyGemma4Config();
  noWindow["text_config"]["sliding_window"] = 0;
  EXPECT_EQ(configurationOf(noWindow).textConfiguration.slidingWindow, 4096);
  json zeroPatch = tinyGemma4Config();
  zeroPatch["vision_config"]["patch_size"] = 0;
  EXPECT_NE(refusalText([&] { configurationOf(zeroPatch); }).find("patch_size"), std::string::npos);
  // Mixture-of-experts settings left out: the vision-language model's sentences, which name no
  // configuration (the text decoder's end in " in config").
  json moe = tinyGemma4Config();
  moe["text_config"]["enable_moe_block"] = true;
  const std::string router = refusalText([&] { configurationOf(moe); });
  EXPECT_TRUE(router.ends_with(": Gemma4 MoE router requires numExperts and topKExperts")) << router;
  moe["text_config"].update(json{{"num_experts", 4}, {"top_k_experts", 2}});
  const std::string experts = refusalText([&] { configurationOf(moe); });
  EXPECT_TRUE(experts.ends_with(": Gemma4 MoE experts require numExperts and moeIntermediateSize")) << experts;
}

TEST(Gemma4VLConfiguration, TextRecordDefaultsOfTheVisionLanguageCheckpoints) {
  // The per-layer vocabulary and a missing rotary table take transformers' Gemma4TextConfig
  // defaults (a written null table size is the vocabulary's); the table is stored, and so written
  // back.
  const json standardTable{
      {"full_attention", {{"partial_rotary_factor", 0.25}, {"rope_theta", 1000000.0}, {"rope_type", "proportional"}}},
      {"sliding_attention", {{"rope_theta", 10000.0}, {"rope_type", "default"}}}};
  const json& unifiedTable = standardTable;
  struct Case {
    const char* name;
    json text;
    std::int64_t perLayerVocabulary;
    json table;
  };
  const Case cases[] = {
      {"empty", json::object(), 262144, standardTable},
      {"vocabulary 1000", {{"vocab_size", 1000}}, 262144, standardTable},
      {"both given", {{"vocab_size", 1000}, {"vocab_size_per_layer_input", 77}}, 77, standardTable},
      {"null per-layer", {{"vocab_size", 1000}, {"vocab_size_per_layer_input", nullptr}}, 1000, standardTable},
      {"unified", {{"model_type", "gemma4_unified"}}, 262144, unifiedTable},
      {"own table", {{"rope_parameters", {{"full_attention", {{"rope_theta", 5.0}}}}}}, 262144,
       {{"full_attention", {{"rope_theta", 5.0}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = Gemma4VLConfiguration::decode(json{{"text_config", c.text}, {"vision_config", json::object()}});
    EXPECT_EQ(config.textConfiguration.vocabSizePerLayerInput, c.perLayerVocabulary);
    EXPECT_EQ(config.encode()["text_config"]["rope_parameters"], c.table);
  }
}

// ---- Prompt helpers ------------------------------------------------------------------------------

TEST(Gemma4Masks, WorkedExamples) {
  Array ids(std::vector<int32_t>{5, 258880, 258880, 7}, {1, 4});
  EXPECT_EQ(gemma4TokenTypeIds(ids, 258880, std::nullopt, std::nullopt).toVector<int32_t>(),
            (std::vector<int32_t>{0, 1, 1, 0}));
  Array types(std::vector<int32_t>{0, 1, 1, 0, 2, 2, 1}, {1, 7});
  EXPECT_EQ(gemma4BlockSequenceIdsForMask(types).toVector<int32_t>(), (std::vector<int32_t>{-1, 0, 0, -1, 1, 1, 1}));

  // Trimming keeps the last key columns; other modes pass through.
  Array wide = tensor::arange(0, 10);
  MaskMode trimmed = gemma4AdjustAttentionMask(MaskMode::array(tensor::reshape(wide, {1, 10})), 6);
  EXPECT_EQ(trimmed.arrays.front().toVector<int32_t>(), (std::vector<int32_t>{4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(gemma4AdjustAttentionMask(MaskMode::causal(), 3).kind, MaskMode::Kind::causal);

  // The overlay: image tokens 1 and 2 see each other both ways, text stays causal and windowed.
  Array t(std::vector<int32_t>{0, 1, 1, 0, 0}, {1, 5});
  MaskMode overlaid = gemma4ApplyBlockwiseBidirectionalOverlay(MaskMode::causal(), t, 5, 2);
  ASSERT_EQ(overlaid.kind, MaskMode::Kind::array);
  EXPECT_EQ(overlaid.arrays.front().shape(), (tensor::Shape{1, 1, 5, 5}));
  const auto m = tensor::asType(overlaid.arrays.front(), tensor::int32).toVector<int32_t>();
  auto at = [&](int i, int j) { return m[size_t(i * 5 + j)]; };
  EXPECT_EQ(at(1, 2), 1);
  EXPECT_EQ(at(2, 1), 1);
  EXPECT_EQ(at(0, 1), 0);
  EXPECT_EQ(at(4, 2), 0); // outside the window of 2
  EXPECT_EQ(at(4, 3), 1);
  // Behind a warm cache the token types cover the mask's last columns: three cached keys first.
  const Array causalAfterThree = createCausalMask(5, 3, std::nullopt);
  MaskMode warm = gemma4ApplyBlockwiseBidirectionalOverlay(MaskMode::array(causalAfterThree), t, 5, std::nullopt);
  ASSERT_EQ(warm.arrays.front().shape(), (tensor::Shape{1, 1, 5, 8}));
  const auto w = tensor::asType(warm.arrays.front(), tensor::int32).toVector<int32_t>();
  EXPECT_EQ(w[size_t(1 * 8 + 3 + 2)], 1); // image token 1 sees token 2, which comes after it
  EXPECT_EQ(w[size_t(1 * 8 + 0)], 1);     // and the cached keys, as before
  EXPECT_EQ(w[size_t(0 * 8 + 3 + 1)], 0); // text stays causal
  // Token types of another length than the new positions leave the mask alone.
  EXPECT_EQ(gemma4ApplyBlockwiseBidirectionalOverlay(MaskMode::array(causalAfterThree), tensor::zeros({1, 4}, tensor::int32), 5,
                                                     std::nullopt).arrays.front().shape(),
            (tensor::Shape{5, 8}));

  // Compacting rows of 3, 0 and 2 valid entries.
  Array f = tensor::reshape(tensor::arange(0, 12), {3, 4, 1});
  Array valid(std::vector<uint8_t>{1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0}, {3, 4}, tensor::bool_);
  EXPECT_EQ(gemma4CompactPrefixRows(f, valid).toVector<int32_t>(), (std::vector<int32_t>{0, 1, 2, 8, 9}));
  EXPECT_EQ(gemma4CompactPrefixRows(f, tensor::zeros({3, 4}, tensor::bool_)).shape(), (tensor::Shape{0, 1}));

  // Masked scatter writes in order; an all-false mask leaves the input as it was.
  Array x = tensor::zeros({1, 3, 2});
  Array where(std::vector<uint8_t>{0, 1, 1}, {1, 3, 1}, tensor::bool_);
  Array src(std::vector<float>{1, 2, 3, 4}, {2, 2});
  EXPECT_EQ(gemma4MaskedScatter(x, where, src).toVector<float>(), (std::vector<float>{0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(gemma4MaskedScatter(x, tensor::zeros({1, 3, 1}, tensor::bool_), src).toVector<float>(),
            (std::vector<float>(6, 0.0f)));
  EXPECT_THROW(gemma4MaskedScatter(x, where, tensor::ones({3})), std::invalid_argument);
}

TEST(Gemma4Masks, ImageRunsSeeEachOtherOnTheLayersOfTheirFamily) {
  // One layer over a prompt of text, an image of four tokens (positions 1 to 4), text and a last
  // token that is text or an audio placeholder; a window of 2. Whether a change to one row reaches another tells what
  // the layer's mask lets through.
  struct Case {
    const char* kind;
    Gemma4MediaAttention form;
    int changed, observed;
    bool reaches, audio = false, warm = false;
  };
  const std::vector<Case> cases{
      // Gemma 4: full layers stay causal, sliding ones see later tokens of the image but nothing
      // beyond their window.
      {"full_attention", Gemma4MediaAttention::slidingLayers, 4, 1, false},
      {"full_attention", Gemma4MediaAttention::slidingLayers, 1, 4, true},
      {"sliding_attention", Gemma4MediaAttention::slidingLayers, 4, 1, true},
      {"sliding_attention", Gemma4MediaAttention::slidingLayers, 1, 4, false},
      {"sliding_attention", Gemma4MediaAttention::slidingLayers, 3, 4, true},
      {"sliding_attention", Gemma4MediaAttention::slidingLayers, 4, 1, true, true}, // audio changes nothing
      // Behind a warm cache (three text tokens already in it) the image's tokens still see each other.
      {"sliding_attention", Gemma4MediaAttention::slidingLayers, 4, 1, true, false, true},
      {"full_attention", Gemma4MediaAttention::everyLayer, 4, 1, true, false, true},
      // The unified model: the whole image on every layer, past the window too.
      {"full_attention", Gemma4MediaAttention::everyLayer, 4, 1, true},
      {"sliding_attention", Gemma4MediaAttention::everyLayer, 1, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.changed) + "→" + std::to_string(c.observed) +
                 (c.audio ? " with audio" : "") + (c.warm ? " on a warm cache" : ""));
    json text{{"hidden_size", 32},      {"num_hidden_layers", 1},  {"intermediate_size", 48},
              {"num_attention_heads", 2}, {"num_key_value_heads", 1}, {"head_dim", 16},
              {"global_head_dim", 16},  {"vocab_size", 50},        {"num_kv_shared_layers", 0},
              {"hidden_size_per_layer_input", 0}, {"sliding_window", 2}, {"layer_types", {c.kind}},
              {"use_bidirectional_attention", "vision"}};
    tensor::random::seed(11);
    // A configuration's last layer is always global; this one layer stands for a layer of its kind
    // inside a stack.
    Gemma4TextConfiguration configuration = Gemma4TextConfiguration::decodeVisionLanguageText(text);
    configuration.layerTypes = {c.kind};
    Gemma4TextModel model(configuration);
    randomizeWeights(model, false);
    Array embeds = tensor::random::normal({1, 7, 32});
    Array bump = tensor::multiply(tensor::asType(tensor::equal(tensor::reshape(tensor::arange(0, 7), {1, 7, 1}),
                                                               Array(c.changed)), tensor::float32),
                                  Array(3.0f));
    auto hidden = [&](const Array& rows) {
      std::vector<KVCachePtr> caches = model.newCache(GenerateParameters());
      if (c.warm) {
        Gemma4BackboneInputs prefix;
        prefix.ids = Array(std::vector<int32_t>{5, 6, 7}, {1, 3});
        model.model->run(prefix, &caches);
      }
      Gemma4BackboneInputs in;
      in.tokenTypeIds = Array(std::vector<int32_t>{0, 1, 1, 1, 1, 0, c.audio ? 3 : 0}, {1, 7});
      in.mediaAttention = c.form;
      in.inputsEmbeds = rows;
      return model.model->run(in, &caches).hidden;
    };
    Array before = hidden(embeds), after = hidden(tensor::add(embeds, bump));
    const float diff = maxAbsDiff(tensor::slice(before, 1, c.observed, c.observed + 1),
                                  tensor::slice(after, 1, c.observed, c.observed + 1));
    if (c.reaches) EXPECT_GT(diff, 1e-4f);
    else EXPECT_LT(diff, 1e-6f);
  }
}

// ---- Vision tower --------------------------------------------------------------------------------

TEST(Gemma4Vision, OutputLengthsAndPooling) {
  Gemma4VisionConfiguration c = configurationOf(tinyGemma4Config()).visionConfiguration;
  Gemma4VisionModel tower(c);
  tensor::random::seed(3);
  // 16 × 24 pixels: 4 × 6 patches, pooled 2 × 2 → 6 soft tokens; a batch of two alike.
  EXPECT_EQ(tower(tensor::random::uniform({2, 3, 16, 24})).shape(), (tensor::Shape{2, 6, 32}));
  EXPECT_EQ(tower(tensor::random::uniform({3, 4, 4})).shape(), (tensor::Shape{1, 1, 32})); // one patch: n = 1
  EXPECT_THROW(tower(tensor::random::uniform({1, 3, 10, 8})), std::invalid_argument);

  // 2 × 2 patches with kernel 3: n = 1, s = 2: the mean of the four patches times √hidden.
  Gemma4VisionPooler pooler(32);
  Array x = tensor::random::normal({1, 4, 32});
  Array pooled = pooler(x, Gemma4VisionModel::patchPositions(1, 2, 2), 2, 1);
  Array expected = tensor::multiply(tensor::mean(x, 1, true), Array(std::sqrt(32.0f)));
  EXPECT_LT(maxAbsDiff(pooled, expected), 1e-5f);
  // One patch (L = 1 ≤ n): only the scaling.
  Array one = tensor::random::normal({1, 1, 32});
  EXPECT_LT(maxAbsDiff(pooler(one, Gemma4VisionModel::patchPositions(1, 1, 1), 1, 1),
                       tensor::multiply(one, Array(std::sqrt(32.0f)))), 1e-5f);
  EXPECT_EQ(Gemma4VisionModel::patchPositions(1, 2, 3).toVector<int32_t>(),
            (std::vector<int32_t>{0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1}));

  // The embedder's norm has no weight: scaling a token's features leaves its output alone.
  Gemma4MultimodalEmbedder embedder(32, 64, 1e-6f);
  Array features = tensor::random::normal({3, 32});
  EXPECT_EQ(embedder(features).shape(), (tensor::Shape{3, 64}));
  EXPECT_LT(maxAbsDiff(embedder(features), embedder(tensor::multiply(features, Array(5.0f)))), 1e-4f);
  const auto& components = Gemma4Checkpoint::components();
  EXPECT_EQ(components.at(ModelComponent::audio()).size() + components.at(ModelComponent::vision()).size(), 5u);
}

// A 16-bit tower scales and standardizes its pooled features in 32-bit float, then returns them
// in its own type: a bias that nearly cancels the features leaves exact differences.
TEST(Gemma4Vision, PooledFeaturesStandardizeInFloat32) {
  Gemma4VisionConfiguration c = configurationOf(tinyGemma4Config()).visionConfiguration;
  Gemma4VisionModel tower(c);
  tensor::nn::ArrayMap half;
  for (const auto& [key, value] : tower.parameters()) half[key] = value.asType(tensor::bfloat16);
  tower.update(half, tensor::nn::Verify::none);
  tensor::random::seed(6);
  Array pixels = tensor::random::uniform({1, 3, 16, 24});
  Array positions = Gemma4VisionModel::patchPositions(1, 4, 6);
  Array h = (*tower.patchEmbedder)(pixels, positions);
  for (const auto& layer : tower.encoder->layers) h = (*layer)(h, positions, std::nullopt);
  ASSERT_EQ(h.dtype(), tensor::bfloat16);
  Array pooled = (*tower.pooler)(h, positions, 6, 6);
  ASSERT_EQ(pooled.dtype(), tensor::float32);
  // Standardized with the first token's own features less 1/32, times 32: that token becomes 1.
  tower.stdBias = tensor::subtract(tensor::reshape(tensor::slice(pooled, 1, 0, 1), {32}), Array(1.0f / 32.0f));
  tower.stdScale = tensor::full({32}, Array(32.0f));
  Array out = tower(pixels);
  ASSERT_EQ(out.dtype(), tensor::bfloat16);
  Array first = tensor::asType(tensor::slice(out, 1, 0, 1), tensor::float32);
  EXPECT_LT(maxAbsDiff(first, tensor::ones({1, 1, 32})), 0.01f);
}

TEST(Gemma4Vision, ClippableLinearClampsOnlyWithBounds) {
  Gemma4ClippableLinear clipped(2, 2, false, true), plain(2, 2, false, false);
  EXPECT_EQ(clipped.parameters().size(), 5u);
  EXPECT_EQ(plain.parameters().size(), 1u);
  clipped.linear->weight = tensor::eye(2);
  clipped.inputMax = Array(1.0f);
  clipped.outputMin = Array(-0.5f);
  EXPECT_EQ(clipped(Array(std::vector<float>{3, -2}, {1, 2})).toVector<float>(), (std::vector<float>{1, -0.5f}));
}

// ---- Processor -----------------------------------------------------------------------------------

TEST(Gemma4Processor, ConfigurationAndSizing) {
  const auto defaults = Gemma4ProcessorConfiguration::decode(json{{"processor_class", "Gemma4Processor"}});
  EXPECT_EQ(defaults.maxSoftTokens, 280);
  EXPECT_EQ(defaults.patchSize, 16);
  EXPECT_FALSE(defaults.doNormalize);
  EXPECT_EQ(defaults.eoiTokenId, 258882);
  EXPECT_EQ(defaults.videoTokenId, 258884);
  EXPECT_EQ(defaults.videoMaxFrames, 32);
  const auto nested = Gemma4ProcessorConfiguration::decode(
      json{{"processor_class", "P"}, {"image_processor", {{"max_soft_tokens", 70}, {"do_normalize", true}}}});
  EXPECT_EQ(nested.maxSoftTokens, 70);
  EXPECT_TRUE(nested.doNormalize);
  // Normalising without mean and deviation lists keeps the values, as the published defaults do.
  const MediaImage grey(48, 48, std::vector<float>(48 * 48 * 3, 0.8f));
  auto plainConfig = nested;
  plainConfig.doNormalize = false;
  EXPECT_LT(maxAbsDiff(Gemma4Processor(nested, gemmaTokenizer()).preprocess(grey, std::nullopt).first,
                       Gemma4Processor(plainConfig, gemmaTokenizer()).preprocess(grey, std::nullopt).first),
            1e-6f);
  const auto top = Gemma4ProcessorConfiguration::decode(
      json{{"processor_class", "P"}, {"max_soft_tokens", 140}, {"image_processor", {{"max_soft_tokens", 70}}}});
  EXPECT_EQ(top.maxSoftTokens, 140);
  EXPECT_EQ(decodingErrorPath([] { Gemma4ProcessorConfiguration::decode(json::object()); }), "processor_class");
  EXPECT_EQ(decodingErrorPath([] {
              Gemma4ProcessorConfiguration::decode(json{{"processor_class", "P"}, {"image_processor", {{"patch_size", "x"}}}});
            }),
            "image_processor.patch_size");
  EXPECT_THROW(Gemma4ProcessorConfiguration::decode(json{{"processor_class", "P"}, {"patch_size", 0}}), DecodingError);

  struct Case {
    double w, h, tw, th;
  };
  for (const Case& k : {Case{1024, 768, 912, 672}, Case{1920, 1080, 1056, 576}, Case{48, 48, 768, 768},
                        Case{896, 896, 768, 768}, Case{4000, 100, 5040, 96}, Case{10000, 10, 13440, 48},
                        Case{10, 10000, 48, 13440}, Case{0, 0, 48, 48}}) {
    const MediaSize s = defaults.aspectPreservingTargetSize(MediaSize{k.w, k.h});
    EXPECT_EQ(s, (MediaSize{k.tw, k.th})) << k.w << " × " << k.h;
  }
  EXPECT_EQ(defaults.aspectPreservingTargetSize(MediaSize{1024, 768}, 0), (MediaSize{48, 48}));
  EXPECT_EQ(defaults.softTokenCount(672, 912), 266);
}

TEST(Gemma4Processor, ExpandsPlaceholdersPerImage) {
  auto tokenizer = gemmaTokenizer();
  Gemma4Processor processor(Gemma4ProcessorConfiguration::decode(tinyProcessorConfig()), tokenizer);
  // 40 × 24 and 16 × 16 pixels: targets 40 × 24 (15 tokens of cells of 8) and 32 × 32 (16 tokens).
  Bitmap wide{40, 24, std::vector<std::uint8_t>(40 * 24 * 4, 90)};
  Bitmap square{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)};
  const LMInput prepared =
      processor.prepare(UserInput("Compare", {UserInputImage::bitmap(wide), UserInputImage::bitmap(square)}));
  ASSERT_TRUE(prepared.image);
  EXPECT_EQ(prepared.image->pixels.shape(), (tensor::Shape{2, 3, 32, 40}));
  EXPECT_EQ(*prepared.image->frames, (std::vector<THW>{THW(1, 24, 40), THW(1, 32, 32)}));
  const auto ids = prepared.text.tokens.toVector<int64_t>();
  const int64_t image = tokenizer->id("<|image|>"), boi = tokenizer->id("<|begin_of_image|>");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), image), 15 + 16);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), boi), 2);
  auto first = std::find(ids.begin(), ids.end(), boi);
  EXPECT_EQ(*(first + 16), tokenizer->id("<|end_of_image|>"));
  EXPECT_EQ(prepared.text.mask->dtype(), tensor::int8);

  const LMInput text = processor.prepare(UserInput("Hello"));
  EXPECT_FALSE(text.image || text.video || text.text.mask);
  EXPECT_EQ(text.text.tokens.ndim(), 2);

  // Two placeholders for one image; the mismatch is found before any video is read, so a video
  // that cannot be sampled (no frames) does not hide it.
  tokenizer->imagePlaceholder = "<|image|><|image|>";
  for (const auto& videos : {std::vector<UserInputVideo>{}, std::vector<UserInputVideo>{UserInputVideo::frames({})}}) {
    try {
      processor.prepare(UserInput("Twice", {UserInputImage::bitmap(square)}, videos));
      FAIL();
    } catch (const Gemma4Error& e) {
      EXPECT_STREQ(e.what(), "Gemma4 image placeholder mismatch: the request has 1 images but the prompt contains at "
                             "least 2 image placeholders.");
    }
  }
  // Videos: per frame its time, then a run of begin, soft and end tokens; extra placeholders
  // dropped.
  const auto video = TokenId(tokenizer->id("<|video_pad|>"));
  const auto expanded = processor.expandPlaceholders({1, video, 2, video}, {}, {{{0.0, 61.5}, 4}});
  EXPECT_EQ(std::count(expanded.begin(), expanded.end(), video), 8);
  EXPECT_EQ(tokenizer->decode(expanded, false).find("00:00 "), 1u);
  EXPECT_NE(tokenizer->decode(expanded, false).find(" 01:01 "), std::string::npos);
}

TEST(Gemma4Processor, VideoFramesKeepTheirAspect) {
  auto tokenizer = gemmaTokenizer();
  Gemma4Processor processor(Gemma4ProcessorConfiguration::decode(tinyProcessorConfig()), tokenizer);
  // Three frames, fewer than the four sampled: every one is kept, each 6 × 4 frame resized to
  // 16 × 8 pixels (2 × 1 cells of 8, two soft tokens).
  std::vector<UserInputVideoFrame> frames;
  for (int64_t ms : {0, 1000, 2000})
    frames.push_back(UserInputVideoFrame{UserInputImage::bitmap(Bitmap{6, 4, std::vector<std::uint8_t>(6 * 4 * 4, 80)}),
                                         MediaTime{ms, 1000}});
  const LMInput prepared = processor.prepare(UserInput("clip", {}, {UserInputVideo::frames(frames)}));
  ASSERT_TRUE(prepared.video);
  EXPECT_FALSE(prepared.image);
  EXPECT_EQ(prepared.video->pixels.shape(), (tensor::Shape{3, 3, 8, 16}));
  const auto ids = prepared.text.tokens.toVector<int64_t>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<|video_pad|>")), 3 * 2);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<|begin_of_image|>")), 3);
}

// `pixels` [N, 3, H, W] read as the published patches (patch row, patch column, then row,
// column, channel) against a reference case's mean and strided sample of them (the filters'
// weights round apart by a byte or two).
void expectPublishedPatches(const Array& pixels, const json& c) {
  const auto grid = c["grid"].get<std::vector<int64_t>>();
  const std::vector<float> values =
      tensor::reshape(tensor::transpose(tensor::reshape(pixels, {pixels.shape(0), 3, grid[0], 16, grid[1], 16}),
                                        {0, 2, 4, 3, 5, 1}),
                      {-1})
          .toVector<float>();
  const PublishedDistance distance = distanceFromPublished(values, c);
  EXPECT_LT(distance.mean, 2e-3);
  EXPECT_LT(distance.worst, 0.01f);
}

// transformers' Gemma 4 video processor on formula clips (fixtures/make_gemma4_video_reference.py):
// the frames sampled and their times, each frame's size and soft tokens, and the patch values
// (both resize in bytes; the filters' weights round apart by a byte or two).
TEST(Gemma4Processor, VideosAreSampledAndSizedAsThePublishedProcessor) {
  const json reference = publishedFixture("gemma4-video-reference.json");
  auto tokenizer = gemmaTokenizer();
  json config = tinyProcessorConfig();
  for (const char* key : {"image_processor", "video_soft_tokens_per_frame", "video_max_frames"}) config.erase(key);
  Gemma4Processor processor(Gemma4ProcessorConfiguration::decode(config), tokenizer);
  const int64_t fps = reference["fps"];
  for (const json& c : reference["cases"]) {
    const int64_t count = c["frames"], w = c["width"], h = c["height"];
    SCOPED_TRACE(std::to_string(count) + " frames of " + std::to_string(w) + " x " + std::to_string(h));
    std::vector<UserInputVideoFrame> frames;
    for (int64_t t = 0; t < count; ++t) {
      Bitmap frame{w, h, std::vector<std::uint8_t>(size_t(w * h * 4), 255)};
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
          for (int64_t k = 0; k < 3; ++k)
            frame.rgba[size_t((y * w + x) * 4 + k)] = std::uint8_t((x * 37 + y * 101 + k * 53 + t * 29 + (x * y) % 17 * 9) % 256);
      frames.push_back(UserInputVideoFrame{UserInputImage::bitmap(std::move(frame)), MediaTime{t, std::int32_t(fps)}});
    }
    const LMInput prepared = processor.prepare(UserInput("clip", {}, {UserInputVideo::frames(frames)}));
    ASSERT_TRUE(prepared.video);
    const auto times = c["times"].get<std::vector<std::string>>();
    const auto grid = c["grid"].get<std::vector<int64_t>>();
    const Array pixels = prepared.video->pixels;
    ASSERT_EQ(pixels.shape(), (tensor::Shape{int64_t(times.size()), 3, grid[0] * 16, grid[1] * 16}));
    const auto ids = prepared.text.tokens.toVector<int64_t>();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<|video_pad|>")),
              int64_t(times.size()) * c["soft_tokens"].get<int64_t>());
    std::string written;
    for (size_t i = 0; i < times.size(); ++i) written += (i ? " " : "") + times[i] + " ";
    std::vector<TokenId> text;
    for (int64_t id : ids)
      if (id < 256) text.push_back(TokenId(id));
    EXPECT_NE(tokenizer->decode(text, false).find(written.substr(0, written.size() - 1)), std::string::npos);
    expectPublishedPatches(pixels, c);
  }
}

// transformers' Gemma 4 image processor (the PIL backend transformers 5 takes without torchvision;
// the torchvision one resizes bytes too) on formula pictures (fixtures/make_gemma4_image_reference.py):
// each picture's size, soft tokens and patch values, which are whole bytes rescaled, the resize
// rounding to bytes before the rescale. The block-diffusion Gemma takes the same processor.
TEST(Gemma4Processor, ImagesAreSizedAndResizedAsThePublishedProcessor) {
  const json reference = publishedFixture("gemma4-image-reference.json");
  auto tokenizer = gemmaTokenizer();
  json config = tinyProcessorConfig();
  config.erase("image_processor");
  Gemma4Processor processor(Gemma4ProcessorConfiguration::decode(config), tokenizer);
  const auto diffusion = DiffusionGemma4Processor(DiffusionGemma4ProcessorConfiguration::decode(json::object()), nullptr);
  for (const json& c : reference["cases"]) {
    const int64_t w = c["width"], h = c["height"];
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const LMInput prepared = processor.prepare(UserInput("picture", {UserInputImage::bitmap(formulaPicture(w, h))}, {}));
    ASSERT_TRUE(prepared.image);
    const auto grid = c["grid"].get<std::vector<int64_t>>();
    const Array pixels = prepared.image->pixels;
    const auto ids = prepared.text.tokens.toVector<int64_t>();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<|image|>")), c["soft_tokens"].get<int64_t>());
    const Array diffusionPixels =
        diffusion.preprocess(MediaImage::fromBitmap(formulaPicture(w, h)), std::nullopt, diffusion.config.imageSeqLength);
    for (const Array& p : {pixels, diffusionPixels}) {
      ASSERT_EQ(p.shape(), (tensor::Shape{1, 3, grid[0] * 16, grid[1] * 16}));
      expectPublishedPatches(p, c);
      const Array bytes = tensor::multiply(p, Array(255.0f));
      EXPECT_LT(tensor::max(tensor::abs(tensor::subtract(bytes, tensor::round(bytes)))).item<float>(), 1e-3f);
    }
  }
}

// Requests and clips without a rate, against transformers' sampler on a 40-frame clip at 2 frames a
// second: a count takes the frames i · 40 ÷ count; a rate r the 40 ÷ 2 × r frames that gives (the
// generic sampler's rule; Gemma4VideoProcessor itself refuses a rate beside its default count); a
// clip whose times do not advance is timed at 24 frames a second; more frames than the clip holds
// give every frame.
TEST(Gemma4Processor, SamplingRequestsAndUntimedClipsAsThePublishedSampler) {
  auto tokenizer = gemmaTokenizer();
  Gemma4Processor processor(Gemma4ProcessorConfiguration::decode(tinyProcessorConfig()), tokenizer);
  auto clip = [](bool timed) {
    std::vector<UserInputVideoFrame> frames;
    for (int64_t t = 0; t < 40; ++t) {
      Bitmap frame{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, std::uint8_t(t))}; // frame t is all byte t, opaque
      for (size_t a = 3; a < frame.rgba.size(); a += 4) frame.rgba[a] = 255;
      frames.push_back(UserInputVideoFrame{UserInputImage::bitmap(std::move(frame)), MediaTime{timed ? t : 0, 2}});
    }
    return UserInputVideo::frames(std::move(frames));
  };
  auto prepared = [&](bool timed, const UserInputProcessing& request) {
    UserInput input("clip", {}, {clip(timed)});
    input.processing = request;
    return processor.prepare(input);
  };
  using Kind = UserInputVideoProcessing::SamplingMethod::Kind;
  const struct {
    const char* what;
    bool timed;
    std::optional<UserInputVideoProcessing::SamplingMethod> sampling;
    std::vector<int> frameBytes;
    const char* times;
  } cases[] = {
      {"five frames", true, {{Kind::targetFrames, 5}}, {0, 8, 16, 24, 32}, "00:00 00:04 00:08 00:12 00:16"},
      {"half a frame a second", true, {{Kind::framesPerSecond, 0, 0.5}}, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36},
       "00:00 00:02 00:04 00:06 00:08 00:10 00:12 00:14 00:16 00:18"},
      {"untimed, five frames", false, {{Kind::targetFrames, 5}}, {0, 8, 16, 24, 32}, "00:00 00:00 00:00 00:01 00:01"},
      {"untimed, the default four", false, std::nullopt, {0, 10, 20, 30}, "00:00 00:00 00:00 00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserInputProcessing request;
    request.video.sampling = c.sampling;
    const LMInput video = prepared(c.timed, request);
    ASSERT_TRUE(video.video);
    const Array pixels = video.video->pixels;
    EXPECT_EQ(pixels.shape(0), int64_t(c.frameBytes.size()));
    for (size_t i = 0; i < std::min(c.frameBytes.size(), size_t(pixels.shape(0))); ++i)
      EXPECT_NEAR(tensor::slice(pixels, {int64_t(i), 0, 0, 0}, {int64_t(i) + 1, 1, 1, 1}).item<float>(),
                  c.frameBytes[i] / 255.0f, 1e-6f) << i;
    std::vector<TokenId> text;
    for (int64_t id : video.text.tokens.toVector<int64_t>())
      if (id < 256) text.push_back(TokenId(id));
    // Each time is followed by the frame's run, which the byte tokens leave out: two spaces apart.
    std::string times;
    for (const char* at = c.times; *at; ++at) times += *at == ' ' ? std::string("  ") : std::string(1, *at);
    const std::string decoded = tokenizer->decode(text, false);
    EXPECT_NE(decoded.find(times), std::string::npos) << decoded;
  }
  UserInputProcessing many;
  many.video.setTargetFrames(50);
  EXPECT_EQ(prepared(true, many).video->pixels.shape(0), 40);
}

// ---- Model ---------------------------------------------------------------------------------------

LMInput imagePrompt(const Gemma4& model, std::vector<int32_t> prefix, std::vector<int32_t> suffix, unsigned seed) {
  // One 16 × 16 image: 4 × 4 patches pooled 2 × 2 → 4 soft tokens.
  const auto image = int32_t(model.config.imageTokenId), boi = int32_t(model.config.boiTokenId),
             eoi = int32_t(*model.config.eoiTokenId);
  std::vector<int32_t> ids = prefix;
  ids.insert(ids.end(), {boi, image, image, image, image, eoi});
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  tensor::random::seed(seed);
  return LMInput(LMInput::Text{Array(ids, {1, int64_t(ids.size())}), std::nullopt},
                 LMInput::ProcessedImage{tensor::random::uniform({1, 3, 16, 16}), std::nullopt, std::vector<THW>{THW(1, 16, 16)}});
}

// Videos of other sizes in one request are padded to one array, and each frame is read at its
// own size: the soft tokens match the prompt's.
TEST(Gemma4, VideosOfTwoSizesReadEachFrameAtItsOwnSize) {
  writeRandomCheckpoint(maker(), "gemma4-video.safetensors", 6);
  auto model = std::dynamic_pointer_cast<Gemma4>(loadCheckpoint(maker(), "gemma4-video.safetensors"));
  Gemma4Processor processor(Gemma4ProcessorConfiguration::decode(tinyProcessorConfig()), gemmaTokenizer());
  auto clip = [](int64_t w, int64_t h) {
    std::vector<UserInputVideoFrame> frames;
    for (int64_t s = 0; s < 2; ++s) {
      Bitmap frame = formulaPicture(w, h);
      frame.rgba[0] = std::uint8_t(s * 90);
      frames.push_back(UserInputVideoFrame{UserInputImage::bitmap(std::move(frame)), MediaTime{s, 1}});
    }
    return UserInputVideo::frames(std::move(frames));
  };
  auto lastLogits = [&](const std::vector<UserInputVideo>& videos) {
    const LMInput prepared = processor.prepare(UserInput("clips", {}, videos));
    auto caches = model->newCache(GenerateParameters());
    const Array logits = model->prepare(prepared, caches, std::nullopt, PrefillParameters()).logits->logits;
    return std::pair(prepared.video->pixels.shape(), tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1)));
  };
  const auto [bothShape, both] = lastLogits({clip(12, 8), clip(8, 12)});
  EXPECT_EQ(bothShape, (tensor::Shape{4, 3, 16, 16}));
  EXPECT_TRUE(std::isfinite(tensor::sum(both).item<float>()));
  // Alone, a clip needs no padding: its frames go through the tower together.
  const auto [aloneShape, alone] = lastLogits({clip(12, 8)});
  EXPECT_EQ(aloneShape, (tensor::Shape{2, 3, 8, 16}));
  EXPECT_TRUE(std::isfinite(tensor::sum(alone).item<float>()));
}

TEST(Gemma4, ImagePromptThenDecodingMatchesTheWholePass) {
  writeRandomCheckpoint(maker(), "gemma4.safetensors", 5);
  auto model = std::dynamic_pointer_cast<Gemma4>(loadCheckpoint(maker(), "gemma4.safetensors"));
  const LMInput prompt = imagePrompt(*model, {10, 11}, {12, 13}, 7);
  const int64_t n = prompt.text.tokens.shape(1);

  auto caches = model->newCache(GenerateParameters());
  EXPECT_EQ(caches.size(), 2u); // the shared layers own none
  int64_t reported = 0;
  PrefillParameters prefill(3, PrefillParameters::Chunking::remainder,
                            [&](int64_t done, int64_t total) { reported = done == total ? total : reported; });
  PrepareResult prepared = model->prepare(prompt, caches, std::nullopt, prefill);
  EXPECT_EQ(reported, n);
  ASSERT_TRUE(prepared.logits);
  EXPECT_EQ(prepared.logits->logits.shape(), (tensor::Shape{1, 1, 300})); // the last position's row only

  // Two decoding steps equal the last rows of one cache-less pass over the whole sequence.
  std::vector<int32_t> next{20, 21};
  Array step1 = model->nextTokenLogits(LMInput::Text{Array(std::vector<int32_t>{next[0]}, {1, 1}), std::nullopt}, caches, std::nullopt).logits;
  Array step2 = model->nextTokenLogits(LMInput::Text{Array(std::vector<int32_t>{next[1]}, {1, 1}), std::nullopt}, caches, std::nullopt).logits;
  const LMInput whole = imagePrompt(*model, {10, 11}, {12, 13, 20, 21}, 7);
  Array all = gemma4vl::logits(*model->languageModel, model->hiddenStates(whole));
  EXPECT_LT(maxAbsDiff(tensor::slice(all, 1, n - 1, n), prepared.logits->logits), 1e-4f);
  EXPECT_LT(maxAbsDiff(tensor::slice(all, 1, n, n + 1), step1), 1e-4f);
  EXPECT_LT(maxAbsDiff(tensor::slice(all, 1, n + 1, n + 2), step2), 1e-4f);

  // The image's tokens see each other: its first soft token depends on the last one.
  json causal = tinyGemma4Config();
  causal["text_config"].erase("use_bidirectional_attention");
  auto oneWay = std::dynamic_pointer_cast<Gemma4>(loadCheckpoint(maker(causal), "gemma4.safetensors"));
  Array a = oneWay->hiddenStates(prompt), b = model->hiddenStates(prompt);
  EXPECT_GT(maxAbsDiff(tensor::slice(a, 1, 3, 4), tensor::slice(b, 1, 3, 4)), 1e-4f);
  EXPECT_LT(maxAbsDiff(tensor::slice(a, 1, 0, 3), tensor::slice(b, 1, 0, 3)), 1e-5f);

  // A text prompt runs in chunks and decodes on like the plain decoder.
  Array ids = decoderTestTokens(300);
  auto textCaches = model->newCache(GenerateParameters());
  PrepareResult text = model->prepare(LMInput(LMInput::Text{ids, std::nullopt}), textCaches, std::nullopt, prefill);
  Array full = fullLogits(*model, ids, false);
  EXPECT_EQ(text.logits->logits.shape(1), 1);
  EXPECT_LT(maxAbsDiff(tensor::slice(full, 1, 11, 12), text.logits->logits), 1e-4f);
  expectIncrementalMatchesFull(*model, ids);
}

// Under "use_bidirectional_attention": "all" every prompt token also reads the later ones, as the
// published model runs a prompt: a text prompt gives the answer of one pass over all of it,
// however the prefill is stepped (a chunk, or a last token run apart, could not see what follows).
TEST(Gemma4, ATextPromptAttendedBothWaysIsReadInOnePass) {
  json config = tinyGemma4Config();
  config["text_config"]["use_bidirectional_attention"] = "all";
  writeRandomCheckpoint(maker(config), "gemma4-both-ways.safetensors", 9);
  auto model = std::dynamic_pointer_cast<Gemma4>(loadCheckpoint(maker(config), "gemma4-both-ways.safetensors"));
  const Array ids = decoderTestTokens(300);
  const int64_t n = ids.shape(1);
  std::vector<KVCachePtr> none;
  const Array whole = model->forward(LMInput::Text{ids, std::nullopt}, none).logits;
  for (std::optional<int64_t> step : {std::optional<int64_t>(), std::optional<int64_t>(3)}) {
    SCOPED_TRACE(step ? "prefill steps of 3" : "default prefill");
    auto caches = model->newCache(GenerateParameters());
    int64_t reported = 0;
    PrefillParameters prefill(step, PrefillParameters::Chunking::remainder,
                              [&](int64_t done, int64_t total) { reported = done == total ? total : reported; });
    PrepareResult prepared = model->prepare(LMInput(LMInput::Text{ids, std::nullopt}), caches, std::nullopt, prefill);
    ASSERT_TRUE(prepared.logits);
    const Array& logits = prepared.logits->logits;
    EXPECT_LT(maxAbsDiff(tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1)), tensor::slice(whole, 1, n - 1, n)),
              1e-4f);
    EXPECT_EQ(reported, n);
    // The caches hold the whole prompt: the next step reads every prompt position.
    EXPECT_EQ(caches.front()->offset(), n);
  }
}

// "all" against transformers (fixtures/make_gemma4_both_ways_reference.py): a 30-token prompt read
// whole however the prefill is stepped, five decoding steps on its caches (a sliding layer behind a
// filled cache reaches one key less far back for its first new token) and a second turn.
TEST(Gemma4, BothWaysAttentionGivesThePublishedLogits) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/gemma4-both-ways-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json reference = json::parse(file);
  auto model = publishedFormulaModel(reference, "gemma4");
  auto row = [](const std::string& key, const json& r) {
    return LMInput::Text{Array(r[key].get<std::vector<int32_t>>(), {1, int64_t(r[key].size())}), std::nullopt};
  };
  auto last = [](const Array& logits) {
    return tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1)).asType(tensor::float32).toVector<float>();
  };
  for (std::optional<int64_t> step : {std::optional<int64_t>(), std::optional<int64_t>(4)}) {
    SCOPED_TRACE(step ? "prefill steps of 4" : "default prefill");
    auto caches = model->newCache(GenerateParameters());
    const PrefillParameters prefill(step, PrefillParameters::Chunking::remainder);
    PrepareResult prompt = model->prepare(LMInput(row("prompt", reference)), caches, std::nullopt, prefill);
    ASSERT_TRUE(prompt.logits);
    EXPECT_LT(maxAbsDifference(last(prompt.logits->logits), json::array({reference["prompt_logits"]})), 2e-4f);
    const auto decoded = reference["decoded"].get<std::vector<int32_t>>();
    for (size_t i = 0; i < decoded.size(); ++i) {
      const Array logits = model->forward(LMInput::Text{Array(std::vector<int32_t>{decoded[i]}, {1, 1}), std::nullopt},
                                          caches, std::nullopt).logits;
      EXPECT_LT(maxAbsDifference(last(logits), json::array({reference["decoded_logits"][i]})), 2e-4f) << "step " << i;
    }
    PrepareResult second = model->prepare(LMInput(row("second", reference)), caches, std::nullopt, prefill);
    EXPECT_LT(maxAbsDifference(last(second.logits->logits), json::array({reference["second_logits"]})), 2e-4f);
  }
}

TEST(Gemma4, QuantizedCheckpointStaysCloseToFloat) {
  writeRandomCheckpoint(maker(), "gemma4-float.safetensors", 9);
  auto reference = std::dynamic_pointer_cast<Gemma4>(loadCheckpoint(maker(), "gemma4-float.safetensors"));
  const LMInput prompt = imagePrompt(*reference, {10, 11}, {12}, 4);
  const Array expected = gemma4vl::logits(*reference->languageModel, reference->hiddenStates(prompt));
  const float spread = tensor::max(tensor::abs(expected)).item<float>();
  for (int bits : {8, 4}) {
    auto quantized = maker()();
    quantized->update(reference->parameters());
    tensor::nn::quantize(*quantized, 32, bits);
    const std::string file = "gemma4-q" + std::to_string(bits) + ".safetensors";
    tensor::saveSafetensors(decoderScratch(file), quantized->parameters());
    BaseConfiguration::PerLayerQuantization plan;
    plan.quantization = BaseConfiguration::Quantization(32, bits);
    auto loaded = std::dynamic_pointer_cast<Gemma4>(loadCheckpoint(maker(), file, plan));
    // The tower's linear layers are quantized too, where their widths allow.
    EXPECT_NE(dynamic_cast<tensor::nn::QuantizedLinear*>(
                  loaded->visionTower->encoder->layers[0]->mlp->gateProj->linear.get()),
              nullptr);
    const Array logits = gemma4vl::logits(*loaded->languageModel, loaded->hiddenStates(prompt));
    EXPECT_LT(maxAbsDiff(logits, expected), (bits == 8 ? 0.05f : 0.4f) * spread) << bits << " bits";
  }
}

TEST(Gemma4, MediaCountsAndDrafterState) {
  auto model = std::dynamic_pointer_cast<Gemma4>(maker()());
  LMInput prompt = imagePrompt(*model, {10}, {}, 2);
  std::vector<int32_t> short_{10, int32_t(model->config.imageTokenId), 12};
  prompt.text.tokens = Array(short_, {1, 3});
  auto caches = model->newCache(GenerateParameters());
  try {
    model->prepare(prompt, caches, std::nullopt, PrefillParameters());
    FAIL();
  } catch (const Gemma4Error& e) {
    EXPECT_STREQ(e.what(), "Gemma4 image token count mismatch: encoder produced 4 soft tokens, but the prompt "
                           "contains 1 image tokens.");
  }
  EXPECT_EQ(caches.front()->offset(), 0); // nothing written

  const auto t = gemmaTokenizer();
  // The audio placeholder is the published default's, since the configuration names none.
  EXPECT_EQ(model->suppressedTokenIds(), (std::set<int64_t>{t->id("<|image|>"), t->id("<|begin_of_image|>"),
                                                              t->id("<|end_of_image|>"), 258881}));
  EXPECT_EQ(model->kvHeads().size(), 4u);
  EXPECT_EQ(model->loraLayers().size(), 4u);

  // The drafter's state: the hidden states and the keys and values of each kind's last layer.
  LMOutputState ask;
  ask.set(mtp::emitFlagKey, true);
  auto stepCaches = model->newCache(GenerateParameters());
  LMOutput out = model->nextTokenLogits(LMInput::Text{decoderTestTokens(300), std::nullopt}, stepCaches, ask);
  ASSERT_TRUE(out.state);
  EXPECT_EQ(out.state->contents().size(), 3u);
  const auto sources = out.state->get(mtp::sharedKVSourceIndicesKey);
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources, (std::map<std::string, int64_t>{{"full_attention", 1}, {"sliding_attention", 0}}));
  EXPECT_FALSE(model->nextTokenLogits(LMInput::Text{decoderTestTokens(300), std::nullopt}, stepCaches, std::nullopt).state);
}

TEST(Gemma4, SanitizeOfThePublishedLayout) {
  Gemma4 tied(configurationOf(tinyGemma4Config(true)));
  const std::vector<std::string> names{
      "model.language_model.layers.0.self_attn.k_proj.weight",
      "model.language_model.layers.2.self_attn.k_proj.weight", // a shared layer
      "model.language_model.layers.0.self_attn.rotary_emb.inv_freq",
      "model.language_model.embed_tokens.weight",
      "language_model.lm_head.weight",
      "model.vision_tower.encoder.layers.0.self_attn.q_proj.linear.weight",
      "model.vision_tower.encoder.layers.0.self_attn.q_proj.input_min",
      "model.embed_vision.embedding_projection.weight",
      "model.audio_tower.layers.0.self_attn.k_proj.linear.weight",
      "model.embed_audio.embedding_projection.weight"};
  EXPECT_EQ(sanitizedNames(tied, names),
            (std::vector<std::string>{"embed_vision.embedding_projection.weight",
                                      "language_model.model.embed_tokens.weight",
                                      "language_model.model.layers.0.self_attn.k_proj.weight",
                                      "vision_tower.encoder.layers.0.self_attn.q_proj.linear.weight"}));
  json clipped = tinyGemma4Config(false);
  clipped["vision_config"]["use_clipped_linears"] = true;
  Gemma4 untied(configurationOf(clipped));
  const auto kept = sanitizedNames(untied, names);
  EXPECT_NE(std::find(kept.begin(), kept.end(), "vision_tower.encoder.layers.0.self_attn.q_proj.input_min"), kept.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(), "language_model.lm_head.weight"), kept.end());
  // transformers keeps an untied head at the top of the checkpoint ("lm_head.weight"); it is the head.
  const auto moved = untied.sanitize({{"model.language_model.embed_tokens.weight", tensor::ones({300, 64})},
                                      {"lm_head.weight", tensor::zeros({300, 64})}});
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(tensor::sum(moved.at("language_model.lm_head.weight")).item<float>(), 0.0f);
  // An untied checkpoint without a head takes its embedding table.
  tensor::nn::ArrayMap headless{{"model.language_model.embed_tokens.weight", tensor::ones({300, 64})}};
  EXPECT_EQ(untied.sanitize(headless).count("language_model.lm_head.weight"), 1u);
}

// ---- Factory -------------------------------------------------------------------------------------

class GemmaTokenizerLoader : public TokenizerLoader {
public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override { return gemmaTokenizer(); }
};

TEST(Gemma4, AFolderLoadsThroughTheFactory) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(decoderScratch("factory-gemma4"));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << tinyGemma4Config().dump();
  std::ofstream(dir / "processor_config.json") << tinyProcessorConfig().dump();
  tensor::random::seed(8);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : maker()()->parameters()) {
    std::string published = key;
    if (published.rfind("language_model.model.", 0) == 0) published = "model.language_model." + published.substr(21);
    else published = "model." + published;
    weights[published] = tensor::asType(tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f)), w.dtype());
  }
  weights["model.audio_tower.layers.0.norm.weight"] = tensor::ones({4});
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);

  const ModelContext context = VLMModelFactory::shared().load(dir.string(), GemmaTokenizerLoader());
  ASSERT_NE(dynamic_cast<Gemma4*>(context.model.get()), nullptr);
  ASSERT_NE(dynamic_cast<const Gemma4Processor*>(context.processor.get()), nullptr);
  Bitmap picture{20, 12, std::vector<std::uint8_t>(20 * 12 * 4, 120)};
  const LMInput prepared = context.processor->prepare(UserInput("What is this?", {UserInputImage::bitmap(picture)}));
  ASSERT_TRUE(prepared.image);
  auto caches = context.model->newCache(GenerateParameters());
  PrepareResult result = context.model->prepare(prepared, caches, std::nullopt, PrefillParameters());
  ASSERT_TRUE(result.logits);
  EXPECT_EQ(result.logits->logits.shape(-1), 300);
  EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>()));
  EXPECT_EQ(context.model->toolCallFormat(), ToolCallFormat::gemma4);
}

// transformers' Gemma 4 vision tower with formula weights (fixtures/make_gemma_cores_reference.py)
// on one picture, plain and with standardized features and clipped linears (the clip bounds
// written into the fixture): the same pooled features.
TEST(Gemma4Vision, FeaturesAreThePublishedTowers) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/gemma-cores-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json fixture = json::parse(file);
  for (const char* name : {"gemma4_vision", "gemma4_vision_standardized_clipped"}) {
    SCOPED_TRACE(name);
    const json& reference = fixture[name];
    Gemma4VisionModel tower(Gemma4VisionConfiguration::decode(reference["config"]));
    auto weights = formulaCheckpoint(reference["tensors"]);
    for (const auto& [key, bound] : reference["bounds"].items()) weights.emplace(key, Array(bound.get<float>()));
    tower.update(weights, tensor::nn::Verify::all);
    const int64_t height = reference["height"], width = reference["width"];
    const std::vector<float> got =
        tower(Array(formulaValues("pixels", 3 * height * width, 0.5), {3, height, width}, tensor::float32))
            .toVector<float>();
    const auto& expected = reference["features"];
    ASSERT_EQ(got.size(), expected.size() * expected[0].size());
    EXPECT_LT(maxAbsDifference(got, expected), 2e-4f);
  }
}

// The text tokens of a prompt with a picture are scaled as in a prompt without one: by √hidden
// rounded to the embeddings' dtype, as the published scaled embedding multiplies them.
TEST(Gemma4, PictureInputsScaleTheTokenEmbeddingsInTheirDtype) {
  json j = tinyGemma4Config();
  j["text_config"]["hidden_size"] = 48;
  Gemma4 model(configurationOf(j));
  expectGemma4TokenRowsScaledInTheirDtype(model.languageModel->model->embedTokens->weight, [&](const Array& ids) {
    return model.getInputEmbeddings(ids, std::nullopt, std::nullopt).first;
  });
}

// transformers' Gemma 4 on tiny checkpoints as transformers saves them
// (fixtures/make_gemma_cores_reference.py), built through the vision-language table: the logits of
// a prompt with a picture of four soft tokens (longer than the sliding window of 3) between its
// begin and end tokens, over sliding and full layers, per-layer inputs and shared key-value
// layers; dense, with experts, values from the keys on the full layers and double-wide shared
// layers, and with "use_bidirectional_attention" "vision" (the soft tokens see each other on the
// sliding layers, within the window).
TEST(Gemma4, PictureLogitsAreThePublishedModels) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/gemma-cores-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json fixture = json::parse(file);
  for (const char* name : {"gemma4_picture", "gemma4_moe_picture", "gemma4_vision_attention_picture"}) {
    SCOPED_TRACE(name);
    const json& reference = fixture[name];
    try {
      auto model = publishedFormulaModel(reference, "gemma4");
      const std::int64_t height = reference["picture"][0], width = reference["picture"][1];
      expectPublishedPromptLogits(*model,
                                  LMInput(publishedPrompt(reference),
                                          LMInput::ProcessedImage{Array(formulaValues("pixels", 3 * height * width, 0.5),
                                                                        {1, 3, height, width}, tensor::float32)}),
                                  reference);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

} // namespace

testing::PictureCase testing::gemma4PictureCase() {
  writeRandomCheckpoint(maker(), "gemma4-picture.safetensors", 5);
  auto model = std::dynamic_pointer_cast<Gemma4>(loadCheckpoint(maker(), "gemma4-picture.safetensors"));
  return {model, imagePrompt(*model, {10, 11}, {12, 13}, 7)};
}

} // namespace pellucor
