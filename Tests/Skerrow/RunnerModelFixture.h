/*
 * Builds small model packs on disk and computes in plain float arithmetic what the engine should
 * answer for them. The writers generate quantized and bfloat16 weights, put the bytes into a
 * resident file and packed expert files, and keep the dequantized values in memory beside the
 * pack. A reference object then runs over those kept values one token at a time, while loadTiny
 * opens the same pack for the runner, so both sides start from the same numbers. The references
 * carry caches and recurrent state between calls, so their steps must come in position order from
 * 0, and they borrow the model, which has to outlive them.
 */
#pragma once
// Tiny Gemma- and Qwen-shaped models written by the tests with real quantized weights, and plain
// reference forward passes over their dequantized matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../SkerrowCompute/ComputeTestSupport.h"
#include "Compute/Kernels/KernelSupport.h"
#include "PackFixture.h"
#include "Skerrow/Runtime/Inference/RealForwardRunner.h"
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"

namespace skerrow::testing {

using namespace skerrow::test;

// The slot size of one expert in a packed file. A tiny 64 x 64 projection at 4 bits takes 2048
// bytes of codes plus 128 of scales and 128 of biases, so three of them fill 6912 bytes and the
// rest of the slot stays zero.
constexpr uint64_t kStride = 16384;

// A row-major matrix: row r starts at w[r * cols], which the embedding lookups rely on when they
// slice out one token's row. apply takes cols values and returns rows values.
struct Dense {
  std::vector<float> w;
  int64_t rows = 0, cols = 0;
  std::vector<float> apply(const std::vector<float>& x) const { return matVec(w, rows, cols, x); }
};

// The dequantized weights of one Gemma-shaped layer. The three expert vectors are indexed by
// expert number, not by the place an expert has in the file.
struct RefLayer {
  Dense q, k, v, o, router, sharedGate, sharedUp, sharedDown;
  std::vector<float> inNorm, qNorm, kNorm, postAttn, preFFN, preFFN2, postFFN, postFFN1, postFFN2, routerScale, perExpert;
  float layerScalar = 1;
  std::vector<Dense> expGate, expUp, expDown;
};

// The pack and the float copy of its weights belong together: a change to one without the other
// makes the reference disagree with the engine.
struct TinyModel {
  Pack pack;
  Dense embed;
  std::vector<float> finalNorm;
  std::vector<RefLayer> layers;
};

// Widths are multiples of 64 because the quantizer stores one scale and one bias per 64 columns.
// The window of 3 is shorter than the test prompt, so rows really do slide out of it, and with 8
// experts per token a model of 8 uses all of them while one of 16 has to choose.
inline ArchConfig runnerArch(int64_t experts) {
  ArchConfig a = tinyArch(3, experts);
  a.hiddenSize = 64; a.intermediateSize = 64; a.moeIntermediateSize = 64;
  a.numHeads = 2; a.numKVHeads = 1; a.numFullKVHeads = 1; a.headDim = 64; a.fullHeadDim = 64;
  a.vocabSize = 48; a.slidingWindow = 3; a.topKExperts = 8;
  return a;
}

// The length is passed in, so zero bytes inside the data do not end the string.
inline std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// A quantized matrix as resident bytes plus its dequantized value.
inline Dense quantized(int64_t rows, int64_t cols, int bits, WeightTensor& t) {
  // Room for the codes, then one 2-byte scale and one 2-byte bias per row and group of 64 columns.
  // For 64 x 64 at 4 bits that is 2048 + 2 * 128 = 2304 bytes. A column count that is not a
  // multiple of 64 would be rounded down here and leave the buffer short.
  std::vector<uint8_t> buf(size_t(rows * cols * bits / 8) + 2 * size_t(rows * (cols / 64) * 2));
  QuantMatrix q = quantizeInto(rows, cols, bits, buf.data(), 0);
  // The three parts lie back to back, so each one ends where the next begins and the biases run to
  // the end of the buffer.
  t.weights = bytesOf(buf.data() + q.weightsOffset, size_t(q.scalesOffset - q.weightsOffset));
  t.scales = bytesOf(buf.data() + q.scalesOffset, size_t(q.biasesOffset - q.scalesOffset));
  t.biases = bytesOf(buf.data() + q.biasesOffset, buf.size() - size_t(q.biasesOffset));
  return {q.dense, rows, cols};
}

// Returns the values after their round trip through bfloat16, not the ones drawn, so that the
// reference multiplies by exactly what the engine reads. With a spread of 0 each element is the
// base.
inline std::vector<float> bf16Vector(size_t n, float base, float spread, WeightTensor& t) {
  std::vector<float> v = randomFloats(n, spread);
  std::vector<uint16_t> raw(n);
  for (size_t i = 0; i < n; ++i) {
    raw[i] = f2bf(base + v[i]);
    v[i] = bf2f(raw[i]);
  }
  // The raw 16-bit words go out as they are, and dtype 1 marks them as such; tensors that leave
  // dtype at 0 are the quantized ones and the float32 A_log.
  t.weights = bytesOf(raw.data(), n * 2);
  t.dtype = 1;
  return v;
}

/// Writes expert layer `l`'s 4-bit gate, up and down projections into its packed file, each
/// expert in its own stride (stored in reverse order when `reversedRanks`), and hands them back.
inline void placeExperts(int64_t l, const ArchConfig& a, std::map<std::string, std::string>& files,
                         TarnelPackedExpertsLayoutV1& layout, std::vector<Dense>& gates, std::vector<Dense>& ups,
                         std::vector<Dense>& downs, bool reversedRanks = false, uint64_t stride = kStride) {
  const int64_t d = a.hiddenSize, f = a.moeIntermediateSize;
  char name[32];
  std::snprintf(name, sizeof name, "layer_%02lld.bin", static_cast<long long>(l));
  TarnelLayerV1 tl{l, name, {}};
  std::string blob(stride * uint64_t(a.numExperts), '\0');
  for (int64_t e = 0; e < a.numExperts; ++e) {
    TarnelExpertV1 x;
    x.expert = e;
    // In reverse order, expert 0 of 8 gets rank 7 and offset 7 * 16384 = 114688. Code that took
    // the expert number for its place in the file would then read another expert's weights and the
    // logits would differ.
    x.physicalRank = reversedRanks ? a.numExperts - 1 - e : e;
    x.offset = uint64_t(*x.physicalRank) * stride;
    x.size = stride;
    // Runs on across the three place calls and counts from the start of this expert's slot: gate
    // at 0, up at 2304, down at 4608 for the tiny sizes. The sum has to stay within the stride, or
    // the copy would run into the next slot.
    uint64_t at = 0;
    auto place = [&](const char* base, int64_t rows, int64_t cols) {
      WeightTensor t;
      Dense dn = quantized(rows, cols, 4, t);
      const std::string parts[3] = {t.weights, t.scales, t.biases};
      const std::string names[3] = {base, std::string(base) + "_scales", std::string(base) + "_biases"};
      for (int i = 0; i < 3; ++i) {
        // Offsets are relative to the expert, not the file. The shape counts stored elements:
        // eight 4-bit codes share one U32, so 64 columns become 8 words, and the scales and biases
        // have one BF16 per 64 columns. The bit width is given for the codes alone.
        x.tensors[names[i]] = TarnelSubTensorV1{at, parts[i].size(), i == 0 ? "U32" : "BF16",
                                                {uint32_t(rows), uint32_t(i == 0 ? cols / 8 : cols / 64)},
                                                i == 0 ? std::optional<int64_t>(4) : std::nullopt};
        std::memcpy(blob.data() + x.offset + at, parts[i].data(), parts[i].size());
        at += parts[i].size();
      }
      return dn;
    };
    // Pushed in order of expert number whatever the rank, so gates[e] remains expert e's matrix
    // when the file order is reversed.
    gates.push_back(place("gate", f, d));
    ups.push_back(place("up", f, d));
    downs.push_back(place("down", d, f));
    tl.experts.push_back(std::move(x));
  }
  files[std::string("packed_experts/") + name] = blob;
  layout.layers.push_back(std::move(tl));
}

/// The quantization block of a tiny pack whose routers have `routerBits` bits (the rest as the
/// tiny models store them: int4 projections, int8 shared experts). Without one the engine reads
/// 4-bit routers.
inline TarnelManifestQuantV1 tinyQuant(int64_t routerBits) {
  // The slots are positional: the third is the router and the fourth the shared expert. They have
  // to match the widths the writers pass to quantized.
  auto slot = [](int64_t bits) { return TarnelManifestQuantSlotV1{bits, "affine", "bf16", "bf16", 64}; };
  return {slot(4), slot(4), slot(routerBits), slot(8), slot(4)};
}

/// `routerBits` 8 writes 8-bit routers and declares them in a quantization block, as the repacker
/// writes a published checkpoint's; 4 writes 4-bit ones and no block.
inline TinyModel writeTinyModel(const std::string& dir, int64_t experts,
                                std::function<void(TarnelManifestV1&)> editManifest = {}, int routerBits = 4) {
  // Reseeding makes what is drawn afterwards independent of the tests that ran before, so two
  // packs written with the same arguments get the same weights. Draws follow the order of the
  // calls below, so moving or adding one changes the weights after it.
  rng().seed(1234);
  TinyModel m;
  m.pack.dir = dir;
  m.pack.arch = runnerArch(experts);
  const ArchConfig& a = m.pack.arch;
  const int64_t d = a.hiddenSize, inter = a.intermediateSize;
  std::vector<WeightTensor> tensors;
  // The reference points into the vector and is good only until the next add, which may move the
  // storage. The calls below use it up within the same statement.
  auto add = [&](const std::string& name) -> WeightTensor& {
    tensors.push_back({name, 0, {}, {}, {}});
    return tensors.back();
  };
  m.embed = quantized(a.vocabSize, d, 4, add("language_model.model.embed_tokens.weight"));
  m.finalNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add("language_model.model.norm.weight"));
  std::map<std::string, std::string> files;
  TarnelPackedExpertsLayoutV1 layout{kStride, a.numLayers, a.numExperts, {}};
  for (int64_t l = 0; l < a.numLayers; ++l) {
    RefLayer r;
    const std::string p = "language_model.model.layers." + std::to_string(l);
    // Full-attention layers have their own head size and key-value head count, so the projection
    // shapes are chosen per layer and the reference picks them by the same test.
    const int64_t hd = a.layerIsFull(l) ? a.fullHeadDim : a.headDim;
    const int64_t kvh = a.layerIsFull(l) ? a.numFullKVHeads : a.numKVHeads;
    r.q = quantized(a.numHeads * hd, d, 4, add(p + ".self_attn.q_proj.weight"));
    r.k = quantized(kvh * hd, d, 4, add(p + ".self_attn.k_proj.weight"));
    r.v = quantized(kvh * hd, d, 4, add(p + ".self_attn.v_proj.weight"));
    r.o = quantized(d, a.numHeads * hd, 4, add(p + ".self_attn.o_proj.weight"));
    r.qNorm = bf16Vector(size_t(hd), 1.0f, 0.2f, add(p + ".self_attn.q_norm.weight"));
    r.kNorm = bf16Vector(size_t(hd), 1.0f, 0.2f, add(p + ".self_attn.k_norm.weight"));
    r.router = quantized(a.numExperts, d, routerBits, add(p + ".router.proj.weight"));
    r.routerScale = bf16Vector(size_t(d), 1.0f, 0.3f, add(p + ".router.scale"));
    r.perExpert = bf16Vector(size_t(a.numExperts), 1.0f, 0.3f, add(p + ".router.per_expert_scale"));
    r.sharedGate = quantized(inter, d, 8, add(p + ".mlp.gate_proj.weight"));
    r.sharedUp = quantized(inter, d, 8, add(p + ".mlp.up_proj.weight"));
    r.sharedDown = quantized(d, inter, 8, add(p + ".mlp.down_proj.weight"));
    r.inNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".input_layernorm.weight"));
    r.postAttn = bf16Vector(size_t(d), 0.5f, 0.2f, add(p + ".post_attention_layernorm.weight"));
    r.preFFN = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".pre_feedforward_layernorm.weight"));
    r.preFFN2 = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".pre_feedforward_layernorm_2.weight"));
    r.postFFN = bf16Vector(size_t(d), 0.5f, 0.2f, add(p + ".post_feedforward_layernorm.weight"));
    r.postFFN1 = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".post_feedforward_layernorm_1.weight"));
    r.postFFN2 = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".post_feedforward_layernorm_2.weight"));
    r.layerScalar = bf16Vector(1, 0.0f, 0.0f, add(p + ".layer_scalar"))[0];
    {  // a fixed layer scalar below one
      // Replaces the value just written, which is still the last tensor. 0.75 is exact in
      // bfloat16, so pack and reference agree, and being different from 1 it shows whether the
      // scalar is applied at all.
      uint16_t raw = f2bf(0.75f);
      tensors.back().weights = bytesOf(&raw, 2);
      r.layerScalar = 0.75f;
    }

    placeExperts(l, a, files, layout, r.expGate, r.expUp, r.expDown, true);
    m.layers.push_back(std::move(r));
  }
  files["packed_experts/layout.json"] = TarnelPackedExpertsLayoutCodec::encode(layout);
  files["model_weights.bin"] = residentFileFromBytes(tensors);
  PackSpec setup;
  setup.stride = kStride;
  // The quantization block is set before the caller's edit, so the caller can still override it.
  // The edit sees the manifest alone: a test that changes the architecture there has to change
  // pack.arch too, since loadTiny passes that one to the loader.
  setup.editManifest = [&](TarnelManifestV1& man) {
    if (routerBits != 4) man.quant = tinyQuant(routerBits);
    if (editManifest) editManifest(man);
  };
  finishPack(m.pack, files, setup);
  return m;
}

