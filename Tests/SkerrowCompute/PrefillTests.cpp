// Prefill block kernels against their per-token forms or a reference, and the tiled int4
// multiply's path choice.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/Fusions/Fusions.h"
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/MoE/MoE.h"
#include "Compute/Kernels/Prefill/PrefillBlocks.h"
#include "Compute/Kernels/TensorCore/MPPPrefillInt4QMM.h"
#include "Tensor/ThreadPool.h"

using namespace skerrow;
using namespace skerrow::test;

namespace {
// Sends each value through bf16 and back, so a reference computed from the result uses exactly the
// weights that bf16Buffer stores for the kernel.
std::vector<float> bfRound(std::vector<float> v) {
  for (auto& x : v) x = bf2f(f2bf(x));
  return v;
}
} // namespace

// The reference is built one row at a time with matVec, then the plain and the tiled multiply run
// in the same command buffer for each instruction set and are both held to it.
TEST(ComputePrefill, BlockMatrixMultiplyMatchesReferenceOnEveryIsa) {
  IsaGuard guard;
  ExactProducts exact;  // against the float reference within storage rounding
  MetalContext& c = context();
  PrefillInt4QMM qmm(c);
  MPPPrefillInt4QMM tiled(c);
  ASSERT_NE(tiled.pipeline, nullptr) << tiled.unavailableReason.value_or("");
  for (auto [m, n, k] : {std::tuple{1u, 8u, 64u}, std::tuple{20u, 33u, 128u}, std::tuple{65u, 40u, 192u}}) {
    QuantMatrix w = quantMatrix(n, k);
    auto x = randomFloats(size_t(m) * k);
    std::vector<float> ref;
    for (uint32_t t = 0; t < m; ++t) {
      auto r = matVec(w.dense, n, k, std::vector<float>(x.begin() + t * k, x.begin() + (t + 1) * k));
      ref.insert(ref.end(), r.begin(), r.end());
    }
    for (auto isa : isas()) {
      tensor::setKernelIsa(isa);
      // Two bytes per half, and a separate output for each multiply, so that one cannot hide a
      // missing write by the other.
      auto y1 = Buffer::allocate(size_t(m) * n * 2), y2 = Buffer::allocate(size_t(m) * n * 2);
      auto cb = c.queue().makeCommandBuffer();
      qmm.encode(*cb, w.buffer, 0, w.buffer, w.scalesOffset, w.buffer, w.biasesOffset, halfBuffer(x), 0, y1, 0, m, n, k);
      auto path = tiled.encode(*cb, w.buffer, 0, w.buffer, w.scalesOffset, w.buffer, w.biasesOffset, halfBuffer(x), 0, y2,
                               0, m, n, k);
      EXPECT_EQ(path.path, MPPPrefillInt4QMM::Path::affineThreadgroupF16);
      // Dispatch 0 is the plain multiply's, so the tiled one is at index 1. A group covers 32
      // outputs by 64 rows, rounded up: m = 20, n = 33 gives 2 × 1 groups, and m = 65, n = 40
      // gives 2 × 2.
      EXPECT_EQ(cb->dispatches()[1].groups, (Size3{(n + 31) / 32, (m + 63) / 64, 1}));
      run(cb);
      SCOPED_TRACE(tensor::isaName(isa));
      expectClose(readHalf(y1, size_t(m) * n), ref);
      expectClose(readHalf(y2, size_t(m) * n), ref);
    }
  }
}

