#pragma once
// Instruction-set variants of the inner loop of the ternary matrix product, chosen at run time
// in Bitnet.cpp.
#include <cstdint>

namespace pellucor::bitlinear {

/// Four dot products of one input row x[0..in) with the four ternary rows packed in `packed`
/// (one byte per input column, output k in bits 2k..2k+1, code q meaning q − 1), accumulated in
/// 32-bit float into acc[0..3].
using RowKernel = void (*)(const float* x, const uint8_t* packed, int64_t in, float acc[4]);

/// Four dot products of x[0..in) with four float rows w[k·in .. (k+1)·in) (a packed row
/// decoded once and reused over many input rows), accumulated into acc[0..3].
using DecodedKernel = void (*)(const float* x, const float* w, int64_t in, float acc[4]);

void packedRowPortable(const float* x, const uint8_t* packed, int64_t in, float acc[4]);
void decodedRowPortable(const float* x, const float* w, int64_t in, float acc[4]);
#if defined(__x86_64__)
void packedRowAvx2(const float* x, const uint8_t* packed, int64_t in, float acc[4]);
void decodedRowAvx2(const float* x, const float* w, int64_t in, float acc[4]);
#endif

} // namespace pellucor::bitlinear
