#pragma once
// The hub client's errors. `what()` is the text shown to the user.
#include <stdexcept>
#include <string>

namespace hub {

/// A transport failure (connection refused, reset, timed out, too many redirects): the text is
/// the HTTP client's own description.
class TransportError : public std::runtime_error {
public:
  explicit TransportError(const std::string& message) : std::runtime_error(message) {}
};

/// The caller cancelled the operation.
class CancellationError : public std::runtime_error {
public:
  CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

/// A hub request or local cache operation that failed for a reason of its own (a status, a
/// malformed listing, a hostile name, a digest that does not match).
class HubError : public std::runtime_error {
public:
  explicit HubError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace hub
