/*
 * Resizes, crops, pads, recolours and normalises float images and finally lays them out as a
 * planar tensor. Resizing is separable: axisTaps works out the weights of one axis, and a
 * horizontal and a vertical pass apply them, optionally rounding to bytes after each pass and
 * sending source values through a tone curve in the first. An image may carry a lazy extent that
 * differs from its stored pixels; cropping, padding and tensor conversion call materialized to
 * settle it, while the resamplers go straight from the stored pixels to the target. Colour space
 * is not tracked, so callers must apply the tone curves in the right order.
 */
#include "PellucorVLM/MediaProcessing.h"

#include "PellucorCommon/UserInput/UserInputError.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace pellucor::MediaProcessing {

namespace {

/// A whole-pixel side of an extent: rounded half away from zero, refused when not finite, not
/// positive or too large.
std::int64_t pixelSide(double side) {
  // NaN and oversized values are turned away before the cast to an integer, which is undefined for
  // them. A side of 0.5 rounds to 1 and passes, while 0.4 rounds to 0 and is refused below.
  if (!std::isfinite(side) || side > double(Bitmap::maximumPixels))
    throw VLMError::imageProcessingFailure("The image size is not finite or too large.");
  const auto rounded = std::int64_t(std::round(side));
  if (rounded < 1) throw VLMError::imageProcessingFailure("The image is empty.");
  return rounded;
}

void checkPixelCount(std::int64_t width, std::int64_t height) {
  // The division avoids overflowing the product. The height must be at least 1, which the callers
  // ensure beforehand.
  if (width > Bitmap::maximumPixels / height)
    throw VLMError::imageProcessingFailure("The image has more pixels than can be processed.");
}

// Calls `f` with a value and its channel, 0 to 2; the index i % 3 holds because each chunk starts
// on a whole pixel. Chunks may run on several threads, so `f` must not change shared state. The
// extent is put back at the end because the constructor resets it to the pixel size.
template <typename F> MediaImage mapPixels(const MediaImage& image, F&& f) {
  std::vector<float> out(image.pixels().size());
  const auto& in = image.pixels();
  const auto pixels = std::int64_t(in.size() / 3);
  tensor::parallelFor(pixels, 4096, [&](int64_t begin, int64_t end) {
    for (size_t i = size_t(begin) * 3; i < size_t(end) * 3; ++i) out[i] = f(in[i], i % 3);
  });
  return MediaImage(image.pixelWidth(), image.pixelHeight(), std::move(out)).withExtent(image.extent());
}

// ---- Separable resampling ----------------------------------------------------------------------

double cubic(double x) { // Catmull-Rom (a = -0.5)
  // The weight is 1 at distance 0 and 0 at 1 and 2. Halfway between two pixels the near ones get
  // 0.5625 and the far ones -0.0625, which sums to 1; the negative weights can push results
  // outside the input range.
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < 2) return (((x - 5) * x + 8) * x - 4) * a;
  return 0;
}

double sinc(double x) {
  // The limit at zero, where the formula below would divide 0 by 0.
  if (x == 0) return 1;
  x *= 3.14159265358979323846;
  return std::sin(x) / x;
}

double triangle(double x) {
  x = std::fabs(x);
  return x < 1 ? 1 - x : 0;
}

// A sinc faded out by a three times wider sinc, which reaches zero at distance 3, so cutting it
// off there leaves no jump.
double lanczos3(double x) { return (x > -3 && x < 3) ? sinc(x) * sinc(x / 3) : 0; }

// The weights of output i start at i * width, and only the first count[i] of them are used; the
// rest of the slot stays zero.
struct Taps {
  std::vector<std::int64_t> first; // first source index per output
  std::vector<std::int64_t> count;
  std::vector<float> weights;      // `width` weights per output
  std::int64_t width = 0;
};

