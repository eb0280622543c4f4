#include "Tensor/kernels/PanelGemm.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/FloatStaging.h"
#include "Tensor/kernels/PanelTasks.h"

#include <algorithm>
#include <vector>

namespace tensor::kernels {
namespace panelgemm {

namespace {
// Row i's element k at a[i · rs + k · ks].
void tileOf(const float* a, int64_t rs, int64_t ks, int mr, const float* panel, int64_t k0, int64_t k1, float* c,
            int64_t ldc, bool first) {
  for (int i = 0; i < mr; ++i) {
    float* ci = c + i * ldc;
    if (first) std::fill(ci, ci + kPanelCols, 0.f);
    for (int64_t k = k0; k < k1; ++k) {
      const float av = a[i * rs + k * ks];
      const float* p = panel + k * kPanelCols;
      for (int o = 0; o < kPanelCols; ++o) ci[o] += av * p[o];
    }
  }
}
} // namespace

void tilePortable(const float* a, int64_t lda, int mr, const float* panel, int64_t k0, int64_t k1, float* c,
                  int64_t ldc, bool first) {
  tileOf(a, lda, 1, mr, panel, k0, k1, c, ldc, first);
}

void packedTilePortable(const float* a, const float* panel, int64_t k0, int64_t k1, float* c, int64_t ldc, bool first) {
  tileOf(a, 1, kTileRows, kTileRows, panel, k0, k1, c, ldc, first);
}

} // namespace panelgemm

void panelGemm(const float* a, int64_t lda, int64_t M, int64_t N, int64_t K, const PanelSource& b, float alpha,
               float beta, float* out, int64_t ldo) {
  using namespace panelgemm;
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) out[i * ldo + j] = beta == 0.f ? 0.f : beta * out[i * ldo + j];
    return;
  }
  PackedTileFn tile = packedTilePortable;
#if defined(__x86_64__)
  if (kernelIsa() >= Isa::avx2 && kernelIsa() <= Isa::avx512) tile = packedTileAvx2;
#endif
  // Inner-axis blocks whose share of the panel stays in the first-level cache.
  constexpr int64_t kKBlock = 256;
  // The rows in tiles, each tile's rows side by side (a[k · 6 + i]): a tile reads one stream, where
  // six rows a multiple of 4 KiB apart fought over the same cache sets. Zeros past the last row.
  const int64_t tiles = (M + kTileRows - 1) / kTileRows;
  FloatScratch packedRows(tiles * kTileRows * K);
  float* ap = packedRows.data();
  parallelFor(tiles, std::max<int64_t>(1, 4096 / std::max<int64_t>(K, 1)), [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      float* dst = ap + t * kTileRows * K;
      for (int i = 0; i < kTileRows; ++i) {
        const int64_t row = t * kTileRows + i;
        if (row >= M) {
          for (int64_t k = 0; k < K; ++k) dst[k * kTileRows + i] = 0.f;
          continue;
        }
        const float* src = a + row * lda;
        for (int64_t k = 0; k < K; ++k) dst[k * kTileRows + i] = src[k];
      }
    }
  });
  // Whole panels while every thread has one, the last round's panels split by rows (see
  // forPanelTasks): 64 panels on 15 threads would otherwise end with 4 threads working.
  forPanelTasks(1, [&](int) { return N; }, kPanelCols, M, kTileRows,
                [&](int, int64_t n0, int n, int64_t m0, int64_t m1, bool fresh) {
    thread_local std::vector<float> panel, acc;
    if (panel.size() < size_t(K * kPanelCols)) panel.resize(size_t(K * kPanelCols));
    if (fresh) b.pack(n0, n, panel.data());
    // Rows [m0, m1) start a tile (parts of a split panel are whole tiles); the last tile's
    // rows past M are zeros, summed into room past the rows.
    const int64_t rows = m1 - m0, padded = (rows + kTileRows - 1) / kTileRows * kTileRows;
    if (acc.size() < size_t(padded * kPanelCols)) acc.resize(size_t(padded * kPanelCols));
    for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
      const int64_t k1 = std::min(K, k0 + kKBlock);
      for (int64_t i0 = 0; i0 < rows; i0 += kTileRows)
        tile(ap + (m0 + i0) * K, panel.data(), k0, k1, acc.data() + i0 * kPanelCols, kPanelCols, k0 == 0);
    }
    for (int64_t i = 0; i < rows; ++i) {
      float* o = out + (m0 + i) * ldo + n0;
      const float* c = acc.data() + i * kPanelCols;
      if (beta == 0.f)
        for (int j = 0; j < n; ++j) o[j] = alpha * c[j];
      else
        for (int j = 0; j < n; ++j) o[j] = alpha * c[j] + beta * o[j];
    }
  });
}

namespace {

void widen(const uint16_t* in, float* out, int64_t n, bool bf16) {
  if (bf16) bfloat16ToFloatN(reinterpret_cast<const BFloat16*>(in), out, n);
  else halfToFloatN(reinterpret_cast<const Half*>(in), out, n);
}

class HalfPanels final : public PanelSource {
public:
  HalfPanels(const uint16_t* b, int64_t ldb, int64_t K, bool bTrans, bool bf16)
      : b_(b), ldb_(ldb), K_(K), bTrans_(bTrans), bf16_(bf16) {}
  void pack(int64_t n0, int n, float* panel) const override {
    if (!bTrans_) {
      for (int64_t k = 0; k < K_; ++k) {
        float* p = panel + k * kPanelCols;
        widen(b_ + k * ldb_ + n0, p, n, bf16_);
        std::fill(p + n, p + kPanelCols, 0.f);
      }
      return;
    }
#if defined(__x86_64__)
    if (kernelIsa() >= Isa::avx2 && kernelIsa() <= Isa::avx512) return panelgemm::packHalfRowsAvx2(b_, ldb_, bf16_, K_, n0, n, panel);
#endif
    thread_local std::vector<float> row;
    row.resize(size_t(K_));
    if (n < kPanelCols) std::fill(panel, panel + K_ * kPanelCols, 0.f);
    for (int o = 0; o < n; ++o) {
      widen(b_ + (n0 + o) * ldb_, row.data(), K_, bf16_);
      for (int64_t k = 0; k < K_; ++k) panel[k * kPanelCols + o] = row[size_t(k)];
    }
  }

private:
  const uint16_t* b_;
  int64_t ldb_, K_;
  bool bTrans_, bf16_;
};

} // namespace

void halfGemm(const float* a, int64_t lda, int64_t M, int64_t N, int64_t K, const uint16_t* b, int64_t ldb,
              bool bTrans, bool bf16, float alpha, float beta, float* out, int64_t ldo) {
  panelGemm(a, lda, M, N, K, HalfPanels(b, ldb, K, bTrans, bf16), alpha, beta, out, ldo);
}

} // namespace tensor::kernels
