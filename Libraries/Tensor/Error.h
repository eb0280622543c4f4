#pragma once
// Placeholder for the library's error type until the array core is merged in.
#include <stdexcept>
#include <string>

namespace tensor {
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
} // namespace tensor