// ---- reference forward pass ----------------------------------------------------------------

inline std::vector<float> rms(const std::vector<float>& x, const std::vector<float>* w) { return rmsNormRef(x, w); }

inline float geluTanh(float x) { return 0.5f * x * (1.0f + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x))); }

// One position's query, key and value rows of layer `l`: every head normed, query and key rotated
// at `pos` (partially in the full-attention layers).
struct ReferenceQKV {
  std::vector<float> q, k, v;
};
// Works on the row before the layer's input norm, which it applies itself. The caller appends the
// returned key and value to its cache and hands them to referenceAttention.
inline ReferenceQKV referenceQKV(const TinyModel& m, int64_t l, const std::vector<float>& x, int64_t pos) {
  const ArchConfig& a = m.pack.arch;
  const RefLayer& r = m.layers[size_t(l)];
  const bool full = a.layerIsFull(l);
  const int64_t hd = full ? a.fullHeadDim : a.headDim, kvh = full ? a.numFullKVHeads : a.numKVHeads;
  // The number of rotated pairs. A sliding layer rotates the whole head, 32 pairs for 64 elements;
  // a full layer rotates a fraction of it, so a factor of 0.25 would give 8 pairs and leave the
  // other elements as they are.
  const int64_t pairs = full ? int64_t(a.partialRotaryFactor * double(a.fullHeadDim) * 0.5) : hd / 2;
  const double theta = full ? a.fullRopeTheta : a.ropeTheta;
  auto n = rms(x, &r.inNorm);
  // When the architecture shares keys and values, a full layer projects its values with the key
  // matrix, and the value matrix in the pack plays no part.
  auto q = r.q.apply(n), k = r.k.apply(n), v = (full && a.attentionKEqV ? r.k : r.v).apply(n);
  auto headNormRope = [&](std::vector<float>& t, int64_t heads, const std::vector<float>* w, bool rotate) {
    for (int64_t h = 0; h < heads; ++h) {
      std::vector<float> head(t.begin() + h * hd, t.begin() + (h + 1) * hd);
      head = rms(head, w);
      if (rotate)
        for (int64_t i = 0; i < pairs; ++i) {
          // Element i pairs with i + hd / 2 even when only some pairs rotate, and the exponent
          // divides by the whole head size. At position 0 every angle is 0 and nothing turns; pair
          // 0 turns by exactly pos radians.
          double ang = double(pos) * std::pow(theta, -2.0 * double(i) / double(hd));
          float x0 = head[size_t(i)], x1 = head[size_t(i + hd / 2)];
          head[size_t(i)] = float(x0 * std::cos(ang) - x1 * std::sin(ang));
          head[size_t(i + hd / 2)] = float(x1 * std::cos(ang) + x0 * std::sin(ang));
        }
      std::copy(head.begin(), head.end(), t.begin() + h * hd);
    }
  };
  headNormRope(q, a.numHeads, &r.qNorm, true);
  headNormRope(k, kvh, &r.kNorm, true);
  // Values are normalised without a learned weight and not rotated: position enters through the
  // match of query and key alone.
  headNormRope(v, kvh, nullptr, false);
  return {std::move(q), std::move(k), std::move(v)};
}

