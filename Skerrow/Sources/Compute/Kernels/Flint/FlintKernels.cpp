// Bodies of the Flint runner's kernels (module "flint"): the 8-bit embedding lookup, the fused
// residual add and norm, the per-head query/key norm with rotary embedding, the bf16 router with
// its logistic scores, the half-precision infinity clamp, the SiLU product and the causal prefill
// attention with a sliding window, a key-value ring and one sink logit per query head. The decode
// attention pair lives with the other attention kernels.
#include "Compute/ComputePipelineState.h"
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/KernelSupport.h"

#include <algorithm>
#include <limits>

namespace skerrow::kern {

namespace {

constexpr uint32_t kHeadDim = 128;

// Row `token` of an 8-bit affine table of `dim` columns into `out`.
void embedRow(const Dispatch& d, uint32_t token, uint32_t dim, uint16_t* out) {
  if (dim == 0 || dim % kGroupSize) d.fail("width is not a multiple of 64");
  auto q = affineMatrix(d, 0, 1, 2, int64_t(token) + 1, dim, 8);
  std::vector<float> row(dim);
  tensor::qk::dequantizeRows(q, token, int64_t(token) + 1, row.data());
  for (uint32_t i = 0; i < dim; ++i) out[i] = f2h(row[i]);
}

void embedQ8(const Dispatch& d) {
  int32_t token = d.value<int32_t>(4);
  uint32_t dim = d.value<uint32_t>(5);
  if (token < 0) d.fail("negative token");
  embedRow(d, uint32_t(token), dim, d.buffer<uint16_t>(3, dim));
}

void embedQ8Block(const Dispatch& d) {
  uint32_t dim = d.value<uint32_t>(5), rows = d.threads.y;
  const auto* ids = d.buffer<int32_t>(4, rows);
  auto* out = d.buffer<uint16_t>(3, uint64_t(rows) * dim);
  for (uint32_t t = 0; t < rows; ++t) {
    if (ids[t] < 0) d.fail("negative token");
    embedRow(d, uint32_t(ids[t]), dim, out + uint64_t(t) * dim);
  }
}

// hidden += delta (+ delta2); normed = RMS norm of hidden times the weight.
void residualNormRow(uint16_t* hidden, const uint16_t* delta, const uint16_t* delta2, const uint16_t* w, uint32_t n,
                     float eps, uint16_t* normed) {
  for (uint32_t i = 0; i < n; ++i) {
    float v = h2f(hidden[i]) + h2f(delta[i]);
    if (delta2) v += h2f(delta2[i]);
    hidden[i] = f2h(v);
  }
  rmsNormRow(hidden, n, w, eps, normed);
}

void residualNorm(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(4);
  float eps = d.value<float>(5);
  residualNormRow(d.buffer<uint16_t>(0, n), d.buffer<uint16_t>(1, n), nullptr, d.buffer<uint16_t>(2, n), n, eps,
                  d.buffer<uint16_t>(3, n));
}

void residualNormBlock(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(4), rows = d.groups.x;
  float eps = d.value<float>(5);
  bool second = d.value<uint32_t>(7) == 1;
  uint64_t all = uint64_t(rows) * n;
  auto* hidden = d.buffer<uint16_t>(0, all);
  const auto* delta = d.buffer<uint16_t>(1, all);
  const auto* w = d.buffer<uint16_t>(2, n);
  auto* normed = d.buffer<uint16_t>(3, all);
  const uint16_t* delta2 = second ? d.buffer<uint16_t>(6, all) : nullptr;
  forEach(rows, 4, [&](int64_t t) {
    uint64_t o = uint64_t(t) * n;
    residualNormRow(hidden + o, delta + o, delta2 ? delta2 + o : nullptr, w, n, eps, normed + o);
  });
}

// RMS norm of one 128-value head with its weight, then, on sliding-window layers, the NeoX
// rotation of the pairs (i, i + 64) at `position`. Flint's full-attention layers carry no
// positional rotation (the checkpoint's no-rope layers are exactly its full-attention layers).
void normRopeHead(uint16_t* head, const uint16_t* w, float eps, float position, float theta, bool rotate) {
  rmsNormRow(head, kHeadDim, w, eps, head);
  if (rotate) ropeNeox(head, kHeadDim / 2, kHeadDim / 2, kHeadDim, position, theta);
}

void qkNormRope(const Dispatch& d) {
  uint32_t qh = d.value<uint32_t>(4), position = d.value<uint32_t>(5);
  float theta = d.value<float>(6), eps = d.value<float>(8);
  bool rotate = d.value<uint32_t>(7) == 1;
  if (d.groups.x < qh) d.fail("fewer threadgroups than query heads");
  uint32_t kvh = d.groups.x - qh;
  auto* q = d.buffer<uint16_t>(0, uint64_t(qh) * kHeadDim);
  auto* k = d.buffer<uint16_t>(1, uint64_t(kvh) * kHeadDim);
  const auto* qw = d.buffer<uint16_t>(2, kHeadDim);
  const auto* kw = d.buffer<uint16_t>(3, kHeadDim);
  for (uint32_t h = 0; h < qh; ++h) normRopeHead(q + uint64_t(h) * kHeadDim, qw, eps, float(position), theta, rotate);
  for (uint32_t h = 0; h < kvh; ++h) normRopeHead(k + uint64_t(h) * kHeadDim, kw, eps, float(position), theta, rotate);
}

void qkNormRopeBlock(const Dispatch& d) {
  uint32_t qh = d.value<uint32_t>(4), position = d.value<uint32_t>(5), qStride = d.value<uint32_t>(9),
           kStride = d.value<uint32_t>(10), rows = d.groups.y;
  float theta = d.value<float>(6), eps = d.value<float>(8);
  bool rotate = d.value<uint32_t>(7) == 1;
  if (d.groups.x < qh) d.fail("fewer threadgroups than query heads");
  uint32_t kvh = d.groups.x - qh;
  if (uint64_t(qh) * kHeadDim > qStride || uint64_t(kvh) * kHeadDim > kStride) d.fail("heads exceed the row stride");
  auto* q = d.buffer<uint16_t>(0, uint64_t(rows) * qStride);
  auto* k = d.buffer<uint16_t>(1, uint64_t(rows) * kStride);
  const auto* qw = d.buffer<uint16_t>(2, kHeadDim);
  const auto* kw = d.buffer<uint16_t>(3, kHeadDim);
  forEach(int64_t(rows) * (qh + kvh), 8, [&](int64_t u) {
    uint32_t t = uint32_t(u / (qh + kvh)), h = uint32_t(u % (qh + kvh));
    float pos = float(uint64_t(position) + t);
    if (h < qh) normRopeHead(q + uint64_t(t) * qStride + uint64_t(h) * kHeadDim, qw, eps, pos, theta, rotate);
    else normRopeHead(k + uint64_t(t) * kStride + uint64_t(h - qh) * kHeadDim, kw, eps, pos, theta, rotate);
  });
}

// score[e] = logistic(router row e · x), x and the rows bf16/half.
void routerRow(const uint16_t* w, const uint16_t* x, uint32_t experts, uint32_t hidden, float* scores) {
  std::vector<float> xf(hidden);
  toFloat(x, hidden, xf.data());
  for (uint32_t e = 0; e < experts; ++e) {
    const uint16_t* row = w + uint64_t(e) * hidden;
    float s = 0;
    for (uint32_t i = 0; i < hidden; ++i) s += bf2f(row[i]) * xf[i];
    scores[e] = sigmoid(s);
  }
}

void routerGemv(const Dispatch& d) {
  uint32_t experts = d.value<uint32_t>(3), hidden = d.value<uint32_t>(4);
  routerRow(d.buffer<uint16_t>(0, uint64_t(experts) * hidden), d.buffer<uint16_t>(1, hidden), experts, hidden,
            d.buffer<float>(2, experts));
}

void routerGemvBlock(const Dispatch& d) {
  uint32_t experts = d.value<uint32_t>(3), hidden = d.value<uint32_t>(4), rows = d.groups.y;
  const auto* w = d.buffer<uint16_t>(0, uint64_t(experts) * hidden);
  const auto* x = d.buffer<uint16_t>(1, uint64_t(rows) * hidden);
  auto* scores = d.buffer<float>(2, uint64_t(rows) * experts);
  forEach(rows, 1, [&](int64_t t) { routerRow(w, x + uint64_t(t) * hidden, experts, hidden, scores + uint64_t(t) * experts); });
}

// Infinities become the largest finite half of the same sign.
void clampInf(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(1);
  auto* x = d.buffer<uint16_t>(0, n);
  for (uint32_t i = 0; i < n; ++i) {
    if (x[i] == 0x7C00) x[i] = 0x7BFF;
    else if (x[i] == 0xFC00) x[i] = 0xFBFF;
  }
}

void siluMul(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(3);
  const auto* g = d.buffer<uint16_t>(0, n);
  const auto* u = d.buffer<uint16_t>(1, n);
  auto* out = d.buffer<uint16_t>(2, n);
  for (uint32_t i = 0; i < n; ++i) out[i] = f2h(silu(h2f(g[i])) * h2f(u[i]));
}

// Token t of the chunk stands at position + t and attends to the cached positions
// max(0, pos + 1 − window) … pos (0 … pos without a window); position p lives in row p, or in
// row p mod R with a ring. The softmax has one extra logit per query head, its sink, with no value.
void attentionPrefill(const Dispatch& d) {
  uint32_t kvh = d.value<uint32_t>(5), group = d.value<uint32_t>(6), position = d.value<uint32_t>(7),
           window = d.value<uint32_t>(8), ring = d.value<uint32_t>(10), rows = d.groups.y;
  float scale = d.value<float>(9);
  if (kvh == 0 || group == 0 || rows == 0) d.fail("bad attention shape");
  uint64_t qh = uint64_t(kvh) * group, stride = uint64_t(kvh) * kHeadDim;
  uint64_t last = uint64_t(position) + rows;  // positions below this are written
  if (ring && window && rows + window > ring + 1) d.fail("chunk and window exceed the ring");
  uint64_t cacheRows = ring ? ring : last;
  const auto* q = d.buffer<uint16_t>(0, uint64_t(rows) * qh * kHeadDim);
  const auto* k = d.buffer<uint16_t>(1, cacheRows * stride);
  const auto* v = d.buffer<uint16_t>(2, cacheRows * stride);
  const auto* sinks = d.buffer<uint16_t>(3, qh);
  auto* out = d.buffer<uint16_t>(4, uint64_t(rows) * qh * kHeadDim);
  forEach(int64_t(rows) * int64_t(qh), 1, [&](int64_t u) {
    uint64_t t = uint64_t(u) / qh, h = uint64_t(u) % qh;
    int64_t pos = int64_t(position) + int64_t(t);
    int64_t lo = window ? std::max<int64_t>(0, pos + 1 - int64_t(window)) : 0;
    std::vector<float> qf(kHeadDim), o(kHeadDim, 0.0f), scores(size_t(pos - lo + 1));
    toFloat(q + (t * qh + h) * kHeadDim, kHeadDim, qf.data());
    DotHalfFn dot = dotHalf();
    AxpyHalfFn axpy = axpyHalf();
    uint64_t headOffset = (h / group) * kHeadDim;
    float sink = bf2f(sinks[h]), mx = sink;
    for (int64_t p = lo; p <= pos; ++p) {
      uint64_t row = ring ? uint64_t(p) % ring : uint64_t(p);
      float s = scale * dot(qf.data(), k + row * stride + headOffset, kHeadDim);
      scores[size_t(p - lo)] = s;
      mx = std::max(mx, s);
    }
    float den = std::exp(sink - mx);
    for (int64_t p = lo; p <= pos; ++p) {
      uint64_t row = ring ? uint64_t(p) % ring : uint64_t(p);
      float w = std::exp(scores[size_t(p - lo)] - mx);
      den += w;
      axpy(w, v + row * stride + headOffset, o.data(), kHeadDim);
    }
    uint16_t* dst = out + (t * qh + h) * kHeadDim;
    for (uint32_t i = 0; i < kHeadDim; ++i) dst[i] = f2h(o[i] / den);
  });
}

} // namespace

void registerFlintKernels(KernelRegistry& r) {
  auto add = [&](const char* name, KernelFn fn) { r.add({"flint", name, fn, {}, 1024}); };
  add("flint_embed_lookup_q8", embedQ8);
  add("flint_embed_lookup_q8_block", embedQ8Block);
  add("flint_residual_rmsnorm", residualNorm);
  add("flint_residual_rmsnorm_block", residualNormBlock);
  add("flint_qk_norm_rope", qkNormRope);
  add("flint_qk_norm_rope_block", qkNormRopeBlock);
  add("flint_router_gemv_bf16", routerGemv);
  add("flint_router_gemv_bf16_block", routerGemvBlock);
  add("flint_clamp_inf_f16", clampInf);
  add("flint_silu_mul", siluMul);
  add("flint_attention_prefill", attentionPrefill);
}

} // namespace skerrow::kern
