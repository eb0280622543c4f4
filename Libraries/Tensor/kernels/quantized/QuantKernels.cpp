#include "Tensor/kernels/quantized/QuantKernels.h"
#include "Tensor/kernels/Bf16Dot.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/SmallVector.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/FloatStaging.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/kernels/quantized/QuantGemm.h"
#include "Tensor/kernels/quantized/QuantKernelsIsa.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>


namespace tensor::qk {

// ---- conversions --------------------------------------------------------------------------

uint8_t floatToE2m1(float f) {
  static constexpr float mag[8] = {0.f, 0.5f, 1.f, 1.5f, 2.f, 3.f, 4.f, 6.f};
  uint8_t sign = std::signbit(f) ? 8 : 0;
  float a = std::fabs(f);
  if (!(a == a)) return 0;
  int best = 0;
  for (int i = 1; i < 8; ++i)
    if (std::fabs(mag[i] - a) < std::fabs(mag[best] - a)) best = i;
  return best == 0 ? 0 : uint8_t(sign | best);
}

uint8_t floatToE4m3(float f) {
  uint8_t sign = std::signbit(f) ? 0x80 : 0;
  float a = std::fabs(f);
  if (!(a == a)) return 0;
  if (a >= 448.f) return sign | 0x7e;
  // Magnitudes grow with the code: binary search over 0 … 0x7e.
  int lo = 0, hi = 0x7e;
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    if (e4m3ToFloat(uint8_t(mid)) <= a) lo = mid; else hi = mid;
  }
  float dl = a - e4m3ToFloat(uint8_t(lo)), dh = e4m3ToFloat(uint8_t(hi)) - a;
  int c = (dh < dl || (dh == dl && (hi & 1) == 0)) ? hi : lo;
  return c == 0 ? 0 : uint8_t(sign | c);
}

void storeScale(void* p, ScaleType t, int64_t i, float v) {
  switch (t) {
  case ScaleType::f32: static_cast<float*>(p)[i] = v; break;
  case ScaleType::f16: static_cast<uint16_t*>(p)[i] = floatToHalf(v); break;
  case ScaleType::bf16: static_cast<uint16_t*>(p)[i] = floatToBf16(v); break;
  case ScaleType::u8: static_cast<uint8_t*>(p)[i] = uint8_t(v); break;
  }
}

namespace {

void writeCode(uint8_t* row, int64_t i, int bits, uint32_t code) {
  int64_t bit = i * bits;
  uint8_t* p = row + (bit >> 3);
  int shift = int(bit & 7);
  uint32_t v = code << shift;
  p[0] |= uint8_t(v);
  if (shift + bits > 8) p[1] |= uint8_t(v >> 8);
}

// E8M0 exponent byte of the smallest power of two s with amax / s <= maxCode.
uint8_t mxScaleByte(float amax, float maxCode) {
  if (!(amax > 0) || !std::isfinite(amax)) return amax > 0 ? 254 : 0;
  int e = int(std::ceil(std::log2(amax / maxCode)));
  if (std::ldexp(maxCode, e - 1) >= amax) --e;   // guard against log2 rounding
  return uint8_t(std::clamp(e + 127, 0, 254));
}

void quantizeGroup(const float* x, int gs, Mode mode, int bits, ScaleType st, float gscale,
                   uint8_t* row, int64_t first, void* scales, void* biases, int64_t si) {
#if defined(__x86_64__)
  if (mode == Mode::affine && bits == 8 && gs % 8 == 0 && kernelIsa() >= Isa::avx2 && kernelIsa() <= Isa::avx512)
    return quantizeGroup8Avx2(x, gs, st, row + first, scales, biases, si);
#endif
  if (mode == Mode::affine) {
    float lo = x[0], hi = x[0];
    for (int i = 1; i < gs; ++i) lo = std::min(lo, x[i]), hi = std::max(hi, x[i]);
    const float levels = float((1 << bits) - 1);
    float scale = (hi - lo) / levels;
    if (!(scale > 0)) scale = 1e-7f;
    storeScale(biases, st, si, lo);
    float b = loadScale(biases, st, si, mode);
    // Quantize against the stored (rounded) values so dequantization sees what was meant; a
    // scale rounded down would clip the top of the range, so nudge it up until it covers it.
    storeScale(scales, st, si, scale);
    float s = loadScale(scales, st, si, mode);
    for (int k = 0; k < 4 && (hi - b) > s * (levels + 0.5f); ++k) {
      scale *= 1.0f + 1.0f / 128;
      storeScale(scales, st, si, scale);
      s = loadScale(scales, st, si, mode);
    }
    for (int i = 0; i < gs; ++i) {
      float q = std::nearbyint((x[i] - b) / s);
      writeCode(row, first + i, bits, uint32_t(std::clamp(q, 0.f, levels)));
    }
    return;
  }
  float amax = 0;
  for (int i = 0; i < gs; ++i) amax = std::max(amax, std::fabs(x[i]));
  float maxCode = mode == Mode::mxfp8 ? 448.f : 6.f;
  float scale;
  if (mode == Mode::nvfp4) {
    // The group scale is stored as E4M3; with a global scale g it is relative to g / 2688.
    float unit = gscale > 0 ? gscale / kGlobalScaleDivisor : 1.f;
    uint8_t sb = floatToE4m3(amax / maxCode / unit);
    if (amax > 0 && e4m3ToFloat(sb) == 0) sb = 1;
    static_cast<uint8_t*>(scales)[si] = sb;
    scale = e4m3ToFloat(sb) * unit;
  } else {
    float unit = gscale > 0 ? gscale / kGlobalScaleDivisor : 1.f;
    uint8_t sb = mxScaleByte(amax / unit, maxCode);
    static_cast<uint8_t*>(scales)[si] = sb;
    scale = e8m0ToFloat(sb) * unit;
  }
  for (int i = 0; i < gs; ++i) {
    float v = scale > 0 ? x[i] / scale : 0.f;
    uint32_t c = mode == Mode::mxfp8 ? floatToE4m3(v) : floatToE2m1(v);
    writeCode(row, first + i, bits, c);
  }
}

void decodeGroup(const uint8_t* row, int64_t first, int gs, int bits, Mode mode, float* out) {
  if (bits == 4) {
    const uint8_t* p = row + first / 2;
    for (int i = 0; i < gs / 2; ++i) {
      out[2 * i] = codeValue(p[i] & 15, mode);
      out[2 * i + 1] = codeValue(p[i] >> 4, mode);
    }
  } else if (bits == 8) {
    const uint8_t* p = row + first;
    for (int i = 0; i < gs; ++i) out[i] = codeValue(p[i], mode);
  } else {
    for (int i = 0; i < gs; ++i) out[i] = codeValue(readCode(row, first + i, bits), mode);
  }
}

} // namespace

void quantize(const float* x, int64_t rows, int64_t cols, Mode mode, int bits, int groupSize,
              ScaleType scaleType, float globalScale, uint32_t* w, void* scales, void* biases) {
  const int64_t groups = cols / groupSize;
  const int64_t rowBytes = cols * bits / 8;
  std::memset(w, 0, size_t(rows * rowBytes));
  parallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(cols, 1)), [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      uint8_t* row = reinterpret_cast<uint8_t*>(w) + r * rowBytes;
      for (int64_t g = 0; g < groups; ++g)
        quantizeGroup(x + r * cols + g * groupSize, groupSize, mode, bits, scaleType, globalScale,
                      row, g * groupSize, scales, biases, r * groups + g);
    }
  });
}

void dequantizeRows(const QMatrix& q, int64_t r0, int64_t r1, float* out) {
  const int64_t groups = q.groups();
  const int gs = q.groupSize;
  for (int64_t r = r0; r < r1; ++r) {
    const uint8_t* row = q.rowCodes(r);
    float* o = out + (r - r0) * q.cols;
    for (int64_t g = 0; g < groups; ++g) {
      float* og = o + g * gs;
      decodeGroup(row, g * gs, gs, q.bits, q.mode, og);
      float s = loadScale(q.scales, q.scaleType, r * groups + g, q.mode) * q.outScale;
      float b = q.mode == Mode::affine ? loadScale(q.biases, q.scaleType, r * groups + g, q.mode) : 0.f;
      for (int i = 0; i < gs; ++i) og[i] = og[i] * s + b;
    }
  }
}

