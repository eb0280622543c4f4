/*
 * Gives each failure a kind for code to branch on, the bare detail, and a message made of a fixed
 * prefix and that detail. Instances come from the static factories, which keep kind and prefix
 * matched.
 */
#pragma once
// The vision runtime's error: bad input data, a failed command buffer, an unusable kernel.
#include <stdexcept>
#include <string>

namespace skerrow {

class VisionRuntimeError : public std::runtime_error {
public:
  enum class Kind { invalidInput, commandFailed, unsupportedKernel };
  static VisionRuntimeError invalidInput(const std::string& detail) {
    return {Kind::invalidInput, detail, "invalid vision input: " + detail};
  }
  static VisionRuntimeError commandFailed(const std::string& detail) {
    return {Kind::commandFailed, detail, "vision compute command failed: " + detail};
  }
  static VisionRuntimeError unsupportedKernel(const std::string& detail) {
    return {Kind::unsupportedKernel, detail, "vision kernel unavailable: " + detail};
  }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

private:
  // The detail is stored apart from the message, so handlers can show it without the prefix.
  VisionRuntimeError(Kind kind, std::string detail, const std::string& text)
      : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

} // namespace skerrow
