/*
 * Holds attention keys and values in fixed-length tiles of rotated, scaled and quantized data,
 * with the newest positions left unquantized in a tail. append rotates incoming arrays, extends
 * the tail and compresses whole tiles from it; addBatch and addSlab then group those tiles into
 * larger records so attention makes fewer products. quantizedRotatedAttention works on the
 * quantized records directly, while materializedState rebuilds plain arrays. Everything is read in
 * the order slabs, pending tiles, tail, which is also position order. On loading, setMetaState
 * must run before setState, which depends on the counts it stores.
 */
#include "PellucorCommon/KVCache/VarianceNormalizedKVCache.h"

#include "PellucorCommon/KVCache/AttentionScores.h"
#include "PellucorCommon/KVCache/KVCacheConfiguration.h"
#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/Quantized.h"

#include <set>

namespace pellucor {

using namespace tensor;

namespace {

// Indexes into a tile's eight arrays. The order is also the saved order: state writes the arrays
// by index and restore reads them back by position, so renumbering would break stored caches.
enum Field { keyWeight, keyScales, keyBiases, keyColumnScales, valueWeight, valueScales, valueBiases, valueColumnScales };

// Clearing the lowest set bit leaves zero only when a single bit was set: 64 & 63 is 0, but 96 &
// 95 is 64.
bool isPowerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }
bool supportedBits(int64_t b) { return b == 2 || b == 3 || b == 4 || b == 5 || b == 6 || b == 8; }
bool supportedTile(int64_t t) { return t == 32 || t == 64 || t == 128; }
bool isFloatType(Dtype t) { return t == float16 || t == bfloat16 || t == float32; }

// 65504 is the largest finite float16, so clipping first keeps the cast from producing infinities.
Array clipHalf(const Array& a) { return asType(clip(a, Array(-65504.0f), Array(65504.0f)), float16); }

// The floor of 0.001 keeps a constant row or column from giving log(0) in varianceNormalize; one
// step can therefore move a log factor by at most about 6.9 either way.
Array clippedStd(const Array& a, int axis) {
    Array s = tensor::std(a, axis, true, 1);
    return clip(maximum(s, Array(1e-8f)), Array(0.001f), Array(1000.0f));
}

// The request is the head dimension clamped to 32..128, so 16 asks for 32, 64 for 64 and 256 for
// 128. An empty result means no group size fits.
std::optional<int> valueGroupSize(int64_t dv) {
    const int requested = int(std::min<int64_t>(std::max<int64_t>(dv, 32), 128));
    return resolvedKVQuantizationGroupSize(requested, dv, dv);
}

// For paths that cannot go on without a group size; supportsVarianceNormalizedKVCache asks
// valueGroupSize instead and gets a plain false.
int validatedValueGroupSize(int64_t dv) {
    auto g = valueGroupSize(dv);
    if (!g)
        PELLUCOR_KV_FATAL("VarianceNormalizedKVCache requires value head dimension " + std::to_string(dv) +
                          " to be compatible with MLX quantization group sizes 32, 64, or 128.");
    return *g;
}

// Missing biases become zeros, so a tile has all eight arrays and later code needs no special
// case.
std::array<Array, 3> quantizeBalanced(const Array& x, int groupSize, int bits) {
    auto q = quantize(x, groupSize, bits, QuantizationMode::affine);
    return {q.weight, q.scales, q.biases ? *q.biases : zerosLike(q.scales)};
}

// Computes the eight arrays in one call, so a stored tile does not keep a growing chain of
// deferred work behind it.
void evaluate(const VarianceNormalizedKVTile& t) { eval(std::vector<Array>(t.arrays.begin(), t.arrays.end())); }

/// Tile i of a record (the arrays indexed at i on axis 2).
VarianceNormalizedKVTile tileAt(const VarianceNormalizedKVTile& record, int64_t i) {
    VarianceNormalizedKVTile t;
    for (size_t f = 0; f < 8; ++f) t.arrays[f] = squeeze(slice(record.arrays[f], 2, i, i + 1), 2);
    return t;
}

/// Tiles [a, b) of a record as a contiguous record.
VarianceNormalizedKVTile recordRange(const VarianceNormalizedKVTile& record, int64_t a, int64_t b) {
    VarianceNormalizedKVTile t;
    for (size_t f = 0; f < 8; ++f) t.arrays[f] = contiguous(slice(record.arrays[f], 2, a, b));
    return t;
}

// Undoes tileAt: separate tiles without a tile axis regain it as axis 2, in the order given. The
// list must not be empty.
VarianceNormalizedKVTile stackTiles(const std::vector<VarianceNormalizedKVTile>& tiles) {
    VarianceNormalizedKVTile t;
    for (size_t f = 0; f < 8; ++f) {
        std::vector<Array> parts;
        for (const auto& tile : tiles) parts.push_back(tile.arrays[f]);
        t.arrays[f] = contiguous(stack(parts, 2));
    }
    return t;
}

std::string shapeText(const Shape& s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(s[i]);
    }
    return out + "]";
}

const char* dtypeText(const std::optional<Dtype>& t) {
    if (!t) return "none";
    switch (*t) {
    case float16: return "float16";
    case bfloat16: return "bfloat16";
    default: return "float32";
    }
}

} // namespace

// Callers can ask this before building a cache, because the constructor never sees the head
// dimensions. Without it, a value dimension with no group size is only reported, fatally, when the
// first tile is compressed.
bool supportsVarianceNormalizedKVCache(int64_t keyHeadDim, int64_t valueHeadDim, int tileSize) {
    return supportedTile(tileSize) && isPowerOfTwo(keyHeadDim) && isPowerOfTwo(valueHeadDim) &&
           valueGroupSize(valueHeadDim).has_value();
}

