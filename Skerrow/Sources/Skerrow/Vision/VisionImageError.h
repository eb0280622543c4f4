/*
 * Carries a failure as one exception type with a kind for code to branch on and a sentence for
 * people. The constructor taking these values is private, so new errors come from the named
 * factories, which keep kind and text in agreement.
 */
#pragma once
// The error of every step of the image path: opening, header checks, geometry and decoding.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace skerrow {

class VisionImageError : public std::runtime_error {
public:
  enum class Kind {
    invalidSource,
    invalidMetadata,
    unsupportedFrameCount,
    // Measured on the encoded file, whereas the next three kinds concern the image's dimensions or
    // its decoded size.
    sourceTooLarge,
    dimensionsTooLarge,
    sideTooLarge,
    decodedBytesTooLarge,
    decodeFailed,
    allocationFailed
  };

  static VisionImageError invalidSource(const std::string& message);
  static VisionImageError invalidMetadata(const std::string& message);
  static VisionImageError unsupportedFrameCount(int64_t count);
  static VisionImageError sourceTooLarge(int64_t bytes, int64_t limit);
  static VisionImageError dimensionsTooLarge(int64_t width, int64_t height, int64_t pixelLimit);
  static VisionImageError sideTooLarge(int64_t width, int64_t height, int64_t sideLimit);
  static VisionImageError decodedBytesTooLarge(int64_t width, int64_t height, int64_t byteLimit);
  static VisionImageError decodeFailed();
  static VisionImageError allocationFailed();

  Kind kind() const { return kind_; }
  /// The message of invalidSource and invalidMetadata; empty otherwise.
  const std::string& message() const { return message_; }

private:
  // `text` becomes what(), while `message` is kept without the prefix the factory puts before it.
  VisionImageError(Kind kind, std::string message, const std::string& text)
      : std::runtime_error(text), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

} // namespace skerrow
