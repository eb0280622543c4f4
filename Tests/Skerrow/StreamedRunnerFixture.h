/*
 * Writes two tiny models to disk from freshly drawn weights and computes the logits expected of
 * them with plain loops. Each writer returns the layer values next to the pack, and the matching
 * reference struct reads those same values, so a runner loading the pack can be compared with it.
 * The references work one token at a time and carry their keys, values and convolution history
 * between steps, so positions have to be fed in order from zero. The helpers at the end load a
 * pack, make prompts and collect a runner's logits after a prompt and after decode steps.
 */
#pragma once
// Tiny Flint- and LFM2-MoE-shaped models written by the tests with real quantized weights (the
// data types the repacker passes through for these families: an 8-bit or 6-bit embedding table,
// int4 projections, bf16 norms, a bf16 or f32 router), and plain reference forward passes over
// their dequantized values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "RunnerModelFixture.h"

namespace skerrow::testing {

// The base is added before the bytes are taken, so the returned floats are exactly the ones stored
// in the tensor, with no rounding between file and reference.
inline std::vector<float> f32Vector(size_t n, float base, float spread, WeightTensor& t) {
  std::vector<float> v = randomFloats(n, spread);
  for (float& x : v) x += base;
  t.weights = bytesOf(v.data(), n * 4);
  return v;
}

// Dequantized affine table of `bits` bits.
inline Dense quantizedTable(int64_t rows, int64_t cols, int bits, WeightTensor& t) { return quantized(rows, cols, bits, t); }

// Computes d(silu(g·x) * (u·x)) elementwise, reusing the gate output as the product buffer. The g
// and u matrices must have the same number of rows, which is also the column count of d.
inline std::vector<float> swiglu(const Dense& g, const Dense& u, const Dense& d, const std::vector<float>& x) {
  auto gt = g.apply(x), up = u.apply(x);
  for (size_t i = 0; i < gt.size(); ++i) gt[i] = silu(gt[i]) * up[i];
  return d.apply(gt);
}

// The biased top-k of sigmoid scores: (expert, weight) pairs, lower expert first on ties.
inline std::vector<std::pair<int64_t, float>> biasedTopK(const std::vector<float>& s, const std::vector<float>& bias,
                                                        int64_t k, float eps) {
  // Starting from ascending indices and sorting stably is what puts the lower expert first on
  // equal sums. The bias takes part in the ordering only. With scores 0.6, 0.5, 0.4, biases 0, 0,
  // 0.3 and k = 2, the sums 0.6, 0.5, 0.7 select experts 2 and 0.
  std::vector<int64_t> order(s.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return s[size_t(a)] + bias[size_t(a)] > s[size_t(b)] + bias[size_t(b)]; });
  // The weights come from the unbiased scores of the chosen experts. In the example above they are
  // 0.4 / 1.0 for expert 2 and 0.6 / 1.0 for expert 0. k must not exceed the number of scores.
  double sum = 0;
  for (int64_t j = 0; j < k; ++j) sum += s[size_t(order[size_t(j)])];
  std::vector<std::pair<int64_t, float>> out;
  // eps keeps the division defined when every chosen score has underflowed to zero; the weights
  // are then zero instead of NaN.
  for (int64_t j = 0; j < k; ++j) out.push_back({order[size_t(j)], float(s[size_t(order[size_t(j)])] / (sum + eps))});
  return out;
}

// Rotates in place, pairing element i with element i + dim / 2 rather than with its neighbour, so
// dim must be even. Position 0 leaves the head unchanged.
inline void rotateNeox(std::vector<float>& head, int64_t dim, int64_t pos, double theta) {
  for (int64_t i = 0; i < dim / 2; ++i) {
    // Pair 0 turns by pos radians and later pairs turn more slowly. With dim 128 and theta 10000,
    // pair 32 turns by pos / 100.
    double ang = double(pos) * std::pow(theta, -2.0 * double(i) / double(dim));
    // Both old values are read first because the second assignment still needs the unrotated a.
    float a = head[size_t(i)], b = head[size_t(i + dim / 2)];
    head[size_t(i)] = float(a * std::cos(ang) - b * std::sin(ang));
    head[size_t(i + dim / 2)] = float(b * std::cos(ang) + a * std::sin(ang));
  }
}