// Both "none" and an unknown name give an empty result, so callers that must reject bad names
// compare with "none" first.
std::optional<Dtype> varianceNormalizedDType(const std::string& name) {
    if (name == "float16") return float16;
    if (name == "bfloat16") return bfloat16;
    if (name == "float32") return float32;
    return std::nullopt;
}

// Unsupported parameters are fatal here; restore checks the same sets beforehand so that bad file
// contents become an exception instead.
VarianceNormalizedKVCache::VarianceNormalizedKVCache(int tileSize, int keyBits, int valueBits, int sinkhornIterations)
    : tileSize_(tileSize), keyBits_(keyBits), valueBits_(valueBits), sinkhornIterations_(sinkhornIterations) {
    if (!supportedTile(tileSize) || !supportedBits(keyBits) || !supportedBits(valueBits) || sinkhornIterations < 1)
        PELLUCOR_KV_FATAL("VarianceNormalizedKVCache parameters outside the supported sets");
}

// Feeds the plain cache's contents through append, so tiles and tail come out as if the positions
// had arrived in one call.
std::shared_ptr<VarianceNormalizedKVCache> VarianceNormalizedKVCache::fromSimple(const KVCacheSimple& simple,
                                                                                 int tileSize, int keyBits,
                                                                                 int valueBits, int sinkhornIterations) {
    auto cache = std::make_shared<VarianceNormalizedKVCache>(tileSize, keyBits, valueBits, sinkhornIterations);
    const auto arrays = simple.innerState();
    // The arrays are cut to the offset so that only positions in use are converted. With no arrays
    // to convert, just the offset carries over.
    if (arrays.size() >= 2 && simple.offset() > 0)
        cache->append(firstPositions(arrays[0], simple.offset()), firstPositions(arrays[1], simple.offset()));
    else cache->offset_ = simple.offset();
    return cache;
}

// Counts tiles, not slabs: slabs of 32 and 4 with 2 pending tiles give 38.
int64_t VarianceNormalizedKVCache::tileCount() const {
    int64_t n = int64_t(pending_.size());
    for (const auto& s : slabs_) n += s.count;
    return n;
}

std::vector<int64_t> VarianceNormalizedKVCache::slabSizes() const {
    std::vector<int64_t> out;
    for (const auto& s : slabs_) out.push_back(s.count);
    return out;
}

// The code relies on this transform being its own inverse: it is applied once on the way in and
// once more on the way out. Widths that are not a power of two pass through unchanged both times,
// so the round trip still holds. Queries must go through it too, or their products with stored
// keys would be meaningless.
Array VarianceNormalizedKVCache::rotate(const Array& x) {
    if (x.size() == 0 || !isPowerOfTwo(x.shape(-1))) return x;
    return hadamardTransform(x);
}

// Measures how uneven the spread is over the last two axes, as the largest over smallest column
// deviation plus the same ratio for rows. A perfectly even matrix scores 2; column deviations of 1
// and 4 with equal rows score 4 + 1 = 5. The result keeps both axes at size 1, giving one number
// per tile.
Array VarianceNormalizedKVCache::varianceImbalance(const Array& a) {
    Array colStd = tensor::std(a, -2, true, 1);
    Array rowStd = tensor::std(a, -1, true, 1);
    Array colPart = divide(max(colStd, -1, true), maximum(min(colStd, -1, true), Array(1e-8f)));
    Array rowPart = divide(max(rowStd, -2, true), maximum(min(rowStd, -2, true), Array(1e-8f)));
    return add(colPart, rowPart);
}

// Finds column and row factors that even out the spread, alternating between the two, and returns
// the balanced matrix with both factors. The input equals balanced * column * row, which is what
// reconstruction and attention depend on. Factors are held as logs so that repeated corrections
// add up.
std::array<Array, 3> VarianceNormalizedKVCache::varianceNormalize(const Array& input, int iterations) {
    Array x = asType(input, float32);
    Shape colShape = x.shape(), rowShape = x.shape();
    colShape[colShape.size() - 2] = 1;
    rowShape.back() = 1;
    Array logCol = zeros(colShape), logRow = zeros(rowShape);
    Array col = exp(logCol), row = exp(logRow);
    Array bestCol = col, bestRow = row;
    // The untouched input, with all factors 1, is the first candidate, so balancing never returns
    // something that measures worse than no balancing.
    Array best = varianceImbalance(x);
    Array a = x;
    for (int i = 0; i < iterations; ++i) {
        // The accumulated log factor is bounded, which keeps each factor between about 0.74 and
        // 22026. Column factors therefore fit in float16 when stored.
        logCol = clip(add(logCol, log(clippedStd(a, -2))), Array(-0.3f), Array(10.0f));
        col = exp(logCol);
        // Rows are measured after the new column factors are applied. Dividing the original x each
        // time, rather than the last result, avoids piling up rounding error.
        Array b = divide(divide(x, col), row);
        logRow = clip(add(logRow, log(clippedStd(b, -1))), Array(-0.3f), Array(10.0f));
        row = exp(logRow);
        a = divide(divide(x, col), row);
        Array e = varianceImbalance(a);
        // The choice is made for each tile separately, since the measure has one value per tile.
        // Ties take the newer factors, and a NaN measure compares false and so is not accepted.
        Array accept = lessEqual(e, best);
        bestCol = where(accept, col, bestCol);
        bestRow = where(accept, row, bestRow);
        best = where(accept, e, best);
    }
    return {divide(divide(x, bestCol), bestRow), bestCol, bestRow};
}

