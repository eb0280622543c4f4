/*
 * Converts an adapter configuration between JSON and LoRAConfiguration. Text is parsed first and
 * handed to the object decoder, which checks the fields one after another and throws a
 * DecodingError with the dotted path of the first one that fails. Small helpers look up required
 * keys and convert numbers, so range checks run on values already of the right type. encode()
 * writes the same key names that decode() reads.
 */
#include "PellucorCommon/Adapters/LoRAConfiguration.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

// join("lora_parameters", "rank") gives "lora_parameters.rank"; at the top level the path is empty
// and the key stands alone.
std::string join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// An explicit null counts as a missing key. The returned reference points into the object and is
// valid only as long as that is.
const nlohmann::json& required(const nlohmann::json& object, const std::string& path,
                               const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null())
    throw DecodingError(DecodingError::Kind::keyNotFound, join(path, key), "No value associated with key \"" + key + "\".");
  return *it;
}

} // namespace

int64_t decodeAdapterInteger(const nlohmann::json& value, const std::string& path) {
  // A number written with a fraction of zero ("8.0") is the integer it names.
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The limit lies just under 2^53, below which a double holds integers exactly. 8.0 becomes 8,
    // while 8.5, 1e16, NaN and infinity fall through to the type error.
    if (d == std::floor(d) && std::abs(d) < 9.0e15) return int64_t(d);
  }
  if (!value.is_number_integer())
    throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected to decode an integer.");
  return value.get<int64_t>();
}

namespace {

int64_t integer(const nlohmann::json& value, const std::string& path) { return decodeAdapterInteger(value, path); }

float number(const nlohmann::json& value, const std::string& path) {
  if (!value.is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected to decode a number.");
  return decodeFloat32(value, path);
}

} // namespace

const char* fineTuneTypeName(FineTuneType type) { return type == FineTuneType::dora ? "dora" : "lora"; }

LoRAParameters::LoRAParameters(int64_t rank_, float scale_, float dropout_,
                               std::optional<std::vector<std::string>> keys_)
    : rank(rank_), scale(scale_), dropout(dropout_), keys(std::move(keys_)) {
  // The negated form also rejects NaN, for which both comparisons are false.
  if (!(dropout >= 0.0f && dropout < 1.0f)) fatalError("LoRA dropout must be in the range [0, 1)");
}

LoRAConfiguration LoRAConfiguration::decode(const nlohmann::json& json) {
  if (!json.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected to decode a dictionary.");
  LoRAConfiguration c;
  c.numLayers = integer(required(json, "", "num_layers"), "num_layers");
  if (c.numLayers < 0)
    throw DecodingError(DecodingError::Kind::dataCorrupted, "num_layers", "num_layers must not be negative");
  const nlohmann::json& type = required(json, "", "fine_tune_type");
  // Must precede the get<std::string>() in the error branch below, which would throw the JSON
  // library's own exception for another type.
  if (!type.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "fine_tune_type", "Expected to decode a string.");
  if (type == "lora") c.fineTuneType = FineTuneType::lora;
  else if (type == "dora") c.fineTuneType = FineTuneType::dora;
  else
    throw DecodingError(DecodingError::Kind::dataCorrupted, "fine_tune_type",
                        "Cannot initialize FineTuneType from invalid String value " + type.get<std::string>());
  const nlohmann::json& p = required(json, "", "lora_parameters");
  if (!p.is_object())
    throw DecodingError(DecodingError::Kind::typeMismatch, "lora_parameters", "Expected to decode a dictionary.");
  LoRAParameters& lp = c.loraParameters;
  lp.rank = integer(required(p, "lora_parameters", "rank"), "lora_parameters.rank");
  // Bounds the rank before any layer is built, since the adapter matrices are allocated at [in,
  // rank] and [rank, out].
  if (lp.rank < 0 || lp.rank > maximumLoRARank)
    throw DecodingError(DecodingError::Kind::dataCorrupted, "lora_parameters.rank",
                        "LoRA rank must be between 0 and " + std::to_string(maximumLoRARank));
  lp.scale = number(required(p, "lora_parameters", "scale"), "lora_parameters.scale");
  // Dropout is optional: both an absent key and a null leave it at zero.
  lp.dropout = 0.0f;
  if (auto it = p.find("dropout"); it != p.end() && !it->is_null()) {
    lp.dropout = number(*it, "lora_parameters.dropout");
    if (!(lp.dropout >= 0.0f && lp.dropout < 1.0f))
      throw DecodingError(DecodingError::Kind::dataCorrupted, "lora_parameters.dropout",
                          "LoRA dropout must be in the range [0, 1)");
  }
  // An absent or null "keys" stays empty as an optional, which selects the model's defaults; an
  // empty array is kept as a present list with no entries.
  lp.keys.reset();
  if (auto it = p.find("keys"); it != p.end() && !it->is_null()) {
    if (!it->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "lora_parameters.keys", "Expected to decode an array.");
    std::vector<std::string> keys;
    for (size_t i = 0; i < it->size(); ++i) {
      // The index goes into the error path, so a bad second entry is reported at
      // "lora_parameters.keys.1".
      if (!(*it)[i].is_string())
        throw DecodingError(DecodingError::Kind::typeMismatch, "lora_parameters.keys." + std::to_string(i),
                            "Expected to decode a string.");
      keys.push_back((*it)[i].get<std::string>());
    }
    lp.keys = std::move(keys);
  }
  return c;
}

LoRAConfiguration LoRAConfiguration::decode(const std::string& text) {
  // With exceptions turned off, the parser returns a discarded value for bad input, which is
  // turned into a DecodingError below.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
  return decode(json);
}

nlohmann::json LoRAConfiguration::encode() const {
  nlohmann::json p = nlohmann::json::object();
  p["rank"] = loraParameters.rank;
  p["scale"] = loraParameters.scale;
  p["dropout"] = loraParameters.dropout;
  // Written only when present, so that decoding the result again keeps the difference between no
  // list and an empty one.
  if (loraParameters.keys) p["keys"] = *loraParameters.keys;
  nlohmann::json j = nlohmann::json::object();
  j["num_layers"] = numLayers;
  j["fine_tune_type"] = fineTuneTypeName(fineTuneType);
  j["lora_parameters"] = std::move(p);
  return j;
}

} // namespace pellucor
