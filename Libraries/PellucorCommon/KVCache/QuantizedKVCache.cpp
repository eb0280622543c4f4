/*
 * Stores attention keys and values as packed codes and computes attention on them without
 * unpacking. Each update quantizes just the new positions and writes them behind the held ones, in
 * buffers that grow by whole steps. The offset alone says how many rows are valid, so readers cut
 * the buffers to it and a trim merely lowers it. Arrays and counters are saved and set separately,
 * and a restored or copied cache needs both. Conversions to and from the plain growing cache also
 * live here.
 */
#include "PellucorCommon/KVCache/QuantizedKVCache.h"

#include "PellucorCommon/KVCache/AttentionScores.h"
#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <cstdlib>

namespace pellucor {

using namespace tensor;

std::optional<int> resolvedKVQuantizationGroupSize(int requested, int64_t keyHeadDim, int64_t valueHeadDim) {
    // Raising requests below 1 to 1 makes 32 the nearest candidate for them and keeps the
    // subtraction below from overflowing.
    const int target = requested < 1 ? 1 : requested;
    std::optional<int> best;
    for (int candidate : {32, 64, 128}) {
        if (keyHeadDim % candidate != 0 || valueHeadDim % candidate != 0) continue;
        // The strict comparison leaves the earlier candidate in place on a tie: with head sizes of
        // 128, a request of 96 is 32 away from both 64 and 128 and yields 64.
        if (!best || std::abs(candidate - target) < std::abs(*best - target)) best = candidate;
    }
    return best;
}

static std::string groupSizeMessage(int requested, int64_t dk, int64_t dv) {
    return "KV cache quantization requires head dimensions divisible by one of the supported group sizes (32, "
           "64, 128). Requested group size: " +
           std::to_string(requested) + ". Key head dim: " + std::to_string(dk) + ". Value head dim: " +
           std::to_string(dv) + ".";
}

// The order weight, scales, biases is the one setState expects for each side, so both have to
// change together.
static std::vector<Array> tripleArrays(const QuantizedTriple& t) {
    std::vector<Array> out = {t.weight, t.scales};
    if (t.biases) out.push_back(*t.biases);
    return out;
}

static QuantizedTriple mapTriple(const QuantizedTriple& t, const std::function<Array(const Array&)>& f) {
    QuantizedTriple out{f(t.weight), f(t.scales), std::nullopt};
    if (t.biases) out.biases = f(*t.biases);
    return out;
}

// Weight, scales and biases share the position axis at -2 and differ in width only on the last
// axis, so one cut fits all three.
static Array firstRows(const Array& a, int64_t count) { return slice(a, -2, 0, count); }

QuantizedKVCache::QuantizedKVCache(int groupSize, int bits, QuantizationMode mode)
    : groupSize_(groupSize), bits_(bits), mode_(mode) {
    if (mode != QuantizationMode::affine)
        throw KVCacheError(std::string("QuantizedKVCache stores new positions affine-quantized and cannot use the ") +
                           quantizationModeName(mode) + " mode.");
}

QuantizedKeyValues QuantizedKVCache::updateQuantized(const Array& keys, const Array& values) {
    const int64_t n = keys.shape(2);
    const int64_t prev = offset_;
    auto g = resolvedKVQuantizationGroupSize(groupSize_, keys.shape(3), values.shape(3));
    if (!g) PELLUCOR_KV_FATAL(groupSizeMessage(groupSize_, keys.shape(3), values.shape(3)));
    // The group size may still move to a supported one while nothing is stored. Later it has to
    // stay, because the codes already held are packed for it.
    if (*g != groupSize_ && !keys_ && !values_ && offset_ == 0) groupSize_ = *g;

    if (!keys_ || capacity() < prev + n) {
        // Room is added in whole steps that hold at least the n new positions: with a step of 256,
        // n = 1 adds 256 rows and n = 300 adds 512.
        const int64_t newSteps = ((step_ + n - 1) / step_) * step_;
        if (keys_ && values_) {
            auto grow = [&](const Array& x) {
                // Unused rows after the held ones are dropped before growing, unless prev is a
                // multiple of the step. With 300 rows held in a buffer of 512, another 300
                // positions give 300 + 512 = 812 rows. The packed arrays are extended directly
                // with zero rows of their own width and type, so held codes are not quantized a
                // second time.
                Array base = prev % step_ != 0 ? firstRows(x, prev) : x;
                return concatenate({base, zeros({keys.shape(0), keys.shape(1), newSteps, x.shape(-1)}, x.dtype())}, -2);
            };
            QuantizedTriple k = std::move(*keys_), v = std::move(*values_);
            keys_.reset();
            values_.reset();
            keys_ = mapTriple(k, grow);
            values_ = mapTriple(v, grow);
        } else {
            // Quantizing a block of zeros gives the first buffers the packed widths and types that
            // the later writes need.
            keys_ = quantize(zeros({keys.shape(0), keys.shape(1), newSteps, keys.shape(3)}, keys.dtype()), groupSize_,
                             bits_, QuantizationMode::affine);
            values_ = quantize(zeros({keys.shape(0), keys.shape(1), newSteps, values.shape(3)}, keys.dtype()),
                               groupSize_, bits_, QuantizationMode::affine);
        }
    }
    // The writes below start at prev, the old offset, while the returned cuts end at the new one.
    offset_ = prev + n;
    QuantizedTriple qk = quantize(keys, groupSize_, bits_, QuantizationMode::affine);
    QuantizedTriple qv = quantize(values, groupSize_, bits_, QuantizationMode::affine);
    if (!keys_ || !values_) PELLUCOR_KV_FATAL("Quantized cache not properly initialized");
    auto write = [&](QuantizedTriple& stored, const QuantizedTriple& part) {
        Array w = std::move(stored.weight);
        stored.weight = writePositions(w, part.weight, prev);
        Array s = std::move(stored.scales);
        stored.scales = writePositions(s, part.scales, prev);
        if (stored.biases && part.biases) {
            Array b = std::move(*stored.biases);
            stored.biases = writePositions(b, *part.biases, prev);
        }
    };
    write(*keys_, qk);
    write(*values_, qv);
    auto cut = [&](const Array& a) { return firstRows(a, offset_); };
    return {mapTriple(*keys_, cut), mapTriple(*values_, cut)};
}

// Nothing is returned before the first storage exists. Afterwards the rows past the offset, spare
// or trimmed, are cut away so that attention does not see them.
std::optional<QuantizedKeyValues> QuantizedKVCache::getQuantizedState() const {
    if (!keys_ || !values_) return std::nullopt;
    auto cut = [&](const Array& a) { return firstRows(a, offset_); };
    return QuantizedKeyValues{mapTriple(*keys_, cut), mapTriple(*values_, cut)};
}

// Returns the whole buffers, including the room past the offset, unlike state().
std::vector<Array> QuantizedKVCache::innerState() const {
    std::vector<Array> out;
    if (keys_) out = tripleArrays(*keys_);
    if (values_)
        for (auto& a : tripleArrays(*values_)) out.push_back(a);
    return out;
}

KeyValues QuantizedKVCache::update(const Array&, const Array&) {
    PELLUCOR_KV_FATAL("`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
}

// Keys come before values, which gives six arrays with biases and four without. Only held rows are
// returned, so a saved cache carries no spare room.
std::vector<Array> QuantizedKVCache::state() const {
    if (!keys_ || !values_) return {};
    std::vector<Array> out = tripleArrays(*keys_);
    for (auto& a : tripleArrays(*values_)) out.push_back(a);
    if (offset_ < capacity())
        for (auto& a : out) a = firstRows(a, offset_);
    return out;
}

// The number of arrays alone tells whether biases are present. The offset is not touched here, so
// a caller has to set it too, as copy, restore and toQuantized do.
void QuantizedKVCache::setState(const std::vector<Array>& s) {
    if (s.size() == 6) {
        keys_ = QuantizedTriple{s[0], s[1], s[2]};
        values_ = QuantizedTriple{s[3], s[4], s[5]};
    } else if (s.size() == 4) {
        keys_ = QuantizedTriple{s[0], s[1], std::nullopt};
        values_ = QuantizedTriple{s[2], s[3], std::nullopt};
    } else {
        PELLUCOR_KV_FATAL("QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");
    }
}

std::vector<std::string> QuantizedKVCache::metaState() const {
    return {std::to_string(step_), std::to_string(offset_), std::to_string(groupSize_), std::to_string(bits_)};
}

void QuantizedKVCache::setMetaState(const std::vector<std::string>& m) {
    if (m.size() != 4) PELLUCOR_KV_FATAL("QuantizedKVCache metaState must have exactly 4 values");
    // The step in m[0] is not read back; step_ keeps the value the cache already has. All three
    // numbers are parsed before the first member changes.
    auto offset = parseDecimalInteger(m[1]), group = parseDecimalInteger(m[2]), bits = parseDecimalInteger(m[3]);
    if (!offset || !group || !bits) PELLUCOR_KV_FATAL("Failed to convert QuantizedKVCache metaState values to integers");
    offset_ = *offset;
    groupSize_ = int(*group);
    bits_ = int(*bits);
}

// Unpacks the held rows into new plain arrays on each call, and the stored codes stay as they are.
std::optional<KeyValues> QuantizedKVCache::currentKeyValues() const {
    auto q = getQuantizedState();
    if (!q) return std::nullopt;
    auto deq = [&](const QuantizedTriple& t) {
        return dequantize(t.weight, t.scales, t.biases, groupSize_, bits_, mode_);
    };
    return KeyValues{deq(q->first), deq(q->second)};
}

// Only the offset moves. The rows stay in the buffer and the next update writes over them. A
// request of 15 at offset 10 removes 10, and a negative one removes nothing.
int64_t QuantizedKVCache::trim(int64_t n) {
    const int64_t removed = std::clamp<int64_t>(n, 0, offset_);
    offset_ -= removed;
    return removed;
}

KVCachePtr QuantizedKVCache::copy() const {
    auto out = std::make_shared<QuantizedKVCache>(groupSize_, bits_, mode_);
    auto s = state();
    // An empty state is skipped because setState accepts just four or six arrays; the counters are
    // copied in either case.
    if (!s.empty()) out->setState(s);
    out->setMetaState(metaState());
    return out;
}

// Checks a saved entry completely before building a cache from it and reports bad data as a
// KVCacheError, so that the fatal checks in setState and setMetaState are not reached.
KVCachePtr QuantizedKVCache::restore(const std::vector<Array>& state, const std::vector<std::string>& m) {
    bool shapeOk = (state.empty() || state.size() == 4 || state.size() == 6) && m.size() == 4;
    for (const auto& a : state) shapeOk = shapeOk && a.ndim() == 4;
    if (!shapeOk) throw KVCacheError("Corrupt prompt cache: invalid QuantizedKVCache state or metadata shape.");
    auto ints = promptCacheIntegers(m, "QuantizedKVCache");
    // The counters must match the arrays the file holds: every array covers the same positions,
    // the offset lies within them, and the group size and bit width are ones the packing supports.
    const int64_t offset = ints[1], group = ints[2], bits = ints[3];
    bool consistent = offset >= 0 && group >= 1 && group <= 4096 &&
                      (bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8);
    if (!state.empty()) {
        // A cache without arrays may carry another group size, since the first update at offset 0
        // can still resolve it. Packed arrays already depend on one of the supported sizes.
        consistent = consistent && (group == 32 || group == 64 || group == 128);
        // The first three axes must agree across all arrays; the last one differs between weights,
        // scales and biases.
        for (const auto& a : state)
            for (int axis = 0; axis < 3; ++axis) consistent = consistent && a.shape(axis) == state[0].shape(axis);
        consistent = consistent && offset <= state[0].shape(2);
        // Packed weights are 32-bit words; scales and biases floating point.
        const size_t perSide = state.size() / 2;
        for (size_t i = 0; i < state.size(); ++i)
            consistent = consistent && (i % perSide == 0 ? state[i].dtype() == tensor::uint32
                                                         : tensor::isFloating(state[i].dtype()));
    }
    if (!consistent) throw KVCacheError("Corrupt prompt cache: invalid QuantizedKVCache state or metadata shape.");
    auto cache = std::make_shared<QuantizedKVCache>(int(group), int(bits), QuantizationMode::affine);
    if (!state.empty()) cache->setState(state);
    cache->setMetaState(m);
    return cache;
}

// Unpacks only the held rows. Without storage the result still takes over the offset.
std::shared_ptr<KVCacheSimple> QuantizedKVCache::toUnquantized() const {
    auto out = std::make_shared<KVCacheSimple>();
    out->setOffset(offset_);
    if (keys_ && values_) {
        auto cut = [&](const Array& a) { return firstRows(a, offset_); };
        QuantizedTriple k = mapTriple(*keys_, cut), v = mapTriple(*values_, cut);
        out->setState({dequantize(k.weight, k.scales, k.biases, groupSize_, bits_, mode_),
                       dequantize(v.weight, v.scales, v.biases, groupSize_, bits_, mode_)});
    }
    return out;
}

std::shared_ptr<QuantizedKVCache> KVCacheSimple::toQuantized(int groupSize, int bits) const {
    if (keys_ && values_) {
        // Only the held rows are quantized; the room past them stays behind with the plain
        // buffers, and the quantized cache grows by its own steps from its first update.
        Array k = firstPositions(*keys_, offset_), v = firstPositions(*values_, offset_);
        auto g = resolvedKVQuantizationGroupSize(groupSize, k.shape(3), v.shape(3));
        if (!g) throw KVCacheError(groupSizeMessage(groupSize, k.shape(3), v.shape(3)));
        auto out = std::make_shared<QuantizedKVCache>(*g, bits, QuantizationMode::affine);
        out->setOffset(offset_);
        QuantizedTriple qk = quantize(k, *g, bits, QuantizationMode::affine);
        QuantizedTriple qv = quantize(v, *g, bits, QuantizationMode::affine);
        std::vector<Array> s = tripleArrays(qk);
        for (auto& a : tripleArrays(qv)) s.push_back(a);
        out->setState(s);
        return out;
    }
    // Without arrays there are no head sizes to resolve against, so the requested group size is
    // kept as it is and left for updateQuantized to settle.
    auto out = std::make_shared<QuantizedKVCache>(groupSize, bits, QuantizationMode::affine);
    out->setOffset(offset_);
    return out;
}

Array quantizedScaledDotProductAttention(const Array& queries, const QuantizedTriple& keys,
                                         const QuantizedTriple& values, float scale, const MaskMode& mask,
                                         int groupSize, int bits, QuantizationMode mode,
                                         const std::optional<Array>& sinks) {
    const int64_t b = queries.shape(0), h = queries.shape(1), l = queries.shape(2), d = queries.shape(3);
    const int64_t hkv = keys.weight.shape(-3);
    // With 32 query heads over 8 key-value heads, repeats is 4, and 5 query positions become 20
    // rows per key-value head. The query head count has to be a multiple of the key-value head
    // count for the reshapes to fit.
    const int64_t repeats = h / hkv;
    // Scaling the queries first means the product already holds scaled scores.
    Array q = multiply(queries, Array(scale));
    // Grouped query heads share their key-value head: their rows are stacked onto the query axis
    // of that head ([B, Hkv, repeats·L, D]), so the packed keys and values are read once per
    // key-value head and never broadcast or copied. Scores are viewed as [B, Hkv, repeats, L, S]
    // for masking, the same layout as a unit axis at −3 would give.
    if (repeats >= 2) q = reshape(q, {b, hkv, repeats * l, d});
    Array scores = quantizedMatmul(q, keys.weight, keys.scales, keys.biases, true, groupSize, bits, mode);
    const int64_t s = scores.shape(-1);
    if (repeats >= 2) scores = reshape(scores, {b, hkv, repeats, l, s});
    switch (mask.kind) {
    case MaskMode::Kind::array:
    case MaskMode::Kind::arrays:
        // Only the first mask array is applied, and an empty list leaves the scores unmasked.
        if (!mask.arrays.empty()) scores = applyGroupedMaskArray(scores, mask.arrays.front(), repeats);
        break;
    case MaskMode::Kind::causal:
        scores = where(causalScoreMask(scores), scores, maskFillValue(scores.dtype()));
        break;
    case MaskMode::Kind::none:
        break;
    }
    Array weights;
    if (sinks) {
        // One more column per row, the head's sink logit, normalised with the scores and then dropped.
        Shape column = scores.shape();
        column.back() = 1;
        // The sink logits are laid out to match the head axes of the scores: [1, Hkv, repeats, 1,
        // 1] for grouped heads and [1, H, 1, 1] otherwise. They are then broadcast to one column
        // per row.
        Shape headShape(column.size(), 1);
        if (repeats >= 2) headShape[1] = hkv, headShape[2] = repeats;
        else headShape[1] = h;
        Array sink = broadcastTo(reshape(asType(*sinks, scores.dtype()), headShape), column);
        // Dropping the sink column after the softmax leaves rows that sum to less than one; the
        // missing share is what the sink took.
        weights = slice(softmaxLastAxis(concatenate({scores, sink}, -1)), -1, 0, s);
    } else {
        weights = softmaxLastAxis(scores);
    }
    // The weights return to the stacked layout so that the values, too, are read once per
    // key-value head. The last reshape then splits the rows back into the H query heads.
    if (repeats >= 2) weights = reshape(weights, {b, hkv, repeats * l, s});
    Array out = quantizedMatmul(weights, values.weight, values.scales, values.biases, false, groupSize, bits, mode);
    if (repeats >= 2) out = reshape(out, {b, h, l, out.shape(-1)});
    return out;
}

} // namespace pellucor
