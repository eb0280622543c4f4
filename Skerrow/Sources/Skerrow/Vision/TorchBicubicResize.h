#pragma once
// Antialiased bicubic resize of 8-bit RGBA images in fixed-point arithmetic: per output index a
// run of signed 16-bit weights with a common precision, a rounding bias, a shift and saturation.
// The GPU resize takes the same weight tables, so both paths give the same bytes.
#include <cstdint>
#include <vector>

namespace skerrow {

namespace TorchBicubicResize {

/// The flat weights of one axis: per output index its first input index and `tapStride`
/// weights (its own, then zeros).
struct WeightTable {
  std::vector<int32_t> starts;
  std::vector<int16_t> weights;
  int64_t tapStride = 1;
  int64_t precision = 0;
};

WeightTable weightTable(int64_t input, int64_t output);

/// Resizes sourceWidth × sourceHeight to destinationWidth × destinationHeight (RGBA8, rows
/// `rowBytes` apart); returns the bytes of the intermediate image it allocated (0 for none).
int64_t resize(const uint8_t* source, int64_t sourceWidth, int64_t sourceHeight, int64_t sourceRowBytes,
               uint8_t* destination, int64_t destinationWidth, int64_t destinationHeight,
               int64_t destinationRowBytes);

} // namespace TorchBicubicResize

} // namespace skerrow
