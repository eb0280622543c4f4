/*
 * Supplies the checks and list readers that decoder configurations share. The list readers treat
 * an absent key and a null alike and throw on a wrong type, while the rotary limit reports through
 * whichever reader it is given, including the empty one from `limits`. The cache check guards a
 * forward pass before layers index into the list.
 */
#include "PellucorLLM/Models/DenseDecoderConfig.h"

#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"

#include <nlohmann/json.hpp>

#include <climits>

namespace pellucor::decoderconfig {

using nlohmann::json;

namespace {
// The pointer refers into `j` and is valid only while `j` lives unchanged.
const json* find(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}
} // namespace

// An empty array yields an empty vector, which callers can tell apart from no value.
std::optional<std::vector<float>> optionalFloats(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) throw DecodingError(key, "expected an array of numbers");
  std::vector<float> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_number()) throw DecodingError(key, "expected an array of numbers");
    out.push_back(e.get<float>());
  }
  return out;
}

std::optional<std::vector<int64_t>> optionalInts(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) throw DecodingError(key, "expected an array of integers");
  std::vector<int64_t> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // Rejects 2.0 as well as text, and unsigned values above INT64_MAX, which would not survive
    // the conversion to a signed integer.
    if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > uint64_t(INT64_MAX)))
      throw DecodingError(key, "expected an array of integers");
    out.push_back(e.get<int64_t>());
  }
  return out;
}

ConfigurationReader limits(const char* record) {
  // Static, so the object outlives every reader made over it.
  static const json empty = json::object();
  return ConfigurationReader(empty, record);
}

void requireRotaryDimensions(const ConfigurationReader& reader, const char* key, int64_t rotated, int64_t headDim) {
  if (rotated < 2 || rotated % 2 != 0 || rotated > headDim || rotated > INT32_MAX)
    reader.refuse(key, "gives " + std::to_string(rotated) +
                           " rotated features; they must be even, positive and at most the head width " +
                           std::to_string(headDim));
}

const std::vector<KVCachePtr>* checkedCaches(const std::vector<KVCachePtr>* caches, size_t layerCount,
                                             const char* model) {
  if (!caches || caches->empty()) return nullptr;
  // A longer list passes; the entries past `layerCount` are not looked at.
  if (caches->size() < layerCount)
    throw KVCacheError(std::string(model) + " needs one cache per layer: got " + std::to_string(caches->size()) +
                       " for " + std::to_string(layerCount) + " layers");
  for (size_t i = 0; i < layerCount; ++i)
    if (!(*caches)[i]) throw KVCacheError(std::string(model) + " got no cache for layer " + std::to_string(i));
  return caches;
}

} // namespace pellucor::decoderconfig
