#include "Tensor/kernels/quantized/QuantDecode.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tensor::qk {

bool int8DecodeKernel(const QMatrix& q) {
  return q.mode == Mode::affine && (q.bits == 4 || q.bits == 6 || q.bits == 8) && q.groupSize % 32 == 0 &&
         q.cols % (q.bits == 4 ? 64 : 32) == 0;
}

bool packsRows(const QMatrix& q) {
  const Isa isa = kernelIsa();
  // Six-bit rows are read where they lie (24 bytes a chunk of 32 codes).
  return int8DecodeKernel(q) && q.bits != 6 && (isa == Isa::avx2 || isa == Isa::avx512) && q.biases != nullptr &&
         q.scaleType != ScaleType::u8;
}

void packPanelBlocks(const QMatrix& q, uint8_t* out, int64_t b0, int64_t b1) {
  constexpr int R = PanelBlocks::kRows;
  const PanelBlocks layout(q);
  const int64_t ss = layout.scaleSize, scaleRow = layout.groups * ss, gs = q.groupSize, lines = gs / 8;
  for (int64_t b = b0; b < b1; ++b) {
    const int64_t r0 = b * R, n = std::min<int64_t>(R, q.rows - r0);
    std::memset(out + b * layout.blockBytes(), 0, size_t(layout.blockBytes()));
    for (int64_t g = 0; g < layout.groups; ++g) {
      uint8_t* at = const_cast<uint8_t*>(layout.head(out, b, g));
      for (int64_t i = 0; i < n; ++i) {
        const int64_t from = (r0 + i) * scaleRow + g * ss;
        std::memcpy(at + i * ss, static_cast<const uint8_t*>(q.scales) + from, size_t(ss));
        std::memcpy(at + (R + i) * ss, static_cast<const uint8_t*>(q.biases) + from, size_t(ss));
      }
      uint8_t* line = const_cast<uint8_t*>(layout.lines(out, b, g));
      for (int64_t i = 0; i < n; ++i) {
        // Codes 8t..8t+7 of the group are the row's bytes 4t..4t+3, two codes a byte (the even
        // one low): byte j of the line takes codes 8t+j and 8t+4+j.
        const uint8_t* src = q.rowCodes(r0 + i) + g * gs / 2;
        for (int64_t t = 0; t < lines; ++t) {
          uint32_t w;
          std::memcpy(&w, src + 4 * t, 4);
          const uint32_t even = w & 0x0f0f0f0fu, odd = (w >> 4) & 0x0f0f0f0fu;  // codes 0 2 4 6, 1 3 5 7
          const uint32_t low = (even & 0xffu) | (odd & 0xffu) << 8 | (even & 0xff00u) << 8 | (odd & 0xff00u) << 16;
          const uint32_t high = (even >> 16 & 0xffu) | (odd >> 16 & 0xffu) << 8 | (even >> 16 & 0xff00u) << 8 |
                                (odd >> 16 & 0xff00u) << 16;  // codes 4..7
          const uint32_t v = low | high << 4;
          std::memcpy(line + t * PanelBlocks::kLine + 4 * i, &v, 4);
        }
      }
    }
  }
}

RowView panelBlockRow(const QMatrix& q, int64_t r) {
  struct Views {
    std::vector<uint8_t> slots[kPanelRowViews];
    int next = 0;
  };
  thread_local Views views;
  constexpr int R = PanelBlocks::kRows;
  const PanelBlocks layout(q);
  const int64_t ss = layout.scaleSize, gs = q.groupSize;
  const int64_t codeBytes = (q.rowBytes() + RowBlocks::kUnit - 1) / RowBlocks::kUnit * RowBlocks::kUnit;
  std::vector<uint8_t>& slot = views.slots[views.next];
  views.next = (views.next + 1) % kPanelRowViews;
  slot.assign(size_t(codeBytes + 2 * layout.groups * ss), 0);
  uint8_t *codes = slot.data(), *scales = codes + codeBytes, *biases = scales + layout.groups * ss;
  const int64_t b = r / R, i = r % R;
  for (int64_t g = 0; g < layout.groups; ++g) {
    const uint8_t *at = layout.head(q.packed, b, g), *lines = layout.lines(q.packed, b, g);
    std::memcpy(scales + g * ss, at + i * ss, size_t(ss));
    std::memcpy(biases + g * ss, at + (R + i) * ss, size_t(ss));
    // Byte k of the row as stored holds codes 2k (low) and 2k + 1.
    for (int64_t e = 0; e < gs; e += 2)
      codes[(g * gs + e) / 2] = uint8_t(PanelBlocks::code(lines, i, e) | PanelBlocks::code(lines, i, e + 1) << 4);
  }
  return {codes, RowBlocks::kUnit, scales, biases};
}

