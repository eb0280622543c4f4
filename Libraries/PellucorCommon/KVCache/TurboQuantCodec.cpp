/*
 * Turns vectors into a norm plus packed codes and back. The MSECodec constructor prepares the
 * codebook, its boundaries and an orthogonal rotation; encode then runs rotatedUnit,
 * boundaryQuantize and packLowBit in that order, and decode undoes the steps in reverse. Centroid
 * sets come from a process-wide table behind one mutex, while a codec keeps its own arrays. Codes
 * mean something only together with the codebook and rotation that produced them, so dimension,
 * bit width and seed must match on both sides.
 */
#include "PellucorCommon/KVCache/TurboQuantCodec.h"

#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

namespace pellucor {

using namespace tensor;

namespace TurboQuantCodebook {

namespace {

// The process table: the head sizes 64, 128 and 256, and 80 and 96 once used, each with the widths
// 2, 3 and 4. A set takes a hundred passes over the grid, so each is generated when first read
// rather than the nine built-in sets all at once when the table is first touched, which every
// program that made a single cache paid for in full.
constexpr int tableBits[] = {2, 3, 4};

std::mutex& centroidLock() {
    static std::mutex lock;
    return lock;
}

std::set<int>& tableDims() { // guarded by centroidLock
    static std::set<int> dims{64, 128, 256};
    return dims;
}

std::map<std::pair<int, int>, std::vector<float>>& generated() { // guarded by centroidLock
    static std::map<std::pair<int, int>, std::vector<float>> table;
    return table;
}

// The caller must hold centroidLock, because centroids() can insert into tableDims() at run time.
bool inTableLocked(int dim, int bits) {
    return tableDims().count(dim) && std::find(std::begin(tableBits), std::end(tableBits), bits) != std::end(tableBits);
}

} // namespace

std::vector<float> generateCentroids(int dim, int bits) {
    constexpr int gridSize = 32768;
    std::vector<float> x(gridSize), w(gridSize);
    // A coordinate of a random unit vector has density proportional to (1 - x²)^((dim - 3) / 2);
    // dim 64 gives the exponent 30.5.
    const float exponent = float(dim - 3) / 2.0f;
    float total = 0.0f;
    for (int i = 0; i < gridSize; ++i) {
        x[size_t(i)] = 2.0f * float(i) / float(gridSize - 1) - 1.0f;
        // The floor matters at the grid ends, where 1 - x² is 0: below dim 3 the exponent is
        // negative and the weight would become infinite.
        w[size_t(i)] = std::pow(std::max(1.0f - x[size_t(i)] * x[size_t(i)], 1e-30f), exponent);
        total += w[size_t(i)];
    }
    const int n = 1 << bits;
    std::vector<float> c;
    c.reserve(size_t(n));
    float running = 0.0f;
    for (int i = 0; i < gridSize; ++i) {
        running += w[size_t(i)];
        const int k = int(c.size());
        // Starting centroids sit at evenly spaced shares of the total weight: for 2 bits, where
        // the running sum reaches 1/8, 3/8, 5/8 and 7/8. A grid point yields at most one, so fewer
        // than n may be found.
        if (k < n && total * (float(k) + 0.5f) / float(n) <= running) c.push_back(x[size_t(i)]);
    }
    // Tops the list up to n entries, since the passes below index c up to n - 1.
    const float fill = 1.0f / std::sqrt(float(std::max(dim, 1)));
    while (int(c.size()) < n) c.push_back(c.empty() ? -1.0f : c.back() + fill);

    std::vector<float> num(static_cast<size_t>(n)), den(static_cast<size_t>(n));
    for (int iteration = 0; iteration < 100; ++iteration) {
        std::fill(num.begin(), num.end(), 0.0f);
        std::fill(den.begin(), den.end(), 0.0f);
        for (int i = 0; i < gridSize; ++i) {
            // Nearest centroid by absolute difference, the lowest index on ties.
            const float xi = x[size_t(i)];
            int best = 0;
            float bestDistance = std::fabs(xi - c[0]);
            for (int k = 1; k < n; ++k) {
                const float d = std::fabs(xi - c[size_t(k)]);
                if (d < bestDistance) {
                    bestDistance = d;
                    best = k;
                }
            }
            // Gathers the weighted sum and weight of each cell; their quotient is the cell's new
            // centroid. A cell that drew no weight keeps its old one, which avoids dividing by
            // zero.
            num[size_t(best)] += xi * w[size_t(i)];
            den[size_t(best)] += w[size_t(i)];
        }
        for (int k = 0; k < n; ++k)
            if (den[size_t(k)] > 0.0f) c[size_t(k)] = num[size_t(k)] / den[size_t(k)];
    }
    std::sort(c.begin(), c.end());
    return c;
}

std::vector<float> centroids(int dim, int bits) {
    const std::pair<int, int> key{dim, bits};
    bool kept = false;
    {
        std::lock_guard<std::mutex> guard(centroidLock());
        // Registered before the lookup, so the first request for 80 or 96 is itself stored. The
        // dimension is added whatever the width: (80, 5) adds 80, yet its own set is generated
        // afresh each time.
        if (dim == 80 || dim == 96) tableDims().insert(dim);
        kept = inTableLocked(dim, bits);
        if (kept)
            if (auto it = generated().find(key); it != generated().end()) return it->second;
    }
    auto c = generateCentroids(dim, bits); // outside the lock: another size need not wait
    if (!kept) return c;
    std::lock_guard<std::mutex> guard(centroidLock());
    // Two threads may both have generated this set; emplace then leaves the stored one in place.
    // The returned copy is made while the guard is still held.
    return generated().emplace(key, std::move(c)).first->second; // the first stored set wins
}

Array codebook(int dim, int bits) {
    auto c = centroids(dim, bits);
    return Array(c, {int64_t(c.size())}, float32);
}

Array boundaries(int dim, int bits) {
    auto c = centroids(dim, bits);
    std::vector<float> b;
    // Writing the test as k + 1 < size avoids unsigned wraparound on an empty list; 4 centroids
    // give 3 midpoints.
    for (size_t k = 0; k + 1 < c.size(); ++k) b.push_back((c[k] + c[k + 1]) / 2.0f);
    return Array(b, {int64_t(b.size())}, float32);
}

bool tableHolds(int dim, int bits) {
    std::lock_guard<std::mutex> guard(centroidLock());
    return inTableLocked(dim, bits);
}

} // namespace TurboQuantCodebook

namespace TurboQuantRotation {

Array whtSigns(int dim, uint64_t seed) {
    Array u = random::uniform({dim}, float32, random::key(seed));
    Array s = where(greater(u, Array(0.5f)), Array(1.0f), Array(-1.0f));
    s.eval();
    return s;
}

Array hadamardMatrix(int dim) {
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 12 & 11 is 8 and is
    // refused.
    if (dim <= 0 || (dim & (dim - 1)) != 0) PELLUCOR_KV_FATAL("hadamardMatrix needs a positive power of two");
    std::vector<float> h{1.0f};
    // Each pass doubles the matrix by placing H three times and -H at the bottom right, so [1]
    // becomes [1 1; 1 -1].
    for (int n = 1; n < dim; n *= 2) {
        std::vector<float> next(size_t(4) * size_t(n) * size_t(n));
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                const float v = h[size_t(r) * size_t(n) + size_t(c)];
                next[size_t(r) * size_t(2 * n) + size_t(c)] = v;
                next[size_t(r) * size_t(2 * n) + size_t(c + n)] = v;
                next[size_t(r + n) * size_t(2 * n) + size_t(c)] = v;
                next[size_t(r + n) * size_t(2 * n) + size_t(c + n)] = -v;
            }
        h.swap(next);
    }
    return Array(h, {dim, dim}, float32);
}

Array rotationMatrix(int dim, uint64_t seed) {
    Array g = random::normal({dim, dim}, float32, 0.0f, 1.0f, random::key(seed));
    // The raw pointer below is read row by row, so the array must be contiguous 32-bit float and
    // evaluated first.
    g = contiguous(asType(g, float32));
    g.eval();
    const float* src = g.data<float>();
    const size_t n = size_t(dim);
    // Modified Gram-Schmidt on the columns: Q with a positive diagonal of R, which is the QR
    // factor with each column multiplied by the sign of its R diagonal entry.
    std::vector<double> q(n * n);
    for (size_t i = 0; i < n * n; ++i) q[i] = src[i];
    for (size_t j = 0; j < n; ++j) {
        // Each projection uses column j as already reduced by the earlier ones, in double
        // precision, which limits the loss of orthogonality.
        for (size_t k = 0; k < j; ++k) {
            double dot = 0;
            for (size_t r = 0; r < n; ++r) dot += q[r * n + k] * q[r * n + j];
            for (size_t r = 0; r < n; ++r) q[r * n + j] -= dot * q[r * n + k];
        }
        double norm = 0;
        for (size_t r = 0; r < n; ++r) norm += q[r * n + j] * q[r * n + j];
        norm = std::sqrt(norm);
        // A column that vanishes is left as zeros instead of dividing by 0.
        for (size_t r = 0; r < n; ++r) q[r * n + j] = norm > 0 ? q[r * n + j] / norm : 0.0;
    }
    std::vector<float> out(q.begin(), q.end());
    return Array(out, {dim, dim}, float32);
}

} // namespace TurboQuantRotation

