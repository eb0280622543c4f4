// Attention kernels against a direct softmax reference: split-KV decode (sliding, full, ring,
// every instruction set), the Flint variant with sinks, and causal prefill.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/Attention/Attention.h"

using namespace skerrow;
using namespace skerrow::test;

namespace {

// Attention of query head h over positions [lo, hi) of a cache with rows of kvh × dim values;
// allowed(p) filters positions; row(p) maps a position to its cache row.
template <typename Allowed, typename Row>
std::vector<float> attendRef(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                             size_t kvStride, size_t headOffset, int dim, int64_t lo, int64_t hi, float scale,
                             Allowed allowed, Row row, const float* sink = nullptr) {
  // Scores and their positions are gathered first, because the weights below need the largest
  // score.
  std::vector<double> s;
  std::vector<int64_t> ps;
  // A sink competes for the maximum like any score. Subtracting the maximum keeps every exponent
  // at or below 0, so exp cannot overflow, and the common factor cancels in the final division.
  double mx = sink ? *sink : -1e30;
  for (int64_t p = lo; p < hi; ++p) {
    if (!allowed(p)) continue;
    double dot = 0;
    for (int i = 0; i < dim; ++i) dot += double(q[size_t(i)]) * k[row(p) * kvStride + headOffset + size_t(i)];
    s.push_back(dot * scale);
    ps.push_back(p);
    mx = std::max(mx, s.back());
  }
  // The sink adds weight to the denominator and no value to the output. With one score of 0 and a
  // sink of 0 the result is half of that position's value.
  double den = sink ? std::exp(*sink - mx) : 0;
  std::vector<double> o(static_cast<size_t>(dim), 0.0);
  for (size_t j = 0; j < s.size(); ++j) {
    double w = std::exp(s[j] - mx);
    den += w;
    for (int i = 0; i < dim; ++i) o[size_t(i)] += w * v[row(ps[j]) * kvStride + headOffset + size_t(i)];
  }
  std::vector<float> out(static_cast<size_t>(dim));
  // With no allowed position and no sink the denominator stays 0, and the output is zeros instead
  // of NaN.
  for (int i = 0; i < dim; ++i) out[size_t(i)] = den > 0 ? float(o[size_t(i)] / den) : 0.0f;
  return out;
}

// Copies n values from start; the caller must keep start + n within the vector.
std::vector<float> slice(const std::vector<float>& v, size_t start, size_t n) {
  return std::vector<float>(v.begin() + long(start), v.begin() + long(start + n));
}

} // namespace

TEST(ComputeAttention, DecodeGeometryFollowsTheSplitRules) {
  Attention att(context());
  // The arguments after the object are head size, query heads, key-value heads, sequence length,
  // window and ring size, with 0 for no ring. Ten positions still get 16 chunks of one position
  // each.
  auto p = att.planSWA(256, 16, 8, 10, 512, 0);
  EXPECT_EQ(p.start, 0u);
  EXPECT_EQ(p.chunks, 16u);
  EXPECT_EQ(p.chunkSize, 1u);
  EXPECT_EQ(p.multiplier * p.chunks, 128u);
  EXPECT_EQ(p.partial, att.psoGQAPartialSWAChunks16);
  EXPECT_EQ(p.combine, att.psoCombineSWAChunks16);
  p = att.planSWA(256, 16, 8, 3, 512, 0);
  EXPECT_EQ(p.chunks, 6u);
  EXPECT_EQ(p.partial, att.psoGQAPartialSWA);
  EXPECT_EQ(p.combine, att.psoCombineSWA);
  // Past the window, the start is 1000 - 512 = 488, and the 512 positions left split into 16
  // chunks of 32.
  p = att.planSWA(256, 16, 8, 1000, 512, 0);
  EXPECT_EQ(p.start, 488u);
  EXPECT_EQ(p.chunks, 16u);
  EXPECT_EQ(p.chunkSize, 32u);
  p = att.planFull(512, 16, 2, 1, true);
  EXPECT_EQ(p.chunks, 1u);
  p = att.planFull(512, 16, 2, 17, true);
  EXPECT_EQ(p.chunks, 16u);
  // 17 positions over 16 chunks round up to 2 per chunk.
  EXPECT_EQ(p.chunkSize, 2u);
  EXPECT_EQ(p.multiplier * p.chunks, 32u);
  // The start 2001 - 512 = 1489 is a position and is not wrapped, although it exceeds the ring of
  // 1024. The ring size reaches the kernel as a function constant.
  p = att.planSWA(256, 16, 8, 2001, 512, 1024);
  EXPECT_EQ(p.start, 1489u);
  EXPECT_EQ(p.partial->uintConstant(69), 1024u);
  // One chunk covers up to 32 positions, and both divisions round up: 33 gives 2 chunks of 17. The
  // chunk count stops at 128, so 10000 gives chunks of 79.
  EXPECT_EQ(FlintDecodeAttention::chunking(32), std::make_pair(1u, 32u));
  EXPECT_EQ(FlintDecodeAttention::chunking(33), std::make_pair(2u, 17u));
  EXPECT_EQ(FlintDecodeAttention::chunking(10000), std::make_pair(128u, 79u));
}

