/*
 * Builds the table of AVX2 loops that the flash kernels call for scoring, value sums and the small
 * helpers around them. Packed codes become codebook entries through register permutes, and those
 * go straight into fused multiply-adds against query rows or token weights. The entry points pick
 * a path from the code width and the dimension: a 32-coordinate path for 4-bit codes, an
 * 8-coordinate path for 2, 3 and 4 bits, and a fallback that decodes a whole row into a buffer
 * first. Rows are handled in tiles of up to four, so that one token's decode serves several rows.
 * Score functions overwrite their output, while accumulate functions add to what is already there.
 */
#include "PellucorCommon/KVCache/TurboQuantKernelsIsa.h"

#include "Tensor/kernels/Avx2Math.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pellucor::TurboQuantKernelOps {

namespace {

// Folds eight lanes to four, four to two and two to one, so the additions happen in a different
// order than in a scalar loop and the last bits can differ from one.
inline float horizontalSum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// Random access to code d of a row, used for tails and for widths without a vector loop. With 3
// bits and d = 10 the code starts at bit 30 of word 0, so two bits come from word 0 and the third
// from word 1, moved up by 2.
inline uint32_t scalarCode(const uint32_t* row, int d, int bits) {
    const int p = d * bits, w = p >> 5, s = p & 31;
    uint32_t v = row[w] >> s;
    // The next word is read only when the code really crosses the boundary. This keeps the last
    // code of a row from reading past its words, and it rules out an undefined shift by 32 when s
    // is 0.
    if (s + bits > 32) v |= row[w + 1] << (32 - s);
    return v & ((1u << bits) - 1u);
}

/// 4-bit codes: eight per word; sixteen centroids looked up with two in-register permutes.
void decode4(const uint32_t* words, int dim, const float* codebook, float scale, float* out) {
    // The codebook must have sixteen readable entries, whether or not the row uses all of them.
    const __m256 lo = _mm256_loadu_ps(codebook), hi = _mm256_loadu_ps(codebook + 8);
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask = _mm256_set1_epi32(15);
    const __m256 factor = _mm256_set1_ps(scale);
    int d = 0;
    for (; d + 8 <= dim; d += 8) {
        const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(words[d >> 3])), shifts), mask);
        // The permute sees only the low three bits of an index, so both halves are looked up and
        // bit 3 chooses between them. Code 11 (binary 1011) reads lane 3 of each half, and its set
        // top bit takes hi[3], which is codebook[11].
        const __m256 a = _mm256_permutevar8x32_ps(lo, idx), b = _mm256_permutevar8x32_ps(hi, idx);
        const __m256 pick = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));  // bit 3 to the sign bit
        _mm256_storeu_ps(out + d, _mm256_mul_ps(_mm256_blendv_ps(a, b, pick), factor));
    }
    // Finishes a dimension that is not a multiple of eight; d carries on from the vector loop, so
    // no coordinate is written twice.
    for (; d < dim; ++d) out[d] = codebook[scalarCode(words, d, 4)] * scale;
}

/// 2-bit codes: sixteen per word, four centroids.
void decode2(const uint32_t* words, int dim, const float* codebook, float scale, float* out) {
    // Only four entries are loaded, so a four-entry codebook is enough. The upper lanes are zero
    // and must not be reached, which is why the indices are masked below: low word bits 1110 would
    // otherwise give lane 0 the index 6 instead of code 2.
    const __m256 table = _mm256_setr_ps(codebook[0], codebook[1], codebook[2], codebook[3], 0, 0, 0, 0);
    const __m256i shiftsLo = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    const __m256i shiftsHi = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
    const __m256i mask = _mm256_set1_epi32(3);
    const __m256 factor = _mm256_set1_ps(scale);
    int d = 0;
    for (; d + 16 <= dim; d += 16) {
        // One word feeds both output registers, its low half giving coordinates d to d + 7 and its
        // high half d + 8 to d + 15.
        const __m256i w = _mm256_set1_epi32(int(words[d >> 4]));
        const __m256i a = _mm256_and_si256(_mm256_srlv_epi32(w, shiftsLo), mask);
        const __m256i b = _mm256_and_si256(_mm256_srlv_epi32(w, shiftsHi), mask);
        _mm256_storeu_ps(out + d, _mm256_mul_ps(_mm256_permutevar8x32_ps(table, a), factor));
        _mm256_storeu_ps(out + d + 8, _mm256_mul_ps(_mm256_permutevar8x32_ps(table, b), factor));
    }
    for (; d < dim; ++d) out[d] = codebook[scalarCode(words, d, 2)] * scale;
}