void packRowBlocks(const QMatrix& q, uint8_t* packed, int64_t b0, int64_t b1) {
  const RowBlocks layout(q);
  const int64_t rowBytes = q.rowBytes(), scaleRow = layout.groups * layout.scaleSize;
  for (int64_t b = b0; b < b1; ++b) {
    const int64_t r0 = b * RowBlocks::kRows, n = std::min<int64_t>(RowBlocks::kRows, q.rows - r0);
    // The header's padding, then each row's scales, biases and codes (a half-used last unit
    // padded with zeros).
    uint8_t* base = packed + b * layout.blockBytes(RowBlocks::kRows);
    const int64_t used = 2 * n * scaleRow;
    std::memset(base + used, 0, size_t(layout.headerBytes(n) - used));
    for (int64_t i = 0; i < n; ++i) {
      const RowView v = layout.row(packed, r0 + i);
      std::memcpy(const_cast<void*>(v.scales), static_cast<const uint8_t*>(q.scales) + (r0 + i) * scaleRow, size_t(scaleRow));
      std::memcpy(const_cast<void*>(v.biases), static_cast<const uint8_t*>(q.biases) + (r0 + i) * scaleRow, size_t(scaleRow));
      const uint8_t* src = q.rowCodes(r0 + i);
      uint8_t* dst = const_cast<uint8_t*>(v.codes);
      if (rowBytes % RowBlocks::kUnit == 0) {
        // Whole units: copies of one fixed size, which the compiler makes a few vector moves
        // rather than a call each (a streamed expert of 5.3 MB packed in 0.52-0.63 ms on one Zen 3
        // core against 0.77 ms, bench-skerrow-expert-layout).
        for (int64_t u = 0; u < layout.units; ++u)
          std::memcpy(dst + u * v.unitStride, src + u * RowBlocks::kUnit, size_t(RowBlocks::kUnit));
        continue;
      }
      for (int64_t u = 0; u < layout.units; ++u) {
        const int64_t bytes = std::min(RowBlocks::kUnit, rowBytes - u * RowBlocks::kUnit);
        std::memcpy(dst + u * v.unitStride, src + u * RowBlocks::kUnit, size_t(bytes));
        std::memset(dst + u * v.unitStride + bytes, 0, size_t(RowBlocks::kUnit - bytes));
      }
    }
  }
}

namespace {

// Where element e of a row of `cols` sits in the prepared bytes.
inline int64_t slot(int64_t e, int bits, int64_t cols) {
  if (bits != 4) return e;
  const int64_t s = e & ~int64_t(127), w = s + 128 <= cols ? 128 : 64, t = e - s;
  return s + ((t & 1) ? w / 2 + (t >> 1) : (t >> 1));
}

// The scale of 32-element block k of a prepared row (d points at the row's chunk floats).
inline float blockScale(const float* d, int64_t k, int bits) {
  return bits == 4 ? d[(k >> 1) * 8 + (k & 1) * 4] : d[k * 8];
}

} // namespace

