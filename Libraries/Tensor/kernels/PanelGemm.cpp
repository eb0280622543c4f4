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

namespace {

float widen1(const void* p, Dtype t, int64_t i) {
  if (t == Dtype::float32) return static_cast<const float*>(p)[i];
  const uint16_t h = static_cast<const uint16_t*>(p)[i];
  return t == Dtype::bfloat16 ? bfloat16ToFloat(h) : halfToFloat(h);
}

} // namespace

void panelgemm::storeTilePortable(const float* acc, int rows, int64_t row, int64_t n0, int n, const PanelOut& o) {
  for (int i = 0; i < rows; ++i, ++row) {
    const float* c = acc + i * kPanelCols;
    float v[kPanelCols];
    const int64_t at = row * o.ld + n0;
    if (o.beta == 0.f) {
      for (int j = 0; j < n; ++j) v[j] = o.alpha * c[j];
    } else if (o.addend) {
      const float* prior = o.addend + row * o.ldAddend + n0;
      for (int j = 0; j < n; ++j) v[j] = o.alpha * c[j] + o.beta * prior[j];
    } else {
      for (int j = 0; j < n; ++j) v[j] = o.alpha * c[j] + o.beta * widen1(o.p, o.type, at + j);
    }
    if (o.type == Dtype::float32) std::copy(v, v + n, static_cast<float*>(o.p) + at);
    else if (o.type == Dtype::bfloat16) floatToBfloat16N(v, static_cast<BFloat16*>(o.p) + at, n);
    else floatToHalfN(v, static_cast<Half*>(o.p) + at, n);
  }
}

void panelgemm::packTilePortable(const PanelRows& a, int64_t row0, int rows, int64_t K, float* dst) {
  for (int i = 0; i < kTileRows; ++i) {
    if (i >= rows) {
      for (int64_t k = 0; k < K; ++k) dst[k * kTileRows + i] = 0.f;
      continue;
    }
    const int64_t base = (row0 + i) * a.ld;
    for (int64_t k = 0; k < K; ++k) dst[k * kTileRows + i] = widen1(a.p, a.type, base + k);
  }
}

void panelGemm(const PanelRows& a, int64_t M, int64_t N, int64_t K, const PanelSource& b, const PanelOut& out) {
  using namespace panelgemm;
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    std::vector<float> zeros(size_t(kTileRows * kPanelCols), 0.f);
    for (int64_t i = 0; i < M; i += kTileRows)
      for (int64_t j = 0; j < N; j += kPanelCols)
        storeTilePortable(zeros.data(), int(std::min<int64_t>(kTileRows, M - i)), i, j, int(std::min<int64_t>(kPanelCols, N - j)), out);
    return;
  }
  PackedTileFn tile = packedTilePortable;
  PackTileFn packTile = packTilePortable;
  StoreTileFn storeTile = storeTilePortable;
#if defined(__x86_64__)
  if (kernelIsa() >= Isa::avx2 && kernelIsa() <= Isa::avx512)
    tile = packedTileAvx2, packTile = packTileAvx2, storeTile = storeTileAvx2;
#endif
  // The rows in tiles, each tile's rows side by side (a[k · 6 + i]): a tile reads one stream, where
  // six rows a multiple of 4 KiB apart fought over the same cache sets. Zeros past the last row.
  const int64_t tiles = (M + kTileRows - 1) / kTileRows;
  FloatScratch packedRows(tiles * kTileRows * K);
  float* ap = packedRows.data();
  parallelFor(tiles, std::max<int64_t>(1, 4096 / std::max<int64_t>(K, 1)), [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t)
      packTile(a, t * kTileRows, int(std::min<int64_t>(kTileRows, M - t * kTileRows)), K, ap + t * kTileRows * K);
  });
  // Whole panels while every thread has one, the last round's panels split by rows (see
  // forPanelTasks): 64 panels on 15 threads would otherwise end with 4 threads working.
  forPanelTasks(1, [&](int) { return N; }, kPanelCols, M, kTileRows,
                [&](int, int64_t n0, int n, int64_t m0, int64_t m1, bool fresh) {
    thread_local std::vector<float> panel, acc;
    if (panel.size() < size_t(K * kPanelCols)) panel.resize(size_t(K * kPanelCols));
    if (fresh) b.pack(n0, n, panel.data());
    // Rows [m0, m1) start a tile (parts of a split panel are whole tiles); the last tile's
    // rows past M are zeros, summed into room past the rows. A tile's sums stay in registers
    // over its whole inner axis when that is at most one block; longer ones keep them between
    // blocks, each block's panel share then read by every tile in turn.
    const int64_t rows = m1 - m0, padded = (rows + kTileRows - 1) / kTileRows * kTileRows;
    const bool blocked = K > kKBlock;
    if (acc.size() < size_t((blocked ? padded : kTileRows) * kPanelCols))
      acc.resize(size_t((blocked ? padded : kTileRows) * kPanelCols));
    for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
      const int64_t k1 = std::min(K, k0 + kKBlock);
      for (int64_t i0 = 0; i0 < rows; i0 += kTileRows) {
        float* c = acc.data() + (blocked ? i0 * kPanelCols : 0);
        tile(ap + (m0 + i0) * K, panel.data(), k0, k1, c, kPanelCols, k0 == 0);
        if (k1 == K) storeTile(c, int(std::min<int64_t>(kTileRows, rows - i0)), m0 + i0, n0, n, out);
      }
    }
  });
}

void panelGemm(const float* a, int64_t lda, int64_t M, int64_t N, int64_t K, const PanelSource& b, float alpha,
               float beta, float* out, int64_t ldo) {
  panelGemm(PanelRows{a, lda}, M, N, K, b, PanelOut{out, ldo, Dtype::float32, alpha, beta});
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

void halfGemm(const PanelRows& a, int64_t M, int64_t N, int64_t K, const uint16_t* b, int64_t ldb, bool bTrans,
              bool bf16, const PanelOut& out) {
  panelGemm(a, M, N, K, HalfPanels(b, ldb, K, bTrans, bf16), out);
}

void halfGemm(const float* a, int64_t lda, int64_t M, int64_t N, int64_t K, const uint16_t* b, int64_t ldb,
              bool bTrans, bool bf16, float alpha, float beta, float* out, int64_t ldo) {
  halfGemm(PanelRows{a, lda}, M, N, K, b, ldb, bTrans, bf16, PanelOut{out, ldo, Dtype::float32, alpha, beta});
}

} // namespace tensor::kernels
