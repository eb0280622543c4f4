#pragma once
// The recoverable error of the cache subsystem: its what() is the user-readable message.
#include <stdexcept>
#include <string>

namespace pellucor {

class KVCacheError : public std::runtime_error {
public:
    explicit KVCacheError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

} // namespace pellucor
