// The Qwen 3.5 hybrid decoder on tiny random checkpoints: full forward against chunked prefill
// and decoding (delta-net recurrent and convolution states carried between chunks), quantized
// checkpoints, the expert variant, the mixer against a per-token recurrence, checkpoint
// preparation of the published layout and configuration decoding and refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/GatedDelta.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Qwen35.h"
#include "PellucorLLM/Models/Qwen35MoE.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/nn/Gradients.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Four layers, full attention every second one: linear, full, linear, full.
json qwen35TinyConfig(bool tied, int64_t experts = 0) {
  // Queries and keys take 2 heads of 32 and values 4 heads of 16, 64 wide apiece, so the mixer's
  // convolution runs over 64 + 64 + 64 = 192 channels and, with 4 taps, carries 3 past inputs. The
  // literal state shapes in the tests below, such as {1, 3, 192} and {1, 4, 16, 32}, follow from
  // these values and must change with them.
  json j{{"model_type", "qwen3_5_text"}, {"hidden_size", 64},           {"num_hidden_layers", 4},
         {"intermediate_size", 96},      {"num_attention_heads", 4},     {"num_key_value_heads", 2},
         {"head_dim", 16},               {"linear_num_value_heads", 4},  {"linear_num_key_heads", 2},
         {"linear_key_head_dim", 32},    {"linear_value_head_dim", 16},  {"linear_conv_kernel_dim", 4},
         {"vocab_size", 80},             {"full_attention_interval", 2}, {"tie_word_embeddings", tied},
         {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.5}}}};
  // With no experts the keys stay absent instead of being written as zero, so decoding falls back
  // to the dense defaults.
  if (experts > 0) {
    j["num_experts"] = experts;
    j["num_experts_per_tok"] = 2;
    j["moe_intermediate_size"] = 32;
    j["shared_expert_intermediate_size"] = 64;
  }
  return j;
}

// The configuration is copied into the closure, so the maker can outlive its argument and build
// several equal models. Decoding happens when the maker is called, which means a bad configuration
// throws there and not here.
testing::ModelMaker qwen35Maker(const json& config) {
  return [config] { return std::make_shared<Qwen35TextModel>(Qwen35TextConfiguration::decode(config)); };
}

