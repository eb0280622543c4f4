#pragma once
// Reading and checking the "config.json" fields of the dense decoders: typed readers that throw
// DecodingError naming the key, size checks that throw ModelFactoryError naming the field, and
// the cache-list check of a forward pass.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellucor::decoderconfig {

/// The value under `key`, or null when the key is absent or holds JSON null.
const nlohmann::json* find(const nlohmann::json& j, const char* key);

/// Throws DecodingError unless `j` is a JSON object.
void requireObject(const nlohmann::json& j);

int64_t requireInt(const nlohmann::json& j, const char* key);
std::optional<int64_t> optionalInt(const nlohmann::json& j, const char* key);
float requireFloat(const nlohmann::json& j, const char* key);
float floatOr(const nlohmann::json& j, const char* key, float fallback);
bool boolOr(const nlohmann::json& j, const char* key, bool fallback);
std::optional<std::string> optionalString(const nlohmann::json& j, const char* key);
std::optional<std::vector<float>> optionalFloats(const nlohmann::json& j, const char* key);
std::optional<std::vector<int64_t>> optionalInts(const nlohmann::json& j, const char* key);
/// A "rope_scaling" style map of string or number entries (null entries skipped).
std::optional<RoPEScalingConfig> optionalScaling(const nlohmann::json& j, const char* key);
nlohmann::json encodeScaling(const RoPEScalingConfig& scaling);

/// Refusals of values a model cannot be built with: ModelFactoryError::invalidConfiguration
/// with "<field> must be ..." texts.
[[noreturn]] void refuse(const std::string& text);
void requireAtLeastOne(int64_t value, const char* field);
void requireNonNegative(int64_t value, const char* field);
/// a × b (and every partial product) fits 64 bits, else refused with `what`.
int64_t checkedProduct(std::initializer_list<int64_t> factors, const char* what);
/// Query heads split evenly over key-value heads.
void requireGrouping(int64_t attentionHeads, int64_t kvHeads);
/// An even, positive number of rotated features that fits the head.
void requireRotaryDimensions(int64_t rotated, int64_t headDim, const char* field);

/// The cache list a forward pass uses: null for no list or an empty one; a list shorter than the
/// layer count is refused with KVCacheError naming the model, before any cache is touched.
const std::vector<KVCachePtr>* checkedCaches(const std::vector<KVCachePtr>* caches, size_t layerCount,
                                             const char* model);
/// Cache `layer` of a checked list, or null.
inline KVCache* layerCache(const std::vector<KVCachePtr>* caches, size_t layer) {
  return caches ? (*caches)[layer].get() : nullptr;
}

} // namespace pellucor::decoderconfig