/// 3-bit codes: read eight codes (24 bits) at a time through a 64-bit window.
void decode3(const uint32_t* words, int dim, const float* codebook, float scale, float* out) {
    const __m256 table = _mm256_loadu_ps(codebook);
    const __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    const __m256i mask = _mm256_set1_epi32(7);
    const __m256 factor = _mm256_set1_ps(scale);
    int d = 0;
    for (; d + 8 <= dim; d += 8) {
        // Since d is a multiple of 8, p is a multiple of 24 and s is 0, 8, 16 or 24. At d = 8 the
        // group starts at bit 24 of word 0 and needs 16 more bits from word 1.
        const int p = d * 3, w = p >> 5, s = p & 31;
        uint64_t window = words[w];
        // At s = 8 the 24 bits end exactly at the word boundary and the next word is left alone.
        // That is the case at d = 24, so a 32-coordinate row reads its three words and nothing
        // beyond them.
        if (s + 24 > 32) window |= uint64_t(words[w + 1]) << 32;
        const uint32_t bits24 = uint32_t(window >> s) & 0xFFFFFFu;
        const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(bits24)), shifts), mask);
        _mm256_storeu_ps(out + d, _mm256_mul_ps(_mm256_permutevar8x32_ps(table, idx), factor));
    }
    for (; d < dim; ++d) out[d] = codebook[scalarCode(words, d, 3)] * scale;
}

// Chooses the row decoder by code width. Widths other than 2, 3 and 4 go through the scalar
// extraction, one coordinate at a time, with the same result layout.
void decodeAvx2(const uint32_t* words, int bits, int dim, const float* codebook, float scale, float* out) {
    switch (bits) {
    case 4: return decode4(words, dim, codebook, scale, out);
    case 3: return decode3(words, dim, codebook, scale, out);
    case 2: return decode2(words, dim, codebook, scale, out);
    default:
        for (int d = 0; d < dim; ++d) out[d] = codebook[scalarCode(words, d, bits)] * scale;
    }
}

// Two independent sums let a new multiply-add start while the previous one is still in flight. A
// leftover block of eight goes into s0 alone, and the last dim mod 8 products are added after the
// fold.
float dotAvx2(const float* a, const float* b, int dim) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int d = 0;
    for (; d + 16 <= dim; d += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + d), _mm256_loadu_ps(b + d), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + d + 8), _mm256_loadu_ps(b + d + 8), s1);
    }
    for (; d + 8 <= dim; d += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + d), _mm256_loadu_ps(b + d), s0);
    float s = horizontalSum(_mm256_add_ps(s0, s1));
    for (; d < dim; ++d) s += a[d] * b[d];
    return s;
}

void accumulateAvx2(float* o, const float* v, float alpha, float beta, int dim) {
    const __m256 a = _mm256_set1_ps(alpha), b = _mm256_set1_ps(beta);
    int d = 0;
    // With alpha equal to 1 the multiplication of o is dropped without changing the result. The
    // packed-value fallback below calls it this way for each token and row.
    if (alpha == 1.0f) {
        for (; d + 8 <= dim; d += 8)
            _mm256_storeu_ps(o + d, _mm256_fmadd_ps(b, _mm256_loadu_ps(v + d), _mm256_loadu_ps(o + d)));
    } else {
        for (; d + 8 <= dim; d += 8)
            _mm256_storeu_ps(o + d,
                             _mm256_fmadd_ps(b, _mm256_loadu_ps(v + d), _mm256_mul_ps(a, _mm256_loadu_ps(o + d))));
    }
    // Serves as the tail of both branches, so it keeps the general form with alpha.
    for (; d < dim; ++d) o[d] = o[d] * alpha + beta * v[d];
}


/// Eight codebook values at a time (coordinates d … d + 7, d a multiple of 8) of one packed row.
template <int Bits> struct Codes;

