#pragma once
// Errors of the compute context: missing kernel modules or functions, failed "compilation"
// (a specialisation the kernel does not declare), failed command buffers, no device or queue.
#include <stdexcept>
#include <string>

namespace skerrow {

class MetalError : public std::runtime_error {
public:
  enum class Kind { missingShaderResource, missingFunction, libraryCompileFailed, commandBufferFailed, noDevice, noQueue };

  static MetalError missingShaderResource(const std::string& module);
  static MetalError missingFunction(const std::string& name);
  static MetalError libraryCompileFailed(const std::string& detail);
  static MetalError commandBufferFailed(const std::string& detail);
  static MetalError noDevice();
  static MetalError noQueue();

  Kind kind() const { return kind_; }
  /// The payload text (module, function name or detail); empty for the cases without one.
  const std::string& payload() const { return payload_; }

private:
  MetalError(Kind kind, std::string payload, const std::string& text);
  Kind kind_;
  std::string payload_;
};

/// Stops the process on a programming error of a kernel wrapper's caller (a violated encode
/// precondition): prints the message and aborts.
[[noreturn]] void computeFatal(const std::string& message);

/// Checks a precondition; a false one stops the process with `message`.
inline void computeRequire(bool condition, const char* message) {
  if (!condition) computeFatal(message);
}

} // namespace skerrow