// Attention of one query row of layer `l` over the key and value rows [lo, hi).
inline std::vector<float> referenceAttention(const ArchConfig& a, int64_t l, const std::vector<float>& q,
                                             const std::vector<std::vector<float>>& ks,
                                             const std::vector<std::vector<float>>& vs, int64_t lo, int64_t hi) {
  const bool full = a.layerIsFull(l);
  const int64_t hd = full ? a.fullHeadDim : a.headDim, kvh = full ? a.numFullKVHeads : a.numKVHeads;
  std::vector<float> att(size_t(a.numHeads * hd), 0.0f);
  for (int64_t h = 0; h < a.numHeads; ++h) {
    // Maps a query head to the key-value head it shares. With 2 heads over 1 key-value head the
    // group size is 2, so both map to 0. The head count must be a multiple of the key-value head
    // count.
    const int64_t g = h / (a.numHeads / kvh);
    std::vector<double> s;
    double mx = -1e30;
    for (int64_t j = lo; j < hi; ++j) {
      double dot = 0;
      for (int64_t i = 0; i < hd; ++i) dot += double(q[size_t(h * hd + i)]) * ks[size_t(j)][size_t(g * hd + i)];
      s.push_back(dot * a.attentionScale);
      mx = std::max(mx, s.back());
    }
    double sum = 0;
    // Subtracting the largest score keeps exp from overflowing and makes the largest term exactly
    // 1, so the sum cannot be zero for a range that holds a row. The scores are overwritten by
    // their unnormalised weights. For an empty range neither loop runs and the result stays zero.
    for (double& e : s) sum += (e = std::exp(e - mx));
    // The rows are indexed by absolute position but the weights from the start of the range, hence
    // j - lo.
    for (int64_t j = lo; j < hi; ++j)
      for (int64_t i = 0; i < hd; ++i)
        att[size_t(h * hd + i)] += float(s[size_t(j - lo)] / sum * vs[size_t(j)][size_t(g * hd + i)]);
  }
  return att;
}

