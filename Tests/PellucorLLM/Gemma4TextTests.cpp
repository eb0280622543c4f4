// The Gemma 4 text decoder and its multimodal wrapper on tiny random checkpoints: sliding and
// full layers with their own head sizes over a prompt longer than the window, key/value sharing
// of the last layers, per-layer inputs, the values-from-keys mode and the mixture-of-experts
// branch (full forward against chunked prefill and decoding, quantized checkpoints and caches),
// the router, the cache layout, checkpoint sanitising and configuration decoding and limits.
#include "GemmaTestSupport.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Gemma4.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

/// Six layers, pattern 3 (layers 2 and 5 full), the last three sharing: 3 and 4 reuse layer 1,
/// 5 reuses layer 2, with double-wide feed-forward blocks.
json gemma4Config(bool moe = false) {
  json j{{"hidden_size", 64},          {"num_hidden_layers", 6},        {"intermediate_size", 96},
         {"num_attention_heads", 4},   {"num_key_value_heads", 2},      {"head_dim", 32},
         {"global_head_dim", 64},      {"vocab_size", 80},              {"vocab_size_per_layer_input", 80},
         {"num_kv_shared_layers", 3},  {"hidden_size_per_layer_input", 8}, {"sliding_window", 4},
         {"sliding_window_pattern", 3}, {"attention_k_eq_v", true},     {"num_global_key_value_heads", 1},
         {"use_double_wide_mlp", true},   {"final_logit_softcapping", 30.0},
         {"rope_parameters", {{"full_attention", {{"rope_theta", 1000000.0}, {"partial_rotary_factor", 0.5}}},
                              {"sliding_attention", {{"rope_theta", 10000.0}}}}}};
  if (moe) {
    j["enable_moe_block"] = true;
    j["num_experts"] = 4;
    j["top_k_experts"] = 2;
    j["moe_intermediate_size"] = 32;
    j["hidden_size_per_layer_input"] = 0;
    j["attention_k_eq_v"] = false;
    j["tie_word_embeddings"] = false;
  }
  return j;
}

testing::ModelMaker gemma4Maker(const json& config) {
  return [config] { return std::make_shared<Gemma4TextModel>(Gemma4TextConfiguration::decode(config)); };
}

TEST(Gemma4Text, PromptLongerThanTheWindowMatchesIncrementalDecoding) {
  Array ids = testing::decoderTestTokens(80);
  for (bool moe : {false, true}) {
    SCOPED_TRACE(moe ? "experts" : "dense");
    auto make = gemma4Maker(gemma4Config(moe));
    const std::string file = std::string("gemma4-") + (moe ? "moe" : "dense") + ".safetensors";
    testing::writeRandomCheckpoint(make, file, 101);
    auto model = testing::loadCheckpoint(make, file);
    testing::expectIncrementalMatchesFull(*model, ids);
    // Every branch is normed after it is computed (and the values once more), which rescales
    // quantization noise with the branch, as in the other post-norm decoders.
    testing::expectQuantizedCloseToFloat(make, *model, ids, moe ? "gemma4-moe" : "gemma4-dense", 32, 0.04f, 0.5f);
    // The sliding layers do see only the window.
    json wide = gemma4Config(moe);
    wide["sliding_window"] = 64;
    auto unwindowed = testing::loadCheckpoint(gemma4Maker(wide), file);
    EXPECT_GT(testing::maxAbsDiff(testing::fullLogits(*model, ids), testing::fullLogits(*unwindowed, ids)), 1e-3f);
  }
}

TEST(Gemma4Text, HalfPrecisionWeights) {
  for (bool moe : {false, true}) {
    SCOPED_TRACE(moe ? "experts" : "dense");
    auto make = gemma4Maker(gemma4Config(moe));
    const std::string file = std::string("gemma4-half-") + (moe ? "moe" : "dense") + ".safetensors";
    testing::writeRandomCheckpoint(make, file, 103);
    for (auto dtype : {tensor::bfloat16, tensor::float16}) {
      auto model = testing::loadCheckpoint(make, file);
      testing::expectLowPrecisionCloseToFloat(*model, testing::decoderTestTokens(80), dtype);
    }
  }
}

