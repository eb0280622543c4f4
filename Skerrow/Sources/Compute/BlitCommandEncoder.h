#pragma once
// Byte copies between buffers, recorded into a command buffer so that they run in order with
// the dispatches around them (the platform's blit encoder).
#include "Compute/CommandBuffer.h"

#include <cstdint>
#include <optional>

namespace skerrow {

class BlitCommandEncoder {
public:
  /// An encoder over `commandBuffer`, or none when it gives no encoder (one is still open or it
  /// was committed).
  static std::optional<BlitCommandEncoder> make(CommandBuffer& commandBuffer);

  /// Copies `size` bytes; both ranges are checked when the copy runs (a range past a buffer's
  /// end fails the command buffer). Overlapping ranges copy as if through a temporary.
  void copyFromBuffer(const BufferPtr& source, uint64_t sourceOffset, const BufferPtr& destination,
                      uint64_t destinationOffset, uint64_t size);
  /// Sets `size` bytes from `offset` to `value`; the range is checked when the fill runs.
  void fillBuffer(const BufferPtr& buffer, uint64_t offset, uint64_t size, uint8_t value);
  void endEncoding();

private:
  explicit BlitCommandEncoder(ComputeCommandEncoder& encoder) : encoder_(&encoder) {}
  ComputeCommandEncoder* encoder_;
};

} // namespace skerrow
