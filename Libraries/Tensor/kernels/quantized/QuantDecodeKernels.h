// The integer decode kernels' body, compiled once per instruction set by the files that include
// it (QuantDecode*_avx2.cpp, QuantDecode*_avx512.cpp). Before including, a file defines
//   QD_VNNI   1 when the byte dot-product instruction QD_DPBUSD(acc, u8, s8) is available, else 0
//   QD_ENTRY  the name of the entry point it provides (declared in QuantDecode.h).
//   QD_WIDE   1 (optional) to take whole 512-bit units with AVX-512 VNNI's dot products.
// Everything here has internal linkage, so the copies built for different instruction sets never
// stand in for one another at link time.
//
// A chunk is 32 code bytes: 64 four-bit codes (low nibbles with the input's even elements, high
// nibbles with its odd ones) or 32 eight-bit codes; or the 24 bytes of 32 six-bit codes, made 32
// bytes in registers. The 32-bit sums of a chunk come out in eight lanes; the prepared block
// scales (8 floats per chunk) line up with those lanes.
#include "Tensor/kernels/Avx2Math.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/ThreadPool.h"

#include <immintrin.h>

#include <cstring>

// Weight rows taken together against many input rows: as many as the vector registers hold the
// sums of (32 registers with AVX-512, 16 without).
#ifndef QD_WIDE
#define QD_WIDE 0
#endif

#if defined(__AVX512VL__)
#define QD_NRB 4
#else
#define QD_NRB 2
#endif

namespace tensor::qk {
namespace {

using kernels::avx2::hsum;

inline __m256 qdLoad8(const void* p, ScaleType t, int64_t i) {
  switch (t) {
  case ScaleType::f32: return _mm256_loadu_ps(static_cast<const float*>(p) + i);
  case ScaleType::f16:
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i)));
  case ScaleType::bf16: {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  case ScaleType::u8: break;
  }
  return _mm256_setzero_ps();
}
inline __m128 qdLoad4(const void* p, ScaleType t, int64_t i) {
  switch (t) {
  case ScaleType::f32: return _mm_loadu_ps(static_cast<const float*>(p) + i);
  case ScaleType::f16:
    return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i)));
  case ScaleType::bf16: {
    const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i));
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_cvtepu16_epi32(h), 16));
  }
  case ScaleType::u8: break;
  }
  return _mm_setzero_ps();
}

// The 32 six-bit codes of the 24 bytes at p (code 0 in the lowest bits) as bytes, in order: each
// 32-bit lane takes three bytes, four codes, and spreads them one a byte. The two 16-byte loads
// read 4 bytes past the chunk, so a chunk that ends within 4 bytes of `end` is copied first.
inline __m256i qdSixBitCodes(const uint8_t* p, const uint8_t* end) {
  alignas(32) uint8_t last[32];
  if (__builtin_expect(p + 28 > end, 0)) {
    std::memset(last, 0, sizeof last);
    std::memcpy(last, p, 24);
    p = last;
  }
  const __m256i v = _mm256_shuffle_epi8(
      _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9,
                       10, 11, -1));
  __m256i r = _mm256_and_si256(v, _mm256_set1_epi32(0x3F));
  r = _mm256_or_si256(r, _mm256_and_si256(_mm256_slli_epi32(v, 2), _mm256_set1_epi32(0x3F00)));
  r = _mm256_or_si256(r, _mm256_and_si256(_mm256_slli_epi32(v, 4), _mm256_set1_epi32(0x3F0000)));
  return _mm256_or_si256(r, _mm256_and_si256(_mm256_slli_epi32(v, 6), _mm256_set1_epi32(0x3F000000)));
}

// Whether these kernels ask for lines ahead as non-temporal (see weightLinesNonTemporal).
const bool qdNonTemporal = weightLinesNonTemporal();

// Asks for the line `offset` bytes past p (which may lie past the end of the data: a prefetch
// never faults, and the address is formed as an integer so no pointer leaves its array). Into the
// second-level cache, not the first: weight codes are read once, and a first-level request holds
// one of the core's few fill buffers until the line arrives, which capped how many lines a core
// had in flight. On a Zen 4 core a 0.6B 4-bit model decoded on one thread 12-19 % faster so. Or
// as non-temporal where qdNonTemporal says so.
inline void qdPrefetch(const void* p, int64_t offset) {
  const char* at = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(offset));
  if (qdNonTemporal) _mm_prefetch(at, _MM_HINT_NTA);
  else _mm_prefetch(at, _MM_HINT_T1);
}

// How far ahead a block of rows `block` bytes long asks for codes: whole blocks, at least 4 KiB.
// A block of four short rows (a 1024-wide product) is only 2 KiB, too close to cover the time
// memory takes to answer; much further (16 KiB and more) measured slower, most of all with every
// core streaming its own band.
inline int64_t qdPrefetchDistance(int64_t block) {
  constexpr int64_t kAhead = 4096;
  return block >= kAhead ? block : (kAhead + block - 1) / block * block;
}

// The scales and biases of rows [r0, r0 + n) of q, asked for as far ahead as the codes that are
// asked for: their own streams are too short for the hardware prefetcher on short rows.
inline void qdPrefetchScales(const QMatrix& q, int64_t r0, int n) {
  const int64_t groups = q.groups(), width = q.scaleBytes();
  const int64_t first = r0 * groups * width;
  for (int64_t b = 0; b < n * groups * width; b += 64) {
    qdPrefetch(q.scales, first + b);
    if (q.biases) qdPrefetch(q.biases, first + b);
  }
}

// How far ahead packed rows are asked for: one stream, so further than a row's own stream.
constexpr int64_t kPackedAhead = 8192;

// How far ahead panel blocks are asked for: twice as far as row blocks. (When each group's head
// lay before its own lines, and a span's heads were read up to 9 KiB ahead of its lines, a 0.6B
// 4-bit model decoded on one Zen 5 core at 86-90 tokens/s with 8 KiB, 97-100 with 12 or 16 KiB.)
constexpr int64_t kPanelAhead = 16384;

// Whether packed rows of q ask for their codes ahead: 4-bit ones always, 8-bit ones with the
// 256-bit kernels, and with the 512-bit ones where packedBytesAhead() says so (see qdRowViews).
inline bool qdPackedAhead(const QMatrix& q) { return q.bits != 8 || !QD_WIDE || packedBytesAhead(); }