// In a bfloat16 model the per-layer inputs are scaled as transformers scales them: the projection
// by hidden^-0.5 and the sum with the token rows by 2^-0.5, each product formed in float32 from
// the unrounded scale and rounded once (48^-0.5 rounded to bfloat16 first is 0.13 % too large).
TEST(Gemma4Text, PerLayerInputsScaleInFloat32AsPublished) {
  json config = gemma4Config();
  config["hidden_size"] = 48;
  Gemma4TextModelInner inner(Gemma4TextConfiguration::decode(config));
  tensor::random::seed(9);
  auto& projection = inner.perLayerModelProjection->weight;
  projection = tensor::asType(tensor::random::normal(projection.shape()), tensor::bfloat16);
  inner.perLayerProjectionNorm->weight = tensor::asType(inner.perLayerProjectionNorm->weight, tensor::bfloat16);
  const Array h = tensor::asType(tensor::random::normal({1, 3, 48}), tensor::bfloat16);
  const Array tokens = tensor::asType(tensor::random::normal({1, 3, 6, 8}), tensor::bfloat16);
  auto published = [](const Array& x, double scale) {
    return tensor::asType(tensor::multiply(tensor::asType(x, tensor::float32), Array(float(scale))), tensor::bfloat16);
  };
  const Array projected = (*inner.perLayerProjectionNorm)(
      tensor::reshape(published((*inner.perLayerModelProjection)(h), 1.0 / std::sqrt(48.0)), {1, 3, 6, 8}));
  auto values = [](const std::optional<Array>& x) { return tensor::asType(*x, tensor::float32).toVector<float>(); };
  EXPECT_EQ(values(inner.projectPerLayerInputs(h, std::nullopt)), values(projected));
  EXPECT_EQ(values(inner.projectPerLayerInputs(h, tokens)),
            values(published(tensor::add(projected, tokens), 1.0 / std::sqrt(2.0))));
}

TEST(Gemma4Text, CachesBoundedBelowTheWindowStillDecode) {
  auto make = gemma4Maker(gemma4Config());
  testing::writeRandomCheckpoint(make, "gemma4-bounded.safetensors", 104);
  auto model = testing::loadCheckpoint(make, "gemma4-bounded.safetensors");
  GenerateParameters parameters;
  parameters.maxKVSize = 3;
  auto caches = model->newCache(parameters);
  Array ids = testing::decoderTestTokens(80);
  for (auto [lo, hi] : std::vector<std::pair<int64_t, int64_t>>{{0, 5}, {5, 9}, {9, 10}, {10, 11}, {11, 12}}) {
    Array logits = model->forward(LMInput::Text{tensor::slice(ids, 1, lo, hi), std::nullopt}, caches).logits;
    EXPECT_EQ(logits.shape(1), hi - lo);
    EXPECT_TRUE(tensor::all(tensor::isfinite(logits)).item<bool>());
  }
}

TEST(Gemma4Text, QuantizedCachesAreSharedWithTheReusingLayers) {
  auto make = gemma4Maker(gemma4Config());
  testing::writeRandomCheckpoint(make, "gemma4-qcache.safetensors", 102);
  auto model = testing::loadCheckpoint(make, "gemma4-qcache.safetensors");
  Array ids = testing::decoderTestTokens(80);
  // Quantized caches attend on packed keys: every owning layer, so the sharing layers run the
  // quantized path too (with growing caches, as no window applies to them).
  json unwindowed = gemma4Config();
  unwindowed["sliding_window"] = 64;
  auto plain = testing::loadCheckpoint(gemma4Maker(unwindowed), "gemma4-qcache.safetensors");
  std::vector<KVCachePtr> caches;
  for (int i = 0; i < 3; ++i) caches.push_back(std::make_shared<QuantizedKVCache>(32, 8));
  std::vector<Array> steps;
  steps.push_back(plain->forward(LMInput::Text{tensor::slice(ids, 1, 0, 7), std::nullopt}, caches).logits);
  for (int64_t i = 7; i < 12; ++i)
    steps.push_back(plain->forward(LMInput::Text{tensor::slice(ids, 1, i, i + 1), std::nullopt}, caches).logits);
  EXPECT_LT(testing::maxAbsDiff(tensor::concatenate(steps, 1), testing::fullLogits(*plain, ids, false)), 0.05f);
  EXPECT_EQ(caches[2]->offset(), 12);
  testing::expectShortCacheListRefused(*model);
}