// Attention of one query over keys [start, pos] with an optional sink logit.
inline void attend(const std::vector<float>& q, const std::vector<std::vector<float>>& keys,
                   const std::vector<std::vector<float>>& values, int64_t heads, int64_t kvHeads, int64_t dim,
                   int64_t start, int64_t pos, double scale, const std::vector<float>* sinks, std::vector<float>& out) {
  // Clears whatever the caller left in out, since the loops below only add to it.
  out.assign(size_t(heads * dim), 0.0f);
  for (int64_t h = 0; h < heads; ++h) {
    // Query heads share key/value heads in consecutive groups, so heads must be a multiple of
    // kvHeads. With 2 heads and 1 key/value head the group size is 2, and both heads read g = 0.
    const int64_t g = h / (heads / kvHeads);
    std::vector<double> s;
    // The running maximum includes the sink, so after subtraction no exponent is above zero and
    // the exponentials cannot overflow.
    double mx = sinks ? (*sinks)[size_t(h)] : -1e30;
    for (int64_t j = start; j <= pos; ++j) {
      double dot = 0;
      for (int64_t i = 0; i < dim; ++i) dot += double(q[size_t(h * dim + i)]) * keys[size_t(j)][size_t(g * dim + i)];
      s.push_back(dot * scale);
      mx = std::max(mx, s.back());
    }
    // The sink enters the denominator but has no value vector, so it only takes weight away from
    // the keys. A sink of 0 beside a single key scoring 0 gives a sum of 2, and that key's value
    // is halved.
    double sum = sinks ? std::exp((*sinks)[size_t(h)] - mx) : 0.0;
    // Replaces each score by its exponential while summing, so s holds unnormalized weights from
    // here on. It is indexed from start, whereas keys and values are indexed by absolute position.
    for (double& e : s) sum += (e = std::exp(e - mx));
    for (int64_t j = start; j <= pos; ++j)
      for (int64_t i = 0; i < dim; ++i)
        out[size_t(h * dim + i)] += float(s[size_t(j - start)] / sum * values[size_t(j)][size_t(g * dim + i)]);
  }
}

// Overwrites the architecture fields that differ between families. The booleans are fixed here and
// not read from the config, so turning one on in flintArch or lfmArch does not reach the manifest.
inline void setManifestArch(TarnelManifestV1& man, const ArchConfig& a, const char* family) {
  auto& x = man.arch;
  x.family = family; x.attnOutputGate = false; x.attentionScale = a.attentionScale;
  x.embeddingScaledBySqrtHidden = false; x.routerScaled = false; x.ffnSandwichNorms = false;
  x.sharedExpertGated = false; x.ropeNeoxSubdim = false;
  if (a.linearAttention.convKernelSize) x.linearConvKernelSize = a.linearAttention.convKernelSize;
  // The manifest counts only the layers with routed experts: 4 - 2 = 2 for the Flint model and 5 -
  // 2 = 3 for the LFM2 one.
  man.numLayers = a.numLayers - a.numDenseLayers;
}

/// Writes the expert layout, the resident weights and a manifest of `family` into `pack`.
inline void finishStreamedPack(Pack& pack, std::map<std::string, std::string>& files,
                               const TarnelPackedExpertsLayoutV1& layout, const std::vector<WeightTensor>& tensors,
                               const char* family, uint64_t stride = kStride) {
  // The layout and tensors are serialized as they stand now, so the experts must have been placed
  // and every resident tensor added before this call.
  files["packed_experts/layout.json"] = TarnelPackedExpertsLayoutCodec::encode(layout);
  files["model_weights.bin"] = residentFileFromBytes(tensors);
  PackSpec setup;
  setup.stride = stride;
  // The callback holds references to pack and to the family parameter, so it may run only while
  // this function is active.
  setup.editManifest = [&](TarnelManifestV1& man) { setManifestArch(man, pack.arch, family); };
  finishPack(pack, files, setup);
}

// ---- Flint ---------------------------------------------------------------------------------------

