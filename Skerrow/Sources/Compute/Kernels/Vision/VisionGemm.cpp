// The packed bf16 product of the vision encoder and the run-time choice of its inner loops: the
// bfloat16 dot-product kernel (8 × 32, inputs in pairs) where the CPU has AVX-512 BF16, else the
// float kernel (6 × 16; AVX2 with FMA, or portable) over inputs widened while packing.
#include "Compute/Kernels/Vision/VisionGemm.h"

#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/Vision/VisionGemmFamilies.h"
#include "Compute/Kernels/Vision/VisionKernelsIsa.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace skerrow::kern::vision {

namespace {

constexpr int64_t MR = kGemmMR, NR = kGemmNR;
constexpr int64_t kTileRows = 96;    // 16 panels of X
constexpr int64_t kTileCols = 128;   // 8 panels of W
constexpr int64_t kBlockDepth = 256; // inputs per packed block


} // namespace

void gemmMicroKernelPortable(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate) {
  float acc[MR][NR];
  for (int64_t i = 0; i < MR; ++i)
    for (int64_t j = 0; j < NR; ++j) acc[i][j] = accumulate ? c[i * ldc + j] : 0.0f;
  for (int64_t p = 0; p < kc; ++p) {
    const float* ap = a + p * MR;
    const float* bp = b + p * NR;
    for (int64_t i = 0; i < MR; ++i) {
      const float av = ap[i];
      for (int64_t j = 0; j < NR; ++j) acc[i][j] += av * bp[j];
    }
  }
  for (int64_t i = 0; i < MR; ++i)
    for (int64_t j = 0; j < NR; ++j) c[i * ldc + j] = acc[i][j];
}

void bf16ToFloatPortable(const uint16_t* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = bf2f(src[i]);
}

GemmMicroKernel gemmMicroKernel() {
#if defined(__x86_64__)
  if (avx2Kernels()) return gemmMicroKernelAvx2;
#endif
  return gemmMicroKernelPortable;
}

Bf16ToFloatFn bf16ToFloat() {
#if defined(__x86_64__)
  if (avx2Kernels()) return bf16ToFloatAvx2;
#endif
  return bf16ToFloatPortable;
}

float rowMaxPortable(const float* row, int64_t n, float init) {
  for (int64_t j = 0; j < n; ++j) init = std::max(init, row[j]);
  return init;
}

void floatToBf16Portable(const float* src, uint16_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = tensor::floatToBfloat16(src[i]);
}

void gegluRowPortable(const uint16_t* gate, const float* up, uint16_t* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = tensor::floatToBfloat16(geluTanh(bf2f(gate[i])) * up[i]);
}

GegluRowFn gegluRow() {
#if defined(__x86_64__)
  if (avx2Kernels()) return gegluRowAvx2;
#endif
  return gegluRowPortable;
}

RowMaxFn rowMax() {
#if defined(__x86_64__)
  if (avx2Kernels()) return rowMaxAvx2;
#endif
  return rowMaxPortable;
}

FloatToBf16Fn floatToBf16() {
#if defined(__x86_64__)
  if (avx2Kernels()) return floatToBf16Avx2;
#endif
  return floatToBf16Portable;
}

ExpSumFn expSum() {
#if defined(__x86_64__)
  if (avx2Kernels()) return expSumAvx2;
#endif
  return expSumPortable;
}

bool avx512Bf16Available() {
#if defined(__x86_64__)
  static const bool cpu = cpuHasAvx512Bf16();
  return cpu && tensor::kernelIsa() == tensor::Isa::avx512;
#else
  return false;
#endif
}

