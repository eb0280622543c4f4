/*
 * Builds the errors of expert streaming and their readable messages. The named factories fill in a
 * kind and the payload it needs, and all go through one private constructor, which has describe()
 * render the text once for what().
 */
#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

#include <cstring>

namespace pellucor {

// The base class is initialised first, so describe() reads text before the member initialiser
// moves it away.
Zuruvod2StreamingError::Zuruvod2StreamingError(Kind kind, std::string text, int32_t code,
                                               int64_t count)
    : std::runtime_error(describe(kind, text, code, count)), kind_(kind), text_(std::move(text)),
      errno_(code), count_(count) {}

std::string Zuruvod2StreamingError::describe(Kind kind, const std::string& text, int32_t code,
                                             int64_t count) {
  switch (kind) {
  case Kind::invalidSafetensorsHeader: return "Invalid safetensors header: " + text;
  case Kind::missingExpertTensor: return "Missing expert tensor in checkpoint: " + text;
  case Kind::nonContiguousExperts: return "Expert tensor is not contiguous along axis 0: " + text;
  case Kind::invalidConfiguration: return "Invalid SSD streaming configuration: " + text;
  case Kind::shortRead: return "Unexpected EOF while reading expert weights from SSD: " + text;
  case Kind::ioError: {
    char buffer[256];
    // Keeps the buffer a valid empty string in case strerror_r leaves it untouched.
    buffer[0] = '\0';
    // The GNU variant returns the message (possibly a static string), the XSI one fills buffer.
    auto message = [&](auto result) -> std::string {
      // The return type picks the branch at compile time, so both strerror_r variants build from
      // the same source.
      if constexpr (std::is_same_v<decltype(result), char*>) return result ? result : buffer;
      else return buffer;
    };
    std::string platform = message(strerror_r(code, buffer, sizeof buffer));
    return "SSD read failed for " + text + " (errno " + std::to_string(code) + "): " + platform;
  }
  case Kind::unexpectedResidentExperts:
    return "Fail-closed guard: " + std::to_string(count) +
           " resident expert tensor(s) bypassed excludedCheckpointNamespaces.";
  case Kind::zeroCopyAliasingFailed: return "Zero-copy buffer aliasing check failed.";
  }
  // Reached for a value outside the enumerators, since each case above returns.
  return "Zuruvod2 streaming error";
}

// The braced return calls the private constructor implicitly, which compiles as long as that
// constructor is not explicit.
Zuruvod2StreamingError Zuruvod2StreamingError::invalidSafetensorsHeader(std::string text) {
  return {Kind::invalidSafetensorsHeader, std::move(text), 0, 0};
}
Zuruvod2StreamingError Zuruvod2StreamingError::missingExpertTensor(std::string text) {
  return {Kind::missingExpertTensor, std::move(text), 0, 0};
}
Zuruvod2StreamingError Zuruvod2StreamingError::nonContiguousExperts(std::string text) {
  return {Kind::nonContiguousExperts, std::move(text), 0, 0};
}
Zuruvod2StreamingError Zuruvod2StreamingError::invalidConfiguration(std::string text) {
  return {Kind::invalidConfiguration, std::move(text), 0, 0};
}
Zuruvod2StreamingError Zuruvod2StreamingError::shortRead(std::string text) {
  return {Kind::shortRead, std::move(text), 0, 0};
}
// The error number is passed in as a value; errno itself is not read here, where later calls could
// have changed it.
Zuruvod2StreamingError Zuruvod2StreamingError::ioError(std::string path, int32_t errnoCode) {
  return {Kind::ioError, std::move(path), errnoCode, 0};
}
// The text stays empty, and the count alone reaches the message.
Zuruvod2StreamingError Zuruvod2StreamingError::unexpectedResidentExperts(int64_t count) {
  return {Kind::unexpectedResidentExperts, {}, 0, count};
}
Zuruvod2StreamingError Zuruvod2StreamingError::zeroCopyAliasingFailed() {
  return {Kind::zeroCopyAliasingFailed, {}, 0, 0};
}

} // namespace pellucor
