#pragma once
// The byte panel products of a prompt, shared by their instruction-set variants
// (QuantGemmVnni_avx512.cpp, and BytePanelsAvx2.h's two: QuantGemmBytes_avx2.cpp and
// QuantGemmBytesVnni_avx2.cpp): the input rounded to bytes once for every product, then panels
// of each weight's rows unpacked as byte codes on the thread that takes them, with tiles of input
// rows run against each (scheduled by forPanelTasks, or as one list of panels for products of
// inputs of their own).
//
// Every variant sums the codes counted from the middle of their range: a group's integer sum is
// Σ(c − centre)·x̂ (centre 8 for 4-bit codes, 128 for 8-bit), exact in 32 bits, and the bias
// b + centre·s takes the rest with the group's float sum Σx. The rounding error of the input is
// then multiplied by s·(c − centre), the weight less its group's middle, and not by s·c = w − b
// (b the group's least weight), which is larger for all but the group's upper half and about
// twice as large on average: on the inputs of a real model (SmolLM2-135M at 8 bits) the products
// were 2.5 times as far from the float ones with codes counted from 0. The integer sums and the
// float steps are the same on every variant, so they give the same bits.
//
// A product whose weight asks for it (QMatrix::twoBytePromptInput, a gated MLP's down projection)
// keeps a second byte an element: q̌ = what x̂ leaves of x / d in 256ths of a step (the decoding
// step's low byte), so x ≈ (d / 256)·(256·x̂ + q̌), about 15 bits a group. Its tiles multiply both
// bytes by the same unpacked codes, one more byte product an element, and join the two integer
// sums as 256·Σ(c − centre)·x̂ + Σ(c − centre)·q̌ (exact in 32 bits for groups of up to 512) into
// the one float step of a group, with d / 256 in place of d.
#include "Tensor/kernels/Bf16Dot.h"
#include "Tensor/kernels/FloatStaging.h"
#include "Tensor/kernels/PanelTasks.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace tensor::qk::bytepanels {

/// The input rows as bytes (rows K apart), with one scale, one float sum and the starts of the
/// integer sums a row and group.
struct Rows {
  int8_t* q;
  float* d;         // m × groups
  float* sum;       // m × groups
  int32_t* starts;  // m × groups × 2: −8·Σx̂ and −128·Σx̂
  /// The second bytes (see above), null where no product of the call takes them: q̌ in q's layout,
  /// d / 256 a row and group, and the starts of the joined sums, −centre·(256·Σx̂ + Σq̌) for
  /// centre 8 and 128.
  int8_t* low = nullptr;
  float* lowD = nullptr;
  int32_t* lowStarts = nullptr;
  /// Both bytes as one 16-bit element, 256·x̂ + q̌ (within ±32,639), in q's layout: for tiles that
  /// multiply them with 16-bit products (TileSet::wideTwo8); null otherwise.
  int16_t* wide = nullptr;
  /// A row and group's element taken out of its bytes (m × groups): its place in the row (−1 where
  /// none was) and its value, which the panels multiply with the weights in floats. A group's
  /// largest value at over kSplitRatio times the next sets the step the others are rounded to, of
  /// which one byte left them a few steps or none: a real model's massive activations (SmolLM2,
  /// a few fixed channels at some tokens, up to hundreds of times the rest of their group) made
  /// most of the byte rounding's error of its MLP's and attention's inputs, and moved its answers.
  int32_t* splitAt = nullptr;
  float* splitValue = nullptr;
  int32_t* splits = nullptr;  // m: how many of a row's groups had one taken out
};

/// How many times the next largest magnitude of its group an element must be to be taken out of
/// the group's bytes (Rows::splitAt).
constexpr float kSplitRatio = 3.f;

/// Storage for the bytes of m input rows K wide in groups of gs, and their second bytes when
/// `two` (left unallocated otherwise), as 16-bit elements too when `wide`.
struct RowStore {
  kernels::FloatScratch bytes, scales, sums, starts, low, lowD, lowStarts, wide, splitAt, splitValue, splits;
  RowStore(int64_t m, int64_t K, int64_t G, bool two, bool wide = false)
      : bytes((m * K + 3) / 4), scales(m * G), sums(m * G), starts(2 * m * G), low(two ? (m * K + 3) / 4 : 0),
        lowD(two ? m * G : 0), lowStarts(two ? 2 * m * G : 0), wide(two && wide ? (m * K + 1) / 2 : 0), splitAt(m * G),
        splitValue(m * G), splits(m) {}
  /// The rows from row s0 (of G groups a row, K wide).
  Rows at(int64_t s0, int64_t K, int64_t G) const {
    Rows r{reinterpret_cast<int8_t*>(bytes.data()) + s0 * K, scales.data() + s0 * G, sums.data() + s0 * G,
           reinterpret_cast<int32_t*>(starts.data()) + 2 * s0 * G};
    if (low.data()) {
      r.low = reinterpret_cast<int8_t*>(low.data()) + s0 * K;
      r.lowD = lowD.data() + s0 * G;
      r.lowStarts = reinterpret_cast<int32_t*>(lowStarts.data()) + 2 * s0 * G;
    }
    if (wide.data()) r.wide = reinterpret_cast<int16_t*>(wide.data()) + s0 * K;
    r.splitAt = reinterpret_cast<int32_t*>(splitAt.data()) + s0 * G;
    r.splitValue = splitValue.data() + s0 * G;
    r.splits = reinterpret_cast<int32_t*>(splits.data()) + s0;
    return r;
  }
};

