// bfloat16 × bfloat16 products with vdpbf16ps. A 32-bit lane holds two neighbours along the inner
// axis, the even one in its lower half; the instruction adds both products of a lane pair into
// that lane's float sum. A row of a weight [N, K] is therefore already in the instruction's
// order, and the decode kernel reads it as it is stored. The many-row kernel packs 32 weight
// columns into a panel whose line p holds the pairs (2p, 2p + 1) of those 32 columns, and
// broadcasts one pair of an input row against it: a tile of 12 rows × 32 columns keeps its sums
// in 24 registers. An odd K ends with a pair whose upper half is zero in both operands.
#include "Tensor/kernels/Bf16Dot.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/PanelGemmAvx2.h"
#include "Tensor/kernels/PanelTasks.h"
#include "Tensor/kernels/SmallVector.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace tensor::kernels::bf16dot {
namespace {

inline __m512 dot(__m512 acc, __m512i x, __m512i w) {
  return _mm512_dpbf16_ps(acc, reinterpret_cast<__m512bh&>(x), reinterpret_cast<__m512bh&>(w));
}

inline uint32_t pairAt(const uint16_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline float hsum(__m512 v) {
  // Through memory: this compiler warns about the reduction and extract intrinsics, which start
  // from an undefined register, and a sum per weight row is rare enough.
  alignas(64) float t[16];
  _mm512_store_ps(t, v);
  const __m256 h = _mm256_add_ps(_mm256_load_ps(t), _mm256_load_ps(t + 8));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

inline void finish(float s, float alpha, float beta, float& o) { o = alpha * s + (beta != 0.f ? beta * o : 0.f); }

// ---------------------------------------------------------------------------------------------
// Few input rows: NR weight rows against MB input rows, 32 elements a step (a single input row
// takes 64 elements a step, and a product of one input row takes one weight row at a time).
//
// kAhead is how far ahead (in elements) each weight row's lines are requested, into the
// second-level cache (weights are read once); 0 requests none. One input row reads the weights as
// one stream, row after row, and leaves the requests to the hardware prefetchers, which follow a
// single stream further than eight rows side by side (35-40 % faster on a Zen 4 server core) and
// further than requests of ours: a bfloat16 0.6B model decoding on one thread read 23.1 tokens/s
// with none against 17.2 with requests 8 KiB ahead, its weights in huge pages (20.1 against 16.0
// over the page cache's 4 KiB pages), medians of eight alternating runs. A Zen 5 core is the
// other way round (see rowsAhead).
template <int NR, int MB, int64_t kAhead = 256>
void block(const uint16_t* x, int64_t ldx, int64_t K, const uint16_t* w, int64_t ldw, int64_t n, float alpha,
           float beta, float* y, int64_t ldy) {
  // One input row has too few sums to hide the instruction's latency: it keeps two per weight
  // row, over alternate steps.
  constexpr int kAcc = MB == 1 ? 2 : 1;
  __m512 acc[kAcc][NR][MB];
  for (int s = 0; s < kAcc; ++s)
    for (int i = 0; i < NR; ++i)
      for (int j = 0; j < MB; ++j) acc[s][i][j] = _mm512_setzero_ps();
  const uint16_t* rows[NR];
  for (int i = 0; i < NR; ++i) rows[i] = w + (n + i) * ldw;
  const int64_t K32 = K & ~int64_t(31);
  int64_t k = 0;
  if constexpr (kAcc == 2) {
    // Near a row's end the lines requested are those at the start of the same row of the next
    // block (NR rows on), which the caller reads next: its rows then start at full speed too.
    // (The addresses are formed as integers: past the last rows they lie outside the weight,
    // where a request is harmless but a pointer may not go.)
    const int64_t wrap = NR * ldw - K;
    for (; k + 64 <= K32; k += 64) {
      const __m512i x0 = _mm512_loadu_si512(x + k), x1 = _mm512_loadu_si512(x + k + 32);
      const int64_t a0 = k + kAhead < K ? k + kAhead : k + kAhead + wrap;
      const int64_t a1 = k + kAhead + 32 < K ? k + kAhead + 32 : k + kAhead + 32 + wrap;
#pragma GCC unroll 8
      for (int i = 0; i < NR; ++i) {
        if constexpr (kAhead > 0) {
          const uintptr_t row = reinterpret_cast<uintptr_t>(rows[i]);
          _mm_prefetch(reinterpret_cast<const char*>(row + uintptr_t(a0) * 2), _MM_HINT_T1);
          _mm_prefetch(reinterpret_cast<const char*>(row + uintptr_t(a1) * 2), _MM_HINT_T1);
        }
        acc[0][i][0] = dot(acc[0][i][0], x0, _mm512_loadu_si512(rows[i] + k));
        acc[kAcc - 1][i][0] = dot(acc[kAcc - 1][i][0], x1, _mm512_loadu_si512(rows[i] + k + 32));
      }
    }
  }
  for (; k < K32; k += 32) {
    __m512i wv[NR];
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i) {
      if (kAhead > 0 && k + kAhead < K) _mm_prefetch(reinterpret_cast<const char*>(rows[i] + k + kAhead), _MM_HINT_T1);
      wv[i] = _mm512_loadu_si512(rows[i] + k);
    }
#pragma GCC unroll 8
    for (int j = 0; j < MB; ++j) {
      const __m512i xv = _mm512_loadu_si512(x + j * ldx + k);
#pragma GCC unroll 8
      for (int i = 0; i < NR; ++i) acc[0][i][j] = dot(acc[0][i][j], xv, wv[i]);
    }
  }
  if (k < K) {
    // The tail: lanes past K read as zero in both operands.
    const __mmask32 mask = __mmask32((uint64_t(1) << (K - k)) - 1);
    __m512i wv[NR];
    for (int i = 0; i < NR; ++i) wv[i] = _mm512_maskz_loadu_epi16(mask, rows[i] + k);
    for (int j = 0; j < MB; ++j) {
      const __m512i xv = _mm512_maskz_loadu_epi16(mask, x + j * ldx + k);
      for (int i = 0; i < NR; ++i) acc[0][i][j] = dot(acc[0][i][j], xv, wv[i]);
    }
  }
  for (int i = 0; i < NR; ++i)
    for (int j = 0; j < MB; ++j) {
      __m512 s = acc[0][i][j];
      if constexpr (kAcc == 2) s = _mm512_add_ps(s, acc[1][i][j]);
      finish(hsum(s), alpha, beta, y[j * ldy + n + i]);
    }
}

template <int NR>
void blockRows(const uint16_t* x, int64_t ldx, int64_t m, int64_t K, const uint16_t* w, int64_t ldw, int64_t n,
               float alpha, float beta, float* y, int64_t ldy) {
  for (int64_t j0 = 0; j0 < m; j0 += 4) {
    const uint16_t* xj = x + j0 * ldx;
    float* yj = y + j0 * ldy;
    switch (m - j0) {
    case 1: block<NR, 1>(xj, ldx, K, w, ldw, n, alpha, beta, yj, ldy); break;
    case 2: block<NR, 2>(xj, ldx, K, w, ldw, n, alpha, beta, yj, ldy); break;
    case 3: block<NR, 3>(xj, ldx, K, w, ldw, n, alpha, beta, yj, ldy); break;
    default: block<NR, 4>(xj, ldx, K, w, ldw, n, alpha, beta, yj, ldy); break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Many input rows: panels of 32 columns, tiles of up to 12 rows.

constexpr int kCols = 32;
constexpr int kTileRows = 12;
// Pairs of the inner axis a block: 128 KiB of panel, read from the second-level cache. Smaller
// blocks that fit the first-level cache cost more in storing and reloading the sums than they
// save (measured: 16 KiB blocks 10-15% slower on 512 rows against a 1024 × 3072 weight).
constexpr int64_t kPairBlock = 1024;

// Line p of the panel holds the pairs (2p, 2p + 1) of columns [n0, n0 + n) of B, zeros past n.
// The weight comes from memory here, read once per product: each step takes a whole cache line
// (16 pairs) of all 32 rows, with the lines some way ahead requested early, as 32 streams are
// more than the hardware prefetcher follows.
void packRows(const uint16_t* b, int64_t ldb, int64_t K, int64_t n0, int n, uint32_t* panel) {
  constexpr int64_t kAhead = 512; // elements: 1 KiB ahead on each row
  const int64_t pairs = (K + 1) / 2, full = K / 2;
  const uint16_t* rows[kCols];
  for (int o = 0; o < kCols; ++o) rows[o] = o < n ? b + (n0 + o) * ldb : nullptr;
  int64_t p = 0;
  for (; p + 16 <= full; p += 16) {
    for (int o = 0; o < n; ++o)
      if (2 * p + kAhead < K) _mm_prefetch(reinterpret_cast<const char*>(rows[o] + 2 * p + kAhead), _MM_HINT_T0);
    // Eight pairs of eight rows at a time, transposed as 32-bit lanes.
    for (int o0 = 0; o0 < kCols; o0 += 8)
      for (int h = 0; h < 16; h += 8) {
        __m256 r[8];
        for (int o = 0; o < 8; ++o)
          r[o] = rows[o0 + o] ? _mm256_loadu_ps(reinterpret_cast<const float*>(rows[o0 + o] + 2 * (p + h)))
                              : _mm256_setzero_ps();
        panelgemm::transpose8(r);
        for (int i = 0; i < 8; ++i) _mm256_storeu_ps(reinterpret_cast<float*>(panel + (p + h + i) * kCols + o0), r[i]);
      }
  }
  for (; p < pairs; ++p)
    for (int o = 0; o < kCols; ++o)
      panel[p * kCols + o] = !rows[o] ? 0u : 2 * p + 1 < K ? pairAt(rows[o] + 2 * p) : uint32_t(rows[o][2 * p]);
}

void packCols(const uint16_t* b, int64_t ldb, int64_t K, int64_t n0, int n, uint32_t* panel) {
  // Interleaves the 32 values of row 2p with those of row 2p + 1.
  alignas(64) static const uint16_t lowIdx[32] = {0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6, 38, 7, 39,
                                                  8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
  const __m512i lo = _mm512_load_si512(lowIdx), hi = _mm512_add_epi16(lo, _mm512_set1_epi16(16));
  const __mmask32 mask = n >= 32 ? __mmask32(~0u) : __mmask32((1u << n) - 1);
  for (int64_t p = 0; 2 * p < K; ++p) {
    const __m512i r0 = _mm512_maskz_loadu_epi16(mask, b + 2 * p * ldb + n0);
    const __m512i r1 = 2 * p + 1 < K ? _mm512_maskz_loadu_epi16(mask, b + (2 * p + 1) * ldb + n0) : _mm512_setzero_si512();
    _mm512_storeu_si512(panel + p * kCols, _mm512_permutex2var_epi16(r0, lo, r1));
    _mm512_storeu_si512(panel + p * kCols + 16, _mm512_permutex2var_epi16(r0, hi, r1));
  }
}

// acc[i, 0..32) (+)= Σ over pairs [p0, p1) of a[i, 2p..2p+1] · panel[p], for i < MR; `first`
// starts from zero. The pair K / 2 of an odd K has its upper half zero.
template <int MR>
void tile(const uint16_t* a, int64_t lda, const uint32_t* panel, int64_t p0, int64_t p1, int64_t K, float* acc,
          bool first) {
  __m512 c[MR][2];
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    c[i][0] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(acc + i * kCols);
    c[i][1] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(acc + i * kCols + 16);
  }
  const int64_t pe = std::min(p1, K / 2);
  for (int64_t p = p0; p < pe; ++p) {
    const __m512i b0 = _mm512_loadu_si512(panel + p * kCols), b1 = _mm512_loadu_si512(panel + p * kCols + 16);
#pragma GCC unroll 12
    for (int i = 0; i < MR; ++i) {
      const __m512i av = _mm512_set1_epi32(int32_t(pairAt(a + i * lda + 2 * p)));
      c[i][0] = dot(c[i][0], av, b0);
      c[i][1] = dot(c[i][1], av, b1);
    }
  }
  if (pe < p1) { // the odd element
    const __m512i b0 = _mm512_loadu_si512(panel + pe * kCols), b1 = _mm512_loadu_si512(panel + pe * kCols + 16);
    for (int i = 0; i < MR; ++i) {
      const __m512i av = _mm512_set1_epi32(int32_t(a[i * lda + 2 * pe]));
      c[i][0] = dot(c[i][0], av, b0);
      c[i][1] = dot(c[i][1], av, b1);
    }
  }
#pragma GCC unroll 12
  for (int i = 0; i < MR; ++i) {
    _mm512_storeu_ps(acc + i * kCols, c[i][0]);
    _mm512_storeu_ps(acc + i * kCols + 16, c[i][1]);
  }
}

using TileFn = void (*)(const uint16_t*, int64_t, const uint32_t*, int64_t, int64_t, int64_t, float*, bool);
constexpr TileFn kTiles[kTileRows + 1] = {nullptr,  tile<1>, tile<2>, tile<3>,  tile<4>,  tile<5>, tile<6>,
                                          tile<7>,  tile<8>, tile<9>, tile<10>, tile<11>, tile<12>};

// How far ahead (in elements) a product of one input row asks for its weight's lines when
// rowsAhead() holds: 8 KiB, past the two lines a step that the hardware prefetcher runs ahead of.
constexpr int64_t kRowAhead = 4096;

// Whether products of one input row ask for their weight's lines ahead: on CPUs of x86 family 26
// (Zen 5) and later. There the hardware prefetchers alone leave a single row stream short of
// the memory's speed, as they do the 8-bit codes of the integer kernels (packedBytesAhead).
// Weights streamed from memory (rows × width), requests 8 KiB ahead against none, best of twelve
// alternating passes over 768 MiB of distinct weights on a busy machine (2026-12-30): one thread
// 24.5 → 26.3 GB/s (151936 × 1024), 18.6 → 22.9 (3072 × 1024), 18.5 → 21.5 (1024 × 2048); two
// threads 26.8 → 29.4, 35.2 → 40.0, 39.1 → 41.3 (151936 × 1024, 3072 × 1024, 1024 × 3072; one
// session of three had the widest at 30.3 → 27.9); four threads 52.5 → 65.0, 36.2 → 34.5,
// 35.7 → 35.8.
bool rowsAhead() {
  static const bool ahead = cpuFeatures().family >= 26;
  return ahead;
}

} // namespace

void rows(const uint16_t* x, int64_t ldx, int64_t m, int64_t K, const uint16_t* w, int64_t ldw, int64_t n0,
          int64_t n1, float alpha, float beta, float* y, int64_t ldy) {
  int64_t n = n0;
  if (m == 1) {
    if (rowsAhead()) {
      for (; n < n1; ++n) block<1, 1, kRowAhead>(x, ldx, K, w, ldw, n, alpha, beta, y, ldy);
      return;
    }
    for (; n < n1; ++n) block<1, 1, 0>(x, ldx, K, w, ldw, n, alpha, beta, y, ldy);
    return;
  }
  for (; n + 4 <= n1; n += 4) blockRows<4>(x, ldx, m, K, w, ldw, n, alpha, beta, y, ldy);
  for (; n < n1; ++n) blockRows<1>(x, ldx, m, K, w, ldw, n, alpha, beta, y, ldy);
}

namespace {

// One product of a panel run: out[M, N] = alpha·a·Bᵀ + beta·out.
struct PanelTarget {
  int64_t N;
  float alpha, beta;
  float* out;
  int64_t ldo;
};

// The products of `targets` (all against the same a [M, K]) over panels of 32 of each B's rows,
// each laid out in the panel by pack(target, n0, n, panel) on the thread that takes it, scheduled
// by forPanelTasks.
template <class Pack>
void panelGemm(const uint16_t* a, int64_t lda, int64_t M, int64_t K, const PanelTarget* targets, int count,
               const Pack& pack) {
  const int64_t pairs = (K + 1) / 2;
  const auto rowsOf = [&](int t) { return targets[t].N; };
  forPanelTasks(count, rowsOf, kCols, M, kTileRows, [&](int target, int64_t n0, int n, int64_t m0, int64_t m1, bool fresh) {
    thread_local std::vector<uint32_t> panel;
    thread_local std::vector<float> acc;
    if (panel.size() < size_t(pairs * kCols)) panel.resize(size_t(pairs * kCols));
    if (acc.size() < size_t(M * kCols)) acc.resize(size_t(M * kCols));
    const PanelTarget& g = targets[target];
    if (fresh) pack(target, n0, n, panel.data());
    for (int64_t p0 = 0; p0 < pairs; p0 += kPairBlock) {
      const int64_t p1 = std::min(pairs, p0 + kPairBlock);
      for (int64_t i0 = m0; i0 < m1; i0 += kTileRows)
        kTiles[std::min<int64_t>(kTileRows, m1 - i0)](a + i0 * lda, lda, panel.data(), p0, p1, K,
                                                      acc.data() + i0 * kCols, p0 == 0);
    }
    for (int64_t i = m0; i < m1; ++i) {
      float* o = g.out + i * g.ldo + n0;
      const float* c = acc.data() + i * kCols;
      for (int j = 0; j < n; ++j) o[j] = g.alpha * c[j] + (g.beta == 0.f ? 0.f : g.beta * o[j]);
    }
  });
}

// GCC 12 takes the undefined pass-through operand of some 512-bit intrinsics for an
// uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 32 codes of an affine row (starting at byte `codes`) as bfloat16 values s·q + b, rounded to
// nearest even: 16 pairs, the first element of each in its lower half.
inline __m512i decode32(const uint8_t* codes, int bits, __m512 vs, __m512 vb) {
  __m512i c0, c1;
  if (bits == 4) {
    // Code i in the low nibble of byte i / 2 for even i, the high one for odd i.
    const __m128i low = _mm_set1_epi8(15);
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes));
    const __m128i lo = _mm_and_si128(b, low), hi = _mm_and_si128(_mm_srli_epi16(b, 4), low);
    c0 = _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(lo, hi));
    c1 = _mm512_cvtepu8_epi32(_mm_unpackhi_epi8(lo, hi));
  } else {
    c0 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    c1 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + 16)));
  }
  const __m512 f0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c0), vs, vb);
  const __m512 f1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c1), vs, vb);
  const __m512bh h = _mm512_cvtne2ps_pbh(f1, f0);  // f0's values first
  return reinterpret_cast<const __m512i&>(h);
}

