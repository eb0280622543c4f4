/*
 * Holds the key and value buffers of each layer and turns token positions into byte offsets within
 * them. The constructor fixes a kind, stride and capacity per layer: sliding-window layers may use
 * a ring shorter than the context, full layers hold the whole context, and linear layers share a
 * placeholder. One position serves all layers and is moved by advance, rewind and reset. Slots,
 * ranges and views are computed from the caller's own position or count, not from that shared one,
 * and the device data itself is written elsewhere through the buffers handed out.
 */
#include "Skerrow/Runtime/KVCache/KVCacheManager.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"

namespace skerrow {

namespace {
int64_t mulOrStop(int64_t a, int64_t b, const char* what) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) contractViolation(what);
  return r;
}
int64_t pageSize() {
  long p = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which would break the rounding in reset().
  return p > 0 ? p : 4096;
}
} // namespace

KVCacheManager::KVCacheManager(const DevicePtr& device, const ArchConfig& config, int64_t maxContext,
                               bool fp16RingEnabled, std::optional<int64_t> slidingWindow,
                               int64_t maxPrefillChunkTokens, std::optional<int64_t> fp16RingCapacityOverride)
    : config_(config), maxContext_(maxContext), fp16RingEnabled_(fp16RingEnabled) {
  require(maxContext >= 1, "KV cache context must be at least one token");
  require(maxPrefillChunkTokens >= 1, "KV cache prefill chunk must be at least one token");
  if (config.maxPositionEmbeddings < maxContext)
    throw ModelError::contextExceedsModel(maxContext, config.maxPositionEmbeddings);
  require(device != nullptr, "KV cache needs a device");
  require(config.numLayers >= 0 && static_cast<int64_t>(config.fullAttentionLayerMask.size()) >= config.numLayers,
          "layer mask shorter than the layer count");
  int64_t slidingRow = mulOrStop(config.numKVHeads, config.headDim, "sliding-window KV row overflows");
  int64_t fullRow = mulOrStop(config.numFullKVHeads, config.fullHeadDim, "full-attention KV row overflows");
  require(slidingRow >= 0 && fullRow >= 0, "negative KV row size");
  // The products are discarded: these calls prove that a row's byte size fits, so the plain
  // multiplication by 2 for the stride cannot overflow.
  mulOrStop(slidingRow, 2, "sliding-window KV row bytes overflow");
  mulOrStop(fullRow, 2, "full-attention KV row bytes overflow");

  int64_t candidate;
  if (fp16RingCapacityOverride) {
    candidate = *fp16RingCapacityOverride;
  } else {
    int64_t window = slidingWindow.value_or(config.slidingWindow);
    // Window plus chunk lets a whole chunk be written while the window before it stays in place. A
    // sum that overflows falls back to the full context.
    if (__builtin_add_overflow(maxPrefillChunkTokens, window, &candidate)) candidate = maxContext;
  }
  // Chunk 512 and window 1024 give 1536 tokens, or 1000 if the context is 1000. An override of 0
  // becomes 1, which keeps the later modulo valid.
  int64_t ringCapacity = std::min(std::max<int64_t>(candidate, 1), maxContext);

  BufferPtr placeholder;
  for (int64_t layer = 0; layer < config.numLayers; ++layer) {
    uint8_t code = config.fullAttentionLayerMask[static_cast<size_t>(layer)];
    if (code == linearAttentionLayer) {
      // One page serves as K and V of every linear layer, so callers get a non-null buffer. Stride
      // and capacity of 0 mark that it holds no rows.
      if (!placeholder) {
        placeholder = device->makeBuffer(static_cast<size_t>(pageSize()));
        if (!placeholder) throw ModelError::residentBufferWrapFailed();
        placeholder->setLabel("kv.linear-placeholder");
      }
      kBuffers_.push_back(placeholder);
      vBuffers_.push_back(placeholder);
      strides_.push_back(0);
      kinds_.push_back(LayerKind::linear);
      capacityTokens_.push_back(0);
      continue;
    }
    require(code == slidingWindowLayer || code == fullAttentionLayer, "layer kind the KV cache does not know");
    LayerKind kind = code == slidingWindowLayer ? LayerKind::swa : LayerKind::full;
    int64_t capacity = kind == LayerKind::swa && fp16RingEnabled ? ringCapacity : maxContext;
    int64_t stride = (kind == LayerKind::swa ? slidingRow : fullRow) * 2;
    // A capacity of 1536 with 4 heads of 256 has a stride of 2048 and takes 3145728 bytes for each
    // of K and V.
    int64_t bytes = mulOrStop(capacity, stride, "KV buffer size overflows");
    BufferPtr k = device->makeBuffer(static_cast<size_t>(bytes));
    if (!k) throw ModelError::kvAllocationFailed(layer, bytes);
    k->setLabel("kv.K.layer" + std::to_string(layer));
    BufferPtr v = device->makeBuffer(static_cast<size_t>(bytes));
    if (!v) throw ModelError::kvAllocationFailed(layer, bytes);
    v->setLabel("kv.V.layer" + std::to_string(layer));
    // The five lists run parallel, so each layer must push to all of them, as the linear branch
    // does too.
    kBuffers_.push_back(std::move(k));
    vBuffers_.push_back(std::move(v));
    strides_.push_back(stride);
    kinds_.push_back(kind);
    capacityTokens_.push_back(capacity);
  }
}

