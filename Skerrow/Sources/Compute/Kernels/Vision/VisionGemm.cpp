// The packed bf16 product of the vision encoder and the run-time choice of its inner loops.
//
// W is converted once per call into float panels of 16 columns (k × 16 floats each, zero beyond
// n), shared by every task. A task owns a tile of up to 96 rows × 128 columns of Y; for each block
// of 256 inputs it packs its rows of X into float panels of 6 rows and runs the 6 × 16
// micro-kernel over the tile, accumulating in a float tile that the epilogue rounds to bfloat16.
#include "Compute/Kernels/Vision/VisionGemm.h"

#include "Compute/Kernels/KernelSupport.h"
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

// Buffers reused by a thread across calls, so a product allocates nothing in steady state.
struct ThreadScratch {
  std::vector<float> a, c;
};
ThreadScratch& threadScratch() {
  thread_local ThreadScratch s;
  return s;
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

ExpSumFn expSum() {
#if defined(__x86_64__)
  if (useAvx2()) return expSumAvx2;
#endif
  return expSumPortable;
}

void gemmBF16(const uint16_t* x, int64_t ldx, const uint16_t* w, uint16_t* y, int64_t ldy, int64_t m, int64_t n,
              int64_t k, GemmEpilogue epilogue) {
  if (m <= 0 || n <= 0 || k <= 0) return;
  const GemmMicroKernel kernel = gemmMicroKernel();
  const Bf16ToFloatFn convert = bf16ToFloat();

  // W as float panels: panel p holds columns 16p … 16p + 15 as k rows of 16 values.
  const int64_t panels = (n + NR - 1) / NR;
  std::unique_ptr<float[]> packedW(new float[size_t(panels * k * NR)]);
  tensor::parallelFor(panels, 4, [&](int64_t b, int64_t e) {
    std::vector<float> row(static_cast<size_t>(k));
    for (int64_t p = b; p < e; ++p) {
      float* dst = packedW.get() + p * k * NR;
      for (int64_t j = 0; j < NR; ++j) {
        const int64_t col = p * NR + j;
        if (col < n) {
          convert(w + col * k, row.data(), k);
          for (int64_t i = 0; i < k; ++i) dst[i * NR + j] = row[size_t(i)];
        } else {
          for (int64_t i = 0; i < k; ++i) dst[i * NR + j] = 0.0f;
        }
      }
    }
  });

  const int64_t tileRows = (m + kTileRows - 1) / kTileRows, tileCols = (n + kTileCols - 1) / kTileCols;
  tensor::parallelFor(tileRows * tileCols, 1, [&](int64_t tb, int64_t te) {
    ThreadScratch& s = threadScratch();
    s.a.resize(size_t(kTileRows * kBlockDepth));
    s.c.resize(size_t(kTileRows * kTileCols));
    std::vector<float> row(static_cast<size_t>(kBlockDepth));
    for (int64_t t = tb; t < te; ++t) {
      const int64_t r0 = (t / tileCols) * kTileRows, c0 = (t % tileCols) * kTileCols;
      const int64_t rows = std::min(kTileRows, m - r0), cols = std::min(kTileCols, n - c0);
      const int64_t rowPanels = (rows + MR - 1) / MR, colPanels = (cols + NR - 1) / NR;
      float* c = s.c.data();
      for (int64_t k0 = 0; k0 < k; k0 += kBlockDepth) {
        const int64_t kc = std::min(kBlockDepth, k - k0);
        // X rows r0 … r0 + rows as panels of 6 rows, kc × 6 floats each (zero past the last row).
        for (int64_t rp = 0; rp < rowPanels; ++rp) {
          float* dst = s.a.data() + rp * kc * MR;
          for (int64_t i = 0; i < MR; ++i) {
            const int64_t r = rp * MR + i;
            if (r < rows) {
              convert(x + (r0 + r) * ldx + k0, row.data(), kc);
              for (int64_t p = 0; p < kc; ++p) dst[p * MR + i] = row[size_t(p)];
            } else {
              for (int64_t p = 0; p < kc; ++p) dst[p * MR + i] = 0.0f;
            }
          }
        }
        for (int64_t cp = 0; cp < colPanels; ++cp) {
          const float* b = packedW.get() + ((c0 / NR) + cp) * k * NR + k0 * NR;
          for (int64_t rp = 0; rp < rowPanels; ++rp)
            kernel(kc, s.a.data() + rp * kc * MR, b, c + rp * MR * kTileCols + cp * NR, kTileCols, k0 > 0);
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

} // namespace skerrow::kern::vision