void groupSums(const float* x, int64_t ldx, int64_t m, int64_t cols, int groupSize, float* sums) {
  const int64_t groups = cols / groupSize;
  for (int64_t j = 0; j < m; ++j)
    for (int64_t g = 0; g < groups; ++g) {
      const float* p = x + j * ldx + g * groupSize;
      float s = 0;
      for (int i = 0; i < groupSize; ++i) s += p[i];
      sums[j * groups + g] = s;
    }
}

void qmmTRangePortable(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y,
                       int64_t ldy, int64_t r0, int64_t r1) {
  const int64_t groups = q.groups();
  const int gs = q.groupSize;
  const bool affine = q.mode == Mode::affine;
  std::vector<float> sums(affine ? size_t(m * groups) : 0);
  if (affine) groupSums(x, ldx, m, q.cols, gs, sums.data());
  std::vector<float> vals(static_cast<size_t>(gs)), acc(static_cast<size_t>(m));
  for (int64_t r = r0; r < r1; ++r) {
    const uint8_t* row = q.rowCodes(r);
    std::fill(acc.begin(), acc.end(), 0.f);
    for (int64_t g = 0; g < groups; ++g) {
      decodeGroup(row, g * gs, gs, q.bits, q.mode, vals.data());
      float s = loadScale(q.scales, q.scaleType, r * groups + g, q.mode);
      float b = affine ? loadScale(q.biases, q.scaleType, r * groups + g, q.mode) : 0.f;
      for (int64_t j = 0; j < m; ++j) {
        const float* xp = x + j * ldx + g * gs;
        float d = 0;
        for (int i = 0; i < gs; ++i) d += vals[i] * xp[i];
        acc[j] += s * d + (affine ? b * sums[j * groups + g] : 0.f);
      }
    }
    for (int64_t j = 0; j < m; ++j) y[j * ldy + r] = acc[j] * q.outScale;
  }
}

void qmmNRangePortable(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y,
                       int64_t ldy, int64_t c0, int64_t c1) {
  const int64_t groups = q.groups();
  const int gs = q.groupSize;
  const bool affine = q.mode == Mode::affine;
  for (int64_t j = 0; j < m; ++j) std::fill(y + j * ldy + c0, y + j * ldy + c1, 0.f);
  std::vector<float> vals(static_cast<size_t>(gs));
  for (int64_t k = 0; k < q.rows; ++k) {
    const uint8_t* row = q.rowCodes(k);
    for (int64_t g = c0 / gs; g < c1 / gs; ++g) {
      decodeGroup(row, g * gs, gs, q.bits, q.mode, vals.data());
      float s = loadScale(q.scales, q.scaleType, k * groups + g, q.mode);
      float b = affine ? loadScale(q.biases, q.scaleType, k * groups + g, q.mode) : 0.f;
      for (int64_t j = 0; j < m; ++j) {
        float a = x[j * ldx + k];
        float as = a * s, ab = a * b;
        float* yp = y + j * ldy + g * gs;
        for (int i = 0; i < gs; ++i) yp[i] += as * vals[i] + ab;
      }
    }
  }
  if (q.outScale != 1.f)
    for (int64_t j = 0; j < m; ++j)
      for (int64_t c = c0; c < c1; ++c) y[j * ldy + c] *= q.outScale;
}

// Few input rows of affine 4-, 6- or 8-bit weights go to the integer decode kernels.
static bool decodesInt8(int64_t m, const QMatrix& q, bool roundInput) {
  return roundInput && m < kGemmRows && int8DecodeKernel(q);
}

// Many rows of 16-bit input on a CPU with the byte dot-product instruction: the integer kernels
// multiply four times as many pairs an instruction as the float panels.
static bool prefillsInt8(int64_t m, const QMatrix& q, bool roundInput) {
  return roundInput && !q.exactPromptInput && m >= kGemmRows && int8DecodeKernel(q) && q.bits != 6 && int8DotProductKernel();
}

// A decode product's integer input is made by each thread that computes a band, for itself, when
// it is short: from the input rows as they are, or from those that a function (RowsFn) writes.
// Made on one thread before the hand-off, the rows (written by every core in the product before)
// came over to it line by line while the pool waited, and then every other core read the integer
// form from it: a few microseconds a product, on a decode step's hundred-odd products. (Made in
// pieces by the product's threads, each waiting for the others' pieces, it was slower still: the
// last thread to come held up all of them.)
constexpr int64_t kOwnInputFloats = 8192;
constexpr int64_t kAskFirstBytes = 2048;

static bool makesOwnInput(int64_t m, const QMatrix& q, bool roundInput) {
  return decodesInt8(m, q, roundInput) && m * q.cols <= kOwnInputFloats;
}

static bool makesOwnInput(int64_t m, const QMatrix& q, bool roundInput, const RowsFn* make) {
  return make && makesOwnInput(m, q, roundInput);
}

