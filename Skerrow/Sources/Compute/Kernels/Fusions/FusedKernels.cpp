// Bodies of the fused decode kernels: q/k/v epilogue, post-attention setup, layer tail and the
// greedy int4 head.
#include "Compute/ComputePipelineState.h"
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/KernelSupport.h"

#include <algorithm>
#include <limits>

namespace skerrow::kern {

namespace {

// Packs neighbouring steps of a decode layer into single dispatches over half-precision rows.
// Query, key and value heads are normalised in place; the attention output is folded into the
// hidden row, from which three normalised inputs are made, and the layer tail folds later results
// back into a hidden row. The greedy pair picks the token: greedyRows leaves one summary per eight
// vocabulary rows, and greedyReduce, which must follow, scans them. The row helpers also serve the
// multi-row functions at the end.
void qkvEpilogue(const Dispatch& d) {
  uint32_t dim = d.value<uint32_t>(5), qh = d.value<uint32_t>(6), kvh = d.value<uint32_t>(7);
  float position = float(d.value<uint32_t>(8)), theta = d.value<float>(9);
  uint32_t pairs = d.value<uint32_t>(10);
  float eps = d.value<float>(11);
  if (dim == 0 || dim % 2 || 2 * uint64_t(pairs) > dim) d.fail("bad head shape");
  auto* q = d.buffer<uint16_t>(0, uint64_t(qh) * dim);
  auto* k = d.buffer<uint16_t>(1, uint64_t(kvh) * dim);
  auto* v = d.buffer<uint16_t>(2, uint64_t(kvh) * dim);
  const auto* qw = d.buffer<uint16_t>(3, dim);
  const auto* kw = d.buffer<uint16_t>(4, dim);
  // One task index runs over the heads of all three buffers: with 8 query and 2 key-value heads, 0
  // to 7 are queries, 8 and 9 keys, 10 and 11 values. Values are normalised without a weight and
  // are not rotated.
  forEach(int64_t(qh) + 2 * kvh, 1, [&](int64_t i) {
    if (i < qh) {
      uint16_t* h = q + uint64_t(i) * dim;
      rmsNormRow(h, dim, qw, eps, h);
      ropeNeox(h, dim / 2, pairs, dim, position, theta);
    } else if (i < int64_t(qh) + kvh) {
      uint16_t* h = k + uint64_t(i - qh) * dim;
      rmsNormRow(h, dim, kw, eps, h);
      ropeNeox(h, dim / 2, pairs, dim, position, theta);
    } else {
      uint16_t* h = v + uint64_t(i - qh - kvh) * dim;
      rmsNormRow(h, dim, nullptr, eps, h);
    }
  });
}

void postAttnSetupRow(uint16_t* hidden, const uint16_t* o, uint16_t* dense, uint16_t* routed, uint16_t* router,
                      const uint16_t* w5, const uint16_t* w6, const uint16_t* w7, uint32_t n, float eps) {
  std::vector<float> of(n), nf(n), hf(n);
  toFloat(o, n, of.data());
  rmsNormRowFloat(of.data(), n, w5, eps, nf.data());
  for (uint32_t i = 0; i < n; ++i) {
    hidden[i] = f2h(h2f(hidden[i]) + nf[i]);
    // The sum is read back after rounding to half, so the three norms below start from exactly
    // what hidden stores. They share nf, so each result must be copied out before the next norm.
    hf[i] = h2f(hidden[i]);
  }
  rmsNormRowFloat(hf.data(), n, w6, eps, nf.data());
  for (uint32_t i = 0; i < n; ++i) dense[i] = f2h(nf[i]);
  rmsNormRowFloat(hf.data(), n, w7, eps, nf.data());
  for (uint32_t i = 0; i < n; ++i) routed[i] = f2h(nf[i]);
  rmsNormRowFloat(hf.data(), n, nullptr, eps, nf.data());
  for (uint32_t i = 0; i < n; ++i) router[i] = f2h(nf[i]);
}

// Norms h2 with w3, adds h1, norms that sum with w4, adds it to hidden and multiplies by scalar,
// which therefore scales the old hidden value too.
void layerTailRow(const uint16_t* h2, const uint16_t* h1, uint16_t* hidden, const uint16_t* w3, const uint16_t* w4,
                  uint32_t n, float eps, float scalar) {
  std::vector<float> a(n), b(n);
  toFloat(h2, n, a.data());
  rmsNormRowFloat(a.data(), n, w3, eps, b.data());
  for (uint32_t i = 0; i < n; ++i) a[i] = h2f(h1[i]) + b[i];
  rmsNormRowFloat(a.data(), n, w4, eps, b.data());
  for (uint32_t i = 0; i < n; ++i) hidden[i] = f2h((h2f(hidden[i]) + b[i]) * scalar);
}

// Rejects a row length of 0 or above 4096. Under constant 86 it must also equal constant 80, if
// that is set.
void checkHidden(const Dispatch& d, uint32_t n) {
  if (n == 0 || n > 4096) d.fail("hidden size out of range");
  if (d.pipeline.boolConstant(86)) {
    auto c = d.pipeline.uintConstant(80);
    if (c && *c != n) d.fail("pipeline specialised for hidden size " + std::to_string(*c));
  }
}

void postAttnSetup(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(8);
  float eps = d.value<float>(9);
  checkHidden(d, n);
  postAttnSetupRow(d.buffer<uint16_t>(0, n), d.buffer<uint16_t>(1, n), d.buffer<uint16_t>(2, n), d.buffer<uint16_t>(3, n),
                   d.buffer<uint16_t>(4, n), d.buffer<uint16_t>(5, n), d.buffer<uint16_t>(6, n), d.buffer<uint16_t>(7, n),
                   n, eps);
}

void layerTail(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(5);
  checkHidden(d, n);
  layerTailRow(d.buffer<uint16_t>(0, n), d.buffer<uint16_t>(1, n), d.buffer<uint16_t>(2, n), d.buffer<uint16_t>(3, n),
               d.buffer<uint16_t>(4, n), n, d.value<float>(6), d.value<float>(7));
}

// Best row of a group of up to eight. greedyRows writes these records to a buffer that
// greedyReduce reads as the same type; index counts from the start of the vocabulary, not of the
// group.
struct RowSummary {
  float value;
  uint32_t index;
};

void greedyRows(const Dispatch& d) {
  uint32_t dim = d.value<uint32_t>(5), vocab = d.value<uint32_t>(6);
  if (d.pipeline.boolConstant(13)) {
    auto cd = d.pipeline.uintConstant(10), cv = d.pipeline.uintConstant(11);
    if ((cd && *cd != dim) || (cv && *cv != vocab)) d.fail("pipeline specialised for another head shape");
  }
  auto x = toFloat(d.buffer<uint16_t>(0, dim), dim);
  auto q = affineMatrix(d, 1, 2, 3, vocab, dim, 4);
  // Rounds up so that a short last group still counts: 20 rows make 3 groups, the last with 4
  // rows.
  uint32_t groups = (vocab + 7) / 8;
  auto* summaries = d.buffer<RowSummary>(4, groups);
  auto prepared = prepareInput(x.data(), q);
  std::vector<float> y(vocab);
  tensor::parallelFor(groups, 64, [&](int64_t b, int64_t e) {
    int64_t r0 = b * 8, r1 = std::min<int64_t>(e * 8, vocab);
    gemvRangeFloat(q, x.data(), y.data(), r0, r1, prepared.get());
    for (int64_t g = b; g < e; ++g) {
      // Starting at the group's first row gives a valid index even if no score beats negative
      // infinity. The strict comparison below keeps the lowest row on a tie.
      RowSummary best{-std::numeric_limits<float>::infinity(), uint32_t(g * 8)};
      for (int64_t r = g * 8; r < std::min<int64_t>(g * 8 + 8, vocab); ++r)
        if (y[size_t(r)] > best.value) best = {y[size_t(r)], uint32_t(r)};
      summaries[g] = best;
    }
  });
}

// Keeps the lowest index on a tie between groups by comparing indices, so the result does not
// depend on the order of the summaries. A count of 0 yields token 0.
void greedyReduce(const Dispatch& d) {
  uint32_t count = d.value<uint32_t>(2);
  const auto* s = d.buffer<RowSummary>(0, count);
  auto* out = d.buffer<uint32_t>(1, 1);
  RowSummary best{-std::numeric_limits<float>::infinity(), 0};
  for (uint32_t i = 0; i < count; ++i)
    if (s[i].value > best.value || (s[i].value == best.value && s[i].index < best.index)) best = s[i];
  out[0] = best.index;
}

} // namespace

void registerFusedKernels(KernelRegistry& r) {
  r.add({"fused", "fused_qkv_epilogue", qkvEpilogue,
         {{82, kUintConstant}, {83, kUintConstant}, {84, kUintConstant}, {85, kUintConstant}, {86, kBoolConstant}}, 1024});
  r.add({"fused", "fused_post_attn_setup", postAttnSetup, {{80, kUintConstant}, {86, kBoolConstant}}, 1024});
  r.add({"fused", "fused_layer_tail", layerTail, {{80, kUintConstant}, {86, kBoolConstant}}, 1024});
  r.add({"fused", "lm_head_greedy_int4_rows_chunk_raw", greedyRows,
         {{10, kUintConstant}, {11, kUintConstant}, {13, kBoolConstant}}, 1024});
  r.add({"fused", "lm_head_greedy_int4_rows_reduce", greedyReduce, {}, 1024});
}

// Shared with the prefill block kernels.
void postAttnSetupRows(uint16_t* hidden, const uint16_t* o, uint16_t* dense, uint16_t* routed, uint16_t* router,
                       const uint16_t* w5, const uint16_t* w6, const uint16_t* w7, uint32_t rows, uint32_t n, float eps) {
  // Rows are independent: a task works on its own slice of the row buffers and shares just the
  // weight vectors, which are only read.
  forEach(rows, 1, [&](int64_t t) {
    uint64_t off = uint64_t(t) * n;
    postAttnSetupRow(hidden + off, o + off, dense + off, routed + off, router + off, w5, w6, w7, n, eps);
  });
}
void layerTailRows(const uint16_t* h2, const uint16_t* h1, uint16_t* hidden, const uint16_t* w3, const uint16_t* w4,
                   uint32_t rows, uint32_t n, float eps, float scalar) {
  forEach(rows, 1, [&](int64_t t) {
    uint64_t off = uint64_t(t) * n;
    layerTailRow(h2 + off, h1 + off, hidden + off, w3, w4, n, eps, scalar);
  });
}

} // namespace skerrow::kern