// The views of the NR rows from r0 into rv and, when `prefetch`, how far ahead their codes are
// asked for (0: not at all), their scales and biases asked for as far ahead. Packed rows: each
// code line asks for the line kPackedAhead bytes on, which leaves out a header's length of lines
// for each block (those from kPackedAhead past the block's start); they are asked for here, once
// per block. With the 512-bit kernels packed 8-bit rows ask for nothing on a Zen 4 core: the
// hardware prefetchers keep up with them alone, and the requests cost more than they brought (a
// 0.6B 8-bit model decoding on one Zen 4 core: 38.7 tokens/s without against 27-30 with requests
// 2-16 KiB ahead; the same on all cores); a Zen 5 core is the other way round (see
// packedBytesAhead), while 4-bit rows, with more work per byte, gain from them (a 1B 4-bit
// model: 36.7 against 28.8). The 256-bit kernels ask for 8-bit rows as for 4-bit ones: on a Zen 3
// core (AVX2 only) the 0.6B 8-bit model decoded at 16.8 against 13.9 tokens/s with the requests
// (alternating runs; no difference on all cores). The layout's sizes are worked out once for the
// NR rows: per row, with their divisions, they cost as much as a short row's products.
// Rows as stored may be taken `gap` rows apart (see qdRange): each of the NR rows then asks for
// the codes and scales of its own stream of rows, the rows that follow it.
template <int NR>
inline int64_t qdRowViews(const QMatrix& q, int64_t r0, RowView (&rv)[NR], bool prefetch, int64_t gap = 1) {
  if (inPanelBlocks(q)) {
    // (Rows rebuilt from panel blocks, in this thread's storage: nothing to ask for.)
    for (int i = 0; i < NR; ++i) rv[i] = rowView(q, r0 + i * gap);
    return 0;
  }
  if (!q.packed) {
    for (int i = 0; i < NR; ++i) rv[i] = rowView(q, r0 + i * gap);
    if (!prefetch) return 0;
    const int64_t ahead = qdPrefetchDistance(NR * q.rowBytes()), rowsAhead = ahead / q.rowBytes();
    if (gap == 1) qdPrefetchScales(q, r0 + rowsAhead, NR);
    else
      for (int i = 0; i < NR; ++i) qdPrefetchScales(q, r0 + i * gap + rowsAhead, 1);
    return ahead;
  }
  const RowBlocks layout(q);
  const uint8_t* block;
  if (r0 % RowBlocks::kRows + NR <= RowBlocks::kRows) {
    block = layout.blockRows(q.packed, r0, NR, rv);
  } else {
    for (int i = 0; i < NR; ++i) rv[i] = layout.row(q.packed, r0 + i);
    block = q.packed + r0 / RowBlocks::kRows * layout.blockBytes(RowBlocks::kRows);
  }
  if (!prefetch || !qdPackedAhead(q)) return 0;
  for (int64_t b = 0; b < layout.headerBytes(RowBlocks::kRows); b += 64) qdPrefetch(block, kPackedAhead + b);
  return kPackedAhead;
}

// The first kPackedAhead bytes (kPanelAhead in panel blocks) of a band of packed rows [r0, r1)
// that ask ahead, asked for before its first row. Each code line asks for the line as far on, so
// nothing asks for a band's own first lines: they arrive as the rows miss on them, until the
// hardware prefetcher catches on. On all cores a decode step's bands are short (tens of KiB a thread), so
// that start is a fair share of each. A band that goes on where this thread's last band of the
// same matrix ended, in the same piece of work, asks for nothing: the next step of a thread's
// share (about 16 KiB, see parallelRows), whose first lines the last rows before it asked for.
// Asking for them again put half a step's lines into the queue a second time, on every step.
inline void qdPrefetchBand(const QMatrix& q, int64_t r0, int64_t r1) {
  if (!q.packed || !qdPackedAhead(q)) return;
  int64_t rows = RowBlocks::kRows, block, total;
  if (inPanelBlocks(q)) {
    const PanelBlocks layout(q);
    rows = PanelBlocks::kRows, block = layout.blockBytes(), total = layout.totalBytes();
  } else {
    const RowBlocks layout(q);
    block = layout.blockBytes(RowBlocks::kRows), total = layout.totalBytes();
  }
  const int64_t begin = r0 / rows * block;
  const int64_t end = std::min(total, (r1 + rows - 1) / rows * block);
  // Two matrices' last bands: a pair of products (gate and up) runs a band of each in turn.
  struct LastBand {
    const uint8_t* packed = nullptr;
    int64_t job = -1, end = -1, bytes = 0;
  };
  thread_local LastBand last[2];
  thread_local int older = 0;
  const int64_t job = poolJobCount();
  LastBand* mine = last[0].packed == q.packed ? &last[0] : last[1].packed == q.packed ? &last[1] : nullptr;
  const int64_t ahead = inPanelBlocks(q) ? kPanelAhead : kPackedAhead;
  const bool follows = mine && mine->job == job && mine->end == r0 && mine->bytes >= ahead;
  if (!mine) mine = &last[older], older ^= 1;
  *mine = {q.packed, job, r1, end - begin};
  if (follows) return;
  for (int64_t b = begin; b < std::min(end, begin + ahead); b += 64) qdPrefetch(q.packed, b);
}

inline float qdLoad1(const void* p, ScaleType t, int64_t i) {
  switch (t) {
  case ScaleType::f32: return static_cast<const float*>(p)[i];
  case ScaleType::f16: return _cvtsh_ss(static_cast<const uint16_t*>(p)[i]);
  case ScaleType::bf16: {
    const uint32_t bits = uint32_t(static_cast<const uint16_t*>(p)[i]) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  case ScaleType::u8: break;
  }
  return 0.f;
}

// A row's group scales into sc, and for each of the MB input rows the part of the product that
// is not the codes' integer sums: Σ_g b_g·Σx_g plus, for the centre c of the codes, either
// c·s_g·Σx_g (CENTRED: the kernel sums (q − c)·x̂) or c·s_g·resid_g (it sums q·x̂). It comes out
// as eight lanes (acc) to be summed with the rest, and a scalar (bt) for groups past the last 8.
template <int MB, bool CENTRED>
inline void qdRowTerms(const QMatrix& q, int64_t groups, const RowView& row, const float* const* sums,
                       const float* const* resid, float off, float* sc, __m256* acc, float* bt) {
  const ScaleType st = q.scaleType;  // read once: the stores to sc below could overwrite q
  for (int j = 0; j < MB; ++j) acc[j] = _mm256_setzero_ps(), bt[j] = 0.f;
  const __m256 vo = _mm256_set1_ps(off);
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    const __m256 s = qdLoad8(row.scales, st, g);
    const __m256 b = qdLoad8(row.biases, st, g);
    _mm256_storeu_ps(sc + g, s);
    const __m256 so = _mm256_mul_ps(s, vo);
    for (int j = 0; j < MB; ++j) {
      if constexpr (CENTRED) {
        acc[j] = _mm256_fmadd_ps(_mm256_add_ps(b, so), _mm256_loadu_ps(sums[j] + g), acc[j]);
      } else {
        acc[j] = _mm256_fmadd_ps(b, _mm256_loadu_ps(sums[j] + g), acc[j]);
        acc[j] = _mm256_fmadd_ps(so, _mm256_loadu_ps(resid[j] + g), acc[j]);
      }
    }
  }
  // Four groups more (a 768-wide row of groups of 64 has twelve) into the low lanes: one at a
  // time they cost a short row about as much as a fifth of its codes' products.
  if (g + 4 <= groups) {
    const __m128 s = qdLoad4(row.scales, st, g);
    const __m128 b = qdLoad4(row.biases, st, g);
    _mm_storeu_ps(sc + g, s);
    const __m128 so = _mm_mul_ps(s, _mm256_castps256_ps128(vo));
    for (int j = 0; j < MB; ++j) {
      __m128 t;
      if constexpr (CENTRED) {
        t = _mm_mul_ps(_mm_add_ps(b, so), _mm_loadu_ps(sums[j] + g));
      } else {
        t = _mm_fmadd_ps(b, _mm_loadu_ps(sums[j] + g), _mm_mul_ps(so, _mm_loadu_ps(resid[j] + g)));
      }
      acc[j] = _mm256_add_ps(acc[j], _mm256_zextps128_ps256(t));
    }
    g += 4;
  }
  for (; g < groups; ++g) {
    const float s = qdLoad1(row.scales, st, g);
    const float b = qdLoad1(row.biases, st, g);
    sc[g] = s;
    for (int j = 0; j < MB; ++j) bt[j] += CENTRED ? (b + off * s) * sums[j][g] : b * sums[j][g] + off * s * resid[j][g];
  }
}