// A number for each product whose threads make their own input.
static uint64_t nextOwnInput() {
  static std::atomic<uint64_t> n{0};
  return n.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The integer input of product `id` on this thread, made on its first band there (from row r0 of
// q, whose first weights are asked for first, to come while the input is made) from the rows
// `make` writes, or from x's when there is no `make`.
static const Int8Input& ownInput(uint64_t id, int64_t m, const QMatrix& q, const float* x, int64_t ldx,
                                 const RowsFn* make, int64_t r0) {
  struct Slot {
    uint64_t id = 0;
    std::vector<float> rows;
    Int8Input in;
  };
  thread_local Slot slot;
  if (slot.id != id) {
    const uint8_t* first = inPanelBlocks(q) ? PanelBlocks(q).block(q.packed, r0 / PanelBlocks::kRows) : rowView(q, r0).codes;
    for (int64_t at = 0; at < kAskFirstBytes; at += 64) __builtin_prefetch(first + at, 0, 3);
    slot.id = 0;
    if (make) {
      slot.rows.resize(size_t(m * q.cols));
      (*make)(slot.rows.data());
      x = slot.rows.data(), ldx = q.cols;
    }
    prepareInt8(x, ldx, m, q, slot.in);
    slot.id = id;
  }
  return slot.in;
}

// The rows of a product's input made on this thread, for the paths that read them from one place.
struct MadeRows {
  MadeRows(const float*& x, int64_t& ldx, int64_t m, int64_t cols, const RowsFn* make) {
    if (!make) return;
    x = rows.emplace(m * cols).data();
    ldx = cols;
    (*make)(rows->data());
  }
  std::optional<kernels::FloatScratch> rows;
};

std::unique_ptr<PreparedT> prepareT(const float* x, int64_t ldx, int64_t m, const QMatrix& q, bool roundInput) {
  if (decodesInt8(m, q, roundInput)) {
    auto p = std::make_unique<Int8Input>();
    prepareInt8(x, ldx, m, q, *p);
    return p;
  }
#if defined(__x86_64__)
  if (kernelIsa() >= Isa::avx2 && kernelIsa() <= Isa::avx512) return prepareTAvx2(x, ldx, m, q);
#endif
  (void)x, (void)ldx, (void)m, (void)q;
  return nullptr;
}

void qmmTRange(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
               int64_t r0, int64_t r1, const PreparedT* prepared, bool roundInput) {
  if (decodesInt8(m, q, roundInput)) {
    const Int8Input* p = static_cast<const Int8Input*>(prepared);
    if (!p) {
      thread_local Int8Input own;
      prepareInt8(x, ldx, m, q, own);
      p = &own;
    }
    return qmmTInt8(*p, q, y, ldy, r0, r1);
  }
#if defined(__x86_64__)
  if (kernelIsa() >= Isa::avx2 && kernelIsa() <= Isa::avx512)
    return qmmTRangeAvx2(x, ldx, m, q, y, ldy, r0, r1, prepared);
#endif
  qmmTRangePortable(x, ldx, m, q, y, ldy, r0, r1);
}

void qmmNRange(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
               int64_t c0, int64_t c1) {
#if defined(__x86_64__)
  if (kernelIsa() >= Isa::avx2 && kernelIsa() <= Isa::avx512)
    return qmmNRangeAvx2(x, ldx, m, q, y, ldy, c0, c1);
#endif
  qmmNRangePortable(x, ldx, m, q, y, ldy, c0, c1);
}

// Bands of q's output rows over the pool, each of whole blocks of four rows (the kernels take
// four rows together, and packed rows are stored so) and at least `grain` rows. `even`: a product
// of one row, whose rows all cost the same: one share of the rows a thread when every thread
// gets `grain` rows, read as one stream in steps that threads done early take
// from the ends of the others' (a product over the vocabulary ran in two thirds of the time of
// chunks claimed in turn); fewer rows go in bands of equal size, the same number for every thread
// that gets one. Otherwise the pool's own split.
// A row's weight bytes: its codes, scales and biases.
static int64_t readBytes(const QMatrix& q) {
  return q.rowBytes() + q.groups() * q.scaleBytes() * (q.biases ? 2 : 1);
}

// `also`: a second matrix whose rows every band reads as well (a pair's), counted in the bytes
// its work reads (ScopedReadBytes).
template <class F>
static void forRowBlocks(const QMatrix& q, int64_t grain, bool even, F&& f, const QMatrix* also = nullptr) {
  const int64_t n = std::max(bandRowsOf(q), also ? bandRowsOf(*also) : 0);
  const int64_t blocks = (q.rows + n - 1) / n, blockGrain = std::max<int64_t>(1, grain / n);
  auto rows = [&](int64_t b, int64_t e) { f(b * n, std::min(q.rows, e * n)); };
  const ScopedReadBytes reads(n * (readBytes(q) + (also ? readBytes(*also) : 0)));
  if (even) parallelRows(blocks, blockGrain, n * q.rowBytes(), rows);
  else parallelFor(blocks, blockGrain, rows);
}

#if defined(__x86_64__)
// The panel products a product of many rows of 16-bit input (a prompt) takes, the first that
// the CPU and the weight allow; none leaves it to the float panels, or to the integer kernels of
// a CPU with AVX-VNNI.
enum class PromptPanels {
  none,
  bytesVnni,     // AVX-512 VNNI: the codes go into byte panels as they are and the input is rounded
                 // to bytes per group, twice the products an instruction of the bfloat16 panels
  bf16,          // bfloat16 dot products: the weight is decoded to bfloat16 a panel at a time and
                 // the input rows multiplied against it as they are
  bytesAvxVnni,  // AVX-VNNI without AVX-512: AVX2's byte panels with 256-bit byte dot products
  bytesAvx2,     // AVX2 without a byte dot product: byte panels of 4- and 8-bit codes, byte multiply-adds
};

// The panels of the CPU and the weight, whatever the number of rows. A weight whose prompt
// products keep their input (QMatrix::exactPromptInput) takes the byte panels on two bytes an
// element (BytePanels.h), the input its decoding steps and a prompt's last row take (on AVX2 the
// float panels it took before ran at a third of the byte dot products' rate and held a fifth of a
// prompt's time); the bfloat16 panels only with AVX-512 and bfloat16 dot products but no byte
// ones. With AVX-512 VNNI the two bytes take as many instructions as the bfloat16 panels, which
// round the weight to bfloat16 as well as the input: SmolLM2-360M's keys and values at 4 bits
// there moved its "long table" answer by up to 0.72 logits at a step where the reference leads by
// 1.0 (0.25 on two bytes).
static PromptPanels panelsFor(const QMatrix& q, bool roundInput) {
  if (!roundInput) return PromptPanels::none;
  PromptBytes bytes = prefillBytesTakes(q) ? promptBytes() : PromptBytes::none;
  if (bytes == PromptBytes::avx512Vnni && (!q.exactPromptInput || q.groupSize <= 512)) return PromptPanels::bytesVnni;
  if (kernelBf16() && kernels::bf16dot::decodesToBf16(q)) return PromptPanels::bf16;
  // Groups too long for the two bytes' joined sums (bytepanels::takesTwoBytes) keep the float panels.
  if (q.exactPromptInput && q.groupSize > 512) bytes = PromptBytes::none;
  if (bytes == PromptBytes::avx512Vnni) return PromptPanels::bytesVnni;
  if (bytes == PromptBytes::avxVnni) return PromptPanels::bytesAvxVnni;
  if (bytes == PromptBytes::avx2) return PromptPanels::bytesAvx2;
  return PromptPanels::none;
}

// AVX2's byte panels, with or without the dot products, take the products of inputs of their
// own together (qmmRuns).
static bool panelsTakeMany(PromptPanels kind) {
  return kind == PromptPanels::bytesAvx2 || kind == PromptPanels::bytesAvxVnni;
}

// The panels of m input rows: the byte panels from kBytePanelRows, the bfloat16 ones (which
// decode the weight to bfloat16) from kBf16PromptRows.
static PromptPanels promptPanels(int64_t m, const QMatrix& q, bool roundInput) {
  if (m < kBytePanelRows || inParallelRegion()) return PromptPanels::none;
  const PromptPanels kind = panelsFor(q, roundInput);
  return kind == PromptPanels::bf16 && m < kBf16PromptRows ? PromptPanels::none : kind;
}

// Rows [0, m) of an input `width` values a row written by fill, on the pool from 16,384 values
// (fewer are not worth a hand-off).
static void fillRows(const RangeFn& fill, int64_t m, int64_t width) {
  parallelFor(m, std::max<int64_t>(1, 16384 / std::max<int64_t>(width, 1)), fill);
}

// Where run o's input is among `inputs`, which it joins when it is new.
template <class Inputs>
static int inputIndex(Inputs& inputs, const Run& o) {
  int in = 0;
  while (in < int(inputs.size()) && (inputs[size_t(in)].x != o.x || inputs[size_t(in)].ldx != o.ldx || inputs[size_t(in)].m != o.m)) ++in;
  if (in == int(inputs.size())) inputs.push_back({o.x, o.ldx, o.m});
  return in;
}

static void promptBf16(const float* x, int64_t ldx, int64_t m, const kernels::bf16dot::QuantizedProduct* products,
                       int count) {
  const int64_t K = products[0].q->cols;
  // The rows in bfloat16, in a block left uninitialised (every value is written below) from the
  // array cache, where the previous product's block waits: a zeroed vector per product was a
  // memset on this thread alone while the pool waited, and page faults wherever it was written.
  kernels::FloatScratch staging((m * K + 1) / 2);
  BFloat16* xb = reinterpret_cast<BFloat16*>(staging.data());
  parallelFor(m, std::max<int64_t>(1, 16384 / std::max<int64_t>(K, 1)), [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) kernels::floatToBfloat16N(x + i * ldx, xb + i * K, K);
  });
  kernels::bf16dot::gemmQuantized(reinterpret_cast<const uint16_t*>(xb), K, m, products, count);
}

// The products of one input x [m, K] with each weight of `products` (all of width K and one
// group size, all taking the panels `kind`), as one piece of work on the pool; done(t, r0, r1),
// when given, once rows [r0, r1) of product t's output are in (on the thread that computed them
// on the byte panels, on this one after all of them on the bfloat16 ones).
// `alongside` (the byte panels only) as for prefillBytesAvx512Vnni.
// `fill` (the byte panels within their piece of work, the others first) as Run::fill.
static void promptPanelsRun(PromptPanels kind, const float* x, int64_t ldx, int64_t m,
                            const kernels::bf16dot::QuantizedProduct* products, int count,
                            const RunRangeFn* done = nullptr, const RunRangeFn* alongside = nullptr,
                            const RangeFn* fill = nullptr) {
  switch (kind) {
  case PromptPanels::bytesVnni: return prefillBytesAvx512Vnni(x, ldx, m, products, count, done, alongside, fill);
  case PromptPanels::bytesAvxVnni: return prefillBytesAvxVnni(x, ldx, m, products, count, done, alongside, fill);
  case PromptPanels::bytesAvx2: return prefillBytesAvx2(x, ldx, m, products, count, done, alongside, fill);
  case PromptPanels::bf16:
    if (fill) fillRows(*fill, m, ldx);
    promptBf16(x, ldx, m, products, count);
    if (done)
      for (int t = 0; t < count; ++t) (*done)(t, 0, products[t].q->rows);
    return;
  case PromptPanels::none: return;
  }
}

// The same for products of inputs of their own, on panels that take them (panelsTakeMany).
static void promptPanelsRunMany(PromptPanels kind, const PromptInput* inputs, int inputCount, const int* inputOf,
                                const kernels::bf16dot::QuantizedProduct* products, int count, const RunRangeFn* done) {
  if (kind == PromptPanels::bytesAvxVnni) return prefillBytesAvxVnniMany(inputs, inputCount, inputOf, products, count, done);
  prefillBytesAvx2Many(inputs, inputCount, inputOf, products, count, done);
}

#endif

// Input rows through the integer kernels in slices of 64: each slice is quantized on the pool, then
// every band of weight rows runs against each slice in turn. The rows of a prompt: one byte each
// (two for twoBytePromptInput), whatever the length of a slice, so every row has the same bits
// among any number of rows.
static void int8Slices(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy) {
  const int64_t slice = 64, slices = (m + slice - 1) / slice;
  std::vector<Int8Input> inputs(static_cast<size_t>(slices));
  parallelFor(slices, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i)
      prepareInt8(x + i * slice * ldx, ldx, std::min(slice, m - i * slice), q, inputs[size_t(i)], q.twoBytePromptInput);
  });
  forRowBlocks(q, 4, false, [&](int64_t b, int64_t e) {
    for (int64_t i = 0; i < slices; ++i) qmmTInt8(inputs[size_t(i)], q, y + i * slice * ldy, ldy, b, e);
  });
}

