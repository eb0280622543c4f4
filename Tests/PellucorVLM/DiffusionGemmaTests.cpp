/*
 * Exercises a block-diffusion language model from its configuration up to its logits: decoding,
 * attention masks, expert routing, the text core, checkpoint renaming, the vision-language wrapper
 * and the prompt processor. Tiny configurations feed model makers, and the makers feed a writer
 * and a loader, so the loaded models start from files that use published tensor names. Tests that
 * compute logits follow one order: create caches, fill them with prepareDiffusion, then call
 * diffusionLogits on a canvas, which reads the caches without advancing them. The last test
 * compares those logits with stored reference values.
 */
#include "PellucorCommon/Models/DiffusionGemma/DiffusionGemmaLanguageCore.h"
#include "PellucorVLM/Models/DiffusionGemma.h"
#include "PellucorVLM/Models/DiffusionGemmaProcessor.h"
#include "PellucorVLM/VLMProcessorTypeRegistry.h"
#include "VLMTestSupport.h"
#include "PellucorVLM/VLMTypeRegistry.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Generation/BlockDiffusionTokenIterator.h"
#include "PellucorCommon/KVCache/KVCacheConfigurationError.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/nn/Quantize.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <cmath>
#include <set>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using namespace pellucor::testing;

// Token ids in the tiny-model prompts, up to 70 for the image token, must stay below this size
// because they index the embedding table. It is also the last dimension of the expected logits.
constexpr int64_t tinyVocabulary = 80;

/// Two layers (sliding window 8, then global), 4 experts of which 2 are routed.
json tinyTextConfig() {
  // The two layer kinds differ in head width and key/value heads on purpose of shape: 4 heads of
  // 16 with 2 key/value heads in the sliding layer, 4 heads of 32 with 1 in the global one. Mixing
  // up the kinds therefore changes a tensor shape instead of passing unnoticed. A pattern of 2
  // makes index 0 sliding and index 1 global.
  return json{{"hidden_size", 64},           {"num_hidden_layers", 2},      {"intermediate_size", 96},
              {"moe_intermediate_size", 32}, {"num_attention_heads", 4},   {"num_key_value_heads", 2},
              {"num_global_key_value_heads", 1}, {"head_dim", 16},        {"global_head_dim", 32},
              {"vocab_size", tinyVocabulary}, {"sliding_window", 8},       {"sliding_window_pattern", 2},
              {"num_experts", 4},            {"top_k_experts", 2}};
}

// Goes through decode instead of filling fields by hand, so derived values such as the layer type
// list are set the way they are for a configuration file. The tie flag belongs at the top level,
// beside the text record.
DiffusionGemmaConfiguration tinyConfig(bool tied = true) {
  return DiffusionGemmaConfiguration::decode(
      json{{"text_config", tinyTextConfig()}, {"canvas_length", 8}, {"tie_word_embeddings", tied}});
}

// Returns a factory, not a model, because writing a checkpoint and loading it each take a maker.
// The flag is captured by value, so the closure stays valid after this function returns.
ModelMaker coreMaker(bool tied = true) {
  return [tied] { return std::make_shared<DiffusionGemmaLanguageCore>(tinyConfig(tied)); };
}

/// Published checkpoints store bare expert tensors and carry media and rotary tensors the core does
/// not read, and, tied, copies of the decoder's weights under the encoder's names.
std::string publishedName(const std::string& key) {
  // Undoes the module naming for the two expert tensors:
  // "model.decoder.layers.0.experts.down_proj.weight" becomes
  // "model.decoder.layers.0.experts.down_proj". Other keys, such as "lm_head.weight", come back
  // unchanged.
  const std::string suffix = ".weight";
  if ((key.find(".experts.gate_up_proj.weight") != std::string::npos ||
       key.find(".experts.down_proj.weight") != std::string::npos) &&
      key.size() > suffix.size())
    return key.substr(0, key.size() - suffix.size());
  return key;
}

// Extra entries that loading must ignore. The encoder copies are added for a tied model alone: in
// an untied one the same names belong to weights the encoder really reads.
tensor::nn::ArrayMap unusedTensors(bool tied) {
  Array small = tensor::ones({2, 2});
  tensor::nn::ArrayMap unused{{"model.vision_tower.encoder.layers.0.weight", small},
                              {"model.encoder.embed_vision.embedding_projection.weight", small},
                              {"audio_tower.layers.0.weight", small},
                              {"model.decoder.layers.0.self_attn.rotary_emb.inv_freq", small}};
  if (tied)
    unused.insert({{"model.encoder.language_model.layers.0.self_attn.q_proj.weight", small},
                   {"model.encoder.language_model.embed_tokens.weight", small}});
  return unused;
}

// Writes the checkpoint from one instance and loads it into another. Two calls with the same
// arguments must give equal weights, since the self-conditioning test quantizes a second core and
// compares its logits with those of the first. Callers that need both tie settings pass different
// file names.
std::shared_ptr<DiffusionGemmaLanguageCore> loadTinyCore(bool tied = true, const std::string& file = "core.safetensors") {
  writeRandomCheckpoint(coreMaker(tied), file, 3, unusedTensors(tied), publishedName);
  return std::dynamic_pointer_cast<DiffusionGemmaLanguageCore>(loadCheckpoint(coreMaker(tied), file));
}

// Builds a batch of one, shape {1, n}. The mask, when given, needs the same shape; a zero entry
// removes that position from the context, as the masked-prompt test checks.
LMInput textPrompt(const std::vector<int32_t>& ids, std::optional<Array> mask = std::nullopt) {
  return LMInput{LMInput::Text{Array(ids, {1, int64_t(ids.size())}), std::move(mask)}};
}

Array canvasOf(std::vector<int32_t> ids) { return Array(ids, {1, int64_t(ids.size())}); }

// The largest absolute difference over all entries. Tests use it in three ways: a result of 0 asks
// for identical values, a small upper bound allows rounding, and a lower bound proves that two
// outputs really differ.
float maxDifference(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::subtract(a, b))).item<float>();
}

// ---- Configuration ---------------------------------------------------------------------------

TEST(DiffusionGemmaConfigurationTests, DefaultsLayerPatternAndRoundTrip) {
  // An empty text record is enough, because every field has a default, but the record itself must
  // be there; the refusal test below decodes a configuration without it.
  auto c = DiffusionGemmaConfiguration::decode(json{{"text_config", json::object()}});
  EXPECT_EQ(c.modelType, "diffusion_gemma");
  EXPECT_EQ(c.canvasLength, 256);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.textConfig.hiddenSize, 2816);
  EXPECT_EQ(c.textConfig.numExperts, 128);
  EXPECT_EQ(c.generationConfig.maxDenoisingSteps, 48);
  EXPECT_FLOAT_EQ(c.generationConfig.samplerConfig.entropyBound, 0.1f);
  ASSERT_EQ(c.textConfig.layerTypes.size(), 30u);
  // With the default period of 6, the global layers are 5, 11, 17, 23 and 29, so the last of the
  // 30 layers is already global and needs no correction.
  for (size_t i = 0; i < 30; ++i)
    EXPECT_EQ(c.textConfig.layerTypes[i], i % 6 == 5 ? "full_attention" : "sliding_attention") << i;
  EXPECT_EQ(DiffusionGemmaConfiguration::decode(c.encode()), c);

  // A period of 1 makes every layer global. Zero, which cannot serve as a divisor, and a negative
  // period must give the same list instead of failing.
  for (int pattern : {1, 0, -3}) {
    auto t = DiffusionGemmaTextConfiguration::decode(json{{"num_hidden_layers", 3}, {"sliding_window_pattern", pattern}});
    EXPECT_EQ(t.layerTypes, std::vector<std::string>(3, "full_attention")) << pattern;
  }
  // The rule that the last layer is global must not touch a list with no last element.
  EXPECT_TRUE(DiffusionGemmaTextConfiguration::decode(json{{"num_hidden_layers", 0}}).layerTypes.empty());
  // Decoding keeps a given list at its own length, three names for one layer here, and accepts
  // unknown names; it changes just the last entry. A length that disagrees with the layer count is
  // refused later, when the model is built.
  auto explicitTypes =
      DiffusionGemmaTextConfiguration::decode(json{{"num_hidden_layers", 1}, {"layer_types", {"a", "b", "c"}}});
  EXPECT_EQ(explicitTypes.layerTypes, (std::vector<std::string>{"a", "b", "full_attention"}))
      << "the published model makes the last listed layer global";
  auto lastSliding = DiffusionGemmaTextConfiguration::decode(
      json{{"num_hidden_layers", 2}, {"layer_types", {"full_attention", "sliding_attention"}}});
  EXPECT_EQ(lastSliding.layerTypes.back(), "full_attention");
  // A file saved by the published library sizes the global layers per layer index.
  const json fourLayers{{"num_hidden_layers", 4}, {"head_dim", 8}, {"num_key_value_heads", 2},
                        {"layer_types", {"sliding_attention", "full_attention", "sliding_attention", "full_attention"}}};
  json perLayer = fourLayers;
  // The keys are layer indices written as strings. Both global layers, 1 and 3, ask for a head
  // width of 16 and one key/value head, so the two entries collapse into the single pair of global
  // sizes checked next.
  perLayer["per_layer_config"] = {{"1", {{"head_dim", 16}, {"num_key_value_heads", 1}}},
                                  {"3", {{"head_dim", 16}, {"num_key_value_heads", 1}}}};
  const auto sized = DiffusionGemmaTextConfiguration::decode(perLayer);
  EXPECT_EQ(sized.globalHeadDim, 16);
  EXPECT_EQ(sized.globalKVHeads, 1);
  // A null in either JSON member means that the key is left out of the configuration, so each case
  // adds a single fault to a record that is otherwise accepted.
  struct Refused { const char* why; json perLayerConfig; json bidirectional; };
  // With four layers the valid indices are 0 to 3 and the global ones are 1 and 3. Resizing layer
  // 1 alone leaves it at 16 while layer 3 keeps the shared width of 8, which one global size
  // cannot express. Index 4 is refused even though its record is empty.
  for (const Refused& r : {Refused{"a sliding layer resized", {{"0", {{"head_dim", 16}}}}, nullptr},
                           Refused{"global layers of two sizes", {{"1", {{"head_dim", 16}}}}, nullptr},
                           Refused{"not a layer index", {{"x", json::object()}}, nullptr},
                           Refused{"a layer past the list", {{"4", json::object()}}, nullptr},
                           Refused{"a prompt encoded both ways", nullptr, "all"}}) {
    json t = fourLayers;
    if (!r.perLayerConfig.is_null()) t["per_layer_config"] = r.perLayerConfig;
    if (!r.bidirectional.is_null()) t["use_bidirectional_attention"] = r.bidirectional;
    EXPECT_THROW(DiffusionGemmaTextConfiguration::decode(t), DecodingError) << r.why;
  }
  // Without "num_global_key_value_heads" the global layers take "num_key_value_heads".
  EXPECT_EQ(DiffusionGemmaTextConfiguration::decode(json{{"num_key_value_heads", 4}}).globalKVHeads, 4);
  EXPECT_EQ(c.textConfig.globalKVHeads, c.textConfig.kvHeads);
  // Pictures read in both directions survive a round trip; by default the prompt is causal.
  EXPECT_FALSE(c.textConfig.bidirectionalVision);
  auto vision = DiffusionGemmaTextConfiguration::decode(json{{"use_bidirectional_attention", "vision"}});
  EXPECT_TRUE(vision.bidirectionalVision);
  EXPECT_EQ(DiffusionGemmaTextConfiguration::decode(vision.encode()), vision);

  // When both spellings of the upper temperature are present, the short key wins: 1.0, not 2.0.
  // The expectation starts from a default record, so the comparison also shows that no other field
  // moved.
  auto g = DiffusionGemmaGenerationConfiguration::decode(json{{"t_max", 1.0}, {"temperature_max", 2.0}});
  DiffusionGemmaGenerationConfiguration expected;
  expected.temperatureMax = 1.0f;
  EXPECT_EQ(g, expected);

  // A rope record that names one layer kind is kept as written. No entry is filled in for the
  // other kind, so code that reads the map has to cope with a missing key.
  auto rope = DiffusionGemmaTextConfiguration::decode(
      json{{"rope_parameters", {{"sliding_attention", {{"rope_theta", 500.0}}}}}});
  EXPECT_EQ(rope.ropeParameters.size(), 1u);
  EXPECT_EQ(rope.ropeParameters.count("full_attention"), 0u);
}