// The rest of layer `l` after attention, in place on the residual row `x`: output projection and
// post-attention norm, then the shared and routed feed-forward with their norms, and the layer scalar.
inline void referenceLayerTail(const TinyModel& m, int64_t l, const std::vector<float>& att, std::vector<float>& x) {
  const ArchConfig& a = m.pack.arch;
  const RefLayer& r = m.layers[size_t(l)];
  const int64_t d = a.hiddenSize;
  auto o = r.o.apply(att);
  auto no = rms(o, &r.postAttn);
  for (int64_t i = 0; i < d; ++i) x[size_t(i)] += no[size_t(i)];
  // All three inputs come from the row with attention already added. The shared expert, the routed
  // experts and the router each get their own normalisation of it.
  auto dense = rms(x, &r.preFFN), routed = rms(x, &r.preFFN2), routerIn = rms(x, nullptr);
  // The product of scale and 1 / sqrt(d) is rounded to bfloat16 before use. At d = 64 the factor
  // is 1/8 and the rounding changes nothing; at a size whose root is not a power of two it would.
  for (int64_t i = 0; i < d; ++i)
    routerIn[size_t(i)] *= bf2f(f2bf(r.routerScale[size_t(i)] * (1.0f / std::sqrt(float(d)))));
  auto logits = r.router.apply(routerIn);
  std::vector<int64_t> order(size_t(a.numExperts));
  for (size_t i = 0; i < order.size(); ++i) order[i] = int64_t(i);
  // A stable sort in falling order, so of two equal logits the lower expert number comes first and
  // the choice is well defined.
  std::stable_sort(order.begin(), order.end(), [&](int64_t p1, int64_t p2) { return logits[size_t(p1)] > logits[size_t(p2)]; });
  // The softmax runs over the eight chosen experts, not over all of them. Terms are relative to
  // the top logit, so the first is 1 and the sum at least 1. The literal 8 matches topKExperts and
  // needs at least eight experts.
  double wsum = 0;
  for (int rnk = 0; rnk < 8; ++rnk) wsum += std::exp(double(logits[size_t(order[size_t(rnk)])] - logits[size_t(order[0])]));
  auto ffn = [&](const Dense& gw, const Dense& uw, const Dense& dw, const std::vector<float>& in) {
    auto gt = gw.apply(in), up = uw.apply(in);
    for (size_t i = 0; i < gt.size(); ++i) gt[i] = geluTanh(gt[i]) * up[i];
    return dw.apply(gt);
  };
  auto h1 = rms(ffn(r.sharedGate, r.sharedUp, r.sharedDown, dense), &r.postFFN1);
  std::vector<float> h2(size_t(d), 0.0f);
  for (int rnk = 0; rnk < 8; ++rnk) {
    const size_t e = size_t(order[size_t(rnk)]);
    // The per-expert scale comes after the softmax, so the eight final weights need not add up to
    // 1.
    const double w = std::exp(double(logits[e] - logits[size_t(order[0])])) / wsum * r.perExpert[e];
    auto y = ffn(r.expGate[e], r.expUp[e], r.expDown[e], routed);
    for (int64_t i = 0; i < d; ++i) h2[size_t(i)] += float(w * y[size_t(i)]);
  }
  // The order matters: the routed sum and the shared output are normalised separately, added, and
  // normalised once more as a whole.
  auto n3 = rms(h2, &r.postFFN2);
  for (int64_t i = 0; i < d; ++i) n3[size_t(i)] += h1[size_t(i)];
  auto n4 = rms(n3, &r.postFFN);
  // The layer scalar multiplies the residual as well as the update, so at 0.75 what earlier layers
  // added shrinks too.
  for (int64_t i = 0; i < d; ++i) x[size_t(i)] = (x[size_t(i)] + n4[size_t(i)]) * r.layerScalar;
}

