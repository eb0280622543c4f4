#pragma once
// The forward runner's half-precision key/value cache: one K and one V buffer per attention
// layer. Full-attention layers keep every position up to the context length; sliding-window
// layers keep a ring of window + largest-prefill-chunk rows (position p lives in row p mod the
// ring's capacity); gated delta-net layers keep nothing and share a one-page placeholder.
#include <cstdint>
#include <optional>
#include <vector>

#include "Compute/Buffer.h"
#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"

namespace skerrow {

enum class LayerKind : uint8_t { swa = 0, full = 1, linear = 2 };

/// What an attention kernel may read of one layer's K or V buffer.
struct KVView {
  BufferPtr buffer;
  int64_t offset = 0;
  int64_t stride = 0;
  int64_t validTokenCount = 0;
  /// The ring row holding the oldest position still present (0 until the ring wraps).
  int64_t startSlot = 0;
};

/// A buffer and a byte offset into it.
struct KVSlot {
  BufferPtr buffer;
  int64_t offset = 0;
};

/// A run of consecutive rows: buffer, byte offset of the first row, bytes per row.
struct KVRange {
  BufferPtr buffer;
  int64_t offset = 0;
  int64_t stride = 0;
};

class KVCacheManager final {
public:
  /// Throws ModelError::contextExceedsModel when the model cannot address `maxContext`
  /// positions, ModelError::kvAllocationFailed when a layer's buffer cannot be allocated and
  /// ModelError::residentBufferWrapFailed when the placeholder cannot.
  KVCacheManager(const DevicePtr& device, const ArchConfig& config, int64_t maxContext, bool fp16RingEnabled,
                 std::optional<int64_t> slidingWindow, int64_t maxPrefillChunkTokens,
                 std::optional<int64_t> fp16RingCapacityOverride = std::nullopt);
  KVCacheManager(const KVCacheManager&) = delete;
  KVCacheManager& operator=(const KVCacheManager&) = delete;

  const ArchConfig& config() const { return config_; }
  int64_t maxContext() const { return maxContext_; }
  bool fp16RingEnabled() const { return fp16RingEnabled_; }
  const std::vector<LayerKind>& kinds() const { return kinds_; }
  const std::vector<int64_t>& capacityTokens() const { return capacityTokens_; }

  int64_t position() const { return position_; }
  void advance();
  void advance(int64_t by);
  /// Goes back to `position` (at most the current one); the rows from there on are rewritten
  /// before they are read again.
  void rewind(int64_t position);
  /// Forgets every stored row and gives the buffers' pages back to the system.
  void reset();

  LayerKind layerKind(int64_t layer) const;
  int64_t stride(int64_t layer) const;
  int64_t capacity(int64_t layer) const;
  int64_t bufferLength(int64_t layer) const;
  /// The ring's row count for a sliding-window layer when rings are on; 0 otherwise.
  int64_t ringCapacity(int64_t layer) const;

  KVSlot kSlot(int64_t layer, int64_t position) const;
  KVSlot vSlot(int64_t layer, int64_t position) const;
  KVRange kRange(int64_t layer, int64_t start, int64_t count) const;
  KVRange vRange(int64_t layer, int64_t start, int64_t count) const;
  const BufferPtr& keyBuffer(int64_t layer, int64_t validTokenCount) const;
  const BufferPtr& valueBuffer(int64_t layer, int64_t validTokenCount) const;
  KVView keyView(int64_t layer) const { return keyView(layer, position_); }
  KVView valueView(int64_t layer) const { return valueView(layer, position_); }
  KVView keyView(int64_t layer, int64_t validTokenCount) const;
  KVView valueView(int64_t layer, int64_t validTokenCount) const;
  int64_t ringStartSlot(int64_t layer, int64_t validTokenCount) const;
  /// Stops the process when `count` rows from `start` would wrap around the end of a ring.
  void validateContiguousPhysicalRange(int64_t layer, int64_t start, int64_t count) const;

private:
  size_t checkedLayer(int64_t layer) const;
  KVSlot slot(const std::vector<BufferPtr>& buffers, int64_t layer, int64_t position) const;
  KVRange range(const std::vector<BufferPtr>& buffers, int64_t layer, int64_t start, int64_t count) const;
  KVView view(const std::vector<BufferPtr>& buffers, int64_t layer, int64_t validTokenCount) const;

  ArchConfig config_;
  int64_t maxContext_;
  bool fp16RingEnabled_;
  std::vector<BufferPtr> kBuffers_, vBuffers_;
  std::vector<int64_t> strides_;
  std::vector<LayerKind> kinds_;
  std::vector<int64_t> capacityTokens_;
  int64_t position_ = 0;
};

} // namespace skerrow
