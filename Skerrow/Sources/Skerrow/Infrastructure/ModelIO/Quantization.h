#pragma once
// CPU affine quantization of float rows into 4-bit or 8-bit codes with one bfloat16 scale and
// bias per group of 64 values, the inverse, and the bfloat16 conversions.
#include <cstdint>
#include <vector>

namespace skerrow::Quantization {

inline constexpr int64_t groupSize = 64;

struct Int4AffineRow {
  std::vector<uint8_t> packed;  // two codes per byte, even index in the low nibble
  std::vector<uint16_t> scales, biases;
};

struct Int8AffineRow {
  std::vector<uint8_t> packed;
  std::vector<uint16_t> scales, biases;
};

/// Round to nearest, ties to even; no special case for NaN or infinity.
uint16_t bf16Bits(float value);
float bf16ToFloat(uint16_t bits);

/// The row length must be a multiple of 64 (a programming error otherwise).
Int4AffineRow quantizeInt4Affine(const std::vector<float>& row);
std::vector<float> dequantizeInt4Affine(const Int4AffineRow& row, int64_t n);
Int8AffineRow quantizeInt8Affine(const std::vector<float>& row);
std::vector<float> dequantizeInt8Affine(const Int8AffineRow& row, int64_t n);

}  // namespace skerrow::Quantization