size_t KVCacheManager::checkedLayer(int64_t layer) const {
  require(layer >= 0 && layer < static_cast<int64_t>(kinds_.size()), "KV cache layer out of range");
  return static_cast<size_t>(layer);
}

void KVCacheManager::advance() {
  require(position_ + 1 <= maxContext_, "KV cache position past the context");
  ++position_;
}

void KVCacheManager::advance(int64_t by) {
  int64_t next;
  require(by >= 0, "KV cache advanced by a negative count");
  // The overflow test comes first, since next is only meaningful if the sum fits. The position may
  // equal the context, meaning full.
  require(!__builtin_add_overflow(position_, by, &next) && next <= maxContext_, "KV cache position past the context");
  position_ = next;
}

// Moves the position alone. Rows a ring has already overwritten do not come back.
void KVCacheManager::rewind(int64_t position) {
  require(position >= 0 && position <= position_, "KV cache rewound past its position");
  position_ = position;
}

void KVCacheManager::reset() {
  position_ = 0;
  const int64_t page = pageSize();
  std::set<const Buffer*> seen;
  for (size_t i = 0; i < kBuffers_.size(); ++i) {
    for (const BufferPtr* b : {&kBuffers_[i], &vBuffers_[i]}) {
      // The shared placeholder turns up many times, and the set makes sure it is handled once.
      if (!*b || !seen.insert(b->get()).second) continue;
      int64_t length = static_cast<int64_t>((*b)->length()) / page * page;
      // Buffers are 64-byte aligned, not page aligned: advise only the whole pages inside.
      auto start = reinterpret_cast<uintptr_t>((*b)->contents());
      // Rounds up to a page start. With 4096-byte pages, a buffer at 4160 of 12288 bytes ends at
      // 16448; first is 8192 and the span 8192. The partial pages at both ends keep their old
      // bytes.
      uintptr_t first = (start + static_cast<uintptr_t>(page) - 1) / static_cast<uintptr_t>(page) * static_cast<uintptr_t>(page);
      uintptr_t end = start + (*b)->length();
      // Has to precede the subtraction below, which is unsigned and would wrap if first lay past
      // end.
      if (length <= 0 || first >= end) continue;
      uintptr_t span = (end - first) / static_cast<uintptr_t>(page) * static_cast<uintptr_t>(page);
      // madvise, not posix_madvise: glibc ignores POSIX_MADV_DONTNEED, and the pages would stay
      // resident. The pages read as zero when next touched; readers stop at the valid count.
      if (span > 0) ::madvise(reinterpret_cast<void*>(first), span, MADV_DONTNEED);
    }
  }
}

LayerKind KVCacheManager::layerKind(int64_t layer) const { return kinds_[checkedLayer(layer)]; }
int64_t KVCacheManager::stride(int64_t layer) const { return strides_[checkedLayer(layer)]; }
int64_t KVCacheManager::capacity(int64_t layer) const { return capacityTokens_[checkedLayer(layer)]; }
// Zero for a linear layer, although its placeholder buffer is a page long.
int64_t KVCacheManager::bufferLength(int64_t layer) const { return capacity(layer) * stride(layer); }

int64_t KVCacheManager::ringCapacity(int64_t layer) const {
  size_t i = checkedLayer(layer);
  // Zero means the layer is not a ring, even though it may have a capacity.
  return fp16RingEnabled_ && kinds_[i] == LayerKind::swa ? capacityTokens_[i] : 0;
}