void prepareInt8(const float* x, int64_t ldx, int64_t m, const QMatrix& q, Int8Input& out, bool twoBytes) {
#if defined(__x86_64__)
  if (kernelIsa() >= Isa::avx2 && kernelIsa() <= Isa::avx512) return prepareInt8Avx2(x, ldx, m, q, out, twoBytes);
#endif
  out.reset(m, q, twoBytes);
  for (int64_t j = 0; j < m; ++j) {
    const float* xr = x + j * ldx;
    const auto [qr, lr, dr, sr, er] = out.row(j);
    for (int64_t k = 0; k < q.cols / 32; ++k) {
      const float* xb = xr + k * 32;
      float amax = 0, sum = 0;
      for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(xb[i])), sum += xb[i];
      float d = amax / 127.f * (out.twoBytes ? 1.f / 256 : 1.f), inv = amax > 0 ? 127.f / amax : 0.f;
      // A NaN or infinity in the input must reach the output, as in a float product.
      if (!std::isfinite(sum) || !std::isfinite(amax)) d = std::numeric_limits<float>::quiet_NaN(), inv = 0.f;
      int32_t isum = 0;
      for (int i = 0; i < 32; ++i) {
        const float t = inv == 0.f ? 0.f : xb[i] * inv;
        const int32_t hi = int32_t(std::nearbyint(t));
        qr[slot(k * 32 + i, q.bits, q.cols)] = int8_t(hi);
        if (!out.twoBytes) {
          isum += hi;
          continue;
        }
        // What hi leaves of v = 256·t to the nearest: within ±128, as hi is t's nearest. ±128 (t
        // about half a step from hi) is held as ±127, one 256th of a step off: the AVX2 kernels
        // move a code's sign onto the byte, which −128 would not take.
        const int32_t v = int32_t(std::nearbyint(t * 256.f)), lo = std::clamp(v - hi * 256, -127, 127);
        lr[slot(k * 32 + i, q.bits, q.cols)] = int8_t(lo);
        isum += hi * 256 + lo;
      }
      sr[k * 32 / q.groupSize] += sum;
      er[k * 32 / q.groupSize] += sum - d * float(isum);
      if (q.bits == 4) std::fill_n(dr + (k >> 1) * 8 + (k & 1) * 4, 4, d);
      else std::fill_n(dr + k * 8, 8, d);
    }
  }
}

void qmmTInt8Portable(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1) {
  const int64_t cols = q.cols, groups = q.groups(), blocks = cols / 32, cf = p.chunkFloats();
  const int bits = q.bits;
  for (int64_t r = r0; r < r1; ++r) {
    const uint8_t* row = q.rowCodes(r);
    for (int64_t j = 0; j < p.m; ++j) {
      const int8_t* xq = p.q.data() + j * cols;
      const int8_t* xl = p.twoBytes ? p.low.data() + j * cols : nullptr;
      const float* d = p.d.data() + j * cf;
      const float* sums = p.sums.data() + j * groups;
      const float* resid = p.resid.data() + j * groups;
      const float centre = float(1 << (bits - 1));
      float acc = 0;
      for (int64_t k = 0; k < blocks; ++k) {
        int32_t isum = 0;
        for (int64_t e = k * 32; e < k * 32 + 32; ++e) {
          const int32_t code = bits == 4 ? (row[e >> 1] >> ((e & 1) * 4)) & 15 : bits == 6 ? int32_t(readCode(row, e, 6)) : row[e];
          const int64_t at = slot(e, bits, cols);
          isum += code * (p.twoBytes ? xq[at] * 256 + xl[at] : xq[at]);
        }
        const int64_t g = k * 32 / q.groupSize;
        acc += loadScale(q.scales, q.scaleType, r * groups + g, q.mode) * blockScale(d, k, bits) * float(isum);
      }
      for (int64_t g = 0; g < groups; ++g)
        acc += loadScale(q.biases, q.scaleType, r * groups + g, q.mode) * sums[g] +
               centre * loadScale(q.scales, q.scaleType, r * groups + g, q.mode) * resid[g];
      y[j * ldy + r] = acc * q.outScale;
    }
  }
}

namespace {
std::atomic<bool> prefillBytesOn{[] {
  const char* env = std::getenv("TENSOR_PROMPT_BYTES");
  return !(env && std::string(env) == "0");
}()};
// Off unless asked for: since the panels are unpacked on 512-bit registers they lead on one
// thread too (Benchmarks/README.md).
std::atomic<bool> shortPromptOn{[] {
  const char* env = std::getenv("TENSOR_SHORT_PROMPT");
  return env && std::string(env) == "1";
}()};
std::atomic<bool> widePanelsOn{[] {
  const char* env = std::getenv("TENSOR_WIDE_PANELS");
  return !(env && std::string(env) == "0");
}()};
std::atomic<bool> panelBlocksOn{[] {
  const char* env = std::getenv("TENSOR_PANEL_BLOCKS");
  return !(env && std::string(env) == "0");
}()};
std::atomic<bool> byteDotProductsOn{[] {
  const char* env = std::getenv("TENSOR_VNNI");
  return !(env && std::string(env) == "0");
}()};
} // namespace