void qmmT(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy, bool roundInput,
          const RangeFn* band, const RowsFn* make) {
  if (q.rows == 0 || m == 0) return;
  // Streaming path: each thread takes a band of output rows (at least ~64 KiB of codes).
  const int64_t grain = std::max<int64_t>(4, 65536 / std::max<int64_t>(q.rowBytes(), 1));
#if defined(__x86_64__)
  if (const PromptPanels kind = promptPanels(m, q, roundInput); kind != PromptPanels::none) {
    const MadeRows made(x, ldx, m, q.cols, make);
    const kernels::bf16dot::QuantizedProduct product{&q, y, ldy};
    auto bandDone = [&](int64_t, int64_t r0, int64_t r1) { (*band)(r0, r1); };
    const RunRangeFn bandDoneFn(bandDone);
    promptPanelsRun(kind, x, ldx, m, &product, 1, band ? &bandDoneFn : nullptr);
    return;
  }
#endif
  if (makesOwnInput(m, q, roundInput)) {
    const uint64_t id = nextOwnInput();
    forRowBlocks(q, grain, true, [&](int64_t b, int64_t e) {
      qmmTInt8(ownInput(id, m, q, x, ldx, make, b), q, y, ldy, b, e);
      if (band) (*band)(b, e);
    });
    return;
  }
  const MadeRows made(x, ldx, m, q.cols, make);
  // Many rows take the panel products, which decode each 16 outputs once for all the rows.
  if (prefillsInt8(m, q, roundInput) && !inParallelRegion()) {
    int8Slices(x, ldx, m, q, y, ldy);
    if (band) (*band)(0, q.rows);
    return;
  }
  if (m >= kGemmRows && !inParallelRegion()) {
    gemmT(x, ldx, m, q, y, ldy);
    if (band) (*band)(0, q.rows);
    return;
  }
  if (decodesInt8(m, q, roundInput)) {
    // A wide input is quantized once, on this thread, into storage kept for the next product.
    // (Through a reference: in the workers the variable's own name means their own copy.)
    thread_local Int8Input storage;
    const Int8Input& shared = storage;
    prepareInt8(x, ldx, m, q, storage);
    forRowBlocks(q, grain, true, [&](int64_t b, int64_t e) {
      qmmTInt8(shared, q, y, ldy, b, e);
      if (band) (*band)(b, e);
    });
    return;
  }
  const auto prepared = q.rows > grain ? prepareT(x, ldx, m, q) : nullptr;
  parallelFor(q.rows, evenGrain(q.rows, grain), [&](int64_t b, int64_t e) {
    qmmTRange(x, ldx, m, q, y, ldy, b, e, prepared.get());
    if (band) (*band)(b, e);
  });
}

bool takesPromptPanels(int64_t m, const QMatrix& q, bool roundInput) {
#if defined(__x86_64__)
  return promptPanels(m, q, roundInput) != PromptPanels::none;
#else
  (void)m, (void)q, (void)roundInput;
  return false;
#endif
}

void qmmTPair(const float* x, int64_t ldx, int64_t m, const QMatrix& a, const QMatrix& b, float* ya, float* yb,
              int64_t ldy, bool roundInput, RangeFn band, const RowsFn* make) {
  if (a.rows == 0 || m == 0) return;
#if defined(__x86_64__)
  if (const PromptPanels kind = promptPanels(m, a, roundInput); kind != PromptPanels::none && promptPanels(m, b, roundInput) == kind) {
    const MadeRows made(x, ldx, m, a.cols, make);
    const kernels::bf16dot::QuantizedProduct products[2] = {{&a, ya, ldy}, {&b, yb, ldy}};
    promptPanelsRun(kind, x, ldx, m, products, 2);
    band(0, a.rows);
    return;
  }
#endif
  // A band reads both matrices' rows: at least ~64 KiB of codes together.
  const int64_t grain = std::max<int64_t>(4, 32768 / std::max<int64_t>(a.rowBytes(), 1));
  if (makesOwnInput(m, a, roundInput) && makesOwnInput(m, b, roundInput)) {
    const uint64_t id = nextOwnInput();
    forRowBlocks(a, grain, true, [&](int64_t r0, int64_t r1) {
      const Int8Input& in = ownInput(id, m, a, x, ldx, make, r0);
      qmmTInt8(in, a, ya, ldy, r0, r1);
      qmmTInt8(in, b, yb, ldy, r0, r1);
      band(r0, r1);
    }, &b);
    return;
  }
  const MadeRows made(x, ldx, m, a.cols, make);
  if (decodesInt8(m, a, roundInput) && decodesInt8(m, b, roundInput)) {
    // One quantized input serves both (same width and format); see qmmT.
    thread_local Int8Input storage;
    const Int8Input& shared = storage;
    prepareInt8(x, ldx, m, a, storage);
    forRowBlocks(a, grain, true, [&](int64_t r0, int64_t r1) {
      qmmTInt8(shared, a, ya, ldy, r0, r1);
      qmmTInt8(shared, b, yb, ldy, r0, r1);
      band(r0, r1);
    }, &b);
    return;
  }
  const auto pa = prepareT(x, ldx, m, a, roundInput), pb = prepareT(x, ldx, m, b, roundInput);
  forRowBlocks(a, grain, true, [&](int64_t r0, int64_t r1) {
    qmmTRange(x, ldx, m, a, ya, ldy, r0, r1, pa.get(), roundInput);
    qmmTRange(x, ldx, m, b, yb, ldy, r0, r1, pb.get(), roundInput);
    band(r0, r1);
  }, &b);
}

void qmmN(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy) {
  if (q.cols == 0 || m == 0) return;
  const int64_t groups = q.groups();
  const int gs = q.groupSize;
  if (m < kGemmRows || inParallelRegion()) {
    int64_t bytesPerGroup = q.rows * gs * q.bits / 8;
    int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(bytesPerGroup, 1));
    parallelFor(groups, grain, [&](int64_t b, int64_t e) { qmmNRange(x, ldx, m, q, y, ldy, b * gs, e * gs); });
    return;
  }
  if (gemmNSupported(q)) return gemmN(x, ldx, m, q, y, ldy);
  // Groups narrower than a panel: slabs of the weight's rows (the products' inner axis),
  // dequantized on our threads and accumulated into y by OpenBLAS (called outside our parallel
  // regions, as it runs its own threads). A slab holds at most 16 MiB of floats.
  const int64_t slab = std::min(q.rows, std::max<int64_t>(64, (int64_t(16) << 20) / 4 / std::max<int64_t>(q.cols, 1) / 64 * 64));
  std::vector<float> tile(static_cast<size_t>(slab * q.cols));
  for (int64_t k0 = 0; k0 < q.rows; k0 += slab) {
    const int64_t k1 = std::min(q.rows, k0 + slab);
    parallelFor(k1 - k0, 8, [&](int64_t b, int64_t e) { dequantizeRows(q, k0 + b, k0 + e, tile.data() + b * q.cols); });
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(q.cols), int(k1 - k0), 1.f, x + k0, int(ldx),
                tile.data(), int(q.cols), k0 == 0 ? 0.f : 1.f, y, int(ldy));
  }
}

