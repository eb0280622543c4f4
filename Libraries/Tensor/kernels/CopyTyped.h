#pragma once
// The typed part of the strided copies: the row and tile loops of each pair of element types.
// Copy.cpp compiles them for the pairs the models use (between the model floats, and copies that
// keep the bits), CopyOtherTypes.cpp for the other pairs at a quick level (see isModelFloatT).
// The templates are file-local, so each of the two keeps the copies it compiled.
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/Types.h"

#include <cstring>
#include <type_traits>

namespace tensor::kernels {

struct CopyKernels {
  int64_t srcSize, dstSize; // bytes per element
  void (*rows)(const void*, int64_t, void*, int64_t, int64_t, int64_t, int64_t, int64_t);
  void (*tile)(const void*, int64_t, void*, int64_t, int64_t, int64_t, int64_t, int64_t);
};

// Pairs whose conversion keeps every bit (a dtype to itself, between the signed and unsigned
// integers of one width, bool to a byte) copy as unsigned integers of the width.
constexpr bool keepsBits(Dtype s, Dtype d) {
  if (s == d) return true;
  if (s == Dtype::bool_) return isInteger(d) && dtypeSize(d) == 1;
  return isInteger(s) && isInteger(d) && dtypeSize(s) == dtypeSize(d);
}

/// The kernels of a pair of element types that Copy.cpp does not compile (CopyOtherTypes.cpp).
CopyKernels copyKernelsOtherTypes(Dtype s, Dtype d);

namespace {

// n contiguous values from s to d in bulk (a plain copy, or a vector conversion between float32
// and a 16-bit float); false when the pair of types has no bulk path.
template <typename S, typename D> bool copyContiguous(const S* s, D* d, int64_t n) {
  if constexpr (std::is_same_v<S, D>) std::memcpy(d, s, size_t(n) * sizeof(S));
  else if constexpr (std::is_same_v<S, Half> && std::is_same_v<D, float>) halfToFloatN(s, d, n);
  else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, Half>) floatToHalfN(s, d, n);
  else if constexpr (std::is_same_v<S, BFloat16> && std::is_same_v<D, float>) bfloat16ToFloatN(s, d, n);
  else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, BFloat16>) floatToBfloat16N(s, d, n);
  else return false;
  return true;
}

// Only these two loops depend on the pair of types; the walk over the shape around them
// (copyWith) is shared by all pairs.
//
// `rows` rows of n values, read and written with element strides ss and ds, the rows rs and rd
// elements apart.
template <typename S, typename D>
void convertRows(const void* vs, int64_t ss, void* vd, int64_t ds, int64_t n, int64_t rows,
                 int64_t rs, int64_t rd) {
  for (int64_t r = 0; r < rows; ++r) {
    const S* s = static_cast<const S*>(vs) + r * rs;
    D* d = static_cast<D*>(vd) + r * rd;
    if (ss == 1 && ds == 1) {
      if (copyContiguous(s, d, n)) continue;
      for (int64_t i = 0; i < n; ++i) d[i] = convert<D>(s[i]);
    } else {
      for (int64_t i = 0; i < n; ++i) d[i * ds] = convert<D>(s[i * ss]);
    }
  }
}

// A tile of a transpose: rows [r0, r1) by columns [c0, c1), the source's rows contiguous and
// its columns sInner apart, the destination's columns contiguous and its rows dRow apart.
template <typename S, typename D>
void convertTile(const void* vs, int64_t sInner, void* vd, int64_t dRow, int64_t r0, int64_t r1,
                 int64_t c0, int64_t c1) {
  const S* s0 = static_cast<const S*>(vs);
  D* d0 = static_cast<D*>(vd);
  for (int64_t r = r0; r < r1; ++r)
    for (int64_t c = c0; c < c1; ++c) d0[r * dRow + c] = convert<D>(s0[r + c * sInner]);
}

template <typename S, typename D> constexpr CopyKernels copyKernels() {
  return {int64_t(sizeof(S)), int64_t(sizeof(D)), &convertRows<S, D>, &convertTile<S, D>};
}

} // namespace
} // namespace tensor::kernels
