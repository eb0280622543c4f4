// AVX-512 loops of the TurboQuant flash kernels: the scores and value sums over 4-bit codes; the
// rest of the table is the AVX2 one.
#include "PellucorCommon/KVCache/TurboQuantKernelsIsa.h"

// GCC 12's AVX-512 headers start many intrinsics from an "undefined" vector and then warn that
// it is (or may be) used uninitialized; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstring>
#include <vector>

namespace pellucor::TurboQuantKernelOps {

namespace {

// ---- 4-bit codes through a 16-entry register table ------------------------------------------------
//
// A 512-bit register holds all sixteen centroids of a 4-bit codebook, so vpermps turns sixteen codes
// into sixteen centroids in one instruction, exactly (no rounding of the codebook). A 4-bit row holds
// coordinate d in bits 4·(d mod 8) of word d / 8: byte b holds coordinate 2b in its low nibble and
// 2b + 1 in its high one. Sixteen bytes (32 coordinates) are widened to one byte per 32-bit lane;
// vpermps reads only the low four bits of an index, so the lanes give the even coordinates as they
// are and the odd ones after a shift by four. Scores therefore use the query split into its even and
// odd coordinates, and value sums are kept split the same way until they are written out.

/// The query rows split into even and odd coordinates per run of 32: run g of row r holds the 16
/// even coordinates at split + r·dim + 32g and the 16 odd ones 16 floats later. A flash call scores the
/// same rows block after block, so the last split is kept while the rows are unchanged.
struct SplitQueries {
    std::vector<float> source, split;
    int rows = 0, dim = 0;
    int64_t stride = 0;