namespace {

// Spins until ready() holds, then yields the core between looks (where there are more threads
// than cores, the thread being waited for may need it).
template <typename F> void waitUntil(F ready) {
  for (int spins = 0; !ready(); ++spins) {
    if (spins < (1 << 14)) cpuRelax();
    else std::this_thread::yield();
  }
}

bool shortRunsOfOneShape(const Run* runs, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    const Run& r = runs[i];
    if (r.m < 1 || r.m >= kGemmRows || r.make || r.w->rows != runs[0].w->rows) return false;
  }
  return true;
}

// The inputs of a batch of short runs as their kernels read them, one for the runs that share it
// (one token's experts read its row in place; the integer form is made once for all of them).
// They are made on the pool, each by whichever thread asks for one first; a thread needing one
// that another is making waits for it.
class ShortRunInputs {
public:
  ShortRunInputs(const Run* runs, int64_t count, std::vector<std::unique_ptr<Int8Input>>& storage, size_t& used)
      : runs_(runs), of_(size_t(count), -1) {
    for (int64_t i = 0; i < count; ++i) {
      const Run& r = runs[i];
      const bool int8 = decodesInt8(r.m, *r.w, r.roundInput);
      for (int64_t j = 0; j < i && of_[size_t(i)] < 0; ++j) {
        const Run& o = runs[j];
        if (o.x == r.x && o.ldx == r.ldx && o.m == r.m && o.roundInput == r.roundInput &&
            int8 == decodesInt8(o.m, *o.w, o.roundInput) && o.w->cols == r.w->cols && o.w->bits == r.w->bits &&
            o.w->groupSize == r.w->groupSize && o.w->mode == r.w->mode && (int8 || o.w == r.w))
          of_[size_t(i)] = of_[size_t(j)];
      }
      if (of_[size_t(i)] >= 0) continue;
      of_[size_t(i)] = int64_t(run_.size());
      run_.push_back(i);
      Int8Input* in = nullptr;
      if (int8) {
        if (used == storage.size()) storage.push_back(std::make_unique<Int8Input>());
        in = storage[used++].get();
      }
      int8_.push_back(in);
    }
    const size_t n = run_.size();
    owned_.resize(n);
    state_.reset(new std::atomic<uint8_t>[n]);
    for (size_t u = 0; u < n; ++u) state_[u].store(0, std::memory_order_relaxed);
  }
  // The input of run i, once made.
  const PreparedT* operator[](int64_t i) const {
    const size_t u = size_t(of_[size_t(i)]);
    return int8_[u] ? static_cast<const PreparedT*>(int8_[u]) : owned_[u].get();
  }
  // Makes inputs that no thread has taken yet, until none is left.
  void make() {
    const int64_t n = int64_t(run_.size());
    for (int64_t u; next_.load(std::memory_order_relaxed) < n && (u = next_.fetch_add(1, std::memory_order_relaxed)) < n;)
      makeUnit(size_t(u));
  }
  // Waits until the input of run i is made (or `failed`), making others meanwhile.
  void await(int64_t i, const std::atomic<bool>& failed) {
    std::atomic<uint8_t>& state = state_[size_t(of_[size_t(i)])];
    if (state.load(std::memory_order_acquire) == 0) {
      make();
      waitUntil([&] { return state.load(std::memory_order_acquire) != 0 || failed.load(std::memory_order_relaxed); });
    }
    if (state.load(std::memory_order_acquire) != 1) throw std::runtime_error("the input of a product was not made");
  }

private:
  void makeUnit(size_t u) {
    const Run& r = runs_[run_[u]];
    try {
      if (int8_[u]) prepareInt8(r.x, r.ldx, r.m, *r.w, *int8_[u]);
      else owned_[u] = prepareT(r.x, r.ldx, r.m, *r.w, r.roundInput);
    } catch (...) {
      state_[u].store(2, std::memory_order_release);
      throw;
    }
    state_[u].store(1, std::memory_order_release);
  }

  const Run* runs_;
  std::vector<int64_t> of_;    // run → its input
  std::vector<int64_t> run_;   // input → the first run that reads it
  std::vector<Int8Input*> int8_;
  std::vector<std::unique_ptr<PreparedT>> owned_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;  // 0 not made, 1 made, 2 failed
  std::atomic<int64_t> next_{0};
};

// Rows [r0, r1) of run r's output from its prepared input.
void runRows(const Run& r, const PreparedT* in, int64_t r0, int64_t r1) {
  if (decodesInt8(r.m, *r.w, r.roundInput)) qmmTInt8(*static_cast<const Int8Input*>(in), *r.w, r.y, r.ldy, r0, r1);
  else qmmTRange(r.x, r.ldx, r.m, *r.w, r.y, r.ldy, r0, r1, in, r.roundInput);
}

int64_t blockBytesOf(const Run* runs, int64_t groups, int sets) {
  int64_t bytes = 0;
  for (int s = 0; s < sets; ++s) bytes += RowBlocks::kRows * runs[s * groups].w->rowBytes();
  return std::max<int64_t>(bytes, 1);
}

} // namespace

bool qmmTShortRuns(const Run* runs, int64_t count, int sets, const RunRangeFn* done, int64_t bandRows) {
  if (count < 1 || sets < 1 || count % sets != 0 || !shortRunsOfOneShape(runs, count)) return false;
  const int64_t groups = count / sets, rows = runs[0].w->rows;
  if (rows == 0) return true;
  // (In storage this thread keeps for the next call; a decode step's down products have an input
  // an expert, which this thread quantizing them all in turn made the others wait for.)
  thread_local std::vector<std::unique_ptr<Int8Input>> int8Storage;
  size_t int8Used = 0;
  ShortRunInputs inputs(runs, count, int8Storage, int8Used);
  const std::atomic<bool> failed{false};
  // Blocks of four rows (the kernels' unit and the packed rows' one) of every group in turn, or,
  // with bandRows, the blocks of a band of rows of every group in turn, band after band; a step of
  // the shares reads about 32 KiB of weights over the sets, more with many threads so that a share
  // takes some 16 steps.
  constexpr int64_t n = RowBlocks::kRows;
  const int64_t blocks = (rows + n - 1) / n, total = groups * blocks;
  const int64_t band = bandRows > 0 ? std::min(blocks, (bandRows + n - 1) / n) : blocks;
  const int64_t blockBytes = blockBytesOf(runs, groups, sets);
  const int64_t shareBytes = total * blockBytes / std::max(1, threadCount());
  const int64_t stepBytes = std::clamp<int64_t>(shareBytes / 16, 32768, 131072);
  const int64_t step = std::max<int64_t>(1, stepBytes / blockBytes);
  auto body = [&](int64_t b, int64_t e) {
    inputs.make();
    while (b < e) {
      // Index b: band b / (groups · band) (the last one may be shorter), then its group, then the block.
      const int64_t first0 = b / (groups * band) * band, len = std::min(band, blocks - first0);
      const int64_t within = b - first0 * groups, g = within / len, first = first0 + within % len;
      const int64_t last = std::min(first0 + len, first + (e - b));
      const int64_t r0 = first * n, r1 = std::min(rows, last * n);
      for (int s = 0; s < sets; ++s) {
        const int64_t i = s * groups + g;
        inputs.await(i, failed);
        runRows(runs[i], inputs[i], r0, r1);
      }
      if (done) (*done)(g, r0, r1);
      b += last - first;
    }
  };
  parallelShares(total, step, body);
  return true;
}