namespace TurboQuantPacking {

// Rounds up to whole words: 80 codes of 3 bits are 240 bits and take 8 words.
int64_t packedWidth(int64_t count, int bits) { return (count * bits + 31) / 32; }

Array packLowBit(const Array& codes, int bits) {
    Array c = contiguous(asType(codes, uint32));
    c.eval();
    const int64_t count = c.shape(-1);
    const int64_t rows = count ? c.size() / count : 0;
    const int64_t W = packedWidth(count, bits);
    // Must start zeroed because writeCode only ORs bits in; for the same reason a code of 2^bits
    // or more would spill into its neighbour.
    std::vector<uint32_t> out(size_t(rows * W), 0u);
    const uint32_t* src = c.data<uint32_t>();
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t d = 0; d < count; ++d) writeCode(out.data() + r * W, d, bits, src[r * count + d]);
    Shape shape = c.shape();
    shape.back() = W;
    return Array(out, shape, uint32);
}

Array unpackLowBit(const Array& packed, int bits, int64_t count) {
    if (bits < 1 || bits > 32) PELLUCOR_KV_FATAL("unpackLowBit takes bit widths from 1 to 32");
    Array p = contiguous(asType(packed, uint32));
    p.eval();
    const int64_t W = p.shape(-1);
    const int64_t rows = W ? p.size() / W : 0;
    // Keeps readCode from running past the end of a row; surplus words are accepted and ignored.
    if (packedWidth(count, bits) > W) PELLUCOR_KV_FATAL("unpackLowBit: fewer words than codes need");
    std::vector<uint32_t> out(size_t(rows * count));
    const uint32_t* src = p.data<uint32_t>();
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t d = 0; d < count; ++d) out[size_t(r * count + d)] = readCode(src + r * W, d, bits);
    Shape shape = p.shape();
    shape.back() = count;
    return Array(out, shape, uint32);
}

} // namespace TurboQuantPacking

