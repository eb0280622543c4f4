/*
 * Each public call turns its request into a Plan (input shape, output sides, scales), copies the
 * input into a flat float32 vector and hands a per-pixel function to resample, which runs it over
 * the output rows in parallel and restores the dtype. Bicubic and bilinear share filtered and
 * differ in kernel and half-width; nearest brings its own pixel function. The pixel functions only
 * read captured data and every call fills its own output element, so the rows need no locking.
 */
#include "PellucorCommon/Models/Interpolation.h"

#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace pellucor {

using tensor::Array;

namespace {

/// Output elements one resampling may produce (a corrupt scale must not ask for terabytes).
constexpr int64_t maximumOutputElements = int64_t(1) << 34;

struct Plan {
  int64_t b, c, h, w, outH, outW;
  float scaleH = 1.0f, scaleW = 1.0f;
};

/// The side a scale gives: the single-precision product, truncated (0.7f · 10 is 7 in float32,
/// though the exact product of those two numbers lies just below it).
int64_t scaledSide(int64_t side, float scale) {
  const float value = scale * float(side);
  // Checked before the cast, because converting a NaN or out-of-range float to an integer is
  // undefined. The limit is compared in double since 2147483647 has no float32 form: as a float it
  // would round to 2147483648 and let that value pass.
  if (!std::isfinite(value) || value < 0.0f || double(value) > double(std::numeric_limits<int32_t>::max()))
    throw InterpolationError("Interpolation output size " + std::to_string(value) + " is out of range");
  return int64_t(value);
}

Plan makePlan(const Array& x, const std::optional<InterpolationSize>& size,
              const std::optional<InterpolationScale>& scaleFactor) {
  if (x.ndim() != 4)
    throw InterpolationError("Interpolation needs a [batch, channels, height, width] array, got " +
                             std::to_string(x.ndim()) + " dimensions");
  Plan p{x.shape(0), x.shape(1), x.shape(2), x.shape(3), 0, 0};
  // An explicit size wins when both are given; the scales are then derived from the sides and
  // serve only to widen the antialias filter.
  if (size) {
    p.outH = size->first;
    p.outW = size->second;
    if (p.outH < 0 || p.outW < 0) throw InterpolationError("Interpolation output size must not be negative");
    p.scaleH = float(p.outH) / float(p.h);
    p.scaleW = float(p.outW) / float(p.w);
  } else if (scaleFactor) {
    p.scaleH = scaleFactor->first;
    p.scaleW = scaleFactor->second;
    p.outH = scaledSide(p.h, p.scaleH);
    p.outW = scaledSide(p.w, p.scaleW);
  } else {
    throw InterpolationError("Either size or scaleFactor must be specified");
  }
  // An empty input plane is accepted as long as the output is empty too, because then no pixel is
  // ever computed.
  if ((p.h == 0 || p.w == 0) && p.outH > 0 && p.outW > 0)
    throw InterpolationError("Interpolation cannot fill an output from an empty input plane");
  int64_t elements = 0;
  if (__builtin_mul_overflow(p.b * p.c, p.outH * p.outW, &elements) || elements > maximumOutputElements)
    throw InterpolationError("Interpolation output of " + std::to_string(p.outH) + " × " + std::to_string(p.outW) +
                             " per channel is too large");
  return p;
}

/// Runs `pixel(plane, y, x)` → value over every output element and builds the result.
template <typename Pixel>
Array resample(const Array& x, const Plan& p, Pixel pixel) {
  std::vector<float> out(size_t(p.b * p.c * p.outH * p.outW));
  const int64_t rows = p.b * p.c * p.outH;
  tensor::parallelFor(rows, 16, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      // Rows are numbered through all planes: with outH = 4, row 9 is plane 2, y 1. The max keeps
      // the divisor at 1 or more.
      const int64_t plane = row / std::max<int64_t>(p.outH, 1), y = row % std::max<int64_t>(p.outH, 1);
      for (int64_t col = 0; col < p.outW; ++col) out[size_t(row * p.outW + col)] = pixel(plane, y, col);
    }
  });
  Array result(out, {p.b, p.c, p.outH, p.outW});
  return x.dtype() == tensor::float32 ? result : tensor::asType(result, x.dtype());
}

std::vector<float> planes(const Array& x) { return tensor::asType(x, tensor::float32).toVector<float>(); }

// The weight is 1 at distance 0 and 0 at distances 1 and 2, so a sample that falls exactly on an
// input pixel returns it. Between 1 and 2 it is negative (-0.0625 at 1.5), so results can
// overshoot the input's range.
float cubicWeight(float t) {
  constexpr float a = -0.5f;
  t = std::fabs(t);
  if (t <= 1.0f) return ((a + 2.0f) * t - (a + 3.0f)) * t * t + 1.0f;
  if (t < 2.0f) return ((a * t - 5.0f * a) * t + 8.0f * a) * t - 4.0f * a;
  return 0.0f;
}

float triangleWeight(float t) {
  t = std::fabs(t);
  return t < 1.0f ? 1.0f - t : 0.0f;
}

