/*
 * Holds model state in numbered slots that may be empty and whose axis 0 is the batch. Left
 * padding and lengths are optional per-row counters beside them: makeMask turns them into a mask,
 * advance lowers them as positions are consumed, and finalize drops them. MambaCache adds a
 * one-shot checkpoint for undoing speculative steps, while RewindableConvolutionCache keeps a
 * bounded input history in slot 1, from which trim rebuilds slot 0. For saving, innerState gives
 * the arrays and metaState the slot indices that tell restore where they belong.
 */
#include "PellucorCommon/KVCache/ArraysCache.h"

#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "Tensor/Ops.h"

#include <algorithm>

namespace pellucor {

using namespace tensor;

static Array integerArray(const std::vector<int64_t>& values) {
    std::vector<int32_t> v(values.begin(), values.end());
    return Array(v, {int64_t(v.size())}, int32);
}

static std::string joinValues(const Array& a) {
    std::string out;
    for (int64_t v : a.toVector<int64_t>()) {
        if (!out.empty()) out += ",";
        out += std::to_string(v);
    }
    return out;
}

// Reads back what joinValues writes. Empty pieces are skipped, so an empty text gives an empty
// list.
static std::vector<int64_t> splitIntegers(const std::string& text) {
    std::vector<int64_t> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        if (!piece.empty())
            if (auto v = parseDecimalInteger(piece)) out.push_back(*v);
        start = end + 1;
    }
    return out;
}

ArraysCache::ArraysCache(int64_t size, const std::optional<std::vector<int64_t>>& leftPadding) {
    resetSlots(size);
    if (leftPadding) leftPadding_ = integerArray(*leftPadding);
}

const std::optional<Array>& ArraysCache::operator[](int64_t index) const {
    if (index < 0 || index >= slotCount()) PELLUCOR_KV_FATAL("ArraysCache slot index out of range");
    return cache_[size_t(index)];
}

void ArraysCache::setSlot(int64_t index, std::optional<Array> value) {
    if (index < 0 || index >= slotCount()) PELLUCOR_KV_FATAL("ArraysCache slot index out of range");
    cache_[size_t(index)] = std::move(value);
}

std::optional<std::vector<int64_t>> ArraysCache::leftPaddingValues() const {
    if (!leftPadding_) return std::nullopt;
    return leftPadding_->toVector<int64_t>();
}

std::optional<std::vector<int64_t>> ArraysCache::lengthsValues() const {
    if (!lengths_) return std::nullopt;
    return lengths_->toVector<int64_t>();
}

std::vector<int64_t> ArraysCache::presentSlotIndices() const {
    std::vector<int64_t> out;
    for (size_t i = 0; i < cache_.size(); ++i)
        if (cache_[i]) out.push_back(int64_t(i));
    return out;
}

// Takes the row count from the first filled slot, else from the number of padding or length
// entries, and falls back to 1 when none of them is set.
int64_t ArraysCache::batchSize() const {
    for (const auto& slot : cache_)
        if (slot) return slot->shape(0);
    if (leftPadding_) return leftPadding_->size();
    if (lengths_) return lengths_->size();
    return 1;
}

std::vector<Array> ArraysCache::innerState() const {
    std::vector<Array> out;
    for (const auto& slot : cache_)
        if (slot) out.push_back(*slot);
    return out;
}

// Fills slots densely in the given order. Since innerState leaves out empty slots, slots {a,
// empty, b} would come back through this alone with b in slot 1; the indices in metaState are what
// put it back in slot 2.
void ArraysCache::setState(const std::vector<Array>& state) {
    cache_.clear();
    for (const auto& a : state) cache_.push_back(a);
}

std::vector<std::string> ArraysCache::metaState() const {
    std::string indices;
    for (int64_t i : presentSlotIndices()) {
        if (!indices.empty()) indices += ",";
        indices += std::to_string(i);
    }
    // With lengths but no padding, an empty text holds place 2 so that lengths stay at place 3,
    // where restoreFromMetaState looks. Three slots with 0 and 2 filled and lengths {5, 7} give
    // "3", "0,2", "", "5,7".
    std::vector<std::string> out = {std::to_string(cache_.size()), indices};
    if (leftPadding_ || lengths_) out.push_back(leftPadding_ ? joinValues(*leftPadding_) : "");
    if (lengths_) out.push_back(joinValues(*lengths_));
    return out;
}

