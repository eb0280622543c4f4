/*
 * Stores attention keys and values along axis 2 and drops the oldest unprotected tokens once
 * capacity is reached. Single tokens are written in place through updateInPlace; other lengths go
 * through updateConcat, which restores time order first. These paths and trim() share idx_ (where
 * writing continues), offset_ (tokens seen, less those trimmed) and the wrapped flag, which must
 * change together. makeMask reads the same counters, so it has to be called before the update it
 * masks.
 */
#include "PellucorZuruvod2/Zuruvod2SlidingKVCache.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "Tensor/Ops.h"

#include <charconv>
#include <limits>

namespace pellucor {

using tensor::Array;

namespace {

Array slots(const Array& buffer, int64_t from, int64_t to) { return tensor::slice(buffer, 2, from, to); }

Array joined(const std::vector<Array>& pieces) {
  return pieces.size() == 1 ? pieces[0] : tensor::concatenate(pieces, 2);
}

} // namespace

Zuruvod2SlidingKVCache::Zuruvod2SlidingKVCache(int64_t maxSize, int64_t keep, int64_t step, int64_t rewindCapacity)
    : keep_(keep), maxCacheSize_(maxSize), step_(step), rewindCapacity_(rewindCapacity) {
  if (rewindCapacity < 0 || maxSize > std::numeric_limits<int64_t>::max() - rewindCapacity)
    PELLUCOR_KV_FATAL("Zuruvod2SlidingKVCache needs a rewind capacity of at least 0 and a representable capacity");
}

// The flag decides when it is set. After metadata too short to carry it, the state is inferred: a
// write index inside the buffer and below offset_ means older tokens still sit from idx_ onwards.
bool Zuruvod2SlidingKVCache::wrapped() const {
  if (wrappedFlag_) return *wrappedFlag_;
  const int64_t n = keys_ ? keys_->shape(2) : 0;
  return idx_ < (keys_ ? n : 0) && idx_ < offset_;
}

int64_t Zuruvod2SlidingKVCache::retainedLength() const { return wrapped() ? bufferLength() : idx_; }

std::optional<int64_t> Zuruvod2SlidingKVCache::ringWriteIndex() const {
  if (rewindCapacity_ == 0 && wrapped() && keys_ && idx_ < bufferLength()) return idx_;
  return std::nullopt;
}

// Drops trimSize slots right after the protected prefix, then appends. With keep 2, 10 slots and
// trimSize 3, slots 0–1 and 5–9 remain. A trimSize below 1 keeps the whole buffer.
Array Zuruvod2SlidingKVCache::trimBuffer(int64_t trimSize, const Array& buffer, const std::optional<Array>& append) const {
  std::vector<Array> pieces;
  const int64_t n = buffer.shape(2);
  if (trimSize >= 1) {
    const int64_t k = std::min(keep_, n);
    if (k > 0) pieces.push_back(slots(buffer, 0, k));
    if (trimSize + keep_ < n) pieces.push_back(slots(buffer, trimSize + keep_, n));
  } else {
    pieces.push_back(buffer);
  }
  if (append) pieces.push_back(*append);
  if (pieces.empty()) return slots(buffer, 0, 0);
  return joined(pieces);
}

// In a wrapped ring the oldest unprotected token sits at idx_. With keep 1, 5 slots and idx_ 3 the
// order becomes 0, 3, 4, 1, 2. An unwrapped buffer loses its unfilled end instead.
Array Zuruvod2SlidingKVCache::temporalOrder(const Array& buffer) const {
  const int64_t n = buffer.shape(2);
  if (idx_ == n) return buffer;
  if (wrapped()) {
    std::vector<Array> pieces;
    if (keep_ > 0) pieces.push_back(slots(buffer, 0, std::min(keep_, n)));
    if (idx_ < n) pieces.push_back(slots(buffer, idx_, n));
    if (idx_ > keep_) pieces.push_back(slots(buffer, keep_, idx_));
    return joined(pieces);
  }
  return slots(buffer, 0, idx_);
}

// Returns the protected prefix plus the newest tokens in time order, tail tokens in total. A
// smaller tail still yields the whole prefix; a larger one is cut to what is retained.
std::optional<KeyValues> Zuruvod2SlidingKVCache::retainedView(int64_t tail) const {
  if (!keys_ || !values_) return std::nullopt;
  const int64_t l = retainedLength(), k = std::min(l, keep_);
  const int64_t t = tail > 0 ? std::max(k, std::min(l, tail)) : k;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  if (!wrapped() || idx_ == l) {
    if (k == 0 || t == l) ranges.emplace_back(l - t, l);
    else {
      ranges.emplace_back(0, k);
      ranges.emplace_back(l - (t - k), l);
    }
  } else if (k == 0 && idx_ >= t) {
    ranges.emplace_back(idx_ - t, idx_);
  } else {
    // The newest r tokens end just before idx_ and continue backwards from the buffer's end. With
    // k 1, 8 slots, idx_ 3 and t 5, r is 4, so the pieces are slot 0, slots 6–7 and slots 1–2.
    const int64_t r = t - k, r1 = std::min(idx_ - k, r), r2 = r - r1;
    if (k > 0) ranges.emplace_back(0, k);
    if (r2 > 0) ranges.emplace_back(l - r2, l);
    if (r1 > 0) ranges.emplace_back(idx_ - r1, idx_);
  }
  std::vector<Array> keyPieces, valuePieces;
  for (auto [from, to] : ranges) {
    if (to <= from) continue;
    keyPieces.push_back(slots(*keys_, from, to));
    valuePieces.push_back(slots(*values_, from, to));
  }
  if (keyPieces.empty()) return KeyValues{slots(*keys_, 0, 0), slots(*values_, 0, 0)};
  return KeyValues{joined(keyPieces), joined(valuePieces)};
}

KeyValues Zuruvod2SlidingKVCache::update(const Array& keys, const Array& values) {
  // Pins an inferred state before idx_ and offset_ move, which could change the inference.
  wrappedFlag_ = wrapped();
  const int64_t s = keys.shape(2);
  if (rewindCapacity_ >= 1 && s == 0) {
    auto view = retainedView(maxCacheSize_);
    return view ? *view : KeyValues{keys, values};
  }
  const int64_t before = retainedLength();
  KeyValues result = s == 1 ? updateInPlace(keys, values) : updateConcat(keys, values);
  if (rewindCapacity_ == 0) return result;
  // At most maxSize - 1 earlier tokens accompany the new ones, matching makeMask. With maxSize 8,
  // 10 retained and 1 new token, 8 come back and the slack stays hidden.
  return *retainedView(std::min(maxCacheSize_ - 1, before) + s);
}

KeyValues Zuruvod2SlidingKVCache::updateInPlace(const Array& keys, const Array& values) {
  const int64_t b = keys.shape(0), h = keys.shape(1);
  int64_t n = bufferLength();
  if (!keys_ || (!wrapped() && idx_ >= n && n < capacity())) {
    const int64_t g = std::min(step_, capacity() - n);
    Array newKeys = tensor::zeros({b, h, g, keys.shape(3)}, keys.dtype());
    Array newValues = tensor::zeros({b, values.shape(1), g, values.shape(3)}, values.dtype());
    keys_ = keys_ ? tensor::concatenate({*keys_, newKeys}, 2) : newKeys;
    values_ = values_ ? tensor::concatenate({*values_, newValues}, 2) : newValues;
    n = bufferLength();
  }
  // A preceding updateConcat can leave more than capacity() slots. They are in time order then, so
  // cutting after the prefix removes the oldest.
  if (n - capacity() >= 1) {
    keys_ = trimBuffer(n - capacity(), *keys_, std::nullopt);
    values_ = trimBuffer(n - capacity(), *values_, std::nullopt);
    idx_ = capacity();
    n = bufferLength();
  }
  if (idx_ == capacity()) {
    idx_ = keep_;
    wrappedFlag_ = true;
  }
  keys_ = tensor::sliceUpdate(*keys_, keys, {0, 0, idx_, 0}, {b, h, idx_ + 1, keys.shape(3)});
  values_ = tensor::sliceUpdate(*values_, values, {0, 0, idx_, 0}, {b, values.shape(1), idx_ + 1, values.shape(3)});
  offset_ += 1;
  idx_ += 1;
  if (!wrapped() && idx_ < n) return {slots(*keys_, 0, idx_), slots(*values_, 0, idx_)};
  return {*keys_, *values_};
}

KeyValues Zuruvod2SlidingKVCache::updateConcat(const Array& keys, const Array& values) {
  if (!keys_ || !values_) {
    keys_ = keys;
    values_ = values;
  } else {
    // Both buffers are reordered before idx_ changes, because temporalOrder reads it. Trimming
    // leaves at most capacity() - 1 old slots: with capacity 8, 8 old and 4 new tokens, 7 + 4 = 11
    // slots stay until the next single token trims them.
    Array orderedKeys = temporalOrder(*keys_), orderedValues = temporalOrder(*values_);
    idx_ = orderedKeys.shape(2);
    keys_ = trimBuffer(idx_ - capacity() + 1, orderedKeys, keys);
    values_ = trimBuffer(idx_ - capacity() + 1, orderedValues, values);
  }
  offset_ += keys.shape(2);
  idx_ = bufferLength();
  wrappedFlag_ = false;
  return {*keys_, *values_};
}

std::vector<Array> Zuruvod2SlidingKVCache::innerState() const {
  std::vector<Array> out;
  if (keys_) out.push_back(*keys_);
  if (values_) out.push_back(*values_);
  return out;
}

std::vector<Array> Zuruvod2SlidingKVCache::state() const {
  if (!keys_ || !values_) return {};
  if (!wrapped() && idx_ < bufferLength()) return {slots(*keys_, 0, idx_), slots(*values_, 0, idx_)};
  return {*keys_, *values_};
}

// Replaces the arrays alone; idx_, offset_ and the flag keep their old values until setMetaState
// runs.
void Zuruvod2SlidingKVCache::setState(const std::vector<Array>& state) {
  if (state.size() != 2) PELLUCOR_KV_FATAL("Zuruvod2SlidingKVCache state must have exactly 2 arrays");
  keys_ = state[0];
  values_ = state[1];
}

std::vector<std::string> Zuruvod2SlidingKVCache::metaState() const {
  std::vector<std::string> out{std::to_string(keep_), std::to_string(maxCacheSize_), std::to_string(step_),
                               std::to_string(offset_), std::to_string(idx_), "modelNative",
                               wrapped() ? "true" : "false"};
  if (rewindCapacity_ > 0) out.push_back(std::to_string(rewindCapacity_));
  return out;
}

void Zuruvod2SlidingKVCache::setMetaState(const std::vector<std::string>& m) {
  // metaState() writes seven entries without slack and eight with it; lists of five or six leave
  // the wrapped flag to be inferred. Nothing is assigned until the five numbers have parsed.
  if (m.size() < 5 || m.size() > 8) PELLUCOR_KV_FATAL("Invalid Zuruvod2SlidingKVCache metaState");
  std::optional<int64_t> values[5];
  for (size_t i = 0; i < 5; ++i) {
    values[i] = parseDecimalInteger(m[i]);
    if (!values[i]) PELLUCOR_KV_FATAL("Invalid Zuruvod2SlidingKVCache metaState");
  }
  keep_ = *values[0];
  maxCacheSize_ = *values[1];
  step_ = *values[2];
  offset_ = *values[3];
  idx_ = *values[4];
  wrappedFlag_.reset();
  if (m.size() >= 7 && (m[6] == "true" || m[6] == "false")) wrappedFlag_ = m[6] == "true";
  rewindCapacity_ = 0;
  if (m.size() == 8)
    if (auto r = parseDecimalInteger(m[7]); r && *r >= 0) rewindCapacity_ = *r;
}

std::optional<KeyValues> Zuruvod2SlidingKVCache::currentKeyValues() const {
  return retainedView(rewindCapacity_ > 0 ? maxCacheSize_ : std::numeric_limits<int64_t>::max());
}

// Asks whether trimming stays possible after n more tokens, which holds while nothing has been
// evicted and the total stays below capacity(). With capacity 8 and offset 5, n 2 passes and n 3
// does not.
bool Zuruvod2SlidingKVCache::isTrimmable(int64_t n) const {
  if (keys_ && retainedLength() != offset_) return false;
  if (n < 0 || offset_ < 0) return false;
  return offset_ < capacity() && n < capacity() - offset_;
}

int64_t Zuruvod2SlidingKVCache::maxTrimCount() const {
  const int64_t l = retainedLength();
  if (offset_ < l) return 0;
  if (l == offset_) return l;
  // After eviction the slack alone can be given back without shrinking the window: 12 retained
  // slots with maxSize 8 allow 4.
  return std::max<int64_t>(0, l - maxCacheSize_);
}

int64_t Zuruvod2SlidingKVCache::trim(int64_t n) {
  if (n < 1 || !keys_ || !values_) return 0;
  const bool wasWrapped = wrapped();
  wrappedFlag_ = wasWrapped;
  const int64_t l = retainedLength();
  const int64_t kept = l < offset_ ? std::min(l, keep_) : 0;
  if (l - kept < 1) return 0;
  const int64_t k = std::min(n, l - kept);
  // A ring has to be laid out in time order before its newest tokens can be cut off. Otherwise
  // moving idx_ back is enough, and the freed slots are overwritten later.
  if (wasWrapped || bufferLength() > capacity()) {
    keys_ = slots(temporalOrder(*keys_), 0, l - k);
    values_ = slots(temporalOrder(*values_), 0, l - k);
  }
  idx_ = l - k;
  offset_ -= k;
  wrappedFlag_ = false;
  return k;
}

MaskMode Zuruvod2SlidingKVCache::makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) const {
  if (n >= 2) {
    const int64_t w = windowSize.value_or(maxCacheSize_);
    const int64_t o = std::min(maxCacheSize_ - 1, wrapped() ? maxCacheSize_ : idx_);
    if (o + n > w || returnArray) return MaskMode::array(createCausalMask(n, o, w));
    return MaskMode::causal();
  }
  if (!windowSize) return MaskMode::none();
  const int64_t w = *windowSize;
  if (rewindCapacity_ > 0) {
    // The view is in time order here, so the visible tokens are the last w. With maxSize 8, a full
    // cache and w 3, positions 5–7 of 8 are visible.
    const int64_t g = wrapped() ? maxCacheSize_ - 1 : std::min(idx_, maxCacheSize_ - 1);
    if (w > g) return MaskMode::none();
    return MaskMode::array(tensor::greaterEqual(tensor::arange(0, int(g + 1)), Array(int32_t(g + 1 - w), tensor::int32)));
  }
  if (offset_ < w || w >= maxCacheSize_) return MaskMode::none();
  const int64_t m = wrapped() ? maxCacheSize_ : std::min(idx_ + 1, maxCacheSize_);
  if (m > std::numeric_limits<int32_t>::max()) PELLUCOR_KV_FATAL("Zuruvod2SlidingKVCache mask is too long");
  Array mask = tensor::greaterEqual(tensor::arange(0, int(m)), Array(int32_t(m - w), tensor::int32));
  // The mask is built in time order and rolled so that its newest entry lands on the slot about to
  // be written. With keep 0, a wrapped ring of 8 slots, idx_ 2 and w 3, entries 5–7 move to slots
  // 0–2.
  return MaskMode::array(tensor::roll(mask, (idx_ < maxCacheSize_ ? idx_ : 0) + 1, 0));
}

KVCachePtr Zuruvod2SlidingKVCache::copy() const {
  auto out = std::make_shared<Zuruvod2SlidingKVCache>(maxCacheSize_, keep_, step_, rewindCapacity_);
  auto s = state();
  // state() has already cut an unwrapped buffer at idx_, so the arrays agree with the counters
  // that setMetaState restores next.
  if (!s.empty()) out->setState({tensor::copy(s[0]), tensor::copy(s[1])});
  out->setMetaState(metaState());
  return out;
}

std::string Zuruvod2SlidingKVCache::debugDescription() const {
  return "Zuruvod2SlidingKVCache offset: " + std::to_string(offset_) + ", maxSize: " + std::to_string(maxCacheSize_) +
         ", keep: " + std::to_string(keep_) + ", idx: " + std::to_string(idx_) + ", wrapped: " +
         (wrapped() ? "true" : "false");
}

} // namespace pellucor
