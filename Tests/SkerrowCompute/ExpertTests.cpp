// Routed-expert decode kernels and the shared expert against references: router, top-8,
// phase 1 (all slots and subsets) and phase 2 over slot buffers reached through an argument
// buffer; the shared expert's int4 and int8 paths and their errors.
#include "ComputeTestSupport.h"

#include "Compute/Kernels/MoE/MoE.h"
#include "Compute/Kernels/MoE/SharedExpert.h"

#include <algorithm>
#include <numeric>

using namespace skerrow;
using namespace skerrow::test;

namespace {

// For a large negative x the exponential overflows to infinity and the quotient becomes -0, not
// NaN.
float silu(float x) { return x / (1 + std::exp(-x)); }

// One expert blob: gate, up (F × d) and down (d × F), packed one after another.
struct Expert {
  // Holds all three matrices. quantizeInto does not set their own buffer members, so bind this
  // one.
  BufferPtr blob;
  QuantMatrix gate, up, down;
  MoEExpertOffsets offsets;
};

// d and f must be multiples of 64, or the divisions by 64 drop a partial group. For d = 128 and f
// = 192, gate and up each take 12288 bytes of weights plus 1536 of scales and biases, 13824 in
// all. With a lead of 64, gate starts at 64, up at 13888 and down at 27712.
Expert makeExpert(uint32_t d, uint32_t f, size_t lead) {
  size_t gu = size_t(f) * d / 2 + 2 * size_t(f) * (d / 64) * 2, dn = size_t(d) * f / 2 + 2 * size_t(d) * (f / 64) * 2;
  Expert e;
  e.blob = Buffer::allocate(lead + 2 * gu + dn);
  auto* p = e.blob->at<uint8_t>(0);
  // The pointer stays at the start of the blob for all three calls. The lead moves instead, so the
  // offsets returned count from the start of the buffer, as the kernels' offsets do.
  e.gate = quantizeInto(f, d, 4, p, lead);
  e.up = quantizeInto(f, d, 4, p, lead + gu);
  e.down = quantizeInto(d, f, 4, p, lead + 2 * gu);
  auto u = [](int64_t v) { return uint32_t(v); };
  e.offsets = {u(e.gate.weightsOffset), u(e.gate.scalesOffset), u(e.gate.biasesOffset), u(e.up.weightsOffset),
               u(e.up.scalesOffset),   u(e.up.biasesOffset),   u(e.down.weightsOffset), u(e.down.scalesOffset),
               u(e.down.biasesOffset)};
  return e;
}

// Gives silu(gate · x) times up · x for each intermediate row. Only the product is rounded to
// half, the precision in which the activations are stored between the phases.
std::vector<float> actRef(const Expert& e, const std::vector<float>& x, uint32_t d, uint32_t f) {
  auto g = matVec(e.gate.dense, f, d, x), u = matVec(e.up.dense, f, d, x);
  std::vector<float> a(f);
  for (uint32_t r = 0; r < f; ++r) a[r] = roundHalf(silu(g[r]) * u[r]);
  return a;
}

} // namespace

