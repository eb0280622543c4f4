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

bool useAvx2() {
#if defined(__x86_64__)
  return tensor::kernelIsa() >= tensor::Isa::avx2 && tensor::kernelIsa() <= tensor::Isa::avx512;
#else
  return false;
#endif
}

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
  if (useAvx2()) return gemmMicroKernelAvx2;
#endif
  return gemmMicroKernelPortable;
}

Bf16ToFloatFn bf16ToFloat() {
#if defined(__x86_64__)
  if (useAvx2()) return bf16ToFloatAvx2;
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

RowMaxFn rowMax() {
#if defined(__x86_64__)
  if (useAvx2()) return rowMaxAvx2;
#endif
  return rowMaxPortable;
}

FloatToBf16Fn floatToBf16() {
#if defined(__x86_64__)
  if (useAvx2()) return floatToBf16Avx2;
#endif
  return floatToBf16Portable;
}

ExpSumFn expSum() {
#if defined(__x86_64__)
  if (useAvx2()) return expSumAvx2;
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
  std::vector<Packed> a;
  std::vector<float> c, tmp;
};
template <typename Packed> FamilyScratch<Packed>& familyScratch() {
  thread_local FamilyScratch<Packed> s;
  return s;
}

// W is packed once per call into panels of nr columns (zero beyond n), each `steps` deep over
// the whole of k; a task owns a tile of up to 96 rows × 128 columns of Y, packs its rows of X
// per block of 256 inputs into panels of mr rows and runs the micro-kernel over the tile into a
// float tile that the epilogue rounds to bfloat16.
template <typename Family>
void runGemm(const Family& f, const uint16_t* x, int64_t ldx, const uint16_t* w, uint16_t* y, int64_t ldy, int64_t m,
             int64_t n, int64_t k, GemmEpilogue epilogue) {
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

  const int64_t tileRows = (m + kTileRows - 1) / kTileRows, tileCols = (n + kTileCols - 1) / kTileCols;
  tensor::parallelFor(tileRows * tileCols, 1, [&](int64_t tb, int64_t te) {
    auto& s = familyScratch<Packed>();
    s.a.resize(size_t(kTileRows * (kBlockDepth / unit)));
    s.c.resize(size_t(kTileRows * kTileCols));
    s.tmp.resize(size_t(kBlockDepth));
    for (int64_t t = tb; t < te; ++t) {
      const int64_t r0 = (t / tileCols) * kTileRows, c0 = (t % tileCols) * kTileCols;
      const int64_t rows = std::min(kTileRows, m - r0), cols = std::min(kTileCols, n - c0);
      const int64_t rowPanels = (rows + mr - 1) / mr, colPanels = (cols + nr - 1) / nr;
      float* c = s.c.data();
      for (int64_t k0 = 0; k0 < k; k0 += kBlockDepth) {
        const int64_t kc = std::min(kBlockDepth, k - k0), blockSteps = (kc + unit - 1) / unit;
        for (int64_t rp = 0; rp < rowPanels; ++rp)
          for (int64_t i = 0; i < mr; ++i) {
            const int64_t r = rp * mr + i;
            f.packRow(r < rows ? x + (r0 + r) * ldx + k0 : nullptr, kc, blockSteps, s.a.data() + rp * blockSteps * mr,
                      i, mr, s.tmp.data());
          }
        for (int64_t cp = 0; cp < colPanels; ++cp) {
          const Packed* b = packedW.get() + ((c0 / nr) + cp) * steps * nr + (k0 / unit) * nr;
          for (int64_t rp = 0; rp < rowPanels; ++rp)
            f.run(blockSteps, s.a.data() + rp * blockSteps * mr, b, c + rp * mr * kTileCols + cp * nr, kTileCols,
                  k0 > 0);
        }
      }
      for (int64_t r = 0; r < rows; ++r) {
        const float* src = c + r * kTileCols;
        uint16_t* dst = y + (r0 + r) * ldy + c0;
        if (epilogue == GemmEpilogue::geglu) {
          for (int64_t j = 0; j < cols; ++j) dst[j] = tensor::floatToBfloat16(geluTanh(bf2f(dst[j])) * src[j]);
        } else {
          for (int64_t j = 0; j < cols; ++j) dst[j] = tensor::floatToBfloat16(src[j]);
        }
      }
    }
  });
}

} // namespace

void gemmBF16(const uint16_t* x, int64_t ldx, const uint16_t* w, uint16_t* y, int64_t ldy, int64_t m, int64_t n,
              int64_t k, GemmEpilogue epilogue) {
  if (m <= 0 || n <= 0 || k <= 0) return;
#if defined(__x86_64__)
  if (avx512Bf16Available()) {
    runGemm(PairFamily{gemmPairKernelAvx512Bf16, floatToBf16()}, x, ldx, w, y, ldy, m, n, k, epilogue);
    return;
  }
#endif
  runGemm(FloatFamily{gemmMicroKernel(), bf16ToFloat()}, x, ldx, w, y, ldy, m, n, k, epilogue);
}

} // namespace skerrow::kern::vision