// The constructor copies the codebook into registers, so the object does not refer to the caller's
// array afterwards. One object is built per call and shared by all its tiles.
template <> struct Codes<4> {
    __m256 lo, hi;
    __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    explicit Codes(const float* codebook) : lo(_mm256_loadu_ps(codebook)), hi(_mm256_loadu_ps(codebook + 8)) {}
    // The permutes read only the low three bits of each lane and the blend only bit 3 (moved to
    // the sign bit), so the shifted word needs no mask.
    __m256 at(const uint32_t* words, int d) const {
        const __m256i idx = _mm256_srlv_epi32(_mm256_set1_epi32(int(words[d >> 3])), shifts);
        const __m256 pick = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));
        return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx), pick);
    }
};

// The same 24-bit window as in decode3, but without a mask: bits above the low three of each lane
// belong to later codes, and the permute into the full eight-entry table ignores them.
template <> struct Codes<3> {
    __m256 table;
    __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    explicit Codes(const float* codebook) : table(_mm256_loadu_ps(codebook)) {}
    __m256 at(const uint32_t* words, int d) const {
        const int p = d * 3, w = p >> 5, s = p & 31;
        uint64_t window = words[w];
        if (s + 24 > 32) window |= uint64_t(words[w + 1]) << 32;
        return _mm256_permutevar8x32_ps(table, _mm256_srlv_epi32(_mm256_set1_epi32(int(uint32_t(window >> s))), shifts));
    }
};

template <> struct Codes<2> {
    __m256 table;
    __m256i shifts = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    // The table holds the four centroids twice, so the third index bit the permute reads (the low
    // bit of the next code) does not matter.
    explicit Codes(const float* codebook)
        : table(_mm256_setr_ps(codebook[0], codebook[1], codebook[2], codebook[3], codebook[0], codebook[1],
                               codebook[2], codebook[3])) {}
    __m256 at(const uint32_t* words, int d) const {
        // Bit 3 of d selects the half of the word. For d = 24 that is word 1 shifted down by 16,
        // which holds coordinates 24 to 31.
        const uint32_t half = words[d >> 4] >> (d & 8 ? 16 : 0);
        return _mm256_permutevar8x32_ps(table, _mm256_srlv_epi32(_mm256_set1_epi32(int(half)), shifts));
    }
};

/// Thirty-two 4-bit codes at a time (coordinates d … d + 31, d a multiple of 32) as exact floats:
/// each centroid's four bytes are four 16-entry byte tables, looked up in-lane for all 32 codes and
/// interleaved back into floats. That is 13 shuffles for 32 codes against 4 permutes, 4 shifts
/// and 4 blends for every 8 with `Codes<4>`. The floats come out in the order 0, 2, 4, 6, 1, 3,
/// 5, 7 within each eight (the low nibbles of a row's bytes are its even codes): lane j of f[k]
/// holds coordinate d + 8k + order(j).
struct Codes4Wide {
    // plane[k] holds byte k of all sixteen centroids, repeated in both 128-bit halves because the
    // byte shuffle cannot look across halves.
    __m256i plane[4];
    explicit Codes4Wide(const float* codebook) {
        alignas(16) uint8_t bytes[4][16];
        for (int j = 0; j < 16; ++j) {
            uint32_t u;
            // Copies the bit pattern rather than the value, so the bytes put together again in the
            // lookup give exactly the centroid.
            std::memcpy(&u, codebook + j, 4);
            for (int k = 0; k < 4; ++k) bytes[k][j] = uint8_t(u >> (8 * k));
        }
        for (int k = 0; k < 4; ++k)
            plane[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes[k])));
    }
    void at(const uint32_t* words, int d, __m256 (&f)[4]) const {
        // The mask is required on both nibbles. The byte shuffle returns zero where an index has
        // its top bit set, and the 16-bit shift for the high nibbles drags bits of the
        // neighbouring byte along.
        const __m128i mask = _mm_set1_epi8(15);
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + (d >> 3)));
        // The low half of idx holds the sixteen even coordinates and the high half the sixteen odd
        // ones. This split is what produces the unusual lane order of the floats.
        const __m256i idx = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_and_si128(x, mask)),
                                                    _mm_and_si128(_mm_srli_epi16(x, 4), mask), 1);
        const __m256i b0 = _mm256_shuffle_epi8(plane[0], idx), b1 = _mm256_shuffle_epi8(plane[1], idx);
        const __m256i b2 = _mm256_shuffle_epi8(plane[2], idx), b3 = _mm256_shuffle_epi8(plane[3], idx);
        // Two rounds of interleaving join bytes 0 and 1, then 2 and 3, then both pairs into whole
        // floats. Coordinate 10 is the low nibble of byte 5, so it leaves the low unpack here and
        // ends in lane 1 of f[1].
        const __m256i lo01 = _mm256_unpacklo_epi8(b0, b1), hi01 = _mm256_unpackhi_epi8(b0, b1);
        const __m256i lo23 = _mm256_unpacklo_epi8(b2, b3), hi23 = _mm256_unpackhi_epi8(b2, b3);
        f[0] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(lo01, lo23));
        f[1] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(lo01, lo23));
        f[2] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(hi01, hi23));
        f[3] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(hi01, hi23));
    }
    /// Eight floats from natural order into the lookup's, and back.
    static __m256 toOrder(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)); }
    // Exact inverse of toOrder: result lane 1 takes lane 4, where coordinate 1 was put. Changing
    // one permutation means changing the other, and also the interleaving in the lookup.
    static __m256 fromOrder(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)); }
};

