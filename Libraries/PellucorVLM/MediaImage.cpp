/*
 * Builds float images in linear light from 8-bit bitmaps and guards that the buffer fits the
 * stated size. fromBitmap checks the dimensions first, then turns bytes into linear values through
 * a table in parallel, and the constructor takes over the finished buffer. Copies share that
 * immutable buffer, which is what makes changing the extent cheap.
 */
#include "PellucorVLM/MediaImage.h"

#include "PellucorVLM/VLMError.h"

#include "Tensor/ThreadPool.h"

#include <array>
#include <cmath>

namespace pellucor {

namespace {

// The 256 sRGB byte values in linear light.
const std::array<float, 256>& srgbToLinearTable() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      // Byte 10 (0.0392) falls on the straight segment and becomes about 0.0030; byte 11 (0.0431)
      // is the first to use the power curve.
      t[size_t(i)] = float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return t;
  }();
  return table;
}

} // namespace

MediaImage::MediaImage(std::int64_t width, std::int64_t height, std::vector<float> rgb)
    : pixelWidth_(width), pixelHeight_(height),
      pixels_(std::make_shared<const std::vector<float>>(std::move(rgb))),
      extent_{double(width), double(height)} {
  // Negative sides are refused before the casts to size_t, which would turn them into huge values.
  if (width < 0 || height < 0 || pixels_->size() != size_t(width) * size_t(height) * 3)
    throw VLMError::imageProcessingFailure("The pixel buffer does not match the image size.");
}

MediaImage MediaImage::fromBitmap(const Bitmap& bitmap, Transparency transparency) {
  if (bitmap.width <= 0 || bitmap.height <= 0) throw VLMError::imageProcessingFailure("The image is empty.");
  // Dividing instead of multiplying keeps the test free of overflow; it relies on the height being
  // positive, as checked above.
  if (bitmap.width > Bitmap::maximumPixels / bitmap.height)
    throw VLMError::imageProcessingFailure("The image has more pixels than can be processed.");
  const size_t count = size_t(bitmap.width) * size_t(bitmap.height);
  if (bitmap.rgba.size() != count * 4)
    throw VLMError::imageProcessingFailure("The pixel buffer does not match the image size.");
  const auto& table = srgbToLinearTable();
  std::vector<float> rgb(count * 3);
  tensor::parallelFor(std::int64_t(count), 8192, [&](int64_t begin, int64_t end) {
    for (size_t i = size_t(begin); i < size_t(end); ++i) {
      const unsigned alpha = bitmap.rgba[4 * i + 3];
      if (transparency == Transparency::premultiplied) {
        // The coverage scales the linear value after the table lookup, not the sRGB byte, so the
        // blend towards black happens in linear light.
        for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = table[bitmap.rgba[4 * i + c]] * (float(alpha) / 255.0f);
        continue;
      }
      // Transparency is laid over white in sRGB bytes, as the published image processors turn a
      // picture into RGB: dark text on a transparent ground stays readable.
      for (size_t c = 0; c < 3; ++c) {
        const unsigned value = bitmap.rgba[4 * i + c];
        // Adding 127 rounds the division to nearest: black at alpha 128 gives (0 + 255 * 127 +
        // 127) / 255 = 127.
        rgb[3 * i + c] = table[alpha == 255 ? value : (value * alpha + 255 * (255 - alpha) + 127) / 255];
      }
    }
  });
  return MediaImage(bitmap.width, bitmap.height, std::move(rgb));
}

MediaImage MediaImage::withExtent(MediaSize extent) const {
  MediaImage copy = *this;
  copy.extent_ = extent;
  return copy;
}

} // namespace pellucor