TEST(DiffusionGemmaConfigurationTests, RefusesMissingTextMistypedValuesAndUnbuildableShapes) {
  // Decoding catches what is absent or has the wrong type: no text record, a string for a number,
  // a number for a record, integers for layer names.
  EXPECT_THROW(DiffusionGemmaConfiguration::decode(json{{"canvas_length", 4}}), DecodingError);
  EXPECT_THROW(DiffusionGemmaConfiguration::decode(json{{"text_config", {{"hidden_size", "wide"}}}}), DecodingError);
  EXPECT_THROW(DiffusionGemmaConfiguration::decode(json{{"text_config", json::object()}, {"generation_config", 3}}),
               DecodingError);
  EXPECT_THROW(DiffusionGemmaTextConfiguration::decode(json{{"layer_types", {1, 2}}}), DecodingError);

  struct Case {
    const char* key;
    json value;
  };
  // Each value has the right type but cannot be built: 5 routed experts out of 4, 3 key/value
  // heads for 4 attention heads, one layer type for two layers, a vocabulary of 2^40 that no
  // 32-bit size can hold.
  for (const Case& c : {Case{"rms_norm_eps", 0.0}, Case{"top_k_experts", 5}, Case{"hidden_size", 0},
                        Case{"layer_types", json::array({"sliding_attention"})}, Case{"num_key_value_heads", 3},
                        Case{"vocab_size", int64_t(1) << 40}}) {
    json text = tinyTextConfig();
    text[c.key] = c.value;
    // Decoding stands outside the expectation on purpose of order: a throw here would fail the
    // test, so the refusal is shown to come from the constructor and with its own error type.
    auto config = DiffusionGemmaConfiguration::decode(json{{"text_config", text}});
    EXPECT_THROW(DiffusionGemmaLanguageCore{config}, ModelFactoryError) << c.key;
  }
}

// ---- Masks -----------------------------------------------------------------------------------

TEST(DiffusionGemmaMaskTests, EncoderMaskJoinsMediaRunsIntoBidirectionalBlocks) {
  const int64_t n = 7;
  Array h = tensor::zeros({1, n, 4});
  // Neighbours with the same non-zero type form one run, and a change of type ends it. These types
  // give three runs: positions 1 and 2, position 4, and positions 5 and 6. Positions 4 and 5 touch
  // but stay separate, because 5 is followed by 7.
  Array types(std::vector<int32_t>{0, 5, 5, 0, 5, 7, 7}, {1, n});
  MaskMode mask = diffusionGemmaEncoderMask(h, nullptr, std::nullopt, types);
  ASSERT_EQ(mask.kind, MaskMode::Kind::array);
  auto got = tensor::asType(tensor::reshape(mask.arrays.front(), {n, n}), tensor::int32).toVector<int32_t>();
  auto block = [](int64_t i) -> int { return i == 1 || i == 2 ? 0 : i == 4 ? 1 : i >= 5 ? 2 : -1; };
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) {
      // Row i is the position that reads and column j the one being read. Row 1 sees column 2
      // although it comes later, since both lie in the first run; row 4 does not see column 5,
      // which opens another run; row 0 sees just itself.
      const bool expected = j <= i || (block(i) >= 0 && block(i) == block(j));
      EXPECT_EQ(got[size_t(i * n + j)], expected ? 1 : 0) << i << "," << j;
    }
  for (auto t : {std::optional<Array>(), std::optional<Array>(Array(std::vector<int32_t>{3}, {1, 1}))})
    EXPECT_EQ(diffusionGemmaEncoderMask(tensor::zeros({1, 1, 4}), nullptr, std::nullopt, t).kind, MaskMode::Kind::none);
  // Without media types the compact causal mode is enough. A window of 3 over 7 positions hides
  // old ones as well, which that mode cannot express, so an explicit array is needed.
  EXPECT_EQ(diffusionGemmaEncoderMask(h, nullptr, std::nullopt, std::nullopt).kind, MaskMode::Kind::causal);
  EXPECT_EQ(diffusionGemmaEncoderMask(h, nullptr, 3, std::nullopt).kind, MaskMode::Kind::array);
}

TEST(DiffusionGemmaMaskTests, DecoderMaskShowsTheWindowOfCachedPositionsAndTheWholeCanvas) {
  auto cache = std::make_shared<KVCacheSimple>();
  // The cache is still empty here, so there is nothing to hide. The same call is repeated after
  // the update, where ten visible positions without a window also need no mask.
  EXPECT_EQ(diffusionGemmaDecoderMask(1, 3, cache.get(), std::nullopt).kind, MaskMode::Kind::none);
  // The third dimension is the sequence, so the update below leaves ten cached positions.
  Array kv = tensor::zeros({1, 1, 10, 2});
  cache->update(kv, kv);
  // Without a cache the window of 4 has no effect: the canvas tokens always see one another. A
  // window of 20 likewise hides nothing, because there are just 10 cached positions and 3 canvas
  // ones.
  EXPECT_EQ(diffusionGemmaDecoderMask(1, 3, nullptr, 4).kind, MaskMode::Kind::none);
  EXPECT_EQ(diffusionGemmaDecoderMask(1, 3, cache.get(), std::nullopt).kind, MaskMode::Kind::none);
  EXPECT_EQ(diffusionGemmaDecoderMask(1, 3, cache.get(), 20).kind, MaskMode::Kind::none);

  struct Case {
    int64_t window;
    std::vector<int> visibleCached;
  };
  // A window of w shows the last w - 1 cached positions: with 4 these are 7, 8 and 9 of the ten,
  // and with 1 there are none, leaving the canvas alone.
  for (const Case& c : {Case{4, {7, 8, 9}}, Case{1, {}}}) {
    MaskMode mask = diffusionGemmaDecoderMask(2, 3, cache.get(), c.window);
    ASSERT_EQ(mask.kind, MaskMode::Kind::array);
    // Two batch rows, one head dimension, three canvas rows, and 10 + 3 = 13 columns: the cached
    // positions first, then the canvas.
    ASSERT_EQ(mask.arrays.front().shape(), (tensor::Shape{2, 1, 3, 13}));
    // Flattened to six rows, row 5 is the last canvas token of the second batch entry. It must see
    // the same cached positions as the first canvas token. If the window slid along the canvas,
    // this token at position 12 would see just column 9 with a window of 4.
    auto row = tensor::asType(tensor::slice(tensor::reshape(mask.arrays.front(), {6, 13}), 0, 5, 6), tensor::int32)
                   .toVector<int32_t>();
    for (int j = 0; j < 13; ++j) {
      const bool expected = j >= 10 || std::count(c.visibleCached.begin(), c.visibleCached.end(), j) > 0;
      EXPECT_EQ(row[size_t(j)], expected ? 1 : 0) << c.window << " column " << j;
    }
  }
}

// ---- Mixture of experts ----------------------------------------------------------------------