TEST(Gemma4Text, SharedLayersOwnNoKeysValuesOrCaches) {
  Gemma4TextModel model(Gemma4TextConfiguration::decode(gemma4Config()));
  EXPECT_EQ(model.model->previousKvs, (std::vector<int64_t>{0, 1, 2, 1, 1, 2}));
  auto parameters = model.parameters();
  for (int layer = 0; layer < 6; ++layer) {
    const std::string prefix = "model.layers." + std::to_string(layer) + ".";
    SCOPED_TRACE(layer);
    EXPECT_EQ(parameters.count(prefix + "self_attn.k_proj.weight"), layer < 3 ? 1u : 0u);
    EXPECT_EQ(parameters.count(prefix + "self_attn.k_norm.weight"), layer < 3 ? 1u : 0u);
    // Values come from the keys on full layers; sliding layers keep their value projection.
    EXPECT_EQ(parameters.count(prefix + "self_attn.v_proj.weight"), layer < 2 ? 1u : 0u);
    EXPECT_EQ(parameters.count(prefix + "per_layer_input_gate.weight"), 1u);
    // Shared layers have the double-wide MLP.
    EXPECT_EQ(parameters.at(prefix + "mlp.gate_proj.weight").shape(0), layer < 3 ? 96 : 192);
  }
  EXPECT_EQ(parameters.at("model.layers.2.self_attn.k_proj.weight").shape(0), 64);  // one global KV head of 64
  EXPECT_EQ(parameters.at("model.layers.1.self_attn.k_proj.weight").shape(0), 64);  // two KV heads of 32
  EXPECT_EQ(parameters.count("lm_head.weight"), 0u);
  auto caches = model.newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_NE(dynamic_cast<RotatingKVCache*>(caches[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<RotatingKVCache*>(caches[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<KVCacheSimple*>(caches[2].get()), nullptr);
  EXPECT_EQ(model.toolCallFormat(), ToolCallFormat::gemma4);
  EXPECT_TRUE(model.reasoningConfig());

  // A shared layer called without the keys and values it shares says so.
  try {
    (*model.model->layers[3]->selfAttn)(tensor::zeros({1, 1, 64}), MaskMode::none(), nullptr, std::nullopt, std::nullopt);
    ADD_FAILURE() << "a shared layer ran without shared keys";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Gemma4Attention layer 3 computed its own K/V but has no k_proj/k_norm; "
                           "KV-shared layers must be passed `sharedKV`.");
  }

  // Without sharing every layer owns a cache.
  json unshared = gemma4Config();
  unshared["num_kv_shared_layers"] = 0;
  Gemma4TextModel own(Gemma4TextConfiguration::decode(unshared));
  EXPECT_EQ(own.newCache(GenerateParameters()).size(), 6u);
  EXPECT_EQ(own.model->previousKvs, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
}

// A mask wider than the keys is cut to its first columns by the text decoder and to its last
// ones by the vision-language decoder.
TEST(Gemma4Text, MaskWiderThanTheKeysKeepsItsFirstColumns) {
  const auto config = Gemma4TextConfiguration::decode(gemma4Config());
  tensor::random::seed(5);
  Array x = tensor::random::normal({1, 2, 64});
  auto bools = [](std::vector<int32_t> v, tensor::Shape shape) {
    return MaskMode::array(tensor::asType(Array(v, shape), tensor::bool_));
  };
  const MaskMode wide = bools({1, 0, 1, 1, 1, 1}, {1, 1, 2, 3});
  const MaskMode first = bools({1, 0, 1, 1}, {1, 1, 2, 2}), last = bools({0, 1, 1, 1}, {1, 1, 2, 2});
  for (auto [conventions, kept] : {std::pair{Gemma4Conventions::text, first},
                                   std::pair{Gemma4Conventions::visionLanguage, last}}) {
    SCOPED_TRACE(conventions == Gemma4Conventions::text ? "text" : "vision-language");
    Gemma4Attention attention(config, 0, false, conventions);
    auto run = [&](const MaskMode& m) { return attention(x, m, nullptr, std::nullopt, std::nullopt).output; };
    const Array out = run(wide);
    EXPECT_LT(testing::maxAbsDiff(out, run(kept)), 1e-6f);
    EXPECT_GT(testing::maxAbsDiff(out, run(conventions == Gemma4Conventions::text ? last : first)), 1e-4f);
  }
}

// The vision-language decoder rotates each layer kind by that kind's rotary table, whatever its
// type; the text decoder by the plain rotation on sliding layers and the proportional one, with
// the table's partial factor, on full layers.
TEST(Gemma4Text, EachDecoderRotatesByItsOwnRotaryRule) {
  json j = gemma4Config();
  j["rope_parameters"] = {
      {"full_attention", {{"rope_theta", 1000000.0}, {"partial_rotary_factor", 0.5}, {"rope_type", "default"}}},
      {"sliding_attention", {{"rope_theta", 10000.0}, {"rope_type", "linear"}, {"factor", 4.0}}}};
  const auto config = Gemma4TextConfiguration::decode(j);
  tensor::random::seed(7);
  const Array slidingInput = tensor::random::normal({1, 2, 3, 32}), fullInput = tensor::random::normal({1, 2, 3, 64});
  auto rotate = [](const RotaryLayerPtr& rope, const Array& x) { return (*rope)(x, 5); };
  auto rope = [](int dims, float base, std::optional<RoPEScalingConfig> table) {
    return initializeRope(dims, base, false, std::move(table), std::nullopt);
  };
  const RoPEScalingConfig linear{{"rope_type", StringOrNumber(std::string("linear"))}, {"factor", StringOrNumber(4.0f)}};
  const RoPEScalingConfig proportional{{"type", StringOrNumber(std::string("proportional"))},
                                       {"partial_rotary_factor", StringOrNumber(0.5f)}};
  const Array plainSliding = rotate(rope(32, 10000.0f, std::nullopt), slidingInput);
  const Array linearSliding = rotate(rope(32, 10000.0f, linear), slidingInput);
  const Array plainFull = rotate(rope(64, 1000000.0f, std::nullopt), fullInput);
  const Array proportionalFull = rotate(rope(64, 1000000.0f, proportional), fullInput);
  ASSERT_GT(testing::maxAbsDiff(plainSliding, linearSliding), 1e-3f);
  ASSERT_GT(testing::maxAbsDiff(plainFull, proportionalFull), 1e-3f);
  struct Case { Gemma4Conventions conventions; const char* name; Array sliding, full; };
  for (const Case& c : {Case{Gemma4Conventions::text, "text", plainSliding, proportionalFull},
                        Case{Gemma4Conventions::visionLanguage, "vision-language", linearSliding, plainFull}}) {
    SCOPED_TRACE(c.name);
    const Gemma4Attention slidingLayer(config, 0, false, c.conventions), fullLayer(config, 2, false, c.conventions);
    ASSERT_TRUE(slidingLayer.isSliding && !fullLayer.isSliding);
    EXPECT_LT(testing::maxAbsDiff(rotate(slidingLayer.rope, slidingInput), c.sliding), 1e-6f);
    EXPECT_LT(testing::maxAbsDiff(rotate(fullLayer.rope, fullInput), c.full), 1e-6f);
  }
}

// "use_bidirectional_attention": "all" as the published model reads it: full layers see every
// key, sliding layers the keys up to (window / 2) + 1 positions away on either side.
TEST(Gemma4Text, AllBidirectionalAttentionSeesBothWays) {
  Array ids = testing::decoderTestTokens(8);
  json config = gemma4Config();
  config["num_kv_shared_layers"] = 0;
  config["sliding_window_pattern"] = 1; // every layer full
  tensor::random::seed(31);
  Gemma4TextModel causal(Gemma4TextConfiguration::decode(config));
  config["use_bidirectional_attention"] = "all";
  Gemma4TextModel both(Gemma4TextConfiguration::decode(config));
  both.update(causal.parameters());
  auto run = [&](const Gemma4TextModel& m, std::optional<MaskMode> mask) {
    Gemma4BackboneInputs in;
    in.ids = ids;
    in.mask = std::move(mask);
    return m.model->run(in, nullptr).hidden;
  };
  const Array out = run(both, std::nullopt);
  EXPECT_LT(testing::maxAbsDiff(out, run(causal, MaskMode::none())), 1e-5f);
  EXPECT_GT(testing::maxAbsDiff(out, run(causal, std::nullopt)), 1e-3f);

  // A window of 4 reaches 3 positions each way; behind two cached positions too.
  auto visible = [](const MaskMode& m) { return tensor::asType(m.arrays.front(), tensor::int32).toVector<int32_t>(); };
  std::vector<int32_t> expected;
  for (int64_t i = 0; i < 6; ++i)
    for (int64_t j = 0; j < 8; ++j) expected.push_back(std::abs(i + 2 - j) <= 3);
  KVCacheSimple warm;
  warm.update(tensor::zeros({1, 1, 2, 4}), tensor::zeros({1, 1, 2, 4}));
  const MaskMode sliding = gemma4BothWaysSlidingMask(6, &warm, 4);
  ASSERT_EQ(sliding.kind, MaskMode::Kind::array);
  EXPECT_EQ(visible(sliding), expected);
  std::vector<int32_t> fresh;
  for (int64_t i = 0; i < 6; ++i)
    for (int64_t j = 0; j < 6; ++j) fresh.push_back(std::abs(i - j) <= 3);
  EXPECT_EQ(visible(gemma4BothWaysSlidingMask(6, nullptr, 4)), fresh);

  // Behind a filled cache the published model keeps reach − 1 = 2 keys (its sliding cache holds
  // window − 1 of its halved window, transformers' DynamicSlidingWindowLayer): the first new
  // token sees two earlier keys, the later ones as far back as their reach.
  KVCacheSimple five;
  five.update(tensor::zeros({1, 1, 5, 4}), tensor::zeros({1, 1, 5, 4}));
  std::vector<int32_t> behind;
  for (int64_t i = 0; i < 3; ++i)
    for (int64_t j = 0; j < 8; ++j) behind.push_back(std::abs(5 + i - j) <= 3 && (j >= 5 || j >= 3));
  EXPECT_EQ(visible(gemma4BothWaysSlidingMask(3, &five, 4)), behind);
  EXPECT_EQ(visible(gemma4BothWaysSlidingMask(1, &five, 4)), (std::vector<int32_t>{0, 0, 0, 1, 1, 1}));
  // A sliding cache of the window (4): of its four slots the step sees its own and two more.
  RotatingKVCache ring(4);
  for (int64_t p = 0; p < 6; ++p) ring.update(tensor::zeros({1, 1, 1, 4}), tensor::zeros({1, 1, 1, 4}));
  const MaskMode step = gemma4BothWaysSlidingMask(1, &ring, 4);
  ASSERT_EQ(step.kind, MaskMode::Kind::array);
  const auto slots = visible(step);
  EXPECT_EQ(std::count(slots.begin(), slots.end(), 1), 3);
}

// Under "all" the prompt is read as the published model reads it, in one pass: its last logits
// are those of a cache-less pass over the whole prompt however the prefill is stepped (a chunk,
// or a last token run apart, could not see what follows it).
TEST(Gemma4Text, APromptAttendedBothWaysIsPreparedInOnePass) {
  json config = gemma4Config();
  config["use_bidirectional_attention"] = "all";
  const json wrapped{{"model_type", "gemma4"}, {"text_config", config}};
  for (const auto& [name, make] : std::vector<std::pair<std::string, testing::ModelMaker>>{
           {"text model", gemma4Maker(config)},
           {"text model of a Gemma 4 checkpoint",
            [wrapped] { return std::make_shared<Gemma4Model>(Gemma4Configuration::decode(wrapped)); }}}) {
  SCOPED_TRACE(name);
  testing::writeRandomCheckpoint(make, "gemma4-both-ways.safetensors", 41);
  auto model = testing::loadCheckpoint(make, "gemma4-both-ways.safetensors");
  const Array ids = testing::decoderTestTokens(80);
  const int64_t n = ids.shape(1);
  std::vector<KVCachePtr> none;
  const Array whole = tensor::slice(model->forward(LMInput::Text{ids, std::nullopt}, none).logits, 1, n - 1, n);
  for (auto chunking : {PrefillParameters::Chunking::balanced, PrefillParameters::Chunking::remainder})
    for (std::optional<int64_t> step : {std::optional<int64_t>(), std::optional<int64_t>(3)}) {
      SCOPED_TRACE(std::string(step ? "steps of 3" : "default steps") +
                   (chunking == PrefillParameters::Chunking::balanced ? ", balanced" : ", remainder"));
      auto caches = model->newCache(GenerateParameters());
      PrepareResult prepared = model->prepare(LMInput(LMInput::Text{ids, std::nullopt}), caches, std::nullopt,
                                              PrefillParameters(step, chunking));
      // What the generation loop does with a tail left to it: one pass over it.
      const Array logits = prepared.logits ? prepared.logits->logits : model->forward(*prepared.tokens, caches).logits;
      EXPECT_LT(testing::maxAbsDiff(tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1)), whole), 1e-4f);
      EXPECT_EQ(caches.front()->offset(), n);
    }
  }
}

TEST(Gemma4Text, RouterSoftmaxesTheChosenLogitsAndScalesPerExpert) {
  json config = gemma4Config(true);
  config["hidden_size"] = 4;
  Gemma4TextRouter router(Gemma4TextConfiguration::decode(config));
  // x of ones is normed to ones, times scale · 4^−½ = 0.5; the first column of proj (times 2)
  // then gives the logits [1, 5, 3, 2].
  std::vector<float> w(16, 0.0f);
  const float logits[4] = {1, 5, 3, 2};
  for (int e = 0; e < 4; ++e) w[size_t(e * 4)] = 2.0f * logits[e];
  router.proj->weight = Array(w, {4, 4});
  for (auto scales : {std::vector<float>{1, 1, 1, 1}, std::vector<float>{1, 2, 1, 1}}) {
    router.perExpertScale = Array(scales, {4});
    auto [indices, weights] = router(tensor::ones({1, 1, 4}));
    auto chosen = tensor::asType(tensor::reshape(indices, {-1}), tensor::int32).toVector<int32_t>();
    auto values = tensor::reshape(weights, {-1}).toVector<float>();
    ASSERT_EQ(chosen.size(), 2u);
    std::map<int32_t, float> byExpert{{chosen[0], values[0]}, {chosen[1], values[1]}};
    ASSERT_EQ(byExpert.count(1) + byExpert.count(2), 2u);
    EXPECT_NEAR(byExpert[1], 0.8808f * scales[1], 1e-3f);
    EXPECT_NEAR(byExpert[2], 0.1192f, 1e-3f);
  }
}

TEST(Gemma4Text, SanitizePublishedLayouts) {
  Gemma4TextModel model(Gemma4TextConfiguration::decode(gemma4Config()));
  tensor::nn::ArrayMap published{{"lm_head.weight", tensor::zeros({1})}, // a copy of the embedding
                                 {"model.embed_tokens.weight", tensor::zeros({1})},
                                 {"model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({1})},
                                 {"model.layers.0.mlp.down_proj.input_max", tensor::zeros({1})},
                                 {"model.layers.2.self_attn.k_proj.weight", tensor::zeros({1})},
                                 {"model.layers.3.self_attn.k_proj.weight", tensor::zeros({1})},
                                 {"model.layers.4.self_attn.k_norm.weight", tensor::zeros({1})},
                                 {"model.layers.3.self_attn.q_proj.weight", tensor::zeros({1})},
                                 {"model.layers.1.experts.down_proj", tensor::zeros({4, 64, 32})},
                                 {"model.layers.1.experts.gate_up_proj", tensor::zeros({4, 64, 64})}};
  auto sanitized = model.sanitize(published);
  std::vector<std::string> names;
  for (const auto& [name, value] : sanitized) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"model.embed_tokens.weight", "model.layers.1.experts.switch_glu.down_proj.weight",
                                             "model.layers.1.experts.switch_glu.gate_proj.weight",
                                             "model.layers.1.experts.switch_glu.up_proj.weight",
                                             "model.layers.2.self_attn.k_proj.weight",
                                             "model.layers.3.self_attn.q_proj.weight"}));
  EXPECT_EQ(sanitized.at("model.layers.1.experts.switch_glu.up_proj.weight").shape(), (tensor::Shape{4, 32, 64}));

  // The wrapper maps the multimodal layout into its tree and drops the media towers.
  json wrapped{{"model_type", "gemma4"}, {"text_config", gemma4Config()}, {"vocab_size", 80}};
  Gemma4Model wrapper(Gemma4Configuration::decode(wrapped));
  EXPECT_EQ(testing::sanitizedNames(wrapper, {"model.language_model.layers.0.mlp.gate_proj.weight",
                                              "model.language_model.embed_tokens.weight",
                                              "language_model.model.norm.weight",
                                              "model.language_model.layers.4.self_attn.v_proj.weight",
                                              "model.vision_tower.a", "vision_tower.a", "model.embed_vision.a",
                                              "model.audio_tower.a", "model.embed_audio.a",
                                              "model.multi_modal_projector.a", "model.vision_embedder.a"}),
            (std::vector<std::string>{"language_model.model.embed_tokens.weight",
                                      "language_model.model.layers.0.mlp.gate_proj.weight",
                                      "language_model.model.norm.weight"}));
  EXPECT_EQ(wrapper.newCache(GenerateParameters()).size(), 3u);
  // The media parts are declared so that the loader leaves them unread.
  auto components = wrapper.modelComponents();
  ASSERT_EQ(components.size(), 2u);
  EXPECT_EQ(components.at(ModelComponent::vision()).size(), 3u);
  const auto& audio = components.at(ModelComponent::audio());
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[1].destination, "embed_audio");
  EXPECT_EQ(audio[1].namespaces, (std::vector<std::string>{"embed_audio", "model.embed_audio"}));
}

