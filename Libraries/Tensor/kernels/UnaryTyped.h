/*
 * Applies one element-wise operation to a dense array. unaryTyped picks the op once, outside the
 * loops, and hands a small lambda to mapFlat, which runs it over ranges of the thread pool. Its
 * first switch holds the ops whose rules differ by element type, including those that write bool;
 * an op that falls through needs a floating-point compute type. From there float and the 16-bit
 * floats try unaryFloat32Simd first, directly or through mapHalfSimd, and reach the scalar switch
 * only when it returns false.
 */
#pragma once
// The typed part of the unary element-wise kernels. Unary.cpp compiles it for the model floats,
// UnaryOtherTypes.cpp for the other element types at a quick level (see isModelFloatT). The
// templates are file-local, so each of the two keeps the copies it compiled.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/Elementwise.h"
#include "Tensor/kernels/ElementwiseOps.h"

#include <algorithm>
#include <string>

namespace tensor::kernels {

/// unary() over n dense values of the element types other than the model floats
/// (UnaryOtherTypes.cpp).
void unaryOtherTypes(UnaryOp op, Dtype t, const void* in, void* out, int64_t n);

namespace {

constexpr int64_t kGrain = 1 << 15;
// Elements widened at a time: 256 floats take 1 KiB of stack per running range. A range of 600
// elements goes through as 256, 256 and 88.
constexpr int64_t kBlock = 256;

// out[i] = f(in[i]) over [0, n), split over the pool; T/O are storage types.
template <typename T, typename O, typename F> void mapFlat(const T* in, O* out, int64_t n, F f) {
  parallelFor(n, kGrain, [&](int64_t b, int64_t e) {
    // For the 16-bit floats f works on float values: a block is widened into tmp, computed there
    // and rounded once on the way out, so nothing is rounded to 16 bits inside f.
    if constexpr (isHalfLike<T>) {
      float tmp[kBlock];
      for (int64_t s = b; s < e; s += kBlock) {
        int64_t m = std::min(kBlock, e - s);
        if constexpr (std::is_same_v<T, Half>) halfToFloatN(in + s, tmp, m);
        else bfloat16ToFloatN(in + s, tmp, m);
        // Half results go back into tmp so that the whole block is narrowed in one call. Other
        // outputs, such as the bool of isnan, are converted element by element.
        if constexpr (std::is_same_v<O, Half>) {
          for (int64_t i = 0; i < m; ++i) tmp[i] = f(tmp[i]);
          floatToHalfN(tmp, out + s, m);
        } else {
          for (int64_t i = 0; i < m; ++i) out[s + i] = convert<O>(f(tmp[i]));
        }
      }
    } else {
      for (int64_t i = b; i < e; ++i) out[i] = convert<O>(f(in[i]));
    }
  });
}

// 16-bit floats through the float32 SIMD math a block at a time (the model activations: exp,
// sigmoid, tanh, square roots); false when the op has no SIMD path on this CPU.
template <typename T> bool mapHalfSimd(UnaryOp op, const T* in, T* out, int64_t n) {
  // A one-element call on the stack asks whether the op has a SIMD path; its result is thrown
  // away. It comes before the parallel part so that a false return leaves out untouched for the
  // scalar fallback.
  float probe = 0.f, probeOut = 0.f;
  if (!unaryFloat32Simd(op, &probe, &probeOut, 1)) return false;
  parallelFor(n, kGrain, [&](int64_t b, int64_t e) {
    float tmp[kBlock];
    for (int64_t s = b; s < e; s += kBlock) {
      int64_t m = std::min(kBlock, e - s);
      if constexpr (std::is_same_v<T, Half>) halfToFloatN(in + s, tmp, m);
      else bfloat16ToFloatN(in + s, tmp, m);
      // The return value is not looked at here, so the probe's answer must hold for every block:
      // it may depend on the op and the CPU, not on the data. The call also needs in == out to be
      // allowed.
      unaryFloat32Simd(op, tmp, tmp, m);
      if constexpr (std::is_same_v<T, Half>) floatToHalfN(tmp, out + s, m);
      else floatToBfloat16N(tmp, out + s, m);
    }
  });
  return true;
}

// T is the storage type and C the type the lambdas compute in. The caller sizes outp by op: n
// values of T, or n bools for logicalNot and the isnan to isfinite group.
template <typename T> void unaryTyped(UnaryOp op, const T* in, void* outp, int64_t n) {
  using C = ComputeT<T>;
  T* out = static_cast<T*>(outp);
  bool* bout = static_cast<bool*>(outp);
  constexpr bool flt = std::is_floating_point_v<C>;
  constexpr bool cpx = isComplexT<C>;
  constexpr bool integ = std::is_integral_v<C>;
  // Throws, so the return after a call to it is not reached. The calls sit in if constexpr
  // branches because the other branch may not compile for C, as with an ordering comparison on a
  // complex value.
  auto unsupported = [&]() { throw Error("unary", std::string("Operation not supported for ") + dtypeName(dtypeOf<T>)); };
  switch (op) {
  case UnaryOp::negative:
    if constexpr (std::is_same_v<C, bool>) unsupported();
    else mapFlat(in, out, n, [](C x) { return C(0) - x; });
    return;
  case UnaryOp::abs:
    if constexpr (cpx || std::is_same_v<C, bool>) unsupported();
    else if constexpr (std::is_unsigned_v<C>) mapFlat(in, out, n, [](C x) { return x; });
    else mapFlat(in, out, n, [](C x) { return x < C(0) ? C(0) - x : x; });
    return;
  case UnaryOp::square:
    if constexpr (std::is_same_v<C, bool>) unsupported();
    else mapFlat(in, out, n, [](C x) { return x * x; });
    return;
  case UnaryOp::sign:
    // In the signed and floating-point branch a value that is neither above nor below zero is
    // returned as it is: NaN stays NaN and -0.0 keeps its sign.
    if constexpr (cpx) unsupported();
    else if constexpr (std::is_unsigned_v<C> || std::is_same_v<C, bool>) mapFlat(in, out, n, [](C x) { return C(x > C(0)); });
    else mapFlat(in, out, n, [](C x) { return x > C(0) ? C(1) : (x < C(0) ? C(-1) : x); });
    return;
  case UnaryOp::floor:
  case UnaryOp::ceil:
  case UnaryOp::round:
    // nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5
    // gives 4. Integers and bool are already whole and are passed through.
    if constexpr (flt) {
      if (op == UnaryOp::floor) mapFlat(in, out, n, [](C x) { return std::floor(x); });
      else if (op == UnaryOp::ceil) mapFlat(in, out, n, [](C x) { return std::ceil(x); });
      else mapFlat(in, out, n, [](C x) { return std::nearbyint(x); });
    } else if constexpr (cpx) unsupported();
    else mapFlat(in, out, n, [](C x) { return x; });
    return;
  case UnaryOp::logicalNot:
    // NaN compares unequal to zero, so it counts as true and gives false.
    mapFlat(in, bout, n, [](C x) { return !(x != C(0)); });
    return;
  case UnaryOp::bitwiseNot:
    // bool needs its own branch: ~ promotes to int, where ~1 is -2, which would turn back into
    // true. For the integers the cast undoes the same promotion: for uint8, ~5 is -6 and becomes
    // 250.
    if constexpr (std::is_same_v<C, bool>) mapFlat(in, out, n, [](C x) { return !x; });
    else if constexpr (integ) mapFlat(in, out, n, [](C x) { return C(~x); });
    else unsupported();
    return;
  case UnaryOp::isnan:
  case UnaryOp::isinf:
  case UnaryOp::isposinf:
  case UnaryOp::isneginf:
  case UnaryOp::isfinite:
    // The inner default can only be isfinite, as the outer labels admit just these five ops.
    // Integers and bool hold no NaN or infinity, so their answer depends on the op alone: true for
    // isfinite, false for the others.
    if constexpr (flt) {
      switch (op) {
      case UnaryOp::isnan: mapFlat(in, bout, n, [](C x) { return std::isnan(x); }); break;
      case UnaryOp::isinf: mapFlat(in, bout, n, [](C x) { return std::isinf(x); }); break;
      case UnaryOp::isposinf: mapFlat(in, bout, n, [](C x) { return std::isinf(x) && x > 0; }); break;
      case UnaryOp::isneginf: mapFlat(in, bout, n, [](C x) { return std::isinf(x) && x < 0; }); break;
      default: mapFlat(in, bout, n, [](C x) { return std::isfinite(x); }); break;
      }
    } else if constexpr (cpx) unsupported();
    else mapFlat(in, bout, n, [op](C) { return op == UnaryOp::isfinite; });
    return;
  default: break;
  }
  // Nothing is promoted to float here: sqrt of an int32 array ends in the exception, so a caller
  // that wants a float result has to convert the input first.
  if constexpr (!flt) {
    unsupported();
  } else {
    if constexpr (std::is_same_v<T, float>) {
      if (unaryFloat32Simd(op, in, out, n)) return;
    } else if constexpr (isHalfLike<T>) {
      if (mapHalfSimd(op, in, out, n)) return;
    }
    // Scalar path: double comes straight here, float and the 16-bit floats only for ops without a
    // SIMD path.
    switch (op) {
    case UnaryOp::sqrt: mapFlat(in, out, n, [](C x) { return std::sqrt(x); }); break;
    case UnaryOp::rsqrt: mapFlat(in, out, n, [](C x) { return C(1) / std::sqrt(x); }); break;
    case UnaryOp::reciprocal: mapFlat(in, out, n, [](C x) { return C(1) / x; }); break;
    case UnaryOp::exp: mapFlat(in, out, n, [](C x) { return std::exp(x); }); break;
    case UnaryOp::expm1: mapFlat(in, out, n, [](C x) { return std::expm1(x); }); break;
    case UnaryOp::log: mapFlat(in, out, n, [](C x) { return std::log(x); }); break;
    case UnaryOp::log1p: mapFlat(in, out, n, [](C x) { return std::log1p(x); }); break;
    case UnaryOp::log2: mapFlat(in, out, n, [](C x) { return std::log2(x); }); break;
    case UnaryOp::log10: mapFlat(in, out, n, [](C x) { return std::log10(x); }); break;
    case UnaryOp::sin: mapFlat(in, out, n, [](C x) { return std::sin(x); }); break;
    case UnaryOp::cos: mapFlat(in, out, n, [](C x) { return std::cos(x); }); break;
    case UnaryOp::tan: mapFlat(in, out, n, [](C x) { return std::tan(x); }); break;
    case UnaryOp::tanh: mapFlat(in, out, n, [](C x) { return std::tanh(x); }); break;
    case UnaryOp::sinh: mapFlat(in, out, n, [](C x) { return std::sinh(x); }); break;
    case UnaryOp::cosh: mapFlat(in, out, n, [](C x) { return std::cosh(x); }); break;
    case UnaryOp::arcsin: mapFlat(in, out, n, [](C x) { return std::asin(x); }); break;
    case UnaryOp::arccos: mapFlat(in, out, n, [](C x) { return std::acos(x); }); break;
    case UnaryOp::arctan: mapFlat(in, out, n, [](C x) { return std::atan(x); }); break;
    case UnaryOp::erf: mapFlat(in, out, n, [](C x) { return std::erf(x); }); break;
    case UnaryOp::erfinv:
      if constexpr (std::is_same_v<C, double>) mapFlat(in, out, n, [](C x) { return ops::erfinvd(x); });
      else mapFlat(in, out, n, [](C x) { return ops::erfinvf(x); });
      break;
    case UnaryOp::sigmoid: mapFlat(in, out, n, [](C x) { return ops::sigmoid(x); }); break;
    default: unsupported();
    }
  }
}

} // namespace
} // namespace tensor::kernels