struct FlintLayer {
  // gate, up and down are filled for dense layers only; router, the s-prefixed shared expert and
  // the exp vectors for expert layers only. The unused ones stay default-constructed.
  Dense q, k, v, o, gate, up, down, router, sGate, sUp, sDown;
  std::vector<float> inNorm, qNorm, kNorm, sinks, postAttn, bias;
  std::vector<Dense> expGate, expUp, expDown;
};

// Holds the dequantized weights beside the pack written from them. References keep pointing into
// this object, so it has to outlive them.
struct TinyFlint {
  Pack pack;
  Dense embed, head;
  std::vector<float> finalNorm;
  std::vector<FlintLayer> layers;
};

/// Layers: dense full, dense sliding, expert sliding (with an expert bias), expert full (without).
inline ArchConfig flintArch() {
  // Mask value 1 marks full attention; the Flint reference treats other values as sliding.
  ArchConfig a = runnerArch(8);
  a.numLayers = 4; a.numDenseLayers = 2; a.fullAttentionLayerMask = {1, 0, 0, 1};
  a.hiddenSize = 64; a.intermediateSize = 128; a.moeIntermediateSize = 64; a.sharedExpertIntermediateSize = 64;
  // The head width of 128 is also written as a literal in writeTinyFlint, in FlintReference and in
  // the attention scale below, so these have to change together.
  a.numHeads = 2; a.numKVHeads = 1; a.numFullKVHeads = 1; a.headDim = 128; a.fullHeadDim = 128; a.vocabSize = 48;
  a.slidingWindow = 3; a.topKExperts = 3; a.ropeTheta = 10000; a.fullRopeTheta = 10000; a.partialRotaryFactor = 1;
  a.finalLogitSoftcap = 0; a.tieWordEmbeddings = false; a.attentionKEqV = false; a.hiddenActivation = "silu";
  a.family = ModelFamily::flint; a.attentionScale = 1.0 / std::sqrt(128.0); a.embeddingScaledBySqrtHidden = false;
  a.routerScaled = false; a.ffnSandwichNorms = false; a.sharedExpertGated = false; a.ropeNeoxSubdim = false;
  a.linearAttention = LinearAttentionConfig::none(); a.maxPositionEmbeddings = 4096;
  return a;
}

