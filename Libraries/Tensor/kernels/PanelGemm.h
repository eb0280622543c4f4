#pragma once
// Matrix products of many rows with a matrix kept in a compact form (16-bit floats, quantized
// codes): 16 of its columns at a time are widened into a float panel on the thread that uses
// it, and a register-blocked FMA microkernel multiplies tiles of rows against the panel. The
// memory beyond the operands is one panel and one column of sums per thread.
#include <cstdint>

namespace tensor::kernels {

constexpr int kPanelCols = 16;

/// Writes columns [n0, n0 + n) (n ≤ kPanelCols) of a [K, N] matrix to panel[k · 16 + j], zeros
/// for j ≥ n. Called from the pool's threads, several at once.
class PanelSource {
public:
  virtual ~PanelSource() = default;
  virtual void pack(int64_t n0, int n, float* panel) const = 0;
};

/// out[M, N] (rows ldo apart) = alpha · a[M, K] (rows lda apart) · B + beta · out.
void panelGemm(const float* a, int64_t lda, int64_t M, int64_t N, int64_t K, const PanelSource& b, float alpha,
               float beta, float* out, int64_t ldo);

/// panelGemm with B 16-bit (bfloat16 or IEEE half): [K, N] row-major (rows ldb apart) or, when
/// bTrans, stored as [N, K] (rows ldb apart).
void halfGemm(const float* a, int64_t lda, int64_t M, int64_t N, int64_t K, const uint16_t* b, int64_t ldb,
              bool bTrans, bool bf16, float alpha, float beta, float* out, int64_t ldo);

namespace panelgemm {
constexpr int kTileRows = 6;
/// c[i, 0..16) += a[i, k0..k1) · panel[k0..k1, 0..16) for i < mr (≤ kTileRows), with a's rows
/// lda apart, the panel [K, 16] floats and c's rows ldc apart; `first` starts the sums at zero
/// instead of c's contents.
using TileFn = void (*)(const float* a, int64_t lda, int mr, const float* panel, int64_t k0, int64_t k1, float* c,
                        int64_t ldc, bool first);
/// The same for a whole tile of rows packed side by side: row i's element k at a[k · kTileRows + i].
using PackedTileFn = void (*)(const float* a, const float* panel, int64_t k0, int64_t k1, float* c, int64_t ldc,
                              bool first);
void tilePortable(const float* a, int64_t lda, int mr, const float* panel, int64_t k0, int64_t k1, float* c,
                  int64_t ldc, bool first);
void packedTilePortable(const float* a, const float* panel, int64_t k0, int64_t k1, float* c, int64_t ldc, bool first);
#if defined(__x86_64__)
void tileAvx2(const float* a, int64_t lda, int mr, const float* panel, int64_t k0, int64_t k1, float* c, int64_t ldc,
              bool first);
void packedTileAvx2(const float* a, const float* panel, int64_t k0, int64_t k1, float* c, int64_t ldc, bool first);
/// The panel of rows [n0, n0 + n) of a 16-bit [N, K] matrix (rows ldb apart), zeros past n.
void packHalfRowsAvx2(const uint16_t* b, int64_t ldb, bool bf16, int64_t K, int64_t n0, int n, float* panel);
#endif
} // namespace panelgemm

} // namespace tensor::kernels
