#pragma once
// The one error type of the routed-expert streaming: index, reader, slot buffers, layer caches
// and streamer all report through it. what() is the user-readable description.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellucor {

class Zuruvod2StreamingError : public std::runtime_error {
public:
  enum class Kind {
    invalidSafetensorsHeader,
    missingExpertTensor,
    nonContiguousExperts,
    invalidConfiguration,
    shortRead,
    ioError,
    unexpectedResidentExperts,
    zeroCopyAliasingFailed,
  };

  static Zuruvod2StreamingError invalidSafetensorsHeader(std::string text);
  static Zuruvod2StreamingError missingExpertTensor(std::string text);
  static Zuruvod2StreamingError nonContiguousExperts(std::string text);
  static Zuruvod2StreamingError invalidConfiguration(std::string text);
  static Zuruvod2StreamingError shortRead(std::string text);
  static Zuruvod2StreamingError ioError(std::string path, int32_t errnoCode);
  static Zuruvod2StreamingError unexpectedResidentExperts(int64_t count);
  static Zuruvod2StreamingError zeroCopyAliasingFailed();

  Kind kind() const { return kind_; }
  /// The text payload (the path for ioError; empty for the cases without text).
  const std::string& text() const { return text_; }
  int32_t errnoCode() const { return errno_; }
  int64_t count() const { return count_; }

  /// Same case and equal payloads.
  bool operator==(const Zuruvod2StreamingError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && errno_ == other.errno_ &&
           count_ == other.count_;
  }

private:
  Zuruvod2StreamingError(Kind kind, std::string text, int32_t code, int64_t count);
  static std::string describe(Kind kind, const std::string& text, int32_t code, int64_t count);

  Kind kind_;
  std::string text_;
  int32_t errno_ = 0;
  int64_t count_ = 0;
};

} // namespace pellucor