// acc plus the 32-bit sums of a chunk's codes against one byte of its input: x1 (the even
// elements, x2 the odd ones, for 4-bit codes). The codes as the kernels hold them: 4-bit ones as
// the low and high nibbles (lo, hi); 8-bit ones without the dot product centred, as |q − 128| in
// lo and q − 128 in hi, whose sign moves onto the input; else as stored in lo.
template <int BITS, bool CENTRED>
inline __m256i qdDot(__m256i acc, __m256i lo, [[maybe_unused]] __m256i hi, __m256i x1, [[maybe_unused]] __m256i x2) {
  [[maybe_unused]] const __m256i ones = _mm256_set1_epi16(1);
  if constexpr (BITS == 4) {
#if QD_VNNI
    return QD_DPBUSD(QD_DPBUSD(acc, lo, x1), hi, x2);
#else
    const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(lo, x1), _mm256_maddubs_epi16(hi, x2));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
#endif
  } else if constexpr (CENTRED) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(lo, _mm256_sign_epi8(x1, hi)), ones));
  } else {
#if QD_VNNI
    return QD_DPBUSD(acc, lo, x1);
#else
    // Six-bit codes (at most 63) times bytes: a pair's sum stays within 16 bits.
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(lo, x1), ones));
#endif
  }
}

// The chunk's sums against both bytes of its input, Σq·(256·x̂ + x̌): x1, x2 the high bytes, l1, l2
// the low ones; within 2^25 a lane (8-bit codes: 4 elements of at most 255·32639). Input of one
// byte (not TWO): Σq·x̂. The two sums are formed side by side, not one after the other: a decode
// step's few rows leave the core little other work while a chain of dot products runs.
template <int BITS, bool CENTRED, bool TWO>
inline __m256i qdDot2(__m256i lo, __m256i hi, __m256i x1, __m256i x2, [[maybe_unused]] __m256i l1,
                      [[maybe_unused]] __m256i l2) {
  const __m256i high = qdDot<BITS, CENTRED>(_mm256_setzero_si256(), lo, hi, x1, x2);
  if constexpr (!TWO) return high;
  const __m256i low = qdDot<BITS, CENTRED>(_mm256_setzero_si256(), lo, hi, l1, l2);
  return _mm256_add_epi32(_mm256_slli_epi32(high, 8), low);
}

inline __m256i qdLoad32(const int8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// The MB prepared input rows from j0: their high and low bytes, chunk scales, group sums and
// residuals.
template <int MB> struct QdInputRows {
  const int8_t* xq[MB];
  const int8_t* xl[MB];
  const float* dx[MB];
  const float* xs[MB];
  const float* xe[MB];
  QdInputRows(const Int8Input& p, int64_t j0, int64_t cols, int64_t cf, int64_t groups) {
    for (int j = 0; j < MB; ++j) {
      xq[j] = p.q.data() + (j0 + j) * cols;
      xl[j] = p.twoBytes ? p.low.data() + (j0 + j) * cols : nullptr;
      dx[j] = p.d.data() + (j0 + j) * cf;
      xs[j] = p.sums.data() + (j0 + j) * groups;
      xe[j] = p.resid.data() + (j0 + j) * groups;
    }
  }
};

// Up to four rows' lanes summed together, [Σtot0, Σtot1, Σtot2, Σtot3], each with its scalar
// part and the output scale, into out[0], out[gap], … (NR of them). A row's sum is formed in the
// same order whichever block it falls in, so splitting the rows differently (another thread count)
// gives the same bits.
template <int NR>
inline void qdFinishFour(const __m256 (&tot)[NR][1], const float (&bt)[NR][1], float outScale, float* out,
                         int64_t gap = 1) {
  __m256 t[4];
  for (int i = 0; i < 4; ++i) t[i] = i < NR ? tot[i][0] : _mm256_setzero_ps();
  const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(t[0], t[1]), _mm256_hadd_ps(t[2], t[3]));
  alignas(16) float v[4];
  _mm_store_ps(v, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
  for (int i = 0; i < NR; ++i) out[i * gap] = (v[i] + bt[i][0]) * outScale;
}

// NR weight rows from r0 against MB input rows from j0. SPLIT: 4-bit groups of 32, two per chunk.
template <int BITS, bool SPLIT, int NR, int MB, bool TWO>
void qdRows(const Int8Input& p, int64_t j0, const QMatrix& q, float* y, int64_t ldy, int64_t r0, float* sc) {
  constexpr bool centred = BITS == 8 && !QD_VNNI;
  constexpr int C = BITS == 4 ? 64 : 32;
  const int64_t groups = q.groups(), cols = q.cols, chunks = cols / C, cf = chunks * 8;
  const int gshift = SPLIT ? 0 : __builtin_ctz(unsigned(q.groupSize / C));
  const QdInputRows<MB> in(p, j0, cols, cf, groups);
  const auto &xq = in.xq, &xl = in.xl;
  const auto &dx = in.dx, &xs = in.xs, &xe = in.xe;
  RowView rv[NR];
  [[maybe_unused]] const int64_t pfDist = qdRowViews(q, r0, rv, MB == 1);
  [[maybe_unused]] const uint8_t* end = q.rowCodes(q.rows);
  float bt[NR][MB];
  __m256 tot[NR][MB];
#pragma GCC unroll 4
  for (int i = 0; i < NR; ++i)
    qdRowTerms<MB, centred>(q, groups, rv[i], xs, xe, float(1 << (BITS - 1)), sc + i * groups, tot[i], bt[i]);
  const __m256i m4 = _mm256_set1_epi8(15);
  [[maybe_unused]] const __m256i flip = _mm256_set1_epi8(char(0x80));
  for (int64_t c = 0; c < chunks; ++c) {
    __m256i lo[NR], hi[NR];
    __m256 sv[NR];
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i) {
      // The next NR rows' codes, a chunk per row as these are read: a few short rows read side by
      // side are too many streams for the hardware prefetcher to ramp up on before they end.
      // Two chunks a 64-byte unit.
      const uint8_t* chunk =
          BITS == 6 ? rv[i].codes + c * 24 : rv[i].codes + (c >> 1) * rv[i].unitStride + (c & 1) * 32;
      if (MB == 1 && pfDist) qdPrefetch(chunk, pfDist);
      const __m256i raw = BITS == 6 ? qdSixBitCodes(chunk, end) : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
      if constexpr (BITS == 4) {
        lo[i] = _mm256_and_si256(raw, m4);
        hi[i] = _mm256_and_si256(_mm256_srli_epi16(raw, 4), m4);
      } else if constexpr (centred) {
        // q − 128 as a signed byte; its magnitude multiplies the input with q's sign moved onto it.
        hi[i] = _mm256_xor_si256(raw, flip);
        lo[i] = _mm256_abs_epi8(hi[i]);
      } else {
        lo[i] = hi[i] = raw;
      }
      const float* s = sc + i * groups;
      if constexpr (SPLIT) sv[i] = _mm256_set_m128(_mm_set1_ps(s[2 * c + 1]), _mm_set1_ps(s[2 * c]));
      else sv[i] = _mm256_set1_ps(s[c >> gshift]);
    }
#pragma GCC unroll 4
    for (int j = 0; j < MB; ++j) {
      const int64_t at = BITS == 4 ? Int8Input::evenOffset(c) : c * C;
      const __m256i x1 = qdLoad32(xq[j] + at);
      [[maybe_unused]] __m256i x2 = x1, l1 = x1, l2 = x1;
      if constexpr (BITS == 4) x2 = qdLoad32(xq[j] + at + p.oddOffset(c));
      if constexpr (TWO) l1 = qdLoad32(xl[j] + at), l2 = BITS == 4 ? qdLoad32(xl[j] + at + p.oddOffset(c)) : l1;
      const __m256 dv = _mm256_loadu_ps(dx[j] + c * 8);
#pragma GCC unroll 4
      for (int i = 0; i < NR; ++i) {
        const __m256i s = qdDot2<BITS, centred, TWO>(lo[i], hi[i], x1, x2, l1, l2);
        tot[i][j] = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s), dv), sv[i], tot[i][j]);
      }
    }
  }
  if constexpr (MB == 1 && NR <= 4) {
    qdFinishFour<NR>(tot, bt, q.outScale, y + j0 * ldy + r0);
  } else {
    for (int i = 0; i < NR; ++i)
      for (int j = 0; j < MB; ++j) y[(j0 + j) * ldy + r0 + i] = (hsum(tot[i][j]) + bt[i][j]) * q.outScale;
  }
}

