// The TurboQuant codec and its encode kernels against straightforward references: centroid
// tables, rotations, the packed layout, and the reconstruction error per bit width.
#include "PellucorCommon/KVCache/TurboQuantCodec.h"
#include "PellucorCommon/KVCache/TurboQuantKernels.h"
#include "PellucorCommon/KVCache/KVCacheCompression.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pellucor;
using namespace tensor;

namespace {

// Converting to float32 and making the array contiguous first gives a flat, row-ordered copy, so
// element j of row i sits at i * columns + j. The error sums further down index the result that
// way.
std::vector<float> turboQuantCodecValues(const Array& a) { return contiguous(asType(a, float32)).toVector<float>(); }

// Both sides are cast first, so arrays of different element types can be compared. The result is
// the single worst element, not an average.
float turboQuantCodecMaxAbsDiff(const Array& a, const Array& b) { return max(abs(subtract(asType(a, float32), asType(b, float32)))).item<float>(); }

} // namespace

TEST(TurboQuantCodec, SchemeTexts) {
    EXPECT_EQ(resolveTurboScheme("turbo4")->valueBits, 4);
    // The digit after v sets the value width on its own. Without it, as in turbo4 above, values
    // take the same 4 bits as keys.
    EXPECT_EQ(resolveTurboScheme("turbo4v2")->valueBits, 2);
    EXPECT_EQ(resolveTurboScheme("turbo0v3")->keyBits, 0);
    // Names are case-sensitive, and a listed key width with a v suffix is not enough: turbo0v3
    // resolves while turbo3v3 does not.
    for (const char* bad : {"Turbo4", "turbo5", "turbo3v3", ""}) EXPECT_FALSE(resolveTurboScheme(std::string(bad))) << bad;
    EXPECT_FALSE(resolveTurboScheme(std::nullopt));
}

TEST(TurboQuantCodec, CentroidTables) {
    auto c = TurboQuantCodebook::centroids(64, 2);
    ASSERT_EQ(c.size(), 4u);
    const float expected64[] = {-0.1874546f, -0.0564937f, 0.0564937f, 0.1874546f};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(c[i], expected64[i], 1e-4);
    // Three bits give eight ascending centroids, mirrored around zero. Index 4 + i walks outwards
    // through the positive half and 3 - i through the negative half, so i = 0 compares the
    // innermost pair, entries 4 and 3.
    auto c3 = TurboQuantCodebook::generateCentroids(128, 3);
    const float expected128[] = {0.0215633f, 0.06648f, 0.1180122f, 0.1882883f};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(c3[4 + i], expected128[i], 1e-4);
        EXPECT_NEAR(c3[3 - i], -expected128[i], 1e-4);
    }
    auto c4 = TurboQuantCodebook::centroids(256, 4);
    EXPECT_NEAR(c4.front(), -0.168523f, 1e-4);
    EXPECT_NEAR(c4.back(), 0.168523f, 1e-4);
    EXPECT_TRUE(std::is_sorted(c4.begin(), c4.end()));
    // Boundaries separate neighbouring centroids, so there is one fewer of them: 4 centroids give
    // 3. The middle one lies between -0.0565 and 0.0565, hence at zero.
    auto b = turboQuantCodecValues(TurboQuantCodebook::boundaries(64, 2));
    ASSERT_EQ(b.size(), 3u);
    EXPECT_NEAR(b[1], 0.0f, 1e-6);

    // 96 joins the table with all three widths on first use; 72 is generated and not kept.
    MSECodec codec96(96, 3, 7);
    // The codec above asked for 3 bits only, so finding 2 and 4 shows that the whole dimension was
    // entered at once.
    EXPECT_TRUE(TurboQuantCodebook::tableHolds(96, 2));
    EXPECT_TRUE(TurboQuantCodebook::tableHolds(96, 4));
    MSECodec codec72(72, 3, 7);
    EXPECT_FALSE(TurboQuantCodebook::tableHolds(72, 3));
}