/// Scores of N query rows (already in the lookup's order, dim floats apart) against P keys.
template <int N, int P>
void scoreStepWide(const Codes4Wide& codes, const uint32_t* words, int64_t wordStride, int dim, const float* q,
                   float* out, int64_t outStride) {
    __m256 acc[P][N];
    for (int p = 0; p < P; ++p)
        for (int i = 0; i < N; ++i) acc[p][i] = _mm256_setzero_ps();
    // Each pass consumes 16 code bytes, so dim has to be a multiple of 32; the entry points check
    // this before they choose this path.
    for (int d = 0; d < dim; d += 32)
        for (int p = 0; p < P; ++p) {
            __m256 f[4];
            codes.at(words + p * wordStride, d, f);
            for (int i = 0; i < N; ++i)
                for (int k = 0; k < 4; ++k) acc[p][i] = _mm256_fmadd_ps(_mm256_loadu_ps(q + i * dim + d + 8 * k), f[k], acc[p][i]);
        }
    // No reordering is needed before summing, because query and key lanes were permuted alike and
    // a sum over all lanes does not depend on their position.
    for (int p = 0; p < P; ++p)
        for (int i = 0; i < N; ++i) out[i * outStride + p] = tensor::kernels::avx2::hsum(acc[p][i]);
}

template <int N>
void scoreTileWide(const Codes4Wide& codes, const uint32_t* words, int64_t wordStride, int count, int dim,
                   const float* q, float* out, int64_t outStride) {
    // Four rows' sums for four keys would not fit the registers beside the tables.
    constexpr int P = N <= 2 ? 4 : 1;
    // Keys left over after the last full group of P are scored one at a time. For one or two rows
    // and 10 keys that is two steps of four and then two single steps.
    int t = 0;
    for (; t + P <= count; t += P)
        scoreStepWide<N, P>(codes, words + t * wordStride, wordStride, dim, q, out + t, outStride);
    for (; t < count; ++t) scoreStepWide<N, 1>(codes, words + t * wordStride, wordStride, dim, q, out + t, outStride);
}

/// The widest head whose reordered query rows are held on the stack.
constexpr int wideMaxDim = 512;

