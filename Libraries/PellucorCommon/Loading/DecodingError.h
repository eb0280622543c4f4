#pragma once
// The error of decoding a configuration record from JSON: a missing key, a value of the wrong
// type or a value out of range. what() is the description, prefixed by the coding path when
// there is one ("quantization.group_size: ...").
#include <stdexcept>
#include <string>

namespace pellucor {

class DecodingError : public std::runtime_error {
public:
  DecodingError(std::string codingPath, std::string description)
      : std::runtime_error(codingPath.empty() ? description : codingPath + ": " + description),
        codingPath_(std::move(codingPath)), description_(std::move(description)) {}
  const std::string& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }

private:
  std::string codingPath_;
  std::string description_;
};

} // namespace pellucor