// Keeps the unbounded key and value history of each layer, where the engine's sliding layers use a
// ring. It cannot go back: to compare after a rewind, a test makes a new one and replays the
// tokens up to that position.
struct Reference {
  const TinyModel& m;
  std::vector<std::vector<std::vector<float>>> keys, values;  // [layer][position]
  explicit Reference(const TinyModel& model)
      : m(model), keys(size_t(model.pack.arch.numLayers)), values(size_t(model.pack.arch.numLayers)) {}

  // Must be called with pos equal to the number of earlier steps, since rows are appended and then
  // looked up by position. Returns one logit per vocabulary entry.
  std::vector<float> step(int32_t token, int64_t pos) {
    const ArchConfig& a = m.pack.arch;
    const int64_t d = a.hiddenSize;
    std::vector<float> x(static_cast<size_t>(d));
    for (int64_t i = 0; i < d; ++i) x[size_t(i)] = m.embed.w[size_t(token * d + i)] * std::sqrt(float(d));
    for (int64_t l = 0; l < a.numLayers; ++l) {
      auto [q, k, v] = referenceQKV(m, l, x, pos);
      keys[size_t(l)].push_back(k);
      values[size_t(l)].push_back(v);
      // The window includes the current position: with a window of 3, position 5 sees rows 3, 4
      // and 5, and position 1 sees rows 0 and 1.
      const int64_t start = a.layerIsFull(l) ? 0 : std::max<int64_t>(0, pos + 1 - a.slidingWindow);
      const auto att = referenceAttention(a, l, q, keys[size_t(l)], values[size_t(l)], start, pos + 1);
      referenceLayerTail(m, l, att, x);
    }
    // The embedding matrix doubles as the output head, so each logit is the product of the normed
    // row with one token's embedding.
    return m.embed.apply(rms(x, &m.finalNorm));
  }
};

// ---- the Qwen-shaped model: gated delta-net layers around a gated full-attention layer --------

struct QwenLayer {
  Dense qkv, z, a, b, out, q, k, v, o, router, sharedGate, sharedUp, sharedDown, scalarGate;
  std::vector<float> conv, aLog, dtBias, gdnNorm, qNorm, kNorm, inNorm, postAttn;
  std::vector<Dense> expGate, expUp, expDown;
};

struct TinyQwen {
  Pack pack;
  Dense embed;
  std::vector<float> finalNorm;
  std::vector<QwenLayer> layers;
};

inline ArchConfig qwenArch(int64_t experts = 8) {
  ArchConfig a = runnerArch(experts);
  a.numLayers = 3;
  // Layer 1 is the full-attention layer; layers 0 and 2 are delta-net layers. A failure in layer 1
  // therefore comes after recurrent state has already moved, which the failed-step test depends
  // on.
  a.fullAttentionLayerMask = {2, 1, 2};
  a.family = ModelFamily::qwen36; a.hiddenActivation = "silu"; a.attnOutputGate = true; a.attentionScale = 0.125;
  a.embeddingScaledBySqrtHidden = false; a.routerScaled = false; a.ffnSandwichNorms = false; a.sharedExpertGated = true;
  a.ropeNeoxSubdim = true; a.attentionKEqV = false; a.partialRotaryFactor = 0.25;
  // One key head serves two value heads, so the sharing of keys between value heads is exercised.
  // The attention scale above is 1 / sqrt(64), for heads of 64.
  a.linearAttention = {1, 2, 32, 32, 4};
  return a;
}