TEST(Qwen35, FullForwardMatchesChunkedPrefillAndDecoding) {
  struct Case {
    bool tied;
    int64_t experts;
    const char* file;
  };
  // The variants differ in where the logits come from (own head or embedding table) and in the
  // feed-forward part (dense or 4 experts with 2 chosen per token).
  for (const Case& c : {Case{false, 0, "qwen35-dense"}, Case{true, 0, "qwen35-tied"}, Case{false, 4, "qwen35-moe"}}) {
    SCOPED_TRACE(c.file);
    auto make = qwen35Maker(qwen35TinyConfig(c.tied, c.experts));
    testing::writeRandomCheckpoint(make, std::string(c.file) + ".safetensors", 11);
    auto model = testing::loadCheckpoint(make, std::string(c.file) + ".safetensors");
    auto& qwen = dynamic_cast<Qwen35TextModel&>(*model);
    // A tied model owns no head module at all, so code that reaches for lmHead must expect null.
    EXPECT_EQ(qwen.lmHead == nullptr, c.tied);
    auto caches = model->newCache(GenerateParameters());
    // With an interval of 2, layer i is full attention when i + 1 is even. Layers 0 and 2 are
    // therefore linear and keep their two states in a MambaCache, while layer 1 must get some
    // other cache type.
    ASSERT_EQ(caches.size(), 4u);
    EXPECT_NE(dynamic_cast<MambaCache*>(caches[0].get()), nullptr);
    EXPECT_EQ(dynamic_cast<MambaCache*>(caches[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<MambaCache*>(caches[2].get()), nullptr);

    Array ids = testing::decoderTestTokens(80);
    Array logits = testing::fullLogits(*model, ids);
    // The test tokens form one row of 12 ids, and the last axis is the vocabulary of 80.
    ASSERT_EQ(logits.shape(), (tensor::Shape{1, 12, 80}));
    testing::expectIncrementalMatchesFull(*model, ids);
    if (c.experts == 0 && !c.tied) testing::expectQuantizedCloseToFloat(make, *model, ids, c.file);
  }
}

TEST(Qwen35, HalfPrecisionDecodingFollowsTheFullPass) {
  // Single bfloat16 steps take the one-position convolution; its float32 sums keep them close.
  auto make = qwen35Maker(qwen35TinyConfig(false));
  testing::writeRandomCheckpoint(make, "qwen35-bf16.safetensors", 19);
  auto model = testing::loadCheckpoint(make, "qwen35-bf16.safetensors");
  tensor::nn::ArrayMap half;
  // The converted weights are gathered in a separate map and put into the model in one update, so
  // the loop never changes the model while walking its parameters.
  for (auto& [key, w] : model->parameters()) half[key] = tensor::asType(w, tensor::bfloat16);
  model->update(half);
  Array ids = testing::decoderTestTokens(80);
  Array full = testing::fullLogits(*model, ids);
  // The error bound scales with the largest absolute logit, because bfloat16 rounding grows with
  // magnitude. If that logit is 2.0, the full and incremental passes may differ by less than 0.1.
  // The cast to float32 comes first so that the bound itself isn't rounded.
  const float spread = tensor::max(tensor::abs(tensor::asType(full, tensor::float32))).item<float>();
  EXPECT_LT(testing::maxAbsDiff(full, testing::incrementalLogits(*model, ids)), 0.05f * spread);
}

// Rebuilds the logits by hand from the decoder's hidden states, which pins down that a tied model
// multiplies by the transposed table and applies nothing further.
TEST(Qwen35, TiedHeadUsesTheEmbeddingTable) {
  auto make = qwen35Maker(qwen35TinyConfig(true));
  testing::writeRandomCheckpoint(make, "qwen35-tied-head.safetensors", 3);
  auto model = testing::loadCheckpoint(make, "qwen35-tied-head.safetensors");
  auto& qwen = dynamic_cast<Qwen35TextModel&>(*model);
  Array ids = testing::decoderTestTokens(80);
  Array hidden = qwen.model->forward(ids, nullptr, true);
  // The table is [80, 64], so it has to be transposed: [1, 12, 64] times [64, 80] gives one score
  // per vocabulary entry at each position.
  Array expected = tensor::matmul(hidden, tensor::transpose(qwen.model->embedTokens->weight));
  EXPECT_LT(testing::maxAbsDiff(qwen(ids), expected), 1e-4f);
}

// The direct recurrence over one row: q, k [T, Hk, Dk], v [T, Hv, Dv], g, beta [T, Hv]; value
// head h reads key head h / (Hv / Hk).
std::vector<float> directRecurrence(const std::vector<float>& q, const std::vector<float>& k,
                                    const std::vector<float>& v, const std::vector<float>& g,
                                    const std::vector<float>& beta, int64_t T, int64_t Hk, int64_t Hv, int64_t Dk,
                                    int64_t Dv) {
  // The state holds one Dv by Dk matrix per value head, stored row by row, and starts at zero. It
  // lives outside the token loop because each token reads what earlier ones wrote.
  std::vector<float> state(size_t(Hv * Dv * Dk), 0.0f), y(size_t(T * Hv * Dv), 0.0f);
  for (int64_t t = 0; t < T; ++t)
    for (int64_t h = 0; h < Hv; ++h) {
      // Value heads share key heads in consecutive groups, so Hv must be a multiple of Hk. With Hk
      // = 2 and Hv = 4, heads 0 and 1 read key head 0, and heads 2 and 3 read key head 1.
      const int64_t kh = h / (Hv / Hk);
      const float* qv = &q[size_t((t * Hk + kh) * Dk)];
      const float* kv = &k[size_t((t * Hk + kh) * Dk)];
      float* S = &state[size_t(h * Dv * Dk)];
      const float gt = g[size_t(t * Hv + h)], bt = beta[size_t(t * Hv + h)];
      // Each value component owns one row of the matrix and is updated independently of the
      // others. With Dk = 1, a row of 2, gt 0.5, key 1, value 3, bt 0.5 and query 2: the row
      // decays to 1, sk is 1, delta is (3 - 1) * 0.5 = 1, the row becomes 2 and the output is 4.
      for (int64_t i = 0; i < Dv; ++i) {
        float* row = S + i * Dk;
        float sk = 0;
        // The row is decayed in place before it is read, so sk is what the already decayed memory
        // returns for this key. Reading first would give a different correction.
        for (int64_t j = 0; j < Dk; ++j) sk += (row[j] *= gt) * kv[j];
        // What gets written is the gated difference between the value and what the memory already
        // returns, not the value itself; a gate of 0 leaves the decayed row unchanged.
        const float delta = (v[size_t((t * Hv + h) * Dv + i)] - sk) * bt;
        float out = 0;
        // The query reads each element after its update, so a token's output includes its own
        // value.
        for (int64_t j = 0; j < Dk; ++j) out += (row[j] += delta * kv[j]) * qv[j];
        y[size_t((t * Hv + h) * Dv + i)] = out;
      }
    }
  return y;
}

// Returns an independent float32 copy in logical element order. The array is made contiguous first
// because a view may have strides that a plain pointer walk would ignore, and it is evaluated
// before data() because arrays are lazy.
std::vector<float> hostValues(const Array& a) {
  Array f = tensor::contiguous(tensor::asType(a, tensor::float32));
  f.eval();
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

TEST(Qwen35, GatedDeltaRecurrenceMatchesTheDirectPerTokenRule) {
  tensor::random::seed(5);
  const int64_t T = 7, Hk = 2, Hv = 4, Dk = 32, Dv = 16;
  auto rnd = [](tensor::Shape s, float scale) { return tensor::multiply(tensor::random::normal(s), Array(scale)); };
  // Random keys of scale 0.2 and width 32 have a squared length near 32 * 0.04 = 1.28. One update
  // multiplies the remaining error along its key by 1 - beta * |k|^2, so with beta between 0 and 1
  // the state stays bounded over the 7 tokens.
  Array q = rnd({1, T, Hk, Dk}, 0.2f), k = rnd({1, T, Hk, Dk}, 0.2f), v = rnd({1, T, Hv, Dv}, 1.0f);
  Array a = rnd({1, T, Hv}, 1.0f), b = rnd({1, T, Hv}, 1.0f), aLog = rnd({Hv}, 0.5f), dtBias = rnd({Hv}, 0.5f);
  // The reference gets its decay from the library's own function, so this test checks the
  // recurrence and not the decay formula. gatedDeltaUpdate receives the raw a, b, aLog and dtBias
  // and has to arrive at the same decay and gate itself.
  Array g = computeGatedDeltaG(aLog, a, dtBias);
  Array beta = tensor::sigmoid(b);
  // The reference has no batch axis. Flattening works because the batch size is 1, which leaves
  // the values in [T, heads, width] order.
  auto expected = directRecurrence(hostValues(q), hostValues(k), hostValues(v), hostValues(g), hostValues(beta), T, Hk,
                                   Hv, Dk, Dv);
  // Both implementations are held to the same reference, so they also agree with each other within
  // twice the tolerance.
  for (bool useKernel : {true, false}) {
    auto [y, state] = gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias, std::nullopt, std::nullopt, useKernel);
    auto got = hostValues(y);
    // The sizes must match before the loop, which indexes both vectors by the length of the
    // result.
    ASSERT_EQ(got.size(), expected.size());
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
    EXPECT_LT(worst, 1e-4f) << "kernel " << useKernel;
  }
}

/// A mixer of the tiny configuration with random weights of scale 0.3 (also put in `weights`).
std::unique_ptr<Qwen35GatedDeltaNet> randomMixer(uint64_t seed, tensor::nn::ArrayMap& weights) {
  tensor::random::seed(seed);
  auto mixer = std::make_unique<Qwen35GatedDeltaNet>(Qwen35TextConfiguration::decode(qwen35TinyConfig(false)));
  for (auto& [key, w] : mixer->parameters()) weights[key] = tensor::multiply(tensor::random::normal(w.shape()), Array(0.3f));
  mixer->update(weights);
  return mixer;
}

// While training the mixer's recurrence and convolution are differentiable: its gradients (a
// LoRA's adapted projections sit in front of the convolution) match central differences. The
// tiny heads (key width 32) would otherwise take the recurrence kernel, which has none.
TEST(Qwen35, MixerGradientsWhileTrainingMatchFiniteDifferences) {
  tensor::nn::ArrayMap weights;
  auto made = randomMixer(21, weights);
  Qwen35GatedDeltaNet& mixer = *made;
  mixer.train(true);
  Array x = tensor::random::normal({1, 4, 64});
  // The starting states are random rather than zero, so the gradients are checked with carried
  // inputs in the convolution window and a memory that already holds something.
  Array conv0 = tensor::multiply(tensor::random::normal({1, 3, 192}), Array(0.5f));
  Array rec0 = tensor::multiply(tensor::random::normal({1, 4, 16, 32}), Array(0.1f));
  // Weighting the outputs by random numbers turns them into one scalar in which each output counts
  // differently. In a plain sum, errors of opposite sign in two outputs could cancel unnoticed.
  Array probe = tensor::random::normal({1, 4, 64});
  // The loss reads the mixer's current parameters on each call, which lets the same closure serve
  // both the automatic gradient and the shifted evaluations below.
  auto loss = [&] { return tensor::sum(tensor::multiply(mixer.forward(x, conv0, rec0).output, probe)); };
  auto [values, grads] = tensor::nn::valueAndGrad(mixer, [&] { return std::vector<Array>{loss()}; });
  std::vector<Array> pending;
  for (auto& [key, g] : grads) pending.push_back(g);
  // Evaluating the gradients together computes their shared graph once, before the loop starts
  // swapping parameters.
  tensor::eval(pending);
  for (const char* name : {"conv1d.weight", "in_proj_qkv.weight", "in_proj_a.weight", "in_proj_b.weight",
                           "in_proj_z.weight", "A_log", "dt_bias", "norm.weight", "out_proj.weight"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(grads.count(name));
    const Array base = mixer.parameters().at(name);
    const std::vector<float> analytic = grads.at(name).toVector<float>();
    ASSERT_EQ(analytic.size(), size_t(base.size()));
    std::vector<float> flat = base.toVector<float>();
    // Samples a few elements spread over the tensor, since each one costs two forward passes. The
    // 768 convolution weights give a stride of 153 and so elements 0, 153, 306, 459, 612 and 765.
    // For the 4 entries of A_log, 4 / 5 is 0 and the lower bound of 1 keeps the loop moving, so
    // all 4 are tested.
    for (size_t j = 0; j < flat.size(); j += std::max<size_t>(1, flat.size() / 5)) {
      // Evaluates the loss with one element moved by d. It starts from the untouched values and
      // the complete baseline map each time, so shifts never add up, but it leaves the mixer
      // holding the shifted weight.
      auto at = [&](float d) {
        std::vector<float> moved = flat;
        moved[j] += d;
        tensor::nn::ArrayMap changed = weights;
        changed[name] = Array(moved, base.shape());
        mixer.update(changed);
        return loss().item<float>();
      };
      // The central difference divides by the full distance of 0.02 between the two points: losses
      // of 3.02 and 2.98 give a slope of 2. Its error falls with h squared, while a much smaller h
      // would drown in float32 rounding of the loss.
      const float h = 1e-2f, numeric = (at(h) - at(-h)) / (2 * h);
      // Puts the baseline back, because the last call of at() left a shifted element in the mixer.
      mixer.update(weights);
      // The tolerance is absolute near zero and relative for large slopes: 0.02 for a slope of 0,
      // 0.1 for a slope of 4.
      EXPECT_NEAR(analytic[j], numeric, 2e-2f * (1 + std::abs(numeric))) << "element " << j;
    }
  }
}

TEST(Qwen35, MixerCarriesBothStatesAndSavesACheckpoint) {
  tensor::nn::ArrayMap weights;
  auto made = randomMixer(9, weights);
  Qwen35GatedDeltaNet& mixer = *made;
  Array x = tensor::random::normal({1, 5, 64});
  auto [conv0, rec0] = mixer.zeroStates(1, tensor::float32);
  // The missing recurrent state stands for a fresh start; the token loop below begins the same
  // way, so both runs share their starting point.
  auto whole = mixer.forward(x, conv0, std::nullopt);
  // The convolution state keeps the last 4 - 1 = 3 inputs over the joined query, key and value
  // channels. The recurrent state is one 16 by 32 matrix for each of the 4 value heads.
  EXPECT_EQ(whole.convState.shape(), (tensor::Shape{1, 3, 2 * 64 + 64}));
  EXPECT_EQ(whole.recurrentState.shape(), (tensor::Shape{1, 4, 16, 32}));

  // Token by token from zero states gives the same outputs and final states.
  Array conv = conv0;
  std::optional<Array> rec;
  std::vector<Array> outs;
  for (int64_t t = 0; t < 5; ++t) {
    // The slice keeps the time axis at length 1, so a single token goes through the same interface
    // as a longer chunk.
    auto r = mixer.forward(tensor::slice(x, 1, t, t + 1), conv, rec);
    outs.push_back(r.output);
    // Both states have to move on together. Passing an old one next to a new one would mix two
    // different positions of the sequence.
    conv = r.convState, rec = r.recurrentState;
  }
  EXPECT_LT(testing::maxAbsDiff(tensor::concatenate(outs, 1), whole.output), 1e-4f);
  EXPECT_LT(testing::maxAbsDiff(conv, whole.convState), 1e-5f);
  EXPECT_LT(testing::maxAbsDiff(*rec, whole.recurrentState), 1e-5f);

  // A checkpoint after two positions holds the states of a pass over those two.
  auto split = mixer.forward(x, conv0, std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(split.checkpoint.has_value());
  EXPECT_LT(testing::maxAbsDiff(split.output, whole.output), 1e-4f);
  auto firstTwo = mixer.forward(tensor::slice(x, 1, 0, 2), conv0, std::nullopt);
  EXPECT_LT(testing::maxAbsDiff(split.checkpoint->first, firstTwo.convState), 1e-6f);
  EXPECT_LT(testing::maxAbsDiff(split.checkpoint->second, firstTwo.recurrentState), 1e-5f);
  // A checkpoint exists only strictly inside the chunk. At 0 nothing has been processed yet, and
  // at 5 the returned final states already are the answer.
  for (int64_t c : {0, 5}) EXPECT_FALSE(mixer.forward(x, conv0, std::nullopt, std::nullopt, c).checkpoint);

  // The one-position half-precision convolution agrees with the general one.
  {
    // Three carried inputs and one new one fill the 4-tap window exactly, so there is a single
    // output position for each of the 2 rows.
    Array state = tensor::asType(tensor::random::normal({2, 3, 192}), tensor::bfloat16);
    Array step = tensor::asType(tensor::random::normal({2, 1, 192}), tensor::bfloat16);
    auto [fastOut, fastState] = mixer.decodeConv(state, step);
    auto [slowOut, slowState] = mixer.generalConv(state, step);
    // The faster route may sum in float32 but must hand back the input type, or the following
    // layers would change precision.
    EXPECT_EQ(fastOut.dtype(), tensor::bfloat16);
    EXPECT_LT(testing::maxAbsDiff(fastOut, slowOut), 0.05f);
    // The outputs may differ by rounding, but the new state is just the last 3 of the 4 inputs,
    // copied without arithmetic, so it must match exactly.
    EXPECT_EQ(testing::maxAbsDiff(fastState, slowState), 0.0f);
  }

  // A masked position contributes nothing: the state after [x0, pad] equals the state after x0
  // shifted by one zero input.
  Array mask = tensor::asType(Array(std::vector<int32_t>{1, 0}, {1, 2}), tensor::bool_);
  auto masked = mixer.forward(tensor::slice(x, 1, 0, 2), conv0, std::nullopt, mask);
  auto one = mixer.forward(tensor::slice(x, 1, 0, 1), conv0, std::nullopt);
  // Just the recurrent states are compared, since the convolution window still advances by one
  // input on the padded position and so differs from that of the shorter pass.
  EXPECT_LT(testing::maxAbsDiff(masked.recurrentState, one.recurrentState), 1e-6f);
}

TEST(Qwen35, LinearLayerCacheHoldsTheConvolutionInputsItNeeds) {
  // A prompt and then single steps (the compiled decode path): a K-tap convolution keeps its last
  // K - 1 inputs in slot 0, a one-tap one keeps nothing and leaves the slot empty; the recurrent
  // state fills slot 1 either way and the steps follow the full pass.
  for (int64_t taps : {4, 1}) {
    SCOPED_TRACE(taps);
    json config = qwen35TinyConfig(false);
    config["linear_conv_kernel_dim"] = taps;
    auto make = qwen35Maker(config);
    // Each tap count gets its own file, because the kernels have different shapes and neither
    // checkpoint fits the other model.
    const std::string file = "qwen35-taps" + std::to_string(taps) + ".safetensors";
    testing::writeRandomCheckpoint(make, file, 23);
    auto model = testing::loadCheckpoint(make, file);
    Array ids = testing::decoderTestTokens(80);
    auto caches = model->newCache(GenerateParameters());
    std::vector<Array> steps;
    // The ranges exclude their end: a prompt of 6 tokens, then positions 6 and 7 one at a time.
    // The same caches go into all three calls, so each call continues where the last one stopped.
    for (auto [from, to] : {std::pair<int64_t, int64_t>{0, 6}, {6, 7}, {7, 8}}) {
      steps.push_back(model->forward(LMInput::Text{tensor::slice(ids, 1, from, to), std::nullopt}, caches).logits);
      // These are the linear layers of the four; the cast to MambaCache would throw for a
      // full-attention layer.
      for (size_t layer : {size_t(0), size_t(2)}) {
        auto& mamba = dynamic_cast<MambaCache&>(*caches[layer]);
        // Checked after each call, so a slot that is filled by the prompt but lost in a single
        // step, or the reverse, is caught.
        ASSERT_EQ(mamba[0].has_value(), taps > 1);
        if (taps > 1) EXPECT_EQ(mamba[0]->shape(), (tensor::Shape{1, taps - 1, 2 * 64 + 64}));
        ASSERT_TRUE(mamba[1].has_value());
        EXPECT_EQ(mamba[1]->shape(), (tensor::Shape{1, 4, 16, 32}));
      }
    }
    // The steps cover 6 + 1 + 1 = 8 positions, so the full pass is cut to the first 8 tokens to
    // line up with them.
    Array full = testing::fullLogits(*model, tensor::slice(ids, 1, 0, 8));
    EXPECT_LT(testing::maxAbsDiff(tensor::concatenate(steps, 1), full), 1e-3f);
  }
}

TEST(Qwen35, PublishedCheckpointIsRenamedTransposedAndNormShifted) {
  auto model = std::make_shared<Qwen35TextModel>(Qwen35TextConfiguration::decode(qwen35TinyConfig(false)));
  std::map<std::string, Array> weights{
      {"model.language_model.layers.0.linear_attn.conv1d.weight", tensor::zeros({192, 1, 4})},
      {"model.language_model.norm.weight", tensor::zeros({64})},
      {"model.language_model.layers.1.self_attn.q_norm.weight", tensor::zeros({16})},
      {"model.language_model.layers.0.linear_attn.norm.weight", tensor::zeros({16})},
      {"lm_head.weight", tensor::zeros({80, 64})},
      {"mtp.fc.weight", tensor::zeros({64, 128})},
      {"language_model.mtp.layers.0.input_layernorm.weight", tensor::zeros({64})},
      {"model.visual.blocks.0.weight", tensor::zeros({4})},
  };
  auto prepared = model->prepareCheckpoint(ModelCheckpoint(weights, {}, {}));
  std::vector<std::string> names;
  for (const auto& [key, value] : prepared.weights) names.push_back(key);
  // Of the 8 entries 5 survive. The "model.language_model." prefix shrinks to "model.", the head
  // keeps its name, and the visual weight and both spellings of the mtp weights are dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"lm_head.weight", "model.layers.0.linear_attn.conv1d.weight",
                                             "model.layers.0.linear_attn.norm.weight",
                                             "model.layers.1.self_attn.q_norm.weight", "model.norm.weight"}));
  // The kernel's last two axes are swapped, from [channels, 1, K] to [channels, K, 1].
  EXPECT_EQ(prepared.weights.at("model.layers.0.linear_attn.conv1d.weight").shape(), (tensor::Shape{192, 4, 1}));
  // The inputs are zeros, so a result of 1 shows that one was added. The decoder's norms,
  // including the query norm, are shifted, while the norm inside the linear mixer is exempt and
  // stays 0. Shifting it too, or shifting twice, would silently change the model's output.
  EXPECT_EQ(tensor::min(prepared.weights.at("model.norm.weight")).item<float>(), 1.0f);
  EXPECT_EQ(tensor::min(prepared.weights.at("model.layers.1.self_attn.q_norm.weight")).item<float>(), 1.0f);
  EXPECT_EQ(tensor::max(prepared.weights.at("model.layers.0.linear_attn.norm.weight")).item<float>(), 0.0f);

  // A converted checkpoint (kernels already [channels, K, 1]) keeps its norms as they are.
  weights["model.language_model.layers.0.linear_attn.conv1d.weight"] = tensor::zeros({192, 4, 1});
  auto converted = model->prepareCheckpoint(ModelCheckpoint(weights, {}, {}));
  EXPECT_EQ(tensor::max(converted.weights.at("model.norm.weight")).item<float>(), 0.0f);
  // One-tap kernels look alike in both layouts: the file's "format" tells (a converter writes "mlx").
  weights["model.language_model.layers.0.linear_attn.conv1d.weight"] = tensor::zeros({192, 1, 1});
  // The upper-case "MLX" shows that the format is compared without regard to case.
  for (const auto& [format, shifted] : {std::pair{"pt", 1.0f}, std::pair{"MLX", 0.0f}}) {
    auto prepared = model->prepareCheckpoint(ModelCheckpoint(weights, {{"format", format}}, {}));
    EXPECT_EQ(tensor::max(prepared.weights.at("model.norm.weight")).item<float>(), shifted) << format;
  }

  auto tied = std::make_shared<Qwen35TextModel>(Qwen35TextConfiguration::decode(qwen35TinyConfig(true)));
  weights["model.language_model.embed_tokens.weight"] = tensor::zeros({80, 64}); // the head copies it
  // Head and embedding are both zeros here and therefore equal, so the tied model drops the
  // redundant head.
  EXPECT_EQ(tied->prepareCheckpoint(ModelCheckpoint(weights, {}, {})).weights.count("lm_head.weight"), 0u);
  // Covers the mtp weights under both prefixes. The visual weights are removed during preparation
  // but aren't part of this list.
  EXPECT_EQ(model->excludedCheckpointNamespaces(), (std::vector<std::string>{"mtp", "language_model.mtp"}));
}

TEST(Qwen35, ConfigurationDefaultsAndRopeParameters) {
  // An absent key takes transformers' default: Qwen3_5TextConfig's for the dense model,
  // Qwen3_5MoeTextConfig's for the expert one (named by the text record or the wrapping one).
  struct Defaults {
    const char* name;
    // A callable hides whether the values come from a bare text record or from inside a wrapper,
    // so one table can check both routes.
    std::function<Qwen35TextConfiguration()> decode;
    int64_t hidden, layers, kvHeads, experts, perToken, expertWidth, sharedWidth;
  };
  const auto text = [](json j) { return [j] { return Qwen35TextConfiguration::decode(j); }; };
  // The inner record is empty, so the family can be told from the outer model type alone.
  const auto wrapped = [](const char* type) {
    return [type] { return Qwen35Configuration::decode(json{{"model_type", type}, {"text_config", json::object()}}).textConfig; };
  };
  for (const Defaults& d : {Defaults{"dense", text(json::object()), 4096, 32, 4, 0, 0, 0, 0},
                            Defaults{"dense wrapped", wrapped("qwen3_5"), 4096, 32, 4, 0, 0, 0, 0},
                            Defaults{"moe text", text(json{{"model_type", "qwen3_5_moe_text"}}), 2048, 40, 2, 256, 8, 512, 512},
                            Defaults{"moe wrapped", wrapped("qwen3_5_moe"), 2048, 40, 2, 256, 8, 512, 512}}) {
    SCOPED_TRACE(d.name);
    const auto e = d.decode();
    EXPECT_EQ(std::vector<int64_t>({e.hiddenSize, e.hiddenLayers, e.kvHeads, e.numExperts, e.numExpertsPerTok,
                                    e.moeIntermediateSize, e.sharedExpertIntermediateSize}),
              std::vector<int64_t>({d.hidden, d.layers, d.kvHeads, d.experts, d.perToken, d.expertWidth, d.sharedWidth}));
    // These defaults are shared by both families. The head width of 256 equals 4096 / 16 for the
    // dense model, but the expert model's 2048 / 16 would be 128, so it isn't simply derived from
    // the hidden size.
    EXPECT_EQ(std::vector<int64_t>({e.intermediateSize, e.attentionHeads, e.linearNumValueHeads, e.linearNumKeyHeads,
                                    e.linearKeyHeadDim, e.linearValueHeadDim, e.linearConvKernelDim, e.vocabularySize,
                                    e.maxPositionEmbeddings, e.resolvedHeadDim()}),
              std::vector<int64_t>({12288, 16, 32, 16, 128, 128, 4, 248320, 32768, 256}));
    EXPECT_EQ(e.ropeTheta, 10000.0f);
    EXPECT_EQ(e.partialRotaryFactor, 0.25f);
    EXPECT_EQ(e.rmsNormEps, 1e-6f);
  }

  auto c = Qwen35TextConfiguration::decode(json::object());
  ASSERT_EQ(c.resolvedLayerTypes.size(), 32u);
  // The pattern repeats every 4 layers with full attention last: indices 3 and 31 satisfy (i + 1)
  // % 4 == 0, and index 4 starts a new group with a linear layer.
  EXPECT_EQ(c.resolvedLayerTypes[3], "full_attention");
  EXPECT_EQ(c.resolvedLayerTypes[4], "linear_attention");
  EXPECT_EQ(c.resolvedLayerTypes[31], "full_attention");
  // A quarter of each head rotates: 256 * 0.25 = 64.
  EXPECT_EQ(c.rotaryDimensions(), 64);
  ASSERT_TRUE(c.ropeScaling);
  EXPECT_EQ(c.ropeScaling->size(), 4u);
  EXPECT_TRUE(c.normTopkProb);

  // The rotary values transformers' Qwen3_5TextConfig reads: the map's own entries first, then
  // the top-level keys.
  for (const auto& [config, theta, factor] : std::vector<std::tuple<json, float, float>>{
           {json{{"rope_theta", 5.0}}, 5.0f, 0.25f},
           {json{{"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 7.0}}}}, 7.0f, 0.25f},
           {json{{"rope_parameters", {{"rope_type", "default"}}}, {"rope_theta", 5.0}, {"partial_rotary_factor", 0.5}},
            5.0f, 0.5f}}) {
    auto decoded = Qwen35TextConfiguration::decode(config);
    EXPECT_EQ(decoded.ropeTheta, theta) << config.dump();
    EXPECT_EQ(decoded.partialRotaryFactor, factor) << config.dump();
  }

  auto r = Qwen35TextConfiguration::decode(
      json{{"rope_theta", 5}, {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000000}}}});
  // Both places name a theta here, and the map's 10000000 wins over the top-level 5.
  EXPECT_EQ(r.ropeTheta, 10000000.0f);
  EXPECT_EQ(r.partialRotaryFactor, 0.25f);
  // The input has just "rope_type", yet both spellings are present after decoding, so readers of
  // either key find it.
  EXPECT_EQ(r.ropeScaling->count("type"), 1u);
  EXPECT_EQ(r.ropeScaling->count("rope_type"), 1u);
  json encoded = r.encode();
  // Encoding isn't a mirror of the input: the rotary map comes out under "rope_scaling", and the
  // head width is written out although it was never given.
  EXPECT_FALSE(encoded.contains("rope_parameters"));
  EXPECT_EQ(encoded["head_dim"], 256);
  EXPECT_TRUE(encoded.contains("rope_scaling"));

  // 256 * 0.001 is 0.256, which would truncate to 0; the result is held at 1 or more.
  EXPECT_EQ(Qwen35TextConfiguration::decode(json{{"partial_rotary_factor", 0.001}}).rotaryDimensions(), 1);
  // With a valid layer list the interval is not consulted.
  auto listed = Qwen35TextConfiguration::decode(
      json{{"num_hidden_layers", 2}, {"full_attention_interval", 0},
           {"layer_types", {"linear_attention", "full_attention"}}});
  EXPECT_EQ(listed.resolvedLayerTypes[1], "full_attention");
}

TEST(Qwen35, ConfigurationErrors) {
  std::vector<std::string> types31(31, "linear_attention");
  struct Case {
    json config;
    std::string message;
  };
  const std::vector<Case> schedule{
      {json{{"layer_types", types31}},
       "Invalid model configuration: layer_types contains 31 entries, but num_hidden_layers is 32"},
      {json{{"num_hidden_layers", 1}, {"layer_types", {"sliding_attention"}}},
       "Invalid model configuration: unsupported Qwen hybrid layer type 'sliding_attention'"},
      {json{{"full_attention_interval", 0}}, "Invalid model configuration: full_attention_interval must be positive, got 0"},
      {json{{"num_hidden_layers", -1}}, "Invalid model configuration: num_hidden_layers must be non-negative, got -1"},
      // Refused before a per-layer schedule of that length is built.
      {json{{"num_hidden_layers", int64_t(1) << 40}},
       "Invalid model configuration: num_hidden_layers must be at most 65536, got 1099511627776"},
  };
  // The exact text is compared, which EXPECT_THROW can't do. Returning normally is reported as a
  // failure, and an exception of another type escapes the catch and fails the test as well.
  for (const auto& c : schedule) {
    try {
      Qwen35TextConfiguration::decode(c.config);
      ADD_FAILURE() << "accepted " << c.config.dump();
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Decodable, but the decoder cannot be built from them.
  for (const json& bad : {json{{"linear_num_key_heads", 3}, {"linear_num_value_heads", 4}},
                          json{{"linear_num_key_heads", 0}}, json{{"linear_conv_kernel_dim", 0}},
                          json{{"vocab_size", 0}}, json{{"num_attention_heads", 0}},
                          json{{"num_experts", 4}, {"num_experts_per_tok", 5}, {"moe_intermediate_size", 8},
                               {"shared_expert_intermediate_size", 8}}}) {
    json config = qwen35TinyConfig(false);
    config.update(bad);
    if (bad.contains("num_attention_heads")) config.erase("head_dim");
    // Decoding and construction both happen inside the maker call, so the error may come from
    // either step, but its type must be the same.
    EXPECT_THROW(qwen35Maker(config)(), ModelFactoryError) << bad.dump();
  }
}

} // namespace
} // namespace pellucor

namespace pellucor {
namespace {

// The tie flag sits just in the nested record here; tests that need one at the top level add it
// themselves.
json wrapperConfig(bool tied) {
  json text = qwen35TinyConfig(tied);
  return json{{"model_type", "qwen3_5"}, {"text_config", text}};
}

TEST(Qwen35Wrapper, PublishedNamesLoadUnderTheLanguageModelAndMatchTheTextModel) {
  auto wrapperMaker = [](bool tied) -> testing::ModelMaker {
    return [tied] { return std::make_shared<Qwen35Model>(Qwen35Configuration::decode(wrapperConfig(tied))); };
  };
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    // Published names: model.language_model.* and a top-level lm_head.
    auto rename = [](const std::string& key) {
      const std::string prefix = "language_model.model.";
      if (key.rfind(prefix, 0) == 0) return "model.language_model." + key.substr(prefix.size());
      if (key == "language_model.lm_head.weight") return std::string("lm_head.weight");
      return key;
    };
    // Weights with no counterpart in the model; loading has to drop them instead of failing on
    // unknown names.
    tensor::nn::ArrayMap extra{{"mtp.fc.weight", tensor::zeros({64, 128})},
                               {"model.visual.patch.weight", tensor::zeros({4})}};
    const std::string file = tied ? "qwen35-wrapper-tied.safetensors" : "qwen35-wrapper.safetensors";
    auto weights = testing::writeRandomCheckpoint(wrapperMaker(tied), file, 13, extra, rename);
    auto model = testing::loadCheckpoint(wrapperMaker(tied), file);
    auto& wrapper = dynamic_cast<Qwen35Model&>(*model);
    EXPECT_EQ(wrapper.languageModel->lmHead == nullptr, tied);
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids);

    // The same weights under the text decoder's own names give the same logits.
    auto text = std::make_shared<Qwen35TextModel>(Qwen35TextConfiguration::decode(qwen35TinyConfig(tied)));
    // The inner language model uses the same parameter names as a standalone text model, so its
    // weights go over without renaming. Any difference in the logits then comes from the wrapper's
    // own path.
    text->update(wrapper.languageModel->parameters());
    EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*text, ids), testing::fullLogits(*model, ids)), 1e-6f);
    EXPECT_EQ(model->newCache(GenerateParameters()).size(), 4u);
    EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::qwen35);
  }
}

