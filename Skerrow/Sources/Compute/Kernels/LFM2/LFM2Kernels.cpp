// Bodies of the LFM2-MoE runner's kernels (module "lfm2"): the 6-bit embedding lookup and its tied
// head, the gated short convolution (one token, or a block of tokens with state snapshots), causal
// prefill attention, the 32-bit float router with logistic scores and the SiLU product.
//
// A short-convolution state holds max(K − 1, 1) rows of `d` values, oldest first: the last K − 1
// gated inputs u = B·x of the layer (the single row of a kernel of length 1 is never read).
#include "Compute/ComputePipelineState.h"
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/KernelSupport.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace skerrow::kern {

namespace {

void embedRow(const Dispatch& d, int32_t token, uint32_t dim, uint16_t* out) {
  if (token < 0) d.fail("negative token");
  if (dim == 0 || dim % kGroupSize) d.fail("width is not a multiple of 64");
  auto q = affineMatrix(d, 0, 1, 2, int64_t(token) + 1, dim, 6);
  std::vector<float> row(dim);
  tensor::qk::dequantizeRows(q, token, int64_t(token) + 1, row.data());
  for (uint32_t i = 0; i < dim; ++i) out[i] = f2h(row[i]);
}

void embedQ6(const Dispatch& d) {
  uint32_t dim = d.value<uint32_t>(5);
  embedRow(d, d.value<int32_t>(4), dim, d.buffer<uint16_t>(3, dim));
}

void embedQ6Block(const Dispatch& d) {
  uint32_t dim = d.value<uint32_t>(5), rows = d.threads.y;
  const auto* ids = d.buffer<int32_t>(4, rows);
  auto* out = d.buffer<uint16_t>(3, uint64_t(rows) * dim);
  for (uint32_t t = 0; t < rows; ++t) embedRow(d, ids[t], dim, out + uint64_t(t) * dim);
}

void q6Gemv(const Dispatch& d) {
  uint32_t m = d.value<uint32_t>(5), n = d.value<uint32_t>(6);
  auto q = affineMatrix(d, 0, 1, 2, m, n, 6);
  auto x = toFloat(d.buffer<uint16_t>(3, n), n);
  gemvHalf(q, x.data(), d.buffer<uint16_t>(4, m));
}

// One token of channel c: u = B·x; out = C · (Σ_j w[c][j] · window[j] + w[c][K−1] · u) over the
// K − 1 kept inputs; the state drops its oldest row and appends u.
inline float convChannel(const uint16_t* bcx, const uint16_t* w, uint16_t* state, uint32_t d, uint32_t K, uint32_t c) {
  float b = h2f(bcx[c]), cg = h2f(bcx[d + c]), x = h2f(bcx[2 * d + c]);
  float u = b * x;
  const uint16_t* wc = w + uint64_t(c) * K;
  float s = bf2f(wc[K - 1]) * h2f(f2h(u));
  for (uint32_t j = 0; j + 1 < K; ++j) s += bf2f(wc[j]) * h2f(state[uint64_t(j) * d + c]);
  for (uint32_t j = 0; j + 2 < K; ++j) state[uint64_t(j) * d + c] = state[uint64_t(j + 1) * d + c];
  if (K >= 2) state[uint64_t(K - 2) * d + c] = f2h(u);
  return cg * s;
}

// Channels [c0, c1)'s weights (K taps a channel, channel-major) as floats, tap-major, for the
// vector loop.
void tapMajor(const uint16_t* w, uint32_t K, uint32_t c0, uint32_t c1, std::vector<float>& taps) {
  taps.resize(uint64_t(K) * (c1 - c0));
  for (uint32_t j = 0; j < K; ++j)
    for (uint32_t c = c0; c < c1; ++c) taps[uint64_t(j) * (c1 - c0) + (c - c0)] = bf2f(w[uint64_t(c) * K + j]);
}

void shortConvDecode(const Dispatch& d) {
  uint32_t dim = d.value<uint32_t>(4), K = d.value<uint32_t>(5);
  if (K == 0) d.fail("empty convolution");
  uint32_t R = std::max<uint32_t>(K - 1, 1);
  const auto* bcx = d.buffer<uint16_t>(0, 3ull * dim);
  const auto* w = d.buffer<uint16_t>(1, uint64_t(dim) * K);
  auto* state = d.buffer<uint16_t>(2, uint64_t(R) * dim);
  auto* out = d.buffer<uint16_t>(3, dim);
#if defined(__x86_64__)
  if (avx2Kernels()) {
    // The prompt's eight channels at a time (the same values as the loop below).
    thread_local std::vector<float> taps;
    tapMajor(w, K, 0, dim, taps);
    shortConvTokenAvx2(bcx, taps.data(), state, dim, K, 0, dim, out);
    return;
  }
#endif
  for (uint32_t c = 0; c < dim; ++c) out[c] = f2h(convChannel(bcx, w, state, dim, K, c));
}

void shortConvBlock(const Dispatch& d) {
  uint32_t dim = d.value<uint32_t>(4), K = d.value<uint32_t>(5), n = d.value<uint32_t>(6),
           perSlot = d.value<uint32_t>(9);
  if (K == 0) d.fail("empty convolution");
  uint32_t R = std::max<uint32_t>(K - 1, 1);
  const auto* bcx = d.buffer<uint16_t>(0, 3ull * n * dim);
  const auto* w = d.buffer<uint16_t>(1, uint64_t(dim) * K);
  auto* state = d.buffer<uint16_t>(2, uint64_t(R) * dim);
  auto* out = d.buffer<uint16_t>(3, uint64_t(n) * dim);
  const auto* slots = d.buffer<int32_t>(7, n);
  int32_t maxSlot = -1;
  for (uint32_t t = 0; t < n; ++t) maxSlot = std::max(maxSlot, slots[t]);
  if (maxSlot >= 0 && uint64_t(R) * dim > perSlot) d.fail("snapshot slot smaller than the layer's state");
  uint16_t* snaps = maxSlot >= 0 ? d.buffer<uint16_t>(8, uint64_t(maxSlot) * perSlot + uint64_t(R) * dim) : nullptr;
  // A channel's state is its own: the channels go to the pool in bands, each band through every
  // token in turn, snapshotting its own part of the state.
  constexpr uint32_t band = 64, kAhead = 4;
#if defined(__x86_64__)
  const bool vector = avx2Kernels();
#endif
  forEach((dim + band - 1) / band, 1, [&](int64_t b) {
    const uint32_t c0 = uint32_t(b) * band, c1 = std::min(dim, c0 + band);
    std::vector<float> taps;
    tapMajor(w, K, c0, c1, taps);
    for (uint32_t t = 0; t < n; ++t) {
      if (slots[t] >= 0)
        for (uint32_t r = 0; r < R; ++r)
          std::memcpy(snaps + uint64_t(slots[t]) * perSlot + uint64_t(r) * dim + c0, state + uint64_t(r) * dim + c0,
                      uint64_t(c1 - c0) * 2);
      const uint16_t* row = bcx + uint64_t(t) * 3 * dim;
      uint16_t* o = out + uint64_t(t) * dim;
      // A band's part of a token's rows is a few lines a page apart from the last token's, which
      // the hardware does not fetch ahead: the band asks for those of a few tokens on.
      if (t + kAhead < n) {
        const uint16_t* next = row + uint64_t(kAhead) * 3 * dim;
        for (uint32_t part = 0; part < 3; ++part)
          for (uint32_t c = c0; c < c1; c += 32) __builtin_prefetch(next + uint64_t(part) * dim + c);
        for (uint32_t c = c0; c < c1; c += 32) __builtin_prefetch(o + uint64_t(kAhead) * dim + c, 1);
      }
#if defined(__x86_64__)
      if (vector) {
        shortConvTokenAvx2(row, taps.data(), state, dim, K, c0, c1, o);
        continue;
      }
#endif
      for (uint32_t c = c0; c < c1; ++c) o[c] = f2h(convChannel(row, w, state, dim, K, c));
    }
  });
}

// Token t attends to cache rows 0 … position + t; binding 8 is the head dimension.
void attentionPrefill(const Dispatch& d) {
  uint32_t kvh = d.value<uint32_t>(4), group = d.value<uint32_t>(5), position = d.value<uint32_t>(6),
           dim = d.value<uint32_t>(8), rows = d.groups.y;
  float scale = d.value<float>(7);
  if (kvh == 0 || group == 0 || rows == 0 || dim == 0) d.fail("bad attention shape");
  uint64_t qh = uint64_t(kvh) * group, stride = uint64_t(kvh) * dim, last = uint64_t(position) + rows;
  const auto* q = d.buffer<uint16_t>(0, uint64_t(rows) * qh * dim);
  const auto* k = d.buffer<uint16_t>(1, last * stride);
  const auto* v = d.buffer<uint16_t>(2, last * stride);
  auto* out = d.buffer<uint16_t>(3, uint64_t(rows) * qh * dim);
#if defined(__x86_64__)
  const bool vector = dim % 8 == 0 && avx2Kernels();
  // A key-value head's keys and values are widened to floats once for all of its query heads and
  // a block of tokens, where each head of the group widened every key again for every token (the
  // same products: the widening is exact). Up to a few MiB a thread; longer contexts read the
  // halves as they lie, and so does a decode step's one row (a unit a query head keeps more
  // threads busy).
  constexpr uint64_t block = 16;
  if (vector && rows > 1 && last * dim * 8 <= (uint64_t(4) << 20)) {
    const uint64_t blocks = (rows + block - 1) / block;
    forEach(int64_t(blocks * kvh), 1, [&](int64_t u) {
      // The last blocks (the most keys) first.
      const uint64_t b = blocks - 1 - uint64_t(u) / kvh, g = uint64_t(u) % kvh;
      const uint64_t t0 = b * block, t1 = std::min<uint64_t>(rows, t0 + block), keys = uint64_t(position) + t1;
      thread_local std::vector<float> kf, vf, qf, o, scores;
      kf.resize(keys * dim);
      vf.resize(keys * dim);
      qf.resize(dim);
      o.resize(dim);
      scores.resize(keys);
      for (uint64_t p = 0; p < keys; ++p) {
        toFloat(k + p * stride + g * dim, dim, kf.data() + p * dim);
        toFloat(v + p * stride + g * dim, dim, vf.data() + p * dim);
      }
      for (uint64_t t = t0; t < t1; ++t)
        for (uint64_t h = g * group; h < (g + 1) * group; ++h) {
          toFloat(q + (t * qh + h) * dim, dim, qf.data());
          attendFloatAvx2(qf.data(), kf.data(), vf.data(), dim, uint64_t(position) + t + 1, dim, scale, scores.data(),
                          o.data());
          toHalf(o.data(), dim, out + (t * qh + h) * dim);
        }
    });
    return;
  }
#endif
  forEach(int64_t(rows) * int64_t(qh), 1, [&](int64_t u) {
    uint64_t t = uint64_t(u) / qh, h = uint64_t(u) % qh;
    uint64_t hi = uint64_t(position) + t + 1;
    thread_local std::vector<float> qf, o, scores;
    qf.resize(dim);
    o.assign(dim, 0.0f);
    scores.resize(hi);
    toFloat(q + (t * qh + h) * dim, dim, qf.data());
#if defined(__x86_64__)
    if (vector) {
      const uint64_t headOffset = (h / group) * dim;
      attendHalfAvx2(qf.data(), k + headOffset, v + headOffset, stride, hi, dim, scale, scores.data(), o.data());
      toHalf(o.data(), dim, out + (t * qh + h) * dim);
      return;
    }
#endif
    DotHalfFn dot = dotHalf();
    AxpyHalfFn axpy = axpyHalf();
    uint64_t headOffset = (h / group) * dim;
    float mx = -std::numeric_limits<float>::infinity();
    for (uint64_t p = 0; p < hi; ++p) mx = std::max(mx, scores[p] = scale * dot(qf.data(), k + p * stride + headOffset, dim));
    float den = 0;
    for (uint64_t p = 0; p < hi; ++p) {
      float w = std::exp(scores[p] - mx);
      den += w;
      axpy(w, v + p * stride + headOffset, o.data(), dim);
    }
    uint16_t* dst = out + (t * qh + h) * dim;
    for (uint32_t i = 0; i < dim; ++i) dst[i] = f2h(o[i] / den);
  });
}

void routerBlock(const Dispatch& d) {
  uint32_t experts = d.value<uint32_t>(3), hidden = d.value<uint32_t>(4), rows = d.groups.y;
  const auto* w = d.buffer<float>(0, uint64_t(experts) * hidden);
  const auto* x = d.buffer<uint16_t>(1, uint64_t(rows) * hidden);
  auto* scores = d.buffer<float>(2, uint64_t(rows) * experts);
  // A few rows (a decode step) split their experts in blocks of 8 across the pool as well; each
  // score is the same sum either way.
  const uint32_t blocks = rows >= 4 * uint32_t(tensor::threadCount()) ? 1 : std::max(1u, (experts + 7) / 8);
  const uint32_t per = (experts + blocks - 1) / blocks;
  if (blocks == 1) {
    // Many rows: eight at a time against each expert's weights, so that the weights are read once
    // for the eight (the same sums).
    constexpr uint32_t group = 8;
    forEach((int64_t(rows) + group - 1) / group, 1, [&](int64_t b) {
      const uint64_t t0 = uint64_t(b) * group, t1 = std::min<uint64_t>(rows, t0 + group);
      thread_local std::vector<float> xf;
      xf.resize(group * uint64_t(hidden));
      toFloat(x + t0 * hidden, int64_t((t1 - t0) * hidden), xf.data());
#if defined(__x86_64__)
      if (hidden % 16 == 0 && avx2Kernels()) {
        float* row = scores + t0 * experts;
        dotFloatRowsAvx2(w, experts, xf.data(), uint32_t(t1 - t0), hidden, row, experts);
        for (uint64_t i = 0; i < (t1 - t0) * experts; ++i) row[i] = sigmoid(row[i]);
        return;
      }
#endif
      for (uint32_t e = 0; e < experts; ++e)
        for (uint64_t t = t0; t < t1; ++t)
          scores[t * experts + e] = sigmoid(dotFloat(w + uint64_t(e) * hidden, xf.data() + (t - t0) * hidden, hidden));
    });
    return;
  }
  forEach(int64_t(rows) * blocks, 1, [&](int64_t u) {
    const uint64_t t = uint64_t(u) / blocks;
    const uint32_t e0 = uint32_t(uint64_t(u) % blocks) * per, e1 = std::min(experts, e0 + per);
    std::vector<float> xf(hidden);
    toFloat(x + t * hidden, hidden, xf.data());
    for (uint32_t e = e0; e < e1; ++e) scores[t * experts + e] = sigmoid(dotFloat(w + uint64_t(e) * hidden, xf.data(), hidden));
  });
}

void siluMul(const Dispatch& d) {
  uint32_t n = d.value<uint32_t>(3);
  const auto* g = d.buffer<uint16_t>(0, n);
  const auto* u = d.buffer<uint16_t>(1, n);
  auto* out = d.buffer<uint16_t>(2, n);
  constexpr uint32_t span = 4096;
  forEach((int64_t(n) + span - 1) / span, 1, [&](int64_t b) {
    const uint32_t i1 = uint32_t(std::min<int64_t>(n, (b + 1) * span));
    const uint32_t i0 = uint32_t(b) * span;
    siluProduct(g + i0, u + i0, i1 - i0, out + i0);
  });
}

} // namespace

void registerLFM2Kernels(KernelRegistry& r) {
  auto add = [&](const char* name, KernelFn fn) { r.add({"lfm2", name, fn, {}, 1024}); };
  add("lfm2_embed_lookup_q6", embedQ6);
  add("lfm2_embed_lookup_q6_block", embedQ6Block);
  add("lfm2_q6_gemv", q6Gemv);
  add("lfm2_short_conv_decode", shortConvDecode);
  add("lfm2_short_conv_block", shortConvBlock);
  add("lfm2_attention_prefill", attentionPrefill);
  add("lfm2_router_f32_block", routerBlock);
  add("lfm2_silu_mul", siluMul);
}

} // namespace skerrow::kern
