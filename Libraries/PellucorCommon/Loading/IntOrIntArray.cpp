/*
 * Converts JSON numbers to int64_t or float and builds the one-or-many integer value on top.
 * wholeInteger and float32Value decide what is acceptable and return nothing otherwise; decode and
 * decodeFloat32 turn that into a DecodingError carrying the caller's coding path.
 */
#include "PellucorCommon/Loading/IntOrIntArray.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Tool/JSONValue.h"

#include <cmath>
#include <limits>

namespace pellucor {
std::optional<int64_t> wholeInteger(const nlohmann::json& json) {
  // Must precede the is_number_integer test, which is also true for unsigned numbers:
  // 9223372036854775808 would otherwise wrap to a negative value.
  if (json.is_number_unsigned()) {
    if (json.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(json.get<uint64_t>());
  }
  if (json.is_number_integer()) return json.get<int64_t>();
  if (json.is_number_float()) return exactInt64(json.get<double>());
  return std::nullopt;
}

std::optional<float> float32Value(const nlohmann::json& json) {
  if (!json.is_number()) return std::nullopt;
  const double value = json.get<double>();
  // Compared as double, before narrowing: 1e39 is refused, while infinities and NaN skip the
  // limit.
  if (std::isfinite(value) && std::fabs(value) > double(std::numeric_limits<float>::max())) return std::nullopt;
  return static_cast<float>(value);
}

float decodeFloat32(const nlohmann::json& number, const std::string& codingPath) {
  if (const auto value = float32Value(number)) return *value;
  throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath,
                      "Parsed JSON number <" + number.dump() + "> does not fit in Float.");
}

IntOrIntArray IntOrIntArray::decode(const nlohmann::json& json, const std::string& codingPath) {
  if (json.is_array()) {
    std::vector<int64_t> list;
    list.reserve(json.size());
    for (const auto& element : json) {
      const auto v = wholeInteger(element);
      // One bad element rejects the whole list, as in [1, 2.5]; an empty array gives an empty
      // list.
      if (!v) throw DecodingError(DecodingError::Kind::typeMismatch, codingPath, "Expected Int or [Int]");
      list.push_back(*v);
    }
    return IntOrIntArray(std::move(list));
  }
  if (const auto v = wholeInteger(json)) return IntOrIntArray(*v);
  throw DecodingError(DecodingError::Kind::typeMismatch, codingPath, "Expected Int or [Int]");
}

nlohmann::json IntOrIntArray::encode() const {
  // The list form is not kept for one element: [7] is written back as 7.
  if (values.size() == 1) return values[0];
  return nlohmann::json(values);
}

} // namespace pellucor