std::shared_ptr<ArraysCache> ArraysCache::makeEmpty() const { return std::make_shared<ArraysCache>(slotCount()); }

void ArraysCache::copyContents(ArraysCache& to) const {
    to.resetSlots(slotCount());
    for (size_t i = 0; i < cache_.size(); ++i) to.cache_[i] = cache_[i];
    to.offset_ = offset_;
    to.leftPadding_ = leftPadding_;
    to.lengths_ = lengths_;
}

KVCachePtr ArraysCache::copy() const {
    auto out = makeEmpty();
    copyContents(*out);
    return out;
}

void ArraysCache::filter(const Array& batchIndices) {
    for (auto& slot : cache_)
        if (slot) slot = take(*slot, batchIndices, 0);
    if (leftPadding_) leftPadding_ = take(*leftPadding_, batchIndices, 0);
    if (lengths_) lengths_ = take(*lengths_, batchIndices, 0);
}

void ArraysCache::extend(const ArraysCache& other) {
    // Both row counts are read before anything changes, because batchSize looks at the very slots
    // and counters that the joins below replace.
    const int64_t ours = batchSize(), theirs = other.batchSize();
    // Appends b's rows after a's. If one side is missing, zeros of the other's shape and dtype
    // stand in with the missing side's own row count, which keeps rows aligned: 2 rows joined with
    // an empty slot of a 3-row cache give 5 rows, the last 3 zero.
    auto join = [](const std::optional<Array>& a, int64_t aRows, const std::optional<Array>& b,
                   int64_t bRows) -> std::optional<Array> {
        if (!a && !b) return std::nullopt;
        auto filled = [](const std::optional<Array>& x, const Array& like, int64_t rows) {
            if (x) return *x;
            Shape s = like.shape();
            s[0] = rows;
            return zeros(s, like.dtype());
        };
        const Array& like = a ? *a : *b;
        return concatenate({filled(a, like, aRows), filled(b, like, bRows)}, 0);
    };
    // Slots beyond the shorter cache are dropped: 3 slots extended by a cache of 2 leave 2.
    const size_t n = std::min(cache_.size(), other.cache_.size());
    std::vector<std::optional<Array>> joined;
    for (size_t i = 0; i < n; ++i) joined.push_back(join(cache_[i], ours, other.cache_[i], theirs));
    cache_ = std::move(joined);
    leftPadding_ = join(leftPadding_, ours, other.leftPadding_, theirs);
    lengths_ = join(lengths_, ours, other.lengths_, theirs);
}

void ArraysCache::prepare(const std::optional<std::vector<int64_t>>& lengths) {
    if (lengths) lengths_ = integerArray(*lengths);
    else lengths_.reset();
}

void ArraysCache::prepare(const std::optional<Array>& lengths) { lengths_ = lengths; }

void ArraysCache::finalize() {
    lengths_.reset();
    leftPadding_.reset();
}

// Keeps the counters relative to the next chunk: padding 3 becomes 1 after 2 positions, so the
// next mask hides one more position. Padding of zero or below hides nothing.
void ArraysCache::advance(int64_t n) {
    if (lengths_) lengths_ = subtract(*lengths_, Array(int32_t(n), int32));
    if (leftPadding_) leftPadding_ = subtract(*leftPadding_, Array(int32_t(n), int32));
}

// Positions [1, n] against counters [batch, 1] broadcast to [batch, n], with true for a real
// position. For n = 3, padding {2, 0} gives F F T and T T T; lengths {1, 3} give T F F and T T T.
// Padding wins when both are set.
std::optional<Array> ArraysCache::makeMask(int64_t n) const {
    Array pos = reshape(arange(0, int(n)), {1, n});
    if (leftPadding_) return greaterEqual(pos, reshape(*leftPadding_, {-1, 1}));
    if (lengths_) return less(pos, reshape(*lengths_, {-1, 1}));
    return std::nullopt;
}

