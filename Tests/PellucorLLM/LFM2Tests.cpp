// The LFM2 hybrid decoder on tiny random checkpoints: full forward against chunked prefill and
// decoding (short-convolution state carried across chunk boundaries), quantized checkpoints, the
// published checkpoint layout, hidden states handed to a drafter, the hybrid cache list, the
// convolution timeline and the configuration's refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/LFM2.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Four layers: conv, attention, conv, conv; kernel 3 (state of two positions).
json lfm2TinyConfig() {
  // With 64 wide and 4 heads each head is 16 wide, which later decides whether key/value caches
  // can be quantized. The feed-forward width comes out as 96: two thirds of 144, already a
  // multiple of 32.
  return json{{"model_type", "lfm2"},        {"vocab_size", 80},
              {"hidden_size", 64},           {"num_hidden_layers", 4},
              {"num_attention_heads", 4},    {"num_key_value_heads", 2},
              {"norm_eps", 1e-5},            {"conv_bias", false},
              {"conv_L_cache", 3},           {"block_ff_dim", 144},
              {"block_multiple_of", 32},     {"block_auto_adjust_ff_dim", true},
              {"rope_theta", 10000.0},       {"layer_types", {"conv", "full_attention", "conv", "conv"}}};
}

// The lambda holds its own copy of the config, so a caller may change or drop its json afterwards.
// Decoding happens on each call, not here, so a config that cannot be decoded throws when the
// maker is used. The same maker serves writing and loading a checkpoint, which keeps parameter
// names and shapes in step.
testing::ModelMaker lfm2Maker(const json& config) {
  return [config] { return std::make_shared<LFM2Model>(LFM2Configuration::decode(config)); };
}

// The model returned has gone through a file, so it exercises name mapping and loading as well as
// the arithmetic. Tests pass different file names so that one does not overwrite another's
// checkpoint.
std::shared_ptr<LanguageModel> lfm2LoadedModel(const json& config, const std::string& file, unsigned seed = 3) {
  auto make = lfm2Maker(config);
  testing::writeRandomCheckpoint(make, file, seed);
  return testing::loadCheckpoint(make, file);
}