inline TinyFlint writeTinyFlint(const std::string& dir) {
  // A fixed seed makes the weights repeatable. The tensors draw from one shared sequence, so
  // adding, removing or reordering one changes the values of those after it.
  rng().seed(777);
  TinyFlint m;
  m.pack.dir = dir;
  m.pack.arch = flintArch();
  const ArchConfig& a = m.pack.arch;
  const int64_t d = a.hiddenSize, qd = a.numHeads * 128, kvd = a.numKVHeads * 128;
  std::vector<WeightTensor> tensors;
  auto add = [&](const std::string& name) -> WeightTensor& {
    // The returned reference is valid only until the next push_back may move the vector's storage.
    // Each use below therefore fills its tensor within the same statement.
    tensors.push_back({name, 0, {}, {}, {}});
    return tensors.back();
  };
  m.embed = quantizedTable(a.vocabSize, d, 8, add("model.embed_tokens.weight"));
  m.finalNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add("model.norm.weight"));
  m.head = quantized(a.vocabSize, d, 4, add("lm_head.weight"));
  std::map<std::string, std::string> files;
  TarnelPackedExpertsLayoutV1 layout{kStride, a.numLayers - a.numDenseLayers, a.numExperts, {}};
  for (int64_t l = 0; l < a.numLayers; ++l) {
    FlintLayer r;
    const std::string p = "model.layers." + std::to_string(l);
    r.inNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".input_layernorm.weight"));
    r.q = quantized(qd, d, 4, add(p + ".self_attn.q_proj.weight"));
    r.k = quantized(kvd, d, 4, add(p + ".self_attn.k_proj.weight"));
    r.v = quantized(kvd, d, 4, add(p + ".self_attn.v_proj.weight"));
    r.o = quantized(d, qd, 4, add(p + ".self_attn.o_proj.weight"));
    r.qNorm = bf16Vector(128, 1.0f, 0.2f, add(p + ".self_attn.q_norm.weight"));
    r.kNorm = bf16Vector(128, 1.0f, 0.2f, add(p + ".self_attn.k_norm.weight"));
    r.sinks = bf16Vector(size_t(a.numHeads), 0.0f, 1.0f, add(p + ".self_attn.softmax_offset"));
    r.postAttn = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".post_attention_layernorm.weight"));
    if (l < a.numDenseLayers) {
      r.gate = quantized(a.intermediateSize, d, 4, add(p + ".mlp.gate_proj.weight"));
      r.up = quantized(a.intermediateSize, d, 4, add(p + ".mlp.up_proj.weight"));
      r.down = quantized(d, a.intermediateSize, 4, add(p + ".mlp.down_proj.weight"));
    } else {
      const int64_t s = a.sharedExpertIntermediateSize;
      std::vector<float> w = bf16Vector(size_t(a.numExperts * d), 0.0f, 0.3f, add(p + ".mlp.gate.weight"));
      // The router is kept unquantized, one row per expert, wrapped as a Dense so that apply
      // yields one score per expert.
      r.router = {w, a.numExperts, d};
      // Layer 2 alone gets a bias tensor. Layer 3 adds none to the file, and its zero vector lets
      // the reference run the same selection code for both.
      r.bias = l == 2 ? bf16Vector(size_t(a.numExperts), 0.0f, 0.05f, add(p + ".mlp.gate.expert_bias"))
                      : std::vector<float>(size_t(a.numExperts), 0.0f);
      r.sGate = quantized(s, d, 4, add(p + ".mlp.shared_expert.gate_proj.weight"));
      r.sUp = quantized(s, d, 4, add(p + ".mlp.shared_expert.up_proj.weight"));
      r.sDown = quantized(d, s, 4, add(p + ".mlp.shared_expert.down_proj.weight"));
      // Experts are indexed from the first expert layer, so layer 2 is placed as index 0. The call
      // also receives files and layout, which are written out after the loop.
      placeExperts(l - a.numDenseLayers, a, files, layout, r.expGate, r.expUp, r.expDown);
    }
    m.layers.push_back(std::move(r));
  }
  finishStreamedPack(m.pack, files, layout, tensors, "flint");
  return m;
}

// Runs one sequence. The caches are never cleared, so a new sequence needs a new instance.
struct FlintReference {
  const TinyFlint& m;
  std::vector<std::vector<std::vector<float>>> keys, values;
  explicit FlintReference(const TinyFlint& model)
      : m(model), keys(size_t(model.pack.arch.numLayers)), values(size_t(model.pack.arch.numLayers)) {}