// Without a usable slot count this falls back to the dense setState and leaves the counters alone.
// Otherwise array k goes to the slot named by the k-th index, and an index outside the count is
// passed over.
void ArraysCache::restoreFromMetaState(const std::vector<Array>& state, const std::vector<std::string>& m) {
    std::optional<int64_t> count = m.size() >= 2 ? parseDecimalInteger(m[0]) : std::nullopt;
    // A slot count must be one the saved arrays can describe; anything else is treated as an
    // unusable text (a crafted count must not allocate without bound).
    if (count && (*count < 0 || *count > int64_t(state.size()) + 4096)) count.reset();
    if (!count) {
        setState(state);
        return;
    }
    resetSlots(*count);
    auto indices = splitIntegers(m[1]);
    for (size_t k = 0; k < indices.size() && k < state.size(); ++k)
        if (indices[k] >= 0 && indices[k] < *count) cache_[size_t(indices[k])] = state[k];
    auto field = [&](size_t i) -> std::optional<Array> {
        if (m.size() <= i || m[i].empty()) return std::nullopt;
        return integerArray(splitIntegers(m[i]));
    };
    leftPadding_ = field(2);
    lengths_ = field(3);
}

KVCachePtr ArraysCache::restore(const std::vector<Array>& state, const std::vector<std::string>& metaState) {
    auto cache = std::make_shared<ArraysCache>(0);
    cache->restoreFromMetaState(state, metaState);
    return cache;
}

// ---- MambaCache --------------------------------------------------------------------------------

MambaCache::MambaCache(const std::optional<std::vector<int64_t>>& leftPadding) : ArraysCache(2, leftPadding) {}

// Starts with two slots; copyContents then resizes to the source's slot count. It does not carry
// the checkpoint over, so a copy begins without one.
std::shared_ptr<ArraysCache> MambaCache::makeEmpty() const { return std::make_shared<MambaCache>(); }

// The offset is stored as it stands at the call, but the counters are stored already reduced by
// advancedBy: padding 3 with advancedBy 2 is kept as 1. The live state is not touched.
void MambaCache::saveSpeculativeCheckpoint(std::optional<Array> convState, std::optional<Array> recurrentState,
                                           int64_t advancedBy) {
    Checkpoint c;
    c.conv = std::move(convState);
    c.recurrent = std::move(recurrentState);
    c.offset = offset_;
    if (leftPadding_) c.leftPadding = subtract(*leftPadding_, Array(int32_t(advancedBy), int32));
    if (lengths_) c.lengths = subtract(*lengths_, Array(int32_t(advancedBy), int32));
    checkpoint_ = std::move(c);
}

// Works once per save, since the checkpoint is cleared at the end and a second call returns false.
// Two slots are ensured first because the saved states go into slots 0 and 1.
bool MambaCache::restoreSpeculativeCheckpoint() {
    if (!checkpoint_) return false;
    resetSlots(std::max<int64_t>(slotCount(), 2));
    cache_[0] = checkpoint_->conv;
    cache_[1] = checkpoint_->recurrent;
    offset_ = checkpoint_->offset;
    leftPadding_ = checkpoint_->leftPadding;
    lengths_ = checkpoint_->lengths;
    checkpoint_.reset();
    return true;
}

KVCachePtr MambaCache::restore(const std::vector<Array>& state, const std::vector<std::string>& metaState) {
    auto cache = std::make_shared<MambaCache>();
    cache->restoreFromMetaState(state, metaState);
    return cache;
}

// ---- RewindableConvolutionCache ----------------------------------------------------------------

RewindableConvolutionCache::RewindableConvolutionCache(int64_t stateLength, int64_t rollbackCapacity)
    : stateLength_(stateLength), rollbackCapacity_(rollbackCapacity) {
    if (stateLength <= 0 || rollbackCapacity <= 0)
        PELLUCOR_KV_FATAL("RewindableConvolutionCache needs a positive state length and rollback capacity");
}

// Appends input to the history along axis 1 and keeps the newest stateLength + rollbackCapacity
// positions. With 3 and 4, an initial state of 3 and a first input of 6 join to 9, of which the
// last 7 stay.
void RewindableConvolutionCache::record(const Array& input, const Array& initialState, const Array& currentState) {
    if (slotCount() < 2) PELLUCOR_KV_FATAL("RewindableConvolutionCache needs two slots");
    // May refer into slot 1, so the join has to happen before slot 1 is replaced below.
    // initialState seeds the history on the first call.
    const Array& history = cache_[1] ? *cache_[1] : initialState;
    Array joined = concatenate({history, input}, 1);
    const int64_t length = joined.shape(1);
    const int64_t keep = std::min(stateLength_ + rollbackCapacity_, length);
    cache_[0] = currentState;
    cache_[1] = contiguous(slice(joined, 1, length - keep, length));
    offset_ += input.shape(1);
    advance(input.shape(1));
}

