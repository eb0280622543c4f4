#include "PellucorLLM/Models/ConfigurationReader.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace pellucor {

using nlohmann::json;

ConfigurationReader::ConfigurationReader(const json& json, std::string record)
    : json_(json), record_(std::move(record)) {
  if (!json_.is_object()) throw DecodingError("", "expected a configuration object");
}

const json* ConfigurationReader::find(const char* key) const {
  auto it = json_.find(key);
  if (it == json_.end() || it->is_null()) return nullptr;
  return &*it;
}

int64_t ConfigurationReader::integer(const char* key) const {
  const json* v = find(key);
  if (!v) throw DecodingError(key, "required key is missing");
  if (!v->is_number_integer()) throw DecodingError(key, "expected an integer");
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
    throw DecodingError(key, "integer out of range");
  return v->get<int64_t>();
}

int64_t ConfigurationReader::integer(const char* key, int64_t fallback) const {
  return find(key) ? integer(key) : fallback;
}

std::optional<int64_t> ConfigurationReader::optionalInteger(const char* key) const {
  if (!find(key)) return std::nullopt;
  return integer(key);
}

float ConfigurationReader::number(const char* key) const {
  const json* v = find(key);
  if (!v) throw DecodingError(key, "required key is missing");
  if (!v->is_number()) throw DecodingError(key, "expected a number");
  return v->get<float>();
}

float ConfigurationReader::number(const char* key, float fallback) const {
  return find(key) ? number(key) : fallback;
}

bool ConfigurationReader::boolean(const char* key) const {
  const json* v = find(key);
  if (!v) throw DecodingError(key, "required key is missing");
  if (!v->is_boolean()) throw DecodingError(key, "expected a boolean");
  return v->get<bool>();
}

bool ConfigurationReader::boolean(const char* key, bool fallback) const {
  return find(key) ? boolean(key) : fallback;
}

std::string ConfigurationReader::text(const char* key) const {
  const json* v = find(key);
  if (!v) throw DecodingError(key, "required key is missing");
  if (!v->is_string()) throw DecodingError(key, "expected a string");
  return v->get<std::string>();
}

std::optional<std::string> ConfigurationReader::optionalText(const char* key) const {
  if (!find(key)) return std::nullopt;
  return text(key);
}

std::optional<RoPEScalingConfig> ConfigurationReader::scalingMap(const char* key) const {
  const json* s = find(key);
  if (!s) return std::nullopt;
  if (!s->is_object()) throw DecodingError(key, "expected an object");
  RoPEScalingConfig map;
  for (auto it = s->begin(); it != s->end(); ++it)
    if (!it->is_null()) map[it.key()] = StringOrNumber::decode(*it, std::string(key) + "." + it.key());
  return map;
}

void ConfigurationReader::refuse(const char* key, const std::string& message) const {
  throw ModelFactoryError::invalidConfiguration(record_ + "." + key + ": " + message);
}

void ConfigurationReader::requireAtLeast(const char* key, int64_t value, int64_t minimum) const {
  if (value < minimum) refuse(key, "must be at least " + std::to_string(minimum) + ", got " + std::to_string(value));
}

int64_t ConfigurationReader::requireProduct(const char* what, std::initializer_list<int64_t> factors) const {
  int64_t product = 1;
  for (int64_t f : factors)
    if (__builtin_mul_overflow(product, f, &product)) refuse(what, "size overflows");
  return product;
}

int64_t ConfigurationReader::requireDecoderSizes(int64_t hiddenSize, int64_t hiddenLayers, int64_t intermediateSize,
                                                 int64_t attentionHeads, int64_t kvHeads,
                                                 std::optional<int64_t> headDim, int64_t vocabularySize) const {
  requireAtLeast("vocab_size", vocabularySize, 1);
  requireAtLeast("num_hidden_layers", hiddenLayers, 0);
  requireAtLeast("hidden_size", hiddenSize, 1);
  requireAtLeast("intermediate_size", intermediateSize, 1);
  requireAtLeast("num_attention_heads", attentionHeads, 1);
  requireAtLeast("num_key_value_heads", kvHeads, 1);
  if (attentionHeads % kvHeads != 0)
    refuse("num_key_value_heads", std::to_string(kvHeads) + " does not divide num_attention_heads " +
                                      std::to_string(attentionHeads));
  int64_t width = headDim ? *headDim : hiddenSize / attentionHeads;
  if (width < 1) refuse("head_dim", "head width must be at least 1, got " + std::to_string(width));
  if (width > INT32_MAX) refuse("head_dim", "head width " + std::to_string(width) + " is too large");
  requireProduct("num_attention_heads", {attentionHeads, width});
  requireProduct("num_key_value_heads", {kvHeads, width});
  requireProduct("vocab_size", {vocabularySize, hiddenSize});
  requireProduct("intermediate_size", {intermediateSize, hiddenSize});
  return width;
}

json encodeScalingMap(const RoPEScalingConfig& map) {
  json s = json::object();
  for (const auto& [k, v] : map) s[k] = v.encode();
  return s;
}

std::optional<int> ropeMaxPositions(std::optional<int64_t> maxPositionEmbeddings) {
  if (!maxPositionEmbeddings) return std::nullopt;
  return int(std::clamp<int64_t>(*maxPositionEmbeddings, 0, INT32_MAX));
}

} // namespace pellucor