// NR weight rows from r0 against one input row (a decode step): the sums of qdRows<.., NR, 1>, in
// the same order (so the same bits), laid out for 16 vector registers. A chunk's rows are taken
// one after another against the chunk of input held in registers, so only the NR sums, the input
// chunk, two chunks' integer sums and the constants stay live, and each row's codes are a pointer
// stepped a unit at a time
// (with every row's codes and scale of a chunk loaded first and addresses worked out per chunk,
// the sums spilled to the stack and a Zen 3 core ran the kernel at two thirds of its memory's
// speed from cache). The rows are r0, r0 + gap, …
// WIDE: 4-bit codes against the input's 16-bit elements (Int8Input::wide): each 16-bit word of a
// chunk's codes holds four codes, taken out as four vectors of 16-bit codes and multiplied with
// the four runs of the chunk's input, so a lane still sums the same eight elements, 256·Σq·x̂ +
// Σq·x̌ exactly, in four multiply-adds where the bytes took six multiplies and two adds.
template <int BITS, bool SPLIT, int NR, bool WIDE = false>
void qdRows1(const Int8Input& p, const QMatrix& q, float* y, int64_t r0, float* sc, int64_t gap = 1) {
  constexpr bool centred = BITS == 8 && !QD_VNNI;
  constexpr int C = BITS == 4 ? 64 : 32;
  const int64_t groups = q.groups(), chunks = q.cols / C;
  const int gshift = SPLIT ? 0 : __builtin_ctz(unsigned(q.groupSize / C));
  const QdInputRows<1> in(p, 0, q.cols, chunks * 8, groups);
  const int8_t *xq = in.xq[0], *xl = in.xl[0];
  const float* dx = in.dx[0];
  RowView rv[NR];
  const int64_t pfDist = qdRowViews(q, r0, rv, true, gap);
  [[maybe_unused]] const uint8_t* end = q.rowCodes(q.rows);
  float bt[NR][1];
  __m256 tot[NR][1];
  const uint8_t* w[NR];
  int64_t stride[NR];
  const float* s[NR];
  // Unrolled, so that the rows' sums stay in registers from here on: in a loop over the rows
  // they were kept on the stack, and a 768-wide product's rows (a mixture's down projections)
  // ran at five sixths of the speed.
#pragma GCC unroll 4
  for (int i = 0; i < NR; ++i) {
    qdRowTerms<1, centred>(q, groups, rv[i], in.xs, in.xe, float(1 << (BITS - 1)), sc + i * groups, tot[i], bt[i]);
    w[i] = rv[i].codes, stride[i] = BITS == 6 ? 48 : rv[i].unitStride, s[i] = sc + i * groups;
  }
  const __m256i m4 = _mm256_set1_epi8(15);
  [[maybe_unused]] const __m256i flip = _mm256_set1_epi8(char(0x80));
  // The integer sums of chunk c (the first or second half of each row's unit) against its input
  // from byte `at` of the row: the even elements there and the odd ones `odd` bytes on for 4-bit
  // codes, the elements in order for 8-bit ones.
  auto sums = [&](int half, int64_t at, [[maybe_unused]] int64_t odd, __m256i (&d)[NR]) {
    const __m256i x1 = qdLoad32(xq + at), l1 = qdLoad32(xl + at);
    [[maybe_unused]] __m256i x2 = x1, l2 = l1;
    if constexpr (BITS == 4) x2 = qdLoad32(xq + at + odd), l2 = qdLoad32(xl + at + odd);
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i) {
      const __m256i raw = BITS == 6 ? qdSixBitCodes(w[i] + half * 24, end)
                                    : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[i] + half * 32));
      if constexpr (BITS == 4) {
        const __m256i lo = _mm256_and_si256(raw, m4), hi = _mm256_and_si256(_mm256_srli_epi16(raw, 4), m4);
        d[i] = qdDot2<BITS, centred, true>(lo, hi, x1, x2, l1, l2);
      } else if constexpr (centred) {
        const __m256i h = _mm256_xor_si256(raw, flip);
        d[i] = qdDot2<BITS, centred, true>(_mm256_abs_epi8(h), h, x1, x2, l1, l2);
      } else {
        d[i] = qdDot2<BITS, centred, true>(raw, raw, x1, x2, l1, l2);
      }
    }
  };
  [[maybe_unused]] const __m256i nibble = _mm256_set1_epi16(15);
  // The same for chunk c against the 16-bit elements.
  [[maybe_unused]] auto sumsWide = [&](int half, int64_t c, __m256i (&d)[NR]) {
    const __m256i* xw = reinterpret_cast<const __m256i*>(p.wide.data() + c * 64);
    const __m256i x0 = _mm256_loadu_si256(xw), x1 = _mm256_loadu_si256(xw + 1), x2 = _mm256_loadu_si256(xw + 2),
                  x3 = _mm256_loadu_si256(xw + 3);
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i) {
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[i] + half * 32));
      const __m256i c0 = _mm256_and_si256(raw, nibble), c1 = _mm256_and_si256(_mm256_srli_epi16(raw, 4), nibble);
      const __m256i c2 = _mm256_and_si256(_mm256_srli_epi16(raw, 8), nibble), c3 = _mm256_srli_epi16(raw, 12);
      d[i] = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(c0, x0), _mm256_madd_epi16(c1, x1)),
                              _mm256_add_epi32(_mm256_madd_epi16(c2, x2), _mm256_madd_epi16(c3, x3)));
    }
  };
  // Chunk c's sums made floats and scaled into the rows' totals.
  auto scale = [&](int64_t c, const __m256i (&d)[NR]) {
    const __m256 dv = _mm256_loadu_ps(dx + c * 8);
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i) {
      __m256 sv;
      if constexpr (SPLIT) sv = _mm256_set_m128(_mm_set1_ps(s[i][2 * c + 1]), _mm_set1_ps(s[i][2 * c]));
      else sv = _mm256_set1_ps(s[i][c >> gshift]);
      tot[i][0] = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(d[i]), dv), sv, tot[i][0]);
    }
  };
  // Chunk c's input: a unit of 64 code bytes a row is two chunks, and for 4-bit codes it lies
  // against a span of 128 prepared input bytes (its 64 even elements, then its 64 odd ones); a
  // last unit of one chunk lies against a span of 64 laid out the same way.
  auto sumsOf = [&](int64_t c, int half, __m256i (&d)[NR]) {
    if constexpr (WIDE) sumsWide(half, c, d);
    else if constexpr (BITS == 4) sums(half, Int8Input::evenOffset(c), p.oddOffset(c), d);
    else sums(half, c * 32, 0, d);
  };
  auto askAhead = [&] {
    if (pfDist)
      for (int i = 0; i < NR; ++i) qdPrefetch(w[i], pfDist);
  };
  // Each chunk's integer sums are formed before the previous chunk's are scaled, so the core has
  // independent work while a chunk's long chain (load, multiply-adds, conversion, scaling) runs;
  // each row's total still takes its chunks in order.
  __m256i d0[NR], d1[NR];
  askAhead();
  sumsOf(0, 0, d0);
  int64_t c = 0;
  for (; c + 2 <= chunks; c += 2) {
    sumsOf(c + 1, 1, d1);
    for (int i = 0; i < NR; ++i) w[i] += stride[i];
    scale(c, d0);
    if (c + 2 < chunks) {
      askAhead();
      sumsOf(c + 2, 0, d0);
    }
    scale(c + 1, d1);
  }
  if (c < chunks) scale(c, d0);
  qdFinishFour<NR>(tot, bt, q.outScale, y + r0, gap);
}

