// The gpt-oss decoder on tiny random checkpoints: sliding and full layers with their caches,
// attention sinks, full forward against chunked prefill and decoding, quantized checkpoints, the
// fused and packed checkpoint layouts, the clamped activation, MXFP4 unpacking, message rendering.
#include "ExpertDecoderTestSupport.h"
#include "PublishedReference.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Tool/ToolCall.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/TurboQuantKVCache.h"
#include "PellucorCommon/KVCache/VarianceNormalizedKVCache.h"
#include "PellucorLLM/Models/GPTOSS.h"

#include <functional>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Three layers and no "layer_types": sliding, full, sliding; the window is shorter than the prompt.
json gptossTinyConfig() {
  // Four heads of width 16 make up the hidden size of 64, and two key/value heads serve two query
  // heads each. The YaRN map leaves out the beta and truncate keys.
  return json{{"model_type", "gpt_oss"},   {"num_hidden_layers", 3},  {"num_local_experts", 4},
              {"num_experts_per_tok", 2},  {"vocab_size", 80},        {"rms_norm_eps", 1e-5},
              {"hidden_size", 64},         {"intermediate_size", 32}, {"head_dim", 16},
              {"num_attention_heads", 4},  {"num_key_value_heads", 2}, {"sliding_window", 4},
              {"rope_scaling", {{"rope_type", "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 64}}}};
}

// The lambda holds its own copy of the config, so a caller may change or drop its json afterwards.
// Each call builds a fresh model, which lets one maker serve for writing a checkpoint and for
// loading it again.
testing::ModelMaker gptossMaker(const json& config) {
  return [config] { return std::make_shared<GPTOSSModel>(GPTOSSConfiguration::decode(config)); };
}

TEST(GPTOSS, IncrementalDecodingCachesSinksAndQuantization) {
  auto make = gptossMaker(gptossTinyConfig());
  // The returned map holds the tensors under the model's own parameter names. The three lookups
  // below pin names that a plain attention or expert layer would not have: the sinks, the router
  // bias and the expert biases.
  auto stacked = testing::writeRandomCheckpoint(make, "gptoss.safetensors", 31);
  EXPECT_TRUE(stacked.count("model.layers.0.self_attn.sinks"));
  EXPECT_TRUE(stacked.count("model.layers.0.mlp.router.bias"));
  EXPECT_TRUE(stacked.count("model.layers.0.mlp.experts.down_proj.bias"));
  auto model = testing::loadCheckpoint(make, "gptoss.safetensors");
  auto caches = model->newCache(GenerateParameters());
  // An assertion rather than an expectation, because the next lines index the list. Layers 0 and 2
  // slide and need a rotating cache; layer 1 attends to the whole past, so a rotating cache there
  // would lose tokens.
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_NE(dynamic_cast<RotatingKVCache*>(caches[0].get()), nullptr);
  EXPECT_EQ(dynamic_cast<RotatingKVCache*>(caches[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<RotatingKVCache*>(caches[2].get()), nullptr);

  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "gptoss");
  // A cast to a reference throws when the loaded model has another type, so the lines below cannot
  // run on a null pointer.
  auto& gpt = dynamic_cast<GPTOSSModel&>(*model);
  tensor::random::seed(2);
  // With two of four experts chosen per token, 40 tokens give 80 token and expert pairs, about 20
  // an expert. That mixes tokens within an expert's batch, so a result scattered back to the wrong
  // token would differ from the loop.
  testing::expectBlockMatchesPerTokenLoop(*gpt.model->layers[1]->sparse, tensor::random::normal({1, 40, 64}));

  // The sinks take part in the softmax.
  Array before = testing::fullLogits(*model, ids);
  // The reference changes the live model, so the logits to compare with have to be taken before
  // this point.
  auto& attention = dynamic_cast<SinkAttention&>(*gpt.model->layers[1]->attention);
  // One value per attention head. A sink of 3 adds e^3, about 20, to a head's softmax denominator:
  // a single token scoring 0 would fall from weight 1 to about 1/21.
  attention.sinks = tensor::full({4}, Array(3.0f));
  EXPECT_GT(testing::maxAbsDiff(before, testing::fullLogits(*model, ids)), 1e-3f);
}

// transformers' gpt-oss on the same weights (fixtures/make_gpt_oss_reference.py), loaded from a
// checkpoint in transformers' unpacked layout (fused experts stored [experts, in, out]): sinks,
// YaRN with the exact correction range, a window shorter than the prompt, the clamped activation.
TEST(GPTOSS, LogitsAreThePublishedModels) { testing::expectPublishedLogits("gpt-oss-reference.json"); }

// The random checkpoint is rewritten under the published names and has to give the same logits as
// its source. A second part checks the packed layout by names, shapes and types only.
TEST(GPTOSS, FusedAndPackedCheckpointLayouts) {
  auto make = gptossMaker(gptossTinyConfig());
  auto stacked = testing::writeRandomCheckpoint(make, "gptoss-fused-src.safetensors", 32);
  auto reference = testing::loadCheckpoint(make, "gptoss-fused-src.safetensors");
  // The published names: fused gate/up rows interleaved, projections without ".weight".
  tensor::nn::ArrayMap fused;
  for (const auto& [key, value] : stacked) {
    // The 8 is the length of "experts.", so the prefix ends just after it. For a key without that
    // text, npos + 8 wraps round to 7 and the prefix is a meaningless cut, which is harmless
    // because the last branch uses the whole key.
    const std::string prefix = key.substr(0, key.find("experts.") + 8);
    // The gate entry drives the merge and fetches its up partner from the source map, so each pair
    // is written once.
    if (key.find("experts.gate_proj.") != std::string::npos) {
      const bool bias = key.find(".bias") != std::string::npos;
      Array up = stacked.at(prefix + (bias ? "up_proj.bias" : "up_proj.weight"));
      // Stacking on a new axis right after the rows is what interleaves them. A gate weight [4,
      // 32, 64] and its partner give [4, 32, 2, 64], and flattening to [4, 64, 64] yields the rows
      // g0, u0, g1, u1 and so on. Biases [4, 32] go through [4, 32, 2] to [4, 64]. Plain
      // concatenation would put all gate rows first, which is another layout.
      Array both = tensor::stack({value, up}, bias ? -1 : -2); // [.., I, 2(, H)] interleaves
      tensor::Shape shape = value.shape();
      // The row axis doubles from 32 to 64: it is the last axis of a bias and the one before last
      // of a weight.
      shape[shape.size() - (bias ? 1 : 2)] *= 2;
      if (!bias) both = tensor::reshape(tensor::stack({value, up}, -2), shape);
      else both = tensor::reshape(both, shape);
      fused[prefix + (bias ? "gate_up_proj_bias" : "gate_up_proj")] = both;
    } else if (key.find("experts.up_proj.") != std::string::npos) {
      // These rows already went into the fused tensor with their gate partner; copying them too
      // would leave both layouts in one file.
      continue;
    } else if (key.find("experts.down_proj.weight") != std::string::npos) {
      // The down projection has no partner, so its values stay as they are and only the name
      // changes.
      fused[prefix + "down_proj"] = value;
    } else if (key.find("experts.down_proj.bias") != std::string::npos) {
      fused[prefix + "down_proj_bias"] = value;
    } else {
      // Everything outside the three expert projections, such as the sinks and the router, keeps
      // its name in both layouts.
      fused[key] = value;
    }
  }
  tensor::saveSafetensors(testing::decoderScratch("gptoss-fused.safetensors"), fused);
  // The same maker expects separate gate and up parameters, so loading has to split the
  // interleaved rows.
  auto loaded = testing::loadCheckpoint(make, "gptoss-fused.safetensors");
  Array ids = testing::decoderTestTokens(80);
  // The activation treats gate and up differently, so swapped or wrongly split rows would show in
  // the logits.
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), testing::fullLogits(*reference, ids)), 1e-5f);

  // Packed experts: blocks and scales become dense bfloat16 tensors under the model's names.
  GPTOSSModel model(GPTOSSConfiguration::decode(gptossTinyConfig()));
  // A block of 16 bytes holds 32 four-bit codes, so two blocks make a row of 64 inputs and one
  // block a row of 32. The 64 gate_up rows are 32 gate and 32 up rows. Each block has one scale
  // byte, and 127 stands for 2^0, which leaves the codes unscaled. Layer 1 has blocks but no
  // scales, to show what happens to an incomplete pair.
  tensor::nn::ArrayMap packed{
      {"model.layers.0.mlp.experts.gate_up_proj_blocks", tensor::zeros({4, 64, 2, 16}, tensor::uint8)},
      {"model.layers.0.mlp.experts.gate_up_proj_scales", tensor::full({4, 64, 2}, Array(127, tensor::uint8))},
      {"model.layers.0.mlp.experts.down_proj_blocks", tensor::zeros({4, 64, 1, 16}, tensor::uint8)},
      {"model.layers.0.mlp.experts.down_proj_scales", tensor::full({4, 64, 1}, Array(127, tensor::uint8))},
      {"model.layers.0.mlp.experts.gate_up_proj_bias", tensor::zeros({4, 64})},
      {"model.layers.0.mlp.experts.down_proj_bias", tensor::zeros({4, 64})},
      {"model.layers.1.mlp.experts.down_proj_blocks", tensor::zeros({4, 64, 1, 16}, tensor::uint8)},
      {"lm_head.weight", tensor::zeros({80, 64})}};
  auto sanitized = model.sanitize(packed);
  std::vector<std::string> names;
  // The expected list is in alphabetical order, so the comparison relies on the map being walked
  // by key.
  for (const auto& [key, value] : sanitized) names.push_back(key);
  // Nothing from layer 1 appears: blocks without scales cannot be unpacked and are dropped. The
  // output head passes through under its own name.
  EXPECT_EQ(names, (std::vector<std::string>{"lm_head.weight", "model.layers.0.mlp.experts.down_proj.bias",
                                             "model.layers.0.mlp.experts.down_proj.weight",
                                             "model.layers.0.mlp.experts.gate_proj.bias",
                                             "model.layers.0.mlp.experts.gate_proj.weight",
                                             "model.layers.0.mlp.experts.up_proj.bias",
                                             "model.layers.0.mlp.experts.up_proj.weight"}));
  // Half of the 64 fused rows, with the full 64 inputs from two blocks.
  EXPECT_EQ(sanitized.at("model.layers.0.mlp.experts.gate_proj.weight").shape(), (tensor::Shape{4, 32, 64}));
  EXPECT_EQ(sanitized.at("model.layers.0.mlp.experts.gate_proj.weight").dtype(), tensor::bfloat16);
  EXPECT_EQ(sanitized.at("model.layers.0.mlp.experts.down_proj.weight").shape(), (tensor::Shape{4, 64, 32}));
  // A checkpoint already in this layout passes unchanged.
  EXPECT_EQ(model.sanitize(stacked).size(), stacked.size());
}

// The published checkpoints ask for the exact YaRN correction range ("truncate": false); the
// periods of the dimensions inside it differ from the range widened to whole dimensions. Values
// from the published rotary initialisation (head_dim 64, theta 150000, factor 32, 4096 positions).
TEST(GPTOSS, YarnCorrectionRangeFollowsTruncate) {
  json config = gptossTinyConfig();
  // Four heads of width 64 need a hidden size of 256 to stay consistent, and a head width of 64
  // gives 32 rotary periods.
  config["head_dim"] = 64, config["hidden_size"] = 256;
  // Builds a whole model and reads the periods from its first attention layer, so decoding and
  // construction are both covered. A null argument leaves the key out, which is not the same as
  // writing false. The captured config is changed, but each call replaces the entire rope map.
  auto periods = [&](json truncate) {
    json scaling{{"rope_type", "yarn"}, {"factor", 32.0}, {"beta_fast", 32.0}, {"beta_slow", 1.0},
                 {"original_max_position_embeddings", 4096}};
    if (!truncate.is_null()) scaling["truncate"] = truncate;
    config["rope_scaling"] = scaling;
    GPTOSSModel model(GPTOSSConfiguration::decode(config));
    auto& attention = dynamic_cast<SinkAttention&>(*model.model->layers[0]->attention);
    return dynamic_cast<YarnRoPE&>(*attention.shape.rope).freqs.toVector<float>();
  };
  struct Case {
    json truncate;
    std::vector<float> periods; // dimensions 7, 9, 12, 17, 18
  };
  // The exact correction range runs from about 8.09 to 17.40 and the widened one from 8 to 18.
  // Dimension 7 lies below both and keeps 150000^(14/64) = 13.56; dimension 18 lies past both or
  // on the edge and gets the full factor, 150000^(36/64) · 32 = 26103.65. The three between them
  // tell the ranges apart, most clearly dimension 17. A map without the key behaves as truncate
  // true.
  for (const Case& c : std::vector<Case>{{false, {13.56032f, 31.54007f, 147.16792f, 7732.834f, 26103.654f}},
                                         {true, {13.56032f, 31.62480f, 142.53717f, 4386.969f, 26103.654f}},
                                         {nullptr, {13.56032f, 31.62480f, 142.53717f, 4386.969f, 26103.654f}}}) {
    auto f = periods(c.truncate);
    ASSERT_EQ(f.size(), 32u);
    size_t i = 0;
    // The ratio is compared because the periods span three orders of magnitude, where one absolute
    // tolerance would be too loose at one end or too strict at the other.
    for (size_t j : {7, 9, 12, 17, 18}) EXPECT_NEAR(f[j] / c.periods[i++], 1.0f, 2e-5f) << c.truncate << " " << j;
  }
}

// Every cache kind attends with the sinks, as a plain cache does: a prompt that fills a tile, one
// decoding step (which packs a TurboQuant cache) and a short chunk over the packed form.
TEST(GPTOSS, EveryCacheKindKeepsTheSinks) {
  json config = gptossTinyConfig();
  // The base width of 16 is less than one quantization group of 32 values, so these caches could
  // not hold it.
  config["head_dim"] = 64;
  GPTOSSModel model(GPTOSSConfiguration::decode(config));
  // Layer 1 is the full attention layer. It is called directly, without the rest of the model, and
  // its weights stay the same through all runs, so differences come from the cache or the sinks.
  auto& attention = dynamic_cast<SinkAttention&>(*model.model->layers[1]->attention);
  // One value per head, all different, so a cache path that mixed up heads or used one sink for
  // all would show.
  const Array sinks(std::vector<float>{3.0f, -1.0f, 2.0f, 4.0f}, {4});
  tensor::random::seed(4);
  const std::vector<Array> chunks = {tensor::random::normal({1, 40, 64}), tensor::random::normal({1, 1, 64}),
                                     tensor::random::normal({1, 3, 64})};
  // Feeds the chunks in order through one cache, which then holds 40, 41 and 44 positions. The
  // cache must be empty at the start, so every run needs its own. The sinks are set again each
  // time because an earlier run may have left others.
  auto run = [&](KVCache& cache, const Array& withSinks) {
    attention.sinks = withSinks;
    std::vector<Array> outs;
    for (const auto& x : chunks) outs.push_back(attention(x, MaskMode::causal(), &cache));
    return outs;
  };
  KVCacheSimple plain, unsunk;
  const auto expected = run(plain, sinks);
  // e^-10000 underflows to zero in float, so these sinks take no weight and the run gives
  // attention without sinks.
  const auto withoutSinks = run(unsunk, tensor::full({4}, Array(-1e4f)));
  struct Case {
    const char* name;
    std::function<std::shared_ptr<KVCache>()> make;
  };
  const std::vector<Case> cases = {
      {"affine", [] { return std::make_shared<QuantizedKVCache>(32, 8); }},
      {"turbo raw keys", [] { return std::make_shared<TurboQuantKVCache>(8, 0, 8, 42, 64); }},
      {"turbo affine keys", [] { return std::make_shared<TurboQuantKVCache>(8, 8, 8, 42, 64); }},
      {"turbo codebook keys", [] { return std::make_shared<TurboQuantKVCache>(6, 6, 6, 42, 64); }},
      {"variance-normalised", [] { return std::make_shared<VarianceNormalizedKVCache>(32, 8, 8, 8); }},
  };
  for (const auto& c : cases) {
    auto cache = c.make();
    const auto got = run(*cache, sinks);
    for (size_t i = 0; i < chunks.size(); ++i) {
      // The tolerance is a fifth of what the sinks change in this chunk: if they move the output
      // by 0.5, quantization may move it by less than 0.1. A cache that ignored the sinks would be
      // off by about the whole effect. Should the sinks have no effect at all, the strict
      // comparison fails instead of passing for nothing.
      const float sinkEffect = testing::maxAbsDiff(withoutSinks[i], expected[i]);
      EXPECT_LT(testing::maxAbsDiff(got[i], expected[i]), 0.2f * sinkEffect) << c.name << ", chunk " << i;
    }
  }
}

// Absent keys: transformers' GptOssConfig defaults, its YaRN map among them; a map written as
// transformers 5 writes it ("rope_parameters", the base inside) is read as one.
TEST(GPTOSS, ConfigurationDefaults) {
  const auto bare = GPTOSSConfiguration::decode(json::object());
  EXPECT_EQ(bare.modelType, "gpt_oss");
  testing::expectPublishedDefaults({{"num_hidden_layers", double(bare.hiddenLayers), 36},
                                    {"num_local_experts", double(bare.localExperts), 128},
                                    {"num_experts_per_tok", double(bare.expertsPerToken), 4},
                                    {"vocab_size", double(bare.vocabularySize), 201088},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"hidden_size", double(bare.hiddenSize), 2880},
                                    {"intermediate_size", double(bare.intermediateSize), 2880},
                                    {"head_dim", double(bare.headDim), 64},
                                    {"num_attention_heads", double(bare.attentionHeads), 64},
                                    {"num_key_value_heads", double(bare.kvHeads), 8},
                                    {"sliding_window", double(bare.slidingWindow), 128},
                                    {"rope_theta", bare.ropeTheta, 150000},
                                    {"swiglu_alpha", bare.swigluAlpha, 1.702},
                                    {"swiglu_limit", bare.swigluLimit, 7.0}});
  // The lookups below dereference the optional map, so a missing one has to stop the test here.
  ASSERT_TRUE(bare.ropeScaling);
  // Returns -1 for a key that is absent or not a number. For truncate this matters: a written
  // false reads as 0, a missing key as -1.
  const auto scale = [&](const GPTOSSConfiguration& c, const char* key) {
    return c.ropeScaling->count(key) ? c.ropeScaling->at(key).asFloat().value_or(-1.0f) : -1.0f;
  };
  testing::expectPublishedDefaults({{"factor", scale(bare, "factor"), 32},
                                    {"beta_fast", scale(bare, "beta_fast"), 32},
                                    {"beta_slow", scale(bare, "beta_slow"), 1},
                                    {"truncate", scale(bare, "truncate"), 0},
                                    {"original_max_position_embeddings", scale(bare, "original_max_position_embeddings"), 4096}});
  // The attention projections are biased unless "attention_bias" says otherwise.
  EXPECT_TRUE(bare.attentionBias);
  // Without the bias the parameter is not there at all, rather than being zero.
  for (const bool bias : {true, false}) {
    json config = gptossTinyConfig();
    config["attention_bias"] = bias;
    const auto weights = GPTOSSModel(GPTOSSConfiguration::decode(config)).parameters();
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "o_proj"})
      EXPECT_EQ(weights.count(std::string("model.layers.0.self_attn.") + projection + ".bias"), bias ? 1u : 0u)
          << projection;
  }
  json nullMap = json::object();
  // A null here means the same as an absent key, so the default YaRN map still applies.
  nullMap["rope_scaling"] = nullptr, nullMap["layer_types"] = nullptr;
  EXPECT_EQ(GPTOSSConfiguration::decode(nullMap).encode(), bare.encode());

  // A map without the pretraining length takes the position limit; transformers 5's spelling.
  json parameters{{"rope_parameters", {{"rope_type", "yarn"}, {"factor", 4.0}, {"rope_theta", 1000.0}}},
                  {"max_position_embeddings", 512}};
  const auto written = GPTOSSConfiguration::decode(parameters);
  // The base inside the map wins over the default of 150000.
  EXPECT_EQ(written.ropeTheta, 1000.0f);
  EXPECT_EQ(scale(written, "factor"), 4.0f);
  EXPECT_EQ(scale(written, "original_max_position_embeddings"), 512.0f);
  // A written map is not filled up from the default one: the truncate key stays absent, and the
  // correction range is then the widened one.
  EXPECT_EQ(scale(written, "truncate"), -1.0f);

  // A window written null leaves the sliding layers unbounded, which transformers refuses to run.
  json nullWindow = gptossTinyConfig();
  nullWindow["sliding_window"] = nullptr;
  // Here null differs from an absent key, which would give 128. The reported path must name the
  // key at fault.
  EXPECT_EQ(testing::decodingErrorPath([&] { GPTOSSConfiguration::decode(nullWindow); }), "sliding_window");
}

