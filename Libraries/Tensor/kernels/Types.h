#pragma once
// Element-type plumbing for kernels: conversions between every dtype, the type each computes
// in, and a switch that calls a generic lambda with the C++ type of a dtype.
#include "Tensor/Dtype.h"
#include "Tensor/Error.h"

#include <limits>
#include <type_traits>

namespace tensor::kernels {

template <typename T> inline constexpr bool isHalfLike = std::is_same_v<T, Half> || std::is_same_v<T, BFloat16>;
template <typename T> inline constexpr bool isComplexT = std::is_same_v<T, Complex64>;

/// The type a value of T is computed in: float for the 16-bit floats, T otherwise.
template <typename T> using ComputeT = std::conditional_t<isHalfLike<T>, float, T>;

template <typename T> inline ComputeT<T> load(T v) {
  if constexpr (std::is_same_v<T, Half>) return halfToFloat(v.bits);
  else if constexpr (std::is_same_v<T, BFloat16>) return bfloat16ToFloat(v.bits);
  else return v;
}

/// Converts a value of any element type to D (bool: nonzero; complex to real: the real part).
template <typename D, typename S> inline D convert(S s) {
  if constexpr (std::is_same_v<D, S>) {
    return s;
  } else if constexpr (isHalfLike<S>) {
    return convert<D>(load(s));
  } else if constexpr (isComplexT<S>) {
    if constexpr (std::is_same_v<D, bool>) return s != Complex64(0.0f, 0.0f);
    else return convert<D>(s.real());
  } else if constexpr (std::is_same_v<D, Half>) {
    return Half{floatToHalf(static_cast<float>(s))};
  } else if constexpr (std::is_same_v<D, BFloat16>) {
    return BFloat16{floatToBfloat16(static_cast<float>(s))};
  } else if constexpr (isComplexT<D>) {
    return Complex64(static_cast<float>(s), 0.0f);
  } else if constexpr (std::is_same_v<D, bool>) {
    return s != S(0);
  } else if constexpr (std::is_integral_v<D> && std::is_floating_point_v<S>) {
    // Out-of-range and NaN values saturate instead of invoking undefined behaviour.
    if (!(s == s)) return D(0);
    if (s <= static_cast<S>(std::numeric_limits<D>::lowest())) return std::numeric_limits<D>::lowest();
    if (s >= static_cast<S>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
    return static_cast<D>(s);
  } else {
    return static_cast<D>(s);
  }
}

/// Calls f(T{}) with the element type of `t`.
template <typename F> decltype(auto) dispatchAll(Dtype t, F&& f) {
  switch (t) {
  case Dtype::bool_: return f(bool{});
  case Dtype::uint8: return f(uint8_t{});
  case Dtype::uint16: return f(uint16_t{});
  case Dtype::uint32: return f(uint32_t{});
  case Dtype::uint64: return f(uint64_t{});
  case Dtype::int8: return f(int8_t{});
  case Dtype::int16: return f(int16_t{});
  case Dtype::int32: return f(int32_t{});
  case Dtype::int64: return f(int64_t{});
  case Dtype::float16: return f(Half{});
  case Dtype::bfloat16: return f(BFloat16{});
  case Dtype::float32: return f(float{});
  case Dtype::float64: return f(double{});
  case Dtype::complex64: return f(Complex64{});
  }
  return f(float{});
}

/// The element types models compute in. The element-wise, copy and reduction kernels compile
/// their loops for these at full optimisation, and for the other types (integers, bool, float64,
/// complex64: indices, masks and exact arithmetic, off the per-token path) in sources of their
/// own, *OtherTypes.cpp, compiled for a quick build: there every dtype, op and loop variant
/// vectorized at -O3 took most of the array library's compile time.
template <typename T>
inline constexpr bool isModelFloatT = std::is_same_v<T, float> || isHalfLike<T>;
inline constexpr bool isModelFloat(Dtype t) {
  return t == Dtype::float32 || t == Dtype::bfloat16 || t == Dtype::float16;
}

/// Calls f(T{}) with the element type of `t` when it is one of the model floats.
template <typename F> void dispatchModelFloat(Dtype t, F&& f) {
  switch (t) {
  case Dtype::float16: f(Half{}); return;
  case Dtype::bfloat16: f(BFloat16{}); return;
  default: f(float{}); return;
  }
}

/// Like dispatchAll but without complex (raises for it).
template <typename F> decltype(auto) dispatchReal(Dtype t, const char* op, F&& f) {
  if (t == Dtype::complex64) throw Error(op, "complex64 is not supported");
  return dispatchAll(t, [&](auto v) -> decltype(f(float{})) {
    if constexpr (isComplexT<decltype(v)>) return f(float{});
    else return f(v);
  });
}

} // namespace tensor::kernels
