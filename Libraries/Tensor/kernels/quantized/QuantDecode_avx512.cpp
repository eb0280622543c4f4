// The integer decode kernels built for AVX-512 CPUs (twice the vector registers).
#include "Tensor/kernels/quantized/QuantDecode.h"

#include <immintrin.h>

#define QD_VNNI 0
#define QD_ENTRY qmmTInt8Avx512
#include "Tensor/kernels/quantized/QuantDecodeKernels.h"
