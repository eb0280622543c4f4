#pragma once
// Element types of arrays: sizes, names, kinds, type promotion, and the conversions of the
// 16-bit and 8-bit floating-point formats.
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>

namespace tensor {

enum class Dtype : uint8_t {
  bool_, uint8, uint16, uint32, uint64, int8, int16, int32, int64,
  float16, bfloat16, float32, float64, complex64,
};

inline constexpr Dtype bool_ = Dtype::bool_;
inline constexpr Dtype uint8 = Dtype::uint8;
inline constexpr Dtype uint16 = Dtype::uint16;
inline constexpr Dtype uint32 = Dtype::uint32;
inline constexpr Dtype uint64 = Dtype::uint64;
inline constexpr Dtype int8 = Dtype::int8;
inline constexpr Dtype int16 = Dtype::int16;
inline constexpr Dtype int32 = Dtype::int32;
inline constexpr Dtype int64 = Dtype::int64;
inline constexpr Dtype float16 = Dtype::float16;
inline constexpr Dtype bfloat16 = Dtype::bfloat16;
inline constexpr Dtype float32 = Dtype::float32;
inline constexpr Dtype float64 = Dtype::float64;
inline constexpr Dtype complex64 = Dtype::complex64;

inline constexpr int dtypeCount = 14;

/// Bytes per element.
constexpr size_t dtypeSize(Dtype t) {
  constexpr uint8_t sizes[] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 2, 2, 4, 8, 8};
  return sizes[static_cast<int>(t)];
}
/// The lower-case name ("float32", "bool", ...).
const char* dtypeName(Dtype t);

constexpr bool isFloating(Dtype t) { return t >= Dtype::float16 && t <= Dtype::float64; }
constexpr bool isComplex(Dtype t) { return t == Dtype::complex64; }
/// Floating or complex.
constexpr bool isInexact(Dtype t) { return t >= Dtype::float16; }
constexpr bool isInteger(Dtype t) { return t >= Dtype::uint8 && t <= Dtype::int64; }
constexpr bool isUnsigned(Dtype t) { return t >= Dtype::uint8 && t <= Dtype::uint64; }
constexpr bool isSignedInteger(Dtype t) { return t >= Dtype::int8 && t <= Dtype::int64; }

/// The type two arrays of these types combine to: bool < unsigned < signed < float16/bfloat16 <
/// float32 < float64 < complex64, mixed signedness widening (uint8 with int8 gives int16, uint64
/// with any signed type float32), float16 with bfloat16 float32, integers with a float that float.
Dtype promoteTypes(Dtype a, Dtype b);

/// IEEE half precision, stored as its bits.
struct Half {
  uint16_t bits = 0;
};
/// Brain float (the top half of a float32), stored as its bits.
struct BFloat16 {
  uint16_t bits = 0;
};
using Complex64 = std::complex<float>;

inline float bitsToFloat(uint32_t u) { float f; std::memcpy(&f, &u, 4); return f; }
inline uint32_t floatToBits(float f) { uint32_t u; std::memcpy(&u, &f, 4); return u; }

inline float halfToFloat(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f, man = h & 0x3ff;
  if (exp == 0x1f) return bitsToFloat(sign | 0x7f800000u | (man << 13));
  if (exp == 0) {
    if (man == 0) return bitsToFloat(sign);
    float f = float(man) * (1.0f / 16777216.0f); // man * 2^-24
    return sign ? -f : f;
  }
  return bitsToFloat(sign | ((exp + 112) << 23) | (man << 13));
}
/// Round to nearest even; overflow gives infinity, NaN stays NaN.
inline uint16_t floatToHalf(float f) {
  uint32_t x = floatToBits(f);
  uint16_t sign = uint16_t((x >> 16) & 0x8000);
  uint32_t ax = x & 0x7fffffffu;
  if (ax >= 0x7f800000u) return uint16_t(sign | 0x7c00 | (ax > 0x7f800000u ? 0x200 : 0));
  if (ax >= 0x477ff000u) return uint16_t(sign | 0x7c00); // rounds past 65504
  if (ax < 0x38800000u) { // subnormal or zero in half
    float a = bitsToFloat(ax) * 16777216.0f; // scale by 2^24; rint gives round-to-even
    uint32_t m = uint32_t(__builtin_rintf(a));
    return uint16_t(sign | m);
  }
  uint32_t rounded = ax + 0xfffu + ((ax >> 13) & 1u);
  return uint16_t(sign | ((rounded - 0x38000000u) >> 13));
}
inline float bfloat16ToFloat(uint16_t b) { return bitsToFloat(uint32_t(b) << 16); }
inline uint16_t floatToBfloat16(float f) {
  uint32_t x = floatToBits(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return uint16_t((x >> 16) | 0x40);
  return uint16_t((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}
/// float8 e4m3 (the "fn" variant: no infinities, 0x7f/0xff are NaN), as found in checkpoints.
inline float fp8e4m3ToFloat(uint8_t v) {
  uint32_t sign = uint32_t(v & 0x80) << 24;
  uint32_t exp = (v >> 3) & 0xf, man = v & 7;
  if (exp == 0xf && man == 7) return bitsToFloat(sign | 0x7fc00000u);
  if (exp == 0) {
    float f = float(man) * (1.0f / 512.0f); // man * 2^-9
    return sign ? -f : f;
  }
  return bitsToFloat(sign | ((exp + 120) << 23) | (man << 20));
}

inline float toFloat(Half h) { return halfToFloat(h.bits); }
inline float toFloat(BFloat16 b) { return bfloat16ToFloat(b.bits); }

template <typename T> struct DtypeOf;
template <> struct DtypeOf<bool> { static constexpr Dtype value = Dtype::bool_; };
template <> struct DtypeOf<uint8_t> { static constexpr Dtype value = Dtype::uint8; };
template <> struct DtypeOf<uint16_t> { static constexpr Dtype value = Dtype::uint16; };
template <> struct DtypeOf<uint32_t> { static constexpr Dtype value = Dtype::uint32; };
template <> struct DtypeOf<uint64_t> { static constexpr Dtype value = Dtype::uint64; };
template <> struct DtypeOf<unsigned long long> { static constexpr Dtype value = sizeof(unsigned long long) == 8 ? Dtype::uint64 : Dtype::uint32; };
template <> struct DtypeOf<int8_t> { static constexpr Dtype value = Dtype::int8; };
template <> struct DtypeOf<int16_t> { static constexpr Dtype value = Dtype::int16; };
template <> struct DtypeOf<int32_t> { static constexpr Dtype value = Dtype::int32; };
template <> struct DtypeOf<int64_t> { static constexpr Dtype value = Dtype::int64; };
template <> struct DtypeOf<long long> { static constexpr Dtype value = Dtype::int64; };
template <> struct DtypeOf<Half> { static constexpr Dtype value = Dtype::float16; };
template <> struct DtypeOf<BFloat16> { static constexpr Dtype value = Dtype::bfloat16; };
template <> struct DtypeOf<float> { static constexpr Dtype value = Dtype::float32; };
template <> struct DtypeOf<double> { static constexpr Dtype value = Dtype::float64; };
template <> struct DtypeOf<Complex64> { static constexpr Dtype value = Dtype::complex64; };
/// The dtype of a C++ element type.
template <typename T> inline constexpr Dtype dtypeOf = DtypeOf<T>::value;

/// The largest and the most negative finite value of a floating type (float32 for non-floats).
double finfoMax(Dtype t);
double finfoMin(Dtype t);

} // namespace tensor