// Compresses positions that form whole tiles into one record with the tile index on axis 2. Row
// factors are folded into the quantization scales and biases, as row * (w * s + b) = w * (row * s)
// + row * b; only column factors need arrays of their own.
VarianceNormalizedKVTile VarianceNormalizedKVCache::compressedHeadBatch(const Array& keys, const Array& values) const {
    const int64_t B = keys.shape(0), H = keys.shape(1), positions = keys.shape(2);
    const int64_t Dk = keys.shape(3), Dv = values.shape(3), T = tileSize_;
    const int64_t n = positions / T;
    if (n < 1 || positions % T != 0) PELLUCOR_KV_FATAL("VarianceNormalizedKVCache batch is not whole tiles");
    VarianceNormalizedKVTile t;
    // Keys are stored transposed, as [B, H, n, Dk, T], so a query times this matrix gives one
    // score per position. Quantization groups then run over the T positions of a tile, leaving one
    // scale per key dimension.
    Array kStack = swapAxes(reshape(keys, {B, H, n, T, Dk}), -1, -2);
    auto [kBal, kCol, kRow] = varianceNormalize(kStack, sinkhornIterations_);
    auto [kW, kS, kB] = quantizeBalanced(kBal, int(T), keyBits_);
    t.arrays[keyWeight] = kW;
    t.arrays[keyScales] = clipHalf(multiply(kS, kRow));
    t.arrays[keyBiases] = clipHalf(multiply(kB, kRow));
    t.arrays[keyColumnScales] = clipHalf(kCol);
    // Values stay as [B, H, n, T, Dv], since attention multiplies weights over the T positions
    // into them. Their groups run along the head dimension, so a row has Dv / gV scales that share
    // one row factor.
    Array vStack = reshape(values, {B, H, n, T, Dv});
    const int gV = validatedValueGroupSize(Dv);
    auto [vBal, vCol, vRow] = varianceNormalize(vStack, sinkhornIterations_);
    auto [vW, vS, vB] = quantizeBalanced(vBal, gV, valueBits_);
    t.arrays[valueWeight] = vW;
    t.arrays[valueScales] = clipHalf(multiply(vS, vRow));
    t.arrays[valueBiases] = clipHalf(multiply(vB, vRow));
    t.arrays[valueColumnScales] = clipHalf(vCol);
    return t;
}

// Same result as compressedHeadBatch, worked out at most four heads at a time to limit how much is
// computed at once; six heads become chunks [0, 4) and [4, 6).
VarianceNormalizedKVTile VarianceNormalizedKVCache::compressedBatch(const Array& keys, const Array& values) const {
    if (keys.shape(1) != values.shape(1)) PELLUCOR_KV_FATAL("VarianceNormalizedKVCache key and value head counts differ");
    const int64_t H = keys.shape(1);
    if (H <= 4) return compressedHeadBatch(keys, values);
    std::vector<VarianceNormalizedKVTile> chunks;
    for (int64_t h = 0; h < H; h += 4) {
        const int64_t end = std::min(H, h + 4);
        chunks.push_back(compressedHeadBatch(slice(keys, 1, h, end), slice(values, 1, h, end)));
        // Evaluated inside the loop, so each chunk is finished before work for the next four heads
        // is set up.
        evaluate(chunks.back());
    }
    VarianceNormalizedKVTile t;
    for (size_t f = 0; f < 8; ++f) {
        std::vector<Array> parts;
        for (const auto& c : chunks) parts.push_back(c.arrays[f]);
        t.arrays[f] = contiguous(concatenate(parts, 1));
    }
    evaluate(t);
    return t;
}

// Reverses the compression except for the rotation, which callers must undo themselves; trim wants
// the rotated form because the tail is kept that way. The result is approximate, and comes back as
// float32 when the element type is not known.
KeyValues VarianceNormalizedKVCache::reconstructedRotated(const VarianceNormalizedKVTile& tile) const {
    const auto& a = tile.arrays;
    Array keys = dequantize(a[keyWeight], asType(a[keyScales], float32), asType(a[keyBiases], float32), tileSize_,
                            keyBits_, QuantizationMode::affine, std::nullopt, float32);
    // Column factors run over positions here, so they are applied before the keys are turned back
    // to [B, H, T, Dk].
    keys = swapAxes(multiply(keys, asType(a[keyColumnScales], float32)), -1, -2);
    const int gV = validatedValueGroupSize(a[valueColumnScales].shape(-1));
    Array values = dequantize(a[valueWeight], asType(a[valueScales], float32), asType(a[valueBiases], float32), gV,
                              valueBits_, QuantizationMode::affine, std::nullopt, float32);
    values = multiply(values, asType(a[valueColumnScales], float32));
    return {asType(keys, keyDType_.value_or(float32)), asType(values, valueDType_.value_or(float32))};
}

// Every new position enters through here. The tail grows first and whole tiles are then taken from
// its front, so afterwards the tail is shorter than a tile or absent. With a tile size of 64 and
// 10 positions in the tail, 200 more make 210: three tiles take 192 and 18 remain.
void VarianceNormalizedKVCache::append(const Array& keys, const Array& values) {
    if (!isFloatType(keys.dtype()) || !isFloatType(values.dtype()))
        PELLUCOR_KV_FATAL("VarianceNormalizedKVCache takes float16, bfloat16 or float32 keys and values");
    // The first call fixes the element types, even when it brings no positions.
    if (!keyDType_) keyDType_ = keys.dtype();
    if (!valueDType_) valueDType_ = values.dtype();
    if (*keyDType_ != keys.dtype() || *valueDType_ != values.dtype())
        PELLUCOR_KV_FATAL("VarianceNormalizedKVCache keys and values changed their element type");
    // No positions, no tail: an empty one would be saved with a tail length of 0 beside two tail
    // arrays, which no file reader takes back.
    if (keys.shape(2) == 0) return;
    // Rotation comes before storage, so tail and tiles share the same space and one rotated query
    // serves both.
    Array k = rotate(keys), v = rotate(values);
    tailKeys_ = tailKeys_ ? concatenate({*tailKeys_, k}, 2) : k;
    tailValues_ = tailValues_ ? concatenate({*tailValues_, v}, 2) : v;
    offset_ += keys.shape(2);
    while (tailKeys_ && tailKeys_->shape(2) >= tileSize_) {
        const int64_t length = tailKeys_->shape(2);
        // At most 32 tiles are compressed per pass, and the loop takes care of a longer tail.
        const int64_t n = std::min<int64_t>(length / tileSize_, 32);
        const int64_t m = n * tileSize_;
        auto batch = compressedBatch(firstPositions(*tailKeys_, m), firstPositions(*tailValues_, m));
        addBatch(batch, n);
        if (m == length) {
            tailKeys_.reset();
            tailValues_.reset();
        } else {
            tailKeys_ = contiguous(positionRange(*tailKeys_, m, length));
            tailValues_ = contiguous(positionRange(*tailValues_, m, length));
        }
    }
}