TEST(TurboQuantCodec, Rotations) {
    // 64 is a power of two and takes the Walsh-Hadamard path; 80 is not and needs a general
    // rotation matrix.
    for (int dim : {64, 80}) {
        MSECodec codec(dim, 3, 42);
        EXPECT_EQ(codec.useWHT(), dim == 64);
        // R times its transpose must be the identity. Decoding depends on this: the transpose then
        // undoes the rotation, and vector lengths survive it.
        Array product = matmul(codec.rotation(), codec.rotationT());
        EXPECT_LT(turboQuantCodecMaxAbsDiff(product, identity(dim)), 1e-4) << dim;
        // The rotation must be a pure function of dimension and seed. Data encoded by one codec
        // could not be decoded by another built with the same arguments if it were not, so the
        // equality check has no tolerance.
        MSECodec same(dim, 3, 42), other(dim, 3, 43);
        EXPECT_EQ(turboQuantCodecMaxAbsDiff(codec.rotation(), same.rotation()), 0.0f);
        EXPECT_GT(turboQuantCodecMaxAbsDiff(codec.rotation(), other.rotation()), 0.01f);
    }
    EXPECT_TRUE(MSECodec(1024, 2, 1).useWHT());
    Array h = TurboQuantRotation::hadamardMatrix(4);
    // Row by row, entry (i, j) is -1 when i & j has an odd number of set bits. For row 3, column 3
    // that is two bits, so the last entry is 1. The entries are plain signs, without the factor
    // that would make the matrix orthonormal.
    EXPECT_EQ(turboQuantCodecValues(h), (std::vector<float>{1, 1, 1, 1, 1, -1, 1, -1, 1, 1, -1, -1, 1, -1, -1, 1}));
}

TEST(TurboQuantCodec, PackedLayout) {
    // Code 10 at 3 bits: low two bits at the top of word 0, the high bit at the bottom of word 1.
    std::vector<uint32_t> codes(32, 0);
    // Code 10 starts at bit 10 * 3 = 30. The value 5 is binary 101: its low bits 01 set bit 30 of
    // word 0, and its high bit lands in bit 0 of word 1. The 32 codes take 96 bits, which is
    // exactly three words.
    codes[10] = 5;
    Array packed = TurboQuantPacking::packLowBit(Array(codes, {1, 32}, uint32), 3);
    auto words = contiguous(packed).toVector<uint32_t>();
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], 1u << 30);
    EXPECT_EQ(words[1], 1u);
    // With 80 codes, 3 and 5 bits need 240 and 400 bits, neither a multiple of 32, so the round
    // trip also covers a partly used last word. The code count is passed to the unpacker because
    // the number of words does not determine it.
    for (int bits : {2, 3, 4, 5}) {
        Array c = random::randInt(Array(0), Array(1 << bits), {3, 7, 80}, int32, random::key(uint64_t(bits)));
        Array back = TurboQuantPacking::unpackLowBit(TurboQuantPacking::packLowBit(c, bits), bits, 80);
        EXPECT_EQ(contiguous(back).toVector<uint32_t>(), contiguous(asType(c, uint32)).toVector<uint32_t>()) << bits;
    }
}

