/*
 * Reads a JSON model configuration into a typed, validated structure and writes it back. The
 * helpers at the top look up keys, check their types and report failures with a dotted path;
 * decodeText uses them for the raw text section. decode then checks the layout as a whole,
 * resolves one attention entry per layer and adds the media sections whose token ids are complete.
 * Keys stay strings in the raw section so encode can reproduce them, while the flat fields of the
 * result hold the checked values.
 */
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Configuration.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"
#include "PellucorCommon/Models/Gemma4AudioEncoder.h"
#include "PellucorCommon/Models/Gemma4Encoders.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <set>

namespace pellucor {

namespace {

using nlohmann::json;

// Serves both as the JSON key and as the path reported by layout errors.
const char* const textConfigKey = "text_config";
const char* const layoutMessage = "Unsupported EmbeddingGemma 2 layer layout.";

// An empty prefix yields the bare key, so a flat file reports "hidden_size" and a nested one
// "text_config.hidden_size".
std::string joined(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

/// The value under `key`, or nullptr when it is absent or null.
const json* find(const json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An explicit null counts as missing. The returned reference points into `object`, so it must not
// outlive it.
const json& required(const json& object, const std::string& key, const std::string& prefix) {
  const json* value = find(object, key);
  if (!value) throw DecodingError(DecodingError::Kind::keyNotFound, joined(prefix, key), "Missing required key.");
  return *value;
}

// A value written as 3.0 is a JSON float and is refused. Unsigned values above the signed 64-bit
// maximum are caught before the conversion could wrap them to negative numbers.
int64_t asInteger(const json& value, const std::string& path) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Number does not fit in an integer.");
    return value.get<int64_t>();
  }
  throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected an integer.");
}

int64_t readInteger(const json& object, const std::string& key, const std::string& prefix) {
  return asInteger(required(object, key, prefix), joined(prefix, key));
}

// Absence and null give nullopt, but a present value of the wrong type still throws. The other
// optional readers keep the same rule, so a mistyped setting does not pass for a default.
std::optional<int64_t> readOptionalInteger(const json& object, const std::string& key, const std::string& prefix) {
  const json* value = find(object, key);
  if (!value) return std::nullopt;
  return asInteger(*value, joined(prefix, key));
}

float asFloat(const json& value, const std::string& path) {
  if (!value.is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected a number.");
  return decodeFloat32(value, path);
}

std::optional<std::string> readOptionalString(const json& object, const std::string& key, const std::string& prefix) {
  const json* value = find(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, joined(prefix, key), "Expected a string.");
  return value->get<std::string>();
}

std::optional<bool> readOptionalBool(const json& object, const std::string& key, const std::string& prefix) {
  const json* value = find(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, joined(prefix, key), "Expected a boolean.");
  return value->get<bool>();
}

// Returns nullptr for an absent or null key; otherwise the pointer refers into `object`.
const json* readOptionalObject(const json& object, const std::string& key, const std::string& prefix) {
  const json* value = find(object, key);
  if (value && !value->is_object())
    throw DecodingError(DecodingError::Kind::typeMismatch, joined(prefix, key), "Expected an object.");
  return value;
}

// Returns the error instead of throwing it, so that the `throw` stays visible at the call site.
DecodingError corrupted(const std::string& key, const std::string& message) {
  return DecodingError(DecodingError::Kind::dataCorrupted, key, message);
}

// Checks types and presence only; ranges and relations between fields are left to decode. `prefix`
// is empty when the text fields sit at the root.
EmbeddingGemma2Configuration::TextConfig decodeText(const json& j, const std::string& prefix) {
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, prefix, "Expected an object.");
  EmbeddingGemma2Configuration::TextConfig text;
  text.hiddenSize = readInteger(j, "hidden_size", prefix);
  text.hiddenLayers = readInteger(j, "num_hidden_layers", prefix);
  text.attentionHeads = readInteger(j, "num_attention_heads", prefix);
  text.keyValueHeads = readOptionalInteger(j, "num_key_value_heads", prefix);
  text.headDim = readInteger(j, "head_dim", prefix);
  text.intermediateSize = readInteger(j, "intermediate_size", prefix);
  text.perLayerInputSize = readInteger(j, "hidden_size_per_layer_input", prefix);
  text.embeddingDim = readInteger(j, "embedding_dim", prefix);
  text.vocabularySize = readInteger(j, "vocab_size", prefix);
  text.rmsNormEps = asFloat(required(j, "rms_norm_eps", prefix), joined(prefix, "rms_norm_eps"));
  text.slidingWindow = readInteger(j, "sliding_window", prefix);

  const json& types = required(j, "layer_types", prefix);
  if (!types.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, joined(prefix, "layer_types"), "Expected an array.");
  // The element index goes into the path, so a bad fourth entry is reported as "layer_types.3".
  for (size_t i = 0; i < types.size(); ++i) {
    if (!types[i].is_string())
      throw DecodingError(DecodingError::Kind::typeMismatch, joined(prefix, "layer_types." + std::to_string(i)),
                          "Expected a string.");
    text.layerTypes.push_back(types[i].get<std::string>());
  }
  // The published model always makes the last listed layer a global one.
  if (!text.layerTypes.empty()) text.layerTypes.back() = "full_attention";

  // The map keeps its string keys; decode turns them into layer numbers. An absent section leaves
  // the optional unset, which differs from an empty map when encoding.
  if (const json* overrides = readOptionalObject(j, "per_layer_config", prefix)) {
    std::map<std::string, EmbeddingGemma2Configuration::LayerOverride> map;
    for (const auto& [key, value] : overrides->items()) {
      const std::string path = joined(prefix, "per_layer_config." + key);
      if (!value.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected an object.");
      EmbeddingGemma2Configuration::LayerOverride entry;
      entry.headDim = readOptionalInteger(value, "head_dim", path);
      entry.keyValueHeads = readOptionalInteger(value, "num_key_value_heads", path);
      map[key] = entry;
    }
    text.perLayerConfig = std::move(map);
  }

  // Entries are keyed by attention type, and decode looks them up by each layer's type. A theta is
  // required in every entry, even for a type that no layer uses.
  const json& rope = required(j, "rope_parameters", prefix);
  if (!rope.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, joined(prefix, "rope_parameters"), "Expected an object.");
  for (const auto& [type, value] : rope.items()) {
    const std::string path = joined(prefix, "rope_parameters." + type);
    if (!value.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected an object.");
    EmbeddingGemma2Configuration::RopeParameters parameters;
    parameters.ropeTheta = asFloat(required(value, "rope_theta", path), joined(path, "rope_theta"));
    parameters.ropeType = readOptionalString(value, "rope_type", path);
    text.ropeParameters[type] = parameters;
  }
  text.hiddenActivation = readOptionalString(j, "hidden_activation", prefix);
  text.attentionBias = readOptionalBool(j, "attention_bias", prefix);
  return text;
}

/// A decimal integer with an optional sign and nothing else; absent when the text is not one or
/// does not fit.
std::optional<int64_t> parseLayerIndex(const std::string& key) {
  size_t i = 0;
  bool negative = false;
  // Reads the sign and steps past it in one expression.
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  // Covers both an empty key and a sign with no digits after it.
  if (i == key.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    const int digit = key[i] - '0';
    // Tests before multiplying, so the signed arithmetic cannot overflow. With value
    // 922337203685477580, digit 7 just fits the 64-bit maximum while digit 8 is refused.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The magnitude never exceeds the positive maximum, so negation cannot overflow. Negative
  // results are returned here and refused by the range check in decode.
  return negative ? -value : value;
}

// Mirrors decodeText key by key. Optional fields are written only when set, so decoding the output
// leaves the same fields unset.
json encodeText(const EmbeddingGemma2Configuration::TextConfig& text) {
  json j = json::object();
  j["hidden_size"] = text.hiddenSize;
  j["num_hidden_layers"] = text.hiddenLayers;
  j["num_attention_heads"] = text.attentionHeads;
  if (text.keyValueHeads) j["num_key_value_heads"] = *text.keyValueHeads;
  j["head_dim"] = text.headDim;
  j["intermediate_size"] = text.intermediateSize;
  j["hidden_size_per_layer_input"] = text.perLayerInputSize;
  j["embedding_dim"] = text.embeddingDim;
  j["vocab_size"] = text.vocabularySize;
  j["rms_norm_eps"] = text.rmsNormEps;
  j["sliding_window"] = text.slidingWindow;
  // The last entry was already made global while decoding, so the list written here reads back
  // unchanged.
  j["layer_types"] = text.layerTypes;
  if (text.perLayerConfig) {
    json overrides = json::object();
    for (const auto& [key, entry] : *text.perLayerConfig) {
      json e = json::object();
      if (entry.headDim) e["head_dim"] = *entry.headDim;
      if (entry.keyValueHeads) e["num_key_value_heads"] = *entry.keyValueHeads;
      overrides[key] = e;
    }
    j["per_layer_config"] = overrides;
  }
  json rope = json::object();
  for (const auto& [type, parameters] : text.ropeParameters) {
    json e = json::object();
    e["rope_theta"] = parameters.ropeTheta;
    if (parameters.ropeType) e["rope_type"] = *parameters.ropeType;
    rope[type] = e;
  }
  j["rope_parameters"] = rope;
  if (text.hiddenActivation) j["hidden_activation"] = *text.hiddenActivation;
  if (text.attentionBias) j["attention_bias"] = *text.attentionBias;
  return j;
}

} // namespace

// Throws DecodingError on the first problem in the text section or layout. The order matters: the
// per-layer loop relies on the layout check having confirmed the list length and the head counts.
EmbeddingGemma2Configuration EmbeddingGemma2Configuration::decode(const json& root) {
  if (!root.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a configuration object.");
  EmbeddingGemma2Configuration c;

  // A missing model type is accepted and derived from whether a text section key exists; a present
  // but different type is refused.
  const std::optional<std::string> modelType = readOptionalString(root, "model_type", "");
  if (modelType && *modelType != "embedding_gemma2" && *modelType != "embedding_gemma2_text")
    throw corrupted("model_type", "Expected an EmbeddingGemma 2 checkpoint.");
  c.modelType = modelType ? *modelType : (root.contains(textConfigKey) ? "embedding_gemma2" : "embedding_gemma2_text");

  // Text fields come from the nested section when there is one, otherwise from the root object
  // itself.
  if (const json* nested = find(root, textConfigKey)) c.textConfiguration = decodeText(*nested, textConfigKey);
  else c.textConfiguration = decodeText(root, "");
  const TextConfig& text = c.textConfiguration;

  // Per-layer overrides by index.
  std::map<int64_t, LayerOverride> overrides;
  if (text.perLayerConfig) {
    for (const auto& [key, entry] : *text.perLayerConfig) {
      const std::optional<int64_t> index = parseLayerIndex(key);
      // Different spellings can name the same layer: "3", "+3" and "03" all parse to 3, so a
      // second one is refused instead of silently replacing the first.
      if (!index || overrides.count(*index)) throw corrupted(textConfigKey, "Per-layer keys must be layer indices.");
      overrides[*index] = entry;
    }
  }

  // An entry without a type passes as the default kind. Every entry is checked, including those
  // for types no layer uses.
  bool unsupportedRope = false;
  for (const auto& [type, parameters] : text.ropeParameters)
    if (parameters.ropeType && *parameters.ropeType != "default") unsupportedRope = true;

  // Without an explicit count, each attention head gets its own key/value head.
  const int64_t kvHeads = text.keyValueHeads.value_or(text.attentionHeads);
  // Absent activation and bias settings pass as the supported values. The override map is sorted,
  // so testing its first and last keys bounds all of them: with 4 layers, keys must lie in 0 to 3.
  // The layer count must equal the list length, which makes the indexing below valid.
  const bool layoutOK =
      int64_t(text.layerTypes.size()) == text.hiddenLayers && text.hiddenLayers != 0 && text.slidingWindow >= 1 &&
      !unsupportedRope && text.hiddenActivation.value_or("gelu_pytorch_tanh") == "gelu_pytorch_tanh" &&
      !text.attentionBias.value_or(false) && text.hiddenSize >= 1 && text.attentionHeads >= 1 && kvHeads >= 1 &&
      text.headDim >= 1 && text.intermediateSize >= 1 && text.perLayerInputSize >= 1 && text.embeddingDim >= 1 &&
      text.vocabularySize >= 1 && std::isfinite(text.rmsNormEps) && text.rmsNormEps > 0 &&
      (overrides.empty() || (overrides.begin()->first >= 0 && overrides.rbegin()->first < text.hiddenLayers));
  if (!layoutOK) throw corrupted(textConfigKey, layoutMessage);

  for (int64_t layer = 0; layer < text.hiddenLayers; ++layer) {
    const std::string& type = text.layerTypes[size_t(layer)];
    // Builds the error for the current layer only. It holds `type` by reference, so it must be
    // used within the same iteration.
    auto refuse = [&] { return corrupted(textConfigKey, "Missing RoPE parameters for " + type + "."); };
    if (type != "full_attention" && type != "sliding_attention") throw refuse();
    auto rope = text.ropeParameters.find(type);
    // Written as a negated comparison so that NaN fails it as well as zero and negative values.
    if (rope == text.ropeParameters.end() || !(rope->second.ropeTheta > 0) || !std::isfinite(rope->second.ropeTheta))
      throw refuse();
    const auto override = overrides.find(layer);
    const LayerOverride* entry = override == overrides.end() ? nullptr : &override->second;
    // An override may set just one of its two fields; the other falls back to the model-wide
    // value.
    const int64_t headDim = entry && entry->headDim ? *entry->headDim : text.headDim;
    // Rotary embeddings turn dimensions in pairs, so an odd head width cannot be used.
    if (headDim < 1 || headDim % 2 != 0) throw refuse();
    const int64_t heads = entry && entry->keyValueHeads ? *entry->keyValueHeads : kvHeads;
    // Each key/value head serves an equal group of attention heads: 8 heads with 2 key/value heads
    // make groups of 4, while 3 is refused.
    if (heads < 1 || text.attentionHeads % heads != 0) throw refuse();
    // Exactly one entry is added per layer, in layer order, so the index into `attention` is the
    // layer number.
    c.attention.push_back(Attention{headDim, heads, rope->second.ropeTheta, type == "full_attention"});
  }

  if (const json* visionConfig = readOptionalObject(root, "vision_config", "")) {
    // Decoded here so that a malformed encoder section fails now, whether or not its ids are complete.
    Gemma4VisionConfiguration::decode(*visionConfig);
    // The image, begin and end ids must all be present, or `vision` stays unset and the model is
    // built without that encoder. The video id may be missing. The section is stored as JSON text,
    // which the model decodes again when it builds the tower.
    const auto image = readOptionalInteger(root, "image_token_id", "");
    const auto begin = readOptionalInteger(root, "boi_token_id", "");
    const auto end = readOptionalInteger(root, "eoi_token_id", "");
    // Clipped linears and standardized features are run by the tower as the published model
    // runs them.
    if (image && begin && end)
      c.vision = Vision{visionConfig->dump(), *image, readOptionalInteger(root, "video_token_id", ""), *begin, *end};
  }

  if (const json* audioConfig = readOptionalObject(root, "audio_config", "")) {
    Gemma4AudioConfiguration::decode(*audioConfig); // its own validation
    const auto token = readOptionalInteger(root, "audio_token_id", "");
    const auto begin = readOptionalInteger(root, "boa_token_id", "");
    std::optional<int64_t> end = readOptionalInteger(root, "eoa_token_id", "");
    // The end id is accepted under two names, and "eoa_token_id" wins when both are present.
    if (!end) end = readOptionalInteger(root, "eoa_token_index", "");
    // As with vision, an incomplete set of ids leaves the encoder out without an error.
    if (token && begin && end) c.audio = Audio{audioConfig->dump(), *token, *begin, *end};
  }

  // Copied after validation, so these fields hold checked values. kvHeads is the resolved count,
  // while the raw text section may still have it unset.
  c.hiddenSize = text.hiddenSize;
  c.hiddenLayers = text.hiddenLayers;
  c.attentionHeads = text.attentionHeads;
  c.kvHeads = kvHeads;
  c.headDim = text.headDim;
  c.intermediateSize = text.intermediateSize;
  c.perLayerInputSize = text.perLayerInputSize;
  c.embeddingDim = text.embeddingDim;
  c.vocabularySize = text.vocabularySize;
  c.rmsNormEps = text.rmsNormEps;
  c.slidingWindow = text.slidingWindow;
  c.layerTypes = text.layerTypes;
  return c;
}

// The text section is written nested even if it was read from the root. decode looks for the
// nested form first, so the result reads back either way.
json EmbeddingGemma2Configuration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j[textConfigKey] = encodeText(textConfiguration);
  if (vision) {
    // The stored text came from dump(), so parsing it restores the section as an object rather
    // than a quoted string.
    j["vision_config"] = json::parse(vision->encoder);
    j["image_token_id"] = vision->imageTokenID;
    if (vision->videoTokenID) j["video_token_id"] = *vision->videoTokenID;
    j["boi_token_id"] = vision->beginImageTokenID;
    j["eoi_token_id"] = vision->endImageTokenID;
  }
  if (audio) {
    j["audio_config"] = json::parse(audio->encoder);
    j["audio_token_id"] = audio->audioTokenID;
    j["boa_token_id"] = audio->beginAudioTokenID;
    // Uses the name that decode reads as its fallback, so the id survives a round trip whichever
    // name it came from.
    j["eoa_token_index"] = audio->endAudioTokenID;
  }
  return j;
}

// Lists the ids whose embeddings are replaced by media features. Begin and end markers are left
// out because they keep their ordinary token embeddings.
std::vector<int64_t> EmbeddingGemma2Configuration::softTokenIDs() const {
  std::vector<int64_t> ids;
  if (vision) {
    ids.push_back(vision->imageTokenID);
    if (vision->videoTokenID) ids.push_back(*vision->videoTokenID);
  }
  if (audio) ids.push_back(audio->audioTokenID);
  return ids;
}

// Can only remove encoders: passing true for one that is not configured leaves it absent. The
// original is unchanged, and dropping an encoder also drops its ids from softTokenIDs.
EmbeddingGemma2Configuration EmbeddingGemma2Configuration::selectingEncoders(bool withVision, bool withAudio) const {
  EmbeddingGemma2Configuration copy = *this;
  if (!withVision) copy.vision.reset();
  if (!withAudio) copy.audio.reset();
  return copy;
}

} // namespace pellucor
