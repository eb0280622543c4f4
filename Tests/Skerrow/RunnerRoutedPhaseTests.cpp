// The decode step's routed-expert phase functions: subset phase 1 (hits, then misses) writes
// what the full phase writes; the checks on counts; the pending routed command's bookkeeping.
#include <gtest/gtest.h>

#include "../SkerrowCompute/ComputeTestSupport.h"
#include "Compute/Kernels/Primitives/Primitives.h"
#include "Compute/MetalError.h"
#include "Skerrow/Runtime/Inference/DecodeRoutedPhases.h"

namespace skerrow::testing {
namespace {

using namespace skerrow::test;

// Checks that splitting the routed experts' first phase into a hit command and a miss command
// gives the same activations as one full command. Eight quantized expert blobs with one common
// layout feed both paths, each writing its rows by slot into an activation buffer that is read
// back and compared. The second half covers finishing a pending command: its buffers are checked
// for errors before its time is added to the running total.
struct Experts {
  std::vector<BufferPtr> blobs;
  MoEExpertOffsets offsets;
};

Experts makeExperts(uint32_t d, uint32_t f) {
  // A 4-bit weight takes half a byte, and each group of 64 columns adds a 2-byte scale and a
  // 2-byte bias per row. With d = 64 and f = 128, gu and dn are both 4096 + 512 = 4608 bytes. Both
  // sizes must be multiples of 64, or the divisions drop a partial group.
  size_t gu = size_t(f) * d / 2 + 2 * size_t(f) * (d / 64) * 2, dn = size_t(d) * f / 2 + 2 * size_t(d) * (f / 64) * 2;
  Experts out;
  for (int i = 0; i < 8; ++i) {
    BufferPtr blob = Buffer::allocate(2 * gu + dn);
    auto* p = blob->at<uint8_t>(0);
    // The three matrices lie back to back at 0, gu and 2 * gu; the third has its dimensions
    // swapped.
    QuantMatrix g = quantizeInto(f, d, 4, p, 0), u = quantizeInto(f, d, 4, p, gu), dw = quantizeInto(d, f, 4, p, 2 * gu);
    auto c = [](int64_t v) { return uint32_t(v); };
    // One set of offsets serves the eight blobs because each is laid out identically; the loop
    // just writes the same values again.
    out.offsets = {c(g.weightsOffset),  c(g.scalesOffset),  c(g.biasesOffset),  c(u.weightsOffset), c(u.scalesOffset),
                   c(u.biasesOffset),   c(dw.weightsOffset), c(dw.scalesOffset), c(dw.biasesOffset)};
    out.blobs.push_back(blob);
  }
  return out;
}

TEST(RunnerRoutedPhases, HitsThenMissesEqualTheFullPhase) {
  MetalContext& c = context();
  const uint32_t d = 64, f = 128;
  MoE moe(c, false, d, f, 16);
  Experts experts = makeExperts(d, f);
  BufferPtr x = halfBuffer(randomFloats(d));
  RoutedPhase1Inputs in{&moe, experts.offsets, x, Buffer::allocate(8 * f * 2), 8};
  in.d = d;
  in.f = f;
  in.topK = 8;
  BufferPtr arg = moe.makeRoutedArgumentBuffer(experts.blobs, 8);

  auto full = c.queue().makeCommandBuffer();
  encodeRoutedPhase1Full(*full, in, arg, experts.blobs);
  run(full);
  std::vector<float> expected = readHalf(in.moeActs, 8 * f);

  // A fresh buffer keeps the full phase's output from satisfying the comparison below.
  in.moeActs = Buffer::allocate(8 * f * 2);
  BufferPtr hitSlots = Buffer::allocate(32), missSlots = Buffer::allocate(32);
  // Together the two lists name each slot from 0 to 7 once, so no row is left unwritten or written
  // twice.
  std::vector<uint32_t> hits{0, 3, 5}, misses{1, 2, 4, 6, 7};
  auto hitCB = c.queue().makeCommandBuffer();
  writeActiveSlots(hits, hitSlots);
  encodeRoutedPhase1Subset(*hitCB, in, arg, experts.blobs, hitSlots, hits, 3);
  ASSERT_EQ(hitCB->dispatches().size(), 1u);
  // Three slots of 128 rows make 384, in groups of 8 rounded up: 391 / 8 = 48.
  EXPECT_EQ(hitCB->dispatches()[0].groups.x, (3u * f + 7) / 8);
  // The hits are committed without waiting, while the misses are still being encoded. Separate
  // slot buffers matter here: reusing hitSlots could change indices the first command has yet to
  // read.
  hitCB->commit();
  auto missCB = c.queue().makeCommandBuffer();
  writeActiveSlots(misses, missSlots);
  encodeRoutedPhase1Subset(*missCB, in, arg, experts.blobs, missSlots, misses, 5);
  run(missCB);
  checkCommandBufferError(*hitCB);
  EXPECT_EQ(readHalf(in.moeActs, 8 * f), expected);

  auto none = c.queue().makeCommandBuffer();
  // An empty subset must encode no dispatch at all.
  encodeRoutedPhase1Subset(*none, in, arg, experts.blobs, missSlots, {}, 0);
  EXPECT_TRUE(none->dispatches().empty());

  std::vector<BufferPtr> seven(experts.blobs.begin(), experts.blobs.begin() + 7);
  EXPECT_DEATH(encodeRoutedPhase1Full(*none, in, arg, seven), "exactly eight");
  EXPECT_DEATH(encodeRoutedPhase1Subset(*none, in, arg, seven, missSlots, {1}, 1), "exactly eight");
  EXPECT_DEATH(encodeRoutedPhase1Subset(*none, in, arg, experts.blobs, missSlots, {1, 2}, 1), "does not match");
  // The buffer's 32 bytes hold eight 4-byte slots; nine would need 36.
  EXPECT_DEATH(writeActiveSlots(std::vector<uint32_t>(9, 0), missSlots), "too small");
}

TEST(RunnerRoutedPhases, FinishingPendingRoutedCommand) {
  MetalContext& c = context();
  Elementwise elementwise(c);
  // Committed but not waited for, so the function under test may meet a command that is still
  // running.
  auto good = [&] {
    auto cb = c.queue().makeCommandBuffer();
    cb->commit();
    return cb;
  };
  // A residual add with nothing bound fails on the device.
  auto failed = c.queue().makeCommandBuffer();
  auto* e = failed->makeComputeCommandEncoder();
  e->setComputePipelineState(elementwise.residualAddPSO);
  e->dispatchThreads({64, 1, 1}, {64, 1, 1});
  e->endEncoding();
  failed->commit();
  failed->waitUntilCompleted();

  uint64_t total = 5;
  finishPendingRoutedCommand({good(), good(), nullptr, 10}, true, total);
  EXPECT_EQ(total, 15u);
  // An error in either of the first two commands throws, whichever flag value is passed, and
  // leaves the total at 15.
  EXPECT_THROW(finishPendingRoutedCommand({failed, good(), good(), 10}, false, total), MetalError);
  EXPECT_THROW(finishPendingRoutedCommand({good(), failed, nullptr, 10}, true, total), MetalError);
  EXPECT_EQ(total, 15u);
  // The total is plain unsigned arithmetic: UINT64_MAX + 2 wraps to 1 without an error.
  uint64_t wrapping = UINT64_MAX;
  finishPendingRoutedCommand({good(), nullptr, nullptr, 2}, true, wrapping);
  EXPECT_EQ(wrapping, 1u);
}

} // namespace
} // namespace skerrow::testing
