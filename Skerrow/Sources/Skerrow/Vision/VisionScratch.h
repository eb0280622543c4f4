#pragma once
// The working memory of one image encode: normalised patches, the two halves of the residual
// stream, Q/K/V and attention rows and the feed-forward buffers, sized for the image's patch
// count rounded up to a multiple of 64 and reused by every layer. The encoder makes one per image
// and lets it go when the encode returns, so nothing of it stays between images.
#include "Compute/Buffer.h"
#include "Compute/CommandBuffer.h"
#include "Skerrow/Vision/VisionConfig.h"

#include <cstdint>

namespace skerrow {

class VisionScratch {
public:
  /// Allocates every buffer in private storage; throws MetalError::noDevice when one cannot be
  /// made (nothing half-made remains) and VisionRuntimeError::invalidInput for sizes that
  /// overflow.
  VisionScratch(const Device& device, int64_t rows, const VisionConfig& config, bool needsSeparateKV,
                bool needsSeparateUp);

  /// Zeroes `hiddenB` and `attention` from the end of the real rows to the end of each buffer
  /// (the inputs of products that run over all padded rows); throws MetalError::noDevice without a blit encoder.
  void encodeClear(CommandBuffer& commandBuffer) const;

  /// Bytes of all allocated buffers.
  int64_t allocatedBytes() const;

  int64_t paddedRows() const { return paddedRows_; }
  int64_t rows() const { return rows_; }
  int64_t hiddenSize() const { return hiddenSize_; }
  const BufferPtr& normalizedPatches() const { return normalizedPatches_; }
  const BufferPtr& hiddenA() const { return hiddenA_; }
  const BufferPtr& hiddenB() const { return hiddenB_; }
  const BufferPtr& q() const { return q_; }
  const BufferPtr& k() const { return k_; }  ///< null without separate K/V
  const BufferPtr& v() const { return v_; }  ///< null without separate K/V
  const BufferPtr& attention() const { return attention_; }
  const BufferPtr& gate() const { return gate_; }
  const BufferPtr& up() const { return up_; }  ///< null without a separate up buffer

private:
  int64_t paddedRows_ = 0, rows_ = 0, hiddenSize_ = 0;
  BufferPtr normalizedPatches_, hiddenA_, hiddenB_, q_, k_, v_, attention_, gate_, up_;
};

} // namespace skerrow
