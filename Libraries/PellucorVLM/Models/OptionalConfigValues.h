#pragma once
// Optional scalar keys of the vision-language configurations: nothing when the key is absent,
// the value read with the decoder readers' type checks otherwise.
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace pellucor::vlmconfig {

inline std::optional<float> optionalFloat(const nlohmann::json& j, const char* key) {
  if (!decoderconfig::find(j, key)) return std::nullopt;
  return decoderconfig::readFloat(j, key);
}

inline std::optional<bool> optionalBool(const nlohmann::json& j, const char* key) {
  if (!decoderconfig::find(j, key)) return std::nullopt;
  return decoderconfig::readBool(j, key);
}

} // namespace pellucor::vlmconfig
