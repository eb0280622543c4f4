#pragma once
// A JSON value that is one integer or a list of integers (end-of-sequence ids and the like).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

/// A JSON number that is a whole signed 64-bit integer: an integer in range, or a float without a
/// fractional part ("top_k": 20.0 reads as 20, as Python's json and transformers read it).
/// Anything else (20.5, text, booleans, values past the range) gives nothing.
std::optional<int64_t> wholeInteger(const nlohmann::json& json);

/// A JSON number as a 32-bit float, as a setting of that type reads it: any number up to the
/// largest finite float in magnitude (smaller ones round, down to zero) and JSON5's infinities
/// and NaN as they are. A finite number past that range ("1e300") gives nothing: no float holds
/// it, and converted it would be an infinity the file never wrote.
std::optional<float> float32Value(const nlohmann::json& json);
/// The same for a value known to be a number; past the range, a data-corrupted DecodingError at
/// `codingPath`: "Parsed JSON number <1e+300> does not fit in Float.".
float decodeFloat32(const nlohmann::json& number, const std::string& codingPath);

struct IntOrIntArray {
  std::vector<int64_t> values;

  IntOrIntArray() = default;
  IntOrIntArray(int64_t value) : values{value} {} // NOLINT: implicit like the JSON it reads
  IntOrIntArray(std::vector<int64_t> list) : values(std::move(list)) {} // NOLINT

  /// A single value stands for every position; otherwise the element at `index`, which must lie
  /// within the list.
  int64_t operator[](size_t index) const { return values.size() == 1 ? values[0] : values.at(index); }

  bool operator==(const IntOrIntArray&) const = default;

  /// Throws DecodingError "Expected Int or [Int]" (at `codingPath`) for any other JSON value.
  static IntOrIntArray decode(const nlohmann::json& json, const std::string& codingPath = {});
  /// One element is written as a bare integer, anything else as a list.
  nlohmann::json encode() const;
};

} // namespace pellucor