TEST(DiffusionGemmaExpertTests, RoutedExpertsMatchAPlainPerTokenComputation) {
  auto config = tinyConfig().textConfig;
  tensor::random::seed(11);
  DiffusionGemmaRouter router(config);
  DiffusionGemmaExperts experts(config);
  // The modules are used without a checkpoint, so their weights are assigned here, after seeding,
  // to make the run repeatable. The router scale lies between 0.5 and 1.5, which keeps every input
  // feature in play.
  router.proj->weight = tensor::random::normal(router.proj->weight.shape());
  router.scale = tensor::add(tensor::random::uniform({config.hiddenSize}), Array(0.5f));
  experts.gateUpProj->weight = tensor::multiply(tensor::random::normal(experts.gateUpProj->weight.shape()), Array(0.3f));
  experts.downProj->weight = tensor::multiply(tensor::random::normal(experts.downProj->weight.shape()), Array(0.3f));

  // 3 tokens give 6 routed entries (unsorted path); 40 give 80 (sorted path).
  for (int64_t tokens : {3, 40}) {
    Array x = tensor::random::normal({tokens, config.hiddenSize});
    auto [indices, weights] = router(x);
    ASSERT_EQ(indices.shape(), (tensor::Shape{tokens, 2}));
    // The sum of one holds while the per-expert scales are all one. Once a scale changes, as
    // further down, the weights are not normalized again.
    auto sums = tensor::sum(weights, -1).toVector<float>();
    for (float s : sums) EXPECT_NEAR(s, 1.0f, 1e-5f);
    Array y = experts(x, indices, weights);

    // Both results are read row by row, so slot j of token t sits at t * 2 + j. The loop below
    // recomputes each token alone, which would expose a batched path that returns outputs in the
    // wrong token order.
    auto ids = tensor::asType(indices, tensor::int32).toVector<int32_t>();
    auto w = weights.toVector<float>();
    for (int64_t t = 0; t < tokens; ++t) {
      Array xt = tensor::slice(x, 0, t, t + 1);
      Array expected = tensor::zeros({1, config.hiddenSize});
      for (int64_t j = 0; j < 2; ++j) {
        const int32_t e = ids[size_t(t * 2 + j)];
        // One tensor holds the gate and up projections of all experts. Slicing expert e and
        // transposing gives a plain linear layer with 64 outputs for the tiny configuration:
        // columns 0 to 31 are the gate and 32 to 63 the up part.
        Array gu = tensor::matmul(xt, tensor::transpose(tensor::squeeze(tensor::slice(experts.gateUpProj->weight, 0, e, e + 1), 0)));
        Array gate = tensor::slice(gu, 1, 0, config.moeIntermediateSize);
        Array up = tensor::slice(gu, 1, config.moeIntermediateSize, 2 * config.moeIntermediateSize);
        // The activation applies to the gate half alone; the up half multiplies it unchanged.
        // Swapping the halves would give a different result.
        Array hidden = tensor::multiply(tensor::nn::geluApprox(gate), up);
        Array down = tensor::matmul(hidden, tensor::transpose(tensor::squeeze(tensor::slice(experts.downProj->weight, 0, e, e + 1), 0)));
        expected = tensor::add(expected, tensor::multiply(down, Array(w[size_t(t * 2 + j)])));
      }
      EXPECT_LT(maxDifference(tensor::slice(y, 0, t, t + 1), expected), 1e-4f) << tokens << " token " << t;
    }
  }

  // Scaling one expert's entry scales exactly the weights routed to it.
  Array x = tensor::random::normal({6, config.hiddenSize});
  auto [indices, weights] = router(x);
  // Doubles expert 1 after the softmax. A token whose shares are 0.25 for expert 1 and 0.75 for
  // another gets 0.5 and 0.75, a total of 1.25. The scale must not affect which experts are
  // chosen, since the ids of the first call are used to judge the second.
  router.perExpertScale = Array(std::vector<float>{1, 2, 1, 1}, {4});
  auto [indices2, weights2] = router(x);
  auto ids = tensor::asType(indices, tensor::int32).toVector<int32_t>();
  auto w1 = weights.toVector<float>(), w2 = weights2.toVector<float>();
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_NEAR(w2[i], w1[i] * (ids[i] == 1 ? 2.0f : 1.0f), 1e-6f);
  // A positive scale of the input does not change the routing.
  auto [indices3, weights3] = router(tensor::multiply(x, Array(3.0f)));
  // The router normalizes its input first, so tripling it leaves the logits the same up to the
  // small epsilon. The comparison is with the second weights because the doubled scale is still in
  // place.
  EXPECT_LT(maxDifference(weights3, weights2), 1e-5f);
}

// A 16-bit model keeps its routing weights in 32-bit floats, as the published model does: the
// softmax and the per-expert scale in float32, each expert's output multiplied at that precision
// and the sum rounded once.
TEST(DiffusionGemmaExpertTests, SixteenBitModelsRouteWithFloat32Weights) {
  auto config = tinyConfig().textConfig;
  tensor::random::seed(12);
  DiffusionGemmaRouter router(config);
  DiffusionGemmaExperts experts(config);
  const auto half = tensor::bfloat16;
  router.proj->weight = tensor::asType(tensor::random::normal(router.proj->weight.shape()), half);
  router.scale = tensor::asType(tensor::add(tensor::random::uniform({config.hiddenSize}), Array(0.5f)), half);
  // The stored bfloat16 scales differ slightly from these decimals. The expectation reads the
  // stored values back, so that rounding does not count as an error of the router.
  router.perExpertScale = tensor::asType(Array(std::vector<float>{1.0f, 1.3f, 0.7f, 1.1f}, {4}), half);
  experts.gateUpProj->weight = tensor::asType(tensor::random::normal(experts.gateUpProj->weight.shape()), half);
  experts.downProj->weight = tensor::asType(tensor::random::normal(experts.downProj->weight.shape()), half);
  Array x = tensor::asType(tensor::random::normal({40, config.hiddenSize}), half);
  auto [indices, weights] = router(x);
  EXPECT_EQ(weights.dtype(), tensor::float32);
  // Each entry is its logit's share of the two chosen ones times the expert's scale.
  Array h = tensor::fast::rmsNorm(x, std::nullopt, config.rmsNormEps);
  h = tensor::multiply(tensor::multiply(h, router.scale), Array(router.rootSize, half));
  Array chosen = tensor::asType(tensor::takeAlong((*router.proj)(h), indices, -1), tensor::float32);
  Array shares = tensor::softmax(chosen, -1, true);
  Array expectedWeights =
      tensor::multiply(shares, tensor::asType(tensor::take(router.perExpertScale, indices), tensor::float32));
  EXPECT_LT(maxDifference(weights, expectedWeights), 1e-6f);

  // Each slot's own expert output (a weight of exactly one), then the sum at float32.
  Array y = experts(x, indices, weights);
  EXPECT_EQ(y.dtype(), half);
  Array expected = tensor::zeros({40, config.hiddenSize});
  for (int64_t slot = 0; slot < 2; ++slot) {
    // Marks one slot: for slot 0 each row is (1, 0). With these weights the experts return the
    // unweighted output of that slot, which is then scaled by the real weight at float32.
    Array only = tensor::asType(tensor::equal(tensor::broadcastTo(tensor::arange(2), {40, 2}),
                                              Array(int32_t(slot))),
                                tensor::float32);
    Array part = tensor::asType(experts(x, indices, only), tensor::float32);
    expected = tensor::add(expected, tensor::multiply(part, tensor::slice(weights, 1, slot, slot + 1)));
  }
  // The float32 sum is rounded to bfloat16 once and widened again, just as the layer's own result
  // was rounded once. Against the unrounded sum the rounding alone would exceed this tight bound.
  EXPECT_LT(maxDifference(y, tensor::asType(tensor::asType(expected, half), tensor::float32)), 1e-6f);
}

// ---- Language core ---------------------------------------------------------------------------

TEST(DiffusionGemmaCoreTests, CanvasLogitsAreSoftCappedRepeatableAndLeaveTheCachesAlone) {
  for (bool tied : {true, false}) {
    auto core = loadTinyCore(tied, tied ? "tied.safetensors" : "untied.safetensors");
    // A tied core has no head module and takes its logits from the embedding table; an untied one
    // must own a head.
    EXPECT_EQ(core->lmHead == nullptr, tied);
    auto caches = core->newCache();
    core->prepareDiffusion(textPrompt({1, 2, 3, 4, 5}), caches, std::nullopt);
    for (auto& c : caches) EXPECT_EQ(c->offset(), 5);
    Array canvas = canvasOf({7, 8, 9, 10, 11, 12});
    Array first = core->diffusionLogits(canvas, caches, std::nullopt);
    ASSERT_EQ(first.shape(), (tensor::Shape{1, 6, tinyVocabulary}));
    EXPECT_EQ(first.dtype(), tensor::float32);
    EXPECT_LE(tensor::max(tensor::abs(first)).item<float>(), 30.0f);
    // Passes the canvas without its batch dimension, which must be accepted. The exact match also
    // shows that the first call left nothing behind in the caches.
    Array second = core->diffusionLogits(tensor::squeeze(canvas, 0), caches, std::nullopt);
    EXPECT_EQ(maxDifference(first, second), 0.0f);
    for (auto& c : caches) EXPECT_EQ(c->offset(), 5);

    // The canvas sees the context: another prompt gives other logits.
    auto other = core->newCache();
    core->prepareDiffusion(textPrompt({9, 9, 9, 9, 9}), other, std::nullopt);
    // Guards against a canvas that ignores its context: without this check, a model that never
    // reads the caches would pass the repeatability tests.
    EXPECT_GT(maxDifference(first, core->diffusionLogits(canvas, other, std::nullopt)), 1e-3f);
  }
}

