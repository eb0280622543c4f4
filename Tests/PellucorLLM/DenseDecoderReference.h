/*
 * Recomputes a decoder's logits in plain loops over flat row-major vectors and fails the test when
 * the model strays too far from them. expectMatchesReference builds a ReferenceDecoder from a
 * ReferenceShape and a weight map; its logits method carries one hidden-state vector through the
 * layers, adding the attention and feed-forward results. The shape's flags select the variant and
 * the weight names, so they must describe the model under test. The weight map is shared by
 * reference and read by name at each step.
 */
#pragma once
// A plain scalar forward pass of the dense decoders, written loop by loop from the architecture
// (batch one, no caches), to check the models' logits against. Weights are read by their
// checkpoint names from a model's parameters.
#include "Tensor/Array.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace pellucor::testing {

// The caller fills in the sizes; the zeros are placeholders. The head width is separate from
// hidden / heads because a model may choose it freely, while projection widths are read from the
// weights.
struct ReferenceShape {
  int64_t hidden = 0, layers = 0, heads = 0, kvHeads = 0, headDim = 0, vocab = 0, intermediate = 0;
  float eps = 1e-6f;
  float ropeTheta = 10000.0f;
  int64_t rotaryDims = 0; // 0: the whole head
  float ropeScale = 1.0f;
  // When given, this needs one entry per rotated pair, half the rotated width; each divides that
  // pair's frequency.
  std::vector<float> ropeFactors; // long-factor rotation: per-pair period multipliers
  float ropeMScale = 1.0f;        // long-factor rotation: scale of the rotated features
  // When not empty it is indexed by layer number, so it needs an entry for each layer.
  std::vector<bool> ropeLayers; // per layer; empty: every layer rotates
  bool qkNorm = false;          // per-head RMS norm of queries and keys (q_norm, k_norm)
  bool attentionBias = false;   // q/k/v projections carry biases
  bool outputBias = false;      // o_proj carries a bias
  bool mlpBias = false;
  bool fusedQKV = false;        // qkv_proj and gate_up_proj
  bool phi = false;             // parallel block with biased layer norms, dense, fc1/fc2, GELU
  // The first multiplies the embeddings, the second each branch of the sequential block, and the
  // third divides the last hidden state before the output projection. At 1 they change nothing.
  float embedScale = 1.0f, residualScale = 1.0f, headDivisor = 1.0f;
  bool tied = false;
};

class ReferenceDecoder {
public:
  // The map is held by reference, so it must outlive the decoder.
  ReferenceDecoder(ReferenceShape shape, const tensor::nn::ArrayMap& weights) : s(std::move(shape)), w(weights) {}

  /// Logits [L, vocab] for the token ids.
  std::vector<float> logits(const std::vector<int32_t>& ids) const {
    const int64_t L = int64_t(ids.size()), H = s.hidden;
    auto table = values("model.embed_tokens.weight");
    std::vector<float> h(size_t(L * H));
    for (int64_t t = 0; t < L; ++t)
      for (int64_t i = 0; i < H; ++i) h[size_t(t * H + i)] = table[size_t(ids[size_t(t)] * H + i)] * s.embedScale;
    for (int64_t layer = 0; layer < s.layers; ++layer) {
      const std::string p = "model.layers." + std::to_string(layer) + ".";
      if (s.phi) {
        auto a = layerNorm(h, p + "input_layernorm", L);
        // In the parallel block attention and feed-forward read the same normalised input, and
        // their outputs are added together.
        auto o = attention(a, p, layer, L);
        auto m = linear(gelu(linear(a, p + "mlp.fc1", true, L)), p + "mlp.fc2", true, L);
        for (size_t i = 0; i < h.size(); ++i) h[i] += o[i] + m[i];
        continue;
      }
      auto o = attention(rmsNorm(h, p + "input_layernorm.weight", L, H), p, layer, L);
      // The residual has to be added before the next norm, because the feed-forward branch reads
      // the state that attention has updated.
      for (size_t i = 0; i < h.size(); ++i) h[i] += o[i] * s.residualScale;
      auto m = mlp(rmsNorm(h, p + "post_attention_layernorm.weight", L, H), p, L);
      for (size_t i = 0; i < h.size(); ++i) h[i] += m[i] * s.residualScale;
    }
    h = s.phi ? layerNorm(h, "model.final_layernorm", L) : rmsNorm(h, "model.norm.weight", L, H);
    for (auto& v : h) v /= s.headDivisor;
    // A tied model reuses the embedding table, laid out [vocab, hidden], as the output weight.
    if (s.tied) return linearWith(h, table, {}, L, H, s.vocab);
    return linear(h, "lm_head", s.phi, L);
  }

private:
  // Tensors are converted to float32 whatever their stored type, and a missing name is reported as
  // a test failure that says which one.
  std::vector<float> values(const std::string& name) const {
    auto it = w.find(name);
    if (it == w.end()) {
      ADD_FAILURE() << "reference: no weight " << name;
      return {};
    }
    return tensor::asType(it->second, tensor::float32).toVector<float>();
  }
  int64_t rows(const std::string& name) const { return w.at(name).shape(0); }