/// Rounds input rows [b, e) of x (rows ldx apart, K wide) to bytes per group of gs: d = max|x| /
/// 127, x̂ = round(x / d) (a group of zeros has d = 0 and bytes 0), with Σx and the starts of each
/// group. A finite largest magnitude over kSplitRatio times the group's next is taken out first
/// (Rows::splitAt): the group is then rounded, summed and multiplied without it. A non-finite value makes its group's sum non-finite, which the result then carries, as a
/// float product would. With AVX2 instructions, for every variant. Into the rows of `out` from b;
/// their second bytes too where `out` has them, and both as 16-bit elements where it has those.
void quantizeRows(const float* x, int64_t ldx, int64_t b, int64_t e, int64_t K, int gs, const Rows& out);
// The rest is built once per instruction set by the files that include it, so it has internal
// linkage: the copies for different instruction sets never stand in for one another at link time.
namespace {

/// Adds to rows [n0, n0 + n) of p's output, for input rows [m0, m1), the products of the elements
/// taken out of their groups' bytes (Rows::splitAt) with the weights, dequantized as floats:
/// out += outScale·x·(s·(c − centre) + (b + centre·s)), group by group with fused multiply-adds,
/// as the panel tasks add them (addSplitOffPanel), in the same bits: for the products that take
/// no panels (a few rows', a short prompt's on one thread).
inline void addSplitOff(const Rows& rows, int64_t m0, int64_t m1, int64_t G, const kernels::bf16dot::QuantizedProduct& p,
                        int64_t n0, int n) {
  const QMatrix& q = *p.q;
  const int64_t unitCodes = RowBlocks::kUnit * 8 / q.bits;
  const float centre = float(1 << (q.bits - 1));
  const bool blocks = inPanelBlocks(q);
  const PanelBlocks layout(q);
  RowView views[64];  // n ≤ 64: a panel's rows or a block's
  int viewed = 0;  // the weight rows' views are made at the first element taken out
  for (int64_t r = m0; r < m1; ++r) {
    if (rows.splits[r] == 0) continue;
    for (; viewed < n && !blocks; ++viewed) views[viewed] = rowView(q, n0 + viewed);
    const int32_t* at = rows.splitAt + r * G;
    float* out = p.out + r * p.ldo + n0;
    for (int64_t g = 0; g < G; ++g) {
      if (at[g] < 0) continue;
      const float v = q.outScale * rows.splitValue[r * G + g];
      const int64_t i = at[g], unit = i / unitCodes, byte = (i % unitCodes) * q.bits / 8;
      for (int j = 0; j < n; ++j) {
        int code;
        float scale, bias;
        if (blocks) {
          const int64_t row = (n0 + j) % PanelBlocks::kRows;
          const int64_t b = (n0 + j) / PanelBlocks::kRows;
          const uint8_t* head = layout.head(q.packed, b, g);
          code = PanelBlocks::code(layout.lines(q.packed, b, g), row, i % q.groupSize);
          scale = loadScale(head, q.scaleType, row, q.mode);
          bias = loadScale(head + PanelBlocks::kRows * layout.scaleSize, q.scaleType, row, q.mode);
        } else {
          const RowView& w = views[j];
          const uint8_t b = w.codes[unit * w.unitStride + byte];
          code = q.bits == 4 ? (i & 1 ? b >> 4 : b & 15) : b;
          scale = loadScale(w.scales, q.scaleType, g, q.mode);
          bias = loadScale(w.biases, q.scaleType, g, q.mode);
        }
        const float weight = std::fma(scale, float(code) - centre, bias + centre * scale);
        out[j] = std::fma(v, weight, out[j]);
      }
    }
  }
}

// f(r) for r = 0 .. MR − 1, each r a constant: an array indexed by a loop's counter stays in
// memory (GCC unrolls the loop only after it decides which arrays to keep in registers), which put
// copies and stores of the sums at every step, where constant indices keep them in registers.
template <int MR, class F>
inline void eachRow(const F& f) {
  [&]<int... R>(std::integer_sequence<int, R...>) { (f(std::integral_constant<int, R>{}), ...); }(
      std::make_integer_sequence<int, MR>{});
}

/// Where a tile's integer sum of group g of input row r starts, for codes of `bits` stored as they
/// are: −centre·Σx̂, so that the sum over the codes comes out as Σ(c − centre)·x̂. (Kept in memory
/// for both widths, so that a tile broadcasts it with a load rather than computing it.)
inline const int32_t& centredStart(const Rows& x, int64_t r, int64_t G, int64_t g, int bits) {
  return x.starts[2 * (r * G + g) + (bits == 8)];
}

/// The same for the joined sums of both bytes: −centre·(256·Σx̂ + Σq̌).
inline const int32_t& lowStart(const Rows& x, int64_t r, int64_t G, int64_t g, int bits) {
  return x.lowStarts[2 * (r * G + g) + (bits == 8)];
}

/// A panel's bytes a group: the kCols rows' scales and biases (floats, zeros past the last row),
/// then gs / 4 lines of kCols rows × four consecutive codes (a 32-bit lane a row).
template <int kCols>
int64_t groupBytes(int gs) { return 2 * kCols * 4 + int64_t(gs / 4) * kCols * 4; }

#if defined(__AVX512BW__)
/// v[i]'s 32-bit lane j into v[j]'s lane i: a 16 × 16 transpose of 32-bit elements.
inline void transpose16x16(__m512i (&v)[16]) {
  __m512i t[16];
  for (int k = 0; k < 16; k += 2) {
    t[k] = _mm512_unpacklo_epi32(v[k], v[k + 1]);
    t[k + 1] = _mm512_unpackhi_epi32(v[k], v[k + 1]);
  }
  // Each 128-bit lane L of v[4k + j] now holds rows 4k .. 4k + 3 of lane 4L + j.
  for (int k = 0; k < 16; k += 4) {
    v[k] = _mm512_unpacklo_epi64(t[k], t[k + 2]);
    v[k + 1] = _mm512_unpackhi_epi64(t[k], t[k + 2]);
    v[k + 2] = _mm512_unpacklo_epi64(t[k + 1], t[k + 3]);
    v[k + 3] = _mm512_unpackhi_epi64(t[k + 1], t[k + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i w0 = _mm512_shuffle_i32x4(v[j], v[4 + j], 0x88), w1 = _mm512_shuffle_i32x4(v[j], v[4 + j], 0xdd);
    const __m512i w2 = _mm512_shuffle_i32x4(v[8 + j], v[12 + j], 0x88), w3 = _mm512_shuffle_i32x4(v[8 + j], v[12 + j], 0xdd);
    t[j] = _mm512_shuffle_i32x4(w0, w2, 0x88);
    t[8 + j] = _mm512_shuffle_i32x4(w0, w2, 0xdd);
    t[4 + j] = _mm512_shuffle_i32x4(w1, w3, 0x88);
    t[12 + j] = _mm512_shuffle_i32x4(w1, w3, 0xdd);
  }
  for (int k = 0; k < 16; ++k) v[k] = t[k];
}

/// The first `count` (up to 16) of a row's group scales or biases from group g, as floats (zeros
/// past `count`), the bits loadScale gives each.
inline __m512i scales16(const void* p, ScaleType t, int64_t g, int count) {
  const __mmask16 k = __mmask16((1u << count) - 1);
  switch (t) {
  case ScaleType::f32: return _mm512_maskz_loadu_epi32(k, static_cast<const float*>(p) + g);
  case ScaleType::f16:
    return _mm512_castps_si512(_mm512_cvtph_ps(_mm256_maskz_loadu_epi16(k, static_cast<const uint16_t*>(p) + g)));
  case ScaleType::bf16:
    return _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(k, static_cast<const uint16_t*>(p) + g)), 16);
  case ScaleType::u8: break;
  }
  return _mm512_setzero_si512();
}

/// packPanel for panels of 32 rows and groups of a multiple of 64 codes, on 512-bit registers: a
/// row's 64 codes of a step are one register of 16 lanes (4-bit codes spread from their 32 bytes
/// in one widening), and 16 rows' registers are transposed into the 16 lines of that step, as
/// are 16 groups' scales and biases of 16 rows. The bytes of packPanel's other path.
inline void packPanel32Avx512(const QMatrix& q, const RowView* rows, int n, uint8_t* panel, bool centred) {
  constexpr int kCols = 32;
  const int gs = q.groupSize;
  const int64_t G = q.groups(), gb = groupBytes<kCols>(gs), unitCodes = RowBlocks::kUnit * 8 / q.bits;
  const __m512i nibbles = _mm512_set1_epi16(0x0f0f), flip = _mm512_set1_epi8(char(0x80));
  const __m512 centre = _mm512_set1_ps(float(1 << (q.bits - 1)));
  for (int h = 0; h < kCols / 16; ++h) {
    const RowView* rv = rows + 16 * h;
    const int live = std::clamp(n - 16 * h, 0, 16);
    // Scales and biases, 16 groups at a time.
    for (int64_t g0 = 0; g0 < G; g0 += 16) {
      const int count = int(std::min<int64_t>(16, G - g0));
      __m512i s[16], b[16];
      for (int o = 0; o < 16; ++o) {
        s[o] = o < live ? scales16(rv[o].scales, q.scaleType, g0, count) : _mm512_setzero_si512();
        b[o] = o < live ? scales16(rv[o].biases, q.scaleType, g0, count) : _mm512_setzero_si512();
      }
      transpose16x16(s);
      transpose16x16(b);
      for (int j = 0; j < count; ++j) {
        float* sc = reinterpret_cast<float*>(panel + (g0 + j) * gb) + 16 * h;
        const __m512 sv = _mm512_castsi512_ps(s[j]);
        // b + centre·s: the product is exact (a power of two), so one rounding either way.
        _mm512_storeu_ps(sc, sv);
        _mm512_storeu_ps(sc + kCols, _mm512_fmadd_ps(centre, sv, _mm512_castsi512_ps(b[j])));
      }
    }
    for (int64_t i = 0, K = G * gs; i < K; i += 64) {
      const int64_t g = i / gs, unit = i / unitCodes, at = (i % unitCodes) * q.bits / 8;
      __m512i v[16];
      for (int o = 0; o < 16; ++o) {
        if (o >= live) {
          v[o] = _mm512_setzero_si512();
          continue;
        }
        const uint8_t* src = rv[o].codes + unit * rv[o].unitStride + at;
        if (q.bits == 4) {
          // Byte j's low nibble is code 2j, its high one code 2j + 1: byte j widened to 16 bits,
          // or'ed with itself four bits up, holds both in its two bytes.
          const __m512i w = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
          v[o] = _mm512_and_si512(_mm512_or_si512(w, _mm512_slli_epi16(w, 4)), nibbles);
        } else {
          v[o] = _mm512_loadu_si512(src);
          if (centred) v[o] = _mm512_xor_si512(v[o], flip);
        }
      }
      transpose16x16(v);
      uint8_t* lines = panel + g * gb + 2 * kCols * 4 + ((i - g * gs) / 4) * kCols * 4 + 64 * h;
      for (int l = 0; l < 16; ++l) _mm512_storeu_si512(lines + l * kCols * 4, v[l]);
    }
  }
}

/// packPanel's bytes from panel blocks (n0 a multiple of their 16 rows): a block's line holds four
/// codes of each of its rows in the low nibbles, the next four in the high ones, so one AND gives
/// the 16 rows' lanes of a panel line and a shift and an AND those of the next; scales and biases
/// come 16 rows at once. Nothing past row n is read (zeros in the panel).
template <int kCols>
inline void packPanelFromBlocks(const QMatrix& q, int64_t n0, int n, uint8_t* panel) {
  constexpr int R = PanelBlocks::kRows;
  const PanelBlocks layout(q);
  const int64_t G = q.groups(), gb = groupBytes<kCols>(q.groupSize), lines = q.groupSize / 8, ss = layout.scaleSize;
  const __m512i m4 = _mm512_set1_epi8(15);
  const __m512 centre = _mm512_set1_ps(float(1 << (q.bits - 1)));
  for (int h = 0; h < kCols / R; ++h) {
    const int live = std::clamp(n - R * h, 0, R);
    const __mmask16 k = __mmask16((1u << live) - 1);
    for (int64_t g = 0; g < G; ++g) {
      // (Masked loads of no row read nothing: a half past the matrix's last block is zeros.)
      const uint8_t* at = live ? layout.head(q.packed, n0 / R + h, g) : q.packed;
      uint8_t* pg = panel + g * gb;
      float* sc = reinterpret_cast<float*>(pg) + R * h;
      const __m512 sv = _mm512_castsi512_ps(scales16(at, q.scaleType, 0, live));
      // b + centre·s: the product is exact (a power of two), so one rounding either way.
      _mm512_storeu_ps(sc, sv);
      _mm512_storeu_ps(sc + kCols, _mm512_fmadd_ps(centre, sv, _mm512_castsi512_ps(scales16(at + R * ss, q.scaleType, 0, live))));
      const uint8_t* src = live ? layout.lines(q.packed, n0 / R + h, g) : q.packed;
      uint8_t* dst = pg + 2 * kCols * 4 + 4 * R * h;
      for (int64_t t = 0; t < lines; ++t) {
        const __m512i v = _mm512_maskz_loadu_epi32(k, src + t * PanelBlocks::kLine);
        _mm512_storeu_si512(dst + 2 * t * kCols * 4, _mm512_and_si512(v, m4));
        _mm512_storeu_si512(dst + (2 * t + 1) * kCols * 4, _mm512_and_si512(_mm512_srli_epi16(v, 4), m4));
      }
    }
  }
}
#endif

/// Asks for the panel blocks that hold rows [n0, n0 + n) of q (one stream of bytes), into the
/// second-level cache, or the first for rows about to be read.
inline void askForBlocks(const QMatrix& q, int64_t n0, int n, bool firstLevel) {
  const PanelBlocks layout(q);
  const int64_t first = n0 / PanelBlocks::kRows * layout.blockBytes();
  const int64_t end = std::min(layout.totalBytes(), (n0 + n + PanelBlocks::kRows - 1) / PanelBlocks::kRows * layout.blockBytes());
  // Each request an instruction of its own: written with _mm_prefetch, GCC 12 left such a loop
  // out of the task loop it was inlined into, and no request was made.
  for (int64_t b = first; b < end; b += 64)
    if (firstLevel) __asm__ volatile("prefetcht0 %0" : : "m"(q.packed[b]));
    else __asm__ volatile("prefetcht1 %0" : : "m"(q.packed[b]));
}

/// Rows [n0, n0 + n) of q (affine, 4- or 8-bit) unpacked into `panel`, each bias stored as
/// b + centre·s (see above). `centred`: 8-bit codes are stored as signed bytes c − 128, for kernels
/// that multiply signed bytes by signed bytes (their sums need no start); otherwise as they are.
/// `ahead`: every line of the panel is asked for first (see below).
template <int kCols>
void packPanel(const QMatrix& q, int64_t n0, int n, uint8_t* panel, bool centred = false, bool ahead = false) {
  const int gs = q.groupSize;
  const int64_t G = q.groups(), gb = groupBytes<kCols>(gs);
  const int64_t unitCodes = RowBlocks::kUnit * 8 / q.bits;
#if defined(__AVX512BW__)
  if constexpr (kCols % PanelBlocks::kRows == 0)
    if (inPanelBlocks(q) && n0 % PanelBlocks::kRows == 0) {
      if (ahead) askForBlocks(q, n0, n, true);
      return packPanelFromBlocks<kCols>(q, n0, n, panel);
    }
#endif
  RowView rows[kCols];
  for (int o = 0; o < n; ++o) rows[o] = rowView(q, n0 + o);
  // Every line of the panel's codes, scales and biases asked for at once: read group by group,
  // the rows are as many short streams side by side, which the hardware's prefetchers do not
  // follow, and the reads waited for the memory one line after another. (Taken by a short
  // prompt's panels, whose tiles are too few to hide those waits.)
  const int64_t units = (q.rowBytes() + RowBlocks::kUnit - 1) / RowBlocks::kUnit, scaleBytes = G * q.scaleBytes();
  for (int o = 0; o < n && ahead; ++o) {
    for (int64_t u = 0; u < units; ++u) _mm_prefetch(reinterpret_cast<const char*>(rows[o].codes + u * rows[o].unitStride), _MM_HINT_T0);
    for (int64_t b = 0; b < scaleBytes; b += 64) {
      _mm_prefetch(static_cast<const char*>(rows[o].scales) + b, _MM_HINT_T0);
      _mm_prefetch(static_cast<const char*>(rows[o].biases) + b, _MM_HINT_T0);
    }
  }
#if defined(__AVX512BW__)
  if constexpr (kCols == 32)
    if (gs % 64 == 0 && packPanelsWide()) return packPanel32Avx512(q, rows, n, panel, centred);
#endif
  const __m128i low = _mm_set1_epi8(15);
  for (int64_t g = 0; g < G; ++g) {
    uint8_t* pg = panel + g * gb;
    float* sc = reinterpret_cast<float*>(pg);
    float* bi = sc + kCols;
    uint32_t* lines = reinterpret_cast<uint32_t*>(pg + 2 * kCols * 4);
    for (int o = 0; o < kCols; ++o) {
      sc[o] = o < n ? loadScale(rows[o].scales, q.scaleType, g, q.mode) : 0.f;
      bi[o] = o < n ? loadScale(rows[o].biases, q.scaleType, g, q.mode) : 0.f;
      bi[o] += float(1 << (q.bits - 1)) * sc[o];
    }
    for (int64_t i = g * gs, end = i + gs; i < end; i += 32) {
      const int64_t unit = i / unitCodes, at = (i % unitCodes) * q.bits / 8;
      uint32_t* l = lines + ((i - g * gs) / 4) * kCols;
      // Eight rows' 32 codes at a time, as eight lanes of four codes each, transposed so that a
      // line holds one lane of every row.
      for (int o0 = 0; o0 < kCols; o0 += 8) {
        __m256i r[8];
        for (int o = 0; o < 8; ++o) {
          if (o0 + o >= n) {
            r[o] = _mm256_setzero_si256();
            continue;
          }
          const uint8_t* src = rows[o0 + o].codes + unit * rows[o0 + o].unitStride + at;
          if (q.bits == 4) {
            // Code c in the low nibble of byte c / 2 for even c, the high one for odd c.
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            const __m128i lo = _mm_and_si128(b, low), hi = _mm_and_si128(_mm_srli_epi16(b, 4), low);
            r[o] = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
          } else {
            r[o] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
            if (centred) r[o] = _mm256_xor_si256(r[o], _mm256_set1_epi8(char(0x80)));
          }
        }
        __m256i t[8], u[8];
        for (int k = 0; k < 8; k += 2) {
          t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
          t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
        }
        for (int k = 0; k < 8; k += 4) {
          u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
          u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
          u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
          u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
        }
        for (int k = 0; k < 4; ++k) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(l + k * kCols + o0), _mm256_permute2x128_si256(u[k], u[k + 4], 0x20));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(l + (k + 4) * kCols + o0),
                              _mm256_permute2x128_si256(u[k], u[k + 4], 0x31));
        }
      }
    }
  }
}

