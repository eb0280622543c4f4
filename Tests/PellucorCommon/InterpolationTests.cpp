// Bicubic and nearest resampling of [B, C, H, W] arrays: identity at scale 1, smooth ramps kept,
// antialiasing only when shrinking, corner alignment, output sizes, dtypes and refused requests.
#include "PellucorCommon/Models/Interpolation.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;

float maxAbsDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::subtract(tensor::asType(a, tensor::float32), tensor::asType(b, tensor::float32))))
      .item<float>();
}

/// [1, 1, h, w] with value column index (a ramp along the width).
Array ramp(int64_t h, int64_t w) {
  std::vector<float> v;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) v.push_back(float(x));
  return Array(v, {1, 1, h, w});
}

TEST(Interpolation, BicubicKeepsImagesAtScaleOneAndRampsWhenEnlarging) {
  tensor::random::seed(7);
  Array x = tensor::random::normal({2, 3, 5, 6});
  EXPECT_LT(maxAbsDiff(bicubicInterpolate(x, InterpolationSize{5, 6}, std::nullopt), x), 1e-6f);
  // A ramp doubled in width keeps its slope (½ per output pixel) away from the edges.
  Array wide = bicubicInterpolate(ramp(4, 8), InterpolationSize{4, 16}, std::nullopt);
  auto v = wide.toVector<float>();
  for (int64_t col = 3; col < 10; ++col) EXPECT_NEAR(v[size_t(col + 1)] - v[size_t(col)], 0.5f, 1e-4f) << col;
  // Corner alignment maps the first and last pixels onto each other.
  auto aligned = bicubicInterpolate(ramp(4, 8), InterpolationSize{4, 15}, std::nullopt, true).toVector<float>();
  EXPECT_NEAR(aligned[0], 0.0f, 1e-5f);
  EXPECT_NEAR(aligned[14], 7.0f, 1e-5f);
  EXPECT_NEAR(aligned[7], 3.5f, 1e-4f);
  // With a one-pixel output side corner alignment falls back to pixel centres.
  auto single = bicubicInterpolate(ramp(4, 8), InterpolationSize{4, 1}, std::nullopt, true).toVector<float>();
  EXPECT_TRUE(std::isfinite(single[0]));
}

TEST(Interpolation, AntialiasingAppliesOnlyWhenShrinking) {
  tensor::random::seed(8);
  Array x = tensor::random::normal({1, 3, 16, 16});
  EXPECT_EQ(maxAbsDiff(bicubicInterpolate(x, InterpolationSize{32, 32}, std::nullopt, false, true),
                       bicubicInterpolate(x, InterpolationSize{32, 32}, std::nullopt, false, false)),
            0.0f);
  Array smooth = bicubicInterpolate(x, InterpolationSize{8, 8}, std::nullopt, false, true);
  Array sharp = bicubicInterpolate(x, InterpolationSize{8, 8}, std::nullopt, false, false);
  EXPECT_GT(maxAbsDiff(smooth, sharp), 1e-2f);
  // The wider filter averages more pixels: less variance than plain sampling.
  EXPECT_LT(tensor::mean(tensor::square(smooth)).item<float>(), tensor::mean(tensor::square(sharp)).item<float>());
  // Weights are renormalised at the edges: a constant stays constant.
  Array constant = tensor::full({1, 1, 16, 16}, Array(3.0f));
  EXPECT_LT(maxAbsDiff(bicubicInterpolate(constant, InterpolationSize{8, 8}, std::nullopt, false, true),
                       tensor::full({1, 1, 8, 8}, Array(3.0f))),
            1e-5f);
}

TEST(Interpolation, OutputSizesDtypesAndNearestSampling) {
  Array x = tensor::zeros({1, 2, 7, 4});
  EXPECT_EQ(bicubicInterpolate(x, std::nullopt, InterpolationScale{1.5f, 2.0f}).shape(), (tensor::Shape{1, 2, 10, 8}));
  EXPECT_EQ(nearestInterpolate(x, 0.5f).shape(), (tensor::Shape{1, 2, 3, 2}));
  // The scaled side is the single-precision product truncated: 0.7f · 10 and 0.9f · 10 are 7 and
  // 9 in float32 (as PyTorch sizes them), though the exact products fall just below.
  Array ten = tensor::zeros({1, 1, 10, 10});
  EXPECT_EQ(bicubicInterpolate(ten, std::nullopt, InterpolationScale{0.7f, 0.9f}).shape(), (tensor::Shape{1, 1, 7, 9}));
  EXPECT_EQ(nearestInterpolate(ten, 0.7f).shape(), (tensor::Shape{1, 1, 7, 7}));
  Array half = tensor::asType(ramp(2, 5), tensor::bfloat16);
  EXPECT_EQ(bicubicInterpolate(half, 2.0f).dtype(), tensor::bfloat16);
  // Width 5 to 2 reads columns 0 and 2; enlarging repeats pixels.
  EXPECT_EQ(nearestInterpolate(ramp(1, 5), InterpolationSize{1, 2}, std::nullopt).toVector<float>(),
            (std::vector<float>{0, 2}));
  EXPECT_EQ(nearestInterpolate(ramp(1, 2), InterpolationSize{1, 4}, std::nullopt).toVector<float>(),
            (std::vector<float>{0, 0, 1, 1}));
}

TEST(Interpolation, RefusedRequests) {
  Array x = tensor::zeros({1, 1, 4, 4});
  try {
    bicubicInterpolate(x, std::nullopt, std::nullopt);
    ADD_FAILURE() << "nothing thrown";
  } catch (const InterpolationError& e) {
    EXPECT_STREQ(e.what(), "Either size or scaleFactor must be specified");
  }
  EXPECT_THROW(nearestInterpolate(tensor::zeros({4, 4}), 2.0f), InterpolationError);
  EXPECT_THROW(bicubicInterpolate(x, std::nanf("")), InterpolationError);
  EXPECT_THROW(bicubicInterpolate(x, 1e12f), InterpolationError);
  EXPECT_THROW(nearestInterpolate(x, InterpolationSize{-1, 2}, std::nullopt), InterpolationError);
  EXPECT_THROW(nearestInterpolate(tensor::zeros({1, 1, 0, 4}), InterpolationSize{2, 2}, std::nullopt), InterpolationError);
}

} // namespace
} // namespace pellucor