// Files new tiles in position order: first top up the pending ones, then cut slabs of four
// straight from the batch, then leave up to three pending. With 3 pending and 6 new tiles, one
// completes a slab, four form the next and one stays pending.
void VarianceNormalizedKVCache::addBatch(const VarianceNormalizedKVTile& batch, int64_t count) {
    int64_t i = 0;
    // Older pending tiles must be completed first; cutting slabs from the batch before that would
    // put newer positions ahead of them. The loop also ends once a full group empties the list.
    while (!pending_.empty() && i < count) {
        pending_.push_back(tileAt(batch, i));
        if (pending_.size() == 4) {
            Slab slab{stackTiles(pending_), 4};
            evaluate(slab.records);
            pending_.clear();
            addSlab(std::move(slab));
        }
        ++i;
    }
    while (i + 4 <= count) {
        Slab slab{recordRange(batch, i, i + 4), 4};
        evaluate(slab.records);
        addSlab(std::move(slab));
        i += 4;
    }
    if (i < count) {
        auto rest = recordRange(batch, i, count);
        evaluate(rest);
        for (int64_t j = 0; j < count - i; ++j) pending_.push_back(tileAt(rest, j));
    }
}

// Merges the last eight slabs whenever they have equal counts, so eight slabs of 4 become one of
// 32 and eight of those one of 256. The loop repeats because a merge can complete the next larger
// group. This keeps the slab list, and so the number of attention products, small as the cache
// grows.
void VarianceNormalizedKVCache::addSlab(Slab slab) {
    slabs_.push_back(std::move(slab));
    while (slabs_.size() >= 8) {
        const size_t first = slabs_.size() - 8;
        const int64_t c = slabs_[first].count;
        bool same = true;
        for (size_t j = first; j < slabs_.size(); ++j) same = same && slabs_[j].count == c;
        if (!same) break;
        VarianceNormalizedKVTile merged;
        for (size_t f = 0; f < 8; ++f) {
            std::vector<Array> parts;
            for (size_t j = first; j < slabs_.size(); ++j) parts.push_back(slabs_[j].records.arrays[f]);
            // Joined oldest first along the tile axis, so position order inside the merged slab is
            // kept.
            merged.arrays[f] = contiguous(concatenate(parts, 2));
        }
        evaluate(merged);
        slabs_.resize(first);
        slabs_.push_back(Slab{merged, 8 * c});
    }
}

// Replaces the stored tiles and regroups them by the same rule of four as addBatch. The tail and
// offset are left alone, so callers must bring those into line.
void VarianceNormalizedKVCache::installTiles(const std::vector<VarianceNormalizedKVTile>& tiles) {
    slabs_.clear();
    pending_.clear();
    size_t i = 0;
    for (; i + 4 <= tiles.size(); i += 4) {
        Slab slab{stackTiles({tiles[i], tiles[i + 1], tiles[i + 2], tiles[i + 3]}), 4};
        evaluate(slab.records);
        addSlab(std::move(slab));
    }
    for (; i < tiles.size(); ++i) pending_.push_back(tiles[i]);
}

// Lists tiles oldest first, whatever the slab grouping: pending tiles are newer than those in
// slabs.
std::vector<VarianceNormalizedKVTile> VarianceNormalizedKVCache::listTiles() const {
    std::vector<VarianceNormalizedKVTile> out;
    for (const auto& s : slabs_)
        for (int64_t i = 0; i < s.count; ++i) out.push_back(tileAt(s.records, i));
    for (const auto& t : pending_) out.push_back(t);
    return out;
}

// Rebuilds plain keys and values for all positions, undoing the rotation. Tile positions carry
// quantization error, while the tail never went through quantization unless trim rebuilt it from a
// tile. Empty when there are neither tiles nor a tail.
std::optional<KeyValues> VarianceNormalizedKVCache::materializedState() const {
    std::vector<Array> keys, values;
    for (const auto& tile : listTiles()) {
        auto [k, v] = reconstructedRotated(tile);
        keys.push_back(rotate(k));
        values.push_back(rotate(v));
    }
    if (tailKeys_ && tailValues_) {
        keys.push_back(rotate(*tailKeys_));
        values.push_back(rotate(*tailValues_));
    }
    if (keys.empty()) return std::nullopt;
    return KeyValues{concatenate(keys, 2), concatenate(values, 2)};
}

// Returns the whole history, not just the new positions; new ones that completed a tile already
// come back in their approximate form. The inputs are handed back only when the cache holds no
// arrays.
KeyValues VarianceNormalizedKVCache::update(const Array& keys, const Array& values) {
    append(keys, values);
    if (auto m = materializedState()) return *m;
    return {keys, values};
}

// Together with a following attend this does the same as updateAndAttend.
void VarianceNormalizedKVCache::updateForAttention(const Array& keys, const Array& values) { append(keys, values); }

