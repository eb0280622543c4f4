// AVX2 microkernel of the panel products: MR rows × 16 columns of sums in 2·MR
// registers, one broadcast of a row element and two FMAs per row and inner index.
#include "Tensor/kernels/PanelGemm.h"
#include "Tensor/kernels/PanelGemmAvx2.h"

#include "Tensor/Dtype.h"
#include "Tensor/kernels/Avx2Math.h"

#include <immintrin.h>

namespace tensor::kernels::panelgemm {
namespace {

// Row i's element k at a[i · rs + k · ks].
template <int MR>
void tile(const float* a, int64_t rs, int64_t ks, const float* panel, int64_t k0, int64_t k1, float* acc, int64_t ldc,
          bool first) {
  // The sums stay in registers for the whole k loop, so acc is touched just before and after it.
  // With MR = 6 that takes 12 registers, and b0, b1 and av bring it to 15 of the 16 that AVX2 has.
  __m256 c[MR][2];
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    // With first set, acc is not read and may hold anything; otherwise the sums go on from what an
    // earlier range of k stored there.
    c[i][0] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(acc + i * ldc);
    c[i][1] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(acc + i * ldc + 8);
  }
  for (int64_t k = k0; k < k1; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * kPanelCols), b1 = _mm256_loadu_ps(panel + k * kPanelCols + 8);
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
      // The two strides let one kernel read both layouts: rs = lda, ks = 1 walks plain rows, while
      // rs = 1, ks = 6 walks a packed tile, where row 2's element 3 is a[20].
      const __m256 av = _mm256_broadcast_ss(a + i * rs + k * ks);
      c[i][0] = _mm256_fmadd_ps(av, b0, c[i][0]);
      c[i][1] = _mm256_fmadd_ps(av, b1, c[i][1]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    _mm256_storeu_ps(acc + i * ldc, c[i][0]);
    _mm256_storeu_ps(acc + i * ldc + 8, c[i][1]);
  }
}

// Eight 16-bit floats from p, widened.
inline __m256 widen8(const uint16_t* p, bool bf16) {
  // Reads 16 bytes, so eight elements must be readable at p; shorter remainders go through load1
  // or a scalar loop.
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A bfloat16 is the upper half of a float32, so the shift widens it exactly: 0x3f80 becomes
  // 0x3f800000, which is 1.0.
  if (bf16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  return _mm256_cvtph_ps(h);
}

// Eight values, and one, of a row of the panel types from p, widened.
inline __m256 load8(const void* p, Dtype t, int64_t i) {
  if (t == Dtype::float32) return _mm256_loadu_ps(static_cast<const float*>(p) + i);
  return widen8(static_cast<const uint16_t*>(p) + i, t == Dtype::bfloat16);
}
inline float load1(const void* p, Dtype t, int64_t i) {
  if (t == Dtype::float32) return static_cast<const float*>(p)[i];
  const uint16_t h = static_cast<const uint16_t*>(p)[i];
  return t == Dtype::bfloat16 ? bfloat16ToFloat(h) : halfToFloat(h);
}

} // namespace

// Writes K groups of kTileRows floats, group k holding element k of each row, which is the order
// packedTileAvx2 reads. Lanes from `rows` up are filled with zeros and their source rows are never
// read, so a short tile can still run through the six-row kernel.
void packTileAvx2(const PanelRows& a, int64_t row0, int rows, int64_t K, float* dst) {
  static_assert(kTileRows == 6, "the packer stores six lanes of each transposed row");
  int64_t k = 0;
  for (; k + 8 <= K; k += 8) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = i < rows ? load8(a.p, a.type, (row0 + i) * a.ld + k) : _mm256_setzero_ps();
    transpose8(r);
    // Lanes 0-5 of r[j] are the six rows' elements k + j.
    for (int j = 0; j < 8; ++j) {
      float* d = dst + (k + j) * kTileRows;
      _mm_storeu_ps(d, _mm256_castps256_ps128(r[j]));
      // Four lanes and then two make exactly six floats; a full eight-lane store would run two
      // floats past the end of dst on the last group.
      _mm_storel_pi(reinterpret_cast<__m64*>(d + 4), _mm256_extractf128_ps(r[j], 1));
    }
  }
  for (; k < K; ++k)
    for (int i = 0; i < kTileRows; ++i) dst[k * kTileRows + i] = i < rows ? load1(a.p, a.type, (row0 + i) * a.ld + k) : 0.f;
}

