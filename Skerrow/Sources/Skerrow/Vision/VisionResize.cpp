/*
 * Resizes four-byte pixels in two passes: the first changes the width and writes H, the second
 * changes the height and writes V. A pass whose size does not change is not encoded, so the result
 * is read from H when the heights match and from V otherwise. The caller-memory overload handles
 * empty and equal sizes itself and hands the rest to the buffer overload, which blocks until the
 * device is done.
 */
#include "Skerrow/Vision/VisionResize.h"

#include "Compute/MetalError.h"
#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Vision/TorchBicubicResize.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace skerrow {

namespace {

struct ResizeParams {
  uint32_t inputWidth, inputHeight, outputWidth, outputHeight, inputRowBytes, outputRowBytes, tapStride;
  int32_t precision;
};
// The struct is passed to the kernels as raw bytes, so its eight 32-bit fields must stay free of
// padding.
static_assert(sizeof(ResizeParams) == 32);

// Stops on a negative value or one above 4294967295, where a plain cast would wrap silently.
uint32_t word(int64_t v) {
  require(v >= 0 && v <= int64_t(std::numeric_limits<uint32_t>::max()), "vision resize value exceeds 32 bits");
  return uint32_t(v);
}

int64_t mulOrStop(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) contractViolation("vision resize size overflows");
  return r;
}

// Adds one pass to the command buffer without committing it. The buffer indices 0 to 4 are the
// kernel's argument slots and must stay in step with it.
void encodePass(CommandBuffer& cb, const Device& device, const PipelinePtr& pipeline, const BufferPtr& input,
                const BufferPtr& output, const TorchBicubicResize::WeightTable& table, const ResizeParams& params,
                uint32_t gridWidth, uint32_t gridHeight) {
  BufferPtr starts = device.makeBuffer(table.starts.data(), table.starts.size() * sizeof(int32_t));
  BufferPtr weights = device.makeBuffer(table.weights.data(), table.weights.size() * sizeof(int16_t));
  if (!starts || !weights) throw MetalError::noDevice();
  ComputeCommandEncoder* encoder = cb.makeComputeCommandEncoder();
  if (!encoder) throw MetalError::noQueue();
  encoder->setComputePipelineState(pipeline);
  encoder->setBuffer(input, 0, 0);
  encoder->setBuffer(output, 0, 1);
  encoder->setBuffer(starts, 0, 2);
  encoder->setBuffer(weights, 0, 3);
  encoder->setBytes(&params, sizeof(params), 4);
  // The group is no wider than the grid or the pipeline's execution width, and its height fills
  // what the thread limit allows. With a 2000 by 1500 grid, width 32 and a limit of 1024, the
  // group is 32 by 32. The lower bound of 1 keeps the height from becoming zero.
  const uint32_t w = std::min(gridWidth, pipeline->threadExecutionWidth());
  const uint32_t h = std::max(1u, std::min(gridHeight, pipeline->maxTotalThreadsPerThreadgroup() / w));
  encoder->dispatchThreads({gridWidth, gridHeight, 1}, {w, h, 1});
  encoder->endEncoding();
}

} // namespace

VisionResize::VisionResize(std::shared_ptr<MetalContext> context) : context_(std::move(context)) {
  auto library = MetalContext::privateLibrary(*context_->device(), "vision_resize", std::nullopt, false,
                                              context_->registry());
  auto h = library->function("vision_resize_horizontal");
  auto v = library->function("vision_resize_vertical");
  if (!h || !v) throw MetalError::missingFunction("vision resize");
  horizontal_ = MetalContext::makePipeline(*h, {}, std::nullopt);
  vertical_ = MetalContext::makePipeline(*v, {}, std::nullopt);
}

// Counts tightly packed rows: 200 by 100 down to 50 by 40 needs 4*100*50 = 20000 bytes after the
// width pass and 4*50*40 = 8000 after the height pass, 28000 in all.
int64_t VisionResize::scratchBytes(int64_t sw, int64_t sh, int64_t dw, int64_t dh) {
  if (sw == dw && sh == dh) return 0;
  int64_t total = 0;
  if (__builtin_add_overflow(mulOrStop(4, mulOrStop(sh, dw)), mulOrStop(4, mulOrStop(dw, dh)), &total))
    contractViolation("vision resize size overflows");
  return total;
}

void VisionResize::resize(const BufferPtr& source, int64_t sw, int64_t sh, int64_t srb, uint8_t* destination,
                          int64_t dw, int64_t dh, int64_t drb) const {
  const Device& device = *context_->device();
  const int64_t hRow = mulOrStop(4, dw);
  // H has the new width but still the source height. The minimum of one byte avoids asking for an
  // empty buffer.
  BufferPtr H = device.makeBuffer(size_t(std::max<int64_t>(mulOrStop(sh, hRow), 1)));
  BufferPtr V = device.makeBuffer(size_t(std::max<int64_t>(mulOrStop(drb, dh), 1)));
  CommandBufferPtr cb = context_->queue().makeCommandBuffer();
  if (!H || !V || !cb) throw MetalError::noDevice();
  cb->setLabel("vision resize");
  // With no width pass, the CPU fills H before the commit, so the vertical pass finds its input
  // ready. Going row by row also drops any padding in the source rows.
  if (sw == dw) {
    for (int64_t y = 0; y < sh; ++y)
      std::memcpy(H->at<uint8_t>(size_t(y * hRow)), source->at<uint8_t>(size_t(y * srb)), size_t(hRow));
  } else {
    auto table = TorchBicubicResize::weightTable(sw, dw);
    ResizeParams p{word(sw), word(sh), word(dw), word(sh), word(srb), word(hRow), word(table.tapStride),
                   int32_t(table.precision)};
    encodePass(*cb, device, horizontal_, source, H, table, p, word(dw), word(sh));
  }
  if (sh != dh) {
    auto table = TorchBicubicResize::weightTable(sh, dh);
    ResizeParams p{word(dw), word(sh), word(dw), word(dh), word(hRow), word(drb), word(table.tapStride),
                   int32_t(table.precision)};
    // This grid has one column per byte, not per pixel: a width of 50 gives 200 columns. The
    // horizontal pass runs one column per pixel.
    encodePass(*cb, device, vertical_, H, V, table, p, word(mulOrStop(4, dw)), word(dh));
  }
  cb->commit();
  cb->waitUntilCompleted();
  // Must come before the copy, so that output of a failed command never reaches the caller.
  checkCommandBufferError(*cb);
  const bool fromH = sh == dh;
  for (int64_t y = 0; y < dh; ++y) {
    const uint8_t* row = fromH ? H->at<uint8_t>(size_t(y * hRow)) : V->at<uint8_t>(size_t(y * drb));
    // Copies only the pixel bytes; padding between destination rows keeps its old content.
    std::memcpy(destination + y * drb, row, size_t(hRow));
  }
}

void VisionResize::resize(const uint8_t* source, int64_t sw, int64_t sh, int64_t srb, uint8_t* destination,
                          int64_t dw, int64_t dh, int64_t drb) const {
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
  if (sw == dw && sh == dh) {
    for (int64_t y = 0; y < sh; ++y) std::memcpy(destination + y * drb, source + y * srb, size_t(4 * sw));
    return;
  }
  // Sized by full strides, so the source must span sh * srb bytes, the last row's padding
  // included.
  BufferPtr buffer = context_->device()->makeBuffer(source, size_t(mulOrStop(sh, srb)));
  if (!buffer) throw MetalError::noDevice();
  resize(buffer, sw, sh, srb, destination, dw, dh, drb);
}

} // namespace skerrow