/// acc[i, 0..columns of a panel) for the tile's input rows from j0.
using TileFn = void (*)(const Rows& rows, int64_t j0, int64_t K, int gs, const uint8_t* panel, float* acc);

/// Rows [n0, n0 + n) of product p against the m rounded input rows with no panel: the same bits as a
/// panel task, for inputs too few to pay for unpacking a panel. False, with nothing written, for
/// weights it does not take.
using FewFn = bool (*)(const Rows& rows, int64_t m, int64_t K, int gs, const kernels::bf16dot::QuantizedProduct& p,
                       int64_t n0, int n);

/// A variant's tiles: tiles[mr] takes mr input rows, over 4-bit panels and 8-bit ones (centred
/// when `centred8`, see packPanel), on the rows' bytes (`one`) or on both bytes (`two`); the 8-bit
/// ones on both bytes read them as 16-bit elements (Rows::wide) when `wideTwo8`.
struct TileSet {
  const TileFn* one4;
  const TileFn* one8;
  const TileFn* two4;
  const TileFn* two8;
  bool centred8;
  bool wideTwo8 = false;
};

/// Whether a product of weight q takes the second bytes (of groups whose joined sums stay within
/// 32 bits): a weight that asks for them, or whose prompt products keep their input.
inline bool takesTwoBytes(const QMatrix& q) { return (q.twoBytePromptInput || q.exactPromptInput) && q.groupSize <= 512; }

