#pragma once
// The error of decoding a configuration record from JSON: a missing key, a value of the wrong
// type or a value out of range. what() is the description, prefixed by the coding path when
// there is one ("quantization.group_size: ...").
#include <stdexcept>
#include <string>

namespace pellucor {

class DecodingError : public std::runtime_error {
public:
  /// What went wrong, for short readable details (ModelFactoryError).
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted, other };

  DecodingError(std::string codingPath, std::string description)
      : DecodingError(Kind::other, std::move(codingPath), std::move(description)) {}
  /// For keyNotFound the coding path ends with the missing key.
  DecodingError(Kind kind, std::string codingPath, std::string description)
      : std::runtime_error(codingPath.empty() ? description : codingPath + ": " + description), kind_(kind),
        codingPath_(std::move(codingPath)), description_(std::move(description)) {}
  Kind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }

private:
  Kind kind_;
  std::string codingPath_;
  std::string description_;
};

} // namespace pellucor