TEST(GPTOSS, ActivationUnpackingAndMessages) {
  // The second argument is the gate. The result is gate · sigmoid(1.702 · gate) · (linear + 1), so
  // the first pair gives 7 · sigmoid(11.9) · 1. The gate is clipped from above only: a gate of -50
  // clipped to -7 would leave about 3e-4 and fail the third check.
  auto v = clampedSwiglu(Array(std::vector<float>{0.0f, 9.0f, -9.0f}, {3}), Array(std::vector<float>{10.0f, 1.0f, -50.0f}, {3}))
               .toVector<float>();
  EXPECT_NEAR(v[0], 7.0f / (1.0f + std::exp(-1.702f * 7.0f)), 1e-5f); // gate clipped to 7
  EXPECT_NEAR(v[1], 1.0f / (1.0f + std::exp(-1.702f)) * 8.0f, 1e-5f);  // linear clipped to 7
  EXPECT_NEAR(v[2], 0.0f, 1e-5f);                                      // far negative gate

  // The low half of a byte comes first, so the codes are 1, 2, 15 and 9, meaning 0.5, 1, -6 and
  // -0.5. The scale byte 128 doubles them.
  Array blocks(std::vector<uint8_t>{0x21, 0x9F}, {1, 2});
  Array scales(std::vector<uint8_t>{128}, {1});
  EXPECT_EQ(convertMoePackedTensors(tensor::reshape(blocks, {1, 1, 2}), tensor::reshape(scales, {1, 1}))
                .toVector<float>(),
            (std::vector<float>{1.0f, 2.0f, -12.0f, -1.0f}));
  // The scales must have the shape of the blocks without the last axis; [2, 2] does not fit [2, 3,
  // 4].
  EXPECT_THROW(convertMoePackedTensors(tensor::zeros({2, 3, 4}, tensor::uint8), tensor::zeros({2, 2}, tensor::uint8)),
               tensor::nn::ModuleError);
  // Every code under the extreme scale bytes, as transformers 5.27's convert_moe_packed_tensors
  // gives them (ldexp of the code by byte − 127): under 255 a zero code stays zero and ±0.5 is
  // ±2^127; under 0 the values are 2^-127 times the codes.
  std::vector<uint8_t> everyCode;
  // Byte 0 is 0x10 and byte 7 is 0xFE, then the codes start over. Each row so holds the codes 0 to
  // 15 in order, twice, and the four rows differ only in their scale byte.
  for (int row = 0; row < 4; ++row)
    for (int k = 0; k < 16; ++k) everyCode.push_back(uint8_t((2 * k) % 16 | ((2 * k + 1) % 16) << 4));
  const Array extremes = convertMoePackedTensors(Array(everyCode, {4, 1, 16}), Array(std::vector<uint8_t>{255, 254, 127, 0}, {4, 1}));
  ASSERT_EQ(extremes.shape(), (tensor::Shape{4, 32}));
  const auto got = tensor::asType(extremes, tensor::float32).toVector<float>();
  const float inf = std::numeric_limits<float>::infinity(), big = std::ldexp(1.0f, 127);
  const std::vector<float> codes{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  // Under byte 255 the scale 2^128 is itself beyond float range. Multiplying by it as a float
  // would turn zero into NaN and 0.5 into infinity, so the exponent has to be applied to the code.
  // Under byte 0 the values below 2 are subnormal and would vanish if flushed to zero.
  const std::vector<std::vector<float>> positive{{0.0f, big, inf, inf, inf, inf, inf, inf},
                                                 {0.0f, big / 2, big, 1.5f * big, inf, inf, inf, inf},
                                                 codes,
                                                 {0.0f, 2.938735877055719e-39f, 5.877471754111438e-39f, 8.816207631167156e-39f,
                                                  1.1754943508222875e-38f, 1.7632415262334313e-38f, 2.350988701644575e-38f,
                                                  3.5264830524668625e-38f}};
  for (size_t row = 0; row < 4; ++row)
    for (size_t i = 0; i < 16; ++i) {
      // Codes 8 to 15 are the negatives of 0 to 7. Rows are 32 wide, and their second half repeats
      // the first, so 16 columns cover every code.
      const float expected = i < 8 ? positive[row][i] : -positive[row][i - 8];
      EXPECT_EQ(got[row * 32 + i], expected) << "row " << row << ", code " << i;
      // Code 8 is negative zero, which compares equal to zero, so the sign needs a check of its
      // own.
      EXPECT_EQ(std::signbit(got[row * 32 + i]), i >= 8) << "row " << row << ", code " << i;
    }

  GPTOSSMessageGenerator generator;
  Chat::Message assistant;
  assistant.role = Chat::Role::assistant;
  assistant.content = "ok";
  assistant.reasoning = "thinking";
  // Three calls go in and one may come out: the rendered message keeps the first and drops the
  // others.
  assistant.tool = Chat::ToolAttachment::calls({ToolCall(ToolCall::Function("a", {})), ToolCall(ToolCall::Function("b", {})),
                                                ToolCall(ToolCall::Function("c", {}))});
  auto rendered = generator.generate(std::vector<Chat::Message>{Chat::Message::user("hi"), assistant});
  ASSERT_EQ(rendered.size(), 2u);
  // The message does carry reasoning, so its absence under this key is the generator's doing.
  EXPECT_FALSE(rendered[1].contains("reasoning_content"));
  ASSERT_EQ(rendered[1]["tool_calls"].size(), 1u);
  EXPECT_EQ(rendered[1]["tool_calls"][0]["function"]["name"], "a");

  auto c = GPTOSSConfiguration::decode(gptossTinyConfig());
  EXPECT_EQ(c.ropeTheta, 150000.0f);
  EXPECT_EQ(c.effectiveLayerTypes(), (std::vector<std::string>{"sliding_attention", "full_attention", "sliding_attention"}));
  // Decoding what was encoded must lose nothing, including the layer types derived from the layer
  // count.
  EXPECT_EQ(GPTOSSConfiguration::decode(c.encode()).encode(), c.encode());
  json bad = gptossTinyConfig();
  // One entry for three layers. The refusal has to name the key.
  bad["layer_types"] = {"full_attention"};
  EXPECT_NE(testing::refusalText([&] { GPTOSSConfiguration::decode(bad); }).find("layer_types"), std::string::npos);
  // The registry takes the config as JSON text and picks the class by the type string. No weights
  // are loaded, since the tool call format depends on the model type alone.
  auto created = LLMTypeRegistry::shared().createModel(gptossTinyConfig().dump(), "gpt_oss");
  EXPECT_EQ(created->toolCallFormat(), ToolCallFormat::gptOSS);
}

} // namespace
} // namespace pellucor