#if QD_WIDE
// GCC 12 takes the undefined pass-through operand of some 512-bit intrinsics for an
// uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same on 512-bit registers, a unit of 64 code bytes a step: 128 four-bit codes (a span of
// the prepared input: low nibbles with its 64 even elements, high nibbles with its 64 odd ones)
// or 64 eight-bit codes. Lane k of a unit's sums covers elements [8k, 8k + 8) of it (4-bit) or
// [4k, 4k + 4) (8-bit): the unit's 16 prepared block scales line up with the lanes as stored.
// A row whose width is not a multiple of the unit ends with half a unit, taken on 256-bit
// registers as in qdRows.
//
// The row's scales and biases are read 16 groups at a time, made floats in a register, and the
// part of the product that is not the codes' integer sums (Σ_g b_g·Σx_g + c·s_g·resid_g) is
// added to the lanes of the sums then; each unit of those groups takes its lanes' scales from
// that register with one permute. Four rows' lanes are summed together, each row's in the same
// order whichever block it falls in, so splitting the rows differently (another thread count)
// gives the same bits.

// The first n (by mask k) of 16 group scales or biases from index i, as floats (zeros past n).
inline __m512 qzLoad16(const void* p, ScaleType t, int64_t i, __mmask16 k) {
  switch (t) {
  case ScaleType::f32: return _mm512_maskz_loadu_ps(k, static_cast<const float*>(p) + i);
  case ScaleType::f16: return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(k, static_cast<const uint16_t*>(p) + i));
  case ScaleType::bf16:
    return _mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(k, static_cast<const uint16_t*>(p) + i)), 16));
  case ScaleType::u8: break;
  }
  return _mm512_setzero_ps();
}

// NR weight rows from r0 against MB input rows from j0; LPG lanes of a unit to a group (4 or 8),
// or 16: the unit lies in one group.
template <int BITS, int LPG, int NR, int MB, bool TWO>
void qzRows(const Int8Input& p, int64_t j0, const QMatrix& q, float* y, int64_t ldy, int64_t r0) {
  constexpr int E = BITS == 4 ? 128 : 64;
  constexpr int GPU = 16 / LPG;  // groups a unit (LPG < 16)
  const int64_t groups = q.groups(), cols = q.cols, units = cols / E, cf = p.chunkFloats();
  const int gs = q.groupSize;
  const int shift = LPG == 16 ? __builtin_ctz(unsigned(gs / E)) : 0;  // 2^shift units a group
  const QdInputRows<MB> in(p, j0, cols, cf, groups);
  const auto &xq = in.xq, &xl = in.xl;
  const auto &dx = in.dx, &xs = in.xs, &xe = in.xe;
  RowView rv[NR];
  [[maybe_unused]] const int64_t pfDist = qdRowViews(q, r0, rv, MB == 1);
  __m512 tot[NR][MB];
  for (int i = 0; i < NR; ++i)
    for (int j = 0; j < MB; ++j) tot[i][j] = _mm512_setzero_ps();
  const __m512 centre = _mm512_set1_ps(float(1 << (BITS - 1)));
  [[maybe_unused]] const __m512i spread = LPG == 8 ? _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1)
                                                   : _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  const __m512i m4 = _mm512_set1_epi8(15);
  for (int64_t g = 0; g < groups; g += 16) {
    const __mmask16 k = groups - g >= 16 ? __mmask16(0xffff) : __mmask16((1u << (groups - g)) - 1);
    __m512 sg[NR];
    for (int i = 0; i < NR; ++i) {
      sg[i] = qzLoad16(rv[i].scales, q.scaleType, g, k);
      const __m512 b = qzLoad16(rv[i].biases, q.scaleType, g, k);
      const __m512 so = _mm512_mul_ps(sg[i], centre);
      for (int j = 0; j < MB; ++j)
        tot[i][j] = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(k, xs[j] + g),
                                    _mm512_fmadd_ps(so, _mm512_maskz_loadu_ps(k, xe[j] + g), tot[i][j]));
    }
    // The whole units within these groups.
    const int64_t u0 = g * gs / E, u1 = std::min(units, (g + 16) * gs / E);
    for (int64_t u = u0; u < u1; ++u) {
      const __m512i idx = LPG == 16 ? _mm512_set1_epi32(int((u - u0) >> shift))
                                    : _mm512_add_epi32(spread, _mm512_set1_epi32(int(u - u0) * GPU));
      __m512i lo[NR], hi[NR];
      __m512 sv[NR];
#pragma GCC unroll 4
      for (int i = 0; i < NR; ++i) {
        // The next NR rows' codes, as in qdRows.
        const uint8_t* unit = rv[i].codes + u * rv[i].unitStride;
        if (MB == 1 && pfDist) qdPrefetch(unit, pfDist);
        const __m512i raw = _mm512_loadu_si512(unit);
        if constexpr (BITS == 4) {
          lo[i] = _mm512_and_si512(raw, m4);
          hi[i] = _mm512_and_si512(_mm512_srli_epi16(raw, 4), m4);
        } else {
          lo[i] = raw;
        }
        sv[i] = _mm512_permutexvar_ps(idx, sg[i]);
      }
#pragma GCC unroll 4
      for (int j = 0; j < MB; ++j) {
        // Both bytes of the input, as in qdDot2: Σq·x̂ moved up a byte, plus Σq·x̌.
        const int8_t *xu = xq[j] + u * E, *lu = TWO ? xl[j] + u * E : nullptr;
        const __m512i xa = _mm512_loadu_si512(xu);
        [[maybe_unused]] __m512i xb, la, lb;
        if constexpr (BITS == 4) xb = _mm512_loadu_si512(xu + 64);
        if constexpr (TWO) la = _mm512_loadu_si512(lu);
        if constexpr (TWO && BITS == 4) lb = _mm512_loadu_si512(lu + 64);
        const __m512 dv = _mm512_loadu_ps(dx[j] + u * 16);
#pragma GCC unroll 4
        for (int i = 0; i < NR; ++i) {
          __m512i d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo[i], xa);
          if constexpr (BITS == 4) d = _mm512_dpbusd_epi32(d, hi[i], xb);
          if constexpr (TWO) {
            // The low bytes' sums added onto the high ones' moved up a byte: the same integers
            // (both wrap alike) with one addition fewer.
            d = _mm512_dpbusd_epi32(_mm512_slli_epi32(d, 8), lo[i], la);
            if constexpr (BITS == 4) d = _mm512_dpbusd_epi32(d, hi[i], lb);
          }
          tot[i][j] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(d), dv), sv[i], tot[i][j]);
        }
      }
    }
  }
  __m256 half[NR][MB];
  for (int i = 0; i < NR; ++i)
    for (int j = 0; j < MB; ++j)
      half[i][j] = _mm256_add_ps(_mm512_castps512_ps256(tot[i][j]), _mm512_extractf32x8_ps(tot[i][j], 1));
  if (cols % E) {
    // Half a unit: 32 code bytes from element `at`.
    const int64_t at = units * E;
    for (int i = 0; i < NR; ++i) {
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rv[i].codes + units * rv[i].unitStride));
      __m256 sv;
      if (BITS == 4 && gs == 32)
        sv = _mm256_set_m128(_mm_set1_ps(qdLoad1(rv[i].scales, q.scaleType, at / 32 + 1)),
                             _mm_set1_ps(qdLoad1(rv[i].scales, q.scaleType, at / 32)));
      else
        sv = _mm256_set1_ps(qdLoad1(rv[i].scales, q.scaleType, at / gs));
      for (int j = 0; j < MB; ++j) {
        const __m256i m = _mm256_set1_epi8(15);
        const int8_t* xu = xq[j] + at;
        const __m256i x1 = qdLoad32(xu), x2 = BITS == 4 ? qdLoad32(xu + 32) : x1;
        __m256i l1 = x1, l2 = x2;
        if constexpr (TWO) l1 = qdLoad32(xl[j] + at), l2 = BITS == 4 ? qdLoad32(xl[j] + at + 32) : l1;
        __m256i d;
        if constexpr (BITS == 4) {
          const __m256i lo = _mm256_and_si256(raw, m), hi = _mm256_and_si256(_mm256_srli_epi16(raw, 4), m);
          d = qdDot2<4, false, TWO>(lo, hi, x1, x2, l1, l2);
        } else {
          d = qdDot2<8, false, TWO>(raw, raw, x1, x2, l1, l2);
        }
        half[i][j] = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(d), _mm256_loadu_ps(dx[j] + units * 16)), sv,
                                     half[i][j]);
      }
    }
  }
  // Each input row's four (or fewer) sums together: [Σ row 0, Σ row 1, Σ row 2, Σ row 3].
  const __m128 os = _mm_set1_ps(q.outScale);
  for (int j = 0; j < MB; ++j) {
    __m256 t[4];
    for (int i = 0; i < 4; ++i) t[i] = i < NR ? half[i][j] : _mm256_setzero_ps();
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(t[0], t[1]), _mm256_hadd_ps(t[2], t[3]));
    const __m128 s4 = _mm_mul_ps(_mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)), os);
    float* out = y + (j0 + j) * ldy + r0;
    if constexpr (NR == 4) {
      _mm_storeu_ps(out, s4);
    } else {
      alignas(16) float v[4];
      _mm_store_ps(v, s4);
      for (int i = 0; i < NR; ++i) out[i] = v[i];
    }
  }
}