  // pos must equal the number of earlier calls, because each call appends one key and one value
  // per layer and attend looks them up by position. token must lie inside the vocabulary, as it
  // selects a row of the embedding table.
  std::vector<float> step(int32_t token, int64_t pos) {
    const ArchConfig& a = m.pack.arch;
    const int64_t d = a.hiddenSize, D = 128;
    std::vector<float> x(m.embed.w.begin() + token * d, m.embed.w.begin() + (token + 1) * d);
    for (int64_t l = 0; l < a.numLayers; ++l) {
      const FlintLayer& r = m.layers[size_t(l)];
      auto n = rms(x, &r.inNorm);
      auto q = r.q.apply(n), k = r.k.apply(n), v = r.v.apply(n);
      const bool sliding = a.fullAttentionLayerMask[size_t(l)] != 1;
      // Each head is normalized on its own with the same 128 weights, and before the rotation.
      // Keys are cached after both steps, so they are never rotated again later.
      auto normRope = [&](std::vector<float>& t, int64_t heads, const std::vector<float>& w) {
        for (int64_t h = 0; h < heads; ++h) {
          std::vector<float> head(t.begin() + h * D, t.begin() + (h + 1) * D);
          head = rms(head, &w);
          if (sliding) rotateNeox(head, D, pos, a.ropeTheta);  // full-attention layers do not rotate
          std::copy(head.begin(), head.end(), t.begin() + h * D);
        }
      };
      normRope(q, a.numHeads, r.qNorm);
      normRope(k, a.numKVHeads, r.kNorm);
      keys[size_t(l)].push_back(k);
      values[size_t(l)].push_back(v);
      // The window includes the current position: with a window of 3, position 5 reads keys 3 to 5
      // and position 1 reads keys 0 and 1. Older keys stay in the cache, merely unread.
      const int64_t start = sliding ? std::max<int64_t>(0, pos + 1 - a.slidingWindow) : 0;
      std::vector<float> att;
      attend(q, keys[size_t(l)], values[size_t(l)], a.numHeads, a.numKVHeads, D, start, pos, a.attentionScale, &r.sinks,
             att);
      auto o = r.o.apply(att);
      for (int64_t i = 0; i < d; ++i) x[size_t(i)] += o[size_t(i)];
      auto n2 = rms(x, &r.postAttn);
      std::vector<float> f;
      if (l < a.numDenseLayers) {
        f = swiglu(r.gate, r.up, r.down, n2);
      } else {
        // The shared expert's output is the starting value, at full weight, and the routed experts
        // are added to it. All of them read the same normalized input n2.
        f = swiglu(r.sGate, r.sUp, r.sDown, n2);
        auto s = r.router.apply(n2);
        // The sigmoid is applied before the bias is added, so the bias shifts scores between 0 and
        // 1 and not raw logits.
        for (float& e : s) e = sigmoid(e);
        for (auto [e, w] : biasedTopK(s, r.bias, a.topKExperts, 1e-20f)) {
          auto y = swiglu(r.expGate[size_t(e)], r.expUp[size_t(e)], r.expDown[size_t(e)], n2);
          for (int64_t i = 0; i < d; ++i) f[size_t(i)] += w * y[size_t(i)];
        }
      }
      for (int64_t i = 0; i < d; ++i) x[size_t(i)] += f[size_t(i)];
    }
    // The output uses the separate head matrix, in line with tieWordEmbeddings being false.
    return m.head.apply(rms(x, &m.finalNorm));
  }
};

// ---- LFM2-MoE ------------------------------------------------------------------------------------

struct LfmLayer {
  // inProj, outProj and conv belong to convolution layers; q, k, v, o and their norms to attention
  // layers. Independently of that, a layer has either the dense gate, up and down or the router,
  // bias and experts.
  Dense inProj, outProj, q, k, v, o, gate, up, down;
  std::vector<float> conv, opNorm, ffnNorm, qNorm, kNorm, router, bias;
  std::vector<Dense> expGate, expUp, expDown;
};

struct TinyLfm {
  Pack pack;
  Dense embed;
  std::vector<float> finalNorm;
  std::vector<LfmLayer> layers;
};

/// Layers: conv (dense), attention (dense), conv, attention, conv (the last three routed).
inline ArchConfig lfmArch() {
  // Starts from the Flint config, so a change there also reaches this model unless the field is
  // set again below.
  ArchConfig a = flintArch();
  // Here 3 marks a convolution layer and 1 an attention layer; both the writer and the reference
  // branch on the 3.
  a.numLayers = 5; a.numDenseLayers = 2; a.fullAttentionLayerMask = {3, 1, 3, 1, 3};
  a.intermediateSize = 128; a.sharedExpertIntermediateSize = 0; a.numHeads = 2; a.numKVHeads = 1; a.numFullKVHeads = 1;
  a.headDim = 32; a.fullHeadDim = 32; a.slidingWindow = 0; a.ropeTheta = 1000000; a.fullRopeTheta = 1000000;
  a.tieWordEmbeddings = true; a.family = ModelFamily::lfm2moe; a.attentionScale = 1.0 / std::sqrt(32.0);
  a.linearAttention = {0, 0, 0, 0, 3};
  return a;
}