Array VarianceNormalizedKVCache::attend(const Array& queries, float scale, const MaskMode& mask,
                                        const std::optional<Array>& sinks) {
    return quantizedRotatedAttention(queries, scale, mask, sinks);
}

Array VarianceNormalizedKVCache::updateAndAttend(const Array& queries, const Array& keys, const Array& values,
                                                 float scale, const MaskMode& mask, const std::optional<Array>& sinks) {
    append(keys, values);
    return quantizedRotatedAttention(queries, scale, mask, sinks);
}

// Computes attention without rebuilding keys or values. Scores are taken per slab, per pending
// tile and for the tail, joined for a single softmax, and the weights are split again to sum each
// segment's values. Rotating both queries and keys leaves their dot products unchanged, so only
// the final output has to be rotated back.
Array VarianceNormalizedKVCache::quantizedRotatedAttention(const Array& queries, float scale, const MaskMode& mask,
                                                           const std::optional<Array>& sinks) const {
    if (offset_ <= 0 || (slabs_.empty() && pending_.empty() && !tailKeys_))
        throw KVCacheError("VarianceNormalizedKVCache holds no positions to attend over");
    const int64_t B = queries.shape(0), Hq = queries.shape(1), L = queries.shape(2), D = queries.shape(3);
    // The head count comes from whichever store has data; the tail, slabs or pending tiles may
    // each be missing.
    const int64_t H = tailKeys_ ? tailKeys_->shape(1)
                                : (slabs_.empty() ? pending_.front().arrays[0].shape(1) : slabs_.front().records.arrays[0].shape(1));
    if (H == 0 || Hq % H != 0) throw KVCacheError("VarianceNormalizedKVCache queries do not match the cached heads");
    // Query heads per cached head: 32 query heads over 8 cached heads give 4. Query heads sharing
    // a cached head must be adjacent for the reshapes below to group them correctly.
    const int64_t G = Hq / H;
    const int64_t T = tileSize_;
    // Zero is returned only when there are no tiles, in which case no quantized value product uses
    // it.
    const int gV = [&] {
        const auto& a = slabs_.empty() ? (pending_.empty() ? std::optional<Array>() : pending_.front().arrays[valueColumnScales])
                                       : std::optional<Array>(slabs_.front().records.arrays[valueColumnScales]);
        return a ? validatedValueGroupSize(a->shape(-1)) : 0;
    }();
    Array qr = asType(rotate(queries), float32);
    auto qmm = [&](const Array& x, const Array& w, const Array& s, const Array& b, int group, int bits) {
        return quantizedMatmul(x, w, asType(s, float32), asType(b, float32), false, group, bits, QuantizationMode::affine);
    };

    std::vector<Array> scoreParts;
    std::vector<int64_t> lengths;
    for (const auto& slab : slabs_) {
        const auto& r = slab.records.arrays;
        const int64_t n = slab.count;
        Array s;
        if (G < 2) {
            s = qmm(expandDims(qr, 2), r[keyWeight], r[keyScales], r[keyBiases], int(T), keyBits_);  // [B,H,n,L,T]
            // Row factors are already inside the quantization scales, so multiplying each
            // position's score by its column factor completes the key product.
            s = multiply(multiply(s, asType(r[keyColumnScales], float32)), Array(scale));
            // Moves the tile axis next to the positions before flattening, so scores run in
            // position order; 4 tiles of 64 give a last axis of 256.
            s = reshape(transpose(s, {0, 1, 3, 2, 4}), {B, Hq, L, n * T});
        } else {
            // The axis of size 1 broadcasts over the slab's tiles, and the matching axis added to
            // the records broadcasts over the query heads in a group, so cached heads are not
            // repeated.
            Array q = expandDims(reshape(qr, {B, H, G, L, D}), 2);  // [B,H,1,G,L,D]
            s = qmm(q, expandDims(r[keyWeight], 3), expandDims(r[keyScales], 3), expandDims(r[keyBiases], 3), int(T),
                    keyBits_);  // [B,H,n,G,L,T]
            s = multiply(multiply(s, asType(expandDims(r[keyColumnScales], 3), float32)), Array(scale));
            s = reshape(transpose(s, {0, 1, 3, 4, 2, 5}), {B, Hq, L, n * T});
        }
        scoreParts.push_back(s);
        lengths.push_back(n * T);
    }
    for (const auto& tile : pending_) {
        const auto& r = tile.arrays;
        Array s;
        if (G < 2) {
            s = qmm(qr, r[keyWeight], r[keyScales], r[keyBiases], int(T), keyBits_);
            s = multiply(multiply(s, asType(r[keyColumnScales], float32)), Array(scale));
        } else {
            Array q = reshape(qr, {B, H, G, L, D});
            s = qmm(q, expandDims(r[keyWeight], -3), expandDims(r[keyScales], -3), expandDims(r[keyBiases], -3), int(T),
                    keyBits_);
            s = multiply(multiply(s, asType(expandDims(r[keyColumnScales], -3), float32)), Array(scale));
            s = reshape(s, {B, Hq, L, T});
        }
        scoreParts.push_back(s);
        lengths.push_back(T);
    }
    if (tailKeys_) {
        scoreParts.push_back(asType(attentionScores(qr, asType(*tailKeys_, float32), scale), float32));
        lengths.push_back(tailKeys_->shape(2));
    }
    // Joined in storage order, which is position order, so the last axis lines up with the mask.
    Array scores = scoreParts.size() == 1 ? scoreParts[0] : concatenate(scoreParts, -1);
    scores = applyAttentionMask(scores, mask);
    // The softmax needs the scores of all segments at once; normalizing each segment alone would
    // give every one a full share of weight.
    Array p = softmaxWithSinks(scores, sinks, true);

    std::optional<Array> out;
    int64_t start = 0;
    // Each segment yields a partial weighted sum over its own positions, and adding them gives the
    // sum over the whole cache.
    auto addPart = [&](const Array& part) { out = out ? add(*out, part) : part; };
    size_t part = 0;
    for (const auto& slab : slabs_) {
        const auto& r = slab.records.arrays;
        const int64_t n = slab.count;
        // Picks this segment's weights; the value loops must visit segments in the same order as
        // the score loops for start to be right.
        Array w = slice(p, 3, start, start + lengths[part]);
        Array v;
        if (G < 2) {
            // Reverses the flattening done for scores, giving every tile its own weight matrix of
            // shape [L, T].
            w = transpose(reshape(w, {B, Hq, L, n, T}), {0, 1, 3, 2, 4});
            v = qmm(w, r[valueWeight], r[valueScales], r[valueBiases], gV, valueBits_);
            // Each tile has its own column factors, so they are applied before the tiles are
            // summed away.
            v = sum(multiply(v, asType(r[valueColumnScales], float32)), 2);
        } else {
            w = transpose(reshape(w, {B, H, G, L, n, T}), {0, 1, 4, 2, 3, 5});
            v = qmm(w, expandDims(r[valueWeight], 3), expandDims(r[valueScales], 3), expandDims(r[valueBiases], 3), gV,
                    valueBits_);
            v = sum(multiply(v, asType(expandDims(r[valueColumnScales], 3), float32)), 2);
            v = reshape(v, {B, Hq, L, v.shape(-1)});
        }
        addPart(v);
        start += lengths[part++];
    }
    for (const auto& tile : pending_) {
        const auto& r = tile.arrays;
        Array w = slice(p, 3, start, start + T);
        Array v;
        if (G < 2) {
            v = multiply(qmm(w, r[valueWeight], r[valueScales], r[valueBiases], gV, valueBits_),
                         asType(r[valueColumnScales], float32));
        } else {
            w = reshape(w, {B, H, G, L, T});
            v = qmm(w, expandDims(r[valueWeight], -3), expandDims(r[valueScales], -3), expandDims(r[valueBiases], -3), gV,
                    valueBits_);
            v = multiply(v, asType(expandDims(r[valueColumnScales], -3), float32));
            v = reshape(v, {B, Hq, L, v.shape(-1)});
        }
        addPart(v);
        start += T;
        ++part;
    }
    if (tailValues_) {
        Array w = slice(p, 3, start, start + tailValues_->shape(2));
        addPart(asType(attentionValues(w, asType(*tailValues_, float32), Hq), float32));
    }
    // The check at the top means at least one segment was added, so out has a value here.
    return asType(rotate(*out), queries.dtype());
}