TEST(LFM2, FullForwardMatchesChunkedPrefillAndDecoding) {
  struct Case {
    const char* file;
    // Applied as a merge patch: a null value deletes the key from the tiny config instead of
    // storing a null.
    json changes;
  };
  // The bias case also widens the kernel to 4, so three positions are carried between chunks
  // instead of two. The order case must delete "layer_types", because a layout given twice has to
  // agree. The all-conv case has no attention layer at all, so nothing may rely on finding a
  // key/value cache.
  const Case cases[] = {
      {"lfm2-hybrid", json::object()},
      {"lfm2-bias", {{"conv_bias", true}, {"conv_L_cache", 4}}},
      // The first attention index is the first listed, not the smallest.
      {"lfm2-order", {{"layer_types", nullptr}, {"full_attn_idxs", {3, 1}}}},
      {"lfm2-all-conv", {{"layer_types", {"conv", "conv", "conv", "conv"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    json config = lfm2TinyConfig();
    config.merge_patch(c.changes);
    auto make = lfm2Maker(config);
    testing::writeRandomCheckpoint(make, std::string(c.file) + ".safetensors", 5);
    auto model = testing::loadCheckpoint(make, std::string(c.file) + ".safetensors");
    // Token ids must stay below the vocabulary size of 80. The shape check below fixes their
    // number at 12.
    Array ids = testing::decoderTestTokens(80);
    ASSERT_EQ(testing::fullLogits(*model, ids).shape(), (tensor::Shape{1, 12, 80}));
    testing::expectIncrementalMatchesFull(*model, ids);
    // These two checks run on the unmodified layout only, which has both kinds of layer: one
    // compares a quantized copy built by the same maker with the float model, the other expects a
    // cache list that is too short to be refused.
    if (std::string(c.file) == "lfm2-hybrid") {
      testing::expectQuantizedCloseToFloat(make, *model, ids, c.file);
      testing::expectShortCacheListRefused(*model);
    }
  }
}

TEST(LFM2, LayoutAndCacheList) {
  json config = lfm2TinyConfig();
  // Six layers no longer fit the four entries of "layer_types", so that key has to go before the
  // layout is given by indices. Listing 5 before 2 separates "first listed" from "smallest".
  config["num_hidden_layers"] = 6;
  config.erase("layer_types");
  config["full_attn_idxs"] = {5, 2};
  LFM2Model model(LFM2Configuration::decode(config));
  // The vector has one entry per layer in layer order: zero for a convolution, the key/value head
  // count for attention. The order of the index list does not show here.
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{0, 0, 2, 0, 0, 2}));
  // With {5, 2} a minimum would give 2. The convolution index below comes from the layout instead,
  // where layer 0 is the first without attention.
  EXPECT_EQ(model.model->firstAttentionIndex, 5);
  EXPECT_EQ(model.model->firstConvIndex, 0);
  // The model can rewind no further than its convolution caches can roll back, and each of those
  // below reports the same 64.
  EXPECT_EQ(model.maximumNativeTargetCacheRewind(), 64);
  EXPECT_EQ(model.toolCallFormat(), ToolCallFormat::lfm2);
  // Attention layers carry no convolution, convolution layers no attention, and there is no head.
  for (const auto& [name, value] : model.parameters()) {
    EXPECT_EQ(name.find("lm_head"), std::string::npos);
    // The dot that ends the prefix matters: without it the prefix would also match layers 20 to 29
    // in a deeper model.
    if (name.rfind("model.layers.2.", 0) == 0) {
      EXPECT_EQ(name.find(".conv."), std::string::npos) << name;
    }
    if (name.rfind("model.layers.0.", 0) == 0) {
      EXPECT_EQ(name.find("self_attn"), std::string::npos) << name;
    }
    // The tiny config sets "conv_bias" to false, so a bias under the convolution would be a
    // parameter that no checkpoint of this layout supplies.
    if (name.rfind("model.layers.0.conv", 0) == 0) {
      EXPECT_EQ(name.find("bias"), std::string::npos) << name;
    }
  }

  auto caches = model.newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 6u);
  // These are the layers missing from {5, 2}. The cache type has to match the layer type at every
  // index, since the list is handed to the layers by position.
  for (size_t i : {0u, 1u, 3u, 4u}) {
    auto* conv = dynamic_cast<RewindableConvolutionCache*>(caches[i].get());
    ASSERT_NE(conv, nullptr);
    // A causal kernel of 3 needs the two inputs before the current one, so the state is one
    // shorter than the kernel.
    EXPECT_EQ(conv->stateLength(), 2);
    EXPECT_EQ(conv->rollbackCapacity(), 64);
  }
  EXPECT_NE(dynamic_cast<KVCacheSimple*>(caches[2].get()), nullptr);
  // Both attention layers need a cache of their own; a shared one would mix keys and values of two
  // layers and advance twice per step.
  EXPECT_NE(caches[2].get(), caches[5].get());

  // Heads of 16 (64 wide, 4 heads) take no supported group size: quantizing from the first
  // position is refused when the caches are made, not at the first attention step.
  GenerateParameters quantized;
  quantized.kvBits = 4;
  try {
    model.newCache(quantized);
    // Without this line the test would pass silently when nothing is thrown, because the message
    // is compared only in the catch block.
    ADD_FAILURE() << "a head width of 16 was taken for quantization";
  } catch (const KVCacheError& e) {
    EXPECT_STREQ(e.what(), "KV cache quantization requires head dimensions divisible by one of the supported group "
                           "sizes (32, 64, 128). Requested group size: 64. Key head dim: 16. Value head dim: 16.");
  }
  // A size bound takes precedence over the bit count: the attention layers get a rotating cache,
  // and the head width of 16 that was refused above is not an obstacle here.
  GenerateParameters bounded;
  bounded.maxKVSize = 32;
  bounded.kvBits = 4;
  EXPECT_NE(dynamic_cast<RotatingKVCache*>(model.newCache(bounded)[5].get()), nullptr);

  // 128 / 4 gives heads of 32, which the smallest supported group size divides. The group size of
  // 64 named in the message above does not divide 32, so acceptance here means a smaller group was
  // chosen.
  config["hidden_size"] = 128; // heads of 32
  LFM2Model wide(LFM2Configuration::decode(config));
  auto* q = dynamic_cast<QuantizedKVCache*>(wide.newCache(quantized)[2].get());
  ASSERT_NE(q, nullptr);
  // A later start position defers quantization, so the layer begins with a plain cache although
  // the bit count is still set.
  quantized.quantizedKVStart = 100;
  EXPECT_NE(dynamic_cast<KVCacheSimple*>(wide.newCache(quantized)[2].get()), nullptr);
  GenerateParameters scheme;
  // A named scheme leads to a quantized cache as well, with no bit count given. The forward pass
  // below then proves that quantized attention caches and convolution caches work in one list.
  scheme.kvScheme = "affine8";
  auto schemeCaches = wide.newCache(scheme);
  EXPECT_NE(dynamic_cast<QuantizedKVCache*>(schemeCaches[2].get()), nullptr);
  EXPECT_NO_THROW(wide.forward(LMInput::Text{testing::decoderTestTokens(80), std::nullopt}, schemeCaches));
}

TEST(LFM2, ConvolutionTimelineCarriesTheLastGatedInputs) {
  // The five positions hold [0,1], [2,3], [4,5], [6,7] and [8,9], so each carried position can be
  // recognised by its values.
  Array input = tensor::reshape(tensor::arange(0.0, 10.0), {1, 5, 2});
  RewindableConvolutionCache cache(2, 64);
  // The arguments after the input are the number of positions to carry and the channel width. The
  // result is the carried state followed by the input, 2 + 5 = 7 positions, and the call also
  // replaces the state in the cache.
  Array t = LFM2RuntimeSupport::convolutionTimeline(input, 2, 2, &cache);
  ASSERT_EQ(t.shape(), (tensor::Shape{1, 7, 2}));
  // A fresh cache has nothing to carry, so the first two positions are zeros, the same as left
  // padding for a causal kernel.
  EXPECT_EQ(testing::maxAbsDiff(tensor::slice(t, 1, 0, 2), tensor::zeros({1, 2, 2})), 0.0f);
  // The state is now the last two inputs, [6,7] and [8,9].
  EXPECT_EQ(testing::maxAbsDiff(*cache[0], tensor::slice(input, 1, 3, 5)), 0.0f);
  Array next = tensor::reshape(Array(std::vector<float>{20, 21}, {2}), {1, 1, 2});
  // One new position is shorter than the state. The timeline is [6,7], [8,9], [20,21], exactly one
  // kernel of 3.
  Array t2 = LFM2RuntimeSupport::convolutionTimeline(next, 2, 2, &cache);
  EXPECT_EQ(testing::maxAbsDiff(t2, tensor::concatenate({tensor::slice(input, 1, 3, 5), next}, 1)), 0.0f);
  // The state has to be cut from the whole timeline, not from the new input alone: [8,9] survives
  // from the earlier call and [20,21] joins it.
  EXPECT_EQ(testing::maxAbsDiff(*cache[0], tensor::concatenate({tensor::slice(input, 1, 4, 5), next}, 1)), 0.0f);
  // The offset counts real inputs, 5 + 1, and leaves out the zero padding.
  EXPECT_EQ(cache.offset(), 6);

  // Rows of unequal length keep the positions that end at their last valid input.
  Array rows = tensor::reshape(tensor::arange(0.0, 10.0), {2, 5, 1});
  MambaCache padded;
  // Row 0 is 0 to 4 with all five positions valid, so it keeps 3 and 4. Row 1 is 5 to 9 with three
  // valid, so it keeps 6 and 7. Taking the last two columns of both rows would carry the padding
  // values 8 and 9 into the next step.
  padded.prepare(std::optional<std::vector<int64_t>>(std::vector<int64_t>{5, 3}));
  LFM2RuntimeSupport::convolutionTimeline(rows, 2, 1, &padded);
  EXPECT_EQ(testing::maxAbsDiff(*padded[0], tensor::reshape(Array(std::vector<float>{3, 4, 6, 7}, {4}), {2, 2, 1})),
            0.0f);
}

TEST(LFM2, PaddingMaskZeroesGatedInputsForTheConvolutionOnly) {
  auto model = lfm2LoadedModel(lfm2TinyConfig(), "lfm2-mask.safetensors");
  Array ids = testing::decoderTestTokens(80);
  Array mask = tensor::ones({1, 12}, tensor::bool_);
  auto caches = model->newCache(GenerateParameters());
  Array plain = model->forward(LMInput::Text{ids, std::nullopt}, caches, std::nullopt).logits;
  // Each pass needs new caches: the previous one has advanced them, and reusing them would
  // continue the sequence instead of repeating it.
  caches = model->newCache(GenerateParameters());
  Array allValid = model->forward(LMInput::Text{ids, mask}, caches, std::nullopt).logits;
  // An all-true mask has to behave like no mask, so callers may pass either for unpadded input.
  EXPECT_LT(testing::maxAbsDiff(plain, allValid), 1e-5f);
  // Masking the last position changes no earlier position (the convolution is causal).
  Array lastMasked = tensor::concatenate({tensor::ones({1, 11}, tensor::bool_), tensor::zeros({1, 1}, tensor::bool_)}, 1);
  caches = model->newCache(GenerateParameters());
  Array masked = model->forward(LMInput::Text{ids, lastMasked}, caches, std::nullopt).logits;
  EXPECT_LT(testing::maxAbsDiff(tensor::slice(masked, 1, 0, 11), tensor::slice(plain, 1, 0, 11)), 1e-5f);
  // The masked position itself must change, or the comparison above would also hold for a mask
  // that is ignored. The threshold is ten times the tolerance used for equality, so rounding noise
  // cannot satisfy it.
  EXPECT_GT(testing::maxAbsDiff(tensor::slice(masked, 1, 11, 12), tensor::slice(plain, 1, 11, 12)), 1e-4f);
}

TEST(LFM2, HandsLayerOutputsToADrafterOnRequest) {
  auto model = lfm2LoadedModel(lfm2TinyConfig(), "lfm2-mtp.safetensors");
  // The concrete type is needed to reach the inner model. Casting to a reference throws if the
  // maker built something else, so no null check follows.
  auto& lfm2 = dynamic_cast<LFM2Model&>(*model);
  Array ids = testing::decoderTestTokens(80);
  auto caches = model->newCache(GenerateParameters());

  LMOutputState ask;
  ask.set(mtp::emitFlagKey, true);
  // The layers are asked for out of order on purpose; the comparison below shows that the outputs
  // come back in ascending layer order.
  ask.set(mtp::targetLayerIdsKey, std::vector<int64_t>{3, 1});
  auto out = model->forward(LMInput::Text{ids, std::nullopt}, caches, ask);
  ASSERT_TRUE(out.state);
  auto hidden = out.state->get(mtp::lastHiddenStatesKey);
  ASSERT_TRUE(hidden);
  // Two layers of width 64 are joined along the last axis, giving 128 for each of the 12
  // positions.
  EXPECT_EQ(hidden->shape(), (tensor::Shape{1, 12, 128}));
  // This runs the inner model without caches and captures the same two layers, giving a reference
  // that does not pass through the request state.
  auto direct = lfm2.model->forward(ids, nullptr, std::nullopt, {1, 3});
  EXPECT_LT(testing::maxAbsDiff(*hidden, tensor::concatenate(direct.captured, -1)), 1e-5f);
  // The entry is present but empty, so a drafter can read the key without finding shared key/value
  // states.
  EXPECT_TRUE(out.state->get(mtp::sharedKVStatesKey)->empty());
  EXPECT_LT(testing::maxAbsDiff(out.logits, testing::fullLogits(*model, ids)), 1e-5f);

  // With the flag but no layer list, the hidden state handed over is the model's final one, 64
  // wide, equal to the direct run's result.
  LMOutputState finalOnly;
  finalOnly.set(mtp::emitFlagKey, true);
  caches = model->newCache(GenerateParameters());
  out = model->forward(LMInput::Text{ids, std::nullopt}, caches, finalOnly);
  EXPECT_LT(testing::maxAbsDiff(*out.state->get(mtp::lastHiddenStatesKey), direct.hidden), 1e-5f);

  // Layer ids alone request nothing. The flag decides whether any state is returned.
  LMOutputState quiet;
  quiet.set(mtp::targetLayerIdsKey, std::vector<int64_t>{1});
  caches = model->newCache(GenerateParameters());
  EXPECT_FALSE(model->forward(LMInput::Text{ids, std::nullopt}, caches, quiet).state);

  // Valid layers are 0 to 3, so 4 is one past the end; a negative index does not count from the
  // back, and a repeated layer is refused instead of captured twice.
  for (std::vector<int64_t> bad : {std::vector<int64_t>{4}, std::vector<int64_t>{-1}, std::vector<int64_t>{1, 1}}) {
    // Starting from a copy of the valid request keeps the flag on, so the ids are what gets
    // refused.
    LMOutputState wrong = ask;
    wrong.set(mtp::targetLayerIdsKey, bad);
    caches = model->newCache(GenerateParameters());
    EXPECT_THROW(model->forward(LMInput::Text{ids, std::nullopt}, caches, wrong), std::invalid_argument);
  }
}

TEST(LFM2, PublishedCheckpointLayoutLoads) {
  // A vision-language export: every name under "language_model.", kernels stored [C, 1, K].
  auto make = lfm2Maker(lfm2TinyConfig());
  auto weights = testing::writeRandomCheckpoint(make, "lfm2-published-ref.safetensors", 7);
  tensor::nn::ArrayMap published;
  for (const auto& [name, value] : weights) {
    // The model stores depthwise kernels as [C, K, 1]. Swapping the last two axes gives the
    // published [C, 1, K], here [64, 1, 3], which loading has to turn back.
    Array v = name.find("conv.weight") != std::string::npos ? tensor::transpose(value, {0, 2, 1}) : value;
    published["language_model." + name] = v;
  }
  tensor::saveSafetensors(testing::decoderScratch("lfm2-published.safetensors"), published);
  auto reference = testing::loadCheckpoint(make, "lfm2-published-ref.safetensors");
  auto converted = testing::loadCheckpoint(make, "lfm2-published.safetensors");
  Array ids = testing::decoderTestTokens(80);
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*reference, ids), testing::fullLogits(*converted, ids)), 1e-6f);

  // sanitize alone: the scope rule and the kernel layout.
  LFM2Model model(LFM2Configuration::decode(lfm2TinyConfig()));
  // One name outside "language_model." is enough to leave the prefix on all names.
  tensor::nn::ArrayMap mixed{{"language_model.model.layers.0.conv.conv.weight", tensor::zeros({64, 1, 3})},
                             {"model.embed_tokens.weight", tensor::zeros({80, 64})}};
  auto kept = model.sanitize(mixed);
  EXPECT_EQ(kept.count("language_model.model.layers.0.conv.conv.weight"), 1u);
  // Here every name is under the prefix, so it is stripped. One kernel is in the published layout
  // and one already in the model's; both must end as [64, 3, 1], so a converted checkpoint can be
  // loaded again.
  tensor::nn::ArrayMap scoped{{"language_model.model.layers.0.conv.conv.weight", tensor::zeros({64, 1, 3})},
                              {"language_model.model.layers.2.conv.conv.weight", tensor::zeros({64, 3, 1})}};
  auto stripped = model.sanitize(scoped);
  EXPECT_EQ(stripped.at("model.layers.0.conv.conv.weight").shape(), (tensor::Shape{64, 3, 1}));
  EXPECT_EQ(stripped.at("model.layers.2.conv.conv.weight").shape(), (tensor::Shape{64, 3, 1}));
  EXPECT_THROW(model.sanitize({{"model.layers.0.conv.conv.weight", tensor::zeros({64})}}), std::invalid_argument);
  // Two names landing on one are refused, never merged.
  ModelCheckpoint clash({{"language_model.model.norm", tensor::zeros({1})}, {"language_model", tensor::zeros({1})},
                         {"", tensor::zeros({1})}},
                        {}, {});
  EXPECT_THROW(model.prepareCheckpoint(clash), ModelCheckpoint::MappingError);
}

