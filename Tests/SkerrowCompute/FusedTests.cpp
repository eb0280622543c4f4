// Fused decode kernels: q/k/v projections, q/k/v epilogue, post-attention setup, layer tail and
// the greedy int4 head, each against the unfused reference.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/Fusions/Fusions.h"

using namespace skerrow;
using namespace skerrow::test;

namespace {
// Passing values through bf16 and back gives the reference the same weights that bf16Buffer
// stores, so rounding of the weights can't show up as a kernel error.
std::vector<float> bfRound(std::vector<float> v) {
  for (auto& x : v) x = bf2f(f2bf(x));
  return v;
}
// Stands in for a half buffer between two steps: the reference loses the same precision a stored
// intermediate result does.
std::vector<float> roundAll(std::vector<float> v) {
  for (auto& x : v) x = roundHalf(x);
  return v;
}
} // namespace

TEST(ComputeFused, QKVProjectionEqualsThreeProducts) {
  MetalContext& c = context();
  FusedQKVGEMV qkv(c);
  // The three row counts are multiples of 8, so each product fills whole groups of eight rows: 12
  // for q and 5 each for k and v.
  uint32_t qRows = 96, kvRows = 40, n = 128;
  QuantMatrix q = quantMatrix(qRows, n), k = quantMatrix(kvRows, n), v = quantMatrix(kvRows, n);
  auto x = randomFloats(n);
  auto xb = halfBuffer(x);
  auto qo = Buffer::allocate(qRows * 2), ko = Buffer::allocate(kvRows * 2), vo = Buffer::allocate(kvRows * 2);
  auto cb = c.queue().makeCommandBuffer();
  // Weights, scales and biases of one matrix share a buffer, which is why it is passed three times
  // with different offsets.
  qkv.encode(*cb, q.buffer, 0, q.buffer, q.scalesOffset, q.buffer, q.biasesOffset, k.buffer, 0, k.buffer, k.scalesOffset,
             k.buffer, k.biasesOffset, v.buffer, 0, v.buffer, v.scalesOffset, v.buffer, v.biasesOffset, xb, qo, 0, ko, 0,
             vo, 0, qRows, kvRows, n);
  // 96 + 2 · 40 = 176 rows, and (176 + 7) / 8 gives 22 groups.
  EXPECT_EQ(cb->dispatches()[0].groups.x, (qRows + 2 * kvRows + 7) / 8);
  run(cb);
  expectClose(readHalf(qo, qRows), matVec(q.dense, qRows, n, x));
  expectClose(readHalf(ko, kvRows), matVec(k.dense, kvRows, n, x));
  expectClose(readHalf(vo, kvRows), matVec(v.dense, kvRows, n, x));
}

TEST(ComputeFused, EpilogueNormalisesAndRotatesEveryHead) {
  MetalContext& c = context();
  FusedQKVEpilogue epi(c);
  // With 32 pairs all 64 elements of a head rotate; with 8 only elements 0 to 7 and 32 to 39 do,
  // and the rest are just normalised.
  for (uint32_t pairs : {32u, 8u}) {  // default rotary (2 · pairs = headDim) and proportional
    uint32_t dim = 64, qh = 4, kvh = 2, position = 11;
    float theta = 10000.0f;
    auto q = randomFloats(qh * dim), k = randomFloats(kvh * dim), v = randomFloats(kvh * dim);
    auto qw = bfRound(randomFloats(dim)), kw = bfRound(randomFloats(dim));
    // The kernel works in place: these buffers are both its input and its output, so the float
    // vectors are kept as the reference's input.
    auto qb = halfBuffer(q), kb = halfBuffer(k), vb = halfBuffer(v);
    auto cb = c.queue().makeCommandBuffer();
    epi.encode(*cb, qb, 0, kb, 0, vb, 0, bf16Buffer(qw), 0, bf16Buffer(kw), 0, dim, qh, kvh, position, theta, pairs, 1e-6f);
    // One threadgroup per head: 4 query heads and 2 each for keys and values make 8.
    EXPECT_EQ(cb->dispatches()[0].groups.x, qh + 2 * kvh);
    run(cb);
    auto check = [&](const std::vector<float>& in, const BufferPtr& out, uint32_t heads, const std::vector<float>* w,
                     bool rotate) {
      auto got = readHalf(out, heads * dim);
      for (uint32_t h = 0; h < heads; ++h) {
        // The norm covers one head at a time, and its result is rounded to half before the
        // rotation. A null w means a norm without weights.
        auto head = roundAll(rmsNormRef(std::vector<float>(in.begin() + h * dim, in.begin() + (h + 1) * dim), w));
        if (rotate)
          for (uint32_t i = 0; i < pairs; ++i) {
            // The exponent divides by the head width, not by 2 · pairs, so fewer pairs leave the
            // remaining angles unchanged. Pair 0 turns by 11 radians, and pair 16 by 11 ·
            // 10000^-0.5 = 0.11.
            double a = position * std::pow(double(theta), -2.0 * i / dim);
            // Element i pairs with i + dim / 2, such as 0 with 32. Both are read first because
            // each result needs both old values.
            float x0 = head[i], x1 = head[i + dim / 2];
            head[i] = float(x0 * std::cos(a) - x1 * std::sin(a));
            head[i + dim / 2] = float(x1 * std::cos(a) + x0 * std::sin(a));
          }
        expectClose(std::vector<float>(got.begin() + h * dim, got.begin() + (h + 1) * dim), head, 0.01f);
      }
    };
    check(q, qb, qh, &qw, true);
    check(k, kb, kvh, &kw, true);
    // Values are normalised without weights and not rotated.
    check(v, vb, kvh, nullptr, false);
  }
}