/// Query rows four at a time, each tile's rows reordered once.
void scoreCodesWide(const uint32_t* words, int64_t wordStride, int count, int dim, const float* codebook,
                    const float* q, int64_t qStride, int rows, float* out, int64_t outStride) {
    // The byte tables are built once per call and serve every tile of rows.
    const Codes4Wide codes(codebook);
    // Holds one tile of up to four rows packed dim floats apart, which is the row distance
    // scoreStepWide assumes instead of qStride. Every tile overwrites it, and a dim above
    // wideMaxDim would run past its end.
    alignas(32) float ordered[4 * wideMaxDim];
    for (int r = 0; r < rows; r += 4) {
        // The last tile may have fewer than four rows. Seven rows give one tile of four and one of
        // three.
        const int n = std::min(rows - r, 4);
        for (int i = 0; i < n; ++i)
            for (int d = 0; d < dim; d += 8)
                _mm256_store_ps(ordered + i * dim + d, Codes4Wide::toOrder(_mm256_loadu_ps(q + (r + i) * qStride + d)));
        float* o = out + r * outStride;
        switch (n) {
        case 1: scoreTileWide<1>(codes, words, wordStride, count, dim, ordered, o, outStride); break;
        case 2: scoreTileWide<2>(codes, words, wordStride, count, dim, ordered, o, outStride); break;
        case 3: scoreTileWide<3>(codes, words, wordStride, count, dim, ordered, o, outStride); break;
        default: scoreTileWide<4>(codes, words, wordStride, count, dim, ordered, o, outStride); break;
        }
    }
}

/// Weighted sums of N ≤ 2 rows over `count` tokens' 4-bit values, 32 coordinates a pass: the
/// rows' sums are held in the lookup's order and put back in place when the pass ends. (More
/// rows' sums would not fit the registers; the permutes' tiles of four share a token's decode
/// among them instead.)
template <int N>
void accumulateTileWide(const Codes4Wide& codes, const uint32_t* words, int64_t wordStride, int count, int dim,
                        const float* w, int64_t wStride, float* o, int64_t oStride) {
    // Coordinates are the outer loop, so the sums stay in registers over all tokens and o is
    // touched once before and once after. The price is that the tokens are walked dim / 32 times.
    for (int d = 0; d < dim; d += 32) {
        __m256 acc[N][4];
        for (int i = 0; i < N; ++i)
            for (int k = 0; k < 4; ++k) acc[i][k] = Codes4Wide::toOrder(_mm256_loadu_ps(o + i * oStride + d + 8 * k));
        // Restarts at the first token on each pass; the coordinate offset d is applied inside the
        // lookup.
        const uint32_t* row = words;
        for (int t = 0; t < count; ++t, row += wordStride) {
            __m256 f[4];
            codes.at(row, d, f);
            for (int i = 0; i < N; ++i) {
                const __m256 wt = _mm256_broadcast_ss(w + i * wStride + t);
                for (int k = 0; k < 4; ++k) acc[i][k] = _mm256_fmadd_ps(wt, f[k], acc[i][k]);
            }
        }
        for (int i = 0; i < N; ++i)
            for (int k = 0; k < 4; ++k) _mm256_storeu_ps(o + i * oStride + d + 8 * k, Codes4Wide::fromOrder(acc[i][k]));
    }
}

/// Full-precision keys read like packed ones (for the raw and 8-bit key modes).
struct FloatKeys {
    __m256 at(const float* row, int d) const { return _mm256_loadu_ps(row + d); }
};

/// Scores of N query rows against P packed keys at a time, each key's codes decoded once for all
/// rows; the N·P sums are independent chains, so the FMA latency stays hidden.
template <typename Source, typename Word, int N, int P>
void scoreStep(const Source& codes, const Word* words, int64_t wordStride, int dim, const float* q, int64_t qStride,
               float* out, int64_t outStride) {
    // The tiles choose N and P so that at most eight sums are live here, which leaves registers
    // for the decoded keys, the query run and the tables.
    __m256 acc[P][N];
    for (int p = 0; p < P; ++p)
        for (int i = 0; i < N; ++i) acc[p][i] = _mm256_setzero_ps();
    // There is no tail, so dim must be a multiple of 8; callers send other dimensions to the
    // row-by-row fallback.
    for (int d = 0; d < dim; d += 8) {
        __m256 c[P];
        for (int p = 0; p < P; ++p) c[p] = codes.at(words + p * wordStride, d);
        for (int i = 0; i < N; ++i) {
            const __m256 qi = _mm256_loadu_ps(q + i * qStride + d);
            for (int p = 0; p < P; ++p) acc[p][i] = _mm256_fmadd_ps(qi, c[p], acc[p][i]);
        }
    }
    for (int p = 0; p < P; ++p)
        for (int i = 0; i < N; ++i) out[i * outStride + p] = tensor::kernels::avx2::hsum(acc[p][i]);
}