TEST(ComputeExperts, RouterSelectsTheTopEightWithSoftmaxWeights) {
  MetalContext& c = context();
  uint32_t d = 128, experts = 20;
  MoE moe(c, true, d, 128, experts);
  QuantMatrix router = quantMatrix(experts, d);
  auto hidden = randomFloats(d), scale = randomFloats(d), perExpert = randomFloats(experts);
  // Rounded to bfloat16 first, so that the reference multiplies by exactly the values the kernel
  // reads.
  for (auto& v : scale) v = bf2f(f2bf(v));
  for (auto& v : perExpert) v = bf2f(f2bf(std::fabs(v)));
  auto indices = Buffer::allocate(32), weights = Buffer::allocate(16);
  auto cb = c.queue().makeCommandBuffer();
  moe.encodeRouterLogitsGemma4(*cb, router.buffer, 0, router.buffer, router.scalesOffset, router.buffer,
                               router.biasesOffset, halfBuffer(hidden), bf16Buffer(scale), 0, moe.routerLogits, experts, d);
  moe.encodeSelectTopK8(*cb, moe.routerLogits, bf16Buffer(perExpert), 0, indices, weights, experts, d);
  // The requested shape equals the one given to the constructor, so the specialized pipeline must
  // be chosen.
  EXPECT_EQ(cb->dispatches()[0].pipeline, moe.routerGemvSpecializedPSO);
  EXPECT_EQ(cb->dispatches()[0].groups.x, 5u);
  run(cb);
  std::vector<float> x(d);
  for (uint32_t i = 0; i < d; ++i) x[i] = hidden[i] * scale[i];
  auto logits = matVec(router.dense, experts, d, x);
  std::vector<float> got(moe.routerLogits->at<float>(0), moe.routerLogits->at<float>(0) + experts);
  expectClose(got, logits);
  std::vector<uint32_t> order(experts);
  std::iota(order.begin(), order.end(), 0u);
  // Ranked by the kernel's own logits, not the reference's: between near ties, rounding could swap
  // two experts although the selection did its job.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return got[a] > got[b]; });
  const auto* idx = indices->at<uint32_t>(0);
  std::vector<uint32_t> chosen(idx, idx + 8), expected(order.begin(), order.begin() + 8);
  // Both lists are sorted because only the set of eight is compared here; the weights below are
  // checked in the order the kernel wrote them.
  std::sort(chosen.begin(), chosen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(chosen, expected);
  float sum = 0;
  // The first chosen logit is subtracted from all eight. It cancels in the quotient and keeps the
  // exponentials in a moderate range.
  for (int r = 0; r < 8; ++r) sum += std::exp(got[idx[r]] - got[idx[0]]);
  auto w = readHalf(weights, 8);
  // The softmax runs over the chosen eight only, and each share is then multiplied by that
  // expert's own scale, so the final weights need not sum to 1.
  for (int r = 0; r < 8; ++r) EXPECT_NEAR(w[size_t(r)], std::exp(got[idx[r]] - got[idx[0]]) / sum * perExpert[idx[r]], 2e-3f);
}

TEST(ComputeExperts, PhasesOverSlotBuffersMatchReference) {
  MetalContext& c = context();
  uint32_t d = 128, f = 192;
  MoE moe(c, true, 256, 256, 128);  // general pipelines for this shape
  std::vector<Expert> experts;
  std::vector<BufferPtr> blobs;
  // Every slot holds its expert 64 bytes into the buffer, at the layer's common offsets.
  for (int j = 0; j < 8; ++j) {
    experts.push_back(makeExpert(d, f, 64));
    blobs.push_back(experts.back().blob);
  }
  // The kernels take one set of offsets for all slots. Any expert's would do, since all were made
  // with the same shape and lead.
  MoEExpertOffsets offsets = experts[0].offsets;
  auto x = randomFloats(d);
  auto xb = halfBuffer(x);
  auto acts = Buffer::allocate(8 * f * 2);
  // 7 is exact in half precision, so slots outside the subset can be compared for equality to show
  // that nothing wrote to them.
  std::fill_n(acts->at<uint16_t>(0), 8 * f, f2h(7.0f));
  auto active = Buffer::allocate(32);
  auto arg = moe.makeRoutedArgumentBuffer(blobs, 8);
  ASSERT_NE(arg, nullptr);
  auto cb = c.queue().makeCommandBuffer();
  // An empty subset is allowed and encodes no dispatch, so the next call's dispatch is still
  // number 0.
  moe.encodePhase1Subset(*cb, arg, blobs, offsets, xb, acts, active, {}, d, f);
  EXPECT_TRUE(cb->dispatches().empty());
  moe.encodePhase1Subset(*cb, arg, blobs, offsets, xb, acts, active, {1, 5, 6}, d, f);
  // Three slots of 192 rows make 576 rows, eight to a group: 583 / 8 = 72 groups.
  EXPECT_EQ(cb->dispatches()[0].groups.x, (3 * f + 7) / 8);
  run(cb);
  auto a = readHalf(acts, 8 * f);
  for (uint32_t j = 0; j < 8; ++j) {
    // Activations lie at the slot's number times f, not at its place in the subset: slot 5 starts
    // at value 960 although it is listed second.
    std::vector<float> got(a.begin() + j * f, a.begin() + (j + 1) * f);
    if (j == 1 || j == 5 || j == 6) expectClose(got, actRef(experts[j], x, d, f));
    else EXPECT_EQ(got, std::vector<float>(f, 7.0f)) << "slot " << j << " must be left alone";
  }
  // All eight, then phase 2 with a residual.
  auto cb2 = c.queue().makeCommandBuffer();
  // Both phases go through the same reusable argument buffer, so it must describe these blobs
  // until the run has finished.
  moe.encodePhase1(*cb2, moe.reusableRoutedArgBuffer, blobs, offsets, xb, acts, d, f);
  moe.encodeRoutedArgumentBuffer(moe.reusableRoutedArgBuffer, blobs);
  auto routing = randomFloats(8, 0.3f), residual = randomFloats(d);
  auto y = Buffer::allocate(d * 2);
  moe.encodeRoutedPersistentPhase2Reduce(*cb2, moe.reusableRoutedArgBuffer, blobs, offsets, acts, halfBuffer(routing),
                                         halfBuffer(residual), y, d, f, 8);
  // Dispatch 0 is phase 1; phase 2 uses one group per output row.
  EXPECT_EQ(cb2->dispatches()[1].groups.x, d);
  run(cb2);
  // The reference starts from the residual and adds each slot's down product times its routing
  // weight.
  std::vector<float> ref = residual;
  for (uint32_t j = 0; j < 8; ++j) {
    auto out = matVec(experts[j].down.dense, d, f, actRef(experts[j], x, d, f));
    for (uint32_t i = 0; i < d; ++i) ref[i] += routing[j] * out[i];
  }
  expectClose(readHalf(y, d), ref, 0.03f);
}

// Gate, up and down in one dispatch give the bits of the two phases: every slot, the four of a
// top-4 layer (the padding of weight zero), and slots listed out of order with a zero weight among
// them; a slot with a routing weight missing from the list fails the command buffer.
TEST(ComputeExperts, GateUpAndDownInOneDispatchGiveTheBitsOfTheTwoPhases) {
  MetalContext& c = context();
  const uint32_t d = 128, f = 192;
  MoE moe(c, true, d, f, 64);
  std::vector<Expert> experts;
  std::vector<BufferPtr> blobs;
  for (int j = 0; j < 8; ++j) {
    experts.push_back(makeExpert(d, f, 64));
    blobs.push_back(experts.back().blob);
  }
  const MoEExpertOffsets offsets = experts[0].offsets;
  auto arg = moe.makeRoutedArgumentBuffer(blobs, 8);
  auto xb = halfBuffer(randomFloats(d)), residual = halfBuffer(randomFloats(d));
  struct Case {
    const char* name;
    std::vector<uint32_t> slots;
    // Eight entries indexed by slot number, not by place in the list. In the last case slots 5 and
    // 2 have weights 0.25 and 0.5, and the listed slot 7 has weight 0.
    std::vector<float> weights;
  };
  const std::vector<float> eight = randomFloats(8, 0.3f);
  for (const Case& k : {Case{"every slot", {0, 1, 2, 3, 4, 5, 6, 7}, eight},
                        Case{"top-4", {0, 1, 2, 3}, {0.4f, 0.3f, 0.2f, 0.1f, 0, 0, 0, 0}},
                        Case{"out of order, a zero weight", {5, 2, 7}, {0, 0, 0.5f, 0, 0, 0.25f, 0, 0}}}) {
    SCOPED_TRACE(k.name);
    auto w = halfBuffer(k.weights);
    auto actsA = Buffer::allocate(8 * f * 2), actsB = Buffer::allocate(8 * f * 2);
    auto yA = Buffer::allocate(d * 2), yB = Buffer::allocate(d * 2);
    auto active = Buffer::allocate(32);
    auto two = c.queue().makeCommandBuffer();
    moe.encodePhase1Subset(*two, arg, blobs, offsets, xb, actsA, active, k.slots, d, f);
    // Phase 2 is told to reduce all eight slots, so each slot left out of the list needs a weight
    // of zero.
    moe.encodeRoutedPersistentPhase2Reduce(*two, arg, blobs, offsets, actsA, w, residual, yA, d, f, 8);
    run(two);
    auto one = c.queue().makeCommandBuffer();
    moe.encodeGateUpDownReduce(*one, arg, blobs, offsets, xb, actsB, active, k.slots, w, residual, yB, d, f);
    EXPECT_EQ(one->dispatches().size(), 1u);
    run(one);
    // Compared for equality, without a tolerance: the single dispatch has to give the same half
    // values as the two phases.
    EXPECT_EQ(readHalf(yB, d), readHalf(yA, d));
    // Only listed slots are compared; the others hold no activations of this run.
    for (uint32_t s : k.slots) {
      auto a = readHalf(actsA, 8 * f), b = readHalf(actsB, 8 * f);
      EXPECT_TRUE(std::equal(a.begin() + s * f, a.begin() + (s + 1) * f, b.begin() + s * f)) << "slot " << s;
    }
  }
  auto cb = c.queue().makeCommandBuffer();
  // Slots 0 and 1 are active, but weight 0.25 at entry 2 asks for a third. The mismatch shows up
  // when the buffer runs, not when it is encoded, hence the plain commit and wait instead of
  // run().
  moe.encodeGateUpDownReduce(*cb, arg, blobs, offsets, xb, Buffer::allocate(8 * f * 2), Buffer::allocate(32), {0, 1},
                             halfBuffer({0.5f, 0.25f, 0.25f, 0, 0, 0, 0, 0}), residual, Buffer::allocate(d * 2), d, f);
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), CommandBufferStatus::error);
  EXPECT_NE(cb->error()->description.find("entry 2 has a routing weight but no active slot"), std::string::npos)
      << cb->error()->description;
}

