#pragma once
// The vector codec under the TurboQuant cache. A vector is stored as its norm plus one b-bit code
// per coordinate: normalised, rotated by a fixed seeded orthogonal matrix Π (after which each
// coordinate of a unit vector follows one known distribution), and each rotated coordinate
// replaced by the index of the nearest centroid of a Lloyd-Max codebook for that distribution.
// Codes are packed least significant bit first into a continuous stream of 32-bit words,
// ceil(D·b/32) words per vector; a code crossing a word boundary keeps its low bits at the top of
// one word and its high bits at the bottom of the next.
#include "Tensor/Array.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pellucor {

namespace TurboQuantCodebook {
/// The 2^bits Lloyd-Max centroids of one coordinate of a random unit vector in `dim` dimensions,
/// ascending (100 Lloyd iterations over a 32768-point grid, in 32-bit float).
std::vector<float> generateCentroids(int dim, int bits);
/// The centroids for (dim, bits): from the process table (64, 128, 256 built in; 80 and 96 added
/// on first use; each set generated when first read), generated afresh for any other pair.
std::vector<float> centroids(int dim, int bits);
tensor::Array codebook(int dim, int bits);
/// The 2^bits − 1 midpoints between neighbouring centroids.
tensor::Array boundaries(int dim, int bits);
/// True when the process table holds `dim` (for tests of the lazy dimensions).
bool tableHolds(int dim, int bits);
} // namespace TurboQuantCodebook

namespace TurboQuantRotation {
/// [dim] of ±1 drawn from the seed.
tensor::Array whtSigns(int dim, uint64_t seed);
/// The unnormalised Sylvester Hadamard matrix [dim, dim] of ±1; dim a positive power of two.
tensor::Array hadamardMatrix(int dim);
/// A Haar-random orthogonal [dim, dim] matrix drawn from the seed.
tensor::Array rotationMatrix(int dim, uint64_t seed);
} // namespace TurboQuantRotation

namespace TurboQuantPacking {
/// Number of 32-bit words holding `count` codes of `bits` bits.
int64_t packedWidth(int64_t count, int bits);
/// Codes [..., count] (any integer type, each below 2^bits) packed into words [..., W].
tensor::Array packLowBit(const tensor::Array& codes, int bits);
/// Packed words [..., W] → unsigned 32-bit codes [..., count]; bits from 1 to 32.
tensor::Array unpackLowBit(const tensor::Array& packed, int bits, int64_t count);
/// One code of a packed row.
inline uint32_t readCode(const uint32_t* row, int64_t d, int bits) {
    const int64_t p = d * bits;
    const int64_t w = p >> 5;
    const int s = int(p & 31);
    uint32_t v = row[w] >> s;
    if (s + bits > 32) v |= row[w + 1] << (32 - s);
    return bits == 32 ? v : (v & ((1u << bits) - 1u));
}
inline void writeCode(uint32_t* row, int64_t d, int bits, uint32_t code) {
    const int64_t p = d * bits;
    const int64_t w = p >> 5;
    const int s = int(p & 31);
    row[w] |= code << s;
    if (s + bits > 32) row[w + 1] |= code >> (32 - s);
}
} // namespace TurboQuantPacking

/// An encoded batch: norms [..., N], packed [..., N, W].
struct MSECodecState {
    tensor::Array norms;
    tensor::Array packed;
    int64_t count = 0;
    int dim = 0;
    int bits = 0;
};

/// The codec of one (dimension, bit width, seed); immutable once built and shared freely.
class MSECodec {
public:
    MSECodec(int dim, int bits, uint64_t seed);

    int dim() const { return dim_; }
    int bits() const { return bits_; }
    uint64_t seed() const { return seed_; }
    const tensor::Array& codebook() const { return codebook_; }
    const tensor::Array& boundaries() const { return boundaries_; }
    bool useWHT() const { return useWHT_; }
    const std::optional<tensor::Array>& whtSigns() const { return whtSigns_; }
    /// Π: a unit vector u is rotated to Π·u.
    const tensor::Array& rotation() const { return rotation_; }
    const tensor::Array& rotationT() const { return rotationT_; }

    /// Vectors [..., D] → (rotated unit vectors [..., D], unclamped norms [...]).
    std::pair<tensor::Array, tensor::Array> rotatedUnit(const tensor::Array& x) const;
    /// Vectors [..., D] encoded: norms and packed codes (the raw norm is stored).
    MSECodecState encode(const tensor::Array& x) const;
    /// The code of each rotated coordinate: the number of boundaries strictly below it.
    tensor::Array boundaryQuantize(const tensor::Array& rotated) const;
    /// Decoded vectors [..., N, D] in 32-bit float; `scale` [D] multiplies each codebook value.
    tensor::Array decode(const MSECodecState& state, const std::optional<tensor::Array>& scale = std::nullopt) const;

private:
    int dim_, bits_;
    uint64_t seed_;
    tensor::Array codebook_, boundaries_;
    bool useWHT_ = false;
    std::optional<tensor::Array> whtSigns_;
    tensor::Array rotation_, rotationT_;
};

} // namespace pellucor
