/*
 * Turns byte copies and fills into one-thread kernel dispatches on an ordinary compute encoder, so
 * they take their place among a command buffer's other work. Each call binds its buffers, offsets
 * and size by index and records a dispatch; the kernel functions read the same indices when the
 * command buffer runs. The copy pipeline is the resting state: make selects it, and a fill
 * switches away and back.
 */
#include "Compute/BlitCommandEncoder.h"

#include "Compute/ComputePipelineState.h"

#include <cstring>

namespace skerrow {

namespace {
void copyBytes(const Dispatch& d) {
  const uint64_t size = d.value<uint64_t>(2);
  // Returning before the buffers are looked up lets an empty copy succeed even with no buffer
  // bound.
  if (size == 0) return;
  const auto* source = d.buffer<uint8_t>(0, size);
  auto* destination = d.buffer<uint8_t>(1, size);
  std::memmove(destination, source, size);
}

void fillBytes(const Dispatch& d) {
  const uint64_t size = d.value<uint64_t>(1);
  if (size == 0) return;
  std::memset(d.buffer<uint8_t>(0, size), d.value<uint8_t>(2), size);
}

const PipelinePtr& fillPipeline() {
  static const PipelinePtr pipeline =
      std::make_shared<const ComputePipelineState>("blit_fill_buffer", "blit", FunctionConstants{}, 1, fillBytes);
  return pipeline;
}

const PipelinePtr& copyPipeline() {
  static const PipelinePtr pipeline =
      std::make_shared<const ComputePipelineState>("blit_copy_buffer", "blit", FunctionConstants{}, 1, copyBytes);
  return pipeline;
}
} // namespace

std::optional<BlitCommandEncoder> BlitCommandEncoder::make(CommandBuffer& commandBuffer) {
  ComputeCommandEncoder* encoder = commandBuffer.makeComputeCommandEncoder();
  if (!encoder) return std::nullopt;
  encoder->setComputePipelineState(copyPipeline());
  return BlitCommandEncoder(*encoder);
}

void BlitCommandEncoder::copyFromBuffer(const BufferPtr& source, uint64_t sourceOffset, const BufferPtr& destination,
                                        uint64_t destinationOffset, uint64_t size) {
  encoder_->setBuffer(source, sourceOffset, 0);
  encoder_->setBuffer(destination, destinationOffset, 1);
  encoder_->setValue(size, 2);
  encoder_->dispatchThreads({1, 1, 1}, {1, 1, 1});
}

void BlitCommandEncoder::fillBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t size, uint8_t value) {
  encoder_->setComputePipelineState(fillPipeline());
  encoder_->setBuffer(buffer, offset, 0);
  encoder_->setValue(size, 1);
  encoder_->setValue(value, 2);
  encoder_->dispatchThreads({1, 1, 1}, {1, 1, 1});
  // copyFromBuffer selects no pipeline itself, so without this line the next copy would run
  // fillBytes.
  encoder_->setComputePipelineState(copyPipeline());
}

void BlitCommandEncoder::endEncoding() { encoder_->endEncoding(); }

} // namespace skerrow
