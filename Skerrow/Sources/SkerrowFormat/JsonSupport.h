/*
 * Turns JSON text into typed values and back, reporting failures as DecodeError. The req and opt
 * readers look a key up through member, then pass the value to an as-reader that checks its type
 * and range, so codecs built on them need no type tests of their own. The key travels along only
 * to name the field in the message.
 */
#pragma once
// Strict JSON member readers and the canonical writer (sorted keys, pretty-printed, "/" as
// itself) shared by the format codecs and the repacker. Included by .cpp files only.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace skerrow::json {

using Json = nlohmann::json;

/// A decoding failure with a short human-readable description.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Translates the library's own exceptions, so callers need to handle just DecodeError.
inline Json parse(const std::string& bytes) {
  try {
    return Json::parse(bytes);
  } catch (const std::exception& e) {
    throw DecodeError(e.what());
  }
}

/// Pretty-printed, keys sorted by byte order at every level, "/" not escaped.
inline std::string canonical(const Json& value) {
  try {
    // Indents by two spaces and keeps non-ASCII text as UTF-8. The strict handler throws on
    // invalid UTF-8 instead of replacing it, and the sorting comes from the ordered map behind
    // Json objects.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    throw DecodeError(e.what());
  }
}

// An explicit null counts as absent. The returned pointer refers into obj, so it must not outlive
// obj or a change to it.
inline const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) throw DecodeError("expected an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

inline const Json& required(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  if (!m) throw DecodeError(std::string("missing key \"") + key + "\"");
  return *m;
}

inline std::string asString(const Json& v, const char* key) {
  if (!v.is_string()) throw DecodeError(std::string("\"") + key + "\" is not a string");
  return v.get<std::string>();
}

inline bool asBool(const Json& v, const char* key) {
  if (!v.is_boolean()) throw DecodeError(std::string("\"") + key + "\" is not a boolean");
  return v.get<bool>();
}

inline double asDouble(const Json& v, const char* key) {
  if (!v.is_number()) throw DecodeError(std::string("\"") + key + "\" is not a number");
  return v.get<double>();
}

// The unsigned case must come first: the library also answers is_number_integer for unsigned
// values, and 9223372036854775808 would then wrap to a negative number instead of being refused.
inline int64_t asI64(const Json& v, const char* key) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw DecodeError(std::string("\"") + key + "\" is out of range");
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float is taken only if it is whole: 3.0 gives 3, 3.5 throws. The bounds are -2^63, which
    // fits, and 2^63, which does not, hence >= on one side and < on the other; they keep the cast
    // defined.
    if (std::isfinite(d) && d == std::floor(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
      return static_cast<int64_t>(d);
  }
  throw DecodeError(std::string("\"") + key + "\" is not an integer of the expected range");
}

inline uint64_t asU64(const Json& v, const char* key) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    // A negative integer leaves this block without returning and, not being a float, reaches the
    // final throw.
    if (s >= 0) return static_cast<uint64_t>(s);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The upper bound is 2^64, the first double too large for the result type.
    if (std::isfinite(d) && d == std::floor(d) && d >= 0 && d < 1.8446744073709552e19)
      return static_cast<uint64_t>(d);
  }
  throw DecodeError(std::string("\"") + key + "\" is not an unsigned integer");
}

inline std::string reqString(const Json& o, const char* k) { return asString(required(o, k), k); }
inline bool reqBool(const Json& o, const char* k) { return asBool(required(o, k), k); }
inline double reqDouble(const Json& o, const char* k) { return asDouble(required(o, k), k); }
inline int64_t reqI64(const Json& o, const char* k) { return asI64(required(o, k), k); }
inline uint64_t reqU64(const Json& o, const char* k) { return asU64(required(o, k), k); }

// The optional readers give nullopt just for an absent or null member; a member of the wrong type
// or range still throws.
inline std::optional<std::string> optString(const Json& o, const char* k) {
  const Json* m = member(o, k);
  return m ? std::optional<std::string>(asString(*m, k)) : std::nullopt;
}
inline std::optional<bool> optBool(const Json& o, const char* k) {
  const Json* m = member(o, k);
  return m ? std::optional<bool>(asBool(*m, k)) : std::nullopt;
}
inline std::optional<double> optDouble(const Json& o, const char* k) {
  const Json* m = member(o, k);
  return m ? std::optional<double>(asDouble(*m, k)) : std::nullopt;
}
inline std::optional<int64_t> optI64(const Json& o, const char* k) {
  const Json* m = member(o, k);
  return m ? std::optional<int64_t>(asI64(*m, k)) : std::nullopt;
}

/// Reads the quantization fields the text manifest's slots and the vision tensors share.
template <class Quantization>
Quantization decodeQuantization(const Json& o) {
  // The first missing or mistyped field ends the decoding, so the error names one key.
  Quantization q;
  q.weightBits = reqI64(o, "weightBits");
  q.scheme = reqString(o, "scheme");
  q.scaleType = reqString(o, "scaleType");
  q.biasType = reqString(o, "biasType");
  q.groupSize = reqI64(o, "groupSize");
  return q;
}

/// Writes the fields read by decodeQuantization.
template <class Quantization>
Json encodeQuantization(const Quantization& q) {
  // Each inner pair starts with a string, so the library builds an object from this list and not
  // an array. The order written here does not affect the output.
  return Json{{"weightBits", q.weightBits}, {"scheme", q.scheme}, {"scaleType", q.scaleType},
              {"biasType", q.biasType}, {"groupSize", q.groupSize}};
}

}  // namespace skerrow::json