/// Whether any of the products takes them (of 8-bit weights only, when `eightBits`).
inline bool anyTwoBytes(const kernels::bf16dot::QuantizedProduct* products, int count, bool eightBits = false) {
  for (int t = 0; t < count; ++t)
    if (takesTwoBytes(*products[t].q) && (!eightBits || products[t].q->bits == 8)) return true;
  return false;
}

/// addSplitOff for input rows [i0, i0 + mr) against the n rows of a packed panel, which holds
/// their scales, b + centre·s and codes (c − 128 as signed bytes where `centred`): eight weight
/// rows at a time.
template <int kCols>
inline void addSplitOffPanel(const Rows& rows, int64_t i0, int mr, int64_t G, int gs, const uint8_t* panel, bool centred,
                             const kernels::bf16dot::QuantizedProduct& p, int64_t n0, int n) {
  const QMatrix& q = *p.q;
  const int64_t gb = groupBytes<kCols>(gs);
  const __m256 centre = _mm256_set1_ps(centred ? 0.f : float(1 << (q.bits - 1)));
  for (int r = 0; r < mr; ++r) {
    const int64_t j = i0 + r;
    if (rows.splits[j] == 0) continue;
    float* out = p.out + j * p.ldo + n0;
    for (int64_t g = 0; g < G; ++g) {
      const int32_t at = rows.splitAt[j * G + g];
      if (at < 0) continue;
      const int64_t e = at - g * gs;
      const uint8_t* pg = panel + g * gb;
      const float* sc = reinterpret_cast<const float*>(pg);
      const uint8_t* line = pg + 2 * kCols * 4 + (e / 4) * kCols * 4;
      const int shift = int(e % 4) * 8;
      const __m256 v = _mm256_set1_ps(q.outScale * rows.splitValue[j * G + g]);
      for (int o = 0; o < n; o += 8) {
        const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + o * 4));
        // The row's code: its lane's byte `shift` up, as it is or as a signed byte.
        const __m256i code = centred ? _mm256_srai_epi32(_mm256_slli_epi32(lanes, 24 - shift), 24)
                                     : _mm256_and_si256(_mm256_srli_epi32(lanes, shift), _mm256_set1_epi32(0xff));
        const __m256 w = _mm256_fmadd_ps(_mm256_loadu_ps(sc + o), _mm256_sub_ps(_mm256_cvtepi32_ps(code), centre),
                                         _mm256_loadu_ps(sc + kCols + o));
        if (o + 8 <= n) {
          _mm256_storeu_ps(out + o, _mm256_fmadd_ps(v, w, _mm256_loadu_ps(out + o)));
          continue;
        }
        alignas(32) float ws[8];
        _mm256_store_ps(ws, w);
        for (int k = 0; k < n - o; ++k) out[o + k] = std::fma(q.outScale * rows.splitValue[j * G + g], ws[k], out[o + k]);
      }
    }
  }
}