MSECodec::MSECodec(int dim, int bits, uint64_t seed) : dim_(dim), bits_(bits), seed_(seed) {
    codebook_ = TurboQuantCodebook::codebook(dim, bits);
    boundaries_ = TurboQuantCodebook::boundaries(dim, bits);
    // Dimensions such as 64 take the Hadamard form; 80 (not a power of two) and 2048 (over the
    // limit) take the random orthogonal matrix.
    useWHT_ = dim > 0 && (dim & (dim - 1)) == 0 && dim <= 1024;
    if (useWHT_) {
        whtSigns_ = TurboQuantRotation::whtSigns(dim, seed);
        Array h = TurboQuantRotation::hadamardMatrix(dim);
        // The signs flip whole columns, and dividing by sqrt(dim) gives rows of unit length: for
        // 64, entries of ±1/8. The result is orthogonal, so its transpose is its inverse, which
        // decode relies on.
        rotation_ = divide(multiply(h, expandDims(*whtSigns_, 0)), Array(std::sqrt(float(dim))));
    } else {
        rotation_ = TurboQuantRotation::rotationMatrix(dim, seed);
    }
    rotation_ = contiguous(rotation_);
    rotationT_ = contiguous(transpose(rotation_));
    rotation_.eval();
    rotationT_.eval();
}

std::pair<Array, Array> MSECodec::rotatedUnit(const Array& x) const {
    Array xf = asType(x, float32);
    Array norms = sqrt(sum(square(xf), -1));
    // The floor turns a zero vector into zeros rather than NaN; the norm returned is the one
    // before clamping.
    Array unit = divide(xf, expandDims(maximum(norms, Array(1e-8f)), -1));
    return {matmul(unit, rotationT_), norms};
}

Array MSECodec::boundaryQuantize(const Array& rotated) const {
    // The count of boundaries strictly below each value (a value on a boundary takes the lower code).
    Array above = greater(expandDims(asType(rotated, float32), -1), boundaries_);
    // Boundaries ascend, so the count is the index of the nearest centroid: at 2 bits, a value
    // between the second and third boundary gets code 2.
    return asType(sum(asType(above, uint32), -1), uint32);
}

MSECodecState MSECodec::encode(const Array& x) const {
    auto [rotated, norms] = rotatedUnit(x);
    Array codes = boundaryQuantize(rotated);
    MSECodecState s;
    s.norms = norms;
    s.packed = TurboQuantPacking::packLowBit(codes, bits_);
    s.count = x.ndim() >= 2 ? x.shape(-2) : 1;
    s.dim = dim_;
    s.bits = bits_;
    return s;
}

Array MSECodec::decode(const MSECodecState& state, const std::optional<Array>& scale) const {
    // Width and dimension come from the codec, not from the state's own fields.
    Array codes = TurboQuantPacking::unpackLowBit(state.packed, bits_, dim_);
    Array values = take(codebook_, asType(codes, int32));
    // The scale belongs to rotated coordinates, so it has to be applied before rotating back.
    if (scale) values = multiply(values, asType(*scale, float32));
    // Vectors are rows, so multiplying by Π on the right applies its transpose and undoes the
    // rotation.
    Array vectors = matmul(values, rotation_);
    // A zero vector still decodes to zeros, although its codes select ordinary centroids, because
    // its stored norm is 0.
    return multiply(vectors, expandDims(asType(state.norms, float32), -1));
}

} // namespace pellucor