// Weights of one axis: output i samples around (i + 0.5) · in / out; when shrinking the kernel is
// stretched by the scale so that it averages every source pixel. Taps past the edges are dropped
// and the rest renormalised.
Taps axisTaps(std::int64_t in, std::int64_t out, double (*kernel)(double), double support) {
  // For 4 pixels to 2 with the triangle kernel, scale and stretch are 2 and reach is 2. Output 0
  // has its center at 1 and covers sources 0 to 2 with raw weights 0.75, 0.75 and 0.25; divided by
  // their sum 1.75 they become about 0.43, 0.43 and 0.14. When enlarging, stretch stays 1 so the
  // kernel keeps its own width.
  const double scale = double(in) / double(out);
  const double stretch = std::max(scale, 1.0);
  const double reach = support * stretch;
  Taps taps;
  taps.width = std::int64_t(std::ceil(reach)) * 2 + 1;
  taps.first.resize(size_t(out));
  taps.count.resize(size_t(out));
  taps.weights.assign(size_t(out * taps.width), 0.0f);
  for (std::int64_t i = 0; i < out; ++i) {
    const double center = (double(i) + 0.5) * scale;
    std::int64_t lo = std::max<std::int64_t>(0, std::int64_t(std::floor(center - reach + 0.5)));
    std::int64_t hi = std::min<std::int64_t>(in, std::int64_t(std::floor(center + reach + 0.5)));
    // Keeps the tap count within the slot, so that writing the weights cannot spill into those of
    // the next output.
    hi = std::min(hi, lo + taps.width);
    double total = 0;
    std::vector<double> w(size_t(std::max<std::int64_t>(hi - lo, 0)));
    for (std::int64_t j = lo; j < hi; ++j) {
      w[size_t(j - lo)] = kernel((double(j) + 0.5 - center) / stretch);
      total += w[size_t(j - lo)];
    }
    // Dividing by a zero sum would give non-finite weights, so a single tap of weight 1 takes
    // over, clamped to a valid source index.
    if (total == 0) { // degenerate: nearest pixel
      lo = std::clamp<std::int64_t>(std::int64_t(center), 0, in - 1);
      hi = lo + 1;
      w.assign(1, 1.0);
      total = 1;
    }
    taps.first[size_t(i)] = lo;
    taps.count[size_t(i)] = hi - lo;
    // Dividing by the sum keeps a flat area at its level even where taps were dropped at an edge.
    for (std::int64_t j = 0; j < hi - lo; ++j) taps.weights[size_t(i * taps.width + j)] = float(w[size_t(j)] / total);
  }
  return taps;
}

// The source values as they are, or through a per-value curve taken as they are read, so that a
// picture need not be mapped whole before it is resampled.
struct Unmapped {
  float operator()(float v) const { return v; }
};

// One pass along rows: `h` rows of `inW` pixels to rows of `taps.first.size()` pixels.
template <class Round, class Map = Unmapped>
std::vector<float> horizontalPass(const std::vector<float>& src, std::int64_t inW, std::int64_t h, const Taps& taps,
                                  Round round, Map map = {}) {
  constexpr bool mapped = !std::is_same_v<Map, Unmapped>;
  const auto outW = std::int64_t(taps.first.size());
  std::vector<float> out(size_t(outW * h * 3));
  tensor::parallelFor(h, 16, [&](int64_t begin, int64_t end) {
    // Allocated inside the chunk so that threads do not share it. Mapping the row once up front
    // spares running the curve again for each tap that reads the same value.
    std::vector<float> line(mapped ? size_t(inW * 3) : 0); // one source row through the curve
    for (int64_t y = begin; y < end; ++y) {
      const float* source = &src[size_t(y * inW * 3)];
      if constexpr (mapped) {
        for (size_t i = 0; i < line.size(); ++i) line[i] = map(source[i]);
        source = line.data();
      }
      for (int64_t x = 0; x < outW; ++x) {
        float acc[3] = {0, 0, 0};
        const float* w = &taps.weights[size_t(x * taps.width)];
        const float* row = source + taps.first[size_t(x)] * 3;
        for (int64_t k = 0; k < taps.count[size_t(x)]; ++k)
          for (int c = 0; c < 3; ++c) acc[c] += w[k] * row[k * 3 + c];
        for (int c = 0; c < 3; ++c) out[size_t((y * outW + x) * 3 + c)] = round(acc[c]);
      }
    }
  });
  return out;
}

