/*
 * Pairs each kind of error with a readable message and a payload that callers can act on, while
 * computeFatal ends the process instead of throwing.
 */
#include "Compute/MetalError.h"

#include <cstdio>
#include <cstdlib>

namespace skerrow {

// what() returns the full sentence and payload() only its variable part, so missingFunction
// carries the bare function name there.
MetalError::MetalError(Kind kind, std::string payload, const std::string& text)
    : std::runtime_error(text), kind_(kind), payload_(std::move(payload)) {}

MetalError MetalError::missingShaderResource(const std::string& module) {
  return {Kind::missingShaderResource, module, "Shader resource missing: " + module};
}
MetalError MetalError::missingFunction(const std::string& name) {
  return {Kind::missingFunction, name, "compute kernel missing from the library: " + name};
}
MetalError MetalError::libraryCompileFailed(const std::string& detail) {
  return {Kind::libraryCompileFailed, detail, "compute library failed to build: " + detail};
}
MetalError MetalError::commandBufferFailed(const std::string& detail) {
  return {Kind::commandBufferFailed, detail, "compute command failed: " + detail};
}
MetalError MetalError::noDevice() { return {Kind::noDevice, "", "No compute device"}; }
MetalError MetalError::noQueue() { return {Kind::noQueue, "", "Failed to create the compute queue"}; }

void computeFatal(const std::string& message) {
  std::fprintf(stderr, "skerrow compute: fatal: %s\n", message.c_str());
  // abort need not flush open streams and runs no destructors, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

} // namespace skerrow
