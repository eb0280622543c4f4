#pragma once
// The block operations the fused kernels are built from, one table per instruction set.
#include "Tensor/kernels/fast/FastKernels.h"

namespace tensor::fk {

/// Rows of 8-bit codes with a scale and a bias per group of `group` elements (element j of row s
/// is scales[g]·codes[s·stride + j] + biases[g], g = s·groupStride + j / group).
struct CodeRows {
  const uint8_t* codes = nullptr;
  int64_t stride = 0;
  const void* scales = nullptr;
  const void* biases = nullptr;
  ElemType type = ElemType::f32;
  int64_t groupStride = 0;
  int group = 0;
  /// The same rows from row s on.
  CodeRows from(int64_t s) const {
    CodeRows r = *this;
    const int es = type == ElemType::f32 ? 4 : 2;
    r.codes += s * stride;
    r.scales = static_cast<const char*>(scales) + s * groupStride * es;
    r.biases = static_cast<const char*>(biases) + s * groupStride * es;
    return r;
  }
};

/// Whether the 16-bit integer products over codes (scoresCodesInt, accumCodesInt) take these rows:
/// groups of a multiple of 32 codes, at most 16 a row of at most 2,048. A 32-bit lane then sums
/// at most 256 products of a code and a 16-bit operand (a group of 2,048 over the eight lanes of
/// a 256-bit register; half that on 512-bit ones), and 256 · 255 · 32767 < 2³¹.
inline bool intCodeShape(const CodeRows& c, int d) {
  return c.group > 0 && c.group % 32 == 0 && d <= 2048 && d % c.group == 0 && d / c.group <= 16;
}

struct BlockOps {
  /// dst[i·d + j] = float(src[i·stride + j]) for n rows of d.
  void (*convert)(const void* src, ElemType t, int64_t stride, int n, int d, float* dst);
  /// x[i] = exp(x[i] − m) (0 for −inf); returns the sum.
  float (*expSum)(float* x, int n, float m);
  /// x[i] *= c.
  void (*scale)(float* x, float c, int n);
  /// Σ x[i]·y[i].
  float (*dot)(const float* x, const float* y, int n);
  /// y[i] += a·x[i].
  void (*axpy)(float a, const float* x, float* y, int n);
  /// out[r·ldo + s] = qs[r·d ..] · k[s·stride ..] for R query rows and n keys read in place.
  /// Rows below `avail` (n or more) exist and may be asked for ahead (see aheadRows).
  void (*scoresDirect)(const float* qs, int R, const void* k, ElemType t, int64_t stride, int n, int d,
                       float* out, int ldo, int avail);
  /// A block of n ≤ 64 keys of d (row s at src + s·stride) as gemmNT reads it, in at most 64·d floats.
  void (*packKeys)(const void* src, ElemType t, int64_t stride, int n, int d, float* dst);
  /// A block of n ≤ 64 values of dv as gemmAcc reads it, in n·dv floats.
  void (*packValues)(const void* src, ElemType t, int64_t stride, int n, int dv, float* dst);
  /// c[r·ldc + s] = a[r·d ..] · key s for R rows of a and the n keys packed in b; may write
  /// c[r·ldc + s] for s up to ldc (at least 64).
  void (*gemmNT)(int R, int n, int d, const float* a, const float* b, float* c, int ldc);
  /// acc[r·dv + j] += Σ_s p[r·ldp + s] · value s [j] for the n values packed in v.
  void (*gemmAcc)(int R, int dv, int n, const float* p, int ldp, const float* v, float* acc);
  /// acc[r·dv + j] += Σ_s p[r·ldp + s] · v[s·stride + j] for R rows, values read in place;
  /// `avail` as for scoresDirect.
  void (*accumDirect)(const float* p, int ldp, int R, const void* v, ElemType t, int64_t stride, int n,
                      int dv, float* acc, int avail);
  /// dst[i·d + j] = row i's element j as float for n rows of d (row i of `rows`, see CodeRows);
  /// rows below `avail` (n or more) may be asked for ahead.
  void (*widenCodes)(const CodeRows& rows, int n, int d, float* dst, int avail);
  /// scoresDirect over rows of codes, which are read as they are (no float rows made): the
  /// products of each group with the codes, times its scale, plus its bias times the group's
  /// sum of the query.
  void (*scoresCodes)(const float* qs, int R, const CodeRows& k, int n, int d, float* out, int ldo, int avail);
  /// accumDirect over rows of codes: acc += Σ_s (p·scale)·code + (Σ_s p·bias) per group.
  void (*accumCodes)(const float* p, int ldp, int R, const CodeRows& v, int n, int dv, float* acc, int avail);
  /// scoresCodes and accumCodes with the products taken in 16-bit integers (the query rows and the
  /// weights rounded to 15 bits and a sign), for results rounded to 16 bits; null where the
  /// instruction set has no such form.
  void (*scoresCodesInt)(const float* qs, int R, const CodeRows& k, int n, int d, float* out, int ldo, int avail);
  void (*accumCodesInt)(const float* p, int ldp, int R, const CodeRows& v, int n, int dv, float* acc, int avail);
};

// A decode step reads each row of a long cache once, from memory, between products that push it
// out of every cache. The kernels that read rows in place ask, as they start each row, for the row
// aheadRows on (about 4 KiB further), into the second-level cache: a steady stream of requests
// the core keeps many of in flight, where asking for a whole block of keys at once into the
// first level held its few fill buffers (one Zen 3 core read a 1,000-key cache about a third
// faster so). Asking past the last row that exists would fetch lines nobody reads.
inline int aheadRows(int64_t rowBytes) { return int(rowBytes >= 4096 ? 1 : 4096 / rowBytes); }
inline void askRowAhead(const void* row, int64_t rowBytes) {
  for (int64_t o = 0; o < rowBytes; o += 64) __builtin_prefetch(static_cast<const char*>(row) + o, 0, 2);
}

const BlockOps& portableOps();
#if defined(__x86_64__)
const BlockOps& avx2Ops();
/// The AVX2 table with AVX-512 scores and value sums for keys read in place (and no integer
/// products over codes).
const BlockOps& avx512Ops();
/// The AVX-512 table with the 16-bit integer products over codes (AVX-512 VNNI).
const BlockOps& avx512VnniOps();
#endif
/// The table for the instruction set in force.
const BlockOps& blockOps();

} // namespace tensor::fk
