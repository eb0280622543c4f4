// Zuruvod2's named kernels against the array operations they replace.
#include "Zuruvod2TestSupport.h"

#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorZuruvod2/Zuruvod2Attention.h"
#include "PellucorZuruvod2/Zuruvod2Blocks.h"
#include "PellucorZuruvod2/Zuruvod2Experts.h"
#include "PellucorZuruvod2/Zuruvod2Kernels.h"
#include "PellucorZuruvod2/Zuruvod2SlidingKVCache.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>

#include <map>

namespace pellucor {
namespace {

using tensor::Array;

/// Turns the kernel paths on or off for one scope.
struct KernelSwitch {
  explicit KernelSwitch(bool on) { setZuruvod2KernelsEnabled(on); }
  ~KernelSwitch() { setZuruvod2KernelsEnabled(true); }
};

Zuruvod2TextConfiguration kernelConfig() {
  auto text = testing::zuruvodTextConfig();
  text["head_dim"] = 32;
  text["sliding_window_size"] = 6;
  return Zuruvod2Configuration::decode(testing::zuruvodConfig(text)).textConfiguration;
}

std::shared_ptr<Zuruvod2Attention> randomAttention(const Zuruvod2TextConfiguration& config, bool sliding,
                                                   tensor::Dtype dtype) {
  auto attention = std::make_shared<Zuruvod2Attention>(config, sliding);
  tensor::random::seed(sliding ? 11 : 12);
  tensor::nn::ArrayMap random;
  for (auto& [key, w] : attention->parameters()) {
    Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f));
    if (key.find("l2_clip.scale") != std::string::npos) value = tensor::add(value, Array(1.0f));
    random[key] = tensor::asType(value, dtype);
  }
  attention->update(random);
  return attention;
}

struct Step {
  Array output, keyState, valueState;
};

/// A prompt of `prompt` tokens through the array path into `cache`, then one more token through
/// the decode step (kernels on) or the forward (kernels off).
Step promptThenStep(Zuruvod2Attention& attention, const std::vector<Array>& inputs, int64_t prompt,
                    const std::shared_ptr<KVCache>& cache, bool kernels) {
  auto slice = [&](int i, int64_t a, int64_t b) { return tensor::slice(inputs[size_t(i)], 1, a, b); };
  Zuruvod2DecodeMasks promptMasks;
  Zuruvod2Attention::Result head;
  {
    KernelSwitch off(false);
    head = attention(slice(0, 0, prompt), slice(1, 0, prompt), slice(2, 0, prompt), cache.get(), std::nullopt,
                     std::nullopt, std::nullopt, promptMasks);
  }
  Array ks = convolutionState(head.keyWindow, std::nullopt, 3), vs = convolutionState(head.valueWindow, std::nullopt, 3);
  const int64_t end = prompt + 1;
  if (kernels) {
    auto step = attention.decode(slice(0, prompt, end), slice(1, prompt, end), slice(2, prompt, end), *cache, ks, vs);
    return {step.output, step.keyState, step.valueState};
  }
  KernelSwitch off(false);
  Zuruvod2DecodeMasks masks;
  auto r = attention(slice(0, prompt, end), slice(1, prompt, end), slice(2, prompt, end), cache.get(), ks, vs,
                     std::nullopt, masks);
  return {r.output, convolutionState(r.keyWindow, std::nullopt, 3), convolutionState(r.valueWindow, std::nullopt, 3)};
}

float relativeDiff(const Array& a, const Array& b) {
  const float spread = tensor::max(tensor::abs(tensor::asType(b, tensor::float32))).item<float>();
  return testing::maxAbsDiff(tensor::asType(a, tensor::float32), tensor::asType(b, tensor::float32)) /
         std::max(spread, 1e-6f);
}