inline TinyQwen writeTinyQwen(const std::string& dir, int64_t experts = 8, int routerBits = 4) {
  rng().seed(4321);
  TinyQwen m;
  m.pack.dir = dir;
  m.pack.arch = qwenArch(experts);
  const ArchConfig& a = m.pack.arch;
  const LinearAttentionConfig& la = a.linearAttention;
  const int64_t d = a.hiddenSize, inter = a.intermediateSize, D = a.fullHeadDim;
  std::vector<WeightTensor> tensors;
  auto add = [&](const std::string& name) -> WeightTensor& {
    tensors.push_back({name, 0, {}, {}, {}});
    return tensors.back();
  };
  m.embed = quantized(a.vocabSize, d, 4, add("language_model.model.embed_tokens.weight"));
  m.finalNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add("language_model.model.norm.weight"));
  std::map<std::string, std::string> files;
  TarnelPackedExpertsLayoutV1 layout{kStride, a.numLayers, a.numExperts, {}};
  for (int64_t l = 0; l < a.numLayers; ++l) {
    QwenLayer r;
    const std::string p = "language_model.model.layers." + std::to_string(l);
    if (a.layerIsLinear(l)) {
      r.qkv = quantized(la.qkvDim(), d, 4, add(p + ".linear_attn.in_proj_qkv.weight"));
      r.z = quantized(la.valueDim(), d, 4, add(p + ".linear_attn.in_proj_z.weight"));
      r.a = quantized(la.numVHeads, d, 4, add(p + ".linear_attn.in_proj_a.weight"));
      r.b = quantized(la.numVHeads, d, 4, add(p + ".linear_attn.in_proj_b.weight"));
      r.out = quantized(d, la.valueDim(), 4, add(p + ".linear_attn.out_proj.weight"));
      r.conv = bf16Vector(size_t(la.qkvDim() * la.convKernelSize), 0.0f, 0.5f, add(p + ".linear_attn.conv1d.weight"));
      r.aLog = randomFloats(size_t(la.numVHeads), 0.5f);
      // Stored as raw float32, four bytes each, with dtype left at 0. No rounding takes place, so
      // the reference keeps the drawn values.
      add(p + ".linear_attn.A_log").weights = bytesOf(r.aLog.data(), r.aLog.size() * 4);
      r.dtBias = bf16Vector(size_t(la.numVHeads), 0.0f, 0.5f, add(p + ".linear_attn.dt_bias"));
      r.gdnNorm = bf16Vector(size_t(la.valueHeadDim), 1.0f, 0.2f, add(p + ".linear_attn.norm.weight"));
    } else {
      // Twice the usual rows: the projection yields a query and an output gate for each head,
      // which gatedFull takes apart.
      r.q = quantized(2 * a.numHeads * D, d, 4, add(p + ".self_attn.q_proj.weight"));
      r.k = quantized(a.numFullKVHeads * D, d, 4, add(p + ".self_attn.k_proj.weight"));
      r.v = quantized(a.numFullKVHeads * D, d, 4, add(p + ".self_attn.v_proj.weight"));
      r.o = quantized(d, a.numHeads * D, 4, add(p + ".self_attn.o_proj.weight"));
      r.qNorm = bf16Vector(size_t(D), 1.0f, 0.2f, add(p + ".self_attn.q_norm.weight"));
      r.kNorm = bf16Vector(size_t(D), 1.0f, 0.2f, add(p + ".self_attn.k_norm.weight"));
    }
    r.router = quantized(a.numExperts, d, routerBits, add(p + ".mlp.gate.weight"));
    r.scalarGate = quantized(1, d, 8, add(p + ".mlp.shared_expert_gate.weight"));
    r.sharedGate = quantized(inter, d, 8, add(p + ".mlp.shared_expert.gate_proj.weight"));
    r.sharedUp = quantized(inter, d, 8, add(p + ".mlp.shared_expert.up_proj.weight"));
    r.sharedDown = quantized(d, inter, 8, add(p + ".mlp.shared_expert.down_proj.weight"));
    r.inNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".input_layernorm.weight"));
    r.postAttn = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".post_attention_layernorm.weight"));
    placeExperts(l, a, files, layout, r.expGate, r.expUp, r.expDown);
    m.layers.push_back(std::move(r));
  }
  files["packed_experts/layout.json"] = TarnelPackedExpertsLayoutCodec::encode(layout);
  files["model_weights.bin"] = residentFileFromBytes(tensors);
  PackSpec setup;
  setup.stride = kStride;
  // Repeats these settings of qwenArch in the manifest, so a change to one of them has to be made
  // in both places.
  setup.editManifest = [&](TarnelManifestV1& man) {
    auto& x = man.arch;
    x.family = "qwen36"; x.attnOutputGate = true; x.attentionScale = a.attentionScale;
    x.embeddingScaledBySqrtHidden = false; x.routerScaled = false; x.ffnSandwichNorms = false;
    x.sharedExpertGated = true; x.ropeNeoxSubdim = true; x.linearNumKHeads = la.numKHeads;
    x.linearNumVHeads = la.numVHeads; x.linearKeyHeadDim = la.keyHeadDim; x.linearValueHeadDim = la.valueHeadDim;
    x.linearConvKernelSize = la.convKernelSize;
    if (routerBits != 4) man.quant = tinyQuant(routerBits);
  };
  finishPack(m.pack, files, setup);
  return m;
}

inline float silu(float x) { return x / (1.0f + std::exp(-x)); }
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

struct QwenReference {
  const TinyQwen& m;
  std::vector<std::vector<std::vector<float>>> keys, values, history;
  std::vector<std::vector<float>> state;
  // The convolution history starts as K - 1 = 3 rows of zeros, so the first token already has a
  // full window, as if silence came before it. The recurrent matrices start at zero too, which is
  // what a reset runner is compared with.
  explicit QwenReference(const TinyQwen& model) : m(model) {
    const ArchConfig& a = m.pack.arch;
    const LinearAttentionConfig& la = a.linearAttention;
    keys.resize(size_t(a.numLayers));
    values.resize(size_t(a.numLayers));
    history.resize(size_t(a.numLayers));
    state.resize(size_t(a.numLayers));
    for (int64_t l = 0; l < a.numLayers; ++l) {
      history[size_t(l)].assign(size_t(la.convKernelSize - 1), std::vector<float>(size_t(la.qkvDim()), 0.0f));
      state[size_t(l)].assign(size_t(la.numVHeads * la.keyHeadDim * la.valueHeadDim), 0.0f);
    }
  }