/// Rows [m0, m1) of the tile loop of a panel task: rows [n0, n0 + n) of product p (packed into
/// this thread's panel first when `fresh`, its lines asked for first when `ahead`) against the
/// rounded input rows. `rounded`, when given, is called after the packing and before the first
/// tile: it returns once every input row the tiles read is rounded, so a panel is unpacked while
/// the rows are still being rounded.
template <int kCols, int kTileRows, const TileSet& set>
void panelTask(const Rows& rows, int64_t K, int gs, const kernels::bf16dot::QuantizedProduct& p, int64_t n0, int n,
               int64_t m0, int64_t m1, bool fresh, bool ahead = false, const FunctionRef<void()>* rounded = nullptr) {
  const int64_t G = K / gs;
  thread_local std::vector<uint8_t> panel;
  thread_local std::vector<float> acc;
  if (panel.size() < size_t(G * groupBytes<kCols>(gs))) panel.resize(size_t(G * groupBytes<kCols>(gs)));
  if (acc.size() < size_t(kTileRows * kCols)) acc.resize(size_t(kTileRows * kCols));
  const bool eight = p.q->bits == 8;
  if (fresh) packPanel<kCols>(*p.q, n0, n, panel.data(), set.centred8 && eight, ahead);
  if (rounded) (*rounded)();
  const bool two = takesTwoBytes(*p.q);
  const TileFn* tileFns = two ? (eight ? set.two8 : set.two4) : eight ? set.one8 : set.one4;
  for (int64_t i0 = m0; i0 < m1; i0 += kTileRows) {
    const int mr = int(std::min<int64_t>(kTileRows, m1 - i0));
    tileFns[mr](rows, i0, K, gs, panel.data(), acc.data());
    for (int r = 0; r < mr; ++r) {
      float* o = p.out + (i0 + r) * p.ldo + n0;
      const float* c = acc.data() + r * kCols;
      for (int j = 0; j < n; ++j) o[j] = p.q->outScale * c[j];
    }
    addSplitOffPanel<kCols>(rows, i0, mr, G, gs, panel.data(), set.centred8 && eight, p, n0, n);
  }
}