TEST(ComputeAttention, DecodeMatchesReferenceOnEveryIsa) {
  IsaGuard guard;
  MetalContext& c = context();
  Attention att(c);
  struct Case {
    uint32_t dim, qh, kvh, seqLen, window, ring;
    bool full;
  };
  const Case cases[] = {{256, 16, 8, 3, 512, 0, false},  {256, 16, 8, 10, 512, 0, false}, {64, 4, 4, 700, 512, 0, false},
                        {64, 12, 2, 40, 16, 0, false},   {80, 6, 2, 37, 0, 0, true},      {512, 16, 2, 17, 0, 0, true},
                        {64, 4, 2, 2001, 512, 1024, false}};
  for (const Case& k : cases) {
    // A ring cache has a fixed number of rows however long the sequence is; otherwise there is one
    // row per position.
    uint32_t rows = k.ring ? k.ring : k.seqLen;
    size_t stride = size_t(k.kvh) * k.dim;
    auto q = randomFloats(size_t(k.qh) * k.dim), kc = randomFloats(rows * stride), vc = randomFloats(rows * stride);
    auto qb = halfBuffer(q), kb = halfBuffer(kc), vb = halfBuffer(vc);
    std::vector<float> ref;
    // Must agree with the start the kernel uses: 40 positions with a window of 16 start at 24,
    // while full attention starts at 0.
    uint32_t start = k.full || k.seqLen < k.window ? 0 : k.seqLen - k.window;
    float scale = 1.0f / std::sqrt(float(k.dim));
    for (uint32_t h = 0; h < k.qh; ++h) {
      // Consecutive query heads share a key-value head. With 12 and 2 heads the group size is 6,
      // so query head 7 reads key-value head 1. In the ring case position 1489 is found in row
      // 465.
      auto r = attendRef(
          slice(q, size_t(h) * k.dim, k.dim), kc, vc, stride, size_t(h / (k.qh / k.kvh)) * k.dim, int(k.dim), start,
          k.seqLen, scale, [](int64_t) { return true; },
          [&](int64_t p) { return size_t(k.ring ? p % k.ring : p); });
      ref.insert(ref.end(), r.begin(), r.end());
    }
    // The reference does not depend on the instruction set, so it is computed once and every set
    // is held to the same values.
    for (auto isa : isas()) {
      tensor::setKernelIsa(isa);
      // A new output buffer for each run keeps an earlier result from being taken for this one.
      auto out = Buffer::allocate(ref.size() * 2);
      auto cb = c.queue().makeCommandBuffer();
      if (k.full) att.encodeFull(*cb, qb, 0, kb, 0, vb, 0, out, 0, k.dim, k.qh, k.kvh, k.seqLen, std::nullopt, true);
      else att.encodeSWA(*cb, qb, 0, kb, 0, vb, 0, out, 0, k.dim, k.qh, k.kvh, k.seqLen, k.window, std::nullopt, k.ring);
      run(cb);
      SCOPED_TRACE(std::string(tensor::isaName(isa)) + " seqLen " + std::to_string(k.seqLen));
      expectClose(readHalf(out, ref.size()), ref, 0.01f);
    }
  }
}