TEST(DiffusionGemmaCoreTests, TokenEmbeddingTakesTheScaleInTheTablesType) {
  // sqrt(2816) is 53.07, 53.0 once rounded to bfloat16: a bfloat16 table is scaled by 53.0, as
  // the published model does, not by the float scale rounded afterwards. Rows 1 + k/64 are exact.
  std::vector<float> rows, scaled;
  for (int k = 0; k < 64; ++k) {
    rows.push_back(1.0f + float(k) / 64.0f);
    // The largest product, 127/64 × 53 = 6731/64, is exact in float32, so the conversion to
    // bfloat16 below is the only rounding in the expected values.
    scaled.push_back(rows.back() * 53.0f);
  }
  for (auto type : {tensor::bfloat16, tensor::float32}) {
    tensor::nn::Embedding table(tensor::asType(Array(rows, {1, 64}), type));
    Array e = diffusionGemmaScaledEmbedding(table, std::sqrt(2816.0f), Array(std::vector<int32_t>{0}, {1}));
    EXPECT_EQ(e.dtype(), type);
    // The two types need different expectations: a bfloat16 table uses the rounded scale 53.0, a
    // float32 table the full value of about 53.07. The difference must be exactly zero, as a
    // second rounding would show up in some of the 64 columns.
    Array expected = type == tensor::bfloat16 ? tensor::asType(Array(scaled, {1, 64}), type)
                                              : tensor::multiply(Array(rows, {1, 64}), Array(std::sqrt(2816.0f)));
    EXPECT_EQ(maxDifference(tensor::asType(e, tensor::float32), tensor::asType(expected, tensor::float32)), 0.0f);
  }
}

TEST(DiffusionGemmaCoreTests, SelfConditioningFromLogitsEqualsTheEmbeddingForm) {
  auto core = loadTinyCore();
  auto caches = core->newCache();
  core->prepareDiffusion(textPrompt({3, 1, 4, 1, 5}), caches, std::nullopt);
  Array canvas = canvasOf({2, 7, 1, 8});
  Array plain = core->diffusionLogits(canvas, caches, std::nullopt);
  EXPECT_FALSE(core->diffusionPrefersLogitsSelfConditioning());
  // The weight is what turns logits into the embedding form of the signal. It exists for a plain
  // embedding table and is absent once the table is quantized.
  auto weight = core->diffusionSelfConditioningWeight();
  ASSERT_TRUE(weight);
  Array scaled = tensor::divide(plain, Array(0.7f));
  Array viaLogits = core->diffusionLogits(canvas, caches, scaled);
  // Splits the work into two steps: logits become a signal here, and the signal conditions the
  // canvas in the next call. The result must agree with handing over the logits directly.
  Array signal = core->diffusionSelfConditioningEmbeddings(scaled, weight);
  Array viaEmbeddings = core->diffusionLogitsFromEmbeddings(canvas, caches, signal);
  EXPECT_LT(maxDifference(viaLogits, viaEmbeddings), 1e-4f);
  // Shows that the signal has an effect. If both paths ignored it, they would agree with each
  // other and the check above would pass for the wrong reason.
  EXPECT_GT(maxDifference(viaLogits, plain), 1e-3f);
  // Without a weight the logits come back as they are.
  EXPECT_EQ(maxDifference(core->diffusionSelfConditioningEmbeddings(scaled, std::nullopt), scaled), 0.0f);

  // A quantized embedding asks for logits and offers no weight; its logits stay close.
  auto quantized = loadTinyCore();
  // Quantizing changes the module in place, so it works on a second load and leaves the first core
  // as the reference.
  tensor::nn::quantize(*quantized, 32, 8);
  EXPECT_TRUE(quantized->diffusionPrefersLogitsSelfConditioning());
  EXPECT_FALSE(quantized->diffusionSelfConditioningWeight());
  auto qCaches = quantized->newCache();
  quantized->prepareDiffusion(textPrompt({3, 1, 4, 1, 5}), qCaches, std::nullopt);
  // The bound is loose because quantized weights give slightly different logits; 0.5 is small
  // beside the capped range of -30 to 30.
  EXPECT_LT(maxDifference(quantized->diffusionLogits(canvas, qCaches, scaled), viaLogits), 0.5f);
}

TEST(DiffusionGemmaCoreTests, PromptChunkingAndMaskSelectTheSameContext) {
  auto core = loadTinyCore();
  Array canvas = canvasOf({5, 6, 7});
  // Twelve tokens exceed the sliding window of 8, so the cache of the first layer has to drop old
  // positions while the prompt is written. Chunk borders must not change which positions remain
  // visible.
  std::vector<int32_t> prompt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto whole = core->newCache();
  core->prepareDiffusion(textPrompt(prompt), whole, std::nullopt);
  Array reference = core->diffusionLogits(canvas, whole, std::nullopt);
  // A step of 5 does not divide 12, a step of 1 feeds single tokens, and 0 gives no usable chunk
  // size yet must still encode the whole prompt.
  for (int64_t step : {5, 1, 0}) {
    auto chunked = core->newCache();
    core->prepareDiffusion(textPrompt(prompt), chunked, step);
    EXPECT_LT(maxDifference(core->diffusionLogits(canvas, chunked, std::nullopt), reference), 1e-4f) << step;
  }
  // Accepting tokens block by block equals encoding them with the prompt.
  auto split = core->newCache();
  core->prepareDiffusion(textPrompt({1, 2, 3, 4, 5}), split, std::nullopt);
  // Five prompt tokens followed by seven accepted ones form the same twelve-token context as the
  // reference, so positions must continue from 5 and not restart.
  core->acceptDiffusionTokens(canvasOf({6, 7, 8, 9, 10, 11, 12}), split, 3);
  EXPECT_LT(maxDifference(core->diffusionLogits(canvas, split, std::nullopt), reference), 1e-4f);

  // A mask keeps only the attended positions.
  auto masked = core->newCache();
  // Token 60 is masked out and never reaches the caches: the offset is 2, not 3, and token 9 takes
  // position 1. That is why the result matches the plain prompt {4, 9}.
  core->prepareDiffusion(textPrompt({4, 60, 9}, Array(std::vector<uint8_t>{1, 0, 1}, {1, 3}, tensor::bool_)), masked,
                         std::nullopt);
  EXPECT_EQ(masked[0]->offset(), 2);
  auto compact = core->newCache();
  core->prepareDiffusion(textPrompt({4, 9}), compact, std::nullopt);
  EXPECT_LT(maxDifference(core->diffusionLogits(canvas, masked, std::nullopt),
                          core->diffusionLogits(canvas, compact, std::nullopt)),
            1e-5f);
}

TEST(DiffusionGemmaCoreTests, RefusesMediaBatchesAndAutoregressiveUse) {
  auto core = loadTinyCore();
  auto caches = core->newCache();
  LMInput withImage = textPrompt({1, 2});
  withImage.image = LMInput::ProcessedImage{tensor::zeros({1, 3, 4, 4}), std::nullopt, std::nullopt};
  // The message is part of the contract, so the error is caught and compared instead of checking
  // its type alone. FAIL covers the case where nothing is thrown.
  try {
    core->prepareDiffusion(withImage, caches, std::nullopt);
    FAIL();
  } catch (const GenerateError& e) {
    EXPECT_STREQ(e.what(), "DiffusionGemmaLanguageCore is the shared DiffusionGemma language core. Use the VLM "
                           "implementation for image, video, or audio inputs.");
  }
  // The refusal must come before anything is written; a cache that had already advanced would
  // spoil the next prompt. The batch case below is held to the same rule.
  EXPECT_EQ(caches[0]->offset(), 0);
  LMInput batch{LMInput::Text{tensor::zeros({2, 3}, tensor::int32), std::nullopt}};
  EXPECT_THROW(core->prepareDiffusion(batch, caches, std::nullopt), GenerateError);
  EXPECT_EQ(caches[0]->offset(), 0);
  EXPECT_THROW(core->prepare(textPrompt({1}), caches, PrefillParameters()), GenerateError);
  EXPECT_THROW(core->forward(LMInput::Text{canvasOf({1}), std::nullopt}, caches), std::logic_error);
  EXPECT_TRUE(core->capabilities().contains(LMModelCapabilities::blockDiffusion));
  // One entry per layer: 2 key/value heads for the sliding layer, 1 for the global one.
  EXPECT_EQ(core->kvHeads(), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(core->loraLayers().size(), 2u);
}

TEST(DiffusionGemmaCoreTests, CachesFollowTheLayerKindsAndTheGenerationParameters) {
  // Loads no checkpoint, because building caches depends on the configuration alone.
  auto core = std::make_shared<DiffusionGemmaLanguageCore>(tinyConfig());
  auto caches = core->newCache();
  ASSERT_EQ(caches.size(), 2u);
  ASSERT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(caches[0]));
  EXPECT_EQ(caches[0]->maxSize(), 8);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[1]));
  // A size limit can shrink the rotating cache but not enlarge it past the window of 8: a limit of
  // 4 gives 4, while 4096 still gives 8.
  for (auto [maxKV, expected] : {std::pair<int64_t, int64_t>{4, 4}, {4096, 8}}) {
    GenerateParameters parameters;
    parameters.maxKVSize = maxKV;
    EXPECT_EQ(core->newCache(parameters)[0]->maxSize(), expected);
  }
  auto config = tinyConfig();
  // A window of zero gets past the constructor and is refused when the caches are built, with an
  // error that names the value.
  config.textConfig.slidingWindow = 0;
  DiffusionGemmaLanguageCore zeroWindow(config);
  try {
    zeroWindow.newCache();
    FAIL();
  } catch (const KVCacheConfigurationError& e) {
    EXPECT_STREQ(e.what(), "Model sliding-window size must be positive; received 0.");
  }
}

