// The integer decode kernels with AVX-512 VNNI's byte dot products (chosen only on CPUs that have
// it).
#include "Tensor/kernels/quantized/QuantDecode.h"

#include <immintrin.h>

#define QD_VNNI 1
#define QD_DPBUSD(acc, u, s) _mm256_dpbusd_epi32(acc, u, s)
#define QD_ENTRY qmmTInt8Avx512Vnni
#define QD_WIDE 1
#include "Tensor/kernels/quantized/QuantDecodeKernels.h"
