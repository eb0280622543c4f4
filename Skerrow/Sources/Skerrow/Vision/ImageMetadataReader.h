#pragma once
// What an image file's headers say about it, read without decoding, and the caps that decide
// whether the tower processes it at all: one frame, an allowed type, a complete JPEG or PNG
// stream, sides, pixel count and decoded size within limits.
#include "Skerrow/Vision/VisionImageSource.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace skerrow {

struct VisionImageLimits {
  int64_t maximumEncodedBytes;
  int64_t maximumSourcePixels;
  int64_t maximumSourceDimension;
  std::set<std::string> allowedTypeIdentifiers;
  int64_t maximumDecodedBytes;

  /// The first three must be positive (a programming error otherwise).
  VisionImageLimits(int64_t maximumEncodedBytes, int64_t maximumSourcePixels, int64_t maximumSourceDimension,
                    std::set<std::string> allowedTypeIdentifiers, int64_t maximumDecodedBytes);
  /// 64 MiB, 50,000,000 pixels, 32,768 per side, JPEG/PNG/HEIC/HEIF/TIFF/GIF, 200,000,000 bytes.
  static VisionImageLimits standard();
  /// The allowed identifiers this system knows as image types, sorted.
  std::vector<std::string> allowedContentTypes() const;

  bool operator==(const VisionImageLimits&) const = default;
};

struct VisionImageMetadata {
  int64_t encodedBytes = 0;
  int64_t encodedWidth = 0;
  int64_t encodedHeight = 0;
  int64_t orientedWidth = 0;
  int64_t orientedHeight = 0;
  int64_t orientation = 1;
  std::optional<int64_t> bitsPerComponent;
  std::optional<std::string> colorModel;
  std::optional<std::string> typeIdentifier;

  bool operator==(const VisionImageMetadata&) const = default;
};

/// The header facts of an image file (internal to the image path; exposed for the decoder).
struct ImageHeaderFacts {
  std::optional<std::string> typeIdentifier;  // absent: not an image type this system knows
  int64_t frameCount = 1;
  std::optional<int64_t> width, height, depth, orientation;
  std::optional<std::string> colorModel;
  bool hasProperties = false;
};

/// Reads the type, frame count and image properties from the headers of an opened file.
ImageHeaderFacts readImageHeaderFacts(const OpenedVisionImage& opened);

class ImageMetadataReader {
public:
  explicit ImageMetadataReader(VisionImageLimits limits) : limits(std::move(limits)) {}
  /// Checks the file against the limits and returns its metadata; throws VisionImageError.
  VisionImageMetadata read(const OpenedVisionImage& opened, bool verifyStreamCompleteness) const;
  /// pixels × 4 × ⌈depth / 8⌉ (depth 0 or 1: pixels × 4); absent on overflow or negative input.
  static std::optional<int64_t> decodedByteEstimate(int64_t pixels, int64_t depth);

  VisionImageLimits limits;
};

} // namespace skerrow
