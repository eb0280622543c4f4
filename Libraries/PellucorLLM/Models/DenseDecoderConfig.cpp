#include "PellucorLLM/Models/DenseDecoderConfig.h"

#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include <nlohmann/json.hpp>

namespace pellucor::decoderconfig {

using nlohmann::json;

const json* find(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void requireObject(const json& j) {
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
}

int64_t requireInt(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(key, "required key is missing");
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
    throw DecodingError(key, "integer out of range");
  if (!v->is_number_integer()) throw DecodingError(key, "expected an integer");
  return v->get<int64_t>();
}

std::optional<int64_t> optionalInt(const json& j, const char* key) {
  if (!find(j, key)) return std::nullopt;
  return requireInt(j, key);
}

float requireFloat(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(key, "required key is missing");
  if (!v->is_number()) throw DecodingError(key, "expected a number");
  return v->get<float>();
}

float floatOr(const json& j, const char* key, float fallback) { return find(j, key) ? requireFloat(j, key) : fallback; }

bool boolOr(const json& j, const char* key, bool fallback) {
  const json* v = find(j, key);
  if (!v) return fallback;
  if (!v->is_boolean()) throw DecodingError(key, "expected a boolean");
  return v->get<bool>();
}

std::optional<std::string> optionalString(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw DecodingError(key, "expected a string");
  return v->get<std::string>();
}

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
    if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > uint64_t(INT64_MAX)))
      throw DecodingError(key, "expected an array of integers");
    out.push_back(e.get<int64_t>());
  }
  return out;
}

std::optional<RoPEScalingConfig> optionalScaling(const json& j, const char* key) {
  const json* s = find(j, key);
  if (!s) return std::nullopt;
  if (!s->is_object()) throw DecodingError(key, "expected an object");
  RoPEScalingConfig scaling;
  for (auto it = s->begin(); it != s->end(); ++it)
    if (!it->is_null()) scaling[it.key()] = StringOrNumber::decode(*it, std::string(key) + "." + it.key());
  return scaling;
}

json encodeScaling(const RoPEScalingConfig& scaling) {
  json s = json::object();
  for (const auto& [k, v] : scaling) s[k] = v.encode();
  return s;
}

void refuse(const std::string& text) { throw ModelFactoryError::invalidConfiguration(text); }

void requireAtLeastOne(int64_t value, const char* field) {
  if (value < 1) refuse(std::string(field) + " must be at least 1, got " + std::to_string(value));
}

void requireNonNegative(int64_t value, const char* field) {
  if (value < 0) refuse(std::string(field) + " must not be negative, got " + std::to_string(value));
}

int64_t checkedProduct(std::initializer_list<int64_t> factors, const char* what) {
  int64_t out = 1;
  for (int64_t f : factors)
    if (__builtin_mul_overflow(out, f, &out)) refuse(std::string(what) + " overflows 64 bits");
  return out;
}

void requireGrouping(int64_t attentionHeads, int64_t kvHeads) {
  if (attentionHeads % kvHeads != 0)
    refuse("num_attention_heads (" + std::to_string(attentionHeads) + ") must be a multiple of num_key_value_heads (" +
           std::to_string(kvHeads) + ")");
}

void requireRotaryDimensions(int64_t rotated, int64_t headDim, const char* field) {
  if (rotated < 2 || rotated % 2 != 0 || rotated > headDim || rotated > INT32_MAX)
    refuse(std::string(field) + " gives " + std::to_string(rotated) +
           " rotated features; they must be even, positive and at most the head dimension " + std::to_string(headDim));
}

const std::vector<KVCachePtr>* checkedCaches(const std::vector<KVCachePtr>* caches, size_t layerCount,
                                             const char* model) {
  if (!caches || caches->empty()) return nullptr;
  if (caches->size() < layerCount)
    throw KVCacheError(std::string(model) + " needs one cache per layer: got " + std::to_string(caches->size()) +
                       " for " + std::to_string(layerCount) + " layers");
  for (size_t i = 0; i < layerCount; ++i)
    if (!(*caches)[i]) throw KVCacheError(std::string(model) + " got no cache for layer " + std::to_string(i));
  return caches;
}

} // namespace pellucor::decoderconfig