TEST(Gemma4Text, WrapperConfigurationAndRegistry) {
  // The text configuration's own vocabulary size wins, as in the published model; the top-level
  // one (else 262144) serves a text configuration without one.
  json nested{{"model_type", "gemma4"}, {"text_config", {{"vocab_size", 1000}}}};
  EXPECT_EQ(Gemma4Configuration::decode(nested).textConfig.vocabSize, 1000);
  nested["vocab_size"] = 80;
  EXPECT_EQ(Gemma4Configuration::decode(nested).textConfig.vocabSize, 1000);
  nested["text_config"] = json::object();
  EXPECT_EQ(Gemma4Configuration::decode(nested).textConfig.vocabSize, 80);
  nested.erase("vocab_size");
  EXPECT_EQ(Gemma4Configuration::decode(nested).textConfig.vocabSize, 262144);
  json flat = gemma4Config();
  flat["model_type"] = "gemma4";
  EXPECT_EQ(Gemma4Configuration::decode(flat).textConfig.hiddenSize, 64);
  for (const std::string type : {"gemma4", "gemma4_unified"}) {
    auto model = LLMTypeRegistry::shared().createModel(flat.dump(), type);
    EXPECT_NE(dynamic_cast<Gemma4Model*>(model.get()), nullptr) << type;
  }
  // The head is tied as the top level says, tied when it says nothing.
  for (const auto& [top, tied] : std::vector<std::pair<json, bool>>{{nullptr, true}, {false, false}, {true, true}}) {
    json wrapped{{"model_type", "gemma4"}, {"text_config", {{"tie_word_embeddings", !tied}}}};
    if (!top.is_null()) wrapped["tie_word_embeddings"] = top;
    EXPECT_EQ(Gemma4Configuration::decode(wrapped).textConfig.tieWordEmbeddings, tied) << top.dump();
  }
  auto text = LLMTypeRegistry::shared().createModel(gemma4Config().dump(), "gemma4_text");
  EXPECT_NE(dynamic_cast<Gemma4TextModel*>(text.get()), nullptr);
}

