#pragma once
// What the dense decoders need beside ConfigurationReader: list-valued keys, a reader that only
// refuses (for records built in code), the rotary-width limit, and the cache-list check of a
// forward pass.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace pellucor::decoderconfig {

/// A list of numbers under `key` (absent or null: none); DecodingError naming the key otherwise.
std::optional<std::vector<float>> optionalFloats(const nlohmann::json& j, const char* key);
/// A list of integers under `key` (absent or null: none); DecodingError naming the key otherwise.
std::optional<std::vector<int64_t>> optionalInts(const nlohmann::json& j, const char* key);

/// A reader over an empty object, for the limits of a record built in code.
ConfigurationReader limits(const char* record);

/// Rotated features must be even, positive and at most the head width; refused under `key`.
void requireRotaryDimensions(const ConfigurationReader& reader, const char* key, int64_t rotated, int64_t headDim);

/// The cache list a forward pass uses: null for no list or an empty one; a list shorter than the
/// layer count, or with a missing entry, is refused with KVCacheError naming the model before any
/// cache is touched.
const std::vector<KVCachePtr>* checkedCaches(const std::vector<KVCachePtr>* caches, size_t layerCount,
                                             const char* model);
/// Cache `layer` of a checked list, or null.
inline KVCache* layerCache(const std::vector<KVCachePtr>* caches, size_t layer) {
  return caches ? (*caches)[layer].get() : nullptr;
}

} // namespace pellucor::decoderconfig
