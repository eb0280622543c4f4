#pragma once
// Resampling of [batch, channels, height, width] arrays inside a model (vision towers resizing
// feature maps or position-embedding grids): bicubic or bilinear, optionally antialiased when
// shrinking, and nearest neighbour. Arithmetic runs in float32; the result takes the input's dtype.
#include "Tensor/Array.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

namespace pellucor {

/// A request the resampling cannot serve; what() names the fault.
class InterpolationError : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

using InterpolationSize = std::pair<int64_t, int64_t>;   // (height, width)
using InterpolationScale = std::pair<float, float>;      // (height, width)

/// Bicubic resampling (cubic convolution, a = −0.5) to `size`, else by `scaleFactor` (output
/// side = scale · side, truncated). `alignCorners` maps corner pixels onto each other (when both
/// output sides exceed 1), otherwise pixel centres are aligned. `antialias` widens the filter by
/// 1 / scale along each shrunk axis. Edge windows are renormalised by their weight sum.
/// Throws InterpolationError "Either size or scaleFactor must be specified" when neither is
/// given, and for an input that is not 4-D or an output size that is negative or not finite.
tensor::Array bicubicInterpolate(const tensor::Array& x, std::optional<InterpolationSize> size,
                                 std::optional<InterpolationScale> scaleFactor, bool alignCorners = false,
                                 bool antialias = false);
tensor::Array bicubicInterpolate(const tensor::Array& x, float scaleFactor, bool alignCorners = false,
                                 bool antialias = false);

/// Bilinear resampling to `size` with pixel centres aligned; `antialias` widens the triangle by
/// 1 / scale along each shrunk axis (PyTorch's interpolate with antialias=True).
tensor::Array bilinearInterpolate(const tensor::Array& x, InterpolationSize size, bool antialias);

/// Nearest-neighbour resampling: output pixel (y, x) reads input (⌊y · H / outH⌋, ⌊x · W / outW⌋).
tensor::Array nearestInterpolate(const tensor::Array& x, std::optional<InterpolationSize> size,
                                 std::optional<InterpolationScale> scaleFactor);
tensor::Array nearestInterpolate(const tensor::Array& x, float scaleFactor);

} // namespace pellucor
