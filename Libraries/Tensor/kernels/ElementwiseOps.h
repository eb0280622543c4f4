#pragma once
// Scalar definitions of the element-wise operations, in the type each computes in. Integer
// operations are total: division by zero gives 0 and shifts past the width saturate, instead of
// trapping or invoking undefined behaviour.
#include "Tensor/kernels/Types.h"

#include <cmath>
#include <limits>

namespace tensor::kernels::ops {

template <typename T> inline constexpr bool isFloatT = std::is_floating_point_v<T>;

inline float erfinvf(float x) {
  // Giles' single-precision approximation, refined by one Newton step.
  if (x <= -1.0f) return x == -1.0f ? -std::numeric_limits<float>::infinity() : std::nanf("");
  if (x >= 1.0f) return x == 1.0f ? std::numeric_limits<float>::infinity() : std::nanf("");
  float w = -std::log((1.0f - x) * (1.0f + x)), p;
  if (w < 5.0f) {
    w -= 2.5f;
    p = 2.81022636e-08f;
    p = 3.43273939e-07f + p * w; p = -3.5233877e-06f + p * w; p = -4.39150654e-06f + p * w;
    p = 0.00021858087f + p * w; p = -0.00125372503f + p * w; p = -0.00417768164f + p * w;
    p = 0.246640727f + p * w; p = 1.50140941f + p * w;
  } else {
    w = std::sqrt(w) - 3.0f;
    p = -0.000200214257f;
    p = 0.000100950558f + p * w; p = 0.00134934322f + p * w; p = -0.00367342844f + p * w;
    p = 0.00573950773f + p * w; p = -0.0076224613f + p * w; p = 0.00943887047f + p * w;
    p = 1.00167406f + p * w; p = 2.83297682f + p * w;
  }
  float y = p * x;
  float err = std::erf(y) - x;
  y -= err / (1.1283791670955126f * std::exp(-y * y));
  return y;
}
inline double erfinvd(double x) {
  if (x <= -1.0 || x >= 1.0) return double(erfinvf(float(x)));
  double y = erfinvf(float(x));
  for (int i = 0; i < 2; ++i) y -= (std::erf(y) - x) / (1.1283791670955126 * std::exp(-y * y));
  return y;
}

template <typename T> inline T sigmoid(T x) {
  if (x >= T(0)) return T(1) / (T(1) + std::exp(-x));
  T e = std::exp(x);
  return e / (T(1) + e);
}

// Integer division with Python's floor semantics; b == 0 gives 0.
template <typename T> inline T floorDiv(T a, T b) {
  if constexpr (isFloatT<T>) {
    return std::floor(a / b);
  } else {
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
      if (b == T(-1)) return T(0) - a; // avoids the trap of lowest / -1 (wraps instead)
      T q = a / b;
      if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
      return q;
    } else {
      return a / b;
    }
  }
}
// Remainder with the sign of the divisor (numpy's `remainder`); b == 0 gives 0 for integers.
template <typename T> inline T remainder(T a, T b) {
  if constexpr (isFloatT<T>) {
    T r = std::fmod(a, b);
    if (r != T(0) && ((r < 0) != (b < 0))) r += b;
    return r;
  } else {
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
      if (b == T(-1)) return 0;
      T r = a % b;
      if (r != 0 && ((r < 0) != (b < 0))) r += b;
      return r;
    } else {
      return a % b;
    }
  }
}
template <typename T> inline T ipow(T base, T exp) {
  if constexpr (std::is_signed_v<T>) {
    if (exp < 0) return base == 1 ? 1 : (base == -1 ? ((exp & 1) ? -1 : 1) : 0);
  }
  using U = std::make_unsigned_t<T>;
  U result = 1, b = U(base);
  U e = U(exp);
  while (e) {
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return T(result);
}
template <typename T> inline T shiftLeft(T a, T b) {
  using U = std::make_unsigned_t<T>;
  if (b < 0 || b >= T(sizeof(T) * 8)) return 0;
  return T(U(a) << b);
}
template <typename T> inline T shiftRight(T a, T b) {
  if (b < 0 || b >= T(sizeof(T) * 8)) return (std::is_signed_v<T> && a < 0) ? T(-1) : T(0);
  return T(a >> b);
}
template <typename T> inline T logAddExp(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  T m = std::max(a, b);
  if (m == -std::numeric_limits<T>::infinity()) return m;
  if (m == std::numeric_limits<T>::infinity()) return m;
  return m + std::log1p(std::exp(-std::abs(a - b)));
}
// NaN-propagating maximum and minimum, like the numpy functions.
template <typename T> inline T maximum(T a, T b) {
  if constexpr (isFloatT<T>) {
    if (std::isnan(a)) return a;
    if (std::isnan(b)) return b;
  }
  return a > b ? a : b;
}
template <typename T> inline T minimum(T a, T b) {
  if constexpr (isFloatT<T>) {
    if (std::isnan(a)) return a;
    if (std::isnan(b)) return b;
  }
  return a < b ? a : b;
}

} // namespace tensor::kernels::ops