// Three or four rows take two keys at a time and one or two rows take four. Remaining keys go
// through the same step with P = 1, and out + t keeps each score in its token's column.
template <typename Source, typename Word, int N>
void scoreTile(const Source& codes, const Word* words, int64_t wordStride, int count, int dim, const float* q,
               int64_t qStride, float* out, int64_t outStride) {
    constexpr int P = N <= 2 ? 4 : 2;
    int t = 0;
    for (; t + P <= count; t += P)
        scoreStep<Source, Word, N, P>(codes, words + t * wordStride, wordStride, dim, q, qStride, out + t, outStride);
    for (; t < count; ++t)
        scoreStep<Source, Word, N, 1>(codes, words + t * wordStride, wordStride, dim, q, qStride, out + t, outStride);
}

// Splits the query rows into tiles of up to four. The row count has to be a template argument so
// that the sums can live in registers, hence the switch; its default case is exactly four, since
// the minimum caps the value.
template <typename Source, typename Word>
void scoreRows(const Source& codes, const Word* words, int64_t wordStride, int count, int dim, const float* q,
               int64_t qStride, int rows, float* out, int64_t outStride) {
    for (int r = 0; r < rows; r += 4) {
        const float* qr = q + r * qStride;
        float* o = out + r * outStride;
        switch (std::min(rows - r, 4)) {
        case 1: scoreTile<Source, Word, 1>(codes, words, wordStride, count, dim, qr, qStride, o, outStride); break;
        case 2: scoreTile<Source, Word, 2>(codes, words, wordStride, count, dim, qr, qStride, o, outStride); break;
        case 3: scoreTile<Source, Word, 3>(codes, words, wordStride, count, dim, qr, qStride, o, outStride); break;
        default: scoreTile<Source, Word, 4>(codes, words, wordStride, count, dim, qr, qStride, o, outStride); break;
        }
    }
}

// Builds the lookup for one code width and passes it on as a temporary, which lives until
// scoreRows returns.
template <int Bits>
void scoreCodesBits(const uint32_t* words, int64_t wordStride, int count, int dim, const float* codebook,
                    const float* q, int64_t qStride, int rows, float* out, int64_t outStride) {
    scoreRows(Codes<Bits>(codebook), words, wordStride, count, dim, q, qStride, rows, out, outStride);
}

void scoreFloatsAvx2(const float* keys, int64_t keyStride, int count, int dim, const float* q, int64_t qStride,
                     int rows, float* out, int64_t outStride) {
    // Dimensions that are not a multiple of 8 fall back to one dot product per pair of key and
    // row, whose scalar tail handles the rest.
    if (dim % 8 == 0) return scoreRows(FloatKeys{}, keys, keyStride, count, dim, q, qStride, rows, out, outStride);
    for (int t = 0; t < count; ++t)
        for (int r = 0; r < rows; ++r) out[r * outStride + t] = dotAvx2(q + r * qStride, keys + t * keyStride, dim);
}

// Order matters here: the widest path is tried first. With 4-bit codes, dim 128 takes the
// 32-coordinate path, dim 40 and dim 1024 the 8-coordinate one, and dim 100 the fallback.
void scoreCodesAvx2(const uint32_t* words, int64_t wordStride, int count, int bits, int dim, const float* codebook,
                    const float* q, int64_t qStride, int rows, float* out, int64_t outStride) {
    if (bits == 4 && dim % 32 == 0 && dim <= wideMaxDim)
        return scoreCodesWide(words, wordStride, count, dim, codebook, q, qStride, rows, out, outStride);
    if (dim % 8 == 0) {
        switch (bits) {
        case 4: return scoreCodesBits<4>(words, wordStride, count, dim, codebook, q, qStride, rows, out, outStride);
        case 3: return scoreCodesBits<3>(words, wordStride, count, dim, codebook, q, qStride, rows, out, outStride);
        case 2: return scoreCodesBits<2>(words, wordStride, count, dim, codebook, q, qStride, rows, out, outStride);
        // Other widths leave the switch and reach the fallback, which accepts them through the
        // scalar decoder.
        default: break;
        }
    }
    float k[1024];
    // The stack buffer covers dimensions up to 1024 and larger ones take a heap block, released
    // after the loop by comparing the pointers. A return added inside the loop would leak that
    // block.
    float* key = dim <= 1024 ? k : new float[size_t(dim)];
    for (int t = 0; t < count; ++t) {
        // Each key is decoded once, with scale 1, and then scored against all rows, so the
        // decoding cost does not grow with the number of rows.
        decodeAvx2(words + t * wordStride, bits, dim, codebook, 1.0f, key);
        for (int r = 0; r < rows; ++r) out[r * outStride + t] = dotAvx2(q + r * qStride, key, dim);
    }
    if (key != k) delete[] key;
}