// A tied checkpoint's own head that differs from the embedding is used with a warning, as the
// published loader does; a copy of the embedding is dropped; an untied model needs its head.
TEST(Gemma4Text, OutputHeadChosenAsPublished) {
  testing::expectOutputHeadAsPublished(
      [](std::optional<bool> tie) {
        json j = gemma4Config(true);
        j.erase("tie_word_embeddings");
        if (tie) j["tie_word_embeddings"] = *tie;
        return gemma4Maker(j);
      },
      80, true);
}

TEST(Gemma4Text, ConfigurationDecoding) {
  // Keys left out take the values of transformers' Gemma4TextConfig().
  auto c = Gemma4TextConfiguration::decode(json::object());
  EXPECT_EQ(c.modelType, "gemma4_text");
  const std::pair<const char*, std::pair<int64_t, int64_t>> sizes[] = {
      {"hidden_size", {c.hiddenSize, 2304}},
      {"num_hidden_layers", {c.numHiddenLayers, 30}},
      {"intermediate_size", {c.intermediateSize, 9216}},
      {"num_attention_heads", {c.numAttentionHeads, 8}},
      {"num_key_value_heads", {c.numKeyValueHeads, 4}},
      {"head_dim", {c.headDim, 256}},
      {"global_head_dim", {c.globalHeadDim, 512}},
      {"num_kv_shared_layers", {c.numKvSharedLayers, 0}},
      {"hidden_size_per_layer_input", {c.hiddenSizePerLayerInput, 256}},
      {"vocab_size", {c.vocabSize, 262144}},
      {"vocab_size_per_layer_input", {c.vocabSizePerLayerInput, 262144}},
      {"sliding_window", {c.slidingWindow, 512}}};
  for (const auto& [key, values] : sizes) EXPECT_EQ(values.first, values.second) << key;
  EXPECT_FALSE(c.hasLogitSoftcap()); // final_logit_softcapping None
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.attentionKeqV || c.useDoubleWideMlp || c.enableMoEBlock || c.numGlobalKeyValueHeads);
  std::vector<std::string> kinds;
  for (int i = 0; i < 30; ++i) kinds.push_back((i + 1) % 6 ? "sliding_attention" : "full_attention");
  EXPECT_EQ(c.layerTypes, kinds);
  EXPECT_EQ(c.slidingRopeTheta, 10000.0f);
  EXPECT_EQ(c.fullRopeTheta, 1000000.0f);
  EXPECT_EQ(c.fullPartialRotaryFactor, 0.25f);
  json encoded = c.encode();
  EXPECT_EQ(encoded["layer_types"].size(), 30u);
  EXPECT_EQ(encoded["rope_parameters"],
            json({{"full_attention", {{"partial_rotary_factor", 0.25}, {"rope_theta", 1000000.0}, {"rope_type", "proportional"}}},
                  {"sliding_attention", {{"rope_theta", 10000.0}, {"rope_type", "default"}}}}));
  for (const char* key : {"num_global_key_value_heads", "num_experts", "top_k_experts", "moe_intermediate_size"})
    EXPECT_FALSE(encoded.contains(key)) << key;
  EXPECT_NO_THROW(c.validateModelConfiguration());

  // The last layer attends globally whatever the pattern or the list says, as transformers'
  // Gemma4TextConfig forces it.
  auto derived = Gemma4TextConfiguration::decode(json{{"num_hidden_layers", 7}, {"sliding_window_pattern", 3}});
  EXPECT_EQ(derived.layerTypes, (std::vector<std::string>{"sliding_attention", "sliding_attention", "full_attention",
                                                          "sliding_attention", "sliding_attention", "full_attention",
                                                          "full_attention"}));
  auto listedKinds = Gemma4TextConfiguration::decode(
      json{{"num_hidden_layers", 2}, {"num_kv_shared_layers", 0}, {"layer_types", {"sliding_attention", "sliding_attention"}}});
  EXPECT_EQ(listedKinds.layerTypes.back(), "full_attention");
  // A written null switches the cap off, as in the published model; the null survives encoding.
  auto offCap = Gemma4TextConfiguration::decode(json{{"final_logit_softcapping", nullptr}});
  EXPECT_FALSE(offCap.hasLogitSoftcap());
  EXPECT_FALSE(Gemma4TextConfiguration::decode(offCap.encode()).hasLogitSoftcap());
  auto numeric = Gemma4TextConfiguration::decode(json{{"rope_parameters", {{"full_attention", {{"rope_theta", "500000"}}}}}});
  EXPECT_EQ(numeric.fullRopeTheta, 500000.0f);
  EXPECT_EQ(numeric.fullPartialRotaryFactor, 1.0f);
  auto listed = Gemma4TextConfiguration::decode(json{{"rope_parameters", {{"sliding_attention", {{"rope_theta", {1, 2}}}}}}});
  EXPECT_EQ(listed.slidingRopeTheta, 10000.0f);

  EXPECT_THROW(Gemma4TextConfiguration::decode(json{{"hidden_size", "wide"}}), DecodingError);
  // Overrides by layer, as transformers 5 saves the full layers' width and heads, win over
  // global_head_dim; an override that repeats a sliding layer's own value is no override.
  json saved = gemma4Config();
  saved["per_layer_config"] = {{"2", {{"head_dim", 16}, {"num_key_value_heads", 2}}},
                               {"05", {{"head_dim", 16}, {"num_key_value_heads", 2}}},
                               {"1", {{"head_dim", 32}}}};
  auto overridden = Gemma4TextConfiguration::decode(saved);
  EXPECT_EQ(overridden.globalHeadDim, 16);
  EXPECT_EQ(overridden.numGlobalKeyValueHeads, 2);
  EXPECT_EQ(Gemma4TextConfiguration::decode(overridden.encode()).globalHeadDim, 16);
  // A pattern of 1 or less has no sliding layers.
  for (int pattern : {1, 0, -2}) {
    auto full = Gemma4TextConfiguration::decode(json{{"num_hidden_layers", 3}, {"sliding_window_pattern", pattern}});
    EXPECT_EQ(full.layerTypes, std::vector<std::string>(3, "full_attention")) << pattern;
  }
  struct Refusal {
    json change;
    const char* key;
  };
  for (const Refusal& r : {Refusal{{{"num_kv_shared_layers", 6}}, "num_kv_shared_layers"},
                           Refusal{{{"rms_norm_eps", -1e-5}}, "rms_norm_eps"},
                           Refusal{{{"layer_types", {"sliding_attention"}}}, "layer_types"},
                           Refusal{{{"layer_types", {"sliding_attention", "sliding_attention", "sliding_attention",
                                                     "full_attention", "full_attention", "full_attention"}}},
                                   "layer_types"},
                           Refusal{{{"enable_moe_block", true}}, "num_experts"},
                           Refusal{{{"enable_moe_block", true}, {"num_experts", 4}, {"top_k_experts", 5},
                                    {"moe_intermediate_size", 8}},
                                   "top_k_experts"},
                           Refusal{{{"num_key_value_heads", 3}}, "num_key_value_heads"},
                           Refusal{{{"global_head_dim", 7}}, "global_head_dim"},
                           // Overrides the layers cannot be built with: of a sliding layer, of
                           // another setting, of a layer that does not exist, or full layers that differ.
                           Refusal{{{"per_layer_config", {{"0", {{"head_dim", 64}}}}}}, "per_layer_config"},
                           Refusal{{{"per_layer_config", {{"2", {{"intermediate_size", 48}}}}}}, "per_layer_config"},
                           Refusal{{{"per_layer_config", {{"6", {{"head_dim", 64}}}}}}, "per_layer_config"},
                           Refusal{{{"per_layer_config", {{"2", {{"head_dim", 16}}}}}}, "per_layer_config"},
                           Refusal{{{"attention_k_eq_v", false},
                                    {"per_layer_config", {{"2", {{"num_key_value_heads", 1}}}, {"5", {{"num_key_value_heads", 1}}}}}},
                                   "per_layer_config"}}) {
    json bad = gemma4Config();
    bad.update(r.change);
    const std::string what =
        testing::refusalText([&] { Gemma4TextModel(Gemma4TextConfiguration::decode(bad)); });
    EXPECT_NE(what.find(std::string("Gemma4TextConfiguration.") + r.key), std::string::npos) << what;
  }
  // The text decoder's sentences for mixture-of-experts settings left out name the configuration.
  json moe = gemma4Config();
  moe["enable_moe_block"] = true;
  const std::string router = testing::refusalText([&] { Gemma4TextModel(Gemma4TextConfiguration::decode(moe)); });
  EXPECT_TRUE(router.ends_with(": Gemma4 MoE router requires numExperts and topKExperts in config")) << router;
  moe.update(json{{"num_experts", 4}, {"top_k_experts", 2}});
  const std::string experts = testing::refusalText([&] { Gemma4TextModel(Gemma4TextConfiguration::decode(moe)); });
  EXPECT_TRUE(experts.ends_with(": Gemma4 MoE experts require numExperts and moeIntermediateSize in config")) << experts;
}

