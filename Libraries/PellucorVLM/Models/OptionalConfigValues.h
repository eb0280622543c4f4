#pragma once
// Optional scalar keys of the vision-language configurations: nothing when the key is absent,
// the value read with the decoder readers' type checks otherwise.
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace pellucor::vlmconfig {

inline std::optional<float> optionalFloat(const nlohmann::json& j, const char* key) {
  if (!decoderconfig::find(j, key)) return std::nullopt;
  return decoderconfig::readFloat(j, key);
}

inline std::optional<bool> optionalBool(const nlohmann::json& j, const char* key) {
  if (!decoderconfig::find(j, key)) return std::nullopt;
  return decoderconfig::readBool(j, key);
}

/// Refuses each of `keys` written null (DecodingError naming it), for keys whose published type
/// takes no null but whose absence takes a default.
inline void refuseNull(const nlohmann::json& j, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const auto it = j.find(key); it != j.end() && it->is_null())
      throw DecodingError(DecodingError::Kind::valueNotFound, key, "written null");
}

/// Runs `read` on the object under `key`, prefixing the key to the coding path of its errors.
/// Absent or null, the key is refused, or `read` runs on `absent` when one is given (the record
/// the published configuration builds then).
template <typename F> auto nested(const nlohmann::json& j, const char* key, F&& read, const nlohmann::json* absent) {
  const nlohmann::json* inner = decoderconfig::find(j, key);
  if (!inner) inner = absent;
  if (!inner) throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key ") + key + ".");
  try {
    decoderconfig::requireObject(*inner);
    return read(*inner);
  } catch (const DecodingError& e) {
    throw DecodingError(e.kind(), std::string(key) + (e.codingPath().empty() ? "" : "." + e.codingPath()), e.description());
  }
}

/// nested() where an absent record is refused, or, when `absentIsEmpty`, read as an empty object
/// (a sub-configuration of the published defaults).
template <typename F> auto nested(const nlohmann::json& j, const char* key, F&& read, bool absentIsEmpty = false) {
  static const nlohmann::json empty = nlohmann::json::object();
  return nested(j, key, std::forward<F>(read), absentIsEmpty ? &empty : nullptr);
}

/// nested() with `Record::decode` as the reader.
template <typename Record> Record nestedRecord(const nlohmann::json& j, const char* key, bool absentIsEmpty = false) {
  return nested(j, key, [](const nlohmann::json& record) { return Record::decode(record); }, absentIsEmpty);
}

} // namespace pellucor::vlmconfig