// The head as the published loader chooses it: a tied checkpoint's own head that differs from the
// embedding is used with a warning, a copy of it dropped; untied (the default) needs its head.
TEST(Qwen35Wrapper, OutputHeadChosenAsPublishedForTextWrapperAndExperts) {
  const struct {
    const char* type;
    bool wrapped;
    int64_t experts;
  } families[] = {{"qwen3_5_text", false, 0}, {"qwen3_5", true, 0}, {"qwen3_5_moe", true, 4}};
  // Runs the same head checks on the bare text model, the dense wrapper and the expert wrapper,
  // since each reaches the head by its own class or prefix.
  for (const auto& f : families) {
    SCOPED_TRACE(f.type);
    testing::expectOutputHeadAsPublished(
        [f](std::optional<bool> tie) -> testing::ModelMaker {
          json text = qwen35TinyConfig(false, f.experts);
          // Removed so that an empty tie option really means an absent flag, which exercises the
          // untied default; a leftover false would hide it.
          text.erase("tie_word_embeddings");
          json j = f.wrapped ? json{{"model_type", f.type}, {"text_config", text}} : text;
          // The flag goes on the outermost record, which is the text record itself when there is
          // no wrapper.
          if (tie) j["tie_word_embeddings"] = *tie;
          // Captures by value, because the returned maker outlives both the local record and the
          // enclosing call.
          return [j, f]() -> std::shared_ptr<LanguageModel> {
            if (!f.wrapped) return std::make_shared<Qwen35TextModel>(Qwen35TextConfiguration::decode(j));
            if (f.experts) return std::make_shared<Qwen35MoEModel>(Qwen35Configuration::decode(j));
            return std::make_shared<Qwen35Model>(Qwen35Configuration::decode(j));
          };
        },
        80, false, f.wrapped ? "language_model.model.embed_tokens" : "model.embed_tokens",
        f.wrapped ? "language_model.lm_head" : "lm_head");
  }
}