// One pass along columns: rows of `w` pixels to `taps.first.size()` rows.
template <class Round, class Map = Unmapped>
std::vector<float> verticalPass(const std::vector<float>& src, std::int64_t w, const Taps& taps, Round round,
                                Map map = {}) {
  // Adds whole weighted source rows into the output row, which reads memory in order. The sums
  // rely on the buffer starting at zero, and rounding waits until the last tap is in. Here the map
  // runs again for each output row that uses a source row.
  const auto outH = std::int64_t(taps.first.size());
  std::vector<float> out(size_t(w * outH * 3));
  tensor::parallelFor(outH, 16, [&](int64_t begin, int64_t end) {
    for (int64_t y = begin; y < end; ++y) {
      const float* weights = &taps.weights[size_t(y * taps.width)];
      const int64_t first = taps.first[size_t(y)];
      float* dst = &out[size_t(y * w * 3)];
      for (int64_t k = 0; k < taps.count[size_t(y)]; ++k) {
        const float* row = &src[size_t((first + k) * w * 3)];
        for (int64_t i = 0; i < w * 3; ++i) dst[i] += weights[k] * map(row[i]);
      }
      for (int64_t i = 0; i < w * 3; ++i) dst[i] = round(dst[i]);
    }
  });
  return out;
}

// Each pass rounds to whole bytes and stays within black and white when `inBytes` names a
// resizer of byte pictures, whose order of passes it follows.
template <class Map = Unmapped>
MediaImage resample(const MediaImage& image, MediaSize target, double (*kernel)(double), double support,
                    std::optional<ByteResizer> inBytes = std::nullopt, Map map = {}) {
  // A cubic overshoot of 1.02 becomes 260.1, rounds to 260, is clamped to 255 and comes back as 1.
  // In the default rounding mode halves go to the even byte, so 126.5 becomes 126. Without a byte
  // resizer the value passes unchanged.
  const auto byte = [inBytes](float v) { return inBytes ? std::clamp(std::nearbyint(v * 255.0f), 0.0f, 255.0f) / 255.0f : v; };
  // The scale comes from the target and the stored pixels; the lazy extent of the input plays no
  // part, so a pending scale is absorbed rather than applied first.
  const std::int64_t outW = pixelSide(target.width), outH = pixelSide(target.height);
  checkPixelCount(outW, outH);
  const std::int64_t inW = image.pixelWidth(), inH = image.pixelHeight();
  if (inW < 1 || inH < 1) throw VLMError::imageProcessingFailure("The image is empty.");
  // No pass runs at equal size, but the map must still be applied. The result's extent is set to
  // the pixel size in both branches, dropping any lazy scale.
  if (outW == inW && outH == inH) {
    if constexpr (std::is_same_v<Map, Unmapped>) return MediaImage(inW, inH, image.pixels());
    else return mapPixels(image, [&map](float v, size_t) { return map(v); }).withExtent({double(inW), double(inH)});
  }
  const Taps horizontal = axisTaps(inW, outW, kernel, support);
  const Taps vertical = axisTaps(inH, outH, kernel, support);
  // For this resizer a picture that grows wider and shorter goes through the vertical pass first:
  // 100 × 4000 to 2000 × 100 then needs 100 × 100 pixels in between instead of 2000 × 4000. In
  // both orders the map goes to the first pass alone, as a second use would apply the curve twice.
  if (inBytes == ByteResizer::pil && outW > inW && outH < inH)
    return MediaImage(outW, outH,
                      horizontalPass(verticalPass(image.pixels(), inW, vertical, byte, map), inW, outH, horizontal, byte));
  // The picture between the passes is outW × inH, which can be larger than both source and target,
  // so it needs its own check.
  checkPixelCount(outW, inH);
  return MediaImage(outW, outH,
                    verticalPass(horizontalPass(image.pixels(), inW, inH, horizontal, byte, map), outW, vertical, byte));
}