// The prologue, single-pass and split attention kernels give the forward's token: sliding and
// global layers, float32 and bfloat16, a sliding cache that has wrapped (ring order), and a
// global cache past 1024 keys (split and reduce).
TEST(Zuruvod2DecodeKernels, AttentionStepMatchesTheForward) {
  const auto config = kernelConfig();
  struct Case {
    const char* name;
    bool sliding;
    tensor::Dtype dtype;
    int64_t prompt;
    bool ring;
    float tolerance;
  };
  const Case cases[] = {
      {"sliding f32, plain cache", true, tensor::float32, 5, false, 1e-5f},
      {"sliding f32, wrapped ring", true, tensor::float32, 9, true, 1e-5f},
      {"global f32, three inputs", false, tensor::float32, 7, false, 1e-5f},
      {"global f32, split past 1024 keys", false, tensor::float32, 1100, false, 1e-5f},
      {"sliding bf16, wrapped ring", true, tensor::bfloat16, 9, true, 2e-2f},
      {"global bf16", false, tensor::bfloat16, 7, false, 2e-2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto attention = randomAttention(config, c.sliding, c.dtype);
    ASSERT_TRUE(attention->decodeKernelsFit());
    tensor::random::seed(21);
    std::vector<Array> inputs;
    for (int i = 0; i < 3; ++i) {
      Array x = tensor::asType(tensor::random::normal({2, c.prompt + 1, 64}), c.dtype);
      inputs.push_back(c.sliding && i > 0 ? inputs[0] : x);
    }
    auto makeCache = [&]() -> std::shared_ptr<KVCache> {
      if (c.ring) return std::make_shared<Zuruvod2SlidingKVCache>(config.slidingWindow);
      return std::make_shared<KVCacheSimple>();
    };
    auto kernelCache = makeCache(), arrayCache = makeCache();
    Step got = promptThenStep(*attention, inputs, c.prompt, kernelCache, true);
    Step want = promptThenStep(*attention, inputs, c.prompt, arrayCache, false);
    if (c.ring) ASSERT_TRUE(zuruvod2RingState(kernelCache.get(), config.slidingWindow).first);
    EXPECT_EQ(got.output.dtype(), c.dtype);
    EXPECT_EQ(got.output.shape(), want.output.shape());
    EXPECT_LT(relativeDiff(got.output, want.output), c.tolerance);
    // The next states are the old ones shifted by a row, the token's projections last.
    EXPECT_LT(relativeDiff(got.keyState, want.keyState), 1e-6f);
    EXPECT_LT(relativeDiff(got.valueState, want.valueState), 1e-6f);
    // Both caches took the same keys.
    auto kv = kernelCache->currentKeyValues(), av = arrayCache->currentKeyValues();
    ASSERT_TRUE(kv && av);
    EXPECT_LT(relativeDiff(kv->first, av->first), c.tolerance);
    EXPECT_LT(relativeDiff(kv->second, av->second), c.tolerance);
  }
}

// The forward hands a one-token chunk to the decode step only where the kernels fit: not with
// a padding mask, a quantized cache or a head size off the multiple of 32 (these give the
// array path's result because they run it).
TEST(Zuruvod2DecodeKernels, ForwardTakesTheStepOnlyWhereItFits) {
  auto config = kernelConfig();
  EXPECT_TRUE(Zuruvod2Attention(config, true).decodeKernelsFit());
  EXPECT_TRUE(Zuruvod2Attention::supportsDecode(nullptr));
  auto text = testing::zuruvodTextConfig(); // global head size 16, relative dimension 8
  EXPECT_FALSE(Zuruvod2Attention(Zuruvod2Configuration::decode(testing::zuruvodConfig(text)).textConfiguration, false)
                   .decodeKernelsFit());
  text["d_rel"] = 40;
  text["head_dim"] = 32;
  EXPECT_FALSE(Zuruvod2Attention(Zuruvod2Configuration::decode(testing::zuruvodConfig(text)).textConfiguration, false)
                   .decodeKernelsFit());
  text["d_rel"] = 8;
  text["sconv_kernel_size"] = 3;
  EXPECT_FALSE(Zuruvod2Attention(Zuruvod2Configuration::decode(testing::zuruvodConfig(text)).textConfiguration, true)
                   .decodeKernelsFit());

  // Through the forward, the kernel step equals the array path token for token.
  auto attention = randomAttention(config, false, tensor::float32);
  tensor::random::seed(3);
  Array x = tensor::random::normal({1, 6, 64});
  auto decodeAll = [&](bool kernels) {
    KernelSwitch s(kernels);
    auto cache = std::make_shared<KVCacheSimple>();
    std::optional<Array> ks, vs;
    std::vector<Array> outs;
    for (int64_t i = 0; i < 6; ++i) {
      Zuruvod2DecodeMasks masks;
      Array token = tensor::slice(x, 1, i, i + 1);
      auto r = (*attention)(token, token, token, cache.get(), ks, vs, std::nullopt, masks);
      ks = convolutionState(r.keyWindow, std::nullopt, 3), vs = convolutionState(r.valueWindow, std::nullopt, 3);
      outs.push_back(r.output);
    }
    return tensor::concatenate(outs, 1);
  };
  EXPECT_LT(relativeDiff(decodeAll(true), decodeAll(false)), 1e-5f);
}

// The prompt prologue and attention kernels give the array path's chunk: a sliding layer whose
// window cuts the chunk, chunks after cached keys, global layers (with the length temperature),
// float32 and bfloat16.
TEST(Zuruvod2Kernels, PromptAttentionMatchesTheArrayPath) {
  const auto config = kernelConfig();
  struct Case {
    const char* name;
    bool sliding;
    tensor::Dtype dtype;
    int64_t cached, chunk;
    float tolerance;
  };
  const Case cases[] = {
      {"sliding f32, no cache, window inside the chunk", true, tensor::float32, 0, 9, 1e-5f},
      {"sliding f32, after cached keys", true, tensor::float32, 3, 8, 1e-5f},
      {"global f32, after cached keys", false, tensor::float32, 5, 7, 1e-5f},
      {"global bf16, after cached keys", false, tensor::bfloat16, 5, 7, 2e-2f},
      {"sliding bf16, no cache", true, tensor::bfloat16, 0, 9, 2e-2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto attention = randomAttention(config, c.sliding, c.dtype);
    tensor::random::seed(31);
    Array x = tensor::asType(tensor::random::normal({2, c.cached + c.chunk, 64}), c.dtype);
    auto run = [&](bool kernels) {
      std::shared_ptr<KVCache> cache;
      std::optional<Array> ks, vs;
      if (c.cached > 0) {
        cache = std::make_shared<KVCacheSimple>();
        KernelSwitch off(false);
        Zuruvod2DecodeMasks masks;
        Array head = tensor::slice(x, 1, 0, c.cached);
        auto r = (*attention)(head, head, head, cache.get(), std::nullopt, std::nullopt, std::nullopt, masks);
        ks = convolutionState(r.keyWindow, std::nullopt, 3), vs = convolutionState(r.valueWindow, std::nullopt, 3);
      }
      KernelSwitch s(kernels);
      Zuruvod2DecodeMasks masks;
      Array chunk = tensor::slice(x, 1, c.cached, c.cached + c.chunk);
      return (*attention)(chunk, chunk, chunk, cache.get(), ks, vs, std::nullopt, masks).output;
    };
    Array got = run(true), want = run(false);
    EXPECT_EQ(got.dtype(), want.dtype());
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_LT(relativeDiff(got, want), c.tolerance);
  }
}

// The depth readout kernel: each query's softmax over the row's block summaries and its partial
// state, for one to several blocks and one, three or twelve queries.
TEST(Zuruvod2Kernels, DepthReadoutMatchesTheArrayPath) {
  tensor::random::seed(41);
  for (int64_t blocks : {1, 3}) {
    for (int64_t queries : {1, 3, 12}) {
      SCOPED_TRACE(std::to_string(blocks) + " blocks, " + std::to_string(queries) + " queries");
      Array stack = tensor::random::normal({blocks, 2, 5, 64});
      Array partial = tensor::random::normal({2, 5, 64});
      Array q = tensor::multiply(tensor::random::normal({queries, 64}), Array(2.0f));
      Array got, want;
      {
        KernelSwitch on(true);
        got = zuruvod2DepthReadout(stack, partial, q);
      }
      {
        KernelSwitch off(false);
        want = zuruvod2DepthReadout(stack, partial, q);
      }
      EXPECT_EQ(got.shape(), (tensor::Shape{2, 5, queries, 64}));
      EXPECT_LT(testing::maxAbsDiff(got, want), 1e-5f);
    }
  }
}

// The row convolution kernel against the short convolution plus the residual: with and without
// a carried state and a base, a chunk of two (its state reaches back into the old one) and of
// twenty, float32 and bfloat16.
TEST(Zuruvod2Kernels, RowConvolutionMatchesTheShortConvolution) {
  tensor::random::seed(51);
  Zuruvod2ShortConvolution convolution(48, 4);
  convolution.conv1d->weight = tensor::random::normal({48, 4, 1});
  for (auto dtype : {tensor::float32, tensor::bfloat16}) {
    for (int64_t l : {2, 20}) {
      for (bool withState : {false, true}) {
        for (bool withBase : {false, true}) {
          SCOPED_TRACE(std::to_string(l) + (withState ? " state" : "") + (withBase ? " base" : "") +
                       (dtype == tensor::bfloat16 ? " bf16" : ""));
          Array x = tensor::asType(tensor::random::normal({2, l, 48}), dtype);
          std::optional<Array> state, base;
          if (withState) state = tensor::asType(tensor::random::normal({2, 3, 48}), dtype);
          if (withBase) base = tensor::asType(tensor::random::normal({2, l, 48}), dtype);
          auto [y, window] = convolution(x, state, std::nullopt);
          Array want = tensor::asType(y, tensor::float32);
          if (base) want = tensor::add(want, tensor::asType(*base, tensor::float32));
          auto [got, next] = zuruvod2RowConvolution(x, state, convolution.conv1d->weight, base, tensor::float32);
          EXPECT_LT(testing::maxAbsDiff(got, want), dtype == tensor::float32 ? 1e-5f : 6e-2f);
          EXPECT_LT(testing::maxAbsDiff(tensor::asType(next, tensor::float32),
                                        tensor::asType(convolutionState(window, std::nullopt, 3), tensor::float32)),
                    1e-6f);
        }
      }
    }
  }
}

/// x / √(mean(x²) + eps) · weight over the last axis, in `dtype` (the RMS norm the kernels fold in).
Array weightedRms(const Array& x, const Array& weight, float eps, tensor::Dtype dtype) {
  return tensor::asType(tensor::fast::rmsNorm(tensor::asType(x, tensor::float32), weight, eps), dtype);
}

// The decoding depth mix against the array operations it fuses: the post-attention convolution
// and residual, the RMS statistics, the readout over the blocks and the normalised residual,
// and the readout norm (a row per query, or row 0 for all). Without base and convolution the
// residual is zero and adds nothing to the readout.
TEST(Zuruvod2DecodeKernels, DepthMixMatchesTheArrayPath) {
  struct Case {
    const char* name;
    bool base, convolution, norm, copy;
    int64_t blocks, queries, normRows;
    tensor::Dtype dtype;
    float tolerance;
  };
  const Case cases[] = {
      {"attention inputs: three queries, three norms", true, false, true, false, 2, 3, 3, tensor::float32, 1e-5f},
      {"sliding attention input: one query", true, false, true, false, 1, 1, 1, tensor::float32, 1e-5f},
      {"feed-forward: convolution, norm, float copy", true, true, true, true, 3, 1, 1, tensor::float32, 1e-5f},
      {"block boundary: convolution without base", false, true, true, true, 1, 1, 1, tensor::float32, 1e-5f},
      {"three queries, one norm row", true, false, true, false, 2, 3, 1, tensor::float32, 1e-5f},
      {"no base, no convolution", false, false, false, false, 2, 2, 1, tensor::float32, 1e-5f},
      {"bf16 feed-forward", true, true, true, true, 3, 1, 1, tensor::bfloat16, 2e-2f},
      {"bf16 readout without norm", true, true, false, false, 2, 3, 1, tensor::bfloat16, 1e-5f},
  };
  const int64_t rows = 2, d = 96;
  const float eps = 1e-5f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tensor::random::seed(71);
    Array blocks = tensor::random::normal({c.blocks, rows, d});
    Array base = tensor::asType(tensor::random::normal({rows, d}), c.dtype);
    Array x = tensor::asType(tensor::random::normal({rows, d}), c.dtype);
    Array state = tensor::asType(tensor::random::normal({rows, 3, d}), c.dtype);
    Array weight = tensor::multiply(tensor::random::normal({d, 4, 1}), Array(0.5f));
    Array queries = tensor::random::normal({c.queries, d});
    Array norm = tensor::add(tensor::multiply(tensor::random::normal({c.normRows, d}), Array(0.1f)), Array(1.0f));

    auto got = zuruvod2DepthMix(blocks, c.base ? std::optional<Array>(base) : std::nullopt,
                                c.convolution ? std::optional<Zuruvod2MixConvolution>({x, state, weight}) : std::nullopt,
                                queries, c.norm ? std::optional<Array>(norm) : std::nullopt, c.copy, eps);

    KernelSwitch off(false);
    Array residual = c.base ? tensor::asType(base, tensor::float32) : tensor::zeros({rows, d});
    std::optional<Array> nextState;
    if (c.convolution) {
      Zuruvod2ShortConvolution convolution(d, 4);
      convolution.conv1d->weight = weight;
      auto [y, window] = convolution(tensor::reshape(x, {rows, 1, d}), state, std::nullopt);
      residual = tensor::add(residual, tensor::asType(tensor::reshape(y, {rows, d}), tensor::float32));
      nextState = convolutionState(window, std::nullopt, 3);
    }
    Array normed = rmsNormalized(residual, eps);
    Array readout = zuruvod2DepthReadout(blocks, normed, queries);
    if (c.norm) {
      Array rowsOfWeight = c.normRows == 1 ? tensor::broadcastTo(norm, {c.queries, d}) : norm;
      readout = tensor::asType(
          tensor::multiply(rmsNormalized(readout, eps), tensor::asType(rowsOfWeight, tensor::float32)), c.dtype);
    }

    EXPECT_LT(testing::maxAbsDiff(got.residual, residual), 1e-5f);
    EXPECT_LT(testing::maxAbsDiff(got.normed, normed), 1e-5f);
    EXPECT_EQ(got.readout.dtype(), c.norm ? c.dtype : tensor::float32);
    EXPECT_EQ(got.readout.shape(), (tensor::Shape{rows, c.queries, d}));
    EXPECT_LT(relativeDiff(got.readout, readout), c.tolerance);
    ASSERT_EQ(got.readoutF32.has_value(), c.copy);
    if (c.copy) {
      EXPECT_EQ(testing::maxAbsDiff(*got.readoutF32, tensor::asType(got.readout, tensor::float32)), 0.0f);
    }
    ASSERT_EQ(got.state.has_value(), c.convolution);
    if (c.convolution) {
      EXPECT_EQ(got.state->dtype(), c.dtype);
      EXPECT_EQ(testing::maxAbsDiff(tensor::asType(*got.state, tensor::float32), tensor::asType(*nextState, tensor::float32)), 0.0f);
    }
    if (!c.base && !c.convolution) {
      EXPECT_EQ(tensor::max(tensor::abs(got.normed)).item<float>(), 0.0f);
    }
  }
}

// The message controllers of a decoding step (down, blend and norm kernels) and of a prompt chunk
// (pair and blend-norm kernels around the batched products) against the message gates followed
// by the layer's norms: three streams with their own or one shared input row, one stream, a
// width of two 256-channel chunks (the second partial), a controller width off the multiple of
// eight, bfloat16 controllers, and zero gates (the normalised input times the norm weight).
TEST(Zuruvod2DecodeKernels, MessageControllersMatchTheGates) {
  struct Case {
    const char* name;
    int64_t streams;
    bool shared;
    int64_t normRows;
    tensor::Dtype dtype;
    bool zeroGates;
    float tolerance;
  };
  const Case cases[] = {
      {"three streams, three norms", 3, false, 3, tensor::float32, false, 1e-5f},
      {"three streams sharing one input, one norm", 3, true, 1, tensor::float32, false, 1e-5f},
      {"one stream", 1, false, 1, tensor::float32, false, 1e-5f},
      {"bf16 controllers", 3, false, 3, tensor::bfloat16, false, 2e-2f},
      {"zero gates", 1, false, 1, tensor::float32, true, 1e-5f},
  };
  const int64_t d = 300, r = 5, rows = 3, m = 8, first = 4;
  const float eps = 1e-5f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tensor::random::seed(81);
    const int64_t s = c.streams;
    auto controller = [&](tensor::Shape shape) {
      Array w = tensor::multiply(tensor::random::normal(shape), Array(c.zeroGates ? 0.0f : 0.3f));
      return tensor::asType(w, c.dtype);
    };
    Array down = controller({s, r, 2 * d}), forget = controller({s, r, d}), gain = controller({s, r, d});
    Array inputs = tensor::random::normal({c.shared ? 1 : s, rows, d});
    Array messages = tensor::random::normal({rows, m, d});
    Array norm = tensor::add(tensor::multiply(tensor::random::normal({c.normRows, d}), Array(0.1f)), Array(1.0f));

    auto got = zuruvod2MessageControllers(inputs, messages, first, down, forget, gain, norm, eps, true);
    Array prompt = zuruvod2PromptMessages(tensor::transpose(inputs, {1, 0, 2}), messages, first, down, forget, gain,
                                          norm, eps);

    KernelSwitch off(false);
    auto pick = [](const Array& a, int64_t axis, int64_t i) { return tensor::squeeze(tensor::slice(a, int(axis), i, i + 1), int(axis)); };
    std::vector<Array> want;
    for (int64_t i = 0; i < s; ++i) {
      Zuruvod2MessageGate gate(d, r);
      gate.downProj->weight = pick(down, 0, i);
      gate.forgetProj->weight = tensor::transpose(pick(forget, 0, i));
      gate.gainProj->weight = tensor::transpose(pick(gain, 0, i));
      Array blended = gate(pick(inputs, 0, c.shared ? 0 : i), pick(messages, 1, first + i));
      want.push_back(weightedRms(blended, pick(norm, 0, c.normRows > 1 ? i : 0), eps, c.dtype));
    }
    Array expected = tensor::stack(want, 0);
    if (c.zeroGates) {
      Array plain = weightedRms(pick(inputs, 0, 0), pick(norm, 0, 0), eps, c.dtype);
      EXPECT_LT(relativeDiff(got.first, tensor::expandDims(plain, 0)), 1e-6f);
    }
    EXPECT_EQ(got.first.dtype(), c.dtype);
    EXPECT_EQ(got.first.shape(), (tensor::Shape{s, rows, d}));
    EXPECT_LT(relativeDiff(got.first, expected), c.tolerance);
    ASSERT_TRUE(got.second);
    EXPECT_EQ(testing::maxAbsDiff(*got.second, tensor::asType(got.first, tensor::float32)), 0.0f);
    EXPECT_EQ(prompt.dtype(), c.dtype);
    EXPECT_LT(relativeDiff(prompt, expected), c.tolerance);
  }
}

