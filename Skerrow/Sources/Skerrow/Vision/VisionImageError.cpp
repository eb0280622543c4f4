/*
 * Builds the image path's exceptions, pairing each failure kind with a finished sentence for
 * what(). The two source and metadata kinds also keep the caller's bare message, while the rest
 * put their numbers into the sentence and leave that field empty. The braced returns reach the
 * private constructor, which these static members may use.
 */
#include "Skerrow/Vision/VisionImageError.h"

namespace skerrow {

using std::to_string;

VisionImageError VisionImageError::invalidSource(const std::string& message) {
  return {Kind::invalidSource, message, "invalid image source: " + message};
}
VisionImageError VisionImageError::invalidMetadata(const std::string& message) {
  return {Kind::invalidMetadata, message, "invalid image metadata: " + message};
}
VisionImageError VisionImageError::unsupportedFrameCount(int64_t count) {
  return {Kind::unsupportedFrameCount, {}, "image must contain one frame, found " + to_string(count)};
}
VisionImageError VisionImageError::sourceTooLarge(int64_t bytes, int64_t limit) {
  return {Kind::sourceTooLarge, {}, "encoded image has " + to_string(bytes) + " bytes, limit is " + to_string(limit)};
}
// Concerns the area, not a side: 9000 by 8000 against 50000000 reads "image dimensions 9000x8000
// exceed the 50000000-pixel limit".
VisionImageError VisionImageError::dimensionsTooLarge(int64_t width, int64_t height, int64_t pixelLimit) {
  return {Kind::dimensionsTooLarge, {},
          "image dimensions " + to_string(width) + "x" + to_string(height) + " exceed the " + to_string(pixelLimit) +
              "-pixel limit"};
}
VisionImageError VisionImageError::sideTooLarge(int64_t width, int64_t height, int64_t sideLimit) {
  return {Kind::sideTooLarge, {},
          "image dimensions " + to_string(width) + "x" + to_string(height) + " exceed the " + to_string(sideLimit) +
              "-pixel per-side limit"};
}
// The text says "more than" the limit and gives no decoded size, so no product that could overflow
// is formed here.
VisionImageError VisionImageError::decodedBytesTooLarge(int64_t width, int64_t height, int64_t byteLimit) {
  return {Kind::decodedBytesTooLarge, {},
          "image " + to_string(width) + "x" + to_string(height) + " would decode to more than " +
              to_string(byteLimit) + " bytes"};
}
VisionImageError VisionImageError::decodeFailed() {
  return {Kind::decodeFailed, {}, "the image could not be decoded"};
}
VisionImageError VisionImageError::allocationFailed() {
  return {Kind::allocationFailed, {}, "image preprocessing buffer allocation failed"};
}

} // namespace skerrow