namespace {

// A range in one contiguous share a participant (share p is [bound(p), bound(p + 1))): its owner
// takes it from the front a step at a time (a stream of weights, as parallelShares gives), and a
// thread done with its own share takes steps from the backs of the others'. A thread that is no
// owner (more came than there are shares, or one came twice) only takes from the others.
class Shares {
public:
  template <typename Bound>
  Shares(int parts, int64_t step, Bound bound)
      : parts_(std::max(1, parts)), step_(std::max<int64_t>(1, step)), shares_(new Share[size_t(parts_)]) {
    for (int p = 0; p < parts_; ++p)
      shares_[p].word.store(uint64_t(bound(p)) << 32 | uint64_t(bound(p + 1)), std::memory_order_relaxed);
  }
  // The next step [b, e), from share `from`, for participant `own` (-1 for none); false once
  // everything is taken.
  bool next(int own, int64_t& b, int64_t& e, int& from) {
    for (int k = 0; k < parts_; ++k) {
      from = own < 0 ? k : (own + k) % parts_;
      const bool owner = own >= 0 && k == 0;
      std::atomic<uint64_t>& word = shares_[from].word;
      for (uint64_t s = word.load(std::memory_order_relaxed);;) {
        const int64_t sb = int64_t(s >> 32), se = int64_t(s & 0xffffffffu);
        if (sb >= se) break;
        if (owner) b = sb, e = std::min(se, sb + step_);
        else b = std::max(sb, se - step_), e = se;
        const uint64_t next = owner ? uint64_t(e) << 32 | uint64_t(se) : uint64_t(sb) << 32 | uint64_t(b);
        if (word.compare_exchange_weak(s, next, std::memory_order_relaxed)) return true;
      }
    }
    return false;
  }

private:
  struct alignas(64) Share {
    std::atomic<uint64_t> word{0};
  };
  int parts_;
  int64_t step_;
  std::unique_ptr<Share[]> shares_;
};

} // namespace

bool qmmTShortRunsChained(const Run* first, int64_t firstCount, int firstSets, const RunRangeFn& firstDone,
                          const Run* second, int64_t groups, const RunRangeFn& secondDone) {
  if (groups < 1 || firstSets < 1 || firstCount != groups * firstSets || !shortRunsOfOneShape(first, firstCount) ||
      !shortRunsOfOneShape(second, groups))
    return false;
  constexpr int64_t n = RowBlocks::kRows;
  const int64_t rowsA = first[0].w->rows, rowsB = second[0].w->rows;
  thread_local std::vector<std::unique_ptr<Int8Input>> int8Storage;
  size_t int8Used = 0;
  ShortRunInputs inputsA(first, firstCount, int8Storage, int8Used);
  ShortRunInputs inputsB(second, groups, int8Storage, int8Used);
  std::atomic<bool> failed{false};
  // Each thread's share of the first stage: blocks of every group in turn, as qmmTShortRuns takes
  // them; of the second, a band of rows of every group, group by group (one stream of each
  // expert's rows). A thread goes on to the second stage once every row of the first is in; it
  // waits there only after every step of the first is taken, so on threads computing them.
  const int parts = std::max(1, threadCount());
  const int64_t blocksA = (rowsA + n - 1) / n, totalA = groups * blocksA, blocksB = (rowsB + n - 1) / n;
  const int64_t bytesA = blockBytesOf(first, groups, firstSets), bytesB = blockBytesOf(second, groups, 1);
  auto stepOf = [&](int64_t total, int64_t blockBytes) {
    const int64_t share = total * blockBytes / parts;
    return std::max<int64_t>(1, std::clamp<int64_t>(share / 16, 32768, 131072) / blockBytes);
  };
  Shares sharesA(parts, stepOf(totalA, bytesA), [&](int p) { return totalA * p / parts; });
  // Share p of the second stage: blocks [q(p), q(p + 1)) of every group, q(p) = blocksB · p / parts.
  auto bandStart = [&](int p) { return blocksB * p / parts; };
  Shares sharesB(parts, stepOf(groups * blocksB, bytesB), [&](int p) { return groups * bandStart(p); });
  // Rows of the first stage in, added once by each thread when it finds no step left (one count
  // every thread updated after each step of its own was a line they all took turns on).
  std::atomic<int64_t> rowsIn{0};
  auto body = [&](int64_t b0, int64_t e0) {
    // Index i of this piece of work is the pool's share i, which goes to the same thread every
    // time: so do share i's rows (taken by any other thread, and a thread's own share taken as
    // no owner, the rows were read some 15 % slower).
    const int own = e0 - b0 == 1 ? int(b0) : -1;
    try {
      inputsA.make();
      int64_t mine = 0;
      int from = 0;
      for (int64_t b, e; sharesA.next(own, b, e, from);)
        while (b < e) {
          const int64_t g = b / blocksA, f = b % blocksA, l = std::min(blocksA, f + (e - b));
          const int64_t r0 = f * n, r1 = std::min(rowsA, l * n);
          for (int s = 0; s < firstSets; ++s) {
            const int64_t i = s * groups + g;
            inputsA.await(i, failed);
            runRows(first[i], inputsA[i], r0, r1);
          }
          firstDone(g, r0, r1);
          mine += r1 - r0;
          b += l - f;
        }
      rowsIn.fetch_add(mine, std::memory_order_acq_rel);
      waitUntil([&] {
        return rowsIn.load(std::memory_order_acquire) == groups * rowsA || failed.load(std::memory_order_relaxed);
      });
      if (failed.load(std::memory_order_relaxed)) throw std::runtime_error("a product of the first stage failed");
      inputsB.make();
      for (int64_t b, e; sharesB.next(own, b, e, from);)
        while (b < e) {
          const int64_t q0 = bandStart(from), len = bandStart(from + 1) - q0, within = b - groups * q0;
          const int64_t g = within / len, f = q0 + within % len, l = std::min(q0 + len, f + (e - b));
          const int64_t r0 = f * n, r1 = std::min(rowsB, l * n);
          inputsB.await(g, failed);
          runRows(second[g], inputsB[g], r0, r1);
          secondDone(g, r0, r1);
          b += l - f;
        }
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
      throw;
    }
  };
  parallelShares(parts, 1, body);
  return true;
}