// Returns the arrays as they are held, with slabs whole; state splits them into tiles for saving.
std::vector<Array> VarianceNormalizedKVCache::innerState() const {
    std::vector<Array> out;
    for (const auto& s : slabs_) out.insert(out.end(), s.records.arrays.begin(), s.records.arrays.end());
    for (const auto& t : pending_) out.insert(out.end(), t.arrays.begin(), t.arrays.end());
    if (tailKeys_) out.push_back(*tailKeys_);
    if (tailValues_) out.push_back(*tailValues_);
    return out;
}

// True while adding that many positions would still leave the tail short of a tile, so none of
// them would be quantized and trimming them again loses nothing. With a tile size of 64 and a tail
// of 10, 53 passes and 54 does not.
bool VarianceNormalizedKVCache::isTrimmable(int64_t after) const {
    if (after < 0) return false;
    return after + tailLength() < tileSize_;
}

// Drops up to n of the newest positions and returns how many went. With a tile size of 32 and
// offset 100 (three tiles and a tail of 4), trimming 10 leaves 90: t is 2 and r is 26, so tiles 0
// and 1 stay and the first 26 positions of tile 2 become the tail.
int64_t VarianceNormalizedKVCache::trim(int64_t n) {
    if (n <= 0 || offset_ <= 0) return 0;
    const int64_t k = std::min(n, offset_);
    const int64_t newOffset = offset_ - k;
    const int64_t r = newOffset % tileSize_, t = newOffset / tileSize_;
    const int64_t tiles = tileCount();
    if (r > 0 && t < tiles) {
        // The cut falls inside a tile, which can't be stored partly filled, so its kept positions
        // go back to the tail, still rotated. This must happen before installTiles discards that
        // tile. The old tail lay wholly after the cut and is replaced.
        auto [keys, values] = reconstructedRotated(listTiles()[size_t(t)]);
        tailKeys_ = contiguous(firstPositions(keys, r));
        tailValues_ = contiguous(firstPositions(values, r));
    } else if (r > 0) {
        // The cut lies in the tail; a cache converted from an empty plain cache keeps its offset
        // with no tail at all, and then there is nothing to keep.
        if (tailKeys_ && tailValues_) {
            tailKeys_ = contiguous(firstPositions(*tailKeys_, r));
            tailValues_ = contiguous(firstPositions(*tailValues_, r));
        }
    } else {
        tailKeys_.reset();
        tailValues_.reset();
    }
    if (t < tiles) {
        auto all = listTiles();
        installTiles({all.begin(), all.begin() + t});
    }
    // Counts read from metadata describe the layout before the cut; left in place they would
    // mislead a later setState.
    restoredTileCount_.reset();
    restoredTailLength_.reset();
    offset_ = newOffset;
    return k;
}

std::string VarianceNormalizedKVCache::debugDescription() const {
    return std::string(staticTypeName) + " offset: " + std::to_string(offset_) + ", tileSize: " +
           std::to_string(tileSize_) + ", keyBits: " + std::to_string(keyBits_) + ", valueBits: " +
           std::to_string(valueBits_) + ", tiles: " + std::to_string(tileCount()) + ", slabs: " +
           std::to_string(slabs_.size()) + ", pending: " + std::to_string(pending_.size()) + ", tail: " +
           (tailKeys_ ? shapeText(tailKeys_->shape()) : std::string("-"));
}