/// Weighted sums of the packed values of `count` tokens into N output rows: per run of eight
/// coordinates the rows' sums stay in registers while the tokens go by.
template <int Bits, int N>
void accumulateTile(const Codes<Bits>& codes, const uint32_t* words, int64_t wordStride, int count, int dim,
                    const float* w, int64_t wStride, float* o, int64_t oStride) {
    // Even and odd tokens go to separate sums (two independent chains per row).
    for (int d = 0; d < dim; d += 8) {
        __m256 even[N], odd[N];
        for (int i = 0; i < N; ++i) {
            // Only the even sum starts from the existing output. Loading o into both would count
            // it twice when the two are added at the end.
            even[i] = _mm256_loadu_ps(o + i * oStride + d);
            odd[i] = _mm256_setzero_ps();
        }
        const uint32_t* row = words;
        int t = 0;
        for (; t + 2 <= count; t += 2, row += 2 * wordStride) {
            const __m256 c0 = codes.at(row, d), c1 = codes.at(row + wordStride, d);
            for (int i = 0; i < N; ++i) {
                even[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + i * wStride + t), c0, even[i]);
                odd[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + i * wStride + t + 1), c1, odd[i]);
            }
        }
        // With an odd count, row already points at the last token here. For count = 5 the pairs
        // cover tokens 0 to 3, and token 4 is added to the even sum.
        if (t < count) {
            const __m256 c = codes.at(row, d);
            for (int i = 0; i < N; ++i) even[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + i * wStride + t), c, even[i]);
        }
        for (int i = 0; i < N; ++i) _mm256_storeu_ps(o + i * oStride + d, _mm256_add_ps(even[i], odd[i]));
    }
}

template <int Bits>
void accumulateCodesBits(const uint32_t* words, int64_t wordStride, int count, int dim, const float* codebook,
                         const float* w, int64_t wStride, int rows, float* o, int64_t oStride) {
    const Codes<Bits> codes(codebook);
    // Weights and outputs advance by four rows per tile, while every tile reads the same tokens
    // from the start.
    for (int r = 0; r < rows; r += 4) {
        const float* wr = w + r * wStride;
        float* orow = o + r * oStride;
        switch (std::min(rows - r, 4)) {
        case 1: accumulateTile<Bits, 1>(codes, words, wordStride, count, dim, wr, wStride, orow, oStride); break;
        case 2: accumulateTile<Bits, 2>(codes, words, wordStride, count, dim, wr, wStride, orow, oStride); break;
        case 3: accumulateTile<Bits, 3>(codes, words, wordStride, count, dim, wr, wStride, orow, oStride); break;
        default: accumulateTile<Bits, 4>(codes, words, wordStride, count, dim, wr, wStride, orow, oStride); break;
        }
    }
}

