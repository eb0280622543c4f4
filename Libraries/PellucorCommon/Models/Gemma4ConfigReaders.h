#pragma once
// The readers the Gemma 4 configuration records share: every key is optional, an absent or null
// key gives the fallback, and a value of the wrong type is a DecodingError naming the key.
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pellucor::gemma4config {

/// The value under `key`, or null when it is absent or JSON null.
inline const nlohmann::json* present(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

inline int64_t integer(const nlohmann::json& j, const char* key, int64_t fallback) {
  const nlohmann::json* v = present(j, key);
  if (!v) return fallback;
  if (!v->is_number_integer()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected an integer.");
  return v->get<int64_t>();
}

inline std::optional<int64_t> optionalInt(const nlohmann::json& j, const char* key) {
  const nlohmann::json* v = present(j, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected an integer.");
  return v->get<int64_t>();
}

inline float number(const nlohmann::json& j, const char* key, float fallback) {
  const nlohmann::json* v = present(j, key);
  if (!v) return fallback;
  if (!v->is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected a number.");
  return decodeFloat32(*v, key);
}

inline bool boolean(const nlohmann::json& j, const char* key, bool fallback) {
  const nlohmann::json* v = present(j, key);
  if (!v) return fallback;
  if (!v->is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected a boolean.");
  return v->get<bool>();
}

inline std::string text(const nlohmann::json& j, const char* key, const std::string& fallback) {
  const nlohmann::json* v = present(j, key);
  if (!v) return fallback;
  if (!v->is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected a string.");
  return v->get<std::string>();
}

/// Runs `f`, prefixing `key` to the coding path of the DecodingError it throws.
template <typename F> auto nested(const char* key, F&& f) {
  try {
    return f();
  } catch (const DecodingError& e) {
    throw DecodingError(e.kind(), std::string(key) + (e.codingPath().empty() ? "" : "." + e.codingPath()), e.description());
  }
}

} // namespace pellucor::gemma4config