void qmmRuns(const Run* runs, int64_t count, bool transpose, const RunRangeFn* done) {
  // Inputs still to be written are written here first, once each.
  for (int64_t i = 0; i < count; ++i) {
    bool seen = false;
    for (int64_t j = 0; j < i && !seen; ++j) seen = runs[j].fill == runs[i].fill;
    if (runs[i].fill && !seen) fillRows(*runs[i].fill, runs[i].m, runs[i].ldx);
  }
  // One product of a few rows (a decode step's layer): straight to the streaming product, which
  // prepares its input once into storage kept for the next one.
  if (count == 1 && transpose && runs[0].m < kGemmRows) {
    auto band = [&](int64_t b, int64_t e) { (*done)(0, b, e); };
    const RangeFn bandFn(band);
    return qmmT(runs[0].x, runs[0].ldx, runs[0].m, *runs[0].w, runs[0].y, runs[0].ldy, runs[0].roundInput,
                done ? &bandFn : nullptr, runs[0].make);
  }
  // Runs of one input made by a function (the queries, keys and values of a layer) make it on
  // each thread when all of them can, from one integer form; otherwise it is made here, once for
  // each function.
  bool ownInputs = transpose && count > 0 && runs[0].make;
  for (int64_t i = 0; i < count && ownInputs; ++i) {
    const Run& r = runs[i];
    const QMatrix &q = *r.w, &q0 = *runs[0].w;
    ownInputs = r.make == runs[0].make && r.m == runs[0].m && makesOwnInput(r.m, q, r.roundInput, r.make) &&
                !takesPromptPanels(r.m, q, r.roundInput) && q.cols == q0.cols && q.bits == q0.bits &&
                q.groupSize == q0.groupSize;
  }
  kernels::SmallVector<Run, 4> madeRuns;
  std::vector<std::unique_ptr<kernels::FloatScratch>> madeRows;
  bool anyMade = false;
  for (int64_t i = 0; i < count; ++i) anyMade = anyMade || runs[i].make;
  if (anyMade && !ownInputs) {
    madeRuns.assign(runs, size_t(count));
    for (int64_t i = 0; i < count; ++i) {
      Run& r = madeRuns[size_t(i)];
      if (!r.make) continue;
      const int64_t cols = transpose ? r.w->cols : r.w->rows;
      const float* made = nullptr;
      for (int64_t j = 0; j < i && !made; ++j)
        if (runs[j].make == r.make) made = madeRuns[size_t(j)].x;
      if (!made) {
        made = madeRows.emplace_back(std::make_unique<kernels::FloatScratch>(r.m * cols))->data();
        (*r.make)(madeRows.back()->data());
      }
      r.x = made, r.ldx = cols, r.make = nullptr;
    }
    runs = madeRuns.data();
  }
  const uint64_t ownId = ownInputs ? nextOwnInput() : 0;
  // Work list of (run, band) for the streaming runs; tiled runs go one after another.
  struct Task { int64_t run, b, e; };
  kernels::SmallVector<Task, 64> tasks;
  // Each short product's input is converted once here, not once per band: the integer forms into
  // storage this thread keeps for the next call (as qmmT does), the others into storage of their own.
  thread_local std::vector<std::unique_ptr<Int8Input>> int8Storage;
  size_t int8Used = 0;
  std::vector<std::unique_ptr<PreparedT>> owned;
  kernels::SmallVector<const PreparedT*, 4> prepared(static_cast<size_t>(std::max<int64_t>(count, 0)), nullptr);
  // Products of one input whose weights read it the same way (the queries, keys and values of an
  // attention layer) share its integer form.
  auto sharedInt8 = [&](int64_t i) -> const PreparedT* {
    const Run& r = runs[i];
    if (!decodesInt8(r.m, *r.w, r.roundInput)) return nullptr;
    for (int64_t j = 0; j < i; ++j) {
      const Run& o = runs[j];
      if (prepared[size_t(j)] && o.x == r.x && o.ldx == r.ldx && o.m == r.m && decodesInt8(o.m, *o.w, o.roundInput) &&
          o.w->cols == r.w->cols && o.w->bits == r.w->bits && o.w->groupSize == r.w->groupSize)
        return prepared[size_t(j)];
    }
    return nullptr;
  };
  // Tasks of at least 32 KiB of codes, and few enough (about four per thread) that each
  // thread's preparation of its inputs stays small against its share of the weights.
  int64_t totalBytes = 0;
  for (int64_t i = 0; i < count; ++i)
    if (runs[i].m > 0 && runs[i].m < kGemmRows) totalBytes += runs[i].w->rows * runs[i].w->rowBytes();
  const int64_t taskBytes = std::max<int64_t>(32768, totalBytes / (int64_t(threadCount()) * 4));
#if defined(__x86_64__)
  // Prompt products of one input (the queries, keys and values of a layer; its gate and up
  // projections) take their panels together: the input is converted once, and their panels
  // share one piece of work on the pool, so no thread waits at the end of each. On AVX2's byte
  // panels so do products of inputs of their own (a mixture's experts, each over the rows routed
  // to it), down to kBytePanelRows, below which they take the integer kernels: one piece of work
  // for all the experts of a layer's product, where one each left every thread waiting at each
  // end. (With VNNI the experts keep a piece of work each: measured side by side, the 8-bit ones
  // did no better together.)
  kernels::SmallVector<uint8_t, 8> ran(size_t(std::max<int64_t>(count, 0)), 0);
  for (int64_t i = 0; i < count; ++i) {
    const Run& r = runs[i];
    if (ran[size_t(i)] || !transpose || r.m == 0 || r.w->rows == 0) continue;
    const PromptPanels kind = promptPanels(r.m, *r.w, r.roundInput);
    const bool many = panelsTakeMany(kind);
    if (kind == PromptPanels::none) continue;
    kernels::SmallVector<kernels::bf16dot::QuantizedProduct, 4> group;
    kernels::SmallVector<int64_t, 4> members;
    kernels::SmallVector<PromptInput, 4> inputs;
    kernels::SmallVector<int, 4> inputOf;
    for (int64_t j = i; j < count; ++j) {
      const Run& o = runs[j];
      const bool sameInput = o.x == r.x && o.ldx == r.ldx && o.m == r.m;
      if (ran[size_t(j)] || (!sameInput && !many) || o.m == 0 || o.w->cols != r.w->cols || o.w->rows == 0 ||
          o.w->groupSize != r.w->groupSize || promptPanels(o.m, *o.w, o.roundInput) != kind)
        continue;
      inputOf.push_back(inputIndex(inputs, o));
      group.push_back({o.w, o.y, o.ldy});
      members.push_back(j);
      ran[size_t(j)] = 1;
    }
    if (inputs.size() > 1) {
      auto panelDone = [&](int64_t t, int64_t n0, int64_t n1) { (*done)(members[size_t(t)], n0, n1); };
      const RunRangeFn panelDoneFn(panelDone);
      promptPanelsRunMany(kind, inputs.data(), int(inputs.size()), inputOf.data(), group.data(), int(group.size()),
                          done ? &panelDoneFn : nullptr);
      continue;
    }
    auto panelDone = [&](int64_t t, int64_t n0, int64_t n1) { (*done)(members[size_t(t)], n0, n1); };
    const RunRangeFn panelDoneFn(panelDone);
    promptPanelsRun(kind, r.x, r.ldx, r.m, group.data(), int(group.size()), done ? &panelDoneFn : nullptr);
  }
#endif
  for (int64_t i = 0; i < count; ++i) {
    const Run& r = runs[i];
    const QMatrix& q = *r.w;
    if (r.m == 0) continue;
#if defined(__x86_64__)
    if (ran[size_t(i)]) continue;
#endif
    if (r.m >= kGemmRows) {
      if (transpose) qmmT(r.x, r.ldx, r.m, q, r.y, r.ldy, r.roundInput);
      else qmmN(r.x, r.ldx, r.m, q, r.y, r.ldy);
      if (done) (*done)(i, 0, transpose ? q.rows : q.cols);
      continue;
    }
    if (transpose) {
      // Bands of whole blocks of the packed rows (of four rows, the kernels' unit, or of panel blocks).
      const int64_t unit = bandRowsOf(q);
      int64_t band = std::max<int64_t>(2 * unit, taskBytes / std::max<int64_t>(q.rowBytes(), 1)) / unit * unit;
      if (q.rows > band && !ownInputs) {
        prepared[size_t(i)] = sharedInt8(i);
        if (!prepared[size_t(i)] && decodesInt8(r.m, q, r.roundInput)) {
          if (int8Used == int8Storage.size()) int8Storage.push_back(std::make_unique<Int8Input>());
          Int8Input& in = *int8Storage[int8Used++];
          prepareInt8(r.x, r.ldx, r.m, q, in);
          prepared[size_t(i)] = &in;
        } else if (!prepared[size_t(i)]) {
          owned.push_back(prepareT(r.x, r.ldx, r.m, q, r.roundInput));
          prepared[size_t(i)] = owned.back().get();
        }
      }
      for (int64_t b = 0; b < q.rows; b += band) tasks.push_back({i, b, std::min(q.rows, b + band)});
    } else {
      int64_t gBytes = q.rows * q.groupSize * q.bits / 8;
      int64_t band = std::max<int64_t>(1, taskBytes / std::max<int64_t>(gBytes, 1)) * q.groupSize;
      for (int64_t c = 0; c < q.cols; c += band) tasks.push_back({i, c, std::min(q.cols, c + band)});
    }
  }
  auto runTasks = [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      const Run& r = runs[tasks[t].run];
      if (ownInputs) qmmTInt8(ownInput(ownId, r.m, *r.w, nullptr, 0, r.make, tasks[t].b), *r.w, r.y, r.ldy, tasks[t].b, tasks[t].e);
      else if (transpose)
        qmmTRange(r.x, r.ldx, r.m, *r.w, r.y, r.ldy, tasks[t].b, tasks[t].e, prepared[size_t(tasks[t].run)],
                  r.roundInput);
      else qmmNRange(r.x, r.ldx, r.m, *r.w, r.y, r.ldy, tasks[t].b, tasks[t].e);
      if (done) (*done)(tasks[t].run, tasks[t].b, tasks[t].e);
    }
  };
  // Consecutive tasks a thread (the same matrix, read on), the last ones taken by whoever is free.
  int64_t read = 0;
  for (const Task& t : tasks)
    if (transpose && runs[t.run].m < kGemmRows) read += (t.e - t.b) * readBytes(*runs[t.run].w);
  const ScopedReadBytes reads(tasks.empty() ? 0 : read / int64_t(tasks.size()));
  parallelShares(int64_t(tasks.size()), 1, runTasks);
}

