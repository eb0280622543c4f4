#pragma once
#include <stdexcept>
#include <string>

namespace skerrow {

/// A model the forward runner cannot run (a shape outside what its kernels take).
class ForwardRunnerError : public std::runtime_error {
public:
  explicit ForwardRunnerError(const std::string& requirement)
      : std::runtime_error("the forward runner cannot run this model: " + requirement) {}
};

} // namespace skerrow
