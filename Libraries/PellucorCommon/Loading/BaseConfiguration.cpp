/*
 * Turns parsed config.json into a BaseConfiguration and back into ordered JSON. Decoding runs top
 * down: the whole-object decode hands the "quantization" block to the container, which decodes the
 * default settings and then each per-layer entry with the same Quantization decoder. A dotted key
 * path travels along, so a thrown error names the exact key. Encoding mirrors these steps and
 * writes only the keys the structs hold; other keys of the input are not kept. The lookups for
 * layer settings and end-of-sequence ids work on the decoded structs alone.
 */
#include "PellucorCommon/Loading/BaseConfiguration.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Loading/ConfigurationValueError.h"
#include "PellucorCommon/Loading/DecodingError.h"

namespace pellucor {
namespace {

// Separates a missing key from one that is present but null, each with its own error kind. The
// result refers into `object`, so it must not outlive it. An empty `path` means the top level and
// gives "model_type" rather than ".model_type".
const nlohmann::json& requireKey(const nlohmann::json& object, const char* key, const std::string& path) {
  auto it = object.find(key);
  if (it == object.end())
    throw DecodingError(DecodingError::Kind::keyNotFound, path.empty() ? std::string(key) : path + "." + key,
                        std::string("No value associated with key \"") + key + "\".");
  if (it->is_null())
    throw DecodingError(DecodingError::Kind::valueNotFound, path.empty() ? std::string(key) : path + "." + key,
                        std::string("Expected a value for key \"") + key + "\" but found null instead.");
  return *it;
}

// "group_size" or "bits": a value that is no number, or no whole number in range of a 64-bit
// integer, does not decode; a whole number is then checked against what quantization can use.
int64_t quantizationInt(const nlohmann::json& value, const std::string& path, int64_t maximum) {
  // The type is tested first, so the string "4" is reported as a type mismatch while the number
  // 4.5 goes on to the whole-number test below.
  if (!value.is_number())
    throw DecodingError(DecodingError::Kind::typeMismatch, path,
                        std::string("Expected to decode Int but found ") + value.type_name() + " instead.");
  if (!wholeInteger(value))
    throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Parsed JSON number <" + value.dump() + "> does not fit in Int.");
  // Zero and negative values pass the tests above and are stopped here by the lower bound 1, with
  // ConfigurationValueError instead of DecodingError.
  return checkedConfigurationInt(value, path, 1, maximum);
}

// Exact, case-sensitive match. An unknown name comes back empty so that the caller, which knows
// the key path, can throw.
std::optional<tensor::QuantizationMode> modeFromName(const std::string& name) {
  if (name == "affine") return tensor::QuantizationMode::affine;
  if (name == "mxfp4") return tensor::QuantizationMode::mxfp4;
  if (name == "mxfp8") return tensor::QuantizationMode::mxfp8;
  if (name == "nvfp4") return tensor::QuantizationMode::nvfp4;
  return std::nullopt;
}

} // namespace

BaseConfiguration::Quantization BaseConfiguration::Quantization::decode(const nlohmann::json& json,
                                                                        const std::string& path) {
  if (json.is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, path, "Expected an object but found null instead.");
  if (!json.is_object())
    throw DecodingError(DecodingError::Kind::typeMismatch, path, std::string("Expected an object but found ") + json.type_name() + ".");
  Quantization q;
  // Both keys are looked up before either value is examined, so a missing "bits" is reported even
  // when "group_size" is also out of range.
  const auto& groupSize = requireKey(json, "group_size", path);
  const auto& bits = requireKey(json, "bits", path);
  q.groupSize = quantizationInt(groupSize, path + ".group_size", ConfigurationLimits::groupSize);
  q.bits = quantizationInt(bits, path + ".bits", ConfigurationLimits::bits);
  // An absent or null mode leaves storedMode empty: mode() then reads it as affine, and encode()
  // omits the key.
  if (auto m = json.find("mode"); m != json.end() && !m->is_null()) {
    if (!m->is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, path + ".mode", "Expected a quantization mode name.");
    auto mode = modeFromName(m->get<std::string>());
    if (!mode) throw DecodingError(DecodingError::Kind::dataCorrupted, path + ".mode", "Cannot initialize QuantizationMode from invalid String value " + m->get<std::string>());
    q.storedMode = *mode;
  }
  return q;
}

nlohmann::ordered_json BaseConfiguration::Quantization::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["group_size"] = groupSize;
  j["bits"] = bits;
  if (storedMode) j["mode"] = tensor::quantizationModeName(*storedMode);
  return j;
}

// An exact entry wins over the default, and a Skip entry yields nothing even when a default
// exists. Names are compared whole, so an entry for "layers.0" does not cover "layers.0.mlp".
std::optional<BaseConfiguration::Quantization>
BaseConfiguration::PerLayerQuantization::quantizationFor(const std::string& layer) const {
  auto it = perLayerQuantization.find(layer);
  if (it == perLayerQuantization.end()) return quantization;
  if (std::holds_alternative<Skip>(it->second)) return std::nullopt;
  return std::get<Quantization>(it->second);
}