TEST(ComputeFused, PostAttentionSetupAndLayerTail) {
  MetalContext& c = context();
  FusedPostAttentionSetup setup(c);
  FusedLayerTail tail(c);
  EXPECT_NE(setup.specializedPSO, nullptr);
  // Width 128 selects the general setup pipeline although a specialised one exists, so the
  // dispatch below exercises the general one.
  EXPECT_EQ(setup.pipelineFor(128), setup.pso);
  EXPECT_EQ(tail.pipelineFor(2816), tail.specializedPSO);
  uint32_t d = 128;
  auto hidden = randomFloats(d), o = randomFloats(d);
  auto w5 = bfRound(randomFloats(d)), w6 = bfRound(randomFloats(d)), w7 = bfRound(randomFloats(d));
  auto hb = halfBuffer(hidden);
  auto dense = Buffer::allocate(d * 2), routed = Buffer::allocate(d * 2), router = Buffer::allocate(d * 2);
  auto cb = c.queue().makeCommandBuffer();
  auto* e = cb->makeComputeCommandEncoder();
  e->setComputePipelineState(setup.pipelineFor(d));
  // The position in this array is the kernel's buffer index; width and epsilon follow at 8 and 9.
  BufferPtr bufs[8] = {hb, halfBuffer(o), dense, routed, router, bf16Buffer(w5), bf16Buffer(w6), bf16Buffer(w7)};
  for (int i = 0; i < 8; ++i) e->setBuffer(bufs[i], 0, i);
  e->setValue(d, 8);
  e->setValue(1e-6f, 9);
  // One thread per element, all in one threadgroup. The literal 128 must change together with d.
  e->dispatchThreads({128, 1, 1}, {128, 1, 1});
  e->endEncoding();
  run(cb);
  auto n5 = rmsNormRef(o, &w5);
  std::vector<float> h1(d);
  // hb is read and then overwritten with this sum. The three norms below start from the value
  // rounded to half, as it is stored there.
  for (uint32_t i = 0; i < d; ++i) h1[i] = roundHalf(hidden[i] + n5[i]);
  expectClose(readHalf(hb, d), h1, 0.01f);
  expectClose(readHalf(dense, d), rmsNormRef(h1, &w6), 0.01f);
  expectClose(readHalf(routed, d), rmsNormRef(h1, &w7), 0.01f);
  expectClose(readHalf(router, d), rmsNormRef(h1, nullptr), 0.01f);

  // hidden = (hidden + norm4(h1 + norm3(h2))) · scalar
  auto h2 = randomFloats(d), hDense = randomFloats(d), base = randomFloats(d);
  auto hiddenB = halfBuffer(base);
  auto cb2 = c.queue().makeCommandBuffer();
  auto* t = cb2->makeComputeCommandEncoder();
  t->setComputePipelineState(tail.pipelineFor(d));
  // w5 and w6 are reused here as the weights of norm3 and norm4, and hiddenB is again both input
  // and output.
  BufferPtr tb[5] = {halfBuffer(h2), halfBuffer(hDense), hiddenB, bf16Buffer(w5), bf16Buffer(w6)};
  for (int i = 0; i < 5; ++i) t->setBuffer(tb[i], 0, i);
  t->setValue(d, 5);
  t->setValue(1e-6f, 6);
  t->setValue(0.5f, 7);
  t->dispatchThreads({128, 1, 1}, {128, 1, 1});
  t->endEncoding();
  run(cb2);
  auto n3 = rmsNormRef(h2, &w5);
  std::vector<float> sum(d);
  for (uint32_t i = 0; i < d; ++i) sum[i] = hDense[i] + n3[i];
  auto n4 = rmsNormRef(sum, &w6);
  std::vector<float> ref(d);
  for (uint32_t i = 0; i < d; ++i) ref[i] = (base[i] + n4[i]) * 0.5f;
  expectClose(readHalf(hiddenB, d), ref, 0.01f);
}

TEST(ComputeFused, GreedyHeadFindsTheArgMax) {
  MetalContext& c = context();
  uint32_t d = 128, vocab = 1003;  // the last row group holds 3 rows
  LMHeadChainInt4 head(c, d, vocab);
  QuantMatrix w = quantMatrix(vocab, d);
  // Two rows are supplied and the byte offset d · 2 selects the second; a kernel that ignored the
  // offset would score the wrong row.
  auto hidden = randomFloats(2 * d);
  auto nw = bfRound(randomFloats(d));
  auto token = Buffer::allocate(4);
  auto cb = c.queue().makeCommandBuffer();
  head.encodeGreedyDecode(*cb, halfBuffer(hidden), int64_t(d) * 2, bf16Buffer(nw), 0, w.buffer, 0, w.buffer, w.scalesOffset,
                          w.buffer, w.biasesOffset, token, d, vocab, 1e-6f);
  EXPECT_EQ(cb->dispatches().size(), 3u);
  // 1003 rows need 126 groups: 125 full ones and the last with 3 rows.
  EXPECT_EQ(cb->dispatches()[1].groups.x, (vocab + 7) / 8);
  EXPECT_EQ(cb->dispatches()[1].pipeline, head.rowGreedySpecialized);
  run(cb);
  auto x = roundAll(rmsNormRef(std::vector<float>(hidden.begin() + d, hidden.end()), &nw));
  auto logits = matVec(w.dense, vocab, d, x);
  uint32_t got = *token->at<uint32_t>(0);
  // An assertion rather than an expectation, because got indexes logits below.
  ASSERT_LT(got, vocab);
  float best = *std::max_element(logits.begin(), logits.end());
  // Rounding can swap two nearly equal logits, so the test compares scores, with a margin of 2% of
  // the largest magnitude, and not token ids.
  EXPECT_NEAR(logits[got], best, 0.02f * maxAbs(logits)) << "the chosen row must score (near) the maximum";
}