PromptBytes promptBytesFor(const CpuFeatures& f, Isa isa, bool dotProducts) {
  if (isa == Isa::avx512 && f.avx512) return dotProducts && f.avx512Vnni ? PromptBytes::avx512Vnni : PromptBytes::avx2;
  if (isa == Isa::avx2 && f.avx2) return dotProducts && f.avxVnni ? PromptBytes::avxVnni : PromptBytes::avx2;
  return PromptBytes::none;
}
PromptBytes promptBytes() {
  if (!prefillBytesOn.load(std::memory_order_relaxed)) return PromptBytes::none;
  return promptBytesFor(cpuFeatures(), kernelIsa(), byteDotProductsOn.load(std::memory_order_relaxed));
}
void setPrefillBytes(bool on) { prefillBytesOn.store(on, std::memory_order_relaxed); }
bool prefillBytesAllowed() { return prefillBytesOn.load(std::memory_order_relaxed); }
bool shortPromptKernels(int64_t m) {
  return m >= kBytePanelRows && m < kShortPromptRows && threadCount() == 1 && shortPromptOn.load(std::memory_order_relaxed);
}
void setShortPromptKernels(bool on) { shortPromptOn.store(on, std::memory_order_relaxed); }
bool packPanelsWide() { return widePanelsOn.load(std::memory_order_relaxed); }
void setPackPanelsWide(bool on) { widePanelsOn.store(on, std::memory_order_relaxed); }

bool packsPanelBlocks(const QMatrix& q) {
  // Groups of a power of two: the decode kernel over panel blocks takes those (other groups would
  // be read as rows rebuilt from the blocks, at a fraction of the speed).
  const int gs = q.groupSize;
  return panelBlocksOn.load(std::memory_order_relaxed) && packsRows(q) && q.bits == 4 && gs >= 32 &&
         (gs & (gs - 1)) == 0 && promptBytes() == PromptBytes::avx512Vnni;
}
void setPanelBlocks(bool on) { panelBlocksOn.store(on, std::memory_order_relaxed); }
bool panelBlocksAllowed() { return panelBlocksOn.load(std::memory_order_relaxed); }

bool int8DotProductKernel() {
  const PromptBytes b = promptBytesFor(cpuFeatures(), kernelIsa(), byteDotProductsOn.load(std::memory_order_relaxed));
  return b == PromptBytes::avx512Vnni || b == PromptBytes::avxVnni;
}
void setByteDotProducts(bool on) { byteDotProductsOn.store(on, std::memory_order_relaxed); }
bool byteDotProducts() { return byteDotProductsOn.load(std::memory_order_relaxed); }

bool packedBytesAhead() {
  static const bool ahead = cpuFeatures().family >= 26;
  return ahead;
}

bool weightLinesNonTemporal() { return cpuFeatures().family >= 26; }

void qmmTInt8(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1) {
#if defined(__x86_64__)
  const Isa isa = kernelIsa();
  if (isa == Isa::avx2 || isa == Isa::avx512) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < size_t(4 * q.groups())) scratch.resize(size_t(4 * q.groups()));
    const bool dot = int8DotProductKernel();
    if (isa == Isa::avx512) {
      if (dot) return qmmTInt8Avx512Vnni(p, q, y, ldy, r0, r1, scratch.data());
      return qmmTInt8Avx512(p, q, y, ldy, r0, r1, scratch.data());
    }
    if (dot) return qmmTInt8AvxVnni(p, q, y, ldy, r0, r1, scratch.data());
    return qmmTInt8Avx2(p, q, y, ldy, r0, r1, scratch.data());
  }
#endif
  qmmTInt8Portable(p, q, y, ldy, r0, r1);
}

} // namespace tensor::qk