/// The image at its extent in whole pixels (a no-op when the extent is the pixel size).
MediaImage materialized(const MediaImage& image) {
  const MediaSize extent = image.extent();
  const std::int64_t w = pixelSide(extent.width), h = pixelSide(extent.height);
  // Matching is judged on the rounded sides, and the extent is then snapped to them: 500 × 400.2
  // over 500 × 400 pixels is not resampled. Otherwise a Lanczos resample brings the pixels to the
  // extent.
  if (w == image.pixelWidth() && h == image.pixelHeight()) return image.withExtent({double(w), double(h)});
  return resampleLanczos(image, {double(w), double(h)});
}

double roundAway(double v) { return std::round(v); }

} // namespace

namespace {

float srgbEncode(float m) { return m <= 0.0031308f ? 12.92f * m : 1.055f * std::pow(m, 1.0f / 2.4f) - 0.055f; }

// The encoding curve over [0, 1] in 8192 steps, read with linear interpolation (error below 2e-5,
// far under one 8-bit step); values outside go through the formula.
constexpr int srgbSteps = 8192;
// The extra last entry repeats the value at 1, because an input of exactly 1 gives index 8192 and
// the interpolation also reads the entry after it.
const std::vector<float>& srgbEncodeTable() {
  static const std::vector<float> table = [] {
    std::vector<float> t(srgbSteps + 2);
    for (int i = 0; i <= srgbSteps; ++i) t[size_t(i)] = srgbEncode(float(double(i) / srgbSteps));
    t[srgbSteps + 1] = t[srgbSteps];
    return t;
  }();
  return table;
}

// One linear value through the encoding curve.
struct SRGBToneCurve {
  // Refers to the static table, which outlives the curve, so looking the table up happens once per
  // curve and not once per value.
  const std::vector<float>& table = srgbEncodeTable();
  float operator()(float v) const {
    // The curve is mirrored for negative values: the magnitude is encoded and the sign put back.
    const float m = std::fabs(v);
    // Written as a negated comparison so that NaN also takes this path and does not reach the
    // integer cast below.
    if (!(m <= 1.0f)) return std::copysign(srgbEncode(m), v);
    const float x = m * srgbSteps;
    // For 0.3 the position is 2457.6, so the result lies 0.6 of the way from entry 2457 to entry
    // 2458.
    const auto i = int(x);
    const float e = table[size_t(i)] + (x - float(i)) * (table[size_t(i) + 1] - table[size_t(i)]);
    return std::copysign(e, v);
  }
};

} // namespace

MediaImage inSRGBToneCurveSpace(const MediaImage& image) {
  const SRGBToneCurve curve;
  return mapPixels(image, [&curve](float v, size_t) { return curve(v); });
}

// The inverse of inSRGBToneCurveSpace, up to the small interpolation error of its table, with
// negative values mirrored in the same way.
MediaImage inLinearToneCurveSpace(const MediaImage& image) {
  return mapPixels(image, [](float v, size_t) {
    const float m = std::fabs(v);
    const float l = m <= 0.04045f ? m / 12.92f : std::pow((m + 0.055f) / 1.055f, 2.4f);
    return std::copysign(l, v);
  });
}

// Rewrites (v - mean) / std as one multiplication and one addition per value. With mean 0.5 and
// std 0.5 the scale is 2 and the bias -1, so 0 to 1 becomes -1 to 1. The entries of `std` must not
// be zero.
MediaImage normalize(const MediaImage& image, const std::array<double, 3>& mean, const std::array<double, 3>& std) {
  float scale[3], bias[3];
  for (int c = 0; c < 3; ++c) {
    scale[c] = float(1.0 / std[size_t(c)]);
    bias[c] = float(-mean[size_t(c)] / std[size_t(c)]);
  }
  return mapPixels(image, [&](float v, size_t c) { return v * scale[c] + bias[c]; });
}

// The smaller ratio wins, so both sides stay within the bounds; it can be above 1 and enlarge. The
// sides of `size` must not be zero.
double bestFitScale(MediaSize size, MediaSize bounds) {
  return std::min(bounds.width / size.width, bounds.height / size.height);
}