/// `hidden`: the model's width (64, or a multiple of 256, where the projections of that width
/// take the row blocks' own bytes).
inline TinyLfm writeTinyLfm(const std::string& dir, int64_t hidden = 64) {
  rng().seed(999);
  TinyLfm m;
  m.pack.dir = dir;
  m.pack.arch = lfmArch();
  // The width has to be set before d and the stride are derived from it below.
  m.pack.arch.hiddenSize = hidden;
  const ArchConfig& a = m.pack.arch;
  const int64_t d = a.hiddenSize, D = a.headDim, K = a.linearAttention.convKernelSize;
  // An expert's three matrices (codes, scales and biases) in whole strides of the default.
  const uint64_t expertBytes = 3 * uint64_t(d * a.moeIntermediateSize) * 9 / 16,
                 stride = (expertBytes + kStride - 1) / kStride * kStride;
  std::vector<WeightTensor> tensors;
  auto add = [&](const std::string& name) -> WeightTensor& {
    tensors.push_back({name, 0, {}, {}, {}});
    return tensors.back();
  };
  m.embed = quantizedTable(a.vocabSize, d, 6, add("model.embed_tokens.weight"));
  m.finalNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add("model.embedding_norm.weight"));
  std::map<std::string, std::string> files;
  // The stride has to fit one whole expert, so it grows with the width. At width 64, 3 * 64 * 64
  // weights at 9/16 byte each (half a byte of code, a sixteenth for scales and biases) take 6912
  // bytes, rounded up to a multiple of kStride. placeExperts and finishStreamedPack must get this
  // same value.
  TarnelPackedExpertsLayoutV1 layout{stride, a.numLayers - a.numDenseLayers, a.numExperts, {}};
  for (int64_t l = 0; l < a.numLayers; ++l) {
    LfmLayer r;
    const std::string p = "model.layers." + std::to_string(l);
    r.opNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".operator_norm.weight"));
    r.ffnNorm = bf16Vector(size_t(d), 1.0f, 0.2f, add(p + ".ffn_norm.weight"));
    if (a.fullAttentionLayerMask[size_t(l)] == 3) {
      // The projection is three times the model width because the convolution splits its output
      // into three equal parts.
      r.inProj = quantized(3 * d, d, 4, add(p + ".conv.in_proj.weight"));
      r.conv = bf16Vector(size_t(d * K), 0.0f, 0.6f, add(p + ".conv.conv.weight"));
      r.outProj = quantized(d, d, 4, add(p + ".conv.out_proj.weight"));
    } else {
      r.q = quantized(a.numHeads * D, d, 4, add(p + ".self_attn.q_proj.weight"));
      r.k = quantized(a.numKVHeads * D, d, 4, add(p + ".self_attn.k_proj.weight"));
      r.v = quantized(a.numKVHeads * D, d, 4, add(p + ".self_attn.v_proj.weight"));
      r.o = quantized(d, a.numHeads * D, 4, add(p + ".self_attn.out_proj.weight"));
      r.qNorm = bf16Vector(size_t(D), 1.0f, 0.2f, add(p + ".self_attn.q_layernorm.weight"));
      r.kNorm = bf16Vector(size_t(D), 1.0f, 0.2f, add(p + ".self_attn.k_layernorm.weight"));
    }
    if (l < a.numDenseLayers) {
      r.gate = quantized(a.intermediateSize, d, 4, add(p + ".feed_forward.gate_proj.weight"));
      r.up = quantized(a.intermediateSize, d, 4, add(p + ".feed_forward.up_proj.weight"));
      r.down = quantized(d, a.intermediateSize, 4, add(p + ".feed_forward.down_proj.weight"));
    } else {
      // The router and bias are stored as f32 here, and the bias exists for every routed layer,
      // unlike in the Flint model.
      r.router = f32Vector(size_t(a.numExperts * d), 0.0f, 0.3f, add(p + ".feed_forward.gate.weight"));
      r.bias = f32Vector(size_t(a.numExperts), 0.0f, 0.05f, add(p + ".feed_forward.expert_bias"));
      placeExperts(l - a.numDenseLayers, a, files, layout, r.expGate, r.expUp, r.expDown, false, stride);
    }
    m.layers.push_back(std::move(r));
  }
  finishStreamedPack(m.pack, files, layout, tensors, "lfm2moe", stride);
  return m;
}