// ---- Persistence ----------------------------------------------------------------------------

std::vector<Array> VarianceNormalizedKVCache::state() const {
    // Writes eight arrays per tile, then the two tail arrays. Slab grouping is not saved, since
    // installTiles rebuilds it.
    std::vector<Array> out;
    for (const auto& tile : listTiles()) out.insert(out.end(), tile.arrays.begin(), tile.arrays.end());
    if (tailKeys_ && tailValues_) {
        out.push_back(*tailKeys_);
        out.push_back(*tailValues_);
    }
    return out;
}

// The first seven values have the same places as in the 7-value form that setMetaState and restore
// also accept. A format version and the two element types follow, with "none" for a type not yet
// known.
std::vector<std::string> VarianceNormalizedKVCache::metaState() const {
    return {std::to_string(tileSize_),       std::to_string(offset_),      std::to_string(keyBits_),
            std::to_string(valueBits_),      std::to_string(sinkhornIterations_), std::to_string(tileCount()),
            std::to_string(tailLength()),    "1",                          dtypeText(keyDType_),
            dtypeText(valueDType_)};
}

// Only the offset, counts and element types are taken from here. Tile size, bit widths and
// iterations come from the constructor, so the object must have been built with matching ones.
void VarianceNormalizedKVCache::setMetaState(const std::vector<std::string>& meta) {
    if (meta.size() != 7 && meta.size() != 10)
        PELLUCOR_KV_FATAL("VarianceNormalizedKVCache metaState must have 7 or 10 values");
    auto offset = parseDecimalInteger(meta[1]), tiles = parseDecimalInteger(meta[5]), tail = parseDecimalInteger(meta[6]);
    if (!offset || !tiles || !tail) PELLUCOR_KV_FATAL("Failed to parse VarianceNormalizedKVCache metaState");
    offset_ = *offset;
    restoredTileCount_ = *tiles;
    restoredTailLength_ = *tail;
    if (meta.size() == 7) {
        // The short form has no element types; setState takes them from the tail if there is one,
        // otherwise the next append sets them.
        keyDType_.reset();
        valueDType_.reset();
        return;
    }
    auto version = parseDecimalInteger(meta[7]);
    if (!version || *version != 1) PELLUCOR_KV_FATAL("Unsupported VarianceNormalizedKVCache metadata version");
    for (size_t i : {size_t(8), size_t(9)})
        if (meta[i] != "none" && !varianceNormalizedDType(meta[i]))
            PELLUCOR_KV_FATAL("Invalid VarianceNormalizedKVCache dtype metadata");
    keyDType_ = varianceNormalizedDType(meta[8]);
    valueDType_ = varianceNormalizedDType(meta[9]);
}

// Rebuilds tiles and tail from a flat list, using the counts left by setMetaState. Without those
// counts the list is read as eight arrays per tile and no tail.
void VarianceNormalizedKVCache::setState(const std::vector<Array>& state) {
    const int64_t count = int64_t(state.size());
    const int64_t tiles = restoredTileCount_.value_or(count / 8);
    const int64_t tailArrays = restoredTailLength_ && *restoredTailLength_ > 0 ? 2 : 0;
    // Tells the two layouts apart by array count: for 3 tiles and a tail, 32 arrays mean ten per
    // tile and 26 mean eight.
    const bool legacy = tiles * 10 == count - tailArrays && tiles > 0;
    const int64_t per = legacy ? 10 : 8;
    std::vector<VarianceNormalizedKVTile> list;
    size_t next = 0;
    for (int64_t i = 0; i < tiles; ++i) {
        if (int64_t(next) + per > count) PELLUCOR_KV_FATAL("VarianceNormalizedKVCache state is missing tile arrays");
        VarianceNormalizedKVTile t;
        if (legacy) {
            const Array* a = &state[next];
            // The ten-array layout keeps row factors apart at positions 4 and 9. Folding them into
            // scales and biases gives the same form that compressedHeadBatch produces.
            t.arrays = {a[0], multiply(a[1], a[4]), multiply(a[2], a[4]), a[3],
                        a[5], multiply(a[6], a[9]), multiply(a[7], a[9]), a[8]};
            // Stored in half precision like the current layout.
            for (int f : {1, 2, 5, 6}) t.arrays[size_t(f)] = clipHalf(t.arrays[size_t(f)]);
        } else {
            for (size_t f = 0; f < 8; ++f) t.arrays[f] = state[next + f];
        }
        next += size_t(per);
        list.push_back(t);
    }
    installTiles(list);
    if (!restoredTailLength_ || *restoredTailLength_ <= 0) {
        tailKeys_.reset();
        tailValues_.reset();
        return;
    }
    if (next + 2 > state.size()) PELLUCOR_KV_FATAL("VarianceNormalizedKVCache state is missing tail arrays");
    tailKeys_ = state[next];
    tailValues_ = state[next + 1];
    // The tail's real element types take precedence over whatever the metadata said.
    keyDType_ = tailKeys_->dtype();
    valueDType_ = tailValues_->dtype();
}