TEST(TurboQuantCodec, EncodeKernelsMatchReferenceAndErrorBounds) {
    struct Case {
        int dim, bits;
        float maxRelativeError;  // mean squared error relative to the squared norm
    };
    // The allowed error falls about threefold per added bit. Dimensions 64 and 80 share their
    // limits, so both rotation paths are held to the same quality.
    for (Case c : {Case{64, 2, 0.15f}, Case{64, 3, 0.05f}, Case{64, 4, 0.015f}, Case{80, 2, 0.15f}, Case{80, 3, 0.05f},
                   Case{128, 4, 0.015f}}) {
        MSECodec codec(c.dim, c.bits, 42);
        Array x = random::normal({200, c.dim}, float32, 0.0f, 1.0f, random::key(9));
        // Row 200 has norm zero, so scaling it to unit length must not divide by zero and spread
        // NaN into the codes or the norm.
        x = concatenate({x, zeros({1, c.dim})}, 0);  // a zero vector
        // Both kernels return packed codes and norms in the same form, so the checks below don't
        // depend on the path. The signs are dereferenced only once useWHT() has chosen that path.
        auto [packed, norms] = codec.useWHT()
                                   ? TurboQuantKernelOps::fusedEncodeWHT(x, *codec.whtSigns(), codec.boundaries(),
                                                                         codec.codebook(), c.bits, c.dim)
                                   : TurboQuantKernelOps::fusedEncode(x, codec.rotation(), codec.boundaries(),
                                                                      codec.codebook(), c.bits, c.dim);
        // Codes agree with the reference (rotation by matrix, then counting boundaries), bar
        // coordinates that sit on a boundary within rounding.
        auto [rotated, rawNorms] = codec.rotatedUnit(x);
        auto ref = contiguous(codec.boundaryQuantize(rotated)).toVector<uint32_t>();
        auto got = contiguous(TurboQuantPacking::unpackLowBit(packed, c.bits, c.dim)).toVector<uint32_t>();
        size_t same = 0;
        for (size_t i = 0; i < ref.size(); ++i) same += ref[i] == got[i];
        // For dimension 64 there are 201 * 64 = 12864 codes, so at most 12 may differ. The zero
        // row alone has 64 coordinates at the middle boundary, so a kernel that resolved that tie
        // differently from the reference would fail here.
        EXPECT_GT(double(same) / double(ref.size()), 0.999) << c.dim << "/" << c.bits;

        Array decoded = codec.decode({norms, packed, 201, c.dim, c.bits});
        auto d = turboQuantCodecValues(decoded), xs = turboQuantCodecValues(x);
        double err = 0, total = 0;
        // The sums stop after the 200 random rows. The zero row has no relative error and is
        // checked for exact zeros afterwards.
        for (int64_t i = 0; i < 200 * c.dim; ++i) {
            err += (d[size_t(i)] - xs[size_t(i)]) * (d[size_t(i)] - xs[size_t(i)]);
            total += xs[size_t(i)] * xs[size_t(i)];
        }
        EXPECT_LT(err / total, c.maxRelativeError) << c.dim << "/" << c.bits;
        for (int64_t i = 200 * c.dim; i < 201 * c.dim; ++i) EXPECT_EQ(d[size_t(i)], 0.0f);
        EXPECT_EQ(turboQuantCodecValues(norms).back(), 0.0f);
    }
}

TEST(TurboQuantCodec, CalibratedPackerDividesByScale) {
    MSECodec codec(64, 3, 42);
    Array x = random::normal({50, 64}, float32, 0.0f, 1.0f, random::key(3));
    auto [rotated, norms] = codec.rotatedUnit(x);
    std::vector<float> s(64);
    // The factors run from 0.5 to 0.5 + 63/64, about 1.48. None is zero, so the division is
    // defined, and they differ enough that a skipped or misplaced factor changes many codes.
    for (int i = 0; i < 64; ++i) s[size_t(i)] = 0.5f + float(i) / 64.0f;
    Array scale(s, {64});
    // This packer takes vectors that are already rotated, and it returns its own norms. Decoding
    // must use those rather than the input norms, because dividing by the scale changes the length
    // of the quantized vector.
    auto [packed, stored] = TurboQuantKernelOps::fusedQuantizePackScaled(rotated, norms, scale, codec.boundaries(),
                                                                        codec.codebook(), 3, 64);
    auto ref = contiguous(codec.boundaryQuantize(divide(rotated, scale))).toVector<uint32_t>();
    auto got = contiguous(TurboQuantPacking::unpackLowBit(packed, 3, 64)).toVector<uint32_t>();
    size_t same = 0;
    for (size_t i = 0; i < ref.size(); ++i) same += ref[i] == got[i];
    EXPECT_GT(double(same) / double(ref.size()), 0.999);
    // The same scale has to be given to decode, which otherwise could not undo the division made
    // before quantizing.
    Array decoded = codec.decode({stored, packed, 50, 64, 3}, scale);
    // The stored norm makes each decoded vector as long as the input.
    EXPECT_LT(turboQuantCodecMaxAbsDiff(sqrt(sum(square(decoded), -1)), sqrt(sum(square(x), -1))), 1e-3);
}

TEST(TurboQuantCodec, NR0Variable) {
    using TurboQuantKernelOps::parseNR0;
    EXPECT_EQ(parseNR0("4"), 4);
    EXPECT_EQ(parseNR0("+2"), 2);
    EXPECT_EQ(parseNR0("1"), 1);
    // A number between accepted values, zero, a negative number and trailing text are refused
    // rather than rounded or cut short.
    for (const char* bad : {"3", "0", "-2", "abc", "", "2x"}) EXPECT_FALSE(parseNR0(bad)) << bad;
    // A null pointer is what std::getenv returns for an unset variable, so it must read as no
    // setting.
    EXPECT_FALSE(parseNR0(nullptr));
}
