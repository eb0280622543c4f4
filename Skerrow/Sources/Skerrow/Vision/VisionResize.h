#pragma once
// The fixed-point bicubic resize on the compute device: a horizontal and a vertical kernel pass
// on one command buffer, fed with the weight tables of the CPU path, so both give the same bytes.
// Synchronous: it commits, waits and copies the result into caller memory.
#include "Compute/MetalContext.h"

#include <cstdint>
#include <memory>

namespace skerrow {

class VisionResize {
public:
  /// Builds both pipelines; throws MetalError (missingFunction "vision resize" when the module
  /// lacks a kernel).
  explicit VisionResize(std::shared_ptr<MetalContext> context);

  /// 0 for equal sizes, else the bytes of the two intermediate buffers.
  static int64_t scratchBytes(int64_t sourceWidth, int64_t sourceHeight, int64_t destinationWidth,
                              int64_t destinationHeight);

  /// Resizes an RGBA8 image held in a device buffer into caller memory; throws MetalError.
  void resize(const BufferPtr& sourceBuffer, int64_t sourceWidth, int64_t sourceHeight, int64_t sourceRowBytes,
              uint8_t* destination, int64_t destinationWidth, int64_t destinationHeight,
              int64_t destinationRowBytes) const;
  /// The same from caller memory; sizes of zero or below do nothing.
  void resize(const uint8_t* source, int64_t sourceWidth, int64_t sourceHeight, int64_t sourceRowBytes,
              uint8_t* destination, int64_t destinationWidth, int64_t destinationHeight,
              int64_t destinationRowBytes) const;

  const std::shared_ptr<MetalContext>& context() const { return context_; }

private:
  std::shared_ptr<MetalContext> context_;
  PipelinePtr horizontal_;
  PipelinePtr vertical_;
};

} // namespace skerrow