// Rows [r0, r1) against every input row: blocks of four weight rows (then single rows), each
// against three input rows at a time (the twelve sums, the four rows' codes and their scales
// then fit the 32 registers; four input rows spill), a block's codes staying in the first-level
// cache while all the input rows pass over them.
template <int BITS, int LPG>
void qzRange(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1) {
  constexpr int JB = 3;
  const int64_t mb = p.m / JB * JB;
  if (p.m == 1) qdPrefetchBand(q, r0, r1);
  auto range = [&]<bool TWO> {
    auto tail = [&]<int NR>(int64_t r) {
      switch (p.m - mb) {
      case 1: qzRows<BITS, LPG, NR, 1, TWO>(p, mb, q, y, ldy, r); break;
      case 2: qzRows<BITS, LPG, NR, 2, TWO>(p, mb, q, y, ldy, r); break;
      case 3: qzRows<BITS, LPG, NR, 3, TWO>(p, mb, q, y, ldy, r); break;
      default: break;
      }
    };
    int64_t r = r0;
    for (; r + 4 <= r1; r += 4) {
      for (int64_t j0 = 0; j0 < mb; j0 += JB) qzRows<BITS, LPG, 4, JB, TWO>(p, j0, q, y, ldy, r);
      tail.template operator()<4>(r);
    }
    for (; r < r1; ++r) {
      for (int64_t j0 = 0; j0 < mb; j0 += JB) qzRows<BITS, LPG, 1, JB, TWO>(p, j0, q, y, ldy, r);
      tail.template operator()<1>(r);
    }
  };
  if (p.twoBytes) range.template operator()<true>();
  else range.template operator()<false>();
}

// 4-bit rows laid out in panel blocks (PanelBlocks), with the bits qzRows gives the same rows in
// row blocks. There lane k of a row's sums takes the row's octets k, k + 16, k + 32, … (octet o:
// codes 8o .. 8o + 7, lane o % 16 of unit o / 16), and, ahead of the units of each 16 groups from
// G, the scale and bias terms of group G + k. Here each 64-byte line is one octet of the block's
// 16 rows, so a register holds one lane of all 16 rows: a line's sums (the four input bytes of its
// low nibbles, then the four of its high ones, each broadcast) go into lane o % 16's register, the
// terms of group G + k into lane k's before the lines of groups G .. G + 15, with the operations
// qzRows does on that lane; the lanes are then summed as qzRows's finish sums them, by vertical
// adds. L: lines a group, 4 or 8; 16 for 16 and more (a unit of 16 lines then lies in one group).
struct QpShape {
  int64_t groups, groupBytes, headBytes, linesBytes, lines, units, cols;
  int shift;  // L = 16: 2^shift units a group
  ScaleType scaleType;
  float outScale;
};

// One input row: its bytes in element order, block scales, group sums and residuals.
struct QpInput {
  const int8_t *xq, *xl;
  const float *dx, *xs, *xe;
};

inline __m512i qpBroadcast4(const int8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

// acc plus octet o's sums of a line's codes (lo, hi: its low and high nibbles), formed and scaled
// as qzRows forms and scales a lane's.
template <bool TWO>
inline __m512 qpOctet(__m512i lo, __m512i hi, const QpInput& in, int64_t o, __m512 s, __m512 acc) {
  const int8_t* x = in.xq + 8 * o;
  __m512i d = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, qpBroadcast4(x));
  d = _mm512_dpbusd_epi32(d, hi, qpBroadcast4(x + 4));
  if constexpr (TWO) {
    const int8_t* l = in.xl + 8 * o;
    d = _mm512_dpbusd_epi32(_mm512_slli_epi32(d, 8), lo, qpBroadcast4(l));
    d = _mm512_dpbusd_epi32(d, hi, qpBroadcast4(l + 4));
  }
  return _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(d), _mm512_set1_ps(in.dx[o])), s, acc);
}