/// A short prompt's products over the codes as stored, without panels (where an instruction set
/// has them): `prepare` lays out rounded input rows [b, e) as `block` reads them (into `out`, and
/// their second bytes into `outLow` when given; rows K apart), and `block` computes rows
/// [n0, n0 + n) of product p (n ≤ cols) against input rows [m0, m1) with the bits of a panel task.
/// Work is split over `cols` weight rows, and for the last ones over parts of `splitRows` input
/// rows.
struct Direct {
  void (*prepare)(const Rows& rows, int64_t K, int64_t b, int64_t e, int8_t* out, int8_t* outLow);
  void (*block)(const Rows& rows, const int8_t* laidOut, const int8_t* laidOutLow, int64_t K, int gs,
                const kernels::bf16dot::QuantizedProduct& p, int64_t n0, int n, int64_t m0, int64_t m1);
  int cols, splitRows;
};

template <int kCols, int kTileRows, const TileSet& set, FewFn few = nullptr, int fewRows = 0>
void runMany(const PromptInput* inputs, int inputCount, const int* inputOf,
             const kernels::bf16dot::QuantizedProduct* products, int count, const RunRangeFn* done,
             const RunRangeFn* alongside = nullptr);

/// out[M, rows of q] = x[M, K]·qᵀ·q.outScale for each of `count` weights of one K and group size,
/// with panels of kCols weight rows and tiles of up to kTileRows input rows (those of `set`); the
/// weights of one call may mix 4 and 8 bits, one byte and two. Fewer than `fewRows` input rows
/// take `few` where it takes the weight (when given), which gives the same bits. `done(t, n0, n1)`,
/// when given, runs on the thread that computed the last of rows [n0, n1) of product t.
/// `alongside(t, n0, n1)`, when given, runs for every panel on the thread that computed it, right
/// after (before `done`), whatever the length of the prompt: work on the same weight rows that
/// finds them in that core's cache. A prompt that shortPromptKernels(M) gives to them takes
/// `kDirect` instead of the panels, where given. `fill(b, e)`, when given, writes rows [b, e) of x:
/// each chunk of rows right before it is rounded, on the thread that rounds it.
template <int kCols, int kTileRows, const TileSet& set, FewFn few = nullptr, int fewRows = 0,
          const Direct* kDirect = nullptr>