  // One gated delta-net step on a normed row. It moves the layer's history and state on, so it
  // must run exactly once per token, in order.
  std::vector<float> linear(int64_t l, const std::vector<float>& n) {
    const LinearAttentionConfig& la = m.pack.arch.linearAttention;
    const QwenLayer& r = m.layers[size_t(l)];
    const int64_t Hk = la.numKHeads, Hv = la.numVHeads, Dk = la.keyHeadDim, Dv = la.valueHeadDim,
                  K = la.convKernelSize, C = la.qkvDim();
    auto raw = r.qkv.apply(n), z = r.z.apply(n), av = r.a.apply(n), bv = r.b.apply(n);
    auto& hist = history[size_t(l)];
    hist.push_back(raw);
    std::vector<float> conv(static_cast<size_t>(C));
    for (int64_t c = 0; c < C; ++c) {
      float s = 0;
      // A causal convolution for each channel on its own: after the push the history holds K rows,
      // oldest first, and weight j of channel c meets row j. Dropping the oldest row afterwards
      // restores the length for the next token.
      for (int64_t j = 0; j < K; ++j) s += r.conv[size_t(c * K + j)] * hist[size_t(j)][size_t(c)];
      conv[size_t(c)] = silu(s);
    }
    hist.erase(hist.begin());
    // The first 2 * Hk blocks are the queries and then the keys; they are scaled to unit length,
    // and the values behind them are not. The small constant keeps an all-zero head from dividing
    // by zero.
    for (int64_t h = 0; h < 2 * Hk; ++h) {
      float ss = 0;
      for (int64_t i = 0; i < Dk; ++i) ss += conv[size_t(h * Dk + i)] * conv[size_t(h * Dk + i)];
      for (int64_t i = 0; i < Dk; ++i) conv[size_t(h * Dk + i)] /= std::sqrt(ss + 1e-6f);
    }
    std::vector<float> gated(size_t(Hv * Dv));
    for (int64_t h = 0; h < Hv; ++h) {
      const int64_t kh = h / (Hv / Hk);
      const float* q = &conv[size_t(kh * Dk)];
      const float* k = &conv[size_t(Hk * Dk + kh * Dk)];
      const float* v = &conv[size_t(2 * Hk * Dk + h * Dv)];
      // The exponent is the negative of a positive product, so exp(g) lies between 0 and 1 and the
      // old state can only fade, never grow, before the write.
      float g = -std::exp(r.aLog[size_t(h)]) * std::log1p(std::exp(av[size_t(h)] + r.dtBias[size_t(h)]));
      float beta = sigmoid(bv[size_t(h)]);
      float* S = &state[size_t(l)][size_t(h * Dk * Dv)];
      for (int64_t i = 0; i < Dk * Dv; ++i) S[i] *= std::exp(g);
      std::vector<float> y(size_t(Dv), 0.0f);
      for (int64_t j = 0; j < Dv; ++j) {
        float u = 0;
        // Reads what the state recalls for this key, and the write moves that towards v by the
        // share beta. From a zero state u is 0 and the write is k * beta * v; as k has unit
        // length, reading with the same key gives beta * v back.
        for (int64_t i = 0; i < Dk; ++i) u += S[i * Dv + j] * k[i];
        float delta = beta * (v[j] - u);
        for (int64_t i = 0; i < Dk; ++i) S[i * Dv + j] += k[i] * delta;
        // The query reads column j after its write, so a token's output already includes its own
        // contribution. Reading before the update would give zero for the first token.
        for (int64_t i = 0; i < Dk; ++i) y[size_t(j)] += S[i * Dv + j] * q[i] / std::sqrt(float(Dk));
      }
      auto ny = rms(y, &r.gdnNorm);
      for (int64_t j = 0; j < Dv; ++j) gated[size_t(h * Dv + j)] = ny[size_t(j)] * silu(z[size_t(h * Dv + j)]);
    }
    return r.out.apply(gated);
  }

  std::vector<float> gatedFull(int64_t l, const std::vector<float>& n, int64_t pos) {
    const ArchConfig& a = m.pack.arch;
    const QwenLayer& r = m.layers[size_t(l)];
    const int64_t D = a.fullHeadDim, Hq = a.numHeads, Hkv = a.numFullKVHeads;
    // With a factor of 0.25 and heads of 64, R is 16. The rotation stays inside these first 16
    // elements: 0 pairs with 8 and the exponent divides by 16, unlike the Gemma-shaped pass, which
    // pairs 0 with 32 and divides by 64.
    const int64_t R = int64_t(a.partialRotaryFactor * double(D));
    auto packed = r.q.apply(n), k = r.k.apply(n), v = r.v.apply(n);
    std::vector<float> q(size_t(Hq * D)), gate(size_t(Hq * D));
    for (int64_t h = 0; h < Hq; ++h)
      for (int64_t i = 0; i < D; ++i) {
        // Query and gate alternate head by head rather than all queries coming first: for head 1
        // the query is at 128 to 191 and its gate at 192 to 255.
        q[size_t(h * D + i)] = packed[size_t(2 * h * D + i)];
        gate[size_t(h * D + i)] = packed[size_t(2 * h * D + D + i)];
      }
    auto normRope = [&](std::vector<float>& t, int64_t heads, const std::vector<float>& w) {
      for (int64_t h = 0; h < heads; ++h) {
        std::vector<float> head(t.begin() + h * D, t.begin() + (h + 1) * D);
        head = rms(head, &w);
        for (int64_t i = 0; i < R / 2; ++i) {
          double ang = double(pos) * std::pow(a.fullRopeTheta, -2.0 * double(i) / double(R));
          float x0 = head[size_t(i)], x1 = head[size_t(i + R / 2)];
          head[size_t(i)] = float(x0 * std::cos(ang) - x1 * std::sin(ang));
          head[size_t(i + R / 2)] = float(x1 * std::cos(ang) + x0 * std::sin(ang));
        }
        std::copy(head.begin(), head.end(), t.begin() + h * D);
      }
    };
    normRope(q, Hq, r.qNorm);
    normRope(k, Hkv, r.kNorm);
    // Values go into the cache as projected, with neither norm nor rotation. The loops below look
    // rows up by position, so pos has to equal the number of rows cached before.
    keys[size_t(l)].push_back(k);
    values[size_t(l)].push_back(v);
    std::vector<float> att(size_t(Hq * D), 0.0f);
    for (int64_t h = 0; h < Hq; ++h) {
      const int64_t g = h / (Hq / Hkv);
      std::vector<double> s;
      double mx = -1e30;
      for (int64_t j = 0; j <= pos; ++j) {
        double dot = 0;
        for (int64_t i = 0; i < D; ++i) dot += double(q[size_t(h * D + i)]) * keys[size_t(l)][size_t(j)][size_t(g * D + i)];
        s.push_back(dot * a.attentionScale);
        mx = std::max(mx, s.back());
      }
      double sum = 0;
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (int64_t j = 0; j <= pos; ++j)
        for (int64_t i = 0; i < D; ++i)
          att[size_t(h * D + i)] += float(s[size_t(j)] / sum * values[size_t(l)][size_t(j)][size_t(g * D + i)]);
    }
    // The gate acts on each element of the attention result before the output projection mixes the
    // heads.
    for (size_t i = 0; i < att.size(); ++i) att[i] *= sigmoid(gate[i]);
    return r.o.apply(att);
  }

