#pragma once
// The dimensions of a gated delta-net (linear-attention) layer: the model's architecture record
// carries one and the kernels are built from it.
#include <cstdint>

namespace skerrow {

struct GDNConfig {
  int64_t numKHeads = 0, numVHeads = 0, keyHeadDim = 0, valueHeadDim = 0, convKernelSize = 0;

  /// 2 × numKHeads × keyHeadDim (query and key channels).
  int64_t qkDim() const { return checkedMul(checkedMul(2, numKHeads), keyHeadDim); }
  /// numVHeads × valueHeadDim.
  int64_t valueDim() const { return checkedMul(numVHeads, valueHeadDim); }
  /// Channels of the convolution: qkDim() + valueDim().
  int64_t convDim() const {
    int64_t r;
    if (__builtin_add_overflow(qkDim(), valueDim(), &r)) __builtin_trap();
    return r;
  }
  /// The in-projection's q/k/v rows; the same count as convDim().
  int64_t qkvDim() const { return convDim(); }
  /// A model without linear-attention layers.
  static GDNConfig none() { return {}; }
  bool operator==(const GDNConfig&) const = default;

private:
  static int64_t checkedMul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) __builtin_trap();
    return r;
  }
};

} // namespace skerrow