  // The weight is laid out [out, in], and an empty bias means none. Sums run in double so the
  // reference's own rounding stays small beside the error being measured.
  std::vector<float> linearWith(const std::vector<float>& x, const std::vector<float>& weight,
                                const std::vector<float>& bias, int64_t L, int64_t in, int64_t out) const {
    std::vector<float> y(size_t(L * out));
    for (int64_t t = 0; t < L; ++t)
      for (int64_t o = 0; o < out; ++o) {
        double acc = bias.empty() ? 0.0 : bias[size_t(o)];
        for (int64_t i = 0; i < in; ++i) acc += double(x[size_t(t * in + i)]) * weight[size_t(o * in + i)];
        y[size_t(t * out + o)] = float(acc);
      }
    return y;
  }
  std::vector<float> linear(const std::vector<float>& x, const std::string& name, bool bias, int64_t L) const {
    // The input width follows from the vector's length, which must be a multiple of L.
    const int64_t out = rows(name + ".weight"), in = int64_t(x.size()) / L;
    return linearWith(x, values(name + ".weight"), bias ? values(name + ".bias") : std::vector<float>{}, L, in, out);
  }
  // Normalises rows of n values each, so the same code serves whole hidden states and single
  // heads. For a row {3, 4} the mean square is 12.5, and before the gain it becomes about {0.849,
  // 1.131}.
  std::vector<float> rmsNorm(std::vector<float> x, const std::string& weight, int64_t rowsCount, int64_t n) const {
    auto g = values(weight);
    for (int64_t r = 0; r < rowsCount; ++r) {
      double ss = 0;
      for (int64_t i = 0; i < n; ++i) ss += double(x[size_t(r * n + i)]) * x[size_t(r * n + i)];
      float inv = float(1.0 / std::sqrt(ss / double(n) + s.eps));
      for (int64_t i = 0; i < n; ++i) x[size_t(r * n + i)] *= inv * g[size_t(i)];
    }
    return x;
  }
  std::vector<float> layerNorm(std::vector<float> x, const std::string& name, int64_t L) const {
    auto g = values(name + ".weight"), b = values(name + ".bias");
    const int64_t n = s.hidden;
    for (int64_t r = 0; r < L; ++r) {
      double mean = 0, var = 0;
      for (int64_t i = 0; i < n; ++i) mean += x[size_t(r * n + i)];
      mean /= double(n);
      for (int64_t i = 0; i < n; ++i) var += (x[size_t(r * n + i)] - mean) * (x[size_t(r * n + i)] - mean);
      // The variance is divided by n, not n - 1, and the epsilon sits inside the root.
      float inv = float(1.0 / std::sqrt(var / double(n) + s.eps));
      for (int64_t i = 0; i < n; ++i)
        x[size_t(r * n + i)] = float(x[size_t(r * n + i)] - mean) * inv * g[size_t(i)] + b[size_t(i)];
    }
    return x;
  }
  static std::vector<float> gelu(std::vector<float> x) {
    // The tanh approximation of GELU, not the exact form with the error function.
    for (auto& v : x) v = 0.5f * v * (1.0f + std::tanh(0.7978846f * (v + 0.044715f * v * v * v)));
    return x;
  }
  std::vector<float> mlp(const std::vector<float>& x, const std::string& p, int64_t L) const {
    std::vector<float> gate, up;
    if (s.fusedQKV) {
      auto gu = linear(x, p + "mlp.gate_up_proj", false, L);
      // The fused projection holds gate and up side by side for each token: the first n values are
      // the gate, the next n the up part.
      const int64_t n = int64_t(gu.size()) / L / 2;
      for (int64_t t = 0; t < L; ++t)
        for (int64_t i = 0; i < n; ++i) {
          gate.push_back(gu[size_t(t * 2 * n + i)]);
          up.push_back(gu[size_t(t * 2 * n + n + i)]);
        }
    } else {
      gate = linear(x, p + "mlp.gate_proj", s.mlpBias, L);
      up = linear(x, p + "mlp.up_proj", s.mlpBias, L);
    }
    // x / (1 + exp(-x)) is SiLU, applied to the gate before it multiplies the up part.
    for (size_t i = 0; i < gate.size(); ++i) gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
    return linear(gate, p + "mlp.down_proj", s.mlpBias, L);
  }
  void rotate(std::vector<float>& x, int64_t heads, int64_t L) const {
    // Rotates the first r values of each head, pairing i with i + half, and leaves the rest as
    // they are. With a head of 32 and 8 rotary dimensions, value 0 pairs with 4, and values 8 to
    // 31 stay untouched.
    const int64_t d = s.headDim, r = s.rotaryDims ? s.rotaryDims : s.headDim, half = r / 2;
    for (int64_t t = 0; t < L; ++t)
      for (int64_t h = 0; h < heads; ++h) {
        float* v = &x[size_t((t * heads + h) * d)];
        for (int64_t i = 0; i < r; ++i) v[i] *= s.ropeMScale;
        for (int64_t i = 0; i < half; ++i) {
          // The first pair has frequency 1 and later ones fall off: with r = 4 and base 10000 the
          // two frequencies are 1 and 0.01.
          double freq = std::pow(double(s.ropeTheta), -2.0 * double(i) / double(r));
          if (!s.ropeFactors.empty()) freq /= s.ropeFactors[size_t(i)];
          double angle = double(t) * s.ropeScale * freq;
          // Both values are copied first, because the first assignment overwrites one that the
          // second still needs.
          float a = v[i], b = v[i + half];
          v[i] = float(a * std::cos(angle) - b * std::sin(angle));
          v[i + half] = float(a * std::sin(angle) + b * std::cos(angle));
        }
      }
  }
  std::vector<float> attention(const std::vector<float>& x, const std::string& p, int64_t layer, int64_t L) const {
    const int64_t d = s.headDim, nq = s.heads * d, nk = s.kvHeads * d;
    std::vector<float> q, k, v;
    const std::string a = p + "self_attn.";
    if (s.fusedQKV) {
      auto qkv = linear(x, a + "qkv_proj", false, L);
      // Each token's row holds all queries, then all keys, then all values; the latter two are
      // narrower when key-value heads are shared.
      const int64_t n = nq + 2 * nk;
      for (int64_t t = 0; t < L; ++t) {
        const float* row = &qkv[size_t(t * n)];
        q.insert(q.end(), row, row + nq);
        k.insert(k.end(), row + nq, row + nq + nk);
        v.insert(v.end(), row + nq + nk, row + n);
      }
    } else {
      bool bias = s.attentionBias || s.phi;
      q = linear(x, a + "q_proj", bias, L);
      k = linear(x, a + "k_proj", bias, L);
      v = linear(x, a + "v_proj", bias, L);
    }
    if (s.qkNorm) {
      // Treating each head as a row normalises it separately. This comes before the rotation,
      // since the gain differs by dimension and the two steps cannot be swapped.
      q = rmsNorm(q, a + "q_norm.weight", L * s.heads, d);
      k = rmsNorm(k, a + "k_norm.weight", L * s.kvHeads, d);
    }
    if (s.ropeLayers.empty() || s.ropeLayers[size_t(layer)]) {
      rotate(q, s.heads, L);
      rotate(k, s.kvHeads, L);
    }
    std::vector<float> out(size_t(L * nq));
    // Query heads share key-value heads in equal runs, so the counts must divide. With 8 and 2 the
    // run is 4, and query head 5 reads key-value head 1.
    const int64_t group = s.heads / s.kvHeads;
    const double scale = 1.0 / std::sqrt(double(d));
    for (int64_t h = 0; h < s.heads; ++h) {
      const int64_t kh = h / group;
      for (int64_t t = 0; t < L; ++t) {
        // Scores exist just for positions up to t, which makes the attention causal without a
        // mask.
        std::vector<double> score(size_t(t + 1));
        double top = -1e300, total = 0;
        for (int64_t u = 0; u <= t; ++u) {
          double dot = 0;
          for (int64_t i = 0; i < d; ++i) dot += double(q[size_t(t * nq + h * d + i)]) * k[size_t(u * nk + kh * d + i)];
          score[size_t(u)] = dot * scale;
          top = std::max(top, score[size_t(u)]);
        }
        // Subtracting the largest score keeps exp from overflowing: the top entry becomes 1, so
        // the total is at least 1. The exponentials are stored back for the weighted sum below.
        for (auto& sc : score) total += (sc = std::exp(sc - top));
        for (int64_t i = 0; i < d; ++i) {
          double acc = 0;
          for (int64_t u = 0; u <= t; ++u) acc += score[size_t(u)] * v[size_t(u * nk + kh * d + i)];
          out[size_t(t * nq + h * d + i)] = float(acc / total);
        }
      }
    }
    return linear(out, a + (s.phi ? "dense" : "o_proj"), s.outputBias || s.phi, L);
  }

  ReferenceShape s;
  const tensor::nn::ArrayMap& w;
};

/// The model's logits for `ids` [1, L] against the reference, relative to their spread.
inline void expectMatchesReference(const tensor::Array& logits, const ReferenceShape& shape,
                                   const tensor::nn::ArrayMap& weights, const tensor::Array& ids,
                                   float tolerance = 1e-3f) {
  auto expected = ReferenceDecoder(shape, weights).logits(tensor::asType(ids, tensor::int32).toVector<int32_t>());
  auto got = tensor::asType(logits, tensor::float32).toVector<float>();
  // Stops here on a size mismatch, because the loop indexes both vectors together.
  ASSERT_EQ(got.size(), expected.size());
  float spread = 0, worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    spread = std::max(spread, std::abs(expected[i]));
    worst = std::max(worst, std::abs(got[i] - expected[i]));
  }
  // The allowed error grows with the largest expected logit: at 20 the default permits 0.02. Below
  // 1 it stays at the plain tolerance, so tiny logits do not demand impossible precision.
  EXPECT_LT(worst, tolerance * std::max(spread, 1.0f)) << "spread " << spread;
}

} // namespace pellucor::testing