struct LfmReference {
  const TinyLfm& m;
  std::vector<std::vector<std::vector<float>>> keys, values, history;
  explicit LfmReference(const TinyLfm& model) : m(model) {
    const ArchConfig& a = m.pack.arch;
    keys.resize(size_t(a.numLayers));
    values.resize(size_t(a.numLayers));
    // Each layer starts with K - 1 zero vectors, two for a kernel of 3, so the first positions
    // convolve over zeros and need no special case.
    history.assign(size_t(a.numLayers), std::vector<std::vector<float>>(size_t(a.linearAttention.convKernelSize - 1),
                                                                         std::vector<float>(size_t(a.hiddenSize), 0.0f)));
  }

  std::vector<float> step(int32_t token, int64_t pos) {
    const ArchConfig& a = m.pack.arch;
    const int64_t d = a.hiddenSize, D = a.headDim, K = a.linearAttention.convKernelSize;
    std::vector<float> x(m.embed.w.begin() + token * d, m.embed.w.begin() + (token + 1) * d);
    for (int64_t l = 0; l < a.numLayers; ++l) {
      const LfmLayer& r = m.layers[size_t(l)];
      auto n = rmsNormRef(x, &r.opNorm, 1e-5f);
      std::vector<float> o;
      if (a.fullAttentionLayerMask[size_t(l)] == 3) {
        auto bcx = r.inProj.apply(n);
        auto& hist = history[size_t(l)];
        std::vector<float> u(static_cast<size_t>(d)), out(static_cast<size_t>(d));
        for (int64_t c = 0; c < d; ++c) {
          // The first and third parts of the projection are multiplied to form the convolution
          // input; the second part gates the result further down.
          u[size_t(c)] = bcx[size_t(c)] * bcx[size_t(2 * d + c)];
          // The last tap belongs to the current position and tap 0 to the oldest. For K = 3 the
          // sum is w2 * u(t) + w1 * u(t-1) + w0 * u(t-2), separately for each channel.
          float s = r.conv[size_t(c * K + K - 1)] * u[size_t(c)];
          for (int64_t j = 0; j + 1 < K; ++j) s += r.conv[size_t(c * K + j)] * hist[size_t(j)][size_t(c)];
          out[size_t(c)] = bcx[size_t(d + c)] * s;
        }
        // The oldest input is dropped only after all channels have read it, and the current one is
        // appended, so the history keeps its length of K - 1.
        hist.erase(hist.begin());
        hist.push_back(u);
        o = r.outProj.apply(out);
      } else {
        auto q = r.q.apply(n), k = r.k.apply(n), v = r.v.apply(n);
        auto normRope = [&](std::vector<float>& t, int64_t heads, const std::vector<float>& w) {
          for (int64_t h = 0; h < heads; ++h) {
            std::vector<float> head(t.begin() + h * D, t.begin() + (h + 1) * D);
            head = rmsNormRef(head, &w, 1e-5f);
            // Every attention layer rotates here, with fullRopeTheta, whereas the Flint reference
            // rotates only its sliding layers.
            rotateNeox(head, D, pos, a.fullRopeTheta);
            std::copy(head.begin(), head.end(), t.begin() + h * D);
          }
        };
        normRope(q, a.numHeads, r.qNorm);
        normRope(k, a.numKVHeads, r.kNorm);
        keys[size_t(l)].push_back(k);
        values[size_t(l)].push_back(v);
        std::vector<float> att;
        // There are no sinks and no window: attention runs over all keys since position 0.
        attend(q, keys[size_t(l)], values[size_t(l)], a.numHeads, a.numKVHeads, D, 0, pos, a.attentionScale, nullptr, att);
        o = r.o.apply(att);
      }
      for (int64_t i = 0; i < d; ++i) x[size_t(i)] += o[size_t(i)];
      auto n2 = rmsNormRef(x, &r.ffnNorm, 1e-5f);
      // There is no shared expert, so routed layers add their experts to zeros.
      std::vector<float> f(size_t(d), 0.0f);
      if (l < a.numDenseLayers) {
        f = swiglu(r.gate, r.up, r.down, n2);
      } else {
        std::vector<float> s = matVec(r.router, a.numExperts, d, n2);
        for (float& e : s) e = sigmoid(e);
        // This eps is 1e-6, much larger than the Flint one, so it can slightly lower the weights
        // when the chosen scores are small.
        for (auto [e, w] : biasedTopK(s, r.bias, a.topKExperts, 1e-6f)) {
          auto y = swiglu(r.expGate[size_t(e)], r.expUp[size_t(e)], r.expDown[size_t(e)], n2);
          for (int64_t i = 0; i < d; ++i) f[size_t(i)] += w * y[size_t(i)];
        }
      }
      for (int64_t i = 0; i < d; ++i) x[size_t(i)] += f[size_t(i)];
    }
    // The embedding table doubles as the output matrix, so the logits depend on its 6-bit values.
    return m.embed.apply(rmsNormRef(x, &m.finalNorm, 1e-5f));
  }
};

