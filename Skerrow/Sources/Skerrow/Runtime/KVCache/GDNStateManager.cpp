/*
 * Allocates, hands out and zeroes the recurrent state of linear-attention layers, one state buffer
 * and one convolution tail each. The constructor sizes both from the config and fills two lists
 * indexed by layer, where a null entry marks a layer of another kind. isLinear reads that null,
 * and both accessors go through it before they return a buffer.
 */
#include "Skerrow/Runtime/KVCache/GDNStateManager.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"

namespace skerrow {

namespace {
int64_t mulOrStop(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) contractViolation("delta-net state size overflows");
  return r;
}
} // namespace

GDNStateManager::GDNStateManager(const DevicePtr& device, const ArchConfig& config) : config_(config) {
  const LinearAttentionConfig& la = config.linearAttention;
  // Four bytes per value: 16 value heads with key and value dimensions of 128 take 1048576 bytes.
  stateBytesPerLayer_ = mulOrStop(mulOrStop(mulOrStop(la.numVHeads, la.keyHeadDim), la.valueHeadDim), 4);
  int64_t channels;
  if (__builtin_add_overflow(mulOrStop(mulOrStop(2, la.numKHeads), la.keyHeadDim),
                             mulOrStop(la.numVHeads, la.valueHeadDim), &channels))
    contractViolation("delta-net state size overflows");
  // With 16 key heads as well, channels are 2*16*128 + 16*128 = 6144, and a kernel of 4 keeps 3
  // rows: 36864 bytes at two bytes each.
  int64_t rows = std::max<int64_t>(la.convKernelSize - 1, 0);
  convTailBytesPerLayer_ = mulOrStop(mulOrStop(rows, channels), 2);
  require(config.numLayers >= 0 && static_cast<int64_t>(config.fullAttentionLayerMask.size()) >= config.numLayers,
          "layer mask shorter than the layer count");
  for (int64_t layer = 0; layer < config.numLayers; ++layer) {
    if (config.fullAttentionLayerMask[static_cast<size_t>(layer)] != linearAttentionLayer) {
      // Null entries keep the list index equal to the layer index.
      stateBuffers_.emplace_back();
      convTailBuffers_.emplace_back();
      continue;
    }
    require(device != nullptr, "delta-net state needs a device");
    // Checked per linear layer, so a config without any may have zero sizes. A kernel of 1 leaves
    // no tail and is refused here.
    require(stateBytesPerLayer_ >= 1 && convTailBytesPerLayer_ >= 1, "linear layer with an empty delta-net state");
    BufferPtr state = device->makeBuffer(static_cast<size_t>(stateBytesPerLayer_));
    if (!state) throw ModelError::residentBufferWrapFailed();
    state->setLabel("gdn.state.layer" + std::to_string(layer));
    BufferPtr tail = device->makeBuffer(static_cast<size_t>(convTailBytesPerLayer_));
    if (!tail) throw ModelError::residentBufferWrapFailed();
    tail->setLabel("gdn.convtail.layer" + std::to_string(layer));
    stateBuffers_.push_back(std::move(state));
    convTailBuffers_.push_back(std::move(tail));
  }
  zeroAll();
}

bool GDNStateManager::isLinear(int64_t layer) const {
  require(layer >= 0 && layer < static_cast<int64_t>(stateBuffers_.size()), "delta-net layer out of range");
  return stateBuffers_[static_cast<size_t>(layer)] != nullptr;
}

const BufferPtr& GDNStateManager::stateBuffer(int64_t layer) const {
  require(isLinear(layer), "delta-net state of a layer without one");
  return stateBuffers_[static_cast<size_t>(layer)];
}

const BufferPtr& GDNStateManager::convTailBuffer(int64_t layer) const {
  require(isLinear(layer), "delta-net convolution tail of a layer without one");
  return convTailBuffers_[static_cast<size_t>(layer)];
}

void GDNStateManager::zeroAll() {
  // Writes from the CPU, so no device work may be using the buffers at that time.
  for (const auto* list : {&stateBuffers_, &convTailBuffers_})
    for (const BufferPtr& b : *list)
      if (b) std::memset(b->contents(), 0, b->length());
}

} // namespace skerrow
