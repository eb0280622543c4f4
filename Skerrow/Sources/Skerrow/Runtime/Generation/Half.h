/*
 * Converts by moving bits between the two layouts. Widening is exact for numbers; narrowing rounds
 * to nearest, with ties to even.
 */
#pragma once
// IEEE binary16 conversions for logit buffers.
#include <cstdint>
#include <cstring>

namespace skerrow {

inline float halfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F, man = h & 0x3FF, bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {  // subnormal
      int e = -1;
      // Shifts until the leading bit reaches the implicit place: 0x0001 takes ten shifts, so e is
      // 9 and the exponent 103, which is 2^-24.
      do { ++e; man <<= 1; } while (!(man & 0x400));
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (man & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | man << 13;
  } else {
    // 112 is the difference of the exponent biases, 127 - 15.
    bits = sign | (exp + 112) << 23 | man << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline uint16_t floatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  uint32_t absx = x & 0x7FFFFFFF;
  if (absx >= 0x7F800000) return static_cast<uint16_t>(sign | 0x7C00 | (absx > 0x7F800000 ? 0x200 : 0));
  // This is 65520, halfway between 65504 and 65536; the tie rounds up.
  if (absx >= 0x477FF000) return static_cast<uint16_t>(sign | 0x7C00);  // overflow to infinity
  if (absx < 0x38800000) {                                             // subnormal or zero
    // Below 2^-25 everything rounds to a signed zero.
    if (absx < 0x33000000) return sign;
    uint32_t e = absx >> 23, m = (absx & 0x7FFFFF) | 0x800000;
    // Ranges from 14 to 24 here, so the shifts below stay defined.
    uint32_t shift = 126 - e;  // 14 - (e - 127) + 13 - 1 ... computed for rounding below
    uint32_t half = m >> (shift);
    uint32_t rem = m & ((1u << shift) - 1), mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t h = ((absx - 0x38000000) >> 13);
  uint32_t rem = absx & 0x1FFF;
  // A carry out of the mantissa correctly raises the exponent: 0x3FFF becomes 0x4000, which is
  // 2.0.
  if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}

}  // namespace skerrow