void accumulateCodesAvx2(const uint32_t* words, int64_t wordStride, int count, int bits, int dim,
                         const float* codebook, const float* w, int64_t wStride, int rows, float* o, int64_t oStride) {
    // Unlike scoring, this path has no upper limit on dim, because it keeps no reordered rows in a
    // fixed buffer. More than two rows go to the tiles of four below.
    if (bits == 4 && dim % 32 == 0 && rows <= 2) {
        const Codes4Wide codes(codebook);
        if (rows == 2) return accumulateTileWide<2>(codes, words, wordStride, count, dim, w, wStride, o, oStride);
        return accumulateTileWide<1>(codes, words, wordStride, count, dim, w, wStride, o, oStride);
    }
    if (dim % 8 == 0) {
        switch (bits) {
        case 4: return accumulateCodesBits<4>(words, wordStride, count, dim, codebook, w, wStride, rows, o, oStride);
        case 3: return accumulateCodesBits<3>(words, wordStride, count, dim, codebook, w, wStride, rows, o, oStride);
        case 2: return accumulateCodesBits<2>(words, wordStride, count, dim, codebook, w, wStride, rows, o, oStride);
        default: break;
        }
    }
    float buffer[1024];
    float* v = dim <= 1024 ? buffer : new float[size_t(dim)];
    for (int t = 0; t < count; ++t) {
        // Decodes each token's value once and adds it to every row under that row's weight. The
        // alpha of 1 keeps the earlier contributions in o.
        decodeAvx2(words + t * wordStride, bits, dim, codebook, 1.0f, v);
        for (int r = 0; r < rows; ++r) accumulateAvx2(o + r * oStride, v, 1.0f, w[r * wStride + t], dim);
    }
    if (v != buffer) delete[] v;
}

// Works in place and returns the sum, so a caller can normalise afterwards. When m is the largest
// element, every exponent is zero or negative, the largest result is about 1 and nothing
// overflows. An n of 0 returns 0.
float expSumAvx2(float* x, int n, float m) {
    const __m256 shift = _mm256_set1_ps(m);
    __m256 sum = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = tensor::kernels::avx2::exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), shift));
        _mm256_storeu_ps(x + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    float s = tensor::kernels::avx2::hsum(sum);
    // The remaining n mod 8 elements use std::exp, and their results join the sum just like the
    // vector ones.
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - m);
        s += x[i];
    }
    return s;
}

float maxOfAvx2(const float* x, int n) {
    int i = 0;
    // Reads x[0] unconditionally, which is why n must be at least 1.
    float m = x[0];
    if (n >= 16) {
        __m256 a = _mm256_loadu_ps(x), b = _mm256_loadu_ps(x + 8);
        // Starts at 16 because the first two blocks are already in a and b. For n = 37 this loop
        // covers 16 to 31, and the scalar loop below compares 32 to 36.
        for (i = 16; i + 16 <= n; i += 16) {
            a = _mm256_max_ps(a, _mm256_loadu_ps(x + i));
            b = _mm256_max_ps(b, _mm256_loadu_ps(x + i + 8));
        }
        m = tensor::kernels::avx2::hmax(_mm256_max_ps(a, b));
    }
    for (; i < n; ++i) m = std::max(m, x[i]);
    return m;
}

void dequantizeBytesAvx2(const uint8_t* codes, int n, float scale, float bias, float* out) {
    const __m256 s = _mm256_set1_ps(scale), b = _mm256_set1_ps(bias);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        // Loads exactly eight bytes, so nothing past the last code is read, and widens them
        // without sign: code 200 stays 200. With scale 0.5 and bias -1 it becomes 99.
        const __m256i c = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i)));
        _mm256_storeu_ps(out + i, _mm256_fmadd_ps(_mm256_cvtepi32_ps(c), s, b));
    }
    for (; i < n; ++i) out[i] = scale * float(codes[i]) + bias;
}

void halfToFloatAvx2(const uint16_t* in, int n, float* out) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
    // The tail uses the same conversion instruction on a single value, so an element's result does
    // not depend on whether it falls in a block of eight.
    for (; i < n; ++i) _mm_store_ss(out + i, _mm_cvtph_ps(_mm_cvtsi32_si128(in[i])));
}

} // namespace

const FlashLoops& avx2FlashLoops() {
    // The entries are matched to the fields of FlashLoops by position. scoreCodes and
    // accumulateCodes have the same signature, so swapping those two would compile and give wrong
    // results. The AVX-512 table starts as a copy of this one, so a change here reaches it too,
    // except for those two entries.
    static const FlashLoops loops{decodeAvx2,          dotAvx2,   accumulateAvx2, scoreCodesAvx2,
                                  scoreFloatsAvx2, accumulateCodesAvx2, expSumAvx2, maxOfAvx2, dequantizeBytesAvx2,
                                  halfToFloatAvx2};
    return loops;
}

} // namespace pellucor::TurboQuantKernelOps