// Rows [n0, n0 + n) of an affine matrix decoded straight into a panel (line p holds pair p of
// each of the 32 rows, zeros past n): eight rows of 32 codes at a time are decoded in registers
// and transposed as 32-bit pairs, so the decoded rows never pass through memory (for a wide
// matrix they would be as large as the panel, and the two together outgrow the core's cache).
void packQuantized(const qk::QMatrix& q, int64_t n0, int n, uint32_t* panel) {
  const int64_t groups = q.groups();
  const int gs = q.groupSize;
  // A row's codes come in units of 64 bytes (contiguous, or strided in packed rows); a step of
  // 32 codes never crosses one.
  const int64_t unitCodes = qk::RowBlocks::kUnit * 8 / q.bits;
  qk::RowView rows[kCols];
  for (int o = 0; o < n; ++o) rows[o] = qk::rowView(q, n0 + o);
  const int blocks = (n + 7) / 8;
  alignas(64) float vs[kCols], vb[kCols];
  for (int64_t g = 0; g < groups; ++g) {
    for (int o = 0; o < n; ++o) {
      vs[o] = qk::loadScale(rows[o].scales, q.scaleType, g, q.mode);
      vb[o] = qk::loadScale(rows[o].biases, q.scaleType, g, q.mode);
    }
    for (int64_t i = g * gs, e = i + gs; i < e; i += 32) {
      const int64_t unit = i / unitCodes, at = (i % unitCodes) * q.bits / 8;
      uint32_t* lines = panel + (i / 2) * kCols;
      for (int ob = 0; ob < blocks; ++ob) {
        __m256 lo[8], hi[8];
        for (int r = 0; r < 8; ++r) {
          const int o = ob * 8 + r;
          if (o < n) {
            const __m512i h = decode32(rows[o].codes + unit * rows[o].unitStride + at, q.bits, _mm512_set1_ps(vs[o]),
                                       _mm512_set1_ps(vb[o]));
            lo[r] = _mm256_castsi256_ps(_mm512_castsi512_si256(h));
            hi[r] = _mm256_castsi256_ps(_mm512_extracti64x4_epi64(h, 1));
          } else {
            lo[r] = hi[r] = _mm256_setzero_ps();
          }
        }
        panelgemm::transpose8(lo);
        panelgemm::transpose8(hi);
        for (int t = 0; t < 8; ++t) {
          _mm256_storeu_ps(reinterpret_cast<float*>(lines + t * kCols + ob * 8), lo[t]);
          _mm256_storeu_ps(reinterpret_cast<float*>(lines + (t + 8) * kCols + ob * 8), hi[t]);
        }
      }
      for (int ob = blocks; ob < kCols / 8; ++ob)
        for (int t = 0; t < 16; ++t) _mm256_storeu_ps(reinterpret_cast<float*>(lines + t * kCols + ob * 8), _mm256_setzero_ps());
    }
  }
}
#pragma GCC diagnostic pop

} // namespace

