/*
 * Computes products of float rows with a quantized weight or its transpose by giving panelGemm a
 * source that dequantizes one panel at a time. Both sources write the same layout, kPanelCols
 * floats per step of the summed dimension, with zeros past n. They differ in which dimension of W
 * supplies the outputs.
 */
#include "Tensor/kernels/quantized/QuantGemm.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/kernels/PanelGemm.h"

#include <algorithm>
#include <vector>

namespace tensor::qk {
namespace {

using kernels::kPanelCols;

// Output rows [n0, n0 + n) of W, i.e. columns of Wᵀ: whole rows dequantized, then transposed.
class PanelsT final : public kernels::PanelSource {
public:
  explicit PanelsT(const QMatrix& q) : q_(q) {}
  void pack(int64_t n0, int n, float* panel) const override {
#if defined(__x86_64__)
    // A false return has written nothing, so the generic path below can fill the whole panel.
    if (kernelIsa() >= Isa::avx2 && kernelIsa() <= Isa::avx512 && packPanelTAvx2(q_, n0, n, panel)) return;
#endif
    thread_local std::vector<float> rows;
    const int64_t K = q_.cols;
    rows.resize(size_t(kPanelCols * K));
    dequantizeRows(q_, n0, n0 + n, rows.data());
    // The buffer keeps an earlier call's values, so a short panel must clear its unused rows: n =
    // 5 clears rows 5 to 15.
    if (n < kPanelCols) std::fill(rows.begin() + int64_t(n) * K, rows.end(), 0.f);
    for (int64_t k = 0; k < K; ++k)
      for (int o = 0; o < kPanelCols; ++o) panel[k * kPanelCols + o] = rows[size_t(o * K + k)];
  }

private:
  const QMatrix& q_;
};

// Columns [n0, n0 + n) of W itself: 16 columns lie within one group of each row.
class PanelsN final : public kernels::PanelSource {
public:
  explicit PanelsN(const QMatrix& q) : q_(q) {}
  void pack(int64_t n0, int n, float* panel) const override {
    // One g serves the whole panel: with groups of 64, n0 = 80 gives g = 1, which covers columns
    // 64 to 127.
    const int64_t groups = q_.groups(), g = n0 / q_.groupSize;
    const bool affine = q_.mode == Mode::affine;
    for (int64_t k = 0; k < q_.rows; ++k) {
      const uint8_t* row = q_.rowCodes(k);
      const float s = loadScale(q_.scales, q_.scaleType, k * groups + g, q_.mode) * q_.outScale;
      const float b = affine ? loadScale(q_.biases, q_.scaleType, k * groups + g, q_.mode) * q_.outScale : 0.f;
      float* p = panel + k * kPanelCols;
      for (int j = 0; j < n; ++j) p[j] = codeValue(readCode(row, n0 + j, q_.bits), q_.mode) * s + b;
      std::fill(p + n, p + kPanelCols, 0.f);
    }
  }

private:
  const QMatrix& q_;
};

} // namespace

void gemmT(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy) {
  kernels::panelGemm(x, ldx, m, q.rows, q.cols, PanelsT(q), 1.f, 0.f, y, ldy);
}

// With groups of 24, columns 16 to 31 would straddle two groups but get one scale.
bool gemmNSupported(const QMatrix& q) { return q.groupSize % kPanelCols == 0; }

void gemmN(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy) {
  kernels::panelGemm(x, ldx, m, q.cols, q.rows, PanelsN(q), 1.f, 0.f, y, ldy);
}

} // namespace tensor::qk
