#pragma once
// Zuruvod2's own sliding-window key-value cache: a ring of `maxSize` slots (plus
// `rewindCapacity` slots of rewind slack) that never evicts the first `keep` tokens and grows by
// `step` slots while decoding. Single tokens are written in place, so once the ring wraps its
// keys come back in ring order; attention learns the write slot from `zuruvod2RingState`.
#include "PellucorCommon/KVCache/BaseKVCache.h"

namespace pellucor {

class Zuruvod2SlidingKVCache : public BaseKVCache {
public:
  Zuruvod2SlidingKVCache(int64_t maxSize, int64_t keep = 0, int64_t step = 256, int64_t rewindCapacity = 0);

  std::optional<int64_t> maxSize() const override { return maxCacheSize_; }
  int64_t evictedTokenCount() const override { return std::max<int64_t>(0, offset_ - retainedLength()); }
  KeyValues update(const tensor::Array& keys, const tensor::Array& values) override;
  std::vector<tensor::Array> innerState() const override;
  std::vector<tensor::Array> state() const override;
  void setState(const std::vector<tensor::Array>& state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& metaState) override;
  std::optional<KeyValues> currentKeyValues() const override;
  std::string typeName() const override { return "Zuruvod2SlidingKVCache"; }
  bool isTrimmable() const override { return isTrimmable(int64_t(0)); }
  bool isTrimmable(int64_t after) const override;
  int64_t maxTrimCount() const override;
  int64_t trim(int64_t n) override;
  MaskMode makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) const override;
  KVCachePtr copy() const override;
  std::string debugDescription() const;

  int64_t keep() const { return keep_; }
  int64_t index() const { return idx_; }
  int64_t rewindCapacity() const { return rewindCapacity_; }
  bool wrapped() const;
  int64_t retainedLength() const;
  /// The slot the next single token goes to while the keys are returned in ring order.
  std::optional<int64_t> ringWriteIndex() const;
  int64_t bufferLength() const { return keys_ ? keys_->shape(2) : 0; }

private:
  int64_t capacity() const { return maxCacheSize_ + rewindCapacity_; }
  KeyValues updateInPlace(const tensor::Array& keys, const tensor::Array& values);
  KeyValues updateConcat(const tensor::Array& keys, const tensor::Array& values);
  tensor::Array trimBuffer(int64_t trimSize, const tensor::Array& buffer, const std::optional<tensor::Array>& append) const;
  tensor::Array temporalOrder(const tensor::Array& buffer) const;
  std::optional<KeyValues> retainedView(int64_t tail) const;

  int64_t keep_;
  std::optional<tensor::Array> keys_, values_;
  int64_t maxCacheSize_;
  int64_t step_;
  int64_t idx_ = 0;
  int64_t rewindCapacity_;
  std::optional<bool> wrappedFlag_ = false;
};

} // namespace pellucor