TEST(ComputeExperts, SlotsTooSmallForTheOffsetsFailTheCommandBuffer) {
  MetalContext& c = context();
  MoE moe(c, true, 128, 128, 16);
  Expert e = makeExpert(128, 128, 0);
  // Seven slots may share one blob because phase 1 only reads it. Slot 3 gets 100 bytes, while the
  // gate's weights alone take 128 × 128 / 2 = 8192.
  std::vector<BufferPtr> blobs(8, e.blob);
  blobs[3] = Buffer::allocate(100);
  auto cb = c.queue().makeCommandBuffer();
  moe.encodePhase1(*cb, moe.makeRoutedArgumentBuffer(blobs, 8), blobs, e.offsets, halfBuffer(randomFloats(128)),
                   Buffer::allocate(8 * 128 * 2), 128, 128);
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_EQ(cb->status(), CommandBufferStatus::error);
  EXPECT_NE(cb->error()->description.find("argument 3 needs"), std::string::npos) << cb->error()->description;
}

TEST(ComputeExperts, SharedExpertInt4AndInt8MatchReference) {
  MetalContext& c = context();
  uint32_t d = 128, inter = 192;
  for (int bits : {4, 8}) {
    SharedExpertRuntime rt(c, bits, true);
    QuantMatrix g = quantMatrix(inter, d, bits), u = quantMatrix(inter, d, bits), dn = quantMatrix(d, inter, bits);
    // Weights, scales and biases lie in one buffer, so it is passed three times and the offsets
    // tell the parts apart.
    auto proj = [](const QuantMatrix& q) {
      return SharedExpertProjection{q.buffer, q.buffer, q.buffer, q.weightsOffset, q.scalesOffset, q.biasesOffset,
                                    uint32_t(q.rows), uint32_t(q.cols)};
    };
    auto x = randomFloats(d);
    auto y = Buffer::allocate(d * 2);
    auto sg = Buffer::allocate(inter * 2), su = Buffer::allocate(inter * 2), sa = Buffer::allocate(inter * 2);
    auto cb = c.queue().makeCommandBuffer();
    rt.encode(*cb, halfBuffer(x), 0, proj(g), proj(u), proj(dn), y, 0, sg, 0, su, 0, sa, 0);
    // The int4 path encodes four dispatches and the int8 path two; both are held to the same
    // reference.
    EXPECT_EQ(cb->dispatches().size(), bits == 4 ? 4u : 2u);
    run(cb);
    auto gv = matVec(g.dense, inter, d, x), uv = matVec(u.dense, inter, d, x);
    std::vector<float> act(inter);
    // Unlike actRef, this rounds the gate and up products to half before the activation as well,
    // matching scratch buffers that hold half values.
    for (uint32_t i = 0; i < inter; ++i) act[i] = roundHalf(silu(roundHalf(gv[i])) * roundHalf(uv[i]));
    SCOPED_TRACE("bits " + std::to_string(bits));
    expectClose(readHalf(y, d), matVec(dn.dense, d, inter, act), 0.03f);
  }
}

