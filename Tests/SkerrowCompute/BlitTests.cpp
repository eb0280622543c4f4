// Byte copies recorded into a command buffer: in order with the dispatches around them, ranges
// checked when they run, no encoder while another one is open.
#include "ComputeTestSupport.h"

#include "Compute/BlitCommandEncoder.h"
#include "Compute/Kernels/Primitives/Primitives.h"

namespace skerrow::test {
namespace {

TEST(Blit, CopiesInOrderWithDispatches) {
  BufferPtr a = Buffer::allocate(64), b = Buffer::allocate(64), out = Buffer::allocate(32);
  for (int i = 0; i < 32; ++i) {
    a->at<uint16_t>(0)[i] = f2h(float(i));
    b->at<uint16_t>(0)[i] = f2h(1.0f);
  }
  Elementwise ew(context());
  CommandBufferPtr cb = context().queue().makeCommandBuffer();
  // a += b, then copy rows 8..23 of a to the output, then a += b again (the copy must not see it).
  auto add = [&] {
    auto* e = cb->makeComputeCommandEncoder();
    ASSERT_NE(e, nullptr);
    e->setComputePipelineState(ew.residualAddPSO);
    e->setBuffer(a, 0, 0);
    e->setBuffer(b, 0, 1);
    e->setValue(uint32_t(32), 2);
    e->dispatchThreads({32, 1, 1}, {32, 1, 1});
    e->endEncoding();
  };
  add();
  std::optional<BlitCommandEncoder> blit = BlitCommandEncoder::make(*cb);
  ASSERT_TRUE(blit);
  EXPECT_FALSE(BlitCommandEncoder::make(*cb)) << "an encoder is still open";
  blit->copyFromBuffer(a, 16, out, 0, 32);
  blit->endEncoding();
  add();
  cb->commit();
  cb->waitUntilCompleted();
  checkCommandBufferError(*cb);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(h2f(out->at<uint16_t>(0)[i]), float(i + 9)) << i;
  EXPECT_FALSE(BlitCommandEncoder::make(*cb)) << "committed";
}

TEST(Blit, RangePastTheEndFailsTheCommandBuffer) {
  BufferPtr a = Buffer::allocate(64), out = Buffer::allocate(32);
  CommandBufferPtr cb = context().queue().makeCommandBuffer();
  std::optional<BlitCommandEncoder> blit = BlitCommandEncoder::make(*cb);
  ASSERT_TRUE(blit);
  blit->copyFromBuffer(a, 48, out, 0, 32);
  blit->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  EXPECT_THROW(checkCommandBufferError(*cb), MetalError);
}

} // namespace
} // namespace skerrow::test