TEST(ComputeAttention, FlintDecodeCountsTheSink) {
  MetalContext& c = context();
  FlintDecodeAttention att(c, 4);
  // kvStart leaves out positions 0 to 4, so 65 of the 70 cached rows take part.
  uint32_t kvh = 2, dim = 128, seqLen = 70, kvStart = 5;
  size_t stride = size_t(kvh) * dim;
  auto q = randomFloats(4 * dim), kc = randomFloats(seqLen * stride), vc = randomFloats(seqLen * stride);
  // One sink per query head. The last one, 0, is not the same as having no sink: it still adds its
  // weight to the denominator.
  std::vector<float> sinks = {0.5f, -1.0f, 2.0f, 0.0f};
  auto out = Buffer::allocate(4 * dim * 2);
  auto cb = c.queue().makeCommandBuffer();
  att.encode(*cb, halfBuffer(q), 0, halfBuffer(kc), halfBuffer(vc), bf16Buffer(sinks), 0, out, 0, kvh, seqLen, kvStart,
             0.1f, 0);
  run(cb);
  std::vector<float> ref;
  for (uint32_t h = 0; h < 4; ++h) {
    // The sink is compared with scores that are already scaled, so it is passed without the 0.1
    // factor.
    auto r = attendRef(
        slice(q, h * dim, dim), kc, vc, stride, size_t(h / 2) * dim, int(dim), kvStart, seqLen, 0.1f,
        [](int64_t) { return true; }, [](int64_t p) { return size_t(p); }, &sinks[h]);
    ref.insert(ref.end(), r.begin(), r.end());
  }
  expectClose(readHalf(out, ref.size()), ref, 0.01f);
}

TEST(ComputeAttention, PrefillIsCausalWindowedAndHonoursBidirectionalBlocks) {
  MetalContext& c = context();
  PrefillAttention att(c);
  // The second argument leaves the tensor-op pipeline null, which forces the fallback.
  PrefillAttention noTensorOps(c, true);
  EXPECT_EQ(noTensorOps.psoFullTensorOps2DValidityV2, nullptr);
  // bs and be bound the bidirectional block, with be exclusive. In the ring case the cache is 26
  // positions long with 16 rows; the first query, at 20, looks back to 13, whose row has not been
  // reused since the ring still holds 10 to 25.
  struct Case {
    uint32_t start, count, dim, qh, kvh, window, bs, be, ring;
    PrefillAttentionLayerKind kind;
  };
  const Case cases[] = {{0, 7, 64, 4, 2, 0, 0, 0, 0, PrefillAttentionLayerKind::full},
                        {5, 9, 64, 2, 1, 4, 0, 0, 0, PrefillAttentionLayerKind::sliding},
                        {2, 8, 64, 2, 2, 16, 4, 8, 0, PrefillAttentionLayerKind::sliding},
                        {2, 8, 64, 2, 2, 0, 4, 8, 0, PrefillAttentionLayerKind::full},
                        {20, 6, 64, 2, 1, 8, 0, 0, 16, PrefillAttentionLayerKind::sliding}};
  for (const Case& k : cases) {
    PrefillAttentionParams p;
    p.startPosition = k.start;
    p.queryCount = k.count;
    p.headDim = k.dim;
    p.numQHeads = k.qh;
    p.numKVHeads = k.kvh;
    p.kvLength = k.start + k.count;
    // A window as long as the cache excludes nothing, which is how 0 stands for no limit in this
    // table.
    p.window = k.window ? k.window : p.kvLength;
    // The extra 64 values per row expose a kernel that derives the row length from the head count
    // instead of using the stride.
    p.kvTokenStride = k.kvh * k.dim + 64;  // padded rows
    p.qTokenStride = k.qh * k.dim;
    p.outTokenStride = k.qh * k.dim;
    p.scale = 0.125f;
    p.bidirStart = k.bs;
    p.bidirEnd = k.be;
    uint32_t rows = k.ring ? k.ring : p.kvLength;
    auto q = randomFloats(size_t(k.count) * p.qTokenStride), kc = randomFloats(size_t(rows) * p.kvTokenStride),
         vc = randomFloats(size_t(rows) * p.kvTokenStride);
    auto out = Buffer::allocate(q.size() * 2);
    auto cb = c.queue().makeCommandBuffer();
    att.encodeCausal(*cb, halfBuffer(q), 0, halfBuffer(kc), 0, halfBuffer(vc), 0, out, 0, p, k.ring, k.kind,
                     RuntimePrefillAttentionPath::fullTensorOps2DPreferred);
    // One group per query and head marks the ordinary path, although the tensor-op path was
    // requested.
    EXPECT_EQ(cb->dispatches()[0].groups, (Size3{k.count, k.qh, 1}));
    run(cb);
    // The block applies to sliding layers; the full case with the same block must stay strictly
    // causal.
    bool bidir = k.kind == PrefillAttentionLayerKind::sliding;
    std::vector<float> ref;
    for (uint32_t i = 0; i < k.count; ++i)
      for (uint32_t h = 0; h < k.qh; ++h) {
        int64_t pos = k.start + i;
        auto inBlock = [&](int64_t x) { return bidir && x >= k.bs && x < k.be; };
        auto r = attendRef(
            slice(q, size_t(i) * p.qTokenStride + h * k.dim, k.dim), kc, vc, p.kvTokenStride,
            size_t(h / (k.qh / k.kvh)) * k.dim, int(k.dim), 0, p.kvLength, p.scale,
            [&](int64_t x) {
              // Looking ahead needs both positions in the block: with block 4 to 8, position 4
              // sees 7, but position 3 does not. The window still limits how far back a block
              // position reaches.
              bool causal = x <= pos || (inBlock(x) && inBlock(pos));
              bool windowed = k.kind == PrefillAttentionLayerKind::full || x > pos - int64_t(p.window);
              return causal && windowed;
            },
            [&](int64_t x) { return size_t(k.ring ? x % k.ring : x); });
        ref.insert(ref.end(), r.begin(), r.end());
      }
    SCOPED_TRACE("start " + std::to_string(k.start));
    expectClose(readHalf(out, ref.size()), ref, 0.01f);
  }
}

