// The Falcon-H1 decoder on tiny random checkpoints: full forward against chunked prefill and
// decoding (state-space and attention caches side by side), quantized checkpoints, the muP
// folding of published checkpoints and its conversion marker, defaults and refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Generation/LMInput.h"
#include "PellucorCommon/Generation/TokenIterator.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/KVCacheConfigurationError.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorLLM/Models/FalconH1.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Exercises a decoder whose layers each keep a state-space cache beside an attention cache, from
// configuration through checkpoint preparation to generation. Most tests start from
// falconH1TinyConfig, change a few keys and build the model directly or through falconH1Maker,
// which the checkpoint helpers call whenever they need a new instance. The caches are reached as
// one CacheList per layer, with the state-space cache in slot 0 and the attention cache in slot 1,
// and the casts rely on that order. Checkpoint scaling is checked with tensors of ones, so that a
// value read afterwards is the factor applied.
json falconH1TinyConfig(bool tied, bool normBeforeGate = true) {
  // The mixer sizes have to agree: 4 heads of 16 make the 64 channels of mamba_d_ssm, and 2 groups
  // divide them. The refusal cases at the end break such relations one at a time.
  return json{{"hidden_size", 64},          {"num_hidden_layers", 2},       {"num_attention_heads", 4},
              {"num_key_value_heads", 2},   {"head_dim", 16},               {"mamba_n_heads", 4},
              {"mamba_d_head", 16},         {"mamba_d_ssm", 64},            {"mamba_d_state", 32},
              {"mamba_n_groups", 2},        {"mamba_d_conv", 4},            {"mamba_chunk_size", 4},
              {"intermediate_size", 96},    {"vocab_size", 80},             {"num_logits_to_keep", 0},
              {"mamba_rms_norm", true},     {"mamba_norm_before_gate", normBeforeGate},
              {"key_multiplier", 0.7},      {"embedding_multiplier", 2.0},  {"lm_head_multiplier", 0.5},
              {"tie_word_embeddings", tied}, {"rope_theta", 10000.0}};
}

testing::ModelMaker falconH1Maker(const json& config) {
  // Captured by value, so a maker outlives the configuration it was made from.
  return [config] { return std::make_shared<FalconH1Model>(FalconH1Configuration::decode(config)); };
}

TEST(FalconH1, FullForwardMatchesChunkedPrefillAndDecoding) {
  struct Case { const char* name; json config; bool quantize; };
  // The third case turns normBeforeGate off and so runs the other order of norm and gate; only the
  // first also compares a quantized checkpoint.
  const Case cases[] = {{"untied", falconH1TinyConfig(false), true}, {"tied", falconH1TinyConfig(true), false},
                        {"gate-first", falconH1TinyConfig(false, false), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = falconH1Maker(c.config);
    const std::string file = std::string("falconh1-") + c.name + ".safetensors";
    testing::writeRandomCheckpoint(make, file, 8);
    auto model = testing::loadCheckpoint(make, file);
    // These caches serve the layout checks only; the incremental comparison below is given the
    // model, not this list.
    auto caches = model->newCache(GenerateParameters());
    ASSERT_EQ(caches.size(), 2u);
    auto* list = dynamic_cast<CacheList*>(caches[0].get());
    ASSERT_NE(list, nullptr);
    EXPECT_NE(dynamic_cast<MambaCache*>((*list)[0].get()), nullptr);
    // The attention caches of the two layers must be separate objects, or both layers would append
    // their keys and values to one sequence.
    EXPECT_NE((*list)[1].get(), dynamic_cast<CacheList&>(*caches[1])[1].get());
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids, 2e-4f);
    if (c.quantize) testing::expectQuantizedCloseToFloat(make, *model, ids, "falconh1");
  }
}