TEST(DiffusionGemmaCoreTests, TheBlockDiffusionIteratorWritesThePromptOnceAndDecodesDeterministically) {
  auto core = loadTinyCore();
  // The caches belong to the caller, so their offsets can be read after the iterator has gone out
  // of scope.
  auto run = [&](std::vector<KVCachePtr>& caches) {
    GenerateParameters parameters;
    parameters.maxTokens = 12;
    parameters.seed = 9;
    parameters.diffusion.temperature = 0;
    BlockDiffusionTokenIterator iterator(textPrompt({1, 2, 3, 4}), core, caches, parameters, {});
    std::vector<int64_t> tokens;
    while (auto token = iterator.next()) tokens.push_back(*token);
    iterator.finalizeGeneration();
    return tokens;
  };
  // Each run needs fresh caches. Reusing the first set would put the second run behind 16 cached
  // positions and make the comparison meaningless.
  auto firstCaches = core->newCache(), secondCaches = core->newCache();
  auto first = run(firstCaches);
  auto second = run(secondCaches);
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first, second);
  for (int64_t t : first) {
    EXPECT_GE(t, 0);
    EXPECT_LT(t, tinyVocabulary);
  }
  // The caches hold the prompt and the handed-out tokens, each written once.
  EXPECT_EQ(firstCaches[1]->offset(), 4 + 12);
}

// ---- Checkpoint preparation ------------------------------------------------------------------

TEST(DiffusionGemmaCheckpointTests, TextNamesExpertNamesTiedHeadAndCollisions) {
  struct Case {
    const char* name;
    // An empty value means that the tensor is dropped from the checkpoint.
    std::optional<std::string> expected;
    bool tied = true;
  };
  // With tied weights the encoder's copies are dropped, but its layer scalars stay, since they are
  // its own; untied, the copies stay too. Tensors of the media towers, rotary tables and recorded
  // ranges go in either case. The "vision_towers" entry shows that a prefix must match a whole
  // path component, not just its first letters.
  for (const Case& c : {Case{"model.encoder.language_model.layers.3.layer_scalar", "model.encoder.language_model.layers.3.layer_scalar"},
                        Case{"model.encoder.language_model.layers.3.self_attn.q_proj.weight", std::nullopt},
                        Case{"model.encoder.language_model.layers.3.self_attn.q_proj.weight",
                             "model.encoder.language_model.layers.3.self_attn.q_proj.weight", false},
                        Case{"model.encoder.language_model.embed_tokens.weight", std::nullopt},
                        Case{"model.encoder.language_model.norm.weight", "model.encoder.language_model.norm.weight", false},
                        Case{"model.decoder.layers.0.self_attn.rotary_emb.inv_freq", std::nullopt},
                        Case{"model.decoder.layers.2.input_max", std::nullopt},
                        Case{"output_min.x", std::nullopt},
                        Case{"audio_tower.conv.weight", std::nullopt},
                        Case{"model.vision_tower.patch.weight", std::nullopt},
                        Case{"model.vision_towers.patch.weight", "model.vision_towers.patch.weight"},
                        Case{"model.decoder.norm.weight", "model.decoder.norm.weight"}})
    EXPECT_EQ(DiffusionGemmaLanguageCore::textCheckpointName(c.name, c.tied), c.expected) << c.name << " " << c.tied;

  Array w = tensor::ones({1});
  ModelCheckpoint checkpoint({{"model.decoder.layers.0.experts.gate_up_proj", w},
                              {"model.decoder.layers.0.experts.gate_up_proj.scales", w},
                              {"lm_head.weight", w}},
                             {}, {});
  auto normalized = DiffusionGemmaLanguageCore::normalizeExpertWeights(checkpoint);
  // The bare expert tensor gains ".weight", while the ".scales" entry beside it already has a
  // suffix and keeps its name.
  EXPECT_EQ(normalized.weights.count("model.decoder.layers.0.experts.gate_up_proj.weight"), 1u);
  EXPECT_EQ(normalized.weights.count("model.decoder.layers.0.experts.gate_up_proj.scales"), 1u);

  DiffusionGemmaLanguageCore tied(tinyConfig(true)), untied(tinyConfig(false));
  // This checkpoint holds a head but no embedding to compare it with; the tied core drops the head
  // and the untied one keeps it.
  EXPECT_EQ(tied.prepareCheckpoint(checkpoint).weights.count("lm_head.weight"), 0u);
  EXPECT_EQ(untied.prepareCheckpoint(checkpoint).weights.count("lm_head.weight"), 1u);
  EXPECT_EQ(untied.sanitize({{"lm_head.weight", w}}).count("lm_head.weight"), 1u);

  // Both keys would end up as "experts.down_proj.weight". Preparing refuses the pair, because
  // keeping either one would silently discard the other.
  ModelCheckpoint doubled({{"model.decoder.layers.1.experts.down_proj", w},
                           {"model.decoder.layers.1.experts.down_proj.weight", w}},
                          {}, {});
  EXPECT_THROW(tied.prepareCheckpoint(doubled), ModelCheckpoint::MappingError);
}

// ---- Vision-language model -------------------------------------------------------------------

constexpr int32_t imageToken = 70;

/// The tiny text core with a tower of width 32 over 4-pixel patches pooled 2 × 2: an 8 × 8
/// picture gives one soft token, a 16 × 16 one gives four.
json tinyVLMConfig(bool tied = true) {
  // The image token 70 is an ordinary id inside the vocabulary of 80, so it has an embedding of
  // its own. A prompt that contains it but brings no pixels can therefore still be embedded.
  return json{{"model_type", "diffusion_gemma"},
              {"text_config", tinyTextConfig()},
              {"vision_config",
               {{"hidden_size", 32}, {"num_hidden_layers", 1}, {"intermediate_size", 48}, {"num_attention_heads", 2},
                {"head_dim", 16}, {"patch_size", 4}, {"pooling_kernel_size", 2}, {"position_embedding_size", 64}}},
              {"canvas_length", 8},
              {"tie_word_embeddings", tied},
              {"image_token_id", imageToken}};
}

// Builds through the registry from JSON text, so the lookup by type name and the parsing are
// exercised along with the model.
ModelMaker vlmMaker(bool tied = true) {
  return [tied] { return VLMTypeRegistry::shared().createModel(tinyVLMConfig(tied).dump(), "diffusion_gemma"); };
}

std::string publishedVLMName(const std::string& key) {
  // The expert suffix is removed first and the module prefix replaced second. The cut lengths are
  // those of the prefixes, 13 and 15 characters: "diffusion_core.model.decoder.norm.weight"
  // becomes "model.decoder.norm.weight".
  std::string name = publishedName(key);
  if (name.rfind("vision_tower.", 0) == 0) return "model.vision_tower." + name.substr(13);
  if (name.rfind("embed_vision.", 0) == 0) return "model.encoder.embed_vision." + name.substr(13);
  if (name.rfind("diffusion_core.", 0) == 0) return name.substr(15);
  return name;
}

std::shared_ptr<DiffusionGemma> loadTinyVLM() {
  // The tensors added here must not reach the model: an audio tower, a rotary table, and an
  // encoder copy that a tied model does not read.
  Array small = tensor::ones({2, 2});
  const tensor::nn::ArrayMap unused{{"audio_tower.layers.0.weight", small},
                                    {"model.decoder.layers.0.self_attn.rotary_emb.inv_freq", small},
                                    {"model.encoder.language_model.layers.0.self_attn.q_proj.weight", small}};
  writeRandomCheckpoint(vlmMaker(), "vlm.safetensors", 5, unused, publishedVLMName);
  return std::dynamic_pointer_cast<DiffusionGemma>(loadCheckpoint(vlmMaker(), "vlm.safetensors"));
}

// The frames give the real size of each picture on a shared padded canvas. The token types, when
// given, need one entry per id, since both arrays take the shape {1, n}. Leaving either out tests
// the fallback.
LMInput imagePrompt(std::vector<int32_t> ids, Array pixels, std::optional<std::vector<THW>> frames,
                    std::optional<std::vector<int32_t>> types) {
  const int64_t n = int64_t(ids.size());
  LMInput input{LMInput::Text{Array(ids, {1, n}), std::nullopt}};
  input.image = LMInput::ProcessedImage{pixels, std::nullopt, std::move(frames)};
  if (types) input.multimodalTokenTypes = Array(*types, {1, n});
  return input;
}

