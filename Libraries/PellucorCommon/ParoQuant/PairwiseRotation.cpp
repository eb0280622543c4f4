/*
 * Scales the channels of each row and rotates them in pairs, group by group, through a custom
 * kernel. PairwiseRotation owns the parameters, and prepareDerivedRotationState turns them into
 * the cosines, sines, packed pairs and flat scales that the kernel reads. That step must run after
 * the parameters change and before rotate, which uses the derived arrays alone. rotateRows
 * flattens the input to rows, and dispatchPairwiseRotation checks the geometry, finds the kernel
 * and runs it.
 */
#include "PellucorCommon/ParoQuant/PairwiseRotation.h"

#include "Tensor/CustomKernel.h"
#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

namespace pellucor {

using namespace tensor;

namespace {

[[noreturn]] void rotationFatal(const std::string& message) {
    std::fprintf(stderr, "Fatal error in PellucorCommon/PairwiseRotation: %s\n", message.c_str());
    std::abort();
}

template <typename T> float load(const T* p, int64_t i) { return float(p[i]); }
// The 16-bit types convert through their stored bits, so the kernel body can work in float for
// every T.
template <> float load(const Half* p, int64_t i) { return halfToFloat(p[i].bits); }
template <> float load(const BFloat16* p, int64_t i) { return bfloat16ToFloat(p[i].bits); }
template <typename T> void store(T* p, int64_t i, float v) { p[i] = T(v); }
template <> void store(Half* p, int64_t i, float v) { p[i].bits = floatToHalf(v); }
template <> void store(BFloat16* p, int64_t i, float v) { p[i].bits = floatToBfloat16(v); }

/// One (row, group) at a time: scale, then every round of disjoint pair rotations in float32.
template <typename T> void rotateKernel(fast::KernelContext& ctx) {
    const int32_t* params = ctx.input("params").data<int32_t>();
    const int64_t rows = params[0], dims = params[1], krot = params[2], gs = params[3];
    const T* x = ctx.input("x").data<T>();
    const int32_t* pairs = ctx.input("packed_pairs").data<int32_t>();
    const float* cosT = ctx.input("cos_theta").data<float>();
    const float* sinT = ctx.input("sin_theta").data<float>();
    const float* scales = ctx.input("channel_scales").data<float>();
    T* out = ctx.output("out").mutableData<T>();
    const int64_t groups = dims / gs, halfGs = gs / 2, halfDims = dims / 2;
    // Each item writes only its own gs channels of out, so items can run in parallel without
    // locking. The scratch vector v belongs to one range and is refilled for each item.
    parallelFor(rows * groups, 8, [&](int64_t begin, int64_t end) {
        std::vector<float> v(static_cast<size_t>(gs));
        for (int64_t item = begin; item < end; ++item) {
            const int64_t row = item / groups, g = item % groups;
            const int64_t base = row * dims + g * gs;
            for (int64_t c = 0; c < gs; ++c) v[size_t(c)] = load(x, base + c) * scales[g * gs + c];
            for (int64_t k = 0; k < krot; ++k)
                for (int64_t p = 0; p < halfGs; ++p) {
                    // The tables are laid out by round, then group, then pair. With dims 256 and
                    // gs 128, round 1, group 1, pair 3 is at 128 + 64 + 3 = 195.
                    const int64_t idx = k * halfDims + g * halfGs + p;
                    // The unsigned type makes the right shift fill with zeros, so j is the plain
                    // upper half.
                    const uint32_t packed = uint32_t(pairs[idx]);
                    const int64_t i = packed & 0xFFFFu, j = packed >> 16;
                    if (i >= gs || j >= gs) continue;  // never produced by packPairs of valid pairs
                    const float c = cosT[idx], s = sinT[idx];
                    // Both old values are read before either is written, since each result needs
                    // both. With c = 0 and s = 1, the pair (2, 3) becomes (3, -2).
                    const float a = v[size_t(i)], b = v[size_t(j)];
                    v[size_t(i)] = a * c + b * s;
                    v[size_t(j)] = b * c - a * s;
                }
            // Conversion to T happens once, after the last round, so 16-bit outputs do not collect
            // a rounding error from each round.
            for (int64_t c = 0; c < gs; ++c) store(out, base + c, v[size_t(c)]);
        }
    });
}

// Also acts as the dtype check, because the kernel name cannot be built for any other type.
const char* elementTypeName(Dtype t) {
    switch (t) {
    case float16: return "half";
    case float32: return "float";
    case bfloat16: return "bfloat16_t";
    default: rotationFatal("pairwise rotation takes float16, float32 or bfloat16 inputs");
    }
}

} // namespace

// Returns a message for the first broken rule, or nullopt. groupSize is checked before it is used
// as a divisor, and its limit of 2048 keeps every index within a group inside the 16 bits that
// packPairs gives it.
std::optional<std::string> rotationGeometryProblem(int64_t dims, int64_t groupSize, int64_t krot) {
    if (krot < 1) return "krot must be >= 1 (got " + std::to_string(krot) + ")";
    if (groupSize < 2 || groupSize % 2 != 0) return "groupSize must be even and >= 2 (got " + std::to_string(groupSize) + ")";
    if (groupSize > 2048) return "groupSize must be <= 2048 (got " + std::to_string(groupSize) + ")";
    if (dims < groupSize || dims % groupSize != 0)
        return "dims must be a positive multiple of groupSize (got dims " + std::to_string(dims) + ", groupSize " +
               std::to_string(groupSize) + ")";
    return std::nullopt;
}

// The initial state leaves x unchanged: unit scales, cosine 1 and sine 0, with all pairs (0, 0).
RotationDerivedState::RotationDerivedState(int64_t dims, int64_t krot)
    : cosTheta(ones({krot, dims / 2}, float32)), sinTheta(zeros({krot, dims / 2}, float32)),
      packedPairs(zeros({krot, dims / 2}, int32)), scalesFlat(ones({dims}, float32)) {}

// Each row of pairs alternates first and second channel, numbered within the group. The first goes
// in the low 16 bits and the second in the high ones, so (5, 9) becomes 9 · 65536 + 5 = 589829.
// The result is [krot, dims / 2], in the order the kernel indexes.
Array packPairs(const Array& pairs, int64_t groupSize) {
    const int64_t krot = pairs.shape(0), dims = pairs.shape(1);
    Array p = asType(reshape(pairs, {krot, dims / groupSize, groupSize}), int32);
    Array first = slice(p, {0, 0, 0}, p.shape(), {1, 1, 2});
    Array second = slice(p, {0, 0, 1}, p.shape(), {1, 1, 2});
    // Without the mask, the sign bits of a negative first index would overwrite the second.
    Array packed = bitwiseOr(bitwiseAnd(first, Array(0xFFFF, int32)), leftShift(second, Array(16, int32)));
    return reshape(packed, {krot, -1});
}

std::string pairwiseRotationKernelName(int rowsPerTile, int64_t groupSize, int64_t krot, Dtype dtype) {
    const std::string type = elementTypeName(dtype);
    // The short form can omit the group size because it is used for 128 alone; all other sizes are
    // spelled out, so names stay distinct.
    if (groupSize == 128)
        return "paro_rotate_r" + std::to_string(rowsPerTile) + "_k" + std::to_string(krot) + "_" + type;
    return "paro_rotate_generic_r" + std::to_string(rowsPerTile) + "_g" + std::to_string(groupSize) + "_k" +
           std::to_string(krot) + "_" + type;
}

Array dispatchPairwiseRotation(const Array& x, const RotationDerivedState& state, int64_t groupSize, int64_t krot) {
    const int64_t rows = x.shape(0);
    // An empty input returns before the geometry and dtype are checked.
    if (rows == 0) return x;
    const int64_t dims = state.scalesFlat.shape(0);
    if (auto problem = rotationGeometryProblem(dims, groupSize, krot)) rotationFatal(*problem);
    // The sizes travel to the kernel as int32 parameters, so larger ones must stop here and not be
    // narrowed.
    const int64_t limit = std::numeric_limits<int32_t>::max();
    if (rows > limit || dims > limit || krot > limit) rotationFatal("pairwise rotation sizes beyond 32 bits");
    const int rowsPerTile = rows > 1 ? 4 : 1;
    const int64_t numGroups = dims / groupSize;
    using Key = std::tuple<int, int64_t, int64_t, Dtype>;
    static std::mutex cacheLock;
    static std::map<Key, fast::CustomKernel> kernelCache;
    // Lookup, registration and insertion share one lock, so two threads cannot register the same
    // name. The handle is copied out, and the kernel is called after the lock is released.
    fast::CustomKernel kernel = [&] {
        std::lock_guard<std::mutex> guard(cacheLock);
        const Key key{rowsPerTile, groupSize, krot, x.dtype()};
        auto it = kernelCache.find(key);
        if (it != kernelCache.end()) return it->second;
        const std::string name = pairwiseRotationKernelName(rowsPerTile, groupSize, krot, x.dtype());
        if (!fast::hasKernel(name)) {
            switch (x.dtype()) {
            case float16: fast::registerKernel(name, rotateKernel<Half>); break;
            case bfloat16: fast::registerKernel(name, rotateKernel<BFloat16>); break;
            // Only float32 gets here, since building the name above aborts on any other dtype.
            default: fast::registerKernel(name, rotateKernel<float>); break;
            }
        }
        auto k = fast::customKernel(name, {"x", "packed_pairs", "cos_theta", "sin_theta", "channel_scales", "params"},
                                    {"out"});
        kernelCache.emplace(key, k);
        return k;
    }();
    const int64_t threads = groupSize == 128 ? 32 : groupSize / 2;
    // Rounds up so that a partial tile is counted: 10 rows in tiles of 4 give 3 tiles.
    const int64_t tiles = (rows + rowsPerTile - 1) / rowsPerTile;
    Array params(std::vector<int32_t>{int32_t(rows), int32_t(dims), int32_t(krot), int32_t(groupSize)}, {4}, int32);
    // The casts matter because the kernel reads these buffers directly as int32 and float.
    return kernel({x, asType(state.packedPairs, int32), asType(state.cosTheta, float32),
                   asType(state.sinTheta, float32), asType(state.scalesFlat, float32), params},
                  {}, {int(threads * tiles), int(numGroups), 1}, {int(threads), 1, 1}, {x.shape()}, {x.dtype()})[0];
}

// Merges all leading axes into rows and restores them afterwards: [2, 5, 256] with dims 256 runs
// as 10 rows.
Array rotateRows(const Array& x, const RotationDerivedState& state, int64_t groupSize, int64_t krot) {
    const int64_t dims = state.scalesFlat.shape(0);
    Array flat = reshape(x, {-1, dims});
    return reshape(dispatchPairwiseRotation(flat, state, groupSize, krot), x.shape());
}

PairwiseRotation::PairwiseRotation(int64_t dims, int64_t groupSize_, int64_t krot)
    : theta(zeros({krot, dims / 2}, float32)), pairs(zeros({krot, dims}, int16)), channelScales(ones({1, dims}, float32)),
      groupSize(groupSize_), rotation_(dims, krot) {
    if (auto problem = rotationGeometryProblem(dims, groupSize_, krot)) rotationFatal(*problem);
    registerParameter("theta", theta);
    registerParameter("pairs", pairs);
    registerParameter("channel_scales", channelScales);
    freeze(true);
}

// Rebuilds the four arrays together, so the angles, pairs and scales used by one rotation come
// from the same parameters.
std::vector<Array> PairwiseRotation::prepareDerivedRotationState() {
    rotation_.cosTheta = cos(theta);
    rotation_.sinTheta = sin(theta);
    rotation_.packedPairs = packPairs(pairs, groupSize);
    rotation_.scalesFlat = reshape(channelScales, {-1});
    return {rotation_.cosTheta, rotation_.sinTheta, rotation_.packedPairs, rotation_.scalesFlat};
}

// The round count comes from theta, so its first axis must match that of the derived tables.
Array PairwiseRotation::rotate(const Array& x) const { return rotateRows(x, rotation_, groupSize, theta.shape(0)); }

} // namespace pellucor
