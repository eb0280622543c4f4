#pragma once
// The recurrent state of the gated delta-net (linear-attention) layers: per linear layer, the
// delta-rule state matrices of the value heads (32-bit float) and the causal convolution's tail
// (the last kernel-1 input rows, half precision). Other layers get nothing.
#include <cstdint>
#include <vector>

#include "Compute/Buffer.h"
#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"

namespace skerrow {

class GDNStateManager final {
public:
  /// Throws ModelError::residentBufferWrapFailed when a buffer cannot be allocated.
  GDNStateManager(const DevicePtr& device, const ArchConfig& config);
  GDNStateManager(const GDNStateManager&) = delete;
  GDNStateManager& operator=(const GDNStateManager&) = delete;

  const ArchConfig& config() const { return config_; }
  bool isLinear(int64_t layer) const;
  const BufferPtr& stateBuffer(int64_t layer) const;
  const BufferPtr& convTailBuffer(int64_t layer) const;
  int64_t stateBytesPerLayer() const { return stateBytesPerLayer_; }
  int64_t convTailBytesPerLayer() const { return convTailBytesPerLayer_; }
  /// Zeroes every state and tail: the state of a sequence that has not started.
  void reset() { zeroAll(); }

private:
  void zeroAll();

  ArchConfig config_;
  std::vector<BufferPtr> stateBuffers_, convTailBuffers_;
  int64_t stateBytesPerLayer_ = 0, convTailBytesPerLayer_ = 0;
};

} // namespace skerrow