TEST(ComputePrefill, TiledMultiplyFallsBackWhenItCannotRun) {
  MetalContext& c = context();
  MPPPrefillInt4QMM tiled(c);
  auto b = Buffer::allocate(1 << 16);
  auto cb = c.queue().makeCommandBuffer();
  // The width is a multiple of 64 (44 × 64), so what rules this call out is the input's byte
  // offset of 1, which splits a half.
  EXPECT_EQ(tiled.encode(*cb, b, 0, b, 0, b, 0, b, 1, b, 0, 4, 4, 2816).path, MPPPrefillInt4QMM::Path::fallback);
  // Here the offsets are all zero and the width of 100, not a multiple of 64, forces the fallback.
  EXPECT_EQ(tiled.encode(*cb, b, 0, b, 0, b, 0, b, 0, b, 0, 4, 4, 100).path, MPPPrefillInt4QMM::Path::fallback);
  // Falling back records nothing, so the caller can still encode another multiply into the same
  // command buffer.
  EXPECT_TRUE(cb->dispatches().empty());
  KernelRegistry withoutTensorOps;
  registerBuiltinKernels(withoutTensorOps);
  KernelRegistry bare;
  // Only the modules listed by mainLibraryOrder are copied, which leaves the bare registry without
  // the tensorops module.
  for (const auto& module : mainLibraryOrder())
    for (const auto& name : withoutTensorOps.functionNames(module)) bare.add(*withoutTensorOps.find(module, name));
  MetalContext noTensorOps(bare);
  MPPPrefillInt4QMM missing(noTensorOps);
  // Construction does not throw when the module is absent: the pipeline stays null and the reason
  // is kept as text.
  EXPECT_EQ(missing.pipeline, nullptr);
  EXPECT_EQ(missing.unavailableReason, "Shader resource missing: tensorops");
  // Offsets of zero and a width of 64 are acceptable by themselves, so this fallback comes from
  // the null pipeline alone.
  EXPECT_EQ(missing.encode(*cb, b, 0, b, 0, b, 0, b, 0, b, 0, 4, 4, 64).path, MPPPrefillInt4QMM::Path::fallback);
  EXPECT_EQ(MPPPrefillInt4QMM::pathFromRawValue("fallback"), MPPPrefillInt4QMM::Path::fallback);
  EXPECT_EQ(MPPPrefillInt4QMM::pathFromRawValue("affine"), std::nullopt);
  EXPECT_STREQ(MPPPrefillInt4QMM::rawValue(MPPPrefillInt4QMM::Variant::apple10BF16), "apple10-bf16");
}

// Runs the block form over three rows and the one-row form three times on copies of the same data,
// then compares queries, keys and values row by row.
TEST(ComputePrefill, QKVEpilogueEqualsTheDecodeEpilogueRowByRow) {
  MetalContext& c = context();
  PrefillQKVEpilogue block(c);
  FusedQKVEpilogue single(c);
  // Strides count values, not bytes. A query row is 4 × 64 = 256 values plus 8 of padding, 264 in
  // all, while key and value rows are packed at 128.
  uint32_t dim = 64, qh = 4, kvh = 2, rows = 3, start = 9, qStride = qh * dim + 8, kvStride = kvh * dim;
  // 32 pairs are the whole of a 64-wide head, and 8 are only part of it.
  for (uint32_t pairs : {32u, 8u}) {
    auto q = randomFloats(rows * qStride), k = randomFloats(rows * kvStride), v = randomFloats(rows * kvStride);
    auto qw = bfRound(randomFloats(dim)), kw = bfRound(randomFloats(dim));
    auto qb = halfBuffer(q), kb = halfBuffer(k), vb = halfBuffer(v), qwb = bf16Buffer(qw), kwb = bf16Buffer(kw);
    auto cb = c.queue().makeCommandBuffer();
    block.encode(*cb, qb, 0, kb, 0, vb, 0, qwb, 0, kwb, 0, start, rows, dim, qh, kvh, qStride, kvStride, 10000.0f, pairs,
                 1e-6f);
    // Must be checked before the loop below, which adds the one-row dispatches to the same command
    // buffer.
    EXPECT_EQ(cb->dispatches().size(), 5u);
    // Both forms overwrite their inputs, so the one-row form needs fresh copies; sharing buffers
    // would apply the epilogue twice.
    auto q2 = halfBuffer(q), k2 = halfBuffer(k), v2 = halfBuffer(v);
    for (uint32_t t = 0; t < rows; ++t)
      single.encode(*cb, q2, int64_t(t) * qStride * 2, k2, int64_t(t) * kvStride * 2, v2, int64_t(t) * kvStride * 2, qwb, 0,
                    kwb, 0, dim, qh, kvh, start + t, 10000.0f, pairs, 1e-6f);
    run(cb);
    for (uint32_t t = 0; t < rows; ++t) {
      auto a = readHalf(qb, qh * dim, t * qStride * 2), b = readHalf(q2, qh * dim, t * qStride * 2);
      expectClose(a, b, 0.002f);
      expectClose(readHalf(kb, kvh * dim, t * kvStride * 2), readHalf(k2, kvh * dim, t * kvStride * 2), 0.002f);
      expectClose(readHalf(vb, kvh * dim, t * kvStride * 2), readHalf(v2, kvh * dim, t * kvStride * 2), 0.002f);
    }
    // The padding between query rows is not touched.
    EXPECT_EQ(readHalf(qb, 8, qh * dim * 2), std::vector<float>(q.begin() + qh * dim, q.begin() + qh * dim + 8));
  }
}

