#pragma once
// The error of media preprocessing and of every vision-language input processor: what() is the
// user-readable message.
#include <stdexcept>
#include <string>

namespace pellucor {

class VLMError : public std::runtime_error {
public:
  enum class Case {
    imageProcessingFailure,
    processing,
    imageRequired,
    maskRequired,
    singleImageAllowed,
    singleVideoAllowed,
    singleMediaTypeAllowed,
    noVideoTrackFound,
    videoNotDecodable,
  };

  static VLMError imageProcessingFailure(const std::string& detail) {
    return {Case::imageProcessingFailure, detail, "Failed to process the image: " + detail};
  }
  static VLMError processing(const std::string& detail) {
    return {Case::processing, detail, "Processing error: " + detail};
  }
  static VLMError imageRequired() { return {Case::imageRequired, {}, "An image is required for this operation."}; }
  static VLMError maskRequired() { return {Case::maskRequired, {}, "An image mask is required for this operation."}; }
  static VLMError singleImageAllowed() {
    return {Case::singleImageAllowed, {}, "Only a single image is allowed for this operation."};
  }
  static VLMError singleVideoAllowed() {
    return {Case::singleVideoAllowed, {}, "Only a single video is allowed for this operation."};
  }
  static VLMError singleMediaTypeAllowed() {
    return {Case::singleMediaTypeAllowed, {},
            "Only a single media type (image or video) is allowed for this operation."};
  }
  static VLMError noVideoTrackFound() { return {Case::noVideoTrackFound, {}, "Video file has no video tracks."}; }
  static VLMError videoNotDecodable() { return {Case::videoNotDecodable, {}, "Video file not decodable."}; }

  Case kind() const { return kind_; }
  /// The detail text of the first two cases (empty for the others).
  const std::string& detail() const { return detail_; }
  /// The message (what()).
  std::string errorDescription() const { return what(); }
  /// Same case and, for the two cases with a detail, the same detail.
  bool operator==(const VLMError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
  VLMError(Case kind, std::string detail, const std::string& message)
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}
  Case kind_;
  std::string detail_;
};

} // namespace pellucor
