#pragma once
// HEIF (HEIC, HEIF and HEIF-sequence files) and TIFF images, read through libheif and libtiff:
// the facts the metadata reader checks against the limits, and the decoding to 8-bit RGBA rows
// that the preprocessor turns upright. Files of other types go through the built-in decoder.
#include "Skerrow/Vision/VisionImageSource.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace skerrow {

struct HeifImageFacts {
  int64_t width = 0, height = 0;  ///< of the primary image, its rotations and mirrors applied
  int64_t depth = 8;              ///< bits per luma sample
  int64_t topLevelImages = 1;
};

/// The primary image's facts; none when libheif cannot read the container.
std::optional<HeifImageFacts> readHeifFacts(const OpenedVisionImage& opened);

/// Decoded pixels: width × height RGBA rows, straight alpha.
struct DecodedRGBA {
  std::vector<uint8_t> pixels;
  int64_t width = 0, height = 0;
};

/// The primary image with its rotations and mirrors applied; VisionImageError::decodeFailed when
/// it cannot be decoded.
DecodedRGBA decodeHeifRGBA(const OpenedVisionImage& opened);
/// The first image in its stored row order (its orientation tag is applied afterwards, like an
/// EXIF orientation); VisionImageError::decodeFailed when it cannot be decoded, or when libtiff
/// reads another size than `width` × `height`, the size the limits were checked against (refused
/// before any pixel memory is taken), or would need a block of memory larger than
/// `maximumBlockBytes` (a strip or tile of many samples or of a size out of all proportion to the
/// image, which inflates from a few compressed bytes).
DecodedRGBA decodeTiffRGBA(const OpenedVisionImage& opened, int64_t width, int64_t height, int64_t maximumBlockBytes);

} // namespace skerrow