// The 16 scales (i = 0) or biases (i = 16) of a group as floats, from its head.
inline __m512 qpScales(const uint8_t* head, ScaleType st, int i = 0) {
  switch (st) {
  case ScaleType::f32: return _mm512_loadu_ps(head + i * 4);
  case ScaleType::f16: return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(head + i * 2)));
  case ScaleType::bf16:
    return _mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(head + i * 2))), 16));
  case ScaleType::u8: break;
  }
  return _mm512_setzero_ps();
}

// Asks for the line `offset` bytes past p, as qdPrefetch does. (As an asm statement, so that each request stays
// beside its line's load: the compiler moved a group's requests together ahead of its lines,
// which decoded a tenth slower.)
inline void qpPrefetch(const void* p, int64_t offset) {
  const char* at = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(offset));
  if (qdNonTemporal) asm volatile("prefetchnta %0" : : "m"(*at));
  else asm volatile("prefetcht1 %0" : : "m"(*at));
}

// Where the groups of the span from group G lie in a block: its heads, then its lines.
struct QpSpan {
  const uint8_t *heads, *lines;
  QpSpan(const QpShape& sh, const uint8_t* block, int64_t G)
      : heads(block + G * sh.groupBytes),
        lines(heads + std::min<int64_t>(PanelBlocks::kSpan, sh.groups - G) * sh.headBytes) {}
};

// Line t of group g of a span (g counted from the span's first); `ahead`: it asks for the
// stream's line kPanelAhead bytes on, as the span's heads do for theirs, so that every line of a
// block is asked for once.
inline const uint8_t* qpLine(const QpShape& sh, const QpSpan& span, int64_t g, int64_t t, bool ahead) {
  const uint8_t* line = span.lines + g * sh.linesBytes + t * 64;
  if (ahead) qpPrefetch(line, kPanelAhead);
  return line;
}

// Block `block`'s 16 rows against one input row into out[0 .. 16) where `keep` says. AHEAD: the
// block's stream is asked for ahead (a decode step's row; further rows find it in cache).
template <int L, bool TWO, bool AHEAD>
void qpBlock(const QpShape& sh, const uint8_t* block, const QpInput& in, float* out, __mmask16 keep) {
  constexpr int S = PanelBlocks::kSpan;
  const ScaleType st = sh.scaleType;
  const __m512 centre = _mm512_set1_ps(8.f);
  const __m512i m4 = _mm512_set1_epi8(15);
  auto octet = [&](const uint8_t* line, int64_t o, __m512 s, __m512 acc) {
    const __m512i raw = _mm512_loadu_si512(line);
    const __m512i lo = _mm512_and_si512(raw, m4), hi = _mm512_and_si512(_mm512_srli_epi16(raw, 4), m4);
    return qpOctet<TWO>(lo, hi, in, o, s, acc);
  };
  __m512 T[16];
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) T[k] = _mm512_setzero_ps();
  for (int64_t G = 0; G < sh.groups; G += S) {
    const int64_t n = std::min<int64_t>(S, sh.groups - G);
    const QpSpan span(sh, block, G);
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
      if (k < n) {
        const uint8_t* head = span.heads + k * sh.headBytes;
        if (AHEAD)
          for (int64_t b = 0; b < sh.headBytes; b += 64) qpPrefetch(head, kPanelAhead + b);
        const __m512 so = _mm512_mul_ps(qpScales(head, st), centre), bg = qpScales(head, st, 16);
        T[k] = _mm512_fmadd_ps(bg, _mm512_set1_ps(in.xs[G + k]), _mm512_fmadd_ps(so, _mm512_set1_ps(in.xe[G + k]), T[k]));
      }
    }
    const int64_t u1 = std::min(sh.units, (G + S) * sh.lines / 16);
    for (int64_t u = G * sh.lines / 16; u < u1; ++u) {
      // Unit u: octets 16u .. 16u + 15 of each row; octet 16u + k at line t0 + k % L of group g0 + k / L.
      const int64_t g0 = L < 16 ? u * (16 / L) : u >> sh.shift;
      const int64_t t0 = L < 16 ? 0 : (u - (g0 << sh.shift)) * 16;
      __m512 s = _mm512_setzero_ps();
#pragma GCC unroll 16
      for (int k = 0; k < 16; ++k) {
        const int64_t g = g0 + k / L - G;
        if (k % L == 0) s = qpScales(span.heads + g * sh.headBytes, st);
        T[k] = octet(qpLine(sh, span, g, t0 + k % L, AHEAD), u * 16 + k, s, T[k]);
      }
    }
  }
  __m512 h[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) h[k] = _mm512_add_ps(T[k], T[k + 8]);
  if (sh.cols % 128) {
    // Half a unit: the row's last 8 octets, into the folded lanes as qzRows takes them.
    const int64_t o0 = sh.units * 16;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      const int64_t o = o0 + k, g = o / sh.lines, G = g / S * S;
      const QpSpan span(sh, block, G);
      h[k] = octet(qpLine(sh, span, g - G, o - g * sh.lines, AHEAD), o, qpScales(span.heads + (g - G) * sh.headBytes, st), h[k]);
    }
  }
  // qzRows's finish: hadd(hadd(t0, t1), hadd(t2, t3)), its halves added, times the output scale.
  const __m512 r = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(h[1], h[0]), _mm512_add_ps(h[3], h[2])),
                                 _mm512_add_ps(_mm512_add_ps(h[5], h[4]), _mm512_add_ps(h[7], h[6])));
  _mm512_mask_storeu_ps(out, keep, _mm512_mul_ps(r, _mm512_set1_ps(sh.outScale)));
}

// Prepared 4-bit input (nibble order: each span of 128 its even elements, then its odd ones) in
// element order, for an input prepared for a weight in row blocks.
inline void qpInOrder(const int8_t* from, int8_t* to, int64_t cols) {
  const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), second = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  int64_t s = 0;
  for (; s + 128 <= cols; s += 128) {
    const __m512i e = _mm512_loadu_si512(from + s), o = _mm512_loadu_si512(from + s + 64);
    const __m512i lo = _mm512_unpacklo_epi8(e, o), hi = _mm512_unpackhi_epi8(e, o);
    _mm512_storeu_si512(to + s, _mm512_permutex2var_epi64(lo, first, hi));
    _mm512_storeu_si512(to + s + 64, _mm512_permutex2var_epi64(lo, second, hi));
  }
  if (s < cols) {
    const __m256i e = qdLoad32(from + s), o = qdLoad32(from + s + 32);
    const __m256i lo = _mm256_unpacklo_epi8(e, o), hi = _mm256_unpackhi_epi8(e, o);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + s), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + s + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
}