void run(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products, int count,
         const RunRangeFn* done, const RunRangeFn* alongside = nullptr, const RangeFn* fill = nullptr) {
  if (M <= 0 || count <= 0) return;
  if (few && M < fewRows) {
    if (fill) parallelFor(M, std::max<int64_t>(1, 16384 / std::max<int64_t>(ldx, 1)), *fill);
    const PromptInput in{x, ldx, M};
    const std::vector<int> inputOf(size_t(count), 0);
    return runMany<kCols, kTileRows, set, few, fewRows>(&in, 1, inputOf.data(), products, count, done, alongside);
  }
  const QMatrix& first = *products[0].q;
  const int64_t K = first.cols;
  const int gs = first.groupSize;
  const int64_t G = K / gs;
  const bool two = anyTwoBytes(products, count);
  RowStore store(M, K, G, two, set.wideTwo8 && anyTwoBytes(products, count, true));
  const Rows rows = store.at(0, K, G);
  // A short prompt's rows are rounded within the panels' piece of work: each thread takes rows to
  // round until none is left, then waits for those the others took (a piece of work of its own
  // was a hand-off more a product, a tenth of a short prompt's products on many threads). Longer
  // prompts round them on the pool first.
  const bool shortPrompt = M < kBf16PromptRows;
  constexpr bool kHasDirect = kDirect != nullptr;
  const bool direct = kHasDirect && shortPromptKernels(M);
  kernels::FloatScratch laidOutBytes(direct ? (M * K + 3) / 4 : 0), laidOutLow(direct && two ? (M * K + 3) / 4 : 0);
  int8_t* laidOut = reinterpret_cast<int8_t*>(laidOutBytes.data());
  int8_t* laidOutLowBytes = reinterpret_cast<int8_t*>(laidOutLow.data());
  const auto roundRows = [&](int64_t b, int64_t e) {
    if (fill) (*fill)(b, e);
    quantizeRows(x, ldx, b, e, K, gs, rows);
    if constexpr (kHasDirect)
      if (direct) kDirect->prepare(rows, K, b, e, laidOut, laidOutLowBytes);
  };
  if (!shortPrompt) parallelFor(M, std::max<int64_t>(1, 8192 / std::max<int64_t>(K, 1)), roundRows);
  const int64_t chunk = std::max<int64_t>(1, 4096 / std::max<int64_t>(K, 1));
  std::atomic<int64_t> nextRow{0}, rounded{shortPrompt ? 0 : M};
  // Each thread rounds rows until none is left to take, then unpacks its first panel, and only
  // then waits for the rows the others took: the wait (for the thread that took the last rows,
  // which also makes the last row's forms when the product takes that row apart) is spent
  // unpacking, where the threads stood idle before it.
  auto round = [&] {
    for (int64_t b; rounded.load(std::memory_order_acquire) < M && (b = nextRow.fetch_add(chunk, std::memory_order_relaxed)) < M;) {
      const int64_t e = std::min(M, b + chunk);
      roundRows(b, e);
      rounded.fetch_add(e - b, std::memory_order_acq_rel);
    }
  };
  auto awaitRounded = [&] {
    for (int spins = 0; rounded.load(std::memory_order_acquire) < M; ++spins) {
      if (spins < (1 << 14)) cpuRelax();
      else std::this_thread::yield();
    }
  };
  const FunctionRef<void()> awaitRoundedFn(awaitRounded);
  const auto rowsOf = [&](int t) { return products[t].q->rows; };
  // A short prompt's panels are finished one by one where they were computed (one piece of work
  // less a product, where the threads wait more than they compute); on one thread, and for
  // longer prompts, whose products are finished on the pool in whole rows, each product once
  // after all of them: a panel's rows are short ones, which cost a 128-token prompt a tenth on
  // four threads.
  const bool perPanel = threadCount() > 1 && shortPrompt;
  int cols = kCols;
  int64_t split = kTileRows;
  if constexpr (kHasDirect)
    if (direct) cols = kDirect->cols, split = kDirect->splitRows;
  kernels::forPanelTasks(
      count, rowsOf, cols, M, split, round,
      [&](int t, int64_t n0, int n, int64_t m0, int64_t m1, bool fresh) {
        if constexpr (kHasDirect)
          if (direct) {
            awaitRounded();
            return kDirect->block(rows, laidOut, laidOutLowBytes, K, gs, products[t], n0, n, m0, m1);
          }
        panelTask<kCols, kTileRows, set>(rows, K, gs, products[t], n0, n, m0, m1, fresh, shortPrompt,
                                         shortPrompt ? &awaitRoundedFn : nullptr);
      },
      [&](int t, int64_t n0, int n) {
        if (direct) addSplitOff(rows, 0, M, G, products[t], n0, n);
        if (alongside) (*alongside)(t, n0, n0 + n);
        if (done && perPanel) (*done)(t, n0, n0 + n);
      });
  if (done && !perPanel)
    for (int t = 0; t < count; ++t) (*done)(t, 0, products[t].q->rows);
}