// Builds a cache from saved data, checking everything first and throwing KVCacheError on a
// mismatch. The constructor, setMetaState and setState treat bad input as fatal, so they are
// called only once the checks have passed.
KVCachePtr VarianceNormalizedKVCache::restore(const std::vector<Array>& state, const std::vector<std::string>& meta) {
    if (meta.size() != 7 && meta.size() != 10)
        throw KVCacheError(
            "Corrupt prompt cache: VarianceNormalizedKVCache metadata must contain 7 legacy or 10 versioned values.");
    auto v = promptCacheIntegers({meta.begin(), meta.begin() + 7}, staticTypeName);
    const int64_t tileSize = v[0], offset = v[1], keyBits = v[2], valueBits = v[3], iterations = v[4], tileCount = v[5],
                  tailLength = v[6];
    const KVCacheError badMeta("Corrupt prompt cache: invalid VarianceNormalizedKVCache metadata.");
    if (!supportedBits(keyBits) || !supportedBits(valueBits) || !supportedTile(tileSize) || iterations < 1 ||
        offset < 0 || tileCount < 0 || tailLength < 0 || tailLength >= tileSize)
        throw badMeta;
    if (meta.size() == 10) {
        if (meta[7] != "1") throw badMeta;
        for (size_t i : {size_t(8), size_t(9)})
            if (meta[i] != "none" && !varianceNormalizedDType(meta[i])) throw badMeta;
    }
    const KVCacheError badState("Corrupt prompt cache: invalid VarianceNormalizedKVCache state.");
    const int64_t tailArrays = tailLength > 0 ? 2 : 0;
    const int64_t count = int64_t(state.size());
    if (count < tailArrays) throw badState;
    const int64_t tileArrays = count - tailArrays;
    int64_t expected;
    // These counts come from stored data, so the product is checked for overflow. Passing also
    // means tileCount * 10 below can't overflow, as the tile size is at least 32.
    if (__builtin_mul_overflow(tileCount, tileSize, &expected) || __builtin_add_overflow(expected, tailLength, &expected))
        throw badState;
    // With 3 tiles and a tail, 26 or 32 arrays are accepted; with no tiles, nothing but the tail
    // arrays may be present.
    if (tileCount > 0 ? (tileArrays != tileCount * 8 && tileArrays != tileCount * 10) : tileArrays != 0) throw badState;
    if (offset != expected) throw badState;
    // Four axes are required up front because the checks below read shapes up to index 3.
    for (const auto& a : state)
        if (!a.valid() || a.ndim() != 4) throw badState;
    // Beyond the stored counts, every tile must have the shapes the attention products read, so a
    // damaged file is refused here instead of failing inside a later step.
    const bool legacy = tileCount > 0 && tileArrays == tileCount * 10;
    const int64_t per = legacy ? 10 : 8;
    std::optional<int64_t> B, H, Dk, Dv;
    // The first call for a dimension records it and later calls must match, so all tiles and the
    // tail share one batch size, head count and pair of head dimensions.
    auto agree = [&](std::optional<int64_t>& slot, int64_t value) {
        if (!slot) slot = value;
        return *slot == value;
    };
    for (int64_t i = 0; i < tileCount; ++i) {
        const Array* a = &state[size_t(i * per)];
        const Array& kW = a[0];
        const Array& kS = a[1];
        const Array& kB = a[2];
        const Array& kC = a[3];
        const Array& vW = a[legacy ? 5 : 4];
        const Array& vS = a[legacy ? 6 : 5];
        const Array& vB = a[legacy ? 7 : 6];
        const Array& vC = a[legacy ? 8 : 7];
        if (!agree(B, kW.shape(0)) || !agree(H, kW.shape(1)) || !agree(Dk, kW.shape(2)) || !agree(Dv, vC.shape(3)))
            throw badState;
        auto g = valueGroupSize(*Dv);
        if (!g || *Dv % *g != 0 || kW.dtype() != uint32 || vW.dtype() != uint32) throw badState;
        // Quantized weights are packed into 32-bit words, so 64 positions at 4 bits take 64 * 4 /
        // 32 = 8 words per row. Key rows have a single scale because their group is the whole
        // tile.
        if (kW.shape() != Shape{*B, *H, *Dk, tileSize * keyBits / 32} || kS.shape() != Shape{*B, *H, *Dk, 1} ||
            kB.shape() != kS.shape() || kC.shape() != Shape{*B, *H, 1, tileSize} ||
            vW.shape() != Shape{*B, *H, tileSize, *Dv * valueBits / 32} || vS.shape() != Shape{*B, *H, tileSize, *Dv / *g} ||
            vB.shape() != vS.shape() || vC.shape() != Shape{*B, *H, 1, *Dv})
            throw badState;
        for (const Array* f : {&kS, &kB, &kC, &vS, &vB, &vC})
            if (!isFloatType(f->dtype())) throw badState;
        if (legacy && (!isFloatType(a[4].dtype()) || !isFloatType(a[9].dtype()))) throw badState;
    }
    if (tailArrays) {
        const Array& tk = state[size_t(tileArrays)];
        const Array& tv = state[size_t(tileArrays + 1)];
        // Without tiles, the tail is the first to set the dimensions. The agree calls come before
        // the dereferences of B and H, which would otherwise be empty in that case.
        if (!isFloatType(tk.dtype()) || !isFloatType(tv.dtype()) || tk.shape(2) != tailLength ||
            tv.shape(2) != tailLength || !agree(B, tk.shape(0)) || !agree(H, tk.shape(1)) || !agree(Dk, tk.shape(3)) ||
            !agree(Dv, tv.shape(3)) || tv.shape(0) != *B || tv.shape(1) != *H)
            throw badState;
    }
    auto cache = std::make_shared<VarianceNormalizedKVCache>(int(tileSize), int(keyBits), int(valueBits), int(iterations));
    cache->setMetaState(meta);
    cache->setState(state);
    return cache;
}

// Goes through the saved form, with each array copied, so the new cache regroups its own tiles.
// The metadata also carries over an offset that has no arrays behind it.
KVCachePtr VarianceNormalizedKVCache::copy() const {
    auto c = std::make_shared<VarianceNormalizedKVCache>(tileSize_, keyBits_, valueBits_, sinkhornIterations_);
    c->setMetaState(metaState());
    std::vector<Array> s;
    for (const auto& a : state()) s.push_back(tensor::copy(a));
    c->setState(s);
    return c;
}

} // namespace pellucor