// 400 × 300 into 200 × 200 has the ratios 0.5 and 0.667, so the result is 200 × 150.
MediaSize bestFit(MediaSize size, MediaSize bounds) {
  const double s = bestFitScale(size, bounds);
  return {roundAway(size.width * s), roundAway(size.height * s)};
}

// The target's aspect ratio divided by that of the extent: a 200 × 100 image going to 100 × 100
// gives 0.5, and 1 means the shape is kept.
float aspectRatioForResample(const MediaImage& image, MediaSize target) {
  const MediaSize e = image.extent();
  return float((target.width / target.height) * (1.0 / (e.width / e.height)));
}

bool rectSmallerOrEqual(MediaRect rect, MediaSize size) {
  return size.width >= rect.width && size.height >= rect.height;
}

// The size is limited to the rect first, so the crop is not larger than its source. For a rect at
// the origin, 101 wide, and a crop of 50, x is 25.5; rounding to whole pixels is left to the
// caller.
MediaRect centerCrop(MediaRect rect, MediaSize size) {
  const double w = std::min(size.width, rect.width), h = std::min(size.height, rect.height);
  return {(rect.maxX() - w) * 0.5, (rect.maxY() - h) * 0.5, w, h};
}

// The shorter side becomes the edge, whether that shrinks or enlarges: 640 × 480 with 224 gives
// about 298.67 × 224. The fraction is kept and settled when pixels are made.
MediaSize fitIn(MediaSize size, std::int64_t shortestEdge) {
  const double e = double(shortestEdge);
  if (size.width > size.height) return {size.width * e / size.height, e};
  return {e, size.height * e / size.width};
}

// Shrinks but does not enlarge: with 800, 1000 × 500 becomes 800 × 400, while 300 × 200 comes back
// as it is.
MediaSize fitInLongestEdge(MediaSize size, std::int64_t longestEdge) {
  const double e = double(longestEdge);
  if (size.width <= size.height) {
    if (size.height > e) return {size.width * e / size.height, e};
  } else if (size.width > e) {
    return {e, size.height * e / size.width};
  }
  return size;
}

// The last argument is the radius at which the kernel reaches zero and must match it: 3 for
// Lanczos, 2 for cubic, 1 for triangle. A smaller value would cut off part of the kernel.
MediaImage resampleLanczos(const MediaImage& image, MediaSize target) { return resample(image, target, lanczos3, 3.0); }

MediaImage resampleBicubic(const MediaImage& image, MediaSize target) { return resample(image, target, cubic, 2.0); }

MediaImage resampleBicubicInBytes(const MediaImage& image, MediaSize target, ByteResizer resizer) {
  return resample(image, target, cubic, 2.0, resizer);
}

// Values are encoded as the first pass reads them, so the filter and the byte rounding both work
// on sRGB values. Expects linear input; an already encoded image would be encoded twice.
MediaImage inSRGBToneCurveSpaceResampledBicubicInBytes(const MediaImage& image, MediaSize target, ByteResizer resizer) {
  return resample(image, target, cubic, 2.0, resizer, SRGBToneCurve{});
}

MediaImage inSRGBToneCurveSpaceResampledBicubic(const MediaImage& image, MediaSize target) {
  return resample(image, target, cubic, 2.0, std::nullopt, SRGBToneCurve{});
}

MediaImage resampleLanczosInBytes(const MediaImage& image, MediaSize target, ByteResizer resizer) {
  return resample(image, target, lanczos3, 3.0, resizer);
}

MediaImage resampleBilinear(const MediaImage& image, MediaSize target) { return resample(image, target, triangle, 1.0); }

MediaImage resampled(const MediaImage& image, MediaSize target, ResamplingMethod method) {
  return method == ResamplingMethod::lanczos ? resampleLanczos(image, target) : resampleBicubic(image, target);
}