TEST(ComputeExperts, SharedExpertErrorsNameTheProblem) {
  MetalContext& c = context();
  try {
    SharedExpertRuntime(c, 6, true);
    FAIL();
  } catch (const SharedExpertError& e) {
    EXPECT_STREQ(e.what(), "SharedExpert unsupported weight bits: 6");
  }
  auto b = Buffer::allocate(1 << 16);
  // The last two numbers are rows and columns. Gate and up map 64 values to 128, so down would
  // have to be 64 × 128; its 64 columns are the mismatch.
  SharedExpertProjection gate{b, b, b, 0, 0, 0, 128, 64}, up = gate, down{b, b, b, 0, 0, 0, 64, 64};
  SharedExpertRuntime i4(c, 4, true), i8(c, 8, false);
  auto cb = c.queue().makeCommandBuffer();
  try {
    i4.encode(*cb, b, 0, gate, up, down, b, 0, b, 0, b, 0, b, 0);
    FAIL();
  } catch (const SharedExpertError& e) {
    EXPECT_STREQ(e.what(), "SharedExpert dimension mismatch: gate=(128,64) up=(128,64) down=(64,64)");
  }
  EXPECT_TRUE(cb->dispatches().empty()) << "nothing is encoded before the checks pass";
  down.cols = 128;
  // One byte short: 128 intermediate half values need 256 bytes.
  auto small = Buffer::allocate(255);
  try {
    i4.encode(*cb, b, 0, gate, up, down, b, 0, b, 0, b, 0, small, 0);
    FAIL();
  } catch (const SharedExpertError& e) {
    EXPECT_STREQ(e.what(), "SharedExpert scratch too small: need 256 bytes per intermediate buffer");
  }
  try {
    // All three scratch buffers hold 255 bytes, yet the message names the activation one, where
    // offset 4 + 256 = 260 runs past the end.
    i8.encode(*cb, b, 0, gate, up, down, b, 0, small, 0, small, 0, small, 4);
    FAIL();
  } catch (const SharedExpertInt8Error& e) {
    EXPECT_STREQ(e.what(), "SharedExpertInt8 scratch too small: scratchAct offset 4 + needed 256 exceeds length 255");
  }
  // The columns were corrected above, so now only the rows are wrong: they must equal the gate's
  // 64 input columns. The scratch buffers are large again, which leaves this as the only error.
  down.rows = 128;
  try {
    i8.encode(*cb, b, 0, gate, up, down, b, 0, b, 0, b, 0, b, 0);
    FAIL();
  } catch (const SharedExpertInt8Error& e) {
    EXPECT_STREQ(e.what(), "SharedExpertInt8 dimension mismatch: down expected (64,128), got (128,128)");
  }
}

TEST(ComputeExpertsDeathTest, RouterRefusesMoreThan256Experts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MoE moe(context(), true, 128, 128, 16);
  auto b = Buffer::allocate(1 << 20);
  // 257 is the first count over the limit. It is the count passed to the encode call that is
  // refused; the object itself was built for 16 experts.
  EXPECT_DEATH(
      {
        auto cb = context().queue().makeCommandBuffer();
        moe.encodeRouterLogitsGemma4(*cb, b, 0, b, 0, b, 0, b, b, 0, b, 257, 128);
      },
      "more than 256 experts");
}
