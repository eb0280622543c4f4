#pragma once
// Matrix products of many input rows with a quantized weight: 16 outputs of the weight at a time
// are dequantized into a float panel on the thread that uses it and multiplied by the
// register-blocked FMA microkernel of PanelGemm.h, so the whole weight is never expanded and
// every panel is decoded once for all the rows.
#include "Tensor/kernels/quantized/QuantKernels.h"

namespace tensor::qk {

/// y[m, rows] = x[m, cols] · Wᵀ over the thread pool.
void gemmT(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy);

/// y[m, cols] = x[m, rows] · W over the thread pool; needs groups of a multiple of 16.
void gemmN(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy);
bool gemmNSupported(const QMatrix& q);

#if defined(__x86_64__)
/// Output rows [n0, n0 + n) of W as a [cols, 16] float panel (zeros past n), for affine 4- and
/// 8-bit weights; false (and nothing written) for other formats.
bool packPanelTAvx2(const QMatrix& q, int64_t n0, int n, float* panel);
#endif

} // namespace tensor::qk
