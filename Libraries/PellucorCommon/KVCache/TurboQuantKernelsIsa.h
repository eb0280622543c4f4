#pragma once
// Instruction-set variants of the inner loops of the TurboQuant attention kernels, chosen at run
// time in TurboQuantKernels.cpp.
#include <cstdint>

namespace pellucor::TurboQuantKernelOps {

/// The per-token work of the flash kernels. Keys are scored and values accumulated straight from
/// their packed codes: a code's contribution is its codebook entry, so nothing is decoded into a
/// full-precision key or value first.
struct FlashLoops {
    /// out[d] = codebook[code d] · scale for one packed row.
    void (*decode)(const uint32_t* words, int bits, int dim, const float* codebook, float scale, float* out);
    float (*dot)(const float* a, const float* b, int dim);
    /// o = o·alpha + beta·v.
    void (*accumulate)(float* o, const float* v, float alpha, float beta, int dim);
    /// out[r·outStride + t] = Σ_d q[r·qStride + d] · codebook[code d of token t] for `rows` query
    /// rows and `count` tokens, token t's codes at words + t·wordStride.
    void (*scoreCodes)(const uint32_t* words, int64_t wordStride, int count, int bits, int dim, const float* codebook,
                       const float* q, int64_t qStride, int rows, float* out, int64_t outStride);
    /// out[r·outStride + t] = Σ_d q[r·qStride + d] · keys[t·keyStride + d] for full-precision keys.
    void (*scoreFloats)(const float* keys, int64_t keyStride, int count, int dim, const float* q, int64_t qStride,
                        int rows, float* out, int64_t outStride);
    /// o[r·oStride + d] += Σ_t w[r·wStride + t] · codebook[code d of token t] for t < count, token t's
    /// codes at words + t·wordStride.
    void (*accumulateCodes)(const uint32_t* words, int64_t wordStride, int count, int bits, int dim,
                            const float* codebook, const float* w, int64_t wStride, int rows, float* o,
                            int64_t oStride);
    /// x[i] = exp(x[i] − m) for i < n; returns the sum of the results.
    float (*expSum)(float* x, int n, float m);
    /// The largest of x[0] … x[n − 1] (n ≥ 1).
    float (*maxOf)(const float* x, int n);
    /// out[i] = scale · codes[i] + bias for n 8-bit codes.
    void (*dequantizeBytes)(const uint8_t* codes, int n, float scale, float bias, float* out);
    /// float16 bits to float.
    void (*halfToFloat)(const uint16_t* in, int n, float* out);
};

#if defined(__x86_64__)
const FlashLoops& avx2FlashLoops();
/// The AVX2 loops with the 4-bit score and value loops on 512-bit registers.
const FlashLoops& avx512FlashLoops();
#endif

} // namespace pellucor::TurboQuantKernelOps