TEST(LFM2, ConfigurationDefaultsAndWidths) {
  json minimal{{"hidden_size", 1024}, {"num_hidden_layers", 2}, {"num_attention_heads", 8},
               {"num_key_value_heads", 2}, {"norm_eps", 1e-5}};
  auto c = LFM2Configuration::decode(minimal);
  EXPECT_EQ(c.modelType, "lfm2");
  EXPECT_EQ(c.vocabularySize, 65536);
  // With neither "layer_types" nor "full_attn_idxs" every layer is an attention layer.
  EXPECT_EQ(c.fullAttnIdxs(), (std::vector<int64_t>{0, 1}));
  // Neither "block_ff_dim" nor "intermediate_size": the published default width 12288, two
  // thirds of it adjusted (transformers builds w1 8192 wide here, whatever the hidden size).
  EXPECT_EQ(c.feedForwardDim(), 8192);
  EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_NO_THROW(c.validateModelConfiguration());
  json unadjusted = minimal;
  unadjusted["block_auto_adjust_ff_dim"] = false;
  EXPECT_EQ(LFM2Configuration::decode(unadjusted).feedForwardDim(), 12288);
  minimal["block_ff_dim"] = 1024;
  // Two thirds of 1024 is 682 after truncation, rounded up to the next multiple of 256: 768.
  EXPECT_EQ(LFM2Configuration::decode(minimal).feedForwardDim(), 768);
  // A written null multiplier leaves two thirds of the width as they are, not rounded up to 256.
  json unscaled = minimal;
  unscaled["block_ffn_dim_multiplier"] = nullptr;
  EXPECT_EQ(LFM2Configuration::decode(unscaled).feedForwardDim(), 682);
  // Encoding has to preserve the null multiplier. If it were dropped, the default would return on
  // the second decode and the width would become 768.
  EXPECT_EQ(LFM2Configuration::decode(LFM2Configuration::decode(unscaled).encode()).feedForwardDim(), 682);
  EXPECT_NO_THROW(LFM2Configuration::decode(unscaled).validateModelConfiguration());
  minimal["block_auto_adjust_ff_dim"] = false;
  EXPECT_EQ(LFM2Configuration::decode(minimal).feedForwardDim(), 1024);
  // The arguments are width, multiple, whether to adjust, and multiplier. Two thirds are taken
  // first, then the multiplier, then rounding up. So 8192 gives 5461, then 22 × 256 = 5632, and
  // 4096 with 1.3 gives 2730, then 3549, then 28 × 128 = 3584.
  EXPECT_EQ(lfm2AdjustedFeedForwardDim(12288, 256, true, 1.0f), 8192);
  EXPECT_EQ(lfm2AdjustedFeedForwardDim(10752, 256, true, 1.0f), 7168);
  EXPECT_EQ(lfm2AdjustedFeedForwardDim(8192, 256, true, 1.0f), 5632);
  EXPECT_EQ(lfm2AdjustedFeedForwardDim(12288, 256, true, 1.5f), 12288);
  EXPECT_EQ(lfm2AdjustedFeedForwardDim(4096, 128, true, 1.3f), 3584);

  json rope = lfm2TinyConfig();
  // The nested theta wins over the top-level one. A nested table without a theta, as below, falls
  // back to the top-level 10000.
  rope["rope_parameters"] = {{"rope_theta", 500000}};
  EXPECT_FLOAT_EQ(LFM2Configuration::decode(rope).ropeTheta, 500000.0f);
  rope["rope_parameters"] = {{"rope_type", "default"}};
  EXPECT_FLOAT_EQ(LFM2Configuration::decode(rope).ropeTheta, 10000.0f);

  // Absent keys: transformers' Lfm2Config defaults.
  const auto bare = LFM2Configuration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 2560},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 8},
                                    {"norm_eps", bare.normEps, 1e-5}});
  json mistyped = minimal;
  mistyped["hidden_size"] = "wide";
  EXPECT_THROW(LFM2Configuration::decode(mistyped), DecodingError);
}

