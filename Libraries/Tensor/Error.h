#pragma once
// The error every operation throws on misuse of shapes, dtypes or arguments. Its text starts with
// the operation's name in brackets, e.g. "[matmul] Last dimension of a (3) does not match ...".
#include <stdexcept>
#include <string>

namespace tensor {

class Error : public std::runtime_error {
public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  /// An error of operation `op`: "[op] message".
  Error(const char* op, const std::string& message)
      : std::runtime_error(std::string("[") + op + "] " + message) {}
};

} // namespace tensor
