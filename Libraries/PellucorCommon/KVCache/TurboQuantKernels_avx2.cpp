#include "PellucorCommon/KVCache/TurboQuantKernelsIsa.h"

#include <immintrin.h>

namespace pellucor::TurboQuantKernelOps {

namespace {

inline float horizontalSum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

inline uint32_t scalarCode(const uint32_t* row, int d, int bits) {
    const int p = d * bits, w = p >> 5, s = p & 31;
    uint32_t v = row[w] >> s;
    if (s + bits > 32) v |= row[w + 1] << (32 - s);
    return v & ((1u << bits) - 1u);
}

/// 4-bit codes: eight per word; sixteen centroids looked up with two in-register permutes.
void decode4(const uint32_t* words, int dim, const float* codebook, float scale, float* out) {
    const __m256 lo = _mm256_loadu_ps(codebook), hi = _mm256_loadu_ps(codebook + 8);
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask = _mm256_set1_epi32(15);
    const __m256 factor = _mm256_set1_ps(scale);
    int d = 0;
    for (; d + 8 <= dim; d += 8) {
        const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(words[d >> 3])), shifts), mask);
        const __m256 a = _mm256_permutevar8x32_ps(lo, idx), b = _mm256_permutevar8x32_ps(hi, idx);
        const __m256 pick = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));  // bit 3 to the sign bit
        _mm256_storeu_ps(out + d, _mm256_mul_ps(_mm256_blendv_ps(a, b, pick), factor));
    }
    for (; d < dim; ++d) out[d] = codebook[scalarCode(words, d, 4)] * scale;
}

/// 2-bit codes: sixteen per word, four centroids.
void decode2(const uint32_t* words, int dim, const float* codebook, float scale, float* out) {
    const __m256 table = _mm256_setr_ps(codebook[0], codebook[1], codebook[2], codebook[3], 0, 0, 0, 0);
    const __m256i shiftsLo = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    const __m256i shiftsHi = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
    const __m256i mask = _mm256_set1_epi32(3);
    const __m256 factor = _mm256_set1_ps(scale);
    int d = 0;
    for (; d + 16 <= dim; d += 16) {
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
        const int p = d * 3, w = p >> 5, s = p & 31;
        uint64_t window = words[w];
        if (s + 24 > 32) window |= uint64_t(words[w + 1]) << 32;
        const uint32_t bits24 = uint32_t(window >> s) & 0xFFFFFFu;
        const __m256i idx = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(bits24)), shifts), mask);
        _mm256_storeu_ps(out + d, _mm256_mul_ps(_mm256_permutevar8x32_ps(table, idx), factor));
    }
    for (; d < dim; ++d) out[d] = codebook[scalarCode(words, d, 3)] * scale;
}

void decodeAvx2(const uint32_t* words, int bits, int dim, const float* codebook, float scale, float* out) {
    switch (bits) {
    case 4: return decode4(words, dim, codebook, scale, out);
    case 3: return decode3(words, dim, codebook, scale, out);
    case 2: return decode2(words, dim, codebook, scale, out);
    default:
        for (int d = 0; d < dim; ++d) out[d] = codebook[scalarCode(words, d, bits)] * scale;
    }
}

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
    if (alpha == 1.0f) {
        for (; d + 8 <= dim; d += 8)
            _mm256_storeu_ps(o + d, _mm256_fmadd_ps(b, _mm256_loadu_ps(v + d), _mm256_loadu_ps(o + d)));
    } else {
        for (; d + 8 <= dim; d += 8)
            _mm256_storeu_ps(o + d,
                             _mm256_fmadd_ps(b, _mm256_loadu_ps(v + d), _mm256_mul_ps(a, _mm256_loadu_ps(o + d))));
    }
    for (; d < dim; ++d) o[d] = o[d] * alpha + beta * v[d];
}

} // namespace

const FlashLoops& avx2FlashLoops() {
    static const FlashLoops loops{decodeAvx2, dotAvx2, accumulateAvx2};
    return loops;
}

} // namespace pellucor::TurboQuantKernelOps
