#pragma once
// Small readers shared by the dense decoders' configuration records: typed "config.json" keys
// that fail with a DecodingError naming the key, the lenient "rope_scaling" map, and the size
// checks a configuration passes before any module is allocated. Include only from .cpp files.
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/RoPE.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace pellucor::decoderconfig {

using nlohmann::json;

/// The value under `key`, or nullptr when it is absent or null.
inline const json* find(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline int64_t readInt(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(key, "required key is missing");
  if (!v->is_number_integer()) throw DecodingError(key, "expected an integer");
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
    throw DecodingError(key, "integer out of range");
  return v->get<int64_t>();
}
inline std::optional<int64_t> readOptionalInt(const json& j, const char* key) {
  if (!find(j, key)) return std::nullopt;
  return readInt(j, key);
}
inline int64_t readInt(const json& j, const char* key, int64_t fallback) {
  return find(j, key) ? readInt(j, key) : fallback;
}
inline float readFloat(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(key, "required key is missing");
  if (!v->is_number()) throw DecodingError(key, "expected a number");
  return v->get<float>();
}
inline float readFloat(const json& j, const char* key, float fallback) {
  return find(j, key) ? readFloat(j, key) : fallback;
}
inline bool readBool(const json& j, const char* key, bool fallback) {
  const json* v = find(j, key);
  if (!v) return fallback;
  if (!v->is_boolean()) throw DecodingError(key, "expected a boolean");
  return v->get<bool>();
}
inline std::string readString(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(key, "required key is missing");
  if (!v->is_string()) throw DecodingError(key, "expected a string");
  return v->get<std::string>();
}

/// "rope_scaling" as a map of lenient values (null entries left out), absent when not given.
inline std::optional<RoPEScalingConfig> readRopeScaling(const json& j) {
  const json* s = find(j, "rope_scaling");
  if (!s) return std::nullopt;
  if (!s->is_object()) throw DecodingError("rope_scaling", "expected an object");
  RoPEScalingConfig scaling;
  for (auto it = s->begin(); it != s->end(); ++it)
    if (!it->is_null()) scaling[it.key()] = StringOrNumber::decode(*it, "rope_scaling." + it.key());
  return scaling;
}
inline json encodeRopeScaling(const RoPEScalingConfig& scaling) {
  json s = json::object();
  for (const auto& [k, v] : scaling) s[k] = v.encode();
  return s;
}

/// Refuses a size below `minimum`, naming the key.
inline void requireAtLeast(int64_t value, int64_t minimum, const char* key) {
  if (value < minimum)
    throw DecodingError(key, "must be at least " + std::to_string(minimum) + ", but is " + std::to_string(value));
}

/// a · b, refusing an overflow of the signed 64-bit range with the name of what it sizes.
inline int64_t checkedProduct(int64_t a, int64_t b, const char* what) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) throw DecodingError(what, "size overflows a 64-bit integer");
  return out;
}

/// The product of the factors, refused on overflow; a matrix of that many elements must also
/// have a byte size (four bytes each) that fits.
inline int64_t checkedElements(std::initializer_list<int64_t> factors, const char* what) {
  int64_t n = 1;
  for (int64_t f : factors) n = checkedProduct(n, f, what);
  checkedProduct(n, 4, what);
  return n;
}

} // namespace pellucor::decoderconfig