/// Separable resampling with `kernel` of half-width `support` (in input pixels at scale 1).
Array filtered(const Array& x, const std::optional<InterpolationSize>& size,
               const std::optional<InterpolationScale>& scaleFactor, bool alignCorners, bool antialias,
               float (*kernel)(float), float support) {
  const Plan p = makePlan(x, size, scaleFactor);
  const std::vector<float> input = planes(x);
  // One shrunk axis switches antialiasing on, but the other keeps a filter of 1. Scales (0.5, 2)
  // with the cubic kernel give supportH 4 and supportW 2.
  const bool useAntialias = antialias && std::min(p.scaleH, p.scaleW) < 1.0f;
  const float filterH = antialias && p.scaleH < 1.0f ? 1.0f / p.scaleH : 1.0f;
  const float filterW = antialias && p.scaleW < 1.0f ? 1.0f / p.scaleW : 1.0f;
  const float supportH = useAntialias ? support * filterH : support;
  const float supportW = useAntialias ? support * filterW : support;
  // Both sides must exceed 1 because the corner formula divides by outSide - 1; otherwise both
  // axes use pixel centres.
  const bool corners = alignCorners && p.outW > 1 && p.outH > 1;
  // Positions follow the real sides, not the requested scale, which truncation may have changed.
  // From 4 pixels to 2, centres land on 0.5 and 2.5, corners on 0 and 3.
  auto source = [&](int64_t out, int64_t outSide, int64_t inSide) {
    if (corners) return float(out) * float(inSide - 1) / float(outSide - 1);
    return (float(out) + 0.5f) / float(outSide) * float(inSide) - 0.5f;
  };
  auto weight = [&](float t, float filter) { return useAntialias ? kernel(t / filter) : kernel(t); };
  return resample(x, p, [&](int64_t plane, int64_t yOut, int64_t xOut) {
    const float yIn = source(yOut, p.outH, p.h), xIn = source(xOut, p.outW, p.w);
    // The half-open window takes the integers above yIn - supportH up to yIn + supportH. For yIn
    // 0.5 and support 2 that is -1 to 2, clamped to rows 0 to 2.
    const int64_t y0 = std::clamp<int64_t>(int64_t(std::floor(yIn - supportH)) + 1, 0, p.h);
    const int64_t y1 = std::clamp<int64_t>(int64_t(std::floor(yIn + supportH)) + 1, 0, p.h);
    const int64_t x0 = std::clamp<int64_t>(int64_t(std::floor(xIn - supportW)) + 1, 0, p.w);
    const int64_t x1 = std::clamp<int64_t>(int64_t(std::floor(xIn + supportW)) + 1, 0, p.w);
    const float* base = input.data() + plane * p.h * p.w;
    float sum = 0.0f, weights = 0.0f;
    for (int64_t yy = y0; yy < y1; ++yy) {
      const float wy = weight(float(yy) - yIn, filterH);
      for (int64_t xx = x0; xx < x1; ++xx) {
        const float w = wy * weight(float(xx) - xIn, filterW);
        sum += base[yy * p.w + xx] * w;
        weights += w;
      }
    }
    // Dividing makes up for taps cut off at an edge: bilinear from 2 to 4 puts output 0 at -0.25,
    // where only pixel 0 remains with weight 0.75. A sum near zero is not used as a divisor.
    return weights > 1e-8f ? sum / weights : sum;
  });
}

} // namespace

Array bicubicInterpolate(const Array& x, std::optional<InterpolationSize> size,
                         std::optional<InterpolationScale> scaleFactor, bool alignCorners, bool antialias) {
  return filtered(x, size, scaleFactor, alignCorners, antialias, cubicWeight, 2.0f);
}

Array bilinearInterpolate(const Array& x, InterpolationSize size, bool antialias) {
  return filtered(x, size, std::nullopt, false, antialias, triangleWeight, 1.0f);
}

Array bicubicInterpolate(const Array& x, float scaleFactor, bool alignCorners, bool antialias) {
  return bicubicInterpolate(x, std::nullopt, InterpolationScale{scaleFactor, scaleFactor}, alignCorners, antialias);
}

Array nearestInterpolate(const Array& x, std::optional<InterpolationSize> size,
                         std::optional<InterpolationScale> scaleFactor) {
  const Plan p = makePlan(x, size, scaleFactor);
  const std::vector<float> input = planes(x);
  // The step comes from the truncated output side; 4 rows to 2 gives step 2 and reads rows 0 and
  // 2.
  const float stepH = float(p.h) / float(std::max<int64_t>(p.outH, 1));
  const float stepW = float(p.w) / float(std::max<int64_t>(p.outW, 1));
  return resample(x, p, [&](int64_t plane, int64_t yOut, int64_t xOut) {
    // The clamp catches a float product that rounds up to the input side. Its upper bound is never
    // below 0 here, since makePlan refused to fill an output from an empty plane.
    const int64_t yIn = std::clamp<int64_t>(int64_t(std::floor(float(yOut) * stepH)), 0, p.h - 1);
    const int64_t xIn = std::clamp<int64_t>(int64_t(std::floor(float(xOut) * stepW)), 0, p.w - 1);
    return input[size_t(plane * p.h * p.w + yIn * p.w + xIn)];
  });
}

Array nearestInterpolate(const Array& x, float scaleFactor) {
  return nearestInterpolate(x, std::nullopt, InterpolationScale{scaleFactor, scaleFactor});
}

} // namespace pellucor