// A checkpoint's own epsilon reaches every norm, and a soft-cap of zero leaves the logits as they
// are: neither is refused.
TEST(Gemma4Text, EpsilonAndSoftcapComeFromTheCheckpoint) {
  Array ids = testing::decoderTestTokens(12);
  const std::string file = "gemma4-eps-cap.safetensors";
  testing::writeRandomCheckpoint(gemma4Maker(gemma4Config()), file, 107);
  auto withChange = [&](const json& change) {
    json c = gemma4Config();
    c.update(change);
    return testing::fullLogits(*testing::loadCheckpoint(gemma4Maker(c), file), ids);
  };
  const Array capped = withChange(json::object());
  const Array uncapped = withChange({{"final_logit_softcapping", nullptr}});
  EXPECT_LT(testing::maxAbsDiff(uncapped, withChange({{"final_logit_softcapping", 1e30}})), 1e-5f);
  EXPECT_GT(testing::maxAbsDiff(capped, uncapped), 0.0f);
  // tanh(x / c) · c is the same for c and −c; a cap of zero would divide by zero and is refused.
  EXPECT_LT(testing::maxAbsDiff(capped, withChange({{"final_logit_softcapping", -30.0}})), 1e-5f);
  try {
    withChange({{"final_logit_softcapping", 0.0}});
    ADD_FAILURE() << "a cap of 0 was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("final_logit_softcapping"), std::string::npos) << e.what();
  }
  EXPECT_GT(testing::maxAbsDiff(capped, withChange({{"rms_norm_eps", 0.5}})), 1e-3f);
}

} // namespace
} // namespace pellucor