    const float* prepare(const float* q, int64_t qStride, int n, int d) {
        const size_t total = size_t(n) * size_t(d);
        if (n == rows && d == dim && qStride == stride && source.size() == total) {
            bool same = true;
            for (int r = 0; r < n && same; ++r)
                same = std::memcmp(source.data() + size_t(r) * size_t(d), q + r * qStride, size_t(d) * sizeof(float)) == 0;
            if (same) return split.data();
        }
        source.resize(total);
        split.resize(total);
        const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        for (int r = 0; r < n; ++r) {
            const float* qr = q + r * qStride;
            std::memcpy(source.data() + size_t(r) * size_t(d), qr, size_t(d) * sizeof(float));
            float* out = split.data() + size_t(r) * size_t(d);
            for (int g = 0; g < d; g += 32) {
                const __m512 a = _mm512_loadu_ps(qr + g), b = _mm512_loadu_ps(qr + g + 16);
                _mm512_storeu_ps(out + g, _mm512_permutex2var_ps(a, evens, b));
                _mm512_storeu_ps(out + g + 16, _mm512_permutex2var_ps(a, odds, b));
            }
        }
        rows = n;
        dim = d;
        stride = qStride;
        return split.data();
    }
};

/// How far ahead the codes are fetched: a long context streams them from memory, and 32 rows (2 KiB
/// of 128-coordinate rows) ahead hide its latency where the hardware's own prefetch did not.
constexpr int prefetchTokens = 32;

/// The centroids of the 32 coordinates of 16 code bytes: even coordinates to `even`, odd to `odd`.
inline void decode32(const uint8_t* bytes, __m512 table, __m512& even, __m512& odd) {
    const __m512i codes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
    even = _mm512_permutexvar_ps(codes, table);
    odd = _mm512_permutexvar_ps(_mm512_srli_epi32(codes, 4), table);
}

/// The sum of the two 256-bit halves.
inline __m256 halves(__m512 v) {
    return _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
}

/// Lane k of the result is the sum of the lanes of vk.
inline __m256 sum8(__m512 v0, __m512 v1, __m512 v2, __m512 v3, __m512 v4, __m512 v5, __m512 v6, __m512 v7) {
    const __m256 t0 = _mm256_hadd_ps(halves(v0), halves(v1)), t1 = _mm256_hadd_ps(halves(v2), halves(v3));
    const __m256 t2 = _mm256_hadd_ps(halves(v4), halves(v5)), t3 = _mm256_hadd_ps(halves(v6), halves(v7));
    const __m256 u0 = _mm256_hadd_ps(t0, t1), u1 = _mm256_hadd_ps(t2, t3);
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

/// acc += key · (query run g) for one row.
inline __m512 dotRun(__m512 acc, __m512 even, __m512 odd, const float* q) {
    return _mm512_fmadd_ps(odd, _mm512_loadu_ps(q + 16), _mm512_fmadd_ps(even, _mm512_loadu_ps(q), acc));
}

/// Scores of N rows (split queries, row i at q + i·dim) against P = 8 / N keys.
template <int N>
void scoreStep(const uint8_t* keys, int64_t keyStride, int dim, __m512 table, const float* q, float* out,
               int64_t outStride) {
    constexpr int P = 8 / N;
    __m512 a[8];
    #pragma GCC unroll 16
    for (auto& v : a) v = _mm512_setzero_ps();
    for (int g = 0; g < dim; g += 32) {
        const uint8_t* k = keys + g / 2;
        if (g % 128 == 0)
#pragma GCC unroll 16
            for (int p = 0; p < P; ++p)
                _mm_prefetch(reinterpret_cast<const char*>(k + (p + prefetchTokens) * keyStride), _MM_HINT_T0);
        #pragma GCC unroll 16
        for (int p = 0; p < P; ++p) {
            __m512 even, odd;
            decode32(k + p * keyStride, table, even, odd);
            #pragma GCC unroll 16
            for (int i = 0; i < N; ++i) a[i * P + p] = dotRun(a[i * P + p], even, odd, q + i * dim + g);
        }
    }
    alignas(32) float sums[8];
    _mm256_store_ps(sums, sum8(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
    #pragma GCC unroll 16
    for (int i = 0; i < N; ++i)
        #pragma GCC unroll 16
        for (int p = 0; p < P; ++p) out[i * outStride + p] = sums[i * P + p];
}

template <int N>
void scoreOne(const uint8_t* key, int dim, __m512 table, const float* q, float* out, int64_t outStride) {
    __m512 a[N];
    #pragma GCC unroll 16
    for (auto& v : a) v = _mm512_setzero_ps();
    for (int g = 0; g < dim; g += 32) {
        __m512 even, odd;
        decode32(key + g / 2, table, even, odd);
        #pragma GCC unroll 16
        for (int i = 0; i < N; ++i) a[i] = dotRun(a[i], even, odd, q + i * dim + g);
    }
    #pragma GCC unroll 16
    for (int i = 0; i < N; ++i) out[i * outStride] = _mm512_reduce_add_ps(a[i]);
}

template <int N>
void scoreTile(const uint8_t* keys, int64_t keyStride, int count, int dim, __m512 table, const float* q, float* out,
               int64_t outStride) {
    constexpr int P = 8 / N;
    int t = 0;
    for (; t + P <= count; t += P) scoreStep<N>(keys + t * keyStride, keyStride, dim, table, q, out + t, outStride);
    for (; t < count; ++t) scoreOne<N>(keys + t * keyStride, dim, table, q, out + t, outStride);
}

const FlashLoops* avx2Loops = nullptr;

void scoreCodesAvx512(const uint32_t* words, int64_t wordStride, int count, int bits, int dim, const float* codebook,
                      const float* q, int64_t qStride, int rows, float* out, int64_t outStride) {
    if (bits != 4 || dim % 32 != 0)
        return avx2Loops->scoreCodes(words, wordStride, count, bits, dim, codebook, q, qStride, rows, out, outStride);
    thread_local SplitQueries splitQueries;
    const float* split = splitQueries.prepare(q, qStride, rows, dim);
    const __m512 table = _mm512_loadu_ps(codebook);
    const auto* keys = reinterpret_cast<const uint8_t*>(words);
    const int64_t keyStride = wordStride * 4;
    for (int r = 0; r < rows;) {
        const float* qr = split + size_t(r) * size_t(dim);
        float* o = out + r * outStride;
        const int left = rows - r;
        if (left >= 4) {
            scoreTile<4>(keys, keyStride, count, dim, table, qr, o, outStride);
            r += 4;
        } else if (left >= 2) {
            scoreTile<2>(keys, keyStride, count, dim, table, qr, o, outStride);
            r += 2;
        } else {
            scoreTile<1>(keys, keyStride, count, dim, table, qr, o, outStride);
            r += 1;
        }
    }
}

/// o[i] += Σ_t w[i·wStride + t] · value t for N rows over runs g0 … g0 + G − 1 of 32 coordinates.
template <int N, int G>
void accumulateRuns(const uint8_t* values, int64_t tokenStride, int count, int g0, __m512 table, const float* w,
                    int64_t wStride, float* o, int64_t oStride) {
    __m512 even[N][G], odd[N][G];
    #pragma GCC unroll 16
    for (int i = 0; i < N; ++i)
        #pragma GCC unroll 16
        for (int g = 0; g < G; ++g) even[i][g] = odd[i][g] = _mm512_setzero_ps();
    const uint8_t* row = values + 16 * g0;
    for (int t = 0; t < count; ++t, row += tokenStride) {
        _mm_prefetch(reinterpret_cast<const char*>(row + prefetchTokens * tokenStride), _MM_HINT_T0);
        __m512 weight[N];
        #pragma GCC unroll 16
        for (int i = 0; i < N; ++i) weight[i] = _mm512_set1_ps(w[i * wStride + t]);
        #pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            __m512 e, od;
            decode32(row + 16 * g, table, e, od);
            #pragma GCC unroll 16
            for (int i = 0; i < N; ++i) {
                even[i][g] = _mm512_fmadd_ps(weight[i], e, even[i][g]);
                odd[i][g] = _mm512_fmadd_ps(weight[i], od, odd[i][g]);
            }
        }
    }
    const __m512i first = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i second = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    #pragma GCC unroll 16
    for (int i = 0; i < N; ++i)
        #pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            float* dst = o + i * oStride + 32 * (g0 + g);
            _mm512_storeu_ps(dst, _mm512_add_ps(_mm512_loadu_ps(dst), _mm512_permutex2var_ps(even[i][g], first, odd[i][g])));
            _mm512_storeu_ps(dst + 16,
                             _mm512_add_ps(_mm512_loadu_ps(dst + 16), _mm512_permutex2var_ps(even[i][g], second, odd[i][g])));
        }
}

/// All runs of N rows, up to 8 / N runs (16 sums in registers) a pass over the tokens.
template <int N>
void accumulateRows(const uint8_t* values, int64_t tokenStride, int count, int dim, __m512 table, const float* w,
                    int64_t wStride, float* o, int64_t oStride) {
    constexpr int G = 8 / N;
    const int runs = dim / 32;
    for (int g = 0; g < runs;) {
        const int left = runs - g;
        if (left >= G) {
            accumulateRuns<N, G>(values, tokenStride, count, g, table, w, wStride, o, oStride);
            g += G;
        } else if (G > 4 && left >= 4) {
            accumulateRuns<N, (G > 4 ? 4 : 1)>(values, tokenStride, count, g, table, w, wStride, o, oStride);
            g += G > 4 ? 4 : 1;
        } else if (G > 2 && left >= 2) {
            accumulateRuns<N, (G > 2 ? 2 : 1)>(values, tokenStride, count, g, table, w, wStride, o, oStride);
            g += G > 2 ? 2 : 1;
        } else {
            accumulateRuns<N, 1>(values, tokenStride, count, g, table, w, wStride, o, oStride);
            g += 1;
        }
    }
}

void accumulateCodesAvx512(const uint32_t* words, int64_t wordStride, int count, int bits, int dim,
                           const float* codebook, const float* w, int64_t wStride, int rows, float* o, int64_t oStride) {
    if (bits != 4 || dim % 32 != 0)
        return avx2Loops->accumulateCodes(words, wordStride, count, bits, dim, codebook, w, wStride, rows, o, oStride);
    const __m512 table = _mm512_loadu_ps(codebook);
    const auto* values = reinterpret_cast<const uint8_t*>(words);
    const int64_t tokenStride = wordStride * 4;
    for (int r = 0; r < rows;) {
        const int left = rows - r;
        const float* wr = w + r * wStride;
        float* orow = o + r * oStride;
        if (left >= 4) {
            accumulateRows<4>(values, tokenStride, count, dim, table, wr, wStride, orow, oStride);
            r += 4;
        } else if (left >= 2) {
            accumulateRows<2>(values, tokenStride, count, dim, table, wr, wStride, orow, oStride);
            r += 2;
        } else {
            accumulateRows<1>(values, tokenStride, count, dim, table, wr, wStride, orow, oStride);
            r += 1;
        }
    }
}

} // namespace

const FlashLoops& avx512FlashLoops() {
    static const FlashLoops loops = [] {
        avx2Loops = &avx2FlashLoops();
        FlashLoops l = *avx2Loops;
        l.scoreCodes = scoreCodesAvx512;
        l.accumulateCodes = accumulateCodesAvx512;
        return l;
    }();
    return loops;
}

} // namespace pellucor::TurboQuantKernelOps
