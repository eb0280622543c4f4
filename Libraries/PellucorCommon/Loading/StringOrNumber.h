#pragma once
// A free-form parameter value of a model configuration ("rope_scaling" and the like): a
// string, an integer, a float, a list of integers, a list of floats or a boolean.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellucor {

class StringOrNumber {
public:
  using Value = std::variant<std::string, int64_t, float, std::vector<int64_t>, std::vector<float>, bool>;
  enum class Kind { string, int_, float_, ints, floats, bool_ };

  StringOrNumber() = default;
  StringOrNumber(Value value) : value_(std::move(value)) {} // NOLINT

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }

  std::optional<int64_t> asInt() const;
  std::optional<std::vector<int64_t>> asInts() const;
  std::optional<float> asFloat() const;
  std::optional<std::vector<float>> asFloats() const;

  /// Same case and equal payloads; floats compare as floats (NaN equals nothing).
  bool operator==(const StringOrNumber& other) const { return value_ == other.value_; }

  /// Tries integer, float, list of integers, list of floats, boolean, string in that order.
  static StringOrNumber decode(const nlohmann::json& json, const std::string& codingPath = {});
  nlohmann::json encode() const;

private:
  Value value_ = std::string();
};

} // namespace pellucor
