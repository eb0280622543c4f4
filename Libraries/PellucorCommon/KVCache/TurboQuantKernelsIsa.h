#pragma once
// Instruction-set variants of the inner loops of the TurboQuant attention kernels, chosen at run
// time in TurboQuantKernels.cpp.
#include <cstdint>

namespace pellucor::TurboQuantKernelOps {

/// The per-token work of the flash kernels: decoding a packed row into codebook values times a
/// factor, dot products, and the running-softmax update o = o·alpha + beta·v.
struct FlashLoops {
    void (*decode)(const uint32_t* words, int bits, int dim, const float* codebook, float scale, float* out);
    float (*dot)(const float* a, const float* b, int dim);
    void (*accumulate)(float* o, const float* v, float alpha, float beta, int dim);
};

#if defined(__x86_64__)
const FlashLoops& avx2FlashLoops();
#endif

} // namespace pellucor::TurboQuantKernelOps