inline Model loadStreamed(const Pack& pack, int64_t slots, bool rowBlocks = true) {
  ExpertStreamingMode mode = ExpertStreamingMode::pread(slots);
  // The flag has to be set on the mode before the load below, which receives the mode as an
  // argument.
  mode.rowBlocks = rowBlocks;
  return Model::load(pack.dir, Device::systemDefault(), pack.arch, mode, ExpertCachePolicy::lru,
                     ModelIntegrityPolicy::sizeCheckTrustedReceipt);
}

inline std::vector<int32_t> promptTokens(size_t n, int64_t vocab) {
  std::vector<int32_t> p(n);
  // A fixed formula keeps prompts repeatable without touching the weight generator. For a
  // vocabulary of 48 the prompt starts 7, 21, 41, 19. vocab must be greater than zero.
  for (size_t i = 0; i < n; ++i) p[i] = int32_t((i * 11 + 7 + i * i * 3) % size_t(vocab));
  return p;
}

/// The first `vocab` half-precision logits of `b` as floats.
inline std::vector<float> logitsOf(const BufferPtr& b, int64_t vocab) { return test::readHalf(b, size_t(vocab)); }

/// The logits after `prompt` read in chunks of `chunk` tokens, then after one decode step. Both
/// must not depend on the chunk: a prompt's chunks follow the memory left.
template <class Runner>
std::vector<std::vector<float>> chunkedPromptLogits(Runner& runner, const std::vector<int32_t>& prompt, int64_t chunk,
                                                    int64_t vocab) {
  // The chunk size stays set on the runner after this function returns.
  runner.setPrefillChunkTokens(chunk);
  // Two bytes per logit, as they are half precision. The buffer is reused for both results, so the
  // first is copied out as floats before produce runs.
  BufferPtr logits = Buffer::allocate(size_t(vocab) * 2);
  runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
  std::vector<std::vector<float>> out{logitsOf(logits, vocab)};
  // The decoded token depends only on the prompt length, so runs with different chunks stay
  // comparable. Ten prompt tokens and a vocabulary of 48 give token 70 % 48 = 22 at position 10.
  runner.produce(int32_t(prompt.size() * 7 % size_t(vocab)), int64_t(prompt.size()), *logits);
  out.push_back(logitsOf(logits, vocab));
  return out;
}

/// The logits after `prompt`, then after each of `steps` decode steps (at position p, token
/// p × `stride` mod the vocabulary).
template <class Runner>
std::vector<std::vector<float>> promptThenDecodeLogits(Runner& runner, const std::vector<int32_t>& prompt, int64_t steps,
                                                       int64_t stride, int64_t vocab) {
  BufferPtr logits = Buffer::allocate(size_t(vocab) * 2);
  runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
  std::vector<std::vector<float>> out{logitsOf(logits, vocab)};
  // Decoding continues at the position right after the prompt, and the result has steps + 1
  // entries. A prompt of 5 with 3 steps decodes positions 5, 6 and 7; with stride 7 and a
  // vocabulary of 48 their tokens are 35, 42 and 1.
  for (int64_t p = int64_t(prompt.size()); p < int64_t(prompt.size()) + steps; ++p) {
    runner.produce(int32_t(p * stride % vocab), p, *logits);
    out.push_back(logitsOf(logits, vocab));
  }
  return out;
}

/// The message of the exception `f` throws, or "(no error)".
template <typename F> std::string errorText(F&& f) {
  // Exceptions not derived from std::exception pass through to the caller, and a value returned by
  // f is dropped.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

} // namespace skerrow::testing