TEST(DiffusionGemmaVLMTests, ConfigurationFallbacksAndBlockTypes) {
  auto c = DiffusionGemmaVLMConfiguration::decode(tinyVLMConfig());
  EXPECT_EQ(c.generationConfig, DiffusionGemmaGenerationConfiguration());
  // The key is absent from the tiny configuration, so the count falls back to what the vision
  // tower produces by default.
  EXPECT_EQ(c.visionSoftTokensPerImage, c.visionConfig.defaultOutputLength);
  EXPECT_EQ(c.eoiTokenId, 258882);
  EXPECT_EQ(DiffusionGemmaVLMConfiguration::decode(c.encode()).encode(), c.encode());
  // Written in field order, not sorted; the optional ids only when set.
  auto keys = [](const DiffusionGemmaVLMConfiguration& record) {
    std::vector<std::string> out;
    // An ordered object keeps the order of insertion, while the plain JSON type sorts its keys and
    // would hide a wrong order. Keeping the result in a variable also keeps it alive while items()
    // is being walked.
    const nlohmann::ordered_json encoded = record.encode();
    for (const auto& item : encoded.items()) out.push_back(item.key());
    return out;
  };
  DiffusionGemmaVLMConfiguration withAudio = c;
  // Setting the audio id must add one key in its place between the image and begin-of-image ids;
  // clearing the end-of-image id below must remove its key altogether, not write a null.
  withAudio.audioTokenId = 7;
  EXPECT_EQ(keys(withAudio), (std::vector<std::string>{"model_type", "text_config", "vision_config", "generation_config",
                                                       "canvas_length", "tie_word_embeddings", "image_token_id",
                                                       "audio_token_id", "boi_token_id", "eoi_token_id",
                                                       "vision_soft_tokens_per_image"}));
  withAudio.eoiTokenId.reset();
  EXPECT_EQ(withAudio.encode().count("eoi_token_id"), 0u);
  json noVision = tinyVLMConfig();
  // Unlike the text core, this model cannot be configured without its vision record.
  noVision.erase("vision_config");
  EXPECT_THROW(DiffusionGemmaVLMConfiguration::decode(noVision), DecodingError);

  auto model = std::make_shared<DiffusionGemma>(c);
  EXPECT_EQ(model->diffusionCanvasLength(), 8);
  EXPECT_EQ(model->diffusionMinimumCanvasLength(), 64);
  EXPECT_EQ(model->diffusionMaxDenoisingSteps(), 48);
  EXPECT_EQ(model->diffusionDefaultMaxTokens(), 256);
  EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::gemma4);

  auto types = [](std::vector<int32_t> v) { return std::optional<Array>(Array(v, {1, int64_t(v.size())})); };
  // One entry per run of equal non-zero types: 1, 1, 2, 2, 1 gives the runs 1, 2, 1. In the next
  // line a zero separates two runs of the same type, so 1 appears twice and the closing zero adds
  // nothing.
  EXPECT_EQ(diffusionGemmaVisualBlockTypes(types({1, 1, 2, 2, 1})), (std::vector<int32_t>{1, 2, 1}));
  EXPECT_EQ(diffusionGemmaVisualBlockTypes(types({1, 1, 0, 1, 1, 0})), (std::vector<int32_t>{1, 1}));
  EXPECT_TRUE(diffusionGemmaVisualBlockTypes(std::nullopt).empty());
}

TEST(DiffusionGemmaVLMTests, VisionFeaturesFillTheMarkedPositionsRunByRun) {
  auto model = loadTinyVLM();
  std::vector<int32_t> text{1, 2, 3};
  Array plain = model->inputEmbeddings(LMInput{LMInput::Text{Array(text, {1, 3}), std::nullopt}});
  // Without media the wrapper must add nothing to the embeddings of the core.
  EXPECT_LT(maxDifference(plain, model->diffusionCore->inputEmbeddings(Array(text, {1, 3}))), 1e-6f);

  tensor::random::seed(21);
  Array small = tensor::random::uniform({1, 3, 8, 8});
  Array large = tensor::random::uniform({1, 3, 16, 16});
  // Two pictures on one padded canvas: the small one in the corner.
  Array canvas = tensor::concatenate({tensor::pad(small, {{0, 0}, {0, 0}, {0, 8}, {0, 8}}), large}, 0);
  // Position 1 stands for the 8 × 8 picture, which gives one soft token, and positions 3 to 6 for
  // the 16 × 16 one, which gives four. The types mark exactly these five positions.
  std::vector<int32_t> ids{1, imageToken, 2, imageToken, imageToken, imageToken, imageToken, 3};
  std::vector<int32_t> types{0, 1, 0, 1, 1, 1, 1, 0};
  Array merged = model->inputEmbeddings(imagePrompt(ids, canvas, std::vector<THW>{{1, 8, 8}, {1, 16, 16}}, types));
  // The reference runs the tower on the unpadded picture. A match therefore shows that the frame
  // sizes cut the padding away before encoding and that the padding leaves no trace in the
  // features.
  Array smallFeatures = (*model->embedVision)((*model->visionTower)(small));
  Array largeFeatures = (*model->embedVision)((*model->visionTower)(large));
  EXPECT_LT(maxDifference(tensor::slice(merged, 1, 1, 2), smallFeatures), 1e-4f);
  EXPECT_LT(maxDifference(tensor::slice(merged, 1, 3, 7), largeFeatures), 1e-4f);
  // Token 3 sits at position 7 here and at position 2 in the plain prompt. Embeddings do not
  // depend on position, so the rows must agree, and the pictures must not spill over into the text
  // around them.
  EXPECT_LT(maxDifference(tensor::slice(merged, 1, 7, 8), tensor::slice(plain, 1, 2, 3)), 1e-6f);

  // Positions without pictures keep the image token's embedding; too many positions fail.
  LMInput noPixels{LMInput::Text{Array(ids, {1, 8}), std::nullopt}};
  EXPECT_EQ(model->inputEmbeddings(noPixels).shape(), merged.shape());
  try {
    // One 8 × 8 picture yields one soft token while the ids contain 70 five times. Without token
    // types the image positions are counted by id.
    model->inputEmbeddings(imagePrompt(ids, small, std::nullopt, std::nullopt));
    FAIL();
  } catch (const DiffusionGemmaVLMError& e) {
    EXPECT_STREQ(e.what(), "DiffusionGemma image token count mismatch: vision encoder produced 1 soft tokens, but "
                           "the prompt contains 5 image tokens.");
  }
  // The frame claims a height of 32 on a canvas that is 16 high.
  EXPECT_THROW(model->inputEmbeddings(imagePrompt(ids, canvas, std::vector<THW>{{1, 32, 8}}, types)),
               std::invalid_argument);

  // The prompt with its image is encoded once into the caches and the canvas decodes.
  auto caches = model->newCache(GenerateParameters());
  model->prepareDiffusion(imagePrompt(ids, canvas, std::vector<THW>{{1, 8, 8}, {1, 16, 16}}, types), caches,
                          std::nullopt);
  // Soft tokens replace the marked positions instead of adding to them, so eight ids take eight
  // cache positions.
  EXPECT_EQ(caches[1]->offset(), 8);
  Array logits = model->diffusionLogits(canvasOf({4, 5}), caches, std::nullopt);
  EXPECT_EQ(logits.shape(), (tensor::Shape{1, 2, tinyVocabulary}));

  LMInput audio = textPrompt({1, 2});
  audio.audio = LMInput::ProcessedAudio(tensor::zeros({1, 16}));
  EXPECT_THROW(model->prepareDiffusion(audio, caches, std::nullopt), DiffusionGemmaVLMError);
  EXPECT_THROW(model->forward(LMInput::Text{canvasOf({1}), std::nullopt}, caches), std::logic_error);
}

// The head as the published model ties it: by the top-level key alone (tied when absent, whatever
// the text record says); a tied checkpoint's own head that differs from the embedding is used with
// a warning, a copy of the embedding dropped; an untied model keeps its head.
TEST(DiffusionGemmaVLMTests, OutputHeadFollowsTheTopLevelTieAsPublished) {
  tensor::random::seed(17);
  auto source = vlmMaker()();
  randomizeWeights(*source, false);
  // The source model is tied, so these parameters contain no head. Each case adds its own to a
  // copy of them.
  tensor::nn::ArrayMap base = source->parameters();
  const Array embedding = base.at("diffusion_core.model.decoder.embed_tokens.weight");
  // Builds the indices 79 down to 0. A head made by taking the embedding rows in this order gives
  // the logit of token v from row 79 - v, so its output is the tied output reversed along the
  // vocabulary.
  std::vector<int32_t> order;
  for (int32_t v = tinyVocabulary - 1; v >= 0; --v) order.push_back(v);
  const Array reversed(order, {tinyVocabulary});
  const tensor::nn::ArrayMap copy{{"diffusion_core.lm_head.weight", embedding}},
      flipped{{"diffusion_core.lm_head.weight", tensor::take(embedding, reversed, 0)}}, none;
  auto load = [&](std::optional<bool> tie, const tensor::nn::ArrayMap& head) {
    json config = tinyVLMConfig();
    // The text record always says untied, while the top-level key is removed and put back just
    // when a case states it. A model that consulted the text record would end up untied in the
    // unstated cases.
    config.erase("tie_word_embeddings");
    config["text_config"]["tie_word_embeddings"] = false;
    if (tie) config["tie_word_embeddings"] = *tie;
    auto model = std::dynamic_pointer_cast<DiffusionGemma>(VLMTypeRegistry::shared().createModel(config.dump(), "diffusion_gemma"));
    auto weights = base;
    weights.insert(head.begin(), head.end());
    // Untied, the encoder reads weights of its own: here the decoder's, beside its own layer scalars.
    const std::string decoder = "diffusion_core.model.decoder.", encoder = "diffusion_core.model.encoder.language_model.";
    // The comparison is true for a stated false and not for an absent value. Insert does not
    // overwrite, so the encoder's own layer scalars from the base survive. For example,
    // "model.decoder.norm.weight" is also stored as "model.encoder.language_model.norm.weight",
    // under the shared prefix.
    for (const auto& [name, value] : base)
      if (tie == false && name.starts_with(decoder) && !name.starts_with(decoder + "self_conditioning."))
        weights.insert({encoder + name.substr(decoder.size()), value});
    applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(weights, {}, {})), *model);
    return model;
  };
  auto logits = [](DiffusionGemma& model) {
    auto caches = model.newCache(GenerateParameters());
    model.prepareDiffusion(textPrompt({1, 2, 3, 4, 5}), caches, std::nullopt);
    return model.diffusionLogits(canvasOf({7, 8, 9, 10}), caches, std::nullopt);
  };
  const Array tied = logits(*load(std::nullopt, none));
  // The expected logits of the flipped head follow from the tied ones by reversing the vocabulary
  // axis, so no second model is needed as a reference.
  const Array own = tensor::take(tied, reversed, 2);
  struct Case {
    const char* what;
    std::optional<bool> tie;
    // Holds a reference, so the maps defined above must outlive the table of cases.
    const tensor::nn::ArrayMap& head;
    bool ownHead;
    int warnings;
  } cases[] = {{"unstated, a copy of the embedding", std::nullopt, copy, false, 0},
               {"unstated, a head of its own", std::nullopt, flipped, true, 1},
               {"tied, a head of its own", true, flipped, true, 1},
               {"untied", false, flipped, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    auto model = load(c.tie, c.head);
    // Reading the text also ends the capture. GoogleTest allows one stderr capture at a time, so
    // each pass has to close its own before the next begins.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(model->config.tieWordEmbeddings, c.tie.value_or(true));
    EXPECT_EQ(model->diffusionCore->lmHead != nullptr, c.ownHead);
    // Checks whether the warning occurs, not how often.
    EXPECT_EQ(log.find("differs from it") != std::string::npos, c.warnings > 0) << log;
    EXPECT_LT(maxDifference(logits(*model), c.ownHead ? own : tied), 1e-5f);
  }
  // An untied model without a head must fail to load; falling back to the embedding would hide an
  // incomplete checkpoint.
  EXPECT_THROW(load(false, none), tensor::nn::ModuleError);
}

