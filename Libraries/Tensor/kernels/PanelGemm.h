#pragma once
// Matrix products of many rows with a matrix kept in a compact form (16-bit floats, quantized
// codes): 16 of its columns at a time are widened into a float panel on the thread that uses
// it, and a register-blocked FMA microkernel multiplies tiles of rows against the panel. The
// memory beyond the operands is the rows packed in tiles, and one panel and one tile of sums per
// thread. Each tile of rows runs up to kKBlock of the inner axis in registers, and its sums go
// straight to the output in the output's own type.
#include "Tensor/Dtype.h"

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

/// The rows of a panel product: float32, bfloat16 or IEEE half values, rows ld elements apart.
struct PanelRows {
  const void* p;
  int64_t ld;
  Dtype type = Dtype::float32;
};

/// Where a panel product's results go: out[i, j] = alpha · sum + beta · prior, where prior is
/// addend[i · ldAddend + j] when there is an addend, else out's own value before (neither is read
/// when beta is 0). out holds float32, bfloat16 or IEEE half values (rounded to nearest even),
/// rows ld elements apart.
struct PanelOut {
  void* p;
  int64_t ld;
  Dtype type = Dtype::float32;
  float alpha = 1.f, beta = 0.f;
  const float* addend = nullptr;
  int64_t ldAddend = 0;
};

/// out[M, N] = alpha · a[M, K] · B + beta · prior, as PanelOut describes.
void panelGemm(const PanelRows& a, int64_t M, int64_t N, int64_t K, const PanelSource& b, const PanelOut& out);

/// out[M, N] (rows ldo apart) = alpha · a[M, K] (rows lda apart) · B + beta · out.
void panelGemm(const float* a, int64_t lda, int64_t M, int64_t N, int64_t K, const PanelSource& b, float alpha,
               float beta, float* out, int64_t ldo);

/// panelGemm with B 16-bit (bfloat16 or IEEE half): [K, N] row-major (rows ldb apart) or, when
/// bTrans, stored as [N, K] (rows ldb apart).
void halfGemm(const float* a, int64_t lda, int64_t M, int64_t N, int64_t K, const uint16_t* b, int64_t ldb,
              bool bTrans, bool bf16, float alpha, float beta, float* out, int64_t ldo);
/// The same with rows and output of any of the panel types.
void halfGemm(const PanelRows& a, int64_t M, int64_t N, int64_t K, const uint16_t* b, int64_t ldb, bool bTrans,
              bool bf16, const PanelOut& out);

namespace panelgemm {
constexpr int kTileRows = 6;
/// Inner-axis length a tile of rows runs in one go, its panel's share (64 KiB) kept in the
/// second-level cache; longer products go in blocks of it, their sums kept between blocks. On
/// one Zen 3 core, 6 × 16 tiles over 512 rows ran at 88–93 GFLOP/s this way for K = 1024 and 3072
/// (as fast as with the whole axis in one go), against 84–88 with the sums stored every 256
/// steps; the block leaves room in the second-level cache for the rows streaming through it and
/// for a second thread on the same core.
constexpr int64_t kKBlock = 1024;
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
/// Rows [row0, row0 + rows) of a (rows ≤ kTileRows) as one packed tile: row i's element k at
/// dst[k · kTileRows + i], zeros for the rows past `rows`.
using PackTileFn = void (*)(const PanelRows& a, int64_t row0, int rows, int64_t K, float* dst);
/// Rows [row, row + rows) of a tile's sums (kPanelCols apart) into out's columns [n0, n0 + n).
using StoreTileFn = void (*)(const float* acc, int rows, int64_t row, int64_t n0, int n, const PanelOut& out);
void packTilePortable(const PanelRows& a, int64_t row0, int rows, int64_t K, float* dst);
void storeTilePortable(const float* acc, int rows, int64_t row, int64_t n0, int n, const PanelOut& out);
#if defined(__x86_64__)
void packTileAvx2(const PanelRows& a, int64_t row0, int rows, int64_t K, float* dst);
void storeTileAvx2(const float* acc, int rows, int64_t row, int64_t n0, int n, const PanelOut& out);
void tileAvx2(const float* a, int64_t lda, int mr, const float* panel, int64_t k0, int64_t k1, float* c, int64_t ldc,
              bool first);
void packedTileAvx2(const float* a, const float* panel, int64_t k0, int64_t k1, float* c, int64_t ldc, bool first);
/// The panel of rows [n0, n0 + n) of a 16-bit [N, K] matrix (rows ldb apart), zeros past n.
void packHalfRowsAvx2(const uint16_t* b, int64_t ldb, bool bf16, int64_t K, int64_t n0, int n, float* panel);
#endif
} // namespace panelgemm

} // namespace tensor::kernels
