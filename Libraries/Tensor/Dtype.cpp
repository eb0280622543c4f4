/*
 * Names element types, finds the common type of two operands and gives the finite range of the
 * floating types. Promotion settles equal types, bool, complex and floating types in that order
 * before it weighs integer widths.
 */
#include "Tensor/Dtype.h"

#include <limits>

namespace tensor {

const char* dtypeName(Dtype t) {
  // Indexed by the enum's value, so the order must match Dtype exactly.
  static const char* names[] = {"bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16",
                                "int32", "int64", "float16", "bfloat16", "float32", "float64",
                                "complex64"};
  return names[static_cast<int>(t)];
}

namespace {
int intBits(Dtype t) { return int(dtypeSize(t)) * 8; }
Dtype signedOfBits(int bits) {
  switch (bits) {
  case 8: return Dtype::int8;
  case 16: return Dtype::int16;
  case 32: return Dtype::int32;
  default: return Dtype::int64;
  }
}
} // namespace

Dtype promoteTypes(Dtype a, Dtype b) {
  if (a == b) return a;
  if (a == Dtype::bool_) return b;
  if (b == Dtype::bool_) return a;
  if (isComplex(a) || isComplex(b)) return Dtype::complex64;
  if (isFloating(a) || isFloating(b)) {
    if (!isFloating(a)) return b;
    if (!isFloating(b)) return a;
    if ((a == Dtype::float16 && b == Dtype::bfloat16) || (a == Dtype::bfloat16 && b == Dtype::float16))
      return Dtype::float32;
    // Relies on the enum listing wider floating types later.
    return a > b ? a : b;
  }
  // Both integers.
  if (isUnsigned(a) == isUnsigned(b)) return intBits(a) >= intBits(b) ? a : b;
  // Mixed signs need a signed type that holds both: uint8 with int32 gives int32, uint32 with int8
  // gives int64. Nothing holds uint64, hence float32.
  Dtype u = isUnsigned(a) ? a : b, s = isUnsigned(a) ? b : a;
  if (intBits(s) > intBits(u)) return s;
  if (intBits(u) == 64) return Dtype::float32;
  return signedOfBits(intBits(u) * 2);
}

double finfoMax(Dtype t) {
  switch (t) {
  case Dtype::float16: return 65504.0;
  case Dtype::bfloat16: return 3.3895313892515355e38;
  case Dtype::float64: return std::numeric_limits<double>::max();
  default: return std::numeric_limits<float>::max();
  }
}
double finfoMin(Dtype t) { return -finfoMax(t); }

} // namespace tensor