// Rows [r0, r1) of 4-bit rows in panel blocks against every input row: block by block, the input
// rows one after another over a block while its bytes are in cache (the first asking for them
// ahead). (Two or four input rows a pass over a block's lines, each pass a share of its lanes so
// that the sums stay in registers, ran a third slower than this: the passes' lines lie strided in
// the stream.) A block a band cuts is computed whole and only the band's rows stored: a row's sums
// are those of its block whichever band takes it.
template <int L>
void qpRange(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1) {
  if (r0 >= r1) return;
  if (p.m == 1) qdPrefetchBand(q, r0, r1);
  constexpr int R = PanelBlocks::kRows;
  const PanelBlocks layout(q);
  const int64_t cols = q.cols, cf = p.chunkFloats(), groups = q.groups();
  const QpShape sh{groups, layout.groupBytes(), layout.headBytes(), layout.linesBytes(), q.groupSize / 8, cols / 128, cols,
                   L < 16 ? 0 : __builtin_ctz(unsigned(q.groupSize / 128)), q.scaleType, q.outScale};
  const int8_t *xq = p.inOrder.data(), *xl = p.lowInOrder.data();
  if (p.inOrder.empty()) {
    thread_local std::vector<int8_t> own;
    own.resize(size_t(2 * p.m * cols));
    for (int64_t j = 0; j < p.m; ++j) {
      qpInOrder(p.q.data() + j * cols, own.data() + j * cols, cols);
      if (p.twoBytes) qpInOrder(p.low.data() + j * cols, own.data() + (p.m + j) * cols, cols);
    }
    xq = own.data(), xl = own.data() + p.m * cols;
  }
  for (int64_t b = r0 / R; b * R < r1; ++b) {
    const int64_t first = std::max<int64_t>(0, r0 - b * R), last = std::min<int64_t>(R, r1 - b * R);
    const __mmask16 keep = __mmask16(((1u << last) - 1) & ~((1u << first) - 1));
    const uint8_t* block = q.packed + b * layout.blockBytes();
    for (int64_t j = 0; j < p.m; ++j) {
      const QpInput in{xq + j * cols, p.twoBytes ? xl + j * cols : nullptr, p.d.data() + j * cf,
                       p.sums.data() + j * groups, p.resid.data() + j * groups};
      float* out = y + j * ldy + b * R;
      if (p.twoBytes) j == 0 ? qpBlock<L, true, true>(sh, block, in, out, keep) : qpBlock<L, true, false>(sh, block, in, out, keep);
      else j == 0 ? qpBlock<L, false, true>(sh, block, in, out, keep) : qpBlock<L, false, false>(sh, block, in, out, keep);
    }
  }
}
#pragma GCC diagnostic pop
#endif

template <int BITS, bool SPLIT>
struct QdKernel {
  static constexpr int kBits = BITS;
  template <int NR, int MB, bool TWO>
  static void run(const Int8Input& p, int64_t j0, const QMatrix& q, float* y, int64_t ldy, int64_t r0, float* sc) {
    qdRows<BITS, SPLIT, NR, MB, TWO>(p, j0, q, y, ldy, r0, sc);
  }
  template <int NR>
  static void run1(const Int8Input& p, const QMatrix& q, float* y, int64_t r0, float* sc, int64_t gap = 1) {
#if !QD_VNNI
    if constexpr (BITS == 4)
      if (!p.wide.empty()) return qdRows1<BITS, SPLIT, NR, true>(p, q, y, r0, sc, gap);
#endif
    qdRows1<BITS, SPLIT, NR>(p, q, y, r0, sc, gap);
  }
};

template <class K>
void qdRange(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1, float* sc) {
  // (A lone row of one byte, the last slice of a prompt, takes the few-rows kernels below.)
  if (p.m == 1 && p.twoBytes) {
    qdPrefetchBand(q, r0, r1);
    int64_t r = r0;
    // 4-bit rows as stored: the band in four quarters, one row of each at a time, so each of the
    // four rows taken together reads on from the one before it (four streams, as packed rows are
    // one) rather than four neighbouring rows reading side by side. Each row's sum is the same
    // whichever rows it is taken with. Quarters a multiple of 4 KiB long are made a row shorter
    // (rows left over go four neighbours at a time): the four rows' lines then fell in the same
    // cache sets, and the streams ran up to a tenth slower than neighbouring rows did. A streamed
    // expert's products (1536 rows of 2048 and 2048 of 1536) ran 1.2-1.3 times as fast so on
    // three Zen 3 cores, as fast as over packed rows (bench-skerrow-expert-layout).
    if (K::kBits == 4 && !q.packed)
      if (int64_t gap = (r1 - r0) / 4; gap > 1) {
        if (gap * q.rowBytes() % 4096 == 0) --gap;
        for (int64_t t = 0; t < gap; ++t) K::template run1<4>(p, q, y, r0 + t, sc, gap);
        r = r0 + 4 * gap;
      }
    for (; r + 4 <= r1; r += 4) K::template run1<4>(p, q, y, r, sc);
    for (; r < r1; ++r) K::template run1<1>(p, q, y, r, sc);
    return;
  }
  auto rows = [&]<bool TWO> {
    // Many input rows (a prompt): blocks of NRB weight rows against four input rows at a time, so
    // each loaded chunk of codes and of input serves several products.
    int64_t r = r0;
    if (p.m >= kGemmRows) {
      constexpr int NRB = QD_NRB;
      const int64_t m4 = p.m / 4 * 4;
      for (; r + NRB <= r1; r += NRB) {
        for (int64_t j0 = 0; j0 < m4; j0 += 4) K::template run<NRB, 4, TWO>(p, j0, q, y, ldy, r, sc);
        for (int64_t j0 = m4; j0 < p.m; ++j0) K::template run<NRB, 1, TWO>(p, j0, q, y, ldy, r, sc);
      }
    }
    // Several input rows: each weight row is read from memory once and from cache for the rest.
    for (; r < r1; ++r)
      for (int64_t j0 = 0; j0 < p.m; j0 += 4) {
        switch (p.m - j0) {
        case 1: K::template run<1, 1, TWO>(p, j0, q, y, ldy, r, sc); break;
        case 2: K::template run<1, 2, TWO>(p, j0, q, y, ldy, r, sc); break;
        case 3: K::template run<1, 3, TWO>(p, j0, q, y, ldy, r, sc); break;
        default: K::template run<1, 4, TWO>(p, j0, q, y, ldy, r, sc); break;
        }
      }
  };
  if (p.twoBytes) rows.template operator()<true>();
  else rows.template operator()<false>();
}

} // namespace

// `sc` holds 4 × groups floats of scratch.
void QD_ENTRY(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1, float* sc) {
  const int gs = q.groupSize;
  if (q.bits == 6) return qdRange<QdKernel<6, false>>(p, q, y, ldy, r0, r1, sc);
#if QD_WIDE
  if ((gs & (gs - 1)) == 0 && inPanelBlocks(q) && q.bits == 4) {
    if (gs == 32) return qpRange<4>(p, q, y, ldy, r0, r1);
    if (gs == 64) return qpRange<8>(p, q, y, ldy, r0, r1);
    return qpRange<16>(p, q, y, ldy, r0, r1);
  }
  if ((gs & (gs - 1)) == 0) {
    if (q.bits == 8) {
      if (gs == 32) return qzRange<8, 8>(p, q, y, ldy, r0, r1);
      return qzRange<8, 16>(p, q, y, ldy, r0, r1);
    }
    if (gs == 32) return qzRange<4, 4>(p, q, y, ldy, r0, r1);
    if (gs == 64) return qzRange<4, 8>(p, q, y, ldy, r0, r1);
    return qzRange<4, 16>(p, q, y, ldy, r0, r1);
  }
#endif
  if (q.bits == 8) return qdRange<QdKernel<8, false>>(p, q, y, ldy, r0, r1, sc);
  if (gs == 32) return qdRange<QdKernel<4, true>>(p, q, y, ldy, r0, r1, sc);
  qdRange<QdKernel<4, false>>(p, q, y, ldy, r0, r1, sc);
}

} // namespace tensor::qk