void gemm(const uint16_t* a, int64_t lda, int64_t M, int64_t N, int64_t K, const uint16_t* b, int64_t ldb, bool bTrans,
          float alpha, float beta, float* out, int64_t ldo) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) out[i * ldo + j] = beta == 0.f ? 0.f : beta * out[i * ldo + j];
    return;
  }
  const PanelTarget target{N, alpha, beta, out, ldo};
  panelGemm(a, lda, M, K, &target, 1, [&](int, int64_t n0, int n, uint32_t* panel) {
    if (bTrans) packRows(b, ldb, K, n0, n, panel);
    else packCols(b, ldb, K, n0, n, panel);
  });
}

bool decodesToBf16(const qk::QMatrix& q) {
  return q.mode == qk::Mode::affine && (q.bits == 4 || q.bits == 8) && q.groupSize > 0 && q.groupSize % 32 == 0 &&
         q.cols % q.groupSize == 0 && q.biases != nullptr && q.scaleType != qk::ScaleType::u8;
}

void gemmQuantized(const uint16_t* a, int64_t lda, int64_t M, const QuantizedProduct* products, int count) {
  if (M <= 0 || count <= 0) return;
  const int64_t K = products[0].q->cols;
  kernels::SmallVector<PanelTarget, 4> targets;
  for (int i = 0; i < count; ++i) targets.push_back({products[i].q->rows, products[i].q->outScale, 0.f, products[i].out, products[i].ldo});
  panelGemm(a, lda, M, K, targets.data(), count,
            [&](int t, int64_t n0, int n, uint32_t* panel) { packQuantized(*products[t].q, n0, n, panel); });
}

} // namespace tensor::kernels::bf16dot