// The experts' decoding step against the weighted sum, the post-expert short convolution and
// the residual add: the fused gate-up and down kernels for few pairs (3 rows) in every expert
// format, the experts' outputs and the epilogue kernel for many (40 rows, sorted by expert),
// float32 and bfloat16.
TEST(Zuruvod2DecodeKernels, ExpertDecodeMatchesTheArrayPath) {
  auto text = testing::zuruvodTextConfig();
  text["n_routed_experts"] = 8;
  const auto config = Zuruvod2Configuration::decode(testing::zuruvodConfig(text)).textConfiguration;
  const int64_t e = 8, d = config.hiddenSize, i = config.intermediateSize, k = 2;
  struct Format {
    const char* name;
    Zuruvod2ExpertFormat format;
  };
  const Format formats[] = {{"nvfp4", {tensor::QuantizationMode::nvfp4, 4, 16, true}},
                            {"mxfp4", {tensor::QuantizationMode::mxfp4, 4, 32, false}},
                            {"affine", {tensor::QuantizationMode::affine, 4, 32, false}}};
  Zuruvod2ShortConvolution convolution(d, 4);
  tensor::random::seed(91);
  convolution.conv1d->weight = tensor::multiply(tensor::random::normal({d, 4, 1}), Array(0.5f));
  for (const Format& f : formats) {
    Zuruvod2Experts experts(config, f.format, f.format);
    tensor::nn::ArrayMap weights;
    testing::addExperts(weights, "gate_up_proj", e, 2 * i, d, f.format.mode);
    testing::addExperts(weights, "down_proj", e, d, i, f.format.mode);
    experts.update(weights);
    for (auto dtype : {tensor::float32, tensor::bfloat16}) {
      for (int64_t rows : {3, 40}) {
        SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(rows) + (dtype == tensor::bfloat16 ? " rows, bf16" : " rows"));
        Array u = tensor::asType(tensor::random::normal({rows, d}), dtype);
        std::vector<uint32_t> ids;
        for (int64_t row = 0; row < rows; ++row) ids.insert(ids.end(), {uint32_t(row % e), uint32_t((row * 3 + 1) % e)});
        Array indices(ids, {rows, k}, tensor::uint32);
        EXPECT_EQ(zuruvod2FusedExpertDecodeFits(experts.gateUpProj->tensors(), experts.downProj->tensors(), indices),
                  rows * k < 64);
        Array routing = tensor::softmax(tensor::random::normal({rows, k}), -1);
        Array residual = tensor::random::normal({rows, d});
        Array state = tensor::asType(tensor::random::normal({rows, 3, d}), dtype);
        auto [hidden, next] = experts.decode(u, indices, routing, residual, state, convolution.conv1d->weight);

        Array y = weightedExperts(experts(tensor::reshape(u, {rows, 1, d}), tensor::reshape(indices, {rows, 1, k})),
                                  tensor::reshape(routing, {rows, 1, k, 1}));
        auto [c, window] = convolution(y, state, std::nullopt);
        Array want = tensor::reshape(residualAdd(tensor::reshape(residual, {rows, 1, d}), c), {rows, d});
        EXPECT_EQ(hidden.dtype(), dtype);
        EXPECT_EQ(next.dtype(), dtype);
        EXPECT_LT(relativeDiff(hidden, want), dtype == tensor::float32 ? 1e-5f : 1e-2f);
        EXPECT_LT(relativeDiff(next, convolutionState(window, std::nullopt, 3)), dtype == tensor::float32 ? 1e-5f : 1e-2f);
      }
    }
  }
  // The gate-up kernel caps as the activation does: a negative cap as its magnitude, 0 not at all.
  {
    Zuruvod2Experts experts(config, formats[0].format, formats[0].format);
    tensor::nn::ArrayMap weights;
    testing::addExperts(weights, "gate_up_proj", e, 2 * i, d, formats[0].format.mode);
    testing::addExperts(weights, "down_proj", e, d, i, formats[0].format.mode);
    experts.update(weights);
    Array u = tensor::multiply(tensor::random::normal({3, d}), Array(4.0f));
    Array indices(std::vector<uint32_t>{0, 3, 1, 5, 2, 7}, {3, 2}, tensor::uint32);
    const auto gateUp = experts.gateUpProj->tensors();
    auto caps = [](float g, float up) { return Array(std::vector<float>{g, up}, {2}, tensor::float32); };
    Array h = gateUp.gatherProduct(tensor::reshape(u, {3, 1, 1, d}), indices, false);
    const int64_t width = h.shape(-1);
    Array gate = tensor::slice(h, -1, 0, width, 2), up = tensor::slice(h, -1, 1, width, 2);
    for (auto [g, upCap] : std::vector<std::pair<float, float>>{{-3, -2}, {0, 0}}) {
      SCOPED_TRACE(std::to_string(g) + " " + std::to_string(upCap));
      Array got = zuruvod2ExpertGateUp(u, gateUp, indices, caps(g, upCap));
      Array want = tensor::reshape(softcappedSwiGLU(g, upCap)(gate, up), got.shape());
      EXPECT_LT(relativeDiff(got, want), 1e-5f);
    }
    EXPECT_LT(relativeDiff(zuruvod2ExpertGateUp(u, gateUp, indices, caps(-3, -2)),
                           zuruvod2ExpertGateUp(u, gateUp, indices, caps(3, 2))), 1e-6f);
  }
  // Tensors the fused kernels do not read.
  Zuruvod2ExpertProjection nvfp4(e, d, 2 * i, {tensor::QuantizationMode::nvfp4, 4, 16, true});
  EXPECT_TRUE(nvfp4.tensors().supportsFusedDecode(d));
  EXPECT_FALSE(nvfp4.tensors().supportsFusedDecode(40));
  Zuruvod2ExpertProjection affine(e, d, 2 * i, {tensor::QuantizationMode::affine, 4, 32, false});
  auto withoutBiases = affine.tensors();
  withoutBiases.biases.reset();
  EXPECT_TRUE(affine.tensors().supportsFusedDecode(d));
  EXPECT_FALSE(withoutBiases.supportsFusedDecode(d));
  Zuruvod2ExpertProjection threeBits(e, d, 2 * i, {tensor::QuantizationMode::affine, 3, 32, false});
  EXPECT_FALSE(threeBits.tensors().supportsFusedDecode(d));
}

