#include "Tensor/kernels/PanelGemm.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Convert.h"

#include <algorithm>
#include <vector>

namespace tensor::kernels {
namespace panelgemm {

void tilePortable(const float* a, int64_t lda, int mr, const float* panel, int64_t k0, int64_t k1, float* c,
                  int64_t ldc, bool first) {
  for (int i = 0; i < mr; ++i) {
    const float* ar = a + i * lda;
    float* ci = c + i * ldc;
    if (first) std::fill(ci, ci + kPanelCols, 0.f);
    for (int64_t k = k0; k < k1; ++k) {
      const float av = ar[k];
      const float* p = panel + k * kPanelCols;
      for (int o = 0; o < kPanelCols; ++o) ci[o] += av * p[o];
    }
  }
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
  TileFn tile = tilePortable;
#if defined(__x86_64__)
  if (kernelIsa() >= Isa::avx2 && kernelIsa() <= Isa::avx512) tile = tileAvx2;
#endif
  // The work is cut into units of a few panels (a column chunk) by a block of rows. A unit packs
  // its panels once and then walks inner blocks of 256, tiles of 6 rows and its panels in that
  // order: the 6 × 256 piece of the rows stays in the first-level cache while it meets every
  // panel of the chunk, whose 256-long slices stay in the second-level cache, so the rows are
  // read from the shared cache once per chunk rather than once per panel. Chunks are as wide as
  // leaves each thread about four of them, as many as the pool hands out, so that a thread the
  // system holds back delays little; rows are split too when the columns alone are too few.
  // A chunk's panels take at most about 1 MiB per thread (fewer panels for long inner axes), and
  // sums that cannot go straight to the output are kept for at most kSumRows rows at a time.
  constexpr int64_t kKBlock = 256, kMinBlockRows = 48, kSumRows = 240;
  const int64_t maxChunkPanels = std::clamp<int64_t>((int64_t(1) << 20) / (K * kPanelCols * 4), 1, 8);
  const int64_t panels = (N + kPanelCols - 1) / kPanelCols;
  const int64_t threads = inParallelRegion() ? 1 : threadCount();
  const int64_t wanted = threads > 1 ? 4 * threads : 1;
  const int64_t chunkPanels = std::clamp<int64_t>(panels / wanted, 1, maxChunkPanels);
  const int64_t chunks = (panels + chunkPanels - 1) / chunkPanels;
  int64_t rowBlocks = 1;
  if (chunks < wanted) rowBlocks = std::clamp<int64_t>((wanted + chunks - 1) / chunks, 1, std::max<int64_t>(1, M / kMinBlockRows));
  const int64_t blockRows = ((M + rowBlocks - 1) / rowBlocks + kTileRows - 1) / kTileRows * kTileRows;
  rowBlocks = (M + blockRows - 1) / blockRows;
  // Sums go straight to the output when it is a plain product and the chunk covers whole panels.
  const bool plain = alpha == 1.f && beta == 0.f;

  parallelFor(chunks * rowBlocks, 1, [&](int64_t ub, int64_t ue) {
    thread_local std::vector<float> panel, acc;
    int64_t packed = -1; // the chunk whose panels the buffer holds
    for (int64_t u = ub; u < ue; ++u) {
      const int64_t chunk = u / rowBlocks, m0 = (u % rowBlocks) * blockRows, m1 = std::min(M, m0 + blockRows);
      const int64_t p0 = chunk * chunkPanels, np = std::min(chunkPanels, panels - p0), n0 = p0 * kPanelCols;
      const int64_t width = std::min(np * kPanelCols, N - n0), panelSize = K * kPanelCols;
      if (packed != chunk) {
        if (panel.size() < size_t(np * panelSize)) panel.resize(size_t(np * panelSize));
        for (int64_t p = 0; p < np; ++p)
          b.pack(n0 + p * kPanelCols, int(std::min<int64_t>(kPanelCols, N - n0 - p * kPanelCols)), panel.data() + p * panelSize);
        packed = chunk;
      }
      const bool direct = plain && width == np * kPanelCols;
      for (int64_t r0 = m0; r0 < m1; r0 += direct ? m1 - m0 : kSumRows) {
        const int64_t r1 = direct ? m1 : std::min(m1, r0 + kSumRows);
        int64_t ldc = ldo;
        float* c = out + r0 * ldo + n0;
        if (!direct) {
          ldc = np * kPanelCols;
          if (acc.size() < size_t((r1 - r0) * ldc)) acc.resize(size_t((r1 - r0) * ldc));
          c = acc.data();
        }
        for (int64_t k0 = 0; k0 < K; k0 += kKBlock) {
          const int64_t k1 = std::min(K, k0 + kKBlock);
          for (int64_t i0 = r0; i0 < r1; i0 += kTileRows) {
            const int mr = int(std::min<int64_t>(kTileRows, r1 - i0));
            for (int64_t p = 0; p < np; ++p)
              tile(a + i0 * lda, lda, mr, panel.data() + p * panelSize, k0, k1, c + (i0 - r0) * ldc + p * kPanelCols,
                   ldc, k0 == 0);
          }
        }
        if (direct) continue;
        for (int64_t i = r0; i < r1; ++i) {
          float* o = out + i * ldo + n0;
          const float* s = acc.data() + (i - r0) * ldc;
          for (int64_t j = 0; j < width; ++j) o[j] = alpha * s[j] + (beta == 0.f ? 0.f : beta * o[j]);
        }
      }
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