// The block's norm, eight rows' sums side by side, gives each row the bits of the one-row norm.
TEST(ComputePrefill, RmsNormBlockEqualsTheRowNorm) {
  MetalContext& c = context();
  auto pipe = c.pipeline("prefill_rmsnorm_bf16w_block");
  // 13 rows make one full set of eight and five left over, 8 rows fill a set exactly, and 3 and 5
  // never fill one.
  for (auto [rows, dim] : {std::pair{13u, 192u}, std::pair{8u, 64u}, std::pair{3u, 2048u}, std::pair{5u, 72u}}) {
    tensor::ScopedThreadCount threads(3);
    const std::vector<float> x = randomFloats(size_t(rows) * dim), w = bfRound(randomFloats(dim));
    const BufferPtr xb = halfBuffer(x), wb = bf16Buffer(w), out = Buffer::allocate(size_t(rows) * dim * 2);
    auto cb = c.queue().makeCommandBuffer();
    auto* e = cb->makeComputeCommandEncoder();
    e->setComputePipelineState(pipe);
    e->setBuffer(xb, 0, 0);
    e->setBuffer(wb, 0, 1);
    e->setBuffer(out, 0, 2);
    e->setValue(rows, 3);
    e->setValue(dim, 4);
    e->setValue(1e-5f, 5);
    e->dispatchThreadgroups({rows, 1, 1}, {256, 1, 1});
    e->endEncoding();
    run(cb);
    std::vector<uint16_t> want(dim);
    for (uint32_t t = 0; t < rows; ++t) {
      // The row norm reads the stored halves and bf16 weights from the block's own buffers, so no
      // conversion can differ and the results can be compared bit for bit.
      kern::rmsNormRow(xb->at<uint16_t>(size_t(t) * dim * 2), dim, wb->at<uint16_t>(0), 1e-5f, want.data());
      EXPECT_EQ(std::vector<uint16_t>(out->at<uint16_t>(size_t(t) * dim * 2), out->at<uint16_t>(size_t(t + 1) * dim * 2)), want)
          << rows << " rows of " << dim << ", row " << t;
    }
  }
}