// A decoder layer hands a forward over to its one-token step only where the step fits: one
// token of float32 or bfloat16 (a float16 model stays on the general path), a visit cache, no
// padding mask and the kernels on; with messages too, whatever float type the controllers have.
TEST(Zuruvod2DecodeKernels, DecoderLayerHandsOverOnlyWhereTheStepFits) {
  auto text = testing::zuruvodTextConfig();
  text["head_dim"] = 32;
  auto model = testing::makeZuruvod(testing::zuruvodConfig(text));
  auto caches = model->newCache(GenerateParameters());
  const auto& layer = *model->languageModel->layers[1]; // a core layer: it has message gates
  ASSERT_EQ(model->languageModel->visits[1], 1);
  auto* cache = dynamic_cast<CacheList*>(caches[1].get());
  ASSERT_TRUE(cache);
  auto token = [](tensor::Dtype t, int64_t length = 1) { return tensor::zeros({1, length, 64}, t); };
  EXPECT_TRUE(layer.takesDecode(token(tensor::float32), cache, std::nullopt, std::nullopt));
  EXPECT_TRUE(layer.takesDecode(token(tensor::bfloat16), cache, std::nullopt, std::nullopt));
  EXPECT_FALSE(layer.takesDecode(token(tensor::float16), cache, std::nullopt, std::nullopt));
  EXPECT_FALSE(layer.takesDecode(token(tensor::float32, 2), cache, std::nullopt, std::nullopt));
  EXPECT_FALSE(layer.takesDecode(token(tensor::float32), nullptr, std::nullopt, std::nullopt));
  EXPECT_FALSE(layer.takesDecode(token(tensor::float32), cache, tensor::ones({1, 1}, tensor::bool_), std::nullopt));
  {
    KernelSwitch off(false);
    EXPECT_FALSE(layer.takesDecode(token(tensor::float32), cache, std::nullopt, std::nullopt));
  }
  const Zuruvod2DecoderLayer::Messages messages{tensor::zeros({1, 1, 8, 64}), 0};
  EXPECT_TRUE(layer.takesDecode(token(tensor::float32), cache, std::nullopt, messages));
  EXPECT_TRUE(layer.takesDecode(token(tensor::bfloat16), cache, std::nullopt, messages));
  EXPECT_FALSE(layer.takesDecode(token(tensor::float32), cache, std::nullopt,
                                 Zuruvod2DecoderLayer::Messages{tensor::zeros({1, 2, 8, 64}), 0}));
}