// The early return compares with the lazy extent and leaves a pending scale in place. Beyond it
// the image is brought to whole pixels first, so that the crop offsets count real pixels.
MediaImage centerCrop(const MediaImage& image, MediaSize size) {
  const MediaSize e = image.extent();
  if (size.width >= e.width && size.height >= e.height) return image;
  const MediaImage source = materialized(image);
  const MediaRect crop = centerCrop(MediaRect{0, 0, double(source.pixelWidth()), double(source.pixelHeight())}, size);
  // Offsets round halves up, so 25.5 becomes 26.
  const auto x0 = std::int64_t(std::floor(crop.x + 0.5)), y0 = std::int64_t(std::floor(crop.y + 0.5));
  const auto w = std::max<std::int64_t>(1, std::int64_t(std::round(crop.width)));
  const auto h = std::max<std::int64_t>(1, std::int64_t(std::round(crop.height)));
  // Offset and size are rounded separately, so the start is clamped to keep the window inside the
  // source and the row copies within the buffer.
  const std::int64_t sx = std::clamp<std::int64_t>(x0, 0, source.pixelWidth() - w);
  const std::int64_t sy = std::clamp<std::int64_t>(y0, 0, source.pixelHeight() - h);
  std::vector<float> out(size_t(w * h * 3));
  const auto& src = source.pixels();
  for (std::int64_t y = 0; y < h; ++y)
    std::copy_n(&src[size_t(((sy + y) * source.pixelWidth() + sx) * 3)], size_t(w * 3), &out[size_t(y * w * 3)]);
  return MediaImage(w, h, std::move(out));
}

// The background is written as given, so it must be in the same colour space as the image's
// pixels.
MediaImage padToSquare(const MediaImage& image, MediaColor background) {
  const MediaImage source = materialized(image);
  const std::int64_t w = source.pixelWidth(), h = source.pixelHeight(), m = std::max(w, h);
  checkPixelCount(m, m);
  std::vector<float> out(size_t(m * m * 3));
  for (size_t i = 0; i < out.size(); i += 3) {
    out[i] = background.red;
    out[i + 1] = background.green;
    out[i + 2] = background.blue;
  }
  // Integer division puts the odd pixel after the picture: 5 × 2 in a 5 × 5 square gets one row
  // above and two below.
  const std::int64_t ox = (m - w) / 2, oy = (m - h) / 2;
  const auto& src = source.pixels();
  for (std::int64_t y = 0; y < h; ++y)
    std::copy_n(&src[size_t(y * w * 3)], size_t(w * 3), &out[size_t(((oy + y) * m + ox) * 3)]);
  return MediaImage(m, m, std::move(out));
}

// Changes the extent alone, leaving the resampling to a later step. One factor for both sides
// keeps the shape: 800 × 600 into 400 × 400 becomes 400 × 300. Unlike bestFit, the result is not
// rounded.
MediaImage apply(const MediaImage& image, const std::optional<UserInputProcessing>& processing) {
  if (!processing || !processing->resize) return image;
  const MediaSize e = image.extent();
  const double s = std::min(processing->resize->width / e.width, processing->resize->height / e.height);
  return image.withExtent({e.width * s, e.height * s});
}

// Reorders interleaved pixels into one plane per channel without changing values, so tone curve
// and normalisation have to come before. In a 2 × 2 image the green of pixel 3 moves from index 10
// to index 7.
tensor::Array asMLXArray(const MediaImage& image) {
  const MediaImage source = materialized(image);
  const std::int64_t w = source.pixelWidth(), h = source.pixelHeight();
  const auto& src = source.pixels();
  std::vector<float> planar(src.size());
  const size_t plane = size_t(w * h);
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < 3; ++c) planar[c * plane + i] = src[i * 3 + c];
  return tensor::Array(planar, {1, 3, h, w}, tensor::float32);
}

// Uses the default transparency, over white, and yields linear light; a processor that wants sRGB
// values has to apply the tone curve afterwards.
MediaImage asMediaImage(const UserInputImage& image) { return MediaImage::fromBitmap(image.asBitmap()); }

} // namespace pellucor::MediaProcessing