TEST(FalconH1, AttentionCacheFollowsTheQuantizationSettings) {
  // Affine settings from the first position give quantized attention caches; a later start or a
  // bounded cache does not.
  json config = falconH1TinyConfig(false);
  config["head_dim"] = 32; // a width the quantized cache takes in groups of 32
  auto model = std::make_shared<FalconH1Model>(FalconH1Configuration::decode(config));
  struct Case {
    const char* name;
    // Either bits or scheme may ask for quantization; an empty maxKVSize leaves the cache
    // unbounded.
    std::optional<std::int64_t> bits, maxKVSize;
    std::int64_t start;
    std::optional<std::string> scheme;
    int quantizedBits; // 0: not quantized
  };
  // The first two rows are the only quantized ones. Row two sets no bits, so its 8 comes from the
  // scheme name alone; row four repeats row one with a bound of 32 and loses quantization.
  const Case cases[] = {{"bits from 0", 4, std::nullopt, 0, std::nullopt, 4},
                        {"scheme from 0", std::nullopt, std::nullopt, 0, "affine8", 8},
                        {"bits from 16", 4, std::nullopt, 16, std::nullopt, 0},
                        {"bounded", 4, 32, 0, std::nullopt, 0},
                        {"none", std::nullopt, std::nullopt, 0, std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateParameters parameters;
    parameters.kvBits = c.bits;
    // Set in every case, also the unquantized ones: a group size alone does not ask for
    // quantization.
    parameters.kvGroupSize = 32;
    parameters.quantizedKVStart = c.start;
    parameters.kvScheme = c.scheme;
    parameters.maxKVSize = c.maxKVSize;
    auto caches = model->newCache(parameters);
    // The reference cast throws if the layer's entry is no CacheList, while the pointer cast gives
    // null for an unquantized cache, which the next line counts as 0 bits.
    const auto* quantized = dynamic_cast<const QuantizedKVCache*>(dynamic_cast<CacheList&>(*caches[1])[1].get());
    EXPECT_EQ(quantized ? quantized->bits() : 0, c.quantizedBits);
    EXPECT_NE(dynamic_cast<CacheList&>(*caches[0])[1].get(), dynamic_cast<CacheList&>(*caches[1])[1].get());
    // Runs the prompt through each kind of cache, since a cache of the right type could still fail
    // on its first update.
    EXPECT_NO_THROW(model->forward(LMInput::Text{testing::decoderTestTokens(80), std::nullopt}, caches));
  }
  // The plain layout outside generation ignores the settings.
  auto plainCaches = model->makeCache();
  // makeCache takes no parameters, so the attention slot must be the plain cache and the
  // state-space slot stays in front of it.
  ASSERT_EQ(plainCaches.size(), 2u);
  EXPECT_NE(dynamic_cast<KVCacheSimple*>(dynamic_cast<CacheList&>(*plainCaches[1])[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<MambaCache*>(dynamic_cast<CacheList&>(*plainCaches[1])[0].get()), nullptr);
  GenerateParameters odd;
  // An unsupported bit width is refused while the caches are made, before any token is processed.
  odd.kvBits = 7;
  EXPECT_THROW(model->newCache(odd), KVCacheConfigurationError);
  // Heads of 16 take no supported group size: refused when the caches are made.
  auto narrow = std::make_shared<FalconH1Model>(FalconH1Configuration::decode(falconH1TinyConfig(false)));
  // The group size keeps its default here; the expected message reports it as 64.
  GenerateParameters four;
  four.kvBits = 4;
  // Caught by hand because the whole text is compared, including the group size and both head
  // widths. Reaching ADD_FAILURE means that nothing was thrown.
  try {
    narrow->newCache(four);
    ADD_FAILURE();
  } catch (const KVCacheError& e) {
    EXPECT_STREQ(e.what(), "KV cache quantization requires head dimensions divisible by one of the supported group "
                           "sizes (32, 64, 128). Requested group size: 64. Key head dim: 16. Value head dim: 16.");
  }
}

TEST(FalconH1, LogitsToKeepAndForeignCaches) {
  json config = falconH1TinyConfig(false);
  // The setting acts on forward, which returns the last step's logits as [1, 1, 80]; the direct
  // call below still returns all 12 positions.
  config["num_logits_to_keep"] = 1;
  auto model = std::make_shared<FalconH1Model>(FalconH1Configuration::decode(config));
  Array ids = testing::decoderTestTokens(80);
  std::vector<KVCachePtr> caches = model->newCache(GenerateParameters());
  EXPECT_EQ(model->forward(LMInput::Text{ids, std::nullopt}, caches).logits.shape(), (tensor::Shape{1, 1, 80}));
  EXPECT_EQ((*model)(ids, nullptr).shape(), (tensor::Shape{1, 12, 80}));
  // Asking for more positions than there are is not an error: 40 of 12 gives 12.
  EXPECT_EQ((*model)(ids, nullptr, 40).shape(), (tensor::Shape{1, 12, 80}));
  // A list that is not this model's layout runs as a fresh sequence and stores nothing.
  std::vector<KVCachePtr> foreign{std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()};
  // The reference run without caches, against which the run with the foreign list is compared.
  Array fresh = (*model)(ids, nullptr);
  EXPECT_LT(testing::maxAbsDiff((*model)(ids, &foreign), fresh), 1e-5f);
  // An offset of zero shows that the 12 tokens were not written into the foreign cache.
  EXPECT_EQ(foreign[0]->offset(), 0);
  // One entry per decoder layer.
  EXPECT_EQ(model->loraLayers().size(), 2u);
}

TEST(FalconH1, PublishedCheckpointsAreScaledOnce) {
  json config = falconH1TinyConfig(false);
  // The factors differ within each group of related tensors, so a swapped multiplier shows up as a
  // wrong number instead of passing unnoticed.
  config["attention_in_multiplier"] = 3.0;
  config["attention_out_multiplier"] = 5.0;
  config["ssm_out_multiplier"] = 7.0;
  config["ssm_in_multiplier"] = 2.0;
  config["ssm_multipliers"] = {1.0, 2.0, 3.0, 4.0, 5.0};
  config["mlp_multipliers"] = {11.0, 13.0};
  FalconH1Model model(FalconH1Configuration::decode(config));
  // P = 64 + (64 + 2·2·32) + 4 = 260 rows: z 64, x 64, B 64, C 64, dt 4.
  EXPECT_EQ(model.model->mupVector.shape(0), 260);
  tensor::nn::ArrayMap weights{
      {"model.embed_tokens.weight", tensor::ones({80, 64})},
      {"lm_head.weight", tensor::ones({80, 64})},
      {"model.layers.0.self_attn.q_proj.weight", tensor::ones({64, 64})},
      {"model.layers.0.self_attn.q_proj.bias", tensor::ones({64})},
      {"model.layers.0.self_attn.o_proj.weight", tensor::ones({64, 64})},
      {"model.layers.0.mamba.out_proj.weight", tensor::ones({64, 64})},
      {"model.layers.0.mamba.in_proj.weight", tensor::ones({260, 64})},
      {"model.layers.0.mamba.conv1d.weight", tensor::ones({192, 1, 4})},
      {"model.layers.0.feed_forward.gate_proj.weight", tensor::ones({96, 64})},
      {"model.layers.0.feed_forward.down_proj.weight", tensor::ones({64, 96})},
      // Biases of the projections whose outputs the published model scales.
      {"model.layers.0.self_attn.o_proj.bias", tensor::ones({64})},
      {"model.layers.0.mamba.out_proj.bias", tensor::ones({64})},
      {"model.layers.0.mamba.in_proj.bias", tensor::ones({260})},
      {"model.layers.0.mamba.conv1d.bias", tensor::ones({192})},
      {"model.layers.0.feed_forward.gate_proj.bias", tensor::ones({96})},
      {"model.layers.0.feed_forward.up_proj.bias", tensor::ones({96})},
      {"model.layers.0.feed_forward.down_proj.bias", tensor::ones({64})},
  };
  // Flattens everything behind the first axis and reads the first element of one row. A bias of
  // shape [64] becomes [64, 1], so the same helper serves weights, kernels and biases.
  auto first = [](const Array& a, int64_t row = 0) {
    return tensor::slice(tensor::reshape(a, {a.shape(0), -1}), 0, row, row + 1).toVector<float>().front();
  };
  // The convolution kernel is still in the published layout [192, 1, 4] and no marker is given, so
  // this pass applies the factors.
  auto prepared = model.sanitize(weights);
  EXPECT_FLOAT_EQ(first(prepared.at("model.embed_tokens.weight")), 2.0f);
  EXPECT_FLOAT_EQ(first(prepared.at("lm_head.weight")), 0.5f);
  EXPECT_FLOAT_EQ(first(prepared.at("model.layers.0.self_attn.q_proj.weight")), 3.0f);
  // A factor on the input can be folded into the weight alone: W(3x) + b = (3W)x + b. The bias
  // therefore stays 1.
  EXPECT_FLOAT_EQ(first(prepared.at("model.layers.0.self_attn.q_proj.bias")), 1.0f);
  // A factor on the output covers the whole projection, 5(Wx + b), so the matching bias in the
  // table below is 5 as well.
  EXPECT_FLOAT_EQ(first(prepared.at("model.layers.0.self_attn.o_proj.weight")), 5.0f);
  EXPECT_FLOAT_EQ(first(prepared.at("model.layers.0.mamba.out_proj.weight")), 7.0f);
  EXPECT_FLOAT_EQ(first(prepared.at("model.layers.0.feed_forward.gate_proj.weight")), 11.0f);
  EXPECT_FLOAT_EQ(first(prepared.at("model.layers.0.feed_forward.down_proj.weight")), 13.0f);
  const Array& in = prepared.at("model.layers.0.mamba.in_proj.weight");
  // Each row carries ssm_in_multiplier times the entry of ssm_multipliers for its section: 2 · 1
  // here, 2 · 2 from row 64, and 2 · 5 in row 259, the last of the four dt rows.
  EXPECT_FLOAT_EQ(first(in, 0), 2.0f);     // z
  EXPECT_FLOAT_EQ(first(in, 64), 4.0f);    // x
  EXPECT_FLOAT_EQ(first(in, 128), 6.0f);   // B
  EXPECT_FLOAT_EQ(first(in, 192), 8.0f);   // C
  EXPECT_FLOAT_EQ(first(in, 259), 10.0f);  // dt
  // The kernel's length axis of 4 moves in front of its channel axis of 1.
  EXPECT_EQ(prepared.at("model.layers.0.mamba.conv1d.weight").shape(), (tensor::Shape{192, 4, 1}));
  // A factor of 1 marks biases that must stay unscaled: neither the convolution nor up_proj has an
  // output factor, while gate_proj takes the first of mlp_multipliers and down_proj the second.
  const std::pair<const char*, float> biases[] = {
      {"self_attn.o_proj.bias", 5.0f},        {"mamba.out_proj.bias", 7.0f},        {"mamba.conv1d.bias", 1.0f},
      {"feed_forward.gate_proj.bias", 11.0f}, {"feed_forward.up_proj.bias", 1.0f}, {"feed_forward.down_proj.bias", 13.0f}};
  for (const auto& [name, factor] : biases)
    EXPECT_FLOAT_EQ(first(prepared.at(std::string("model.layers.0.") + name)), factor) << name;
  // The input projection's bias takes the muP vector but not ssm_in_multiplier, which scales the input.
  const Array& inBias = prepared.at("model.layers.0.mamba.in_proj.bias");
  // Without the factor 2 of the input, the rows show the bare ssm_multipliers: 1 for z, 2 for x
  // and 5 for dt.
  EXPECT_FLOAT_EQ(first(inBias, 0), 1.0f);
  EXPECT_FLOAT_EQ(first(inBias, 64), 2.0f);
  EXPECT_FLOAT_EQ(first(inBias, 259), 5.0f);
  // The converted layout is recognised: a second pass changes nothing.
  EXPECT_FLOAT_EQ(first(model.sanitize(prepared).at("model.layers.0.self_attn.q_proj.weight")), 3.0f);
  // The conversion marker skips scaling even for the published convolution layout.
  auto marker = model.modelConversionMetadata();
  // The original map is passed again. Reading 1 below also shows that the first pass did not scale
  // the caller's tensors in place.
  auto marked = model.sanitizeWithMetadata(weights, marker);
  EXPECT_FLOAT_EQ(first(marked.at("model.layers.0.self_attn.q_proj.weight")), 1.0f);
  // With the marker the kernel keeps its axes too, so the marker skips the layout change as well
  // as the scaling.
  EXPECT_EQ(marked.at("model.layers.0.mamba.conv1d.weight").shape(), (tensor::Shape{192, 1, 4}));
  // The key alone is not enough: with another value the weights are scaled as if there were no
  // marker.
  auto other = model.sanitizeWithMetadata(weights, {{"pellucor.falcon_h1.scaling", "other"}});
  EXPECT_FLOAT_EQ(first(other.at("model.layers.0.self_attn.q_proj.weight")), 3.0f);
}

TEST(FalconH1, GatedNormNormalisesEachGroupBeforeOrAfterTheGate) {
  // Groups [1, 2] and [3, 4]: root mean squares √2.5 and √12.5 (one norm over all four, √7.5,
  // would give other numbers). Norm first, the gate silu(g) multiplies the normalised values.
  FalconH1RMSNormGated before(4, 0.0f, true, 2);
  Array y(std::vector<float>{1, 2, 3, 4}, {1, 1, 4});
  // The zero at the third position forces that output to 0, since silu(0) = 0, whatever the norm
  // does.
  Array gate(std::vector<float>{1, 1, 0, 1}, {1, 1, 4});
  const float s = 1.0f / (1.0f + std::exp(-1.0f)); // silu(1)
  // With silu(1) ≈ 0.731 the values are about 0.462, 0.925, 0 and 0.827. The expressions hold no
  // epsilon term because the norm above is built with 0.
  const std::vector<float> expected{s / std::sqrt(2.5f), 2 * s / std::sqrt(2.5f), 0, 4 * s / std::sqrt(12.5f)};
  auto out = before(y, gate).toVector<float>();
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected[i], 1e-5f) << i;

  // The mixers take one group per B/C group of the configuration.
  testing::expectGroupedNorms<FalconH1RMSNormGated>(
      std::make_shared<FalconH1Model>(FalconH1Configuration::decode(falconH1TinyConfig(false, false))), 2, 2);
}

TEST(FalconH1, DefaultsAndRefusals) {
  auto c = FalconH1Configuration::decode(json::object());
  EXPECT_EQ(c.modelType, "falcon_h1");
  EXPECT_EQ(c.numHiddenLayers, 32);
  EXPECT_EQ(c.vocabSize, 128000);
  // The field itself stays empty when the key is absent; feedForwardWidth() below supplies the
  // derived 14336.
  EXPECT_FALSE(c.intermediateSize);
  EXPECT_FALSE(c.ropeScaling);
  // Absent sizes as transformers' FalconH1Config derives them: heads of hidden / heads, a
  // mixer of 1024 channels in heads of mamba_d_ssm / mamba_n_heads, a feed-forward of 14336.
  testing::expectPublishedDefaults({{"head_dim", double(c.headDim), 128},
                                    {"mamba_d_ssm", double(c.mambaDSSM), 1024},
                                    {"mamba_d_head", double(c.mambaDHead), 8},
                                    {"intermediate_size", double(c.feedForwardWidth()), 14336}});
  // Two sections of 1024 for z and x, two of 256 for B and C, and one dt row for each of the 1024
  // / 8 = 128 mixer heads: 2688 in all.
  EXPECT_EQ(computeMupVector(c).shape(0), 2 * 1024 + 2 * 256 + 128);
  {
    // Null and "auto" both ask for a derived size, and the order matters: mamba_d_ssm becomes 2 ·
    // 512 = 1024 first, then mamba_d_head is 1024 / 16 = 64. The attention head width is 512 / 4 =
    // 128, independent of the mixer.
    json sized = {{"hidden_size", 512}, {"num_attention_heads", 4}, {"mamba_expand", 2}, {"mamba_n_heads", 16},
                  {"mamba_d_ssm", nullptr}, {"mamba_d_head", "auto"}};
    const auto derived = FalconH1Configuration::decode(sized);
    EXPECT_EQ(derived.headDim, 128);
    EXPECT_EQ(derived.mambaDSSM, 1024);
    EXPECT_EQ(derived.mambaDHead, 64);
    // "auto" is the accepted word; this other string is a decoding error reported at the key
    // itself.
    sized["mamba_d_head"] = "wide";
    EXPECT_EQ(testing::decodingErrorPath([&] { FalconH1Configuration::decode(sized); }), "mamba_d_head");
  }
  EXPECT_EQ(FalconH1Configuration::decode(c.encode()).encode(), c.encode());
  {
    // Written back in the order of the published keys.
    const auto [written, expected] = testing::keyOrder(c.encode(), {"attention_bias", "attention_dropout", "attention_in_multiplier", "attention_out_multiplier", "bos_token_id", "embedding_multiplier", "eos_token_id", "head_dim", "hidden_act", "hidden_size", "initializer_range", "intermediate_size", "key_multiplier", "lm_head_multiplier", "mamba_chunk_size", "mamba_conv_bias", "mamba_d_conv", "mamba_d_head", "mamba_d_ssm", "mamba_d_state", "mamba_expand", "mamba_n_groups", "mamba_n_heads", "mamba_norm_before_gate", "mamba_proj_bias", "mamba_rms_norm", "mamba_use_mlp", "max_position_embeddings", "mlp_bias", "mlp_expansion_factor", "mlp_multipliers", "model_type", "num_attention_heads", "num_hidden_layers", "num_key_value_heads", "num_logits_to_keep", "pad_token_id", "projectors_bias", "rms_norm_eps", "rope_traditional", "rope_scaling", "rope_theta", "ssm_in_multiplier", "ssm_multipliers", "ssm_out_multiplier", "tie_word_embeddings", "torch_dtype", "vocab_size"});
    // The order is part of the expectation and is not purely alphabetical: rope_traditional stands
    // before rope_scaling, so sorting the keys would fail here.
    EXPECT_EQ(written, expected);
  }
  json mistyped = falconH1TinyConfig(false);
  mistyped["rope_scaling"] = json{{"factor", 2.0}};
  // The error is reported at rope_scaling, not at a key inside the object.
  EXPECT_EQ(testing::decodingErrorPath([&] { FalconH1Configuration::decode(mistyped); }), "rope_scaling");
  struct Case { const char* key; json value; const char* text; };
  // Each row contradicts the tiny configuration: 48 channels are not 4 heads of 16, 3 groups do
  // not divide 64 channels, 3 key-value heads do not divide 4 query heads, the multiplier lists
  // are shorter than the two and five values used above, and the time step limits run downwards.
  const Case cases[] = {
      {"mamba_d_ssm", 48, "mamba_d_ssm"},          {"mamba_n_groups", 3, "mamba_n_groups"},
      {"num_key_value_heads", 3, "num_key_value_heads"}, {"num_hidden_layers", 0, "num_hidden_layers"},
      {"mlp_multipliers", {1.0}, "mlp_multipliers"}, {"ssm_multipliers", {1.0, 1.0}, "ssm_multipliers"},
      {"time_step_limit", {0.5, 0.1}, "time_step_limit"},
  };
  for (const auto& k : cases) {
    json j = falconH1TinyConfig(false);
    j[k.key] = k.value;
    // The model is built inside the lambda too, so the check holds whether decoding or
    // construction refuses the value.
    const std::string text = testing::refusalText([&] { FalconH1Model model(FalconH1Configuration::decode(j)); });
    EXPECT_NE(text.find(k.text), std::string::npos) << k.key << ": " << text;
  }
}

// A program may end right after a generation without waiting for the step it queued last (a
// chat app quit while it answers): the step, still computed while the program's objects are
// destroyed, must find the state-space kernel it looks up. Several times over, since the end
// may come before or after the lookup.
TEST(FalconH1, AProgramEndingRightAfterAGenerationEndsCleanly) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // bare fork, which matters once threads are running. The child runs this test from its start, so
  // the checkpoint is written again there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto make = falconH1Maker(falconH1TinyConfig(false));
  testing::writeRandomCheckpoint(make, "falconh1-ending.safetensors", 8);
  auto generateAndEnd = [&] {
    auto model = testing::loadCheckpoint(make, "falconh1-ending.safetensors");
    // The ids are flattened from [1, 12] to [12], so the prompt is passed without a batch axis.
    LMInput input{{tensor::reshape(testing::decoderTestTokens(80), {-1}), std::nullopt}, {}, {}, {}};
    GenerateParameters parameters;
    parameters.maxTokens = 5;
    parameters.temperature = 0;
    auto caches = model->newCache(parameters);
    // Never deleted, so no destructor of the iterator runs before the process ends and could wait
    // for the queued step.
    auto* iterator = new TokenIterator(input, model, caches, std::nullopt, parameters); // left running
    while (iterator->next()) {
    }
    // std::exit does not unwind the stack: model and caches are not destroyed, but objects with
    // static storage are. That is the moment at which a step still being computed may look up its
    // kernel; returning from the lambda would not end the process and would fail the check.
    std::exit(0);
  };
  // Each round has its own child process, so the rounds share no state in memory. A crash during
  // shutdown ends the child by a signal or another code and fails the expectation.
  for (int round = 0; round < 12; ++round)
    EXPECT_EXIT(generateAndEnd(), ::testing::ExitedWithCode(0), "") << "round " << round;
}

} // namespace
} // namespace pellucor