// The one-token decoder step (depth mixes, message controllers in the core's later passes, the
// attention step and the expert epilogue) against the array path through the whole looped model:
// the same greedy tokens and close logits, float32 and bfloat16.
TEST(Zuruvod2DecodeKernels, ModelDecodeMatchesTheArrayPath) {
  auto text = testing::zuruvodTextConfig();
  text["head_dim"] = 32;
  auto model = testing::loadZuruvod(testing::zuruvodWeights(*testing::makeZuruvod(testing::zuruvodConfig(text))),
                                    testing::zuruvodConfig(text));
  for (int variant = 0; variant < 3; ++variant) {
    const tensor::Dtype dtype = variant == 0 ? tensor::float32 : tensor::bfloat16;
    SCOPED_TRACE(variant == 0 ? "float32" : variant == 1 ? "bfloat16" : "bfloat16, 8-bit layers and message gates");
    if (variant == 2) {
      // Quantized gates: the stacked controllers hold their dequantized float32 weights.
      tensor::nn::quantize(*model, 32, 8);
      model->prepareInference();
    }
    if (variant == 1) {
      tensor::nn::ArrayMap cast;
      for (const auto& [path, w] : model->parameters())
        if (w.dtype() == tensor::float32 && path.find(".mlp.experts.") == std::string::npos)
          cast[path] = tensor::asType(w, dtype);
      model->update(cast, tensor::nn::Verify::noUnusedKeys);
      model->prepareInference();
    }
    Array prompt = testing::decoderTestTokens(80);
    auto generate = [&](bool kernels) {
      KernelSwitch s(kernels);
      auto caches = model->newCache(GenerateParameters());
      Array logits = model->forward(LMInput::Text{prompt, std::nullopt}, caches).logits;
      std::vector<int32_t> tokens;
      std::vector<Array> steps;
      for (int i = 0; i < 6; ++i) {
        Array last = tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1));
        tokens.push_back(int32_t(tensor::asType(tensor::argMax(tensor::reshape(tensor::asType(last, tensor::float32), {-1}), 0), tensor::int32).item<int32_t>()));
        logits = model->forward(LMInput::Text{Array(std::vector<int32_t>{tokens.back()}, {1, 1}), std::nullopt}, caches).logits;
        steps.push_back(logits);
      }
      return std::pair{tokens, tensor::concatenate(steps, 1)};
    };
    auto [gotTokens, got] = generate(true);
    auto [wantTokens, want] = generate(false);
    EXPECT_EQ(gotTokens, wantTokens);
    EXPECT_LT(relativeDiff(got, want), dtype == tensor::float32 ? 1e-4f : 3e-2f);
  }
  EXPECT_EQ(model->languageModel->layers[1]->messageControllers()->down.dtype(), tensor::float32);
}