TEST(DiffusionGemmaVLMTests, CheckpointNamesLandUnderTheirModules) {
  auto tied = std::make_shared<DiffusionGemma>(DiffusionGemmaVLMConfiguration::decode(tinyVLMConfig(true)));
  auto untied = std::make_shared<DiffusionGemma>(DiffusionGemmaVLMConfiguration::decode(tinyVLMConfig(false)));
  Array w = tensor::ones({1});
  // Nine names go in and five come out. The recorded range, the rotary table and the encoder's
  // projection copy are dropped, and the head goes because it equals the embedding. The remaining
  // names gain their module prefix, except the one that already has it, and the expert tensor
  // gains ".weight".
  tensor::nn::ArrayMap weights{{"model.embed_vision.embedding_projection.weight", w},
                               {"model.vision_tower.encoder.layers.0.mlp.down_proj.input_min", w},
                               {"model.decoder.layers.0.experts.down_proj", w},
                               {"diffusion_core.model.decoder.norm.weight", w},
                               {"model.encoder.language_model.layers.1.layer_scalar", w},
                               {"model.encoder.language_model.layers.1.mlp.up_proj.weight", w},
                               {"model.decoder.rotary_emb.inv_freq", w},
                               {"model.decoder.embed_tokens.weight", w},
                               {"lm_head.weight", w}}; // a copy of the embedding
  auto got = tied->sanitize(weights);
  std::set<std::string> names;
  for (const auto& [name, _] : got) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"embed_vision.embedding_projection.weight",
                                          "diffusion_core.model.decoder.layers.0.experts.down_proj.weight",
                                          "diffusion_core.model.decoder.embed_tokens.weight",
                                          "diffusion_core.model.decoder.norm.weight",
                                          "diffusion_core.model.encoder.language_model.layers.1.layer_scalar"}));
  EXPECT_EQ(untied->sanitize(weights).count("diffusion_core.lm_head.weight"), 1u);
  // Two published spellings lead to the same module name, so a checkpoint with both is refused
  // instead of letting one overwrite the other.
  EXPECT_THROW(tied->sanitize({{"model.embed_vision.embedding_projection.weight", w},
                               {"model.encoder.embed_vision.embedding_projection.weight", w}}),
               ModelCheckpoint::MappingError);
}

// ---- Processor -------------------------------------------------------------------------------

std::shared_ptr<VisionTokenizer> processorTokenizer(bool withVideo) {
  auto t = VisionTokenizer::make();
  t->imagePlaceholder = "<|image|>";
  // The video token is added on request, so that a vocabulary without it can be tested for its
  // error.
  if (withVideo) t->add("<|video|>", true);
  return t;
}

json tinyProcessorJson(const VisionTokenizer& t) {
  // The ids are read from the tokenizer, so configuration and vocabulary cannot drift apart. A
  // patch of 4 pooled by 2 makes one soft token cover 8 × 8 pixels. For videos the limit of 4
  // takes precedence over the sequence length of 9.
  return json{{"processor_class", "DiffusionGemma4Processor"},
              {"image_processor", {{"patch_size", 4}, {"pooling_kernel_size", 2}, {"max_soft_tokens", 16}}},
              {"video_processor", {{"max_soft_tokens", 4}, {"image_seq_length", 9}, {"num_frames", 3}}},
              {"image_token_id", t.id("<|image|>")},
              {"boi_token_id", t.id("<|begin_of_image|>")},
              {"eoi_token_id", t.id("<|end_of_image|>")}};
}

TEST(DiffusionGemmaProcessorTests, ConfigurationPrecedenceAndRoundTrip) {
  auto defaults = DiffusionGemma4ProcessorConfiguration::decode(json::object());
  EXPECT_EQ(defaults.imageSeqLength, 280);
  EXPECT_EQ(defaults.videoSeqLength, 70);
  EXPECT_EQ(defaults.patchSize, 16);
  EXPECT_EQ(defaults.imageStd, (std::vector<double>{1, 1, 1}));
  // 800 × 600 with a budget of 280: 19 × 14 units of 48 pixels; 63 soft tokens as a video frame.
  EXPECT_EQ(defaults.targetSize({800, 600}, 280), (MediaSize{912, 672}));
  // This function takes the height first, while the size above is written width first: 672 / 48 =
  // 14 rows times 912 / 48 = 19 columns give 266.
  EXPECT_EQ(defaults.softTokenCount(672, 912), 266);
  // Filling 70 units at this aspect ratio would take about 464 × 348 pixels. The sides go down to
  // multiples of 48, 432 and 336, giving 9 × 7 = 63 tokens: the budget is an upper limit, not a
  // target that is met exactly.
  EXPECT_EQ(defaults.targetSize({800, 600}, 70), (MediaSize{432, 336}));

  auto c = DiffusionGemma4ProcessorConfiguration::decode(
      json{{"image_processor", {{"max_soft_tokens", 560}}},
           {"video_processor", {{"image_seq_length", 100}, {"max_soft_tokens", 120}, {"num_frames", 8}}},
           {"image_seq_length", 10}, {"num_frames", 2}, {"max_soft_tokens", 5}});
  // The nested records win over the top level, so 10, 5 and 2 are ignored. Within the video record
  // the soft-token limit of 120 wins over the sequence length of 100.
  EXPECT_EQ(c.imageSeqLength, 560);
  EXPECT_EQ(c.videoSeqLength, 120);
  EXPECT_EQ(c.videoFrameLimit, 8);
  // Written flat, in the record's order, "num_frames" at the top level.
  std::vector<std::string> keys;
  // The encoded record needs a name of its own: items() refers to the object it walks, and a
  // temporary would be gone before the first key is read.
  const auto encoded = c.encode();
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"processor_class", "do_normalize", "image_mean", "image_std", "image_seq_length",
                                            "image_token_id", "boi_token_id", "eoi_token_id", "patch_size",
                                            "pooling_kernel_size", "num_frames"}));
  auto back = DiffusionGemma4ProcessorConfiguration::decode(json(c.encode()));
  // The image length survives the flat form, but the video settings do not: it has no key for the
  // video length, and the top-level frame count is not read back. They return as 70 and 32 instead
  // of 120 and 8.
  EXPECT_EQ(back.imageSeqLength, 560);
  EXPECT_EQ(back.videoSeqLength, 70);
  EXPECT_EQ(back.videoFrameLimit, 32);

  // The sizes must be positive because they divide the picture, and a mean with one value does not
  // cover three colour channels once normalization is on.
  for (const json& bad : {json{{"patch_size", 0}}, json{{"image_processor", {{"pooling_kernel_size", 0}}}},
                          json{{"do_normalize", true}, {"image_mean", {0.5}}}, json{{"image_processor", 4}},
                          // Keys of the nested record that this object's values are not taken from
                          // still have their types.
                          json{{"image_processor", {{"num_frames", "many"}}}},
                          json{{"video_processor", {{"do_normalize", 3}}}},
                          json{{"video_processor", {{"patch_size", 1.5}}}}})
    EXPECT_THROW(DiffusionGemma4ProcessorConfiguration::decode(bad), DecodingError) << bad.dump();
}