void qmmRunsLastRowApart(const Run* runs, int64_t count, const RunRangeFn* done) {
  if (count <= 0) return;
  const int64_t m = runs[0].m;
  // The runs whose last row joins their panels (one input, one width and group size, as qmmRuns
  // groups them), and the others.
  kernels::SmallVector<int64_t, 4> joined, apart;
  const RangeFn* written = nullptr;  // the input the panels wrote whole
#if defined(__x86_64__)
  PromptPanels kind = PromptPanels::none;
  for (int64_t i = 0; i < count; ++i) {
    const Run& r = runs[i];
    const PromptPanels k = promptPanels(m - 1, *r.w, r.roundInput);
    const bool bytes = k == PromptPanels::bytesVnni || k == PromptPanels::bytesAvxVnni || k == PromptPanels::bytesAvx2;
    const Run* first = joined.empty() ? nullptr : &runs[joined[0]];
    const bool fits = !first || (k == kind && r.x == first->x && r.ldx == first->ldx && r.fill == first->fill &&
                                 r.w->cols == first->w->cols && r.w->groupSize == first->w->groupSize);
    if (bytes && fits && r.m == m && !r.make && r.w->rows > 0 && decodesInt8(1, *r.w, r.roundInput)) {
      kind = k;
      joined.push_back(i);
    } else {
      apart.push_back(i);
    }
  }
  if (!joined.empty()) {
    const Run& r0 = runs[joined[0]];
    // The last row's integer form, one for the weights that read it alike (their bits).
    kernels::SmallVector<kernels::bf16dot::QuantizedProduct, 4> products;
    std::vector<Int8Input> forms;
    kernels::SmallVector<const QMatrix*, 4> formWeight;
    kernels::SmallVector<size_t, 4> formOf;
    forms.reserve(joined.size());
    written = r0.fill;
    for (int64_t i : joined) {
      const Run& r = runs[i];
      size_t f = 0;
      while (f < formWeight.size() && formWeight[f]->bits != r.w->bits) ++f;
      if (f == formWeight.size()) {
        forms.emplace_back();
        formWeight.push_back(r.w);
      }
      formOf.push_back(f);
      products.push_back({r.w, r.y, r.ldy});
    }
    // The last row is written and its forms made by the thread that writes (or rounds) the
    // panels' last rows, within their piece of work, which no panel starts before every row is
    // in: on the calling thread they kept the pool's threads waiting.
    auto fillWithLast = [&](int64_t b, int64_t e) {
      if (r0.fill) (*r0.fill)(b, e);
      if (e != m - 1) return;
      if (r0.fill) (*r0.fill)(m - 1, m);
      for (size_t f = 0; f < forms.size(); ++f) prepareInt8(r0.x + (m - 1) * r0.ldx, r0.ldx, 1, *formWeight[f], forms[f], true);
    };
    const RangeFn fillWithLastFn(fillWithLast);
    auto lastRow = [&](int64_t t, int64_t n0, int64_t n1) {
      const Run& r = runs[joined[size_t(t)]];
      qmmTInt8(forms[formOf[size_t(t)]], *r.w, r.y + (m - 1) * r.ldy, r.ldy, n0, n1);
    };
    auto joinedDone = [&](int64_t t, int64_t n0, int64_t n1) { (*done)(joined[size_t(t)], n0, n1); };
    const RunRangeFn lastRowFn(lastRow), joinedDoneFn(joinedDone);
    promptPanelsRun(kind, r0.x, r0.ldx, m - 1, products.data(), int(products.size()), done ? &joinedDoneFn : nullptr,
                    &lastRowFn, &fillWithLastFn);
  }
#else
  for (int64_t i = 0; i < count; ++i) apart.push_back(i);
#endif
  if (apart.empty()) return;
  // Their inputs still to be written are written first, whole.
  for (size_t p = 0; p < apart.size(); ++p) {
    const Run& r = runs[apart[p]];
    bool seen = r.fill == written;
    for (size_t o = 0; o < p && !seen; ++o) seen = runs[apart[o]].fill == r.fill;
    if (r.fill && !seen) fillRows(*r.fill, m, r.ldx);
  }
  // The rows before the last, then the last row, each as runs of their own; a range is done once
  // the last row's part of it is in.
  const size_t n = apart.size();
  kernels::SmallVector<Run, 8> parts;
  for (int64_t i : apart) {
    Run r = runs[i];
    r.m = m - 1;
    r.fill = nullptr;
    parts.push_back(r);
  }
  auto partDone = [&](int64_t p, int64_t c0, int64_t c1) { (*done)(apart[size_t(p)], c0, c1); };
  const RunRangeFn partDoneFn(partDone);
  // Both parts on the integer kernels (a short prompt's keys and values, whose input keeps its 16
  // bits): one piece of work, the thread that takes a band of weight rows running the earlier rows
  // and then the last against it from its own cache, where two were a hand-off each and the
  // earlier rows' input was rounded on this thread alone.
  bool together = !inParallelRegion();
  for (size_t p = 0; p < n; ++p) {
#if defined(__x86_64__)
    together = together && promptPanels(m - 1, *parts[p].w, parts[p].roundInput) == PromptPanels::none;
#endif
    Run last = parts[p];
    last.x += (m - 1) * last.ldx, last.y += (m - 1) * last.ldy, last.m = 1;
    parts.push_back(last);
  }
  if (together && qmmTShortRuns(parts.data(), int64_t(parts.size()), 2, done ? &partDoneFn : nullptr)) return;
  qmmRuns(parts.data(), int64_t(n), true);
  qmmRuns(parts.data() + n, int64_t(n), true, done ? &partDoneFn : nullptr);
}

void qmmTRowwise(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy, bool roundInput) {
  if (q.rows == 0 || m == 0) return;
#if defined(__x86_64__)
  if (const PromptPanels kind = panelsFor(q, roundInput); kind != PromptPanels::none) {
    const kernels::bf16dot::QuantizedProduct product{&q, y, ldy};
    return promptPanelsRun(kind, x, ldx, m, &product, 1);
  }
#endif
  if (!roundInput || q.exactPromptInput || !int8DecodeKernel(q)) return gemmT(x, ldx, m, q, y, ldy);
  // The integer kernels finish a lone input row (and the last of a count that is not a multiple of
  // four) in another order than rows in fours: the rows go in fours, padded with zeros.
  const int64_t m4 = (m + 3) / 4 * 4;
  if (m4 == m) return int8Slices(x, ldx, m, q, y, ldy);
  std::vector<float> xp(size_t(m4 * q.cols), 0.f), yp(size_t(m4 * q.rows));
  for (int64_t j = 0; j < m; ++j) std::copy(x + j * ldx, x + j * ldx + q.cols, xp.begin() + j * q.cols);
  int8Slices(xp.data(), q.cols, m4, q, yp.data(), q.rows);
  for (int64_t j = 0; j < m; ++j) std::copy(yp.begin() + j * q.rows, yp.begin() + (j + 1) * q.rows, y + j * ldy);
}

void qmmRunsRowwise(const Run* runs, int64_t count) {
  kernels::SmallVector<uint8_t, 8> ran(size_t(std::max<int64_t>(count, 0)), 0);
#if defined(__x86_64__)
  // AVX2's byte panels take the runs of one width and group size together, whatever their inputs,
  // as one piece of work (see qmmRuns).
  for (int64_t i = 0; i < count; ++i) {
    const Run& r = runs[i];
    const PromptPanels kind = r.m == 0 || r.w->rows == 0 ? PromptPanels::none : panelsFor(*r.w, r.roundInput);
    if (ran[size_t(i)] || !panelsTakeMany(kind)) continue;
    kernels::SmallVector<kernels::bf16dot::QuantizedProduct, 16> group;
    kernels::SmallVector<PromptInput, 16> inputs;
    kernels::SmallVector<int, 16> inputOf;
    for (int64_t j = i; j < count; ++j) {
      const Run& o = runs[j];
      if (ran[size_t(j)] || o.m == 0 || o.w->rows == 0 || o.w->cols != r.w->cols || o.w->groupSize != r.w->groupSize ||
          panelsFor(*o.w, o.roundInput) != kind)
        continue;
      inputOf.push_back(inputIndex(inputs, o));
      group.push_back({o.w, o.y, o.ldy});
      ran[size_t(j)] = 1;
    }
    promptPanelsRunMany(kind, inputs.data(), int(inputs.size()), inputOf.data(), group.data(), int(group.size()), nullptr);
  }
#endif
  for (int64_t i = 0; i < count; ++i)
    if (!ran[size_t(i)]) qmmTRowwise(runs[i].x, runs[i].ldx, runs[i].m, *runs[i].w, runs[i].y, runs[i].ldy, runs[i].roundInput);
}

} // namespace tensor::qk