// stateLength positions must remain to rebuild slot 0, so only the surplus can be undone, and no
// more than offset_ has counted. 7 kept positions with stateLength 3 and offset 6 give min(4, 6) =
// 4.
int64_t RewindableConvolutionCache::rollbackReach() const {
    if (slotCount() < 2 || !cache_[1]) return 0;
    return std::max<int64_t>(0, std::min(cache_[1]->shape(1) - stateLength_, offset_));
}

int64_t RewindableConvolutionCache::maxTrimCount() const { return rollbackReach(); }

// All or nothing: a request beyond the reach returns 0 and changes nothing. With 7 positions,
// stateLength 3 and n = 2, the history shrinks to its first 5 positions and slot 0 becomes
// positions 2 to 4.
int64_t RewindableConvolutionCache::trim(int64_t n) {
    if (n <= 0 || slotCount() < 2 || !cache_[1]) return 0;
    if (std::min(cache_[1]->shape(1) - stateLength_, offset_) < n) return 0;
    const int64_t length = cache_[1]->shape(1) - n;
    Array history = slice(*cache_[1], 1, 0, length);
    cache_[0] = contiguous(slice(history, 1, length - stateLength_, length));
    cache_[1] = contiguous(history);
    offset_ -= n;
    return n;
}

KVCachePtr RewindableConvolutionCache::copy() const {
    auto out = std::make_shared<RewindableConvolutionCache>(stateLength_, rollbackCapacity_);
    copyContents(*out);
    return out;
}

// The offset comes first and the slot count fourth, unlike the base layout, so restore here parses
// its own order.
std::vector<std::string> RewindableConvolutionCache::metaState() const {
    std::string indices;
    for (int64_t i : presentSlotIndices()) {
        if (!indices.empty()) indices += ",";
        indices += std::to_string(i);
    }
    return {std::to_string(offset_), std::to_string(stateLength_), std::to_string(rollbackCapacity_),
            std::to_string(slotCount()), indices};
}

KVCachePtr RewindableConvolutionCache::restore(const std::vector<Array>& state, const std::vector<std::string>& m) {
    const std::string bad = "Corrupt prompt cache: invalid RewindableConvolutionCache state or metadata.";
    if (m.size() != 5) throw KVCacheError(bad);
    std::optional<int64_t> v[4];
    for (int i = 0; i < 4; ++i) {
        v[i] = parseDecimalInteger(m[size_t(i)]);
        if (!v[i]) throw KVCacheError(bad);
    }
    // Checked before construction so that bad saved sizes end in a KVCacheError; the constructor
    // treats a non-positive size as fatal.
    if (*v[3] != 2 || *v[0] < 0 || *v[1] <= 0 || *v[2] <= 0) throw KVCacheError(bad);
    // The history keeps stateLength + rollbackCapacity positions: the sum must be countable.
    if (*v[1] > INT64_MAX - *v[2]) throw KVCacheError(bad);
    for (const auto& a : state)
        if (a.ndim() != 3) throw KVCacheError(bad);
    auto indices = splitIntegers(m[4]);
    // Equal counts keep state[k] in range in the loop that fills the slots.
    if (indices.size() != state.size())
        throw KVCacheError("Corrupt prompt cache: invalid RewindableConvolutionCache slots.");
    for (int64_t i : indices)
        if (i != 0 && i != 1) throw KVCacheError("Corrupt prompt cache: invalid RewindableConvolutionCache slots.");
    auto cache = std::make_shared<RewindableConvolutionCache>(*v[1], *v[2]);
    for (size_t k = 0; k < indices.size(); ++k) cache->cache_[size_t(indices[k])] = state[k];
    cache->offset_ = *v[0];
    return cache;
}

// Answers without changing anything. A list can rewind only if every child can, with nested lists
// handled by recursion; a cache of another type sets no limit here and gives true.
bool canRewindConvolutionCache(const KVCache& cache, int64_t positions) {
    if (auto* r = dynamic_cast<const RewindableConvolutionCache*>(&cache)) {
        if (positions < 0) return false;
        if (positions == 0) return true;
        if (r->slotCount() < 2 || !(*r)[1]) return false;
        return std::min((*r)[1]->shape(1) - r->stateLength(), r->offset()) >= positions;
    }
    if (auto* list = dynamic_cast<const CacheList*>(&cache)) {
        for (const auto& child : list->children())
            if (!canRewindConvolutionCache(*child, positions)) return false;
        return true;
    }
    return true;
}

} // namespace pellucor
