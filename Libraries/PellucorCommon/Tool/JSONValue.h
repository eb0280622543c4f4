#pragma once
// The typed tree in which tool-call arguments are held.
#include "PellucorCommon/Tool/DynamicValue.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellucor {

class JSONValue {
public:
  enum class Kind { null = 0, boolean, integer, floating, string, array, object };
  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue>;

  JSONValue() : value_(nullptr) {}
  static JSONValue null() { return JSONValue(); }
  static JSONValue boolean(bool b) { JSONValue v; v.value_ = b; return v; }
  static JSONValue integer(int64_t i) { JSONValue v; v.value_ = i; return v; }
  static JSONValue floating(double d) { JSONValue v; v.value_ = d; return v; }
  static JSONValue string(std::string s) { JSONValue v; v.value_ = std::move(s); return v; }
  static JSONValue array(Array a) { JSONValue v; v.value_ = std::move(a); return v; }
  static JSONValue object(Object o) { JSONValue v; v.value_ = std::move(o); return v; }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  bool isBool() const { return kind() == Kind::boolean; }
  bool isInt() const { return kind() == Kind::integer; }
  bool isDouble() const { return kind() == Kind::floating; }
  bool isString() const { return kind() == Kind::string; }
  bool isArray() const { return kind() == Kind::array; }
  bool isObject() const { return kind() == Kind::object; }

  bool asBool() const { return std::get<bool>(value_); }
  int64_t asInt() const { return std::get<int64_t>(value_); }
  double asDouble() const { return std::get<double>(value_); }
  const std::string& asString() const { return std::get<std::string>(value_); }
  const Array& asArray() const { return std::get<Array>(value_); }
  const Object& asObject() const { return std::get<Object>(value_); }

  /// Conversion from a dynamic value: booleans stay booleans, numbers that are exactly a signed
  /// 64-bit integer become integers, other numbers doubles; other kinds become their description.
  static JSONValue from(const DynamicValue& value);
  /// Decoding from JSON; none when no case fits ("Cannot decode JSON value").
  static std::optional<JSONValue> decode(const DynamicValue& json);
  /// The value as a dynamic value (null as the null marker).
  DynamicValue sendableValue() const;
  DynamicValue anyValue() const { return sendableValue(); }
  /// As `sendableValue`, but null becomes the absent value at any depth.
  DynamicValue templateValue() const;
  /// JSON form (the same tree as `sendableValue`).
  DynamicValue encode() const { return sendableValue(); }
  /// A sketch of the value's shape as a JSON schema.
  DynamicValue asSchema() const;

  bool operator==(const JSONValue& other) const;
  bool operator!=(const JSONValue& other) const { return !(*this == other); }
  size_t hash() const;

private:
  std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> value_;
};

/// Whether a double is exactly a signed 64-bit integer (and which). Inline, so that readers of
/// configuration files use it without the rest of this file's code.
inline std::optional<int64_t> exactInt64(double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

} // namespace pellucor

template <> struct std::hash<pellucor::JSONValue> {
  size_t operator()(const pellucor::JSONValue& v) const { return v.hash(); }
};