/// The same for products of inputs of their own (a mixture's experts, each over the rows routed
/// to it): products[t] multiplies inputs[inputOf[t]]. Every input's rows are rounded in one pass
/// on the pool, then the panels of all the products are one list of tasks, each a panel against
/// all of its input's rows, in a contiguous share a thread, the threads done early taking tasks
/// from the back of the others' shares: one piece of work for all of them, where a call a product
/// waited at its end for its slowest thread each time.
/// `done(t, n0, n1)`, when given, runs on the thread that computed rows [n0, n1) of product t.
/// Inputs of fewer than `fewRows` rows take `few` where it takes the weight, as run does.
template <int kCols, int kTileRows, const TileSet& set, FewFn few, int fewRows>
void runMany(const PromptInput* inputs, int inputCount, const int* inputOf,
             const kernels::bf16dot::QuantizedProduct* products, int count, const RunRangeFn* done,
             const RunRangeFn* alongside) {
  if (count <= 0 || inputCount <= 0) return;
  const QMatrix& first = *products[0].q;
  const int64_t K = first.cols;
  const int gs = first.groupSize;
  const int64_t G = K / gs;
  kernels::SmallVector<int64_t, 16> start(size_t(inputCount) + 1, 0);
  for (int i = 0; i < inputCount; ++i) start[size_t(i) + 1] = start[size_t(i)] + inputs[i].m;
  const int64_t total = start.back();
  if (total <= 0) return;
  RowStore store(total, K, G, anyTwoBytes(products, count), set.wideTwo8 && anyTwoBytes(products, count, true));
  parallelFor(total, std::max<int64_t>(1, 8192 / std::max<int64_t>(K, 1)), [&](int64_t b, int64_t e) {
    for (int i = int(std::upper_bound(start.begin(), start.end(), b) - start.begin()) - 1; i < inputCount && start[size_t(i)] < e; ++i) {
      const int64_t s0 = start[size_t(i)], b0 = std::max(b, s0) - s0, e0 = std::min(e, start[size_t(i) + 1]) - s0;
      if (b0 < e0)
        quantizeRows(inputs[i].x, inputs[i].ldx, b0, e0, K, gs, store.at(s0, K, G));
    }
  });
  kernels::SmallVector<int64_t, 16> firstPanel(size_t(count) + 1, 0);
  for (int t = 0; t < count; ++t)
    firstPanel[size_t(t) + 1] = firstPanel[size_t(t)] + (inputs[inputOf[t]].m > 0 ? (products[t].q->rows + kCols - 1) / kCols : 0);
  const int64_t panels = firstPanel.back();
  if (panels <= 0) return;
  // Each thread a contiguous share of the panels, read as one stream (see forPanelTasks).
  parallelShares(panels, 1, [&](int64_t b, int64_t e) {
    for (int64_t pi = b; pi < e; ++pi) {
      const int t = int(std::upper_bound(firstPanel.begin(), firstPanel.end(), pi) - firstPanel.begin()) - 1;
      const int64_t n0 = (pi - firstPanel[size_t(t)]) * kCols, s0 = start[size_t(inputOf[t])];
      const int n = int(std::min<int64_t>(kCols, products[t].q->rows - n0));
      const Rows rows = store.at(s0, K, G);
      const int64_t m = inputs[inputOf[t]].m;
      if (!few || m >= fewRows || !few(rows, m, K, gs, products[t], n0, n))
        panelTask<kCols, kTileRows, set>(rows, K, gs, products[t], n0, n, 0, m, true);
      else
        addSplitOff(rows, 0, m, G, products[t], n0, n);
      if (alongside) (*alongside)(t, n0, n0 + n);
      if (done) (*done)(t, n0, n0 + n);
    }
  });
}

} // namespace
} // namespace tensor::qk::bytepanels