namespace {

template <typename Packed> struct FamilyScratch {
  std::vector<float> c;
};
template <typename Packed> FamilyScratch<Packed>& familyScratch() {
  thread_local FamilyScratch<Packed> s;
  return s;
}

// W and X are packed once per call into panels of nr columns and mr rows (zeros past n and m),
// each `steps` deep over the whole of k; a task owns a tile of up to 96 rows × 128 columns of Y
// and runs the micro-kernel over it block by block of 256 inputs into a float tile that the
// epilogue rounds to bfloat16 (or multiplies into the GeGLU gate).
template <typename Family>
void runGemm(const Family& f, const uint16_t* x, int64_t ldx, const uint16_t* w, uint16_t* y, int64_t ldy, int64_t m,
             int64_t n, int64_t k, GemmEpilogue epilogue, const GemmHeadStore* headStore) {
  using Packed = typename Family::Packed;
  constexpr int64_t mr = Family::mr, nr = Family::nr, unit = Family::depthUnit;
  static_assert(kTileRows % mr == 0 && kTileCols % nr == 0 && kBlockDepth % unit == 0);
  const int64_t steps = (k + unit - 1) / unit;  // packed steps over the whole of k
  const int64_t panels = (n + nr - 1) / nr;
  std::unique_ptr<Packed[]> packedW(new Packed[size_t(panels * steps * nr)]);
  tensor::parallelFor(panels, 4, [&](int64_t b, int64_t e) {
    std::vector<float> tmp(static_cast<size_t>(k));
    for (int64_t p = b; p < e; ++p)
      for (int64_t j = 0; j < nr; ++j) {
        const int64_t col = p * nr + j;
        f.packRow(col < n ? w + col * k : nullptr, k, steps, packedW.get() + p * steps * nr, j, nr, tmp.data());
      }
  });

  // X likewise, in panels of mr rows over the whole of k (zero past m).
  const int64_t rowPanelCount = (m + mr - 1) / mr;
  std::unique_ptr<Packed[]> packedX(new Packed[size_t(rowPanelCount * steps * mr)]);
  tensor::parallelFor(rowPanelCount, 4, [&](int64_t b, int64_t e) {
    std::vector<float> tmp(static_cast<size_t>(k));
    for (int64_t p = b; p < e; ++p)
      for (int64_t i = 0; i < mr; ++i) {
        const int64_t row = p * mr + i;
        f.packRow(row < m ? x + row * ldx : nullptr, k, steps, packedX.get() + p * steps * mr, i, mr, tmp.data());
      }
  });

  const int64_t tileRows = (m + kTileRows - 1) / kTileRows, tileCols = (n + kTileCols - 1) / kTileCols;
  const GegluRowFn geglu = gegluRow();
  const FloatToBf16Fn round = floatToBf16();
  tensor::parallelFor(tileRows * tileCols, 1, [&](int64_t tb, int64_t te) {
    auto& s = familyScratch<Packed>();
    s.c.resize(size_t(kTileRows * kTileCols));
    for (int64_t t = tb; t < te; ++t) {
      const int64_t r0 = (t / tileCols) * kTileRows, c0 = (t % tileCols) * kTileCols;
      const int64_t rows = std::min(kTileRows, m - r0), cols = std::min(kTileCols, n - c0);
      const int64_t rowPanels = (rows + mr - 1) / mr, colPanels = (cols + nr - 1) / nr;
      float* c = s.c.data();
      for (int64_t k0 = 0; k0 < k; k0 += kBlockDepth) {
        const int64_t kc = std::min(kBlockDepth, k - k0), blockSteps = (kc + unit - 1) / unit;
        for (int64_t cp = 0; cp < colPanels; ++cp) {
          const Packed* b = packedW.get() + ((c0 / nr) + cp) * steps * nr + (k0 / unit) * nr;
          for (int64_t rp = 0; rp < rowPanels; ++rp)
            f.run(blockSteps, packedX.get() + ((r0 / mr) + rp) * steps * mr + (k0 / unit) * mr, b,
                  c + rp * mr * kTileCols + cp * nr, kTileCols, k0 > 0);
        }
      }
      for (int64_t r = 0; r < rows; ++r) {
        if (headStore) {
          // Cut the row at head boundaries; each run lands in its head's padded row.
          const GemmHeadStore& hs = *headStore;
          const float* acc = c + r * kTileCols;
          for (int64_t j = 0; j < cols;) {
            const int64_t col = c0 + j, h = col / hs.headDim, d = col % hs.headDim;
            const int64_t run = std::min(cols - j, hs.headDim - d);
            round(acc + j, y + (h * hs.rowStride + r0 + r) * hs.paddedHeadDim + d, run);
            j += run;
          }
          continue;
        }
        uint16_t* dst = y + (r0 + r) * ldy + c0;
        if (epilogue == GemmEpilogue::geglu)
          geglu(dst, c + r * kTileCols, dst, cols);
        else
          round(c + r * kTileCols, dst, cols);
      }
    }
  });
}

} // namespace

void gemmBF16(const uint16_t* x, int64_t ldx, const uint16_t* w, uint16_t* y, int64_t ldy, int64_t m, int64_t n,
              int64_t k, GemmEpilogue epilogue, const GemmHeadStore* headStore) {
  if (m <= 0 || n <= 0 || k <= 0) return;
#if defined(__x86_64__)
  if (avx512Bf16Available()) {
    runGemm(PairFamily{gemmPairKernelAvx512Bf16, floatToBf16()}, x, ldx, w, y, ldy, m, n, k, epilogue, headStore);
    return;
  }
#endif
  runGemm(FloatFamily{gemmMicroKernel(), bf16ToFloat()}, x, ldx, w, y, ldy, m, n, k, epilogue, headStore);
}

} // namespace skerrow::kern::vision
