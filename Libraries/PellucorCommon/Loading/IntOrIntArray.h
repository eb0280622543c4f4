#pragma once
// A JSON value that is one integer or a list of integers (end-of-sequence ids and the like).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace pellucor {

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
