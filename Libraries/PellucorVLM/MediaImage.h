#pragma once
// The image recipe of media preprocessing: decoded pixels (three float channels, red, green,
// blue, row-major, top row first) and the extent the image has after the uniform scales applied
// to it so far. Scales stay lazy (only the extent changes) until an operation needs pixels, so a
// scale followed by a resample samples the source once.
//
// Pixel values live in a linear working space: an image made from an 8-bit sRGB bitmap is
// converted to linear light, and the sRGB tone curve brings it back.
#include "PellucorCommon/UserInput/Bitmap.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pellucor {

struct MediaSize {
  double width = 0;
  double height = 0;
  bool operator==(const MediaSize&) const = default;
};

struct MediaRect {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const MediaRect&) const = default;
};

struct MediaColor {
  float red = 0, green = 0, blue = 0;
};

class MediaImage {
public:
  MediaImage() = default;
  /// Pixels of `width` × `height` (three floats each, row-major); the extent is the pixel size.
  MediaImage(std::int64_t width, std::int64_t height, std::vector<float> rgb);
  /// How a bitmap's transparency comes into the colours: laid over white (as the published image
  /// processors turn a picture into RGB), or premultiplied (transparent pixels black) for a
  /// processor that lays its own background under the coverage.
  enum class Transparency { overWhite, premultiplied };
  /// An 8-bit sRGB bitmap in linear light, its transparency as `transparency` says.
  /// Throws VLMError::imageProcessingFailure for an empty bitmap or one whose buffer does not
  /// match its size.
  static MediaImage fromBitmap(const Bitmap& bitmap, Transparency transparency = Transparency::overWhite);

  std::int64_t pixelWidth() const { return pixelWidth_; }
  std::int64_t pixelHeight() const { return pixelHeight_; }
  /// The pixels, three floats per pixel.
  const std::vector<float>& pixels() const { return *pixels_; }
  /// The extent at the origin (width and height after lazy scales).
  MediaSize extent() const { return extent_; }
  /// The same pixels with another extent (a uniform or non-uniform scale about the origin).
  MediaImage withExtent(MediaSize extent) const;
  /// True when two images share their pixel storage.
  bool sharesPixels(const MediaImage& other) const { return pixels_ == other.pixels_; }

private:
  std::int64_t pixelWidth_ = 0, pixelHeight_ = 0;
  std::shared_ptr<const std::vector<float>> pixels_ = std::make_shared<std::vector<float>>();
  MediaSize extent_;
};

} // namespace pellucor