// Writes alpha · acc + beta · previous for `rows` rows starting at output row `row`, columns from
// n0. The sums in acc are read with a stride of kPanelCols, so the kernel must have been given
// that as ldc.
void storeTileAvx2(const float* acc, int rows, int64_t row, int64_t n0, int n, const PanelOut& o) {
  // Whole rows of the panel in registers; a last panel's narrower rows as the portable code does.
  if (n != kPanelCols) return storeTilePortable(acc, rows, row, n0, n, o);
  const __m256 alpha = _mm256_set1_ps(o.alpha), beta = _mm256_set1_ps(o.beta);
  for (int i = 0; i < rows; ++i, ++row) {
    __m256 v0 = _mm256_mul_ps(alpha, _mm256_loadu_ps(acc + i * kPanelCols));
    __m256 v1 = _mm256_mul_ps(alpha, _mm256_loadu_ps(acc + i * kPanelCols + 8));
    const int64_t at = row * o.ld + n0;
    // A zero beta skips the read altogether, so an output with no values yet, or with NaN in it,
    // cannot leak into the result.
    if (o.beta != 0.f) {
      __m256 p0, p1;
      // An addend takes the place of the output's old contents as the beta term; it is float32
      // with its own row stride, whatever type the output has.
      if (o.addend) {
        p0 = _mm256_loadu_ps(o.addend + row * o.ldAddend + n0), p1 = _mm256_loadu_ps(o.addend + row * o.ldAddend + n0 + 8);
      } else if (o.type == Dtype::float32) {
        p0 = _mm256_loadu_ps(static_cast<const float*>(o.p) + at), p1 = _mm256_loadu_ps(static_cast<const float*>(o.p) + at + 8);
      } else {
        const uint16_t* h = static_cast<const uint16_t*>(o.p) + at;
        p0 = widen8(h, o.type == Dtype::bfloat16), p1 = widen8(h + 8, o.type == Dtype::bfloat16);
      }
      v0 = _mm256_add_ps(v0, _mm256_mul_ps(beta, p0)), v1 = _mm256_add_ps(v1, _mm256_mul_ps(beta, p1));
    }
    if (o.type == Dtype::float32) {
      _mm256_storeu_ps(static_cast<float*>(o.p) + at, v0);
      _mm256_storeu_ps(static_cast<float*>(o.p) + at + 8, v1);
    } else if (o.type == Dtype::bfloat16) {
      // packus works within 128-bit halves: v0's low, v1's low, v0's high, v1's high; put in order.
      const __m256i packed = _mm256_packus_epi32(avx2::roundToBfloat16(v0), avx2::roundToBfloat16(v1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(static_cast<uint16_t*>(o.p) + at), _mm256_permute4x64_epi64(packed, 0xd8));
    } else {
      // The rounding mode is given explicitly, so the conversion to half does not depend on the
      // thread's current mode.
      constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
      uint16_t* h = static_cast<uint16_t*>(o.p) + at;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm256_cvtps_ph(v0, kRound));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 8), _mm256_cvtps_ph(v1, kRound));
    }
  }
}

// Panel row k receives element k of up to kPanelCols rows of b, starting at row n0. Each pass of
// the outer loop fills one eight-column half of every panel row.
void packHalfRowsAvx2(const uint16_t* b, int64_t ldb, bool bf16, int64_t K, int64_t n0, int n, float* panel) {
  for (int o0 = 0; o0 < kPanelCols; o0 += 8) {
    const uint16_t* rows[8];
    // A null pointer marks a column past n, which is packed as zeros. With n = 10 the second pass
    // has two real rows and six null ones.
    for (int o = 0; o < 8; ++o) rows[o] = o0 + o < n ? b + (n0 + o0 + o) * ldb : nullptr;
    int64_t k = 0;
    for (; k + 8 <= K; k += 8) {
      __m256 r[8];
      for (int o = 0; o < 8; ++o) r[o] = rows[o] ? widen8(rows[o] + k, bf16) : _mm256_setzero_ps();
      transpose8(r);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(panel + (k + i) * kPanelCols + o0, r[i]);
    }
    // The last K % 8 elements go one by one, as an eight-wide load could read past the end of a
    // row.
    for (; k < K; ++k)
      for (int o = 0; o < 8; ++o)
        panel[k * kPanelCols + o0 + o] =
            rows[o] ? (bf16 ? bfloat16ToFloat(rows[o][k]) : halfToFloat(rows[o][k])) : 0.f;
  }
}

void tileAvx2(const float* a, int64_t lda, int mr, const float* panel, int64_t k0, int64_t k1, float* acc, int64_t ldc,
              bool first) {
  // The row count becomes a template argument so that the loops over rows can unroll fully. Any mr
  // outside 1 to 5 runs as six rows, so mr must not exceed 6.
  switch (mr) {
  case 1: return tile<1>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  case 2: return tile<2>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  case 3: return tile<3>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  case 4: return tile<4>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  case 5: return tile<5>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  default: return tile<6>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  }
}

// Runs all kTileRows rows even if fewer were packed, so acc needs room for six rows; the rows
// packed as zeros are then left out by the row count given to the store.
void packedTileAvx2(const float* a, const float* panel, int64_t k0, int64_t k1, float* acc, int64_t ldc, bool first) {
  tile<kTileRows>(a, 1, kTileRows, panel, k0, k1, acc, ldc, first);
}

} // namespace tensor::kernels::panelgemm