TEST(DiffusionGemmaProcessorTests, PlaceholdersWidenIntoFramedTypedRuns) {
  auto tokenizer = processorTokenizer(true);
  auto processor = VLMProcessorTypeRegistry::shared().createModel(tinyProcessorJson(*tokenizer).dump(),
                                                                      "DiffusionGemma4Processor", tokenizer);
  ASSERT_TRUE(processor);
  const int64_t image = tokenizer->id("<|image|>"), boi = tokenizer->id("<|begin_of_image|>"),
                eoi = tokenizer->id("<|end_of_image|>");

  // 40 × 24 and 16 × 16 pixels: 40 × 24 (15 soft tokens of 8-pixel units) and 32 × 32 (16).
  Bitmap wide{40, 24, std::vector<std::uint8_t>(40 * 24 * 4, 90)};
  Bitmap square{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)};
  tokenizer->imagePlaceholder = "<|image|>";
  LMInput prepared =
      processor->prepare(UserInput("Compare", {UserInputImage::bitmap(wide), UserInputImage::bitmap(square)}));
  ASSERT_TRUE(prepared.image);
  // The canvas takes the largest height, 32, and the largest width, 40, although no single picture
  // has both. The frames keep each real size as time, height, width.
  EXPECT_EQ(prepared.image->pixels.shape(), (tensor::Shape{2, 3, 32, 40}));
  EXPECT_EQ(*prepared.image->frames, (std::vector<THW>{THW(1, 24, 40), THW(1, 32, 32)}));
  // The smaller picture is padded with zeros at the bottom.
  EXPECT_EQ(tensor::max(tensor::abs(tensor::slice(prepared.image->pixels, {0, 0, 24, 0}, {1, 3, 32, 40}))).item<float>(), 0.0f);
  auto ids = prepared.text.tokens.toVector<int64_t>();
  auto types = prepared.multimodalTokenTypes->toVector<int32_t>();
  ASSERT_EQ(ids.size(), types.size());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), image), 15 + 16);
  EXPECT_EQ(std::count(types.begin(), types.end(), 1), 15 + 16);
  // The types mark the widened image tokens and nothing else; the begin and end tokens around them
  // count as text.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(types[i] == 1, ids[i] == image) << i;
  auto first = std::find(ids.begin(), ids.end(), boi);
  ASSERT_NE(first, ids.end());
  // One begin token and 15 image tokens of the first picture come before its end token, hence the
  // distance of 16.
  EXPECT_EQ(*(first + 16), eoi);
  EXPECT_EQ(prepared.text.mask->dtype(), tensor::int8);
  // The two pictures stay separate blocks because an end and a begin token of type 0 lie between
  // them. Without these, the encoder mask would join both into one block.
  EXPECT_EQ(diffusionGemmaVisualBlockTypes(prepared.multimodalTokenTypes), (std::vector<int32_t>{1, 1}));

  // Text only: all types 0, a mask of ones, no media.
  LMInput text = processor->prepare(UserInput("Hello"));
  EXPECT_FALSE(text.image || text.video);
  auto textTypes = text.multimodalTokenTypes->toVector<int32_t>();
  EXPECT_EQ(std::count(textTypes.begin(), textTypes.end(), 0), int64_t(textTypes.size()));

  // Two placeholders and one image: the second stays a plain token.
  tokenizer->imagePlaceholder = "<|image|><|image|>";
  // The single picture widens the first placeholder to 16 tokens, and the unused second one adds
  // one more.
  ids = processor->prepare(UserInput("Twice", {UserInputImage::bitmap(square)})).text.tokens.toVector<int64_t>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), image), 16 + 1);

  // Expansion table: k frames of a video, an empty placeholder, extra occurrences kept.
  DiffusionGemma4Processor direct(DiffusionGemma4ProcessorConfiguration::decode(tinyProcessorJson(*tokenizer)), tokenizer);
  const auto video = TokenId(tokenizer->id("<|video|>"));
  // An entry holds the placeholder id, the token type, the number of frames and the tokens per
  // frame. The video becomes two framed runs of three tokens. The first image placeholder has zero
  // frames and disappears, begin and end tokens included. The second has no entry left, so it
  // stays as it is with type 0.
  auto [expanded, expandedTypes] = direct.expandPromptTokens(
      {1, video, 2, TokenId(image), TokenId(image)}, {{int64_t(video), 2, 2, 3}, {image, 1, 0, 4}});
  EXPECT_EQ(expanded, (std::vector<TokenId>{1, TokenId(boi), video, video, video, TokenId(eoi), TokenId(boi), video,
                                            video, video, TokenId(eoi), 2, TokenId(image)}));
  EXPECT_EQ(expandedTypes, (std::vector<int32_t>{0, 0, 2, 2, 2, 0, 0, 2, 2, 2, 0, 0, 0}));
}

TEST(DiffusionGemmaProcessorTests, VideosAndAudioAreCheckedBeforeRendering) {
  std::vector<UserInputVideoFrame> frames;
  // The times are in thousandths of a second, so the frames lie at 0, 1 and 2 seconds.
  for (int64_t ms : {0, 1000, 2000})
    frames.push_back(UserInputVideoFrame{UserInputImage::bitmap(Bitmap{24, 16, std::vector<std::uint8_t>(24 * 16 * 4, 80)}),
                                         MediaTime{ms, 1000}});
  auto plain = processorTokenizer(false);
  DiffusionGemma4Processor without(DiffusionGemma4ProcessorConfiguration::decode(tinyProcessorJson(*plain)), plain);
  try {
    without.prepare(UserInput("clip", {}, {UserInputVideo::frames(frames)}));
    FAIL();
  } catch (const DiffusionGemmaVLMError& e) {
    EXPECT_STREQ(e.what(), "DiffusionGemma video input requires a tokenizer that defines the <|video|> token.");
  }
  // This input has two problems for the tokenizer without a video token. The error must be the one
  // about audio, which shows that audio is checked first.
  UserInput withAudio("listen", {}, {UserInputVideo::frames(frames)});
  withAudio.audios.push_back(UserInputAudio::array(tensor::zeros({16})));
  try {
    without.prepare(withAudio);
    FAIL();
  } catch (const DiffusionGemmaVLMError& e) {
    EXPECT_EQ(e.errorCase(), DiffusionGemmaVLMError::Case::audioUnsupported);
  }

  auto tokenizer = processorTokenizer(true);
  DiffusionGemma4Processor processor(DiffusionGemma4ProcessorConfiguration::decode(tinyProcessorJson(*tokenizer)), tokenizer);
  LMInput prepared = processor.prepare(UserInput("clip", {}, {UserInputVideo::frames(frames)}));
  ASSERT_TRUE(prepared.video);
  // One frame a second over two seconds; 24 × 16 within 4 soft tokens: 16 × 8 pixels, 2 tokens.
  ASSERT_TRUE(prepared.video->frames);
  // In 8-pixel units a frame of 24 × 16 would need 3 × 2 = 6 tokens, over the limit of 4, so it is
  // made smaller. Both sides must still be whole multiples of a unit, or the patches could not be
  // pooled evenly.
  EXPECT_EQ(prepared.video->frames->size(), 2u);
  EXPECT_EQ(prepared.video->pixels.shape(0), 2);
  EXPECT_EQ(prepared.video->frames->front().h % 8, 0);
  EXPECT_EQ(prepared.video->frames->front().w % 8, 0);
}

// ---- Against the published model -------------------------------------------------------------

// transformers' block-diffusion Gemma on a tiny checkpoint as transformers saves it
// (fixtures/make_gemma_cores_reference.py: its config.json with per_layer_config, fused expert
// tensors, a vision tower), built through the vision-language table: the canvas logits after a
// text prompt, and after a prompt with a picture whose soft tokens the encoder reads causally
// ("use_bidirectional_attention" null) or as one block in both directions ("vision"), and with
// tie_word_embeddings false, where the encoder runs an embedding, layers and norm of its own, and
// with an rms_norm_eps of 0.01 (every norm of the layers takes it).
TEST(DiffusionGemmaVLMTests, CanvasLogitsAreThePublishedModels) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/gemma-cores-reference.json");
  ASSERT_TRUE(file) << "missing fixture";
  const json fixture = json::parse(file);
  std::vector<std::pair<std::string, json>> cases{{"text", fixture["diffusion_gemma"]},
                                                  {"untied", fixture["diffusion_gemma_untied"]},
                                                  {"rms_norm_eps 0.01", fixture["diffusion_gemma_eps"]}};
  // The setting is dumped as JSON into the case name, so an absent direction reads as null there
  // and not as an empty string.
  for (const json& picture : fixture["diffusion_gemma_pictures"])
    cases.emplace_back("picture, attention " + picture["config"]["text_config"]["use_bidirectional_attention"].dump(),
                       picture);
  for (const auto& [name, reference] : cases) {
    SCOPED_TRACE(name);
    // Works through the general block-diffusion interface, so the test relies on nothing specific
    // to this model class.
    auto model = std::dynamic_pointer_cast<BlockDiffusionLanguageModel>(
        VLMTypeRegistry::shared().createModel(reference["config"].dump(), "diffusion_gemma"));
    ASSERT_TRUE(model);
    // Names are prepared before the weights are applied, because the tensors are listed under
    // their published names.
    applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(formulaCheckpoint(reference["tensors"]), {}, {})), *model);
    const auto prompt = reference["prompt"].get<std::vector<std::int32_t>>();
    const auto canvas = reference["canvas"].get<std::vector<std::int32_t>>();
    const std::int64_t length = std::int64_t(prompt.size());
    LMInput input(LMInput::Text{Array(prompt, {1, length}), std::nullopt});
    if (reference.contains("picture")) {
      // The fixture lists the height before the width, matching the {1, 3, height, width} layout.
      // The pixels are computed by a formula, so they agree with the reference just as long as its
      // script uses the same one.
      const std::int64_t height = reference["picture"][0], width = reference["picture"][1];
      const std::int64_t imageToken = reference["config"]["image_token_id"];
      input.image = LMInput::ProcessedImage{
          Array(formulaValues("pixels", 3 * height * width, 0.5), {1, 3, height, width}, tensor::float32)};
      // Marks each image token with type 1 and leaves the rest at 0. The encoder finds the
      // picture's run through these types when the configuration asks for attention in both
      // directions.
      std::vector<std::int32_t> types;
      for (std::int32_t t : prompt) types.push_back(t == imageToken ? 1 : 0);
      input.multimodalTokenTypes = Array(types, {1, length});
    }
    auto caches = model->newCache(GenerateParameters());
    model->prepareDiffusion(input, caches, std::nullopt);
    const std::vector<float> got =
        model->diffusionLogits(Array(canvas, {1, std::int64_t(canvas.size())}), caches, std::nullopt)
            .asType(tensor::float32)
            .toVector<float>();
    EXPECT_LT(maxAbsDifference(got, reference["logits"]), 2e-4f);
  }
}

} // namespace
} // namespace pellucor
