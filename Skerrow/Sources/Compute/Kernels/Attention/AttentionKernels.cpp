// Bodies of the attention kernels: split-KV decode attention (partial chunks merged by a
// log-sum-exp combine), the Flint variant with attention sinks, and causal prefill attention.
#include "Compute/ComputePipelineState.h"
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/Attention/PrefillAttentionParams.h"
#include "Compute/Kernels/KernelSupport.h"

#include <algorithm>
#include <limits>

namespace skerrow::kern {

namespace {

// Computes softmax attention in float over half-precision caches. For decoding, a partial kernel
// scores one span of cache positions per chunk and leaves a maximum, a denominator and an
// unnormalised output for each head and chunk; the matching combine kernel must run after it with
// the same chunk count and folds those three buffers into one half-precision row per head. Prefill
// has no second stage: one task takes a query token from scores to normalised output. Parallel
// tasks share only inputs and write disjoint slots, so they need no locks.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Attention of one query head over positions [lo, hi): writes the chunk's maximum, denominator
// and unnormalised output. `row(p)` gives the cache row of position p.
template <typename RowFn>
void attendChunk(const float* q, const uint16_t* keys, const uint16_t* values, uint64_t rowStride, uint64_t headOffset,
                 int64_t dim, int64_t lo, int64_t hi, float scale, RowFn row, float& mOut, float& dOut, float* o,
                 std::vector<float>& scores) {
  std::fill(o, o + dim, 0.0f);
  if (lo >= hi) {
    // Negative infinity marks an empty chunk; mergeChunks tests for this value to skip it.
    mOut = kNegInf;
    dOut = 0;
    return;
  }
  DotHalfFn dot = dotHalf();
  AxpyHalfFn axpy = axpyHalf();
  scores.resize(size_t(hi - lo));
  float m = kNegInf;
  for (int64_t p = lo; p < hi; ++p) {
    float s = scale * dot(q, keys + row(p) * rowStride + headOffset, dim);
    scores[size_t(p - lo)] = s;
    m = std::max(m, s);
  }
  float den = 0;
  for (int64_t p = lo; p < hi; ++p) {
    // Subtracting the chunk's maximum keeps the exponents at or below zero, so exp cannot overflow
    // and the best position weighs 1. Scores 3 and 1 give weights 1 and 0.135 and a denominator of
    // 1.135.
    float w = std::exp(scores[size_t(p - lo)] - m);
    den += w;
    axpy(w, values + row(p) * rowStride + headOffset, o, dim);
  }
  mOut = m;
  dOut = den;
}

// Compares the run-time shape with the constants the pipeline was specialised for, gated on
// constant 63. A constant that is not set is not compared.
void checkShape(const Dispatch& d, uint32_t dim, uint32_t qh, uint32_t kvh, uint32_t chunks) {
  if (!d.pipeline.boolConstant(63)) return;
  auto same = [&](int64_t i, uint32_t v, const char* what) {
    auto c = d.pipeline.uintConstant(i);
    if (c && *c != v)
      d.fail(std::string("pipeline specialised for ") + what + " " + std::to_string(*c) + " dispatched with " +
             std::to_string(v));
  };
  same(60, dim, "head dimension");
  same(61, qh, "query heads");
  same(62, kvh, "key-value heads");
  same(65, chunks, "chunks");
}

void decodePartial(const Dispatch& d) {
  uint32_t dim = d.value<uint32_t>(6), qh = d.value<uint32_t>(7), kvh = d.value<uint32_t>(8);
  uint32_t seqLen = d.value<uint32_t>(9), start = d.value<uint32_t>(10), chunkSize = d.value<uint32_t>(11),
           chunks = d.value<uint32_t>(12);
  float scale = d.value<float>(13);
  checkShape(d, dim, qh, kvh, chunks);
  // The zero test on kvh comes first because qh % kvh would divide by zero. Query heads must split
  // evenly over the key-value heads, or h / group below could index past the last one.
  if (kvh == 0 || qh % kvh || dim == 0 || chunks == 0 || start > seqLen) d.fail("bad attention shape");
  // A ring of 0 means a linear cache. Otherwise position p lives in row p % ring: with a ring of
  // 1024, position 1030 is in row 6.
  uint32_t ring = d.pipeline.uintConstant(69).value_or(0);
  uint64_t rows = ring ? ring : seqLen;
  uint64_t stride = uint64_t(kvh) * dim;
  const auto* q = d.buffer<uint16_t>(0, uint64_t(qh) * dim);
  const auto* k = d.buffer<uint16_t>(1, rows * stride);
  const auto* v = d.buffer<uint16_t>(2, rows * stride);
  uint64_t units = uint64_t(qh) * chunks;
  auto* mP = d.buffer<float>(3, units);
  auto* dP = d.buffer<float>(4, units);
  auto* oP = d.buffer<float>(5, units * dim);
  // Neighbouring query heads share a key-value head: 8 query heads over 2 give a group of 4, so
  // heads 0 to 3 read the first and 4 to 7 the second.
  uint32_t group = qh / kvh;
  std::vector<float> qf(uint64_t(qh) * dim);
  toFloat(q, int64_t(qh) * dim, qf.data());
  // One task per chunk reads each cache row of the chunk once, whole (all key-value heads are
  // contiguous in a row), and serves every query head from it.
  forEach(chunks, 1, [&](int64_t c) {
    int64_t lo = int64_t(start) + c * int64_t(chunkSize);
    // The range is cut at seqLen: start 0, length 10 and chunk size 4 give [0,4), [4,8) and
    // [8,10), while a fourth chunk has lo 12 above hi 10 and is empty. Positions from start +
    // chunks * chunkSize on are not visited, so the caller's counts must cover the range.
    int64_t hi = std::min<int64_t>(lo + chunkSize, seqLen);
    // Clamped because n sizes the score table, and a negative value would become a huge unsigned
    // size.
    int64_t n = std::max<int64_t>(hi - lo, 0);
    auto row = [&](int64_t p) { return uint64_t(ring ? p % ring : p); };
    DotHalfFn dot = dotHalf();
    AxpyHalfFn axpy = axpyHalf();
    std::vector<float> scores(uint64_t(qh) * uint64_t(n)), mx(qh, kNegInf), den(qh, 0.0f);
    for (int64_t p = lo; p < hi; ++p) {
      const uint16_t* kr = k + row(p) * stride;
      for (uint32_t h = 0; h < qh; ++h) {
        float sc = scale * dot(qf.data() + uint64_t(h) * dim, kr + uint64_t(h / group) * dim, dim);
        scores[uint64_t(h) * n + (p - lo)] = sc;
        mx[h] = std::max(mx[h], sc);
      }
    }
    // Clears the slots before accumulation, for empty chunks too. Slot h * chunks + c is the
    // layout decodeCombine reads back.
    for (uint32_t h = 0; h < qh; ++h) std::fill_n(oP + (uint64_t(h) * chunks + c) * dim, dim, 0.0f);
    for (int64_t p = lo; p < hi; ++p) {
      const uint16_t* vr = v + row(p) * stride;
      for (uint32_t h = 0; h < qh; ++h) {
        float w = std::exp(scores[uint64_t(h) * n + (p - lo)] - mx[h]);
        den[h] += w;
        axpy(w, vr + uint64_t(h / group) * dim, oP + (uint64_t(h) * chunks + c) * dim, dim);
      }
    }
    for (uint32_t h = 0; h < qh; ++h) {
      mP[uint64_t(h) * chunks + c] = n > 0 ? mx[h] : kNegInf;
      dP[uint64_t(h) * chunks + c] = den[h];
    }
  });
}

// Merges the chunks of one head into a normalised output. Each chunk was scaled by its own
// maximum, so the factor exp(m[c] - mx) puts them on a common base and gives the softmax over all
// positions. Two one-position chunks with maxima 2 and 1 and denominators of 1 get factors 1 and
// 0.368, total 1.368, so their values weigh 0.731 and 0.269.
void mergeChunks(const float* m, const float* den, const float* o, uint32_t chunks, uint32_t dim, uint16_t* out,
                 const float* sink) {
  float mx = sink ? *sink : kNegInf;
  for (uint32_t c = 0; c < chunks; ++c) mx = std::max(mx, m[c]);
  std::vector<float> acc(dim, 0.0f);
  // The sink counts in the maximum and the total but adds nothing to acc, so it only shrinks the
  // output. With a sink of 0 and a single score of 0, total is 2 and the output is half the value.
  float total = sink ? std::exp(*sink - mx) : 0.0f;
  for (uint32_t c = 0; c < chunks; ++c) {
    // With all chunks empty and no sink, mx is negative infinity too and the difference would be
    // NaN. Skipping leaves total at 0, and the output becomes zeros.
    if (m[c] == kNegInf) continue;
    float w = std::exp(m[c] - mx);
    total += w * den[c];
    for (uint32_t i = 0; i < dim; ++i) acc[i] += w * o[uint64_t(c) * dim + i];
  }
  float inv = total > 0 ? 1.0f / total : 0.0f;
  for (uint32_t i = 0; i < dim; ++i) out[i] = f2h(acc[i] * inv);
}

void decodeCombine(const Dispatch& d) {
  uint32_t dim = d.value<uint32_t>(4), chunks = d.value<uint32_t>(5);
  uint64_t heads = d.groups.x;
  if (d.pipeline.boolConstant(63)) {
    auto c = d.pipeline.uintConstant(65);
    if (c && *c != chunks) d.fail("pipeline specialised for " + std::to_string(*c) + " chunks");
  }
  const auto* m = d.buffer<float>(0, heads * chunks);
  const auto* den = d.buffer<float>(1, heads * chunks);
  const auto* o = d.buffer<float>(2, heads * chunks * dim);
  auto* out = d.buffer<uint16_t>(3, heads * dim);
  for (uint64_t h = 0; h < heads; ++h)
    mergeChunks(m + h * chunks, den + h * chunks, o + h * chunks * dim, chunks, dim, out + h * dim, nullptr);
}

// ---- Flint ------------------------------------------------------------------------------------

constexpr uint32_t kFlintHeadDim = 128, kFlintMaxChunks = 128;

// Unlike decodePartial, splits the work by head as well as by chunk, so a task scans its span for
// a single head. The ring size arrives as a dispatch value, not as a pipeline constant.
void flintPartial(const Dispatch& d) {
  uint32_t kvh = d.value<uint32_t>(6), group = d.value<uint32_t>(7), seqLen = d.value<uint32_t>(8),
           kvStart = d.value<uint32_t>(9), chunkSize = d.value<uint32_t>(10), chunks = d.value<uint32_t>(11);
  float scale = d.value<float>(12);
  uint32_t ring = d.value<uint32_t>(13);
  if (kvh == 0 || group == 0 || chunks == 0 || chunks > kFlintMaxChunks || kvStart > seqLen) d.fail("bad attention shape");
  uint64_t qh = uint64_t(kvh) * group, stride = uint64_t(kvh) * kFlintHeadDim;
  uint64_t rows = ring ? ring : seqLen;
  const auto* q = d.buffer<uint16_t>(0, qh * kFlintHeadDim);
  const auto* k = d.buffer<uint16_t>(1, rows * stride);
  const auto* v = d.buffer<uint16_t>(2, rows * stride);
  auto* mP = d.buffer<float>(3, qh * kFlintMaxChunks);
  auto* dP = d.buffer<float>(4, qh * kFlintMaxChunks);
  auto* oP = d.buffer<float>(5, qh * kFlintMaxChunks * kFlintHeadDim);
  forEach(int64_t(qh * chunks), 1, [&](int64_t u) {
    uint64_t h = uint64_t(u) / chunks, c = uint64_t(u) % chunks;
    std::vector<float> qf(kFlintHeadDim), scores;
    toFloat(q + h * kFlintHeadDim, kFlintHeadDim, qf.data());
    int64_t lo = int64_t(kvStart) + int64_t(c) * chunkSize;
    int64_t hi = std::min<int64_t>(lo + chunkSize, seqLen);
    auto row = [&](int64_t p) { return uint64_t(ring ? p % ring : p); };
    // Slots are spaced for the maximum chunk count whatever the actual one: head 2, chunk 3 is
    // slot 259. flintCombine steps by the same 128, and more chunks than that would spill into the
    // next head.
    uint64_t slot = h * kFlintMaxChunks + c;
    attendChunk(qf.data(), k, v, stride, (h / group) * kFlintHeadDim, kFlintHeadDim, lo, hi, scale, row, mP[slot],
                dP[slot], oP + slot * kFlintHeadDim, scores);
  });
}

void flintCombine(const Dispatch& d) {
  uint32_t chunks = d.value<uint32_t>(5);
  if (chunks == 0 || chunks > kFlintMaxChunks) d.fail("bad chunk count");
  uint64_t heads = d.groups.x;
  const auto* m = d.buffer<float>(0, heads * kFlintMaxChunks);
  const auto* den = d.buffer<float>(1, heads * kFlintMaxChunks);
  const auto* o = d.buffer<float>(2, heads * kFlintMaxChunks * kFlintHeadDim);
  const auto* sinks = d.buffer<uint16_t>(3, heads);
  auto* out = d.buffer<uint16_t>(4, heads * kFlintHeadDim);
  for (uint64_t h = 0; h < heads; ++h) {
    float sink = bf2f(sinks[h]);
    mergeChunks(m + h * kFlintMaxChunks, den + h * kFlintMaxChunks, o + h * kFlintMaxChunks * kFlintHeadDim, chunks,
                kFlintHeadDim, out + h * kFlintHeadDim, &sink);
  }
}

// ---- prefill ----------------------------------------------------------------------------------

void prefillCausal(const Dispatch& d) {
  PrefillAttentionParams p = d.value<PrefillAttentionParams>(4);
  // Sums and products are widened to 64 bits so that large fields cannot wrap past the tests.
  // Passing them also means kvLength is at least 1, which keeps rows - 1 below from underflowing.
  if (p.queryCount == 0 || p.headDim == 0 || p.numKVHeads == 0 || p.numQHeads % p.numKVHeads ||
      uint64_t(p.startPosition) + p.queryCount > p.kvLength || p.bidirStart > p.bidirEnd || p.bidirEnd > p.kvLength ||
      uint64_t(p.qTokenStride) < uint64_t(p.headDim) * p.numQHeads ||
      uint64_t(p.outTokenStride) < uint64_t(p.headDim) * p.numQHeads ||
      uint64_t(p.kvTokenStride) < uint64_t(p.headDim) * p.numKVHeads)
    d.fail("bad prefill attention parameters");
  uint32_t ring = d.pipeline.uintConstant(76).value_or(0);
  uint64_t rows = ring ? ring : p.kvLength;
  // The last row needs only its heads, not a full stride: 3 rows, stride 512 and 2 heads of 128
  // take 2 * 512 + 256 = 1280 elements.
  uint64_t kvElems = (rows - 1) * p.kvTokenStride + uint64_t(p.numKVHeads) * p.headDim;
  const auto* q = d.buffer<uint16_t>(0, uint64_t(p.queryCount - 1) * p.qTokenStride + uint64_t(p.numQHeads) * p.headDim);
  const auto* k = d.buffer<uint16_t>(1, kvElems);
  const auto* v = d.buffer<uint16_t>(2, kvElems);
  auto* out = d.buffer<uint16_t>(3, uint64_t(p.queryCount - 1) * p.outTokenStride + uint64_t(p.numQHeads) * p.headDim);
  uint32_t group = p.numQHeads / p.numKVHeads;
  // A window of 0 means none, and one at least as long as the cache cannot cut anything off, since
  // pos stays below kvLength.
  bool sliding = p.window > 0 && p.window < p.kvLength;
  // One task per query: the positions it sees are the same for every head, so each cache row
  // is read once, whole, for all heads.
  forEach(p.queryCount, 1, [&](int64_t i) {
    int64_t pos = int64_t(p.startPosition) + i;
    int64_t hi = pos + 1;
    // Inside the bidirectional span a token also sees later ones up to the span's end: with span
    // [4,8), position 5 gets hi 8 rather than 6. Those keys and values must already be in the
    // cache.
    if (pos >= p.bidirStart && pos < p.bidirEnd) hi = std::max<int64_t>(hi, p.bidirEnd);
    hi = std::min<int64_t>(hi, p.kvLength);
    // The window counts the token itself: window 4 at position 10 starts at 7. It limits only the
    // past side.
    int64_t lo = sliding ? std::max<int64_t>(0, pos - int64_t(p.window) + 1) : 0;
    int64_t n = std::max<int64_t>(hi - lo, 0);
    auto row = [&](int64_t x) { return uint64_t(ring ? x % ring : x); };
    DotHalfFn dot = dotHalf();
    AxpyHalfFn axpy = axpyHalf();
    uint32_t qh = p.numQHeads, dim = p.headDim;
    std::vector<float> qf(uint64_t(qh) * dim), o(uint64_t(qh) * dim, 0.0f), scores(uint64_t(qh) * uint64_t(n)),
        mx(qh, kNegInf), den(qh, 0.0f);
    toFloat(q + uint64_t(i) * p.qTokenStride, int64_t(qh) * dim, qf.data());
    for (int64_t x = lo; x < hi; ++x) {
      const uint16_t* kr = k + row(x) * p.kvTokenStride;
      for (uint32_t h = 0; h < qh; ++h) {
        float sc = p.scale * dot(qf.data() + uint64_t(h) * dim, kr + uint64_t(h / group) * dim, dim);
        scores[uint64_t(h) * n + (x - lo)] = sc;
        mx[h] = std::max(mx[h], sc);
      }
    }
    for (int64_t x = lo; x < hi; ++x) {
      const uint16_t* vr = v + row(x) * p.kvTokenStride;
      for (uint32_t h = 0; h < qh; ++h) {
        float w = std::exp(scores[uint64_t(h) * n + (x - lo)] - mx[h]);
        den[h] += w;
        axpy(w, vr + uint64_t(h / group) * dim, o.data() + uint64_t(h) * dim, dim);
      }
    }
    uint16_t* dst = out + uint64_t(i) * p.outTokenStride;
    for (uint32_t h = 0; h < qh; ++h) {
      float inv = den[h] > 0 ? 1.0f / den[h] : 0.0f;
      for (uint32_t e = 0; e < dim; ++e) dst[uint64_t(h) * dim + e] = f2h(o[uint64_t(h) * dim + e] * inv);
    }
  });
}

} // namespace

// Three decode partial names share one body, since it reads the head counts, chunking and ring at
// dispatch. The decode list declares the constants that checkShape, decodeCombine and the ring
// lookup ask for.
void registerAttentionKernels(KernelRegistry& r) {
  std::vector<ConstantDeclaration> decode = {{60, kUintConstant}, {61, kUintConstant}, {62, kUintConstant},
                                             {63, kBoolConstant}, {65, kUintConstant}, {69, kUintConstant}};
  r.add({"attention", "attention_decode_partial", decodePartial, decode, 1024});
  r.add({"attention", "attention_decode_gqa_swa_partial", decodePartial, decode, 1024});
  r.add({"attention", "attention_decode_full_grouped_vec_partial", decodePartial, decode, 1024});
  r.add({"attention", "attention_decode_combine", decodeCombine, decode, 1024});
  r.add({"attention", "attention_prefill_causal_tiled", prefillCausal, {{76, kUintConstant}}, 1024});
  r.add({"attention", "attention_prefill_full_tensorops_2d_validity_v2", prefillCausal, {}, 1024});
  r.add({"flint", "flint_attention_partial", flintPartial, {}, 1024});
  r.add({"flint", "flint_attention_combine", flintCombine, {}, 1024});
}

} // namespace skerrow::kern
