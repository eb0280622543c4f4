#pragma once
// The two micro-kernel families of the vision kernels' packed products, with their packing: float
// panels with one input per step (6 × 16), and bfloat16 pairs with two inputs per 32-bit word
// (8 × 32, AVX-512 BF16). Panels are `steps` deep and `lanes` wide (rows of X or columns of W);
// packing writes one lane, zero past the source's length.
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/Vision/VisionKernelsIsa.h"
#include "Tensor/Dtype.h"

#include <cstdint>

namespace skerrow::kern::vision {

// The float family: panels of float, one input per step.
struct FloatFamily {
  using Packed = float;
  static constexpr int64_t mr = kGemmMR, nr = kGemmNR, depthUnit = 1;
  GemmMicroKernel kernel;
  Bf16ToFloatFn convert;
  // Row `src` (len inputs from k0) into column `lane` of a panel of `lanes` (steps × lanes).
  void packRow(const uint16_t* src, int64_t len, int64_t steps, Packed* panel, int64_t lane, int64_t lanes,
               float* tmp) const {
    if (!src) {
      for (int64_t p = 0; p < steps; ++p) panel[p * lanes + lane] = 0.0f;
      return;
    }
    convert(src, tmp, len);
    int64_t p = 0;
    for (; p < len; ++p) panel[p * lanes + lane] = tmp[p];
    for (; p < steps; ++p) panel[p * lanes + lane] = 0.0f;
  }
  // Float row into a panel column.
  void packFloat(const float* src, int64_t len, int64_t steps, Packed* panel, int64_t lane, int64_t lanes,
                 float*) const {
    int64_t p = 0;
    for (; p < len; ++p) panel[p * lanes + lane] = src[p];
    for (; p < steps; ++p) panel[p * lanes + lane] = 0.0f;
  }
  void run(int64_t steps, const Packed* a, const Packed* b, float* c, int64_t ldc, bool accumulate) const {
    kernel(steps, a, b, c, ldc, accumulate);
  }
};

// The bfloat16 pair family: each word holds two consecutive inputs.
struct PairFamily {
  using Packed = uint32_t;
  static constexpr int64_t mr = kGemmPairMR, nr = kGemmPairNR, depthUnit = 2;
  GemmPairKernel kernel;
  FloatToBf16Fn round;
  void packRow(const uint16_t* src, int64_t len, int64_t steps, Packed* panel, int64_t lane, int64_t lanes,
               float*) const {
    if (!src) {
      for (int64_t p = 0; p < steps; ++p) panel[p * lanes + lane] = 0;
      return;
    }
    int64_t p = 0;
    for (; 2 * p + 1 < len; ++p) panel[p * lanes + lane] = uint32_t(src[2 * p]) | (uint32_t(src[2 * p + 1]) << 16);
    if (2 * p < len) panel[p * lanes + lane] = uint32_t(src[2 * p]), ++p;
    for (; p < steps; ++p) panel[p * lanes + lane] = 0;
  }
  // Float row rounded to bfloat16 pairs (`scratch` holds at least len floats).
  void packFloat(const float* src, int64_t len, int64_t steps, Packed* panel, int64_t lane, int64_t lanes,
                 float* scratch) const {
    auto* halves = reinterpret_cast<uint16_t*>(scratch);
    round(src, halves, len);
    if (len % 2) halves[len] = 0;
    int64_t p = 0;
    for (; 2 * p < len; ++p) panel[p * lanes + lane] = uint32_t(halves[2 * p]) | (uint32_t(halves[2 * p + 1]) << 16);
    for (; p < steps; ++p) panel[p * lanes + lane] = 0;
  }
  void run(int64_t steps, const Packed* a, const Packed* b, float* c, int64_t ldc, bool accumulate) const {
    kernel(steps, a, b, c, ldc, accumulate);
  }
};

} // namespace skerrow::kern::vision