TEST(ComputeAttention, PrefillTakesTheTensorOpPathOnlyWhenEligible) {
  MetalContext& c = context();
  PrefillAttention att(c), missing(c, true);
  // These parameters meet the tensor-op path's conditions; the checks below take away one
  // condition at a time.
  PrefillAttentionParams p;
  p.queryCount = 2;
  p.headDim = 512;
  p.numQHeads = 16;
  p.numKVHeads = 2;
  p.kvLength = 2;
  p.window = 0;
  p.kvTokenStride = 1024;
  p.qTokenStride = p.outTokenStride = 8192;
  p.scale = 1.0f;
  auto q = halfBuffer(randomFloats(2 * 8192)), kv = halfBuffer(randomFloats(2 * 1024));
  auto a = Buffer::allocate(2 * 8192 * 2), b = Buffer::allocate(2 * 8192 * 2);
  auto cb = c.queue().makeCommandBuffer();
  auto used = att.encodeCausal(*cb, q, 0, kv, 0, kv, 0, a, 0, p, 0, PrefillAttentionLayerKind::full,
                               RuntimePrefillAttentionPath::fullTensorOps2DPreferred);
  EXPECT_EQ(used, att.psoFullTensorOps2DValidityV2);
  // The second group count is 2 here, not the 16 query heads as on the ordinary path.
  EXPECT_EQ(cb->dispatches()[0].groups, (Size3{2, 2, 1}));
  auto fallback = missing.encodeCausal(*cb, q, 0, kv, 0, kv, 0, b, 0, p, 0, PrefillAttentionLayerKind::full,
                                       RuntimePrefillAttentionPath::fullTensorOps2DPreferred);
  EXPECT_EQ(fallback, missing.psoCausalTiled);
  // Changing the scale alone is enough to lose the tensor-op path, even though its pipeline
  // exists.
  p.scale = 0.5f;
  // Writes to b a second time, which is harmless because the test compares the chosen pipelines
  // and not the output.
  EXPECT_EQ(att.encodeCausal(*cb, q, 0, kv, 0, kv, 0, b, 0, p, 0, PrefillAttentionLayerKind::full,
                             RuntimePrefillAttentionPath::fullTensorOps2DPreferred),
            att.psoCausalTiled);
  run(cb);
  EXPECT_EQ(runtimePrefillAttentionPathFromName("full-tensorops-2d-preferred"),
            RuntimePrefillAttentionPath::fullTensorOps2DPreferred);
}
