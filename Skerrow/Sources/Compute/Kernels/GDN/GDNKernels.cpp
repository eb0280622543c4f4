// Bodies of the gated delta-net kernels (the linear-attention layers): the fused int4 input
// projection, the causal depthwise convolution with its rolling tail, the q/k L2 norm, the
// delta-rule state update and the gated output norm.
//
// Layouts shared by these kernels: the convolution tail is (K − 1) rows of convDim half values,
// oldest first; the convolution weight is convDim rows of K bfloat16 values; the recurrent state
// of a value head is a Dk × Dv float matrix, row i (key dimension) holding Dv values. A_log is one
// float per value head, dt_bias one bfloat16 per value head. The query scale 1/√Dk is applied by
// the delta step.
#include "Compute/ComputePipelineState.h"
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/KernelSupport.h"

#include <algorithm>

namespace skerrow::kern {

namespace {

// Runs four int4 projections of the same hidden row in one gemvHalf call, so that they share the
// prepared input. Slots 0 to 11 hold weights, scales and biases of each matrix in turn, 12 the
// input, 13 to 16 the outputs.
void inProj(const Dispatch& d) {
  uint32_t convDim = d.value<uint32_t>(17), valueDim = d.value<uint32_t>(18), hv = d.value<uint32_t>(19),
           hidden = d.value<uint32_t>(20);
  // A specialised pipeline must be dispatched with the shape it was built for, so constants 90 to
  // 93 are compared with the bound values in the same order. A constant that is not set is
  // skipped.
  if (d.pipeline.boolConstant(94)) {
    uint32_t actual[4] = {convDim, valueDim, hv, hidden};
    for (int i = 0; i < 4; ++i) {
      auto c = d.pipeline.uintConstant(90 + i);
      if (c && *c != actual[i]) d.fail("pipeline specialised for another projection shape");
    }
  }
  auto qkv = affineMatrix(d, 0, 1, 2, convDim, hidden, 4);
  auto z = affineMatrix(d, 3, 4, 5, valueDim, hidden, 4);
  auto a = affineMatrix(d, 6, 7, 8, hv, hidden, 4);
  auto b = affineMatrix(d, 9, 10, 11, hv, hidden, 4);
  auto x = toFloat(d.buffer<uint16_t>(12, hidden), hidden);
  GemvTarget t[4] = {{&qkv, d.buffer<uint16_t>(13, convDim)},
                     {&z, d.buffer<uint16_t>(14, valueDim)},
                     {&a, d.buffer<uint16_t>(15, hv)},
                     {&b, d.buffer<uint16_t>(16, hv)}};
  gemvHalf(t, 4, x.data());
}

// out[t][c] = SiLU(Σ_j w[c][j] · seq[t + j][c]) where seq is the tail followed by the rows.
void convolve(const uint16_t* tail, const uint16_t* rows, const uint16_t* w, uint16_t* out, uint32_t convDim, uint32_t k,
              uint32_t count) {
  // Channels are independent and each writes only its own column of out, so they can be split
  // across tasks.
  forEach(convDim, 256, [&](int64_t c) {
    for (uint32_t t = 0; t < count; ++t) {
      float s = 0;
      for (uint32_t j = 0; j < k; ++j) {
        uint32_t i = t + j;
        // The first K − 1 rows of the sequence come from the tail. With k = 4 and t = 1 the sum
        // reads tail rows 1 and 2, then input rows 0 and 1. With k = 1 the tail is never touched,
        // so it may be null; k = 0 is refused by the callers.
        uint16_t x = i + 1 < k ? tail[uint64_t(i) * convDim + c] : rows[uint64_t(i - (k - 1)) * convDim + c];
        s += bf2f(w[uint64_t(c) * k + j]) * h2f(x);
      }
      out[uint64_t(t) * convDim + c] = f2h(silu(s));
    }
  });
}

// The tail becomes the last K − 1 inputs of (tail, rows).
void advanceTail(uint16_t* tail, const uint16_t* rows, uint32_t convDim, uint32_t k, uint32_t count) {
  if (k <= 1) return;
  uint32_t keep = k - 1;
  // Joining both parts first also covers a count below K − 1, where old tail rows survive: k = 4
  // and count = 1 keep tail rows 1 and 2 and append the new row. The copy also avoids an
  // overlapping memcpy within the tail.
  std::vector<uint16_t> seq(uint64_t(keep + count) * convDim);
  std::memcpy(seq.data(), tail, uint64_t(keep) * convDim * 2);
  std::memcpy(seq.data() + uint64_t(keep) * convDim, rows, uint64_t(count) * convDim * 2);
  std::memcpy(tail, seq.data() + uint64_t(count) * convDim, uint64_t(keep) * convDim * 2);
}

// One token: convolves and then rolls the tail within the same kernel, unlike the prefill path.
void convDecode(const Dispatch& d) {
  uint32_t convDim = d.value<uint32_t>(4), k = d.value<uint32_t>(5);
  if (k == 0) d.fail("kernel size 0");
  auto* tail = k > 1 ? d.buffer<uint16_t>(0, uint64_t(k - 1) * convDim) : nullptr;
  const auto* x = d.buffer<uint16_t>(1, convDim);
  const auto* w = d.buffer<uint16_t>(2, uint64_t(convDim) * k);
  auto* out = d.buffer<uint16_t>(3, convDim);
  // The convolution has to read the old tail, so the tail is advanced only afterwards.
  convolve(tail, x, w, out, convDim, k, 1);
  advanceTail(tail, x, convDim, k, 1);
}

// Reads the tail but leaves it unchanged; convTailUpdate has to run afterwards, on the same rows,
// before the next step.
void convPrefill(const Dispatch& d) {
  uint32_t convDim = d.value<uint32_t>(4), k = d.value<uint32_t>(5), count = d.value<uint32_t>(6);
  if (k == 0) d.fail("kernel size 0");
  const auto* tail = k > 1 ? d.buffer<uint16_t>(0, uint64_t(k - 1) * convDim) : nullptr;
  const auto* rows = d.buffer<uint16_t>(1, uint64_t(count) * convDim);
  const auto* w = d.buffer<uint16_t>(2, uint64_t(convDim) * k);
  auto* out = d.buffer<uint16_t>(3, uint64_t(count) * convDim);
  convolve(tail, rows, w, out, convDim, k, count);
}

void convTailUpdate(const Dispatch& d) {
  uint32_t convDim = d.value<uint32_t>(2), k = d.value<uint32_t>(3), count = d.value<uint32_t>(4);
  // A kernel of size 1 has no tail, so this returns before asking for its buffer.
  if (k <= 1) return;
  advanceTail(d.buffer<uint16_t>(0, uint64_t(k - 1) * convDim), d.buffer<uint16_t>(1, uint64_t(count) * convDim),
              convDim, k, count);
}

// Normalises the query and key heads in place. They lie first in each row, hk query heads and then
// hk key heads; the value channels after them are left as they are.
void qkNorm(const Dispatch& d) {
  uint32_t hk = d.value<uint32_t>(1), dk = d.value<uint32_t>(2), convDim = d.value<uint32_t>(3);
  uint32_t rows = d.groups.y;
  if (2ull * hk * dk > convDim) d.fail("query and key heads exceed the row");
  auto* x = d.buffer<uint16_t>(0, uint64_t(rows) * convDim);
  forEach(int64_t(rows) * 2 * hk, 4, [&](int64_t u) {
    // Unit u is one head: with hk = 2 there are four per row, so u = 5 is row 1, head 1.
    uint16_t* h = x + uint64_t(u / (2 * hk)) * convDim + uint64_t(u % (2 * hk)) * dk;
    float ss = 0;
    for (uint32_t i = 0; i < dk; ++i) ss += h2f(h[i]) * h2f(h[i]);
    // The small term keeps an all-zero head at zero instead of dividing by zero.
    float inv = 1.0f / std::sqrt(ss + 1e-6f);
    for (uint32_t i = 0; i < dk; ++i) h[i] = f2h(h2f(h[i]) * inv);
  });
}

// Runs count time steps of the delta rule for each value head and leaves the final state in the
// buffer. Heads touch separate parts of state and y, so they run in parallel; the steps of one
// head depend on each other and stay in order.
void deltaSteps(const Dispatch& d, uint32_t count, uint32_t convDim) {
  uint32_t hk = d.value<uint32_t>(7), hv = d.value<uint32_t>(8), dk = d.value<uint32_t>(9), dv = d.value<uint32_t>(10);
  if (hk == 0 || hv % hk || uint64_t(2) * hk * dk + uint64_t(hv) * dv > convDim) d.fail("bad head dimensions");
  uint64_t valueDim = uint64_t(hv) * dv;
  const auto* x = d.buffer<uint16_t>(0, uint64_t(count) * convDim);
  const auto* a = d.buffer<uint16_t>(1, uint64_t(count) * hv);
  const auto* b = d.buffer<uint16_t>(2, uint64_t(count) * hv);
  const auto* aLog = d.buffer<float>(3, hv);
  const auto* dtBias = d.buffer<uint16_t>(4, hv);
  auto* state = d.buffer<float>(5, valueDim * dk);
  auto* y = d.buffer<uint16_t>(6, uint64_t(count) * valueDim);
  // Several value heads can share one key head: hv = 4 and hk = 2 give a ratio of 2, so value
  // heads 2 and 3 read key head 1.
  uint32_t ratio = hv / hk;
  float qScale = 1.0f / std::sqrt(float(dk));
  forEach(hv, 1, [&](int64_t h) {
    float* S = state + uint64_t(h) * dk * dv;
    uint64_t kh = uint64_t(h) / ratio;
    std::vector<float> q(dk), k(dk), v(dv), u(dv);
    for (uint32_t t = 0; t < count; ++t) {
      const uint16_t* row = x + uint64_t(t) * convDim;
      toFloat(row + kh * dk, dk, q.data());
      toFloat(row + uint64_t(hk) * dk + kh * dk, dk, k.data());
      toFloat(row + uint64_t(2) * hk * dk + uint64_t(h) * dv, dv, v.data());
      // Softplus and exp are not negative, so g is at most 0 and the decay exp(g) at most 1: the
      // state can shrink here but not grow.
      float g = -std::exp(aLog[h]) * softplus(h2f(a[uint64_t(t) * hv + h]) + bf2f(dtBias[h]));
      float beta = sigmoid(h2f(b[uint64_t(t) * hv + h]));
      float decay = std::exp(g);
      std::fill(u.begin(), u.end(), 0.0f);
      for (uint32_t i = 0; i < dk; ++i) {
        float* Si = S + uint64_t(i) * dv;
        for (uint32_t j = 0; j < dv; ++j) {
          // The decay is applied before the prediction is summed, so u becomes the decayed state's
          // answer to key k.
          Si[j] *= decay;
          u[j] += Si[j] * k[i];
        }
      }
      // u turns from prediction into correction: the gap between v and the prediction, scaled by
      // beta. With v = 3, a prediction of 1 and beta = 0.5 the correction is 1.
      for (uint32_t j = 0; j < dv; ++j) u[j] = beta * (v[j] - u[j]);
      std::vector<float> out(dv, 0.0f);
      for (uint32_t i = 0; i < dk; ++i) {
        float* Si = S + uint64_t(i) * dv;
        float ki = k[i], qi = q[i] * qScale;
        for (uint32_t j = 0; j < dv; ++j) {
          // The state is updated before the query reads it, so the output already includes this
          // step's value.
          Si[j] += ki * u[j];
          out[j] += Si[j] * qi;
        }
      }
      uint16_t* yRow = y + uint64_t(t) * valueDim + uint64_t(h) * dv;
      for (uint32_t j = 0; j < dv; ++j) yRow[j] = f2h(out[j]);
    }
  });
}

void deltaDecode(const Dispatch& d) {
  uint32_t hk = d.value<uint32_t>(7), hv = d.value<uint32_t>(8), dk = d.value<uint32_t>(9), dv = d.value<uint32_t>(10);
  // A decode row holds exactly the q, k and v channels, so its width is derived here; prefill
  // takes it from slot 12.
  deltaSteps(d, 1, 2 * hk * dk + hv * dv);
}

void deltaPrefill(const Dispatch& d) { deltaSteps(d, d.value<uint32_t>(11), d.value<uint32_t>(12)); }

// Normalises each value head of y by its root mean square and multiplies it by the SiLU of the
// matching part of z. The dv weights in w are shared by all heads, and the row count comes from
// the dispatch's y extent.
void gatedNorm(const Dispatch& d) {
  uint32_t hv = d.value<uint32_t>(4), dv = d.value<uint32_t>(5), rows = d.groups.y;
  uint64_t valueDim = uint64_t(hv) * dv;
  const auto* y = d.buffer<uint16_t>(0, rows * valueDim);
  const auto* z = d.buffer<uint16_t>(1, rows * valueDim);
  const auto* w = d.buffer<uint16_t>(2, dv);
  auto* out = d.buffer<uint16_t>(3, rows * valueDim);
  forEach(int64_t(rows) * hv, 4, [&](int64_t u) {
    uint64_t off = uint64_t(u) * dv;
    std::vector<float> f(dv), n(dv);
    toFloat(y + off, dv, f.data());
    rmsNormRowFloat(f.data(), dv, w, 1e-6f, n.data());
    for (uint32_t j = 0; j < dv; ++j) out[off + j] = f2h(n[j] * silu(h2f(z[off + j])));
  });
}

} // namespace

// Names and constant types must match what the GDN constructor requests. Only the input projection
// takes function constants.
void registerGdnKernels(KernelRegistry& r) {
  r.add({"gdn", "gdn_conv_mix_decode", convDecode, {}, 1024});
  r.add({"gdn", "gdn_conv_mix_prefill", convPrefill, {}, 1024});
  r.add({"gdn", "gdn_conv_tail_update", convTailUpdate, {}, 1024});
  r.add({"gdn", "gdn_qk_norm", qkNorm, {}, 1024});
  r.add({"gdn", "gdn_delta_step_decode", deltaDecode, {}, 1024});
  r.add({"gdn", "gdn_delta_step_prefill", deltaPrefill, {}, 1024});
  r.add({"gdn", "gdn_gated_norm", gatedNorm, {}, 1024});
  r.add({"gdn", "gdn_in_proj_gemv_simd", inProj,
         {{90, kUintConstant}, {91, kUintConstant}, {92, kUintConstant}, {93, kUintConstant}, {94, kBoolConstant}}, 1024});
}

} // namespace skerrow::kern
