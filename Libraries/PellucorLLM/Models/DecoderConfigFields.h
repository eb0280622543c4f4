#pragma once
// Reading and checking the fields of a decoder's "config.json" (included by the decoder sources
// only, so the JSON header stays out of the model headers). Missing or mistyped keys and sizes a
// model cannot be built with throw DecodingError naming the key.
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/RoPE.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellucor::decoderconfig {

using nlohmann::json;

/// The value under `key`, absent when the key is missing or null.
inline const json* find(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

inline void requireObject(const json& j) {
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
}

inline int64_t readInt(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(key, "required key is missing");
  if (!v->is_number_integer()) throw DecodingError(key, "expected an integer");
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
    throw DecodingError(key, "integer out of range");
  return v->get<int64_t>();
}
inline int64_t readInt(const json& j, const char* key, int64_t fallback) {
  return find(j, key) ? readInt(j, key) : fallback;
}
inline std::optional<int64_t> readOptionalInt(const json& j, const char* key) {
  if (!find(j, key)) return std::nullopt;
  return readInt(j, key);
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
inline std::string readString(const json& j, const char* key, const std::string& fallback) {
  const json* v = find(j, key);
  if (!v) return fallback;
  if (!v->is_string()) throw DecodingError(key, "expected a string");
  return v->get<std::string>();
}
inline std::optional<std::vector<std::string>> readStrings(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) throw DecodingError(key, "expected a list of strings");
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) throw DecodingError(key, "expected a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}
inline std::optional<std::vector<float>> readFloats(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) throw DecodingError(key, "expected a list of numbers");
  std::vector<float> out;
  for (const auto& item : *v) {
    if (!item.is_number()) throw DecodingError(key, "expected a list of numbers");
    out.push_back(item.get<float>());
  }
  return out;
}
/// A map of strings and numbers ("rope_scaling", "rope_parameters").
inline std::optional<RoPEScalingConfig> readRopeMap(const json& j, const char* key) {
  const json* s = find(j, key);
  if (!s) return std::nullopt;
  if (!s->is_object()) throw DecodingError(key, "expected an object");
  RoPEScalingConfig map;
  for (auto it = s->begin(); it != s->end(); ++it)
    if (!it->is_null()) map[it.key()] = StringOrNumber::decode(*it, std::string(key) + "." + it.key());
  return map;
}
inline json encodeRopeMap(const RoPEScalingConfig& map) {
  json s = json::object();
  for (const auto& [k, v] : map) s[k] = v.encode();
  return s;
}

// ---- Size checks ---------------------------------------------------------------------------

inline void requireAtLeast(int64_t value, int64_t minimum, const char* key) {
  if (value < minimum)
    throw DecodingError(key, minimum == 0 ? "must not be negative" : "must be at least " + std::to_string(minimum));
}
/// A layer count: not negative, and within a bound no real model comes near, so that a corrupt
/// file cannot ask for billions of blocks.
inline constexpr int64_t maximumLayerCount = int64_t(1) << 16;
inline void requireLayerCount(int64_t value, const char* key) {
  requireAtLeast(value, 0, key);
  if (value > maximumLayerCount)
    throw DecodingError(key, "must be at most " + std::to_string(maximumLayerCount));
}
/// a·b must fit a 64-bit size (and the element count of one weight must stay addressable).
inline void requireProduct(int64_t a, int64_t b, const char* key) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) throw DecodingError(key, "model sizes overflow");
}
/// Grouped-query attention needs whole groups of query heads per key/value head.
inline void requireHeadGroups(int64_t heads, int64_t kvHeads) {
  if (heads % kvHeads != 0)
    throw DecodingError("num_key_value_heads", "must divide num_attention_heads (" + std::to_string(heads) + ")");
}

/// A position count for the rotary factory, clamped into its 32-bit range.
inline std::optional<int> positionLimit(std::optional<int64_t> value) {
  if (!value) return std::nullopt;
  return int(std::clamp<int64_t>(*value, 0, INT32_MAX));
}

/// A cache list, when given (non-empty), must hold `needed` caches.
inline void requireCaches(const char* model, size_t given, size_t needed) {
  if (given != 0 && given < needed)
    throw KVCacheError(std::string(model) + " needs " + std::to_string(needed) + " caches, got " +
                       std::to_string(given) + ".");
}

} // namespace pellucor::decoderconfig