KVSlot KVCacheManager::slot(const std::vector<BufferPtr>& buffers, int64_t layer, int64_t position) const {
  size_t i = checkedLayer(layer);
  require(kinds_[i] != LayerKind::linear, "KV slot of a layer without a KV cache");
  require(position >= 0 && position < maxContext_, "KV slot position out of range");
  require(capacityTokens_[i] > 0, "KV slot of a layer without capacity");
  // In a ring of 1536 with stride 2048, position 2000 lands in row 464 at byte 950272. Without a
  // ring the capacity is the whole context and the modulo changes nothing.
  return {buffers[i], (position % capacityTokens_[i]) * strides_[i]};
}

KVSlot KVCacheManager::kSlot(int64_t layer, int64_t position) const { return slot(kBuffers_, layer, position); }
KVSlot KVCacheManager::vSlot(int64_t layer, int64_t position) const { return slot(vBuffers_, layer, position); }

void KVCacheManager::validateContiguousPhysicalRange(int64_t layer, int64_t start, int64_t count) const {
  size_t i = checkedLayer(layer);
  if (count <= 0 || !fp16RingEnabled_ || kinds_[i] != LayerKind::swa) return;
  require(start >= 0, "KV range starts before position 0");
  // A range is a single offset and stride, so it cannot describe rows that wrap. In a ring of
  // 1536, start 1500 can take 36 rows but not 37; the caller has to split there.
  require((start % capacityTokens_[i]) + count <= capacityTokens_[i], "KV range wraps around the end of the ring");
}

KVRange KVCacheManager::range(const std::vector<BufferPtr>& buffers, int64_t layer, int64_t start, int64_t count) const {
  size_t i = checkedLayer(layer);
  int64_t end;
  require(start >= 0 && count >= 0, "negative KV range");
  require(!__builtin_add_overflow(start, count, &end) && end <= maxContext_, "KV range past the context");
  validateContiguousPhysicalRange(layer, start, count);
  // Stops linear layers before the modulo below would divide by zero.
  require(capacityTokens_[i] > 0, "KV range of a layer without capacity");
  return {buffers[i], (start % capacityTokens_[i]) * strides_[i], strides_[i]};
}

KVRange KVCacheManager::kRange(int64_t layer, int64_t start, int64_t count) const {
  return range(kBuffers_, layer, start, count);
}
KVRange KVCacheManager::vRange(int64_t layer, int64_t start, int64_t count) const {
  return range(vBuffers_, layer, start, count);
}

// The count is only checked, not applied: the whole buffer comes back, and for a linear layer that
// is the placeholder.
const BufferPtr& KVCacheManager::keyBuffer(int64_t layer, int64_t validTokenCount) const {
  require(validTokenCount >= 0 && validTokenCount <= maxContext_, "KV valid token count out of range");
  return kBuffers_[checkedLayer(layer)];
}
const BufferPtr& KVCacheManager::valueBuffer(int64_t layer, int64_t validTokenCount) const {
  require(validTokenCount >= 0 && validTokenCount <= maxContext_, "KV valid token count out of range");
  return vBuffers_[checkedLayer(layer)];
}

int64_t KVCacheManager::ringStartSlot(int64_t layer, int64_t validTokenCount) const {
  size_t i = checkedLayer(layer);
  if (!fp16RingEnabled_ || kinds_[i] != LayerKind::swa) return 0;
  int64_t c = capacityTokens_[i];
  // Once the ring has wrapped, this is the slot of the oldest row kept: after 2000 tokens in 1536
  // slots, position 464 in slot 464. Up to a full ring, the oldest row is still in slot 0.
  return validTokenCount <= c ? 0 : validTokenCount % c;
}

KVView KVCacheManager::view(const std::vector<BufferPtr>& buffers, int64_t layer, int64_t validTokenCount) const {
  size_t i = checkedLayer(layer);
  require(validTokenCount >= 0 && validTokenCount <= maxContext_, "KV valid token count out of range");
  // The offset is always 0 and the count is not cut to the capacity, so a reader of a wrapped ring
  // needs the start slot and the capacity to find the rows that remain.
  return {buffers[i], 0, strides_[i], validTokenCount, ringStartSlot(layer, validTokenCount)};
}

KVView KVCacheManager::keyView(int64_t layer, int64_t validTokenCount) const {
  return view(kBuffers_, layer, validTokenCount);
}
KVView KVCacheManager::valueView(int64_t layer, int64_t validTokenCount) const {
  return view(vBuffers_, layer, validTokenCount);
}

} // namespace skerrow