// Default settings and layer exceptions share one flat object. With {"group_size": 64, "bits": 4,
// "a": false, "b": {"group_size": 32, "bits": 8}}, layer "a" is skipped, "b" gets 32 and 8, and
// any other layer gets 64 and 4.
BaseConfiguration::QuantizationContainer BaseConfiguration::QuantizationContainer::decode(const nlohmann::json& json) {
  QuantizationContainer c;
  c.quantization = Quantization::decode(json, "quantization");
  // The default is held twice: encode() reads the container's copy, quantizationFor() the nested
  // one. Code that changes one must change the other.
  c.perLayerQuantization.quantization = c.quantization;
  // These keys describe the block itself. Without the list, "bits": 4 would be taken for a layer
  // named "bits" and fail as a non-object.
  static const char* reserved[] = {"group_size", "bits", "mode", "quant_method", "linear_class", "quantization_mode"};
  for (const auto& [key, value] : json.items()) {
    bool skipKey = false;
    for (const char* r : reserved) skipKey = skipKey || key == r;
    if (skipKey) continue;
    if (value.is_boolean()) {
      // `true` adds no entry, so the layer falls back to the default.
      if (!value.get<bool>()) c.perLayerQuantization.perLayerQuantization[key] = Skip{};
      continue;
    }
    // Whatever is not a boolean must be a full settings object; a null or a number throws here
    // with the layer's key in the path.
    c.perLayerQuantization.perLayerQuantization[key] = Quantization::decode(value, "quantization." + key);
  }
  return c;
}

nlohmann::ordered_json BaseConfiguration::QuantizationContainer::encode() const {
  nlohmann::ordered_json j = quantization.encode();
  for (const auto& [key, option] : perLayerQuantization.perLayerQuantization) {
    if (std::holds_alternative<Skip>(option)) j[key] = false; // written in the map's own order
    else j[key] = std::get<Quantization>(option).encode();
  }
  return j;
}

std::optional<BaseConfiguration::Quantization> BaseConfiguration::quantization() const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->quantization;
}

std::optional<BaseConfiguration::PerLayerQuantization> BaseConfiguration::perLayerQuantization() const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->perLayerQuantization;
}

// Top-level ids replace those of the text configuration; the two are not merged. The set drops
// duplicates, so [2, 7, 2] gives {2, 7}.
std::set<int64_t> BaseConfiguration::effectiveEOSTokenIds() const {
  if (eosTokenIds) return {eosTokenIds->values.begin(), eosTokenIds->values.end()};
  // The outer optional tells whether "text_config" was present, the inner one whether it held ids;
  // both must be set before the values are read.
  if (textConfiguration && *textConfiguration)
    return {(*textConfiguration)->values.begin(), (*textConfiguration)->values.end()};
  return {};
}

BaseConfiguration BaseConfiguration::decode(const nlohmann::json& json) {
  if (!json.is_object())
    throw DecodingError(DecodingError::Kind::typeMismatch, "", std::string("Expected an object but found ") + json.type_name() + ".");
  BaseConfiguration c;
  const auto& type = requireKey(json, "model_type", "");
  if (!type.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "model_type", "Expected to decode String but found " + std::string(type.type_name()) + " instead.");
  c.modelType = type.get<std::string>();
  if (auto q = json.find("quantization"); q != json.end() && !q->is_null()) c.quantizationContainer = QuantizationContainer::decode(*q);
  if (auto t = json.find("text_config"); t != json.end() && !t->is_null()) {
    if (!t->is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "text_config", "Expected an object.");
    std::optional<IntOrIntArray> ids;
    if (auto e = t->find("eos_token_id"); e != t->end() && !e->is_null()) ids = IntOrIntArray::decode(*e, "text_config.eos_token_id");
    // Assigned even when `ids` is empty: this sets the outer optional and records that
    // "text_config" existed, so encode() writes it back as an empty object.
    c.textConfiguration = ids;
  }
  if (auto e = json.find("eos_token_id"); e != json.end() && !e->is_null()) c.eosTokenIds = IntOrIntArray::decode(*e, "eos_token_id");
  return c;
}

BaseConfiguration BaseConfiguration::decode(std::string_view text) { return decode(json5().parse(text)); }

// Keys in the order "model_type", "quantization", "text_config", "eos_token_id".
nlohmann::ordered_json BaseConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_type"] = modelType;
  if (quantizationContainer) j["quantization"] = quantizationContainer->encode();
  if (textConfiguration) {
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    if (*textConfiguration) t["eos_token_id"] = (*textConfiguration)->encode();
    j["text_config"] = t;
  }
  if (eosTokenIds) j["eos_token_id"] = eosTokenIds->encode();
  return j;
}

} // namespace pellucor