// Routing: the K best biased sigmoid scores (ties to the lower expert), weighted by the
// unbiased scores normalised over the chosen ones, times the route scale.
TEST(Zuruvod2Kernels, ExpertRoutingMatchesTheArrayPath) {
  auto text = testing::zuruvodTextConfig();
  text["n_routed_experts"] = 16;
  text["num_experts_per_tok"] = 4;
  text["route_scale"] = 2.5;
  auto config = Zuruvod2Configuration::decode(testing::zuruvodConfig(text)).textConfiguration;
  Zuruvod2Router router(config);
  tensor::random::seed(8);
  router.weight = tensor::random::normal({16, 64});
  router.bias = tensor::multiply(tensor::random::normal({16}), Array(0.1f));
  Array x = tensor::random::normal({3, 5, 64});
  std::pair<Array, Array> got, want;
  {
    KernelSwitch on(true);
    got = router(x);
  }
  {
    KernelSwitch off(false);
    want = router(x);
  }
  ASSERT_EQ(got.first.shape(), (tensor::Shape{3, 5, 4}));
  EXPECT_EQ(got.first.dtype(), tensor::uint32);
  EXPECT_EQ(got.second.dtype(), tensor::float32);
  // The array path's order within a row is the partition's: compare per expert.
  const auto gi = got.first.toVector<uint32_t>(), wi = want.first.toVector<uint32_t>();
  const auto gw = got.second.toVector<float>(), ww = want.second.toVector<float>();
  for (size_t row = 0; row < 15; ++row) {
    std::map<uint32_t, float> a, b;
    for (size_t k = 0; k < 4; ++k) {
      a[gi[row * 4 + k]] = gw[row * 4 + k];
      b[wi[row * 4 + k]] = ww[row * 4 + k];
    }
    ASSERT_EQ(a.size(), 4u);
    for (const auto& [expert, weight] : b) {
      ASSERT_TRUE(a.count(expert)) << row;
      EXPECT_NEAR(a[expert], weight, 1e-6f);
    }
    // Chosen in order of the biased score.
    for (size_t k = 1; k < 4; ++k) EXPECT_NE(gi[row * 4 + k - 1], gi[row * 4 + k]);
  }
  // Equal biased scores go to the lower expert; the weight is the unbiased score.
  router.weight = tensor::zeros({16, 64});
  router.bias = tensor::zeros({16});
  auto tied = router(tensor::ones({1, 64}));
  EXPECT_EQ(tied.first.toVector<uint32_t>(), (std::vector<uint32_t>{0, 1, 2, 3}));
  for (float w : tied.second.toVector<float>()) EXPECT_NEAR(w, 2.5f / 4, 1e-6f);
}

} // namespace
} // namespace pellucor