TEST(LFM2, ConfigurationRefusals) {
  const std::string layouts = "full_attn_idxs and layer_types describe different layer layouts.";
  const std::string unique = "full_attn_idxs must contain unique layer indices in range.";
  const std::string positive = "LFM2 feed-forward dimensions, norm_eps, rope_theta, and block_ffn_dim_multiplier must "
                               "be positive; conv_L_cache must be at least 2.";
  struct Case {
    json changes;
    // Empty when the changed configuration must be accepted.
    std::string message;
  };
  // The accepted rows mark the edge of a rule: a "block_dim" equal to the hidden size, and indices
  // that agree with "layer_types". Indices {3, 1} are refused beside attention at 1 and 3, because
  // order is part of the layout. A written "block_ff_dim" of 0 is not replaced by
  // "intermediate_size". Rows about unique indices delete "layer_types" first, so that the
  // disagreement between the two keys is not what gets reported.
  const Case cases[] = {
      {{{"model_type", "lfm2_moe"}}, "LFM2Configuration requires model_type 'lfm2', received 'lfm2_moe'."},
      {{{"vocab_size", 0}}, "LFM2 dimensions and vocabulary size must be positive."},
      {{{"num_key_value_heads", 3}},
       "hidden_size must be divisible by num_attention_heads, which must be divisible by num_key_value_heads."},
      {{{"block_dim", 32}}, "block_dim (32) must match hidden_size (64) for residual connections."},
      {{{"block_dim", 64}}, ""},
      {{{"conv_L_cache", 1}}, positive},
      {{{"block_ff_dim", 0}, {"intermediate_size", 96}}, positive},
      {{{"norm_eps", 0}}, positive},
      {{{"max_position_embeddings", 0}}, "max_position_embeddings must be positive."},
      {{{"layer_types", {"conv", "conv", "full_attention"}}}, "layer_types contains 3 entries for 4 layers."},
      {{{"layer_types", {"conv", "sliding_attention", "conv", "conv"}}},
       "layer_types may contain only 'conv' and 'full_attention'."},
      {{{"full_attn_idxs", {1}}}, ""},
      {{{"full_attn_idxs", {3}}}, layouts},
      {{{"layer_types", {"conv", "full_attention", "conv", "full_attention"}}, {"full_attn_idxs", {3, 1}}}, layouts},
      {{{"layer_types", nullptr}, {"full_attn_idxs", {1, 1}}}, unique},
      {{{"layer_types", nullptr}, {"full_attn_idxs", {4}}}, unique},
      {{{"layer_types", nullptr}, {"full_attn_idxs", {-1}}}, unique},
      {{{"vocab_size", int64_t(1) << 40}}, "vocab_size × hidden_size is too large."},
      {{{"num_hidden_layers", int64_t(1) << 40}, {"layer_types", nullptr}},
       "num_hidden_layers is too large."},
  };
  for (const auto& c : cases) {
    json config = lfm2TinyConfig();
    config.merge_patch(c.changes);
    SCOPED_TRACE(config.dump());
    const std::string expected = c.message.empty() ? "(nothing thrown)" : "Invalid model configuration: " + c.message;
    // Decoding and validation sit in one callable, so a row holds whichever of the two refuses it.
    // Comparing the whole text also catches a configuration refused for another reason.
    EXPECT_EQ(testing::refusalText([&] { LFM2Configuration::decode(config).validateModelConfiguration(); }), expected);
    if (!c.message.empty()) {
      // Through the registry the same refusals must surface as the factory's error type, which
      // shows that creating a model runs the validation too.
      EXPECT_THROW(LLMTypeRegistry::shared().createModel(config.dump(), "lfm2"), ModelFactoryError);
    }
  }
  EXPECT_NE(dynamic_cast<LFM2Model*>(LLMTypeRegistry::shared().createModel(lfm2TinyConfig().dump(), "lfm2").get()), nullptr);
}

} // namespace
} // namespace pellucor
