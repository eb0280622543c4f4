#pragma once

#include <stdexcept>

namespace pellucor {

// Thrown when a task notices that it was cancelled (its stop token was requested).
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Stops the process for a programming error (a broken invariant), after printing the message.
[[noreturn]] void fatalError(const char* message);

} // namespace pellucor