TEST(ComputePrefill, RouterReduceEmbeddingAndFinalRowHead) {
  MetalContext& c = context();
  // Hidden rows lie 192 values apart but only the first 128 are used, so a kernel that stepped by
  // d instead of stride would read the wrong row from row 1 on.
  uint32_t d = 128, experts = 16, rows = 3, topK = 4, stride = 192;
  PrefillRouter router(c);
  QuantMatrix w = quantMatrix(experts, d);
  auto hidden = randomFloats(rows * stride), eff = bfRound(randomFloats(d)), pes = bfRound(randomFloats(experts));
  for (auto& v : pes) v = std::fabs(v);
  auto idx = Buffer::allocate(rows * topK * 4), wts = Buffer::allocate(rows * topK * 2);
  auto cb = c.queue().makeCommandBuffer();
  router.encodeGemma4Block(*cb, w.buffer, 0, w.buffer, w.scalesOffset, w.buffer, w.biasesOffset, halfBuffer(hidden), 0,
                           bf16Buffer(eff), 0, bf16Buffer(pes), 0, idx, 0, wts, 0, rows, experts, d, topK, stride);
  EXPECT_EQ(cb->dispatches()[0].threadsPerGroup.x, 32u) << "at least 32 threads";
  run(cb);
  for (uint32_t t = 0; t < rows; ++t) {
    std::vector<float> x(d);
    for (uint32_t i = 0; i < d; ++i) x[i] = hidden[t * stride + i] * eff[i];
    auto logits = matVec(w.dense, experts, d, x);
    const uint32_t* chosen = idx->at<uint32_t>(t * topK * 4);
    float worstChosen = 1e30f;
    for (uint32_t r = 0; r < topK; ++r) worstChosen = std::min(worstChosen, logits[chosen[r]]);
    int better = 0;
    // Checks which experts were chosen, not their order. At most three logits can beat the worst
    // of four correct choices; taking the fifth best in place of the third would leave four above
    // it. The 0.05 lets near ties fall either way after rounding.
    for (float l : logits) better += l > worstChosen + 0.05f;
    EXPECT_LE(better, int(topK) - 1) << "row " << t;
    float sum = 0;
    // Each route weight carries its expert's factor from pes. Dividing that out leaves shares that
    // sum to 1 over the chosen four, not over all 16 experts.
    for (uint32_t r = 0; r < topK; ++r) sum += readHalf(wts, 1, (t * topK + r) * 2)[0] / pes[chosen[r]];
    EXPECT_NEAR(sum, 1.0f, 0.01f);
  }

  // Reduction of route partials, token-major.
  PrefillMoE reduce(c);
  // Partials are ordered by token, then route, then channel: token 1, route 2 starts at value (1 ·
  // 4 + 2) · 128 = 768.
  auto partials = randomFloats(rows * topK * d), weights = randomFloats(rows * topK);
  auto out = Buffer::allocate(rows * d * 2);
  auto cb2 = c.queue().makeCommandBuffer();
  auto* e = cb2->makeComputeCommandEncoder();
  e->setComputePipelineState(reduce.reducePSO);
  e->setBuffer(halfBuffer(partials), 0, 0);
  e->setBuffer(halfBuffer(weights), 0, 1);
  e->setBuffer(out, 0, 2);
  e->setValue(rows, 3);
  e->setValue(topK, 4);
  e->setValue(d, 5);
  e->dispatchThreads({d, rows, 1}, {16, 16, 1});
  e->endEncoding();
  run(cb2);
  std::vector<float> ref(rows * d, 0.0f);
  for (uint32_t t = 0; t < rows; ++t)
    for (uint32_t r = 0; r < topK; ++r)
      for (uint32_t i = 0; i < d; ++i) ref[t * d + i] += weights[t * topK + r] * partials[(t * topK + r) * d + i];
  expectClose(readHalf(out, rows * d), ref, 0.005f);

  // The final-row head writes the logits the decode product gives for that row.
  uint32_t vocab = 50;
  PrefillFinalRowHeadInt4 head(c, 256);
  QuantMatrix lm = quantMatrix(vocab, d);
  auto nw = bfRound(randomFloats(d));
  // The two extra bytes make room for writing the logits at byte offset 2, which tests a nonzero
  // output offset.
  auto logits = Buffer::allocate(vocab * 2 + 2);
  auto cb3 = c.queue().makeCommandBuffer();
  // The 2 after the hidden buffer is a row index, not an offset: the last of three rows, starting
  // at value 2 · 192 = 384.
  head.encodeLogits(*cb3, halfBuffer(hidden), 2, stride, bf16Buffer(nw), 0, lm.buffer, 0, lm.buffer, lm.scalesOffset,
                    lm.buffer, lm.biasesOffset, logits, 2, d, vocab, 1e-6f);
  run(cb3);
  auto normed = rmsNormRef(std::vector<float>(hidden.begin() + 2 * stride, hidden.begin() + 2 * stride + d), &nw);
  // The reference rounds the normed row to half before the product, so it multiplies values of the
  // precision a half buffer holds.
  for (auto& v : normed) v = roundHalf(v);
  expectClose(readHalf(logits, vocab, 2), matVec(lm.dense, vocab, d, normed));
}

TEST(ComputePrefill, SharedExpertBlockChecksShapesFirst) {
  MetalContext& c = context();
  PrefillSharedExpert block(SharedExpertRuntime(c, 8, true));
  auto b = Buffer::allocate(1 << 16);
  // All three projections start as 2112 × 2816. That suits gate and up, but down has to be the
  // transpose, so the first call must throw.
  SharedExpertProjection gate{b, b, b, 0, 0, 0, 2112, 2816}, up = gate, down = gate;
  auto cb = c.queue().makeCommandBuffer();
  try {
    block.encodeBlock(*cb, b, 0, b, 0, gate, up, down, b, 0, b, 0, b, 0, 1, 2816, 2112, 2816, 2816);
    FAIL();
  } catch (const SharedExpertInt8Error& e) {
    EXPECT_STREQ(e.what(), "SharedExpertInt8 dimension mismatch: expected gate/up=(2112,2816) down=(2816,2112)");
  }
  down = {b, b, b, 0, 0, 0, 2816, 2112};
  // With down corrected the shapes pass, and the row count of 0 makes the call encode nothing.
  block.encodeBlock(*cb, b, 0, b, 0, gate, up, down, b, 0, b, 0, b, 0, 0, 2816, 2112, 2816, 2816);
  // The same command buffer served both calls, so this also shows that the rejected one threw
  // before recording any dispatch.
  EXPECT_TRUE(cb->dispatches().empty());
}
