#pragma once
// Convolutions over channels-last arrays.
//
//   input  [N, ..spatial.., C]                 (1-D: [N, L, C], 2-D: [N, H, W, C], 3-D: [N, D, H, W, C])
//   weight [O, ..kernel.., C / groups]
//   output [N, ..spatial out.., O]
//
// Each output channel o of group o / (O / groups) sees the input channels of that group.
// Inputs of any floating dtype are computed in float32; the result has the promoted dtype of
// input and weight. No bias: layers add theirs.
#include "Tensor/Array.h"

#include <vector>

namespace tensor {

/// One integer for every spatial axis, or one per axis: `2` or `{2, 1}`.
struct IntOrPair {
  int64_t first, second;
  IntOrPair(int64_t v) : first(v), second(v) {} // NOLINT: implicit by design
  IntOrPair(int64_t a, int64_t b) : first(a), second(b) {}
};
struct IntOrTriple {
  int64_t first, second, third;
  IntOrTriple(int64_t v) : first(v), second(v), third(v) {} // NOLINT: implicit by design
  IntOrTriple(int64_t a, int64_t b, int64_t c) : first(a), second(b), third(c) {}
};

/// 1-D convolution with symmetric zero padding.
Array conv1d(const Array& input, const Array& weight, int64_t stride = 1, int64_t padding = 0,
             int64_t dilation = 1, int64_t groups = 1);
/// 2-D convolution; stride, padding and dilation per (height, width).
Array conv2d(const Array& input, const Array& weight, IntOrPair stride = 1, IntOrPair padding = 0,
             IntOrPair dilation = 1, int64_t groups = 1);
/// 3-D convolution; stride, padding and dilation per (depth, height, width).
Array conv3d(const Array& input, const Array& weight, IntOrTriple stride = 1, IntOrTriple padding = 0,
             IntOrTriple dilation = 1, int64_t groups = 1);

/// The general form: per spatial axis a stride, padding before and after, a kernel dilation
/// and an input dilation (zeros inserted between input samples); `flip` mirrors the kernel.
/// Empty vectors mean 1 (strides, dilations) or 0 (paddings) on every axis.
Array convGeneral(const Array& input, const Array& weight, std::vector<int64_t> stride,
                  std::vector<int64_t> paddingLow, std::vector<int64_t> paddingHigh,
                  std::vector<int64_t> kernelDilation = {}, std::vector<int64_t> inputDilation = {},
                  int64_t groups = 1, bool flip = false);

/// Transposed convolutions (the gradient of the convolution with respect to its input): the
/// output grows by `stride`. Weight [O, ..kernel.., C / groups]. `outputPadding` adds that
/// many rows at the end of each axis (less than the stride or the dilation).
Array convTranspose1d(const Array& input, const Array& weight, int64_t stride = 1, int64_t padding = 0,
                      int64_t dilation = 1, int64_t outputPadding = 0, int64_t groups = 1);
Array convTranspose2d(const Array& input, const Array& weight, IntOrPair stride = 1, IntOrPair padding = 0,
                      IntOrPair dilation = 1, IntOrPair outputPadding = 0, int64_t groups = 1);
Array convTranspose3d(const Array& input, const Array& weight, IntOrTriple stride = 1, IntOrTriple padding = 0,
                      IntOrTriple dilation = 1, IntOrTriple outputPadding = 0, int64_t groups = 1);

} // namespace tensor