  std::vector<float> step(int32_t token, int64_t pos) {
    const ArchConfig& a = m.pack.arch;
    const int64_t d = a.hiddenSize;
    // The embedding row is used unscaled, in line with embeddingScaledBySqrtHidden being false.
    std::vector<float> x(m.embed.w.begin() + token * d, m.embed.w.begin() + (token + 1) * d);
    for (int64_t l = 0; l < a.numLayers; ++l) {
      const QwenLayer& r = m.layers[size_t(l)];
      auto n = rms(x, &r.inNorm);
      auto o = a.layerIsLinear(l) ? linear(l, n) : gatedFull(l, n, pos);
      for (int64_t i = 0; i < d; ++i) x[size_t(i)] += o[size_t(i)];
      // One normed row feeds the router, the shared expert and the routed experts alike; there is
      // no router scale and no norm on the way out.
      auto routed = rms(x, &r.postAttn);
      auto logits = r.router.apply(routed);
      std::vector<int64_t> order(size_t(a.numExperts));
      for (size_t i = 0; i < order.size(); ++i) order[i] = int64_t(i);
      std::stable_sort(order.begin(), order.end(), [&](int64_t p1, int64_t p2) { return logits[size_t(p1)] > logits[size_t(p2)]; });
      auto ffn = [&](const Dense& gw, const Dense& uw, const Dense& dw) {
        auto gt = gw.apply(routed), up = uw.apply(routed);
        for (size_t i = 0; i < gt.size(); ++i) gt[i] = silu(gt[i]) * up[i];
        return dw.apply(gt);
      };
      auto h = ffn(r.sharedGate, r.sharedUp, r.sharedDown);
      const float sg = sigmoid(r.scalarGate.apply(routed)[0]);
      // The scalar gate weakens the shared expert alone, so it has to be applied before the routed
      // outputs are added to h.
      for (auto& v : h) v *= sg;
      double wsum = 0;
      for (int rnk = 0; rnk < 8; ++rnk) wsum += std::exp(double(logits[size_t(order[size_t(rnk)])] - logits[size_t(order[0])]));
      for (int rnk = 0; rnk < 8; ++rnk) {
        const size_t e = size_t(order[size_t(rnk)]);
        const double w = std::exp(double(logits[e] - logits[size_t(order[0])])) / wsum;
        auto y = ffn(r.expGate[e], r.expUp[e], r.expDown[e]);
        for (int64_t i = 0; i < d; ++i) h[size_t(i)] += float(w * y[size_t(i)]);
      }
      for (int64_t i = 0; i < d; ++i) x[size_t(i)] += h[size_t(i)];
    }
    return m.embed.apply(rms(x, &m.finalNorm));
  }
};

// A tiny model (Gemma- or Qwen-shaped) with `slots` expert slots per layer.
template <class Tiny>
inline Model loadTiny(const Tiny& m, int64_t slots) {
  // Slots must be at least the 8 experts a token uses, or the runner refuses the model. Fewer
  // slots than experts forces evictions and reads between tokens; as many as experts keeps them
  // all resident.
  return Model::load(m.pack.dir, Device::systemDefault(), m.pack.arch, ExpertStreamingMode::pread(slots),
                     ExpertCachePolicy::lru, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
}

inline RuntimeConfiguration logitsConfig(RuntimeEarlyExpertRead early = RuntimeEarlyExpertRead::off) {
  RuntimeConfiguration c;
  // Asks for the full logits, which the comparisons need. A default configuration takes the fused
  // greedy head in these models, which hands back a token instead.
  c.headPath = RuntimeHeadPath::logits;
  c.earlyExpertRead = early;
  return c;
}

// All ids are below the vocabulary size of 48. The 3 occurs twice in a row, so equal tokens at
// different positions are covered, and seven tokens in chunks of 3 split into 3, 3 and 1.
inline const std::vector<int32_t> kTokens = {5, 17, 42, 3, 3, 29, 11};

} // namespace skerrow::testing