TEST(Qwen35Wrapper, ConfigurationNestedOrFlat) {
  auto nested = Qwen35Configuration::decode(wrapperConfig(false));
  EXPECT_EQ(nested.modelType, "qwen3_5");
  EXPECT_EQ(nested.textConfig.modelType, "qwen3_5_text");
  EXPECT_EQ(nested.textConfig.hiddenLayers, 4);
  // The top level ties the head of a nested record, as in the published configuration.
  for (bool tied : {false, true}) {
    // The nested flag is set to the opposite of the outer one, so the result can match only if the
    // top level wins.
    json j = wrapperConfig(false);
    j["text_config"]["tie_word_embeddings"] = !tied;
    j["tie_word_embeddings"] = tied;
    EXPECT_EQ(Qwen35Configuration::decode(j).textConfig.tieWordEmbeddings, tied);
  }
  // Without a "text_config" the whole record is read as the text configuration, which is why the
  // text part keeps the outer model type.
  auto flat = Qwen35Configuration::decode(json{{"model_type", "qwen3_5_moe"}, {"num_hidden_layers", 8}});
  EXPECT_EQ(flat.textConfig.modelType, "qwen3_5_moe");
  EXPECT_EQ(flat.textConfig.hiddenLayers, 8);
  // A flat record comes back nested, so encoding always yields the wrapped form for this input.
  json encoded = flat.encode();
  EXPECT_EQ(encoded["text_config"]["num_hidden_layers"], 8);
  // The outer model type is required and has no default.
  EXPECT_ANY_THROW(Qwen35Configuration::decode(json{{"text_config", json::object()}}));
  // An error in the nested record reaches the caller with the same exception type as from the text
  // decoder.
  EXPECT_THROW(Qwen35Configuration::decode(json{{"model_type", "qwen3_5"}, {"text_config", {{"num_hidden_layers", -1}}}}),
               ModelFactoryError);
}

} // namespace
} // namespace pellucor
