/*
 * Converts rows of floats to small integer codes and back, one group of 64 values at a time, each
 * group with its own scale and bias. The two templates do the arithmetic for both widths; the
 * public functions supply the level count, the packed size and a lambda that places or fetches one
 * code. Both directions compute with the bfloat16 values as stored, so they agree on what a code
 * means.
 */
#include "Skerrow/Infrastructure/ModelIO/Quantization.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Skerrow/Infrastructure/ContractViolation.h"

namespace skerrow::Quantization {

uint16_t bf16Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  // The carry into the upper half does the rounding. A tie goes up only when the lowest kept bit
  // is 1: 0x3F808000 gives 0x3F80, while 0x3F818000 gives 0x3F82.
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

float bf16ToFloat(uint16_t b) {
  uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

namespace {

// Quantizes with `levels` = 15 or 255; `put` stores code c of value k of group g.
template <class Row, class Put>
Row quantize(const std::vector<float>& row, float levels, size_t packedBytes, Put put) {
  require(row.size() % groupSize == 0, "row length is not a multiple of 64");
  Row out;
  out.packed.assign(packedBytes, 0);
  const size_t groups = row.size() / groupSize;
  out.scales.resize(groups);
  out.biases.resize(groups);
  for (size_t g = 0; g < groups; ++g) {
    const float* v = row.data() + g * groupSize;
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    for (int k = 0; k < groupSize; ++k) {
      if (v[k] < lo) lo = v[k];
      if (v[k] > hi) hi = v[k];
    }
    // A constant group gets scale 1 instead of 0. Otherwise the range is split into equal steps:
    // values from 0 to 30 with 15 levels give a scale of 2.
    float scale = lo == hi ? 1.0f : (hi - lo) / levels;
    out.scales[g] = bf16Bits(scale);
    out.biases[g] = bf16Bits(lo);
    const float s = bf16ToFloat(out.scales[g]), b = bf16ToFloat(out.biases[g]);
    // A very narrow range can round to a scale of 0; the inverse is then 0 as well, which avoids a
    // division by zero.
    const float inverse = s == 0 ? 0.0f : 1.0f / s;
    for (int k = 0; k < groupSize; ++k) {
      float c = std::round(inverse * (v[k] - b));  // ties away from zero
      // Checked before the cast, since converting NaN or a float outside the int64 range is
      // undefined.
      require(std::isfinite(c) && c >= -9.2e18f && c <= 9.2e18f, "quantized code is not finite");
      int64_t code = static_cast<int64_t>(c);
      // Rounding the bias and scale to bfloat16 can push codes just past either end, such as -1 or
      // 16 for 4 bits, so they are clamped.
      code = code < 0 ? 0 : (code > static_cast<int64_t>(levels) ? static_cast<int64_t>(levels) : code);
      put(out.packed, g, static_cast<size_t>(k), static_cast<uint8_t>(code));
    }
  }
  return out;
}

template <class Row, class Get>
std::vector<float> dequantize(const Row& row, int64_t n, Get get) {
  std::vector<float> out(static_cast<size_t>(n), 0.0f);
  const size_t groups = static_cast<size_t>(n) / groupSize;
  for (size_t g = 0; g < groups; ++g) {
    require(g < row.scales.size() && g < row.biases.size(), "missing scale or bias for a group");
    const float s = bf16ToFloat(row.scales[g]), b = bf16ToFloat(row.biases[g]);
    for (size_t k = 0; k < static_cast<size_t>(groupSize); ++k) {
      volatile float product = s * static_cast<float>(get(row.packed, g, k));  // no fused multiply-add
      out[g * groupSize + k] = product + b;
    }
  }
  return out;
}

}  // namespace

Int4AffineRow quantizeInt4Affine(const std::vector<float>& row) {
  return quantize<Int4AffineRow>(row, 15.0f, row.size() / 2, [](std::vector<uint8_t>& p, size_t g, size_t k, uint8_t c) {
    // A group takes 32 bytes: value 5 of group 1 goes to byte 34, high nibble. The OR relies on
    // the buffer starting as zeros.
    uint8_t& byte = p[g * 32 + k / 2];
    byte |= (k % 2 == 0) ? c : static_cast<uint8_t>(c << 4);
  });
}

std::vector<float> dequantizeInt4Affine(const Int4AffineRow& row, int64_t n) {
  require(n >= 0 && static_cast<uint64_t>(n) == 2 * row.packed.size(), "count does not match the packed bytes");
  return dequantize(row, n, [](const std::vector<uint8_t>& p, size_t g, size_t k) {
    uint8_t byte = p[g * 32 + k / 2];
    return (k % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
  });
}

Int8AffineRow quantizeInt8Affine(const std::vector<float>& row) {
  return quantize<Int8AffineRow>(row, 255.0f, row.size(),
                                 [](std::vector<uint8_t>& p, size_t g, size_t k, uint8_t c) { p[g * 64 + k] = c; });
}

std::vector<float> dequantizeInt8Affine(const Int8AffineRow& row, int64_t n) {
  require(n >= 0 && static_cast<uint64_t>(n) == row.packed.size(), "count does not match the packed bytes");
  return dequantize(row, n, [](const std::vector<uint8_t>& p, size_t g, size_t k) { return p[g * 64 + k]; });
}

}  // namespace skerrow::Quantization
