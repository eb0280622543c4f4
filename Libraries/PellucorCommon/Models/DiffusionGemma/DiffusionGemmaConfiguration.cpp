/*
 * Turns the JSON of a checkpoint's configuration into typed records and back, and checks that the
 * text shape can be built. The root decode checks each nested object and hands it to that record's
 * own decode, which starts from the default values and overwrites the fields the JSON supplies.
 * Type errors surface as DecodingError while reading; range and consistency errors wait for
 * validateForModel, which must therefore be called before layers are built from a record. Inside
 * the text decode the order matters, because the layer kinds decide how the per-layer sizes are
 * read. The encoders write the resolved values under the keys that decode reads.
 */
#include "PellucorCommon/Models/DiffusionGemma/DiffusionGemmaConfiguration.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace pellucor {

using nlohmann::json;

namespace {

// Folds a missing key and a JSON null into one case, a null pointer, so that the readers below
// need a single test. The pointer refers into j and is valid only while j lives unchanged.
const json* present(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent key leaves field as it was, so whatever the caller stored there beforehand acts as the
// default. A number written with a fraction part, such as 8.0, is refused, because the JSON
// library classes it as a float.
void readInt(const json& j, const char* key, int64_t& field) {
  if (const json* v = present(j, key)) {
    if (!v->is_number_integer()) throw DecodingError(key, "expected an integer");
    field = v->get<int64_t>();
  }
}

// Integers pass as well, since is_number covers both kinds: "t_max": 1 is accepted.
void readFloat(const json& j, const char* key, float& field) {
  if (const json* v = present(j, key)) {
    if (!v->is_number()) throw DecodingError(key, "expected a number");
    field = decodeFloat32(*v, key);
  }
}

void readBool(const json& j, const char* key, bool& field) {
  if (const json* v = present(j, key)) {
    if (!v->is_boolean()) throw DecodingError(key, "expected a boolean");
    field = v->get<bool>();
  }
}

void readString(const json& j, const char* key, std::string& field) {
  if (const json* v = present(j, key)) {
    if (!v->is_string()) throw DecodingError(key, "expected a string");
    field = v->get<std::string>();
  }
}

// Guards the start of each decode: a scalar or array is reported under its path rather than being
// read as an object with no keys.
void requireObject(const json& j, const std::string& path) {
  if (!j.is_object()) throw DecodingError(path, "expected an object");
}

} // namespace

// Layer i is global when it is the last of its period. With 30 layers and a pattern of 6, i % 6 ==
// 5 holds for layers 5, 11, 17, 23 and 29. A pattern of 1 or less gives a period of 1, which makes
// every layer global and keeps the modulo from dividing by zero. A count below 1 gives an empty
// list.
std::vector<std::string> diffusionGemmaLayerTypes(int64_t hiddenLayers, int64_t slidingWindowPattern) {
  std::vector<std::string> types;
  if (hiddenLayers < 1) return types;
  const int64_t period = std::max<int64_t>(slidingWindowPattern, 1);
  // The cap limits only the up-front reservation, to 1048576 entries; beyond that the vector grows
  // as it is filled.
  types.reserve(size_t(std::min<int64_t>(hiddenLayers, 1 << 20)));
  for (int64_t i = 0; i < hiddenLayers; ++i)
    types.push_back(i % period == period - 1 ? "full_attention" : "sliding_attention");
  return types;
}

// The outer keys are the same strings that layerTypes holds, so a layer's kind selects its entry.
// The casts choose the alternative StringOrNumber stores, integer for the thetas and float for the
// factor.
std::map<std::string, RoPEScalingConfig> diffusionGemmaDefaultRopeParameters() {
  return {{"full_attention",
           {{"rope_type", StringOrNumber(std::string("proportional"))},
            {"rope_theta", StringOrNumber(int64_t(1000000))},
            {"partial_rotary_factor", StringOrNumber(0.25f)}}},
          {"sliding_attention",
           {{"rope_type", StringOrNumber(std::string("default"))}, {"rope_theta", StringOrNumber(int64_t(10000))}}}};
}

// Members are initialised in declaration order, so hiddenLayers and slidingWindowPattern already
// hold their defaults when the layer list is computed from them. Declaring layerTypes ahead of
// those two would make this read uninitialised values.
DiffusionGemmaTextConfiguration::DiffusionGemmaTextConfiguration()
    : layerTypes(diffusionGemmaLayerTypes(hiddenLayers, slidingWindowPattern)),
      ropeParameters(diffusionGemmaDefaultRopeParameters()) {}

// Fills a default-constructed record key by key, then resolves the values that depend on others:
// the layer kinds, the sizes of the global layers, the attention mode and the rotary table. A
// shape that decodes without error may still be refused by validateForModel.
DiffusionGemmaTextConfiguration DiffusionGemmaTextConfiguration::decode(const json& j) {
  requireObject(j, "text_config");
  DiffusionGemmaTextConfiguration c;
  readString(j, "model_type", c.modelType);
  readInt(j, "hidden_size", c.hiddenSize);
  readInt(j, "num_hidden_layers", c.hiddenLayers);
  readInt(j, "intermediate_size", c.intermediateSize);
  readInt(j, "moe_intermediate_size", c.moeIntermediateSize);
  readInt(j, "num_attention_heads", c.attentionHeads);
  readInt(j, "num_key_value_heads", c.kvHeads);
  // Without its own count a global layer has as many key-value heads as the others, as the
  // published configuration reads it.
  c.globalKVHeads = c.kvHeads;
  // Has to come after the copy from kvHeads, which would otherwise overwrite an explicit count.
  // With "num_key_value_heads" 4 and no global key the result is 4, not the record's default of 8.
  readInt(j, "num_global_key_value_heads", c.globalKVHeads);
  readInt(j, "head_dim", c.headDim);
  readInt(j, "global_head_dim", c.globalHeadDim);
  readInt(j, "vocab_size", c.vocabularySize);
  readInt(j, "sliding_window", c.slidingWindow);
  readInt(j, "sliding_window_pattern", c.slidingWindowPattern);
  readInt(j, "max_position_embeddings", c.maxPositionEmbeddings);
  readFloat(j, "rms_norm_eps", c.rmsNormEps);
  readFloat(j, "final_logit_softcapping", c.finalLogitSoftcapping);
  readBool(j, "attention_bias", c.attentionBias);
  readInt(j, "top_k_experts", c.topKExperts);
  readInt(j, "num_experts", c.numExperts);
  readBool(j, "tie_word_embeddings", c.tieWordEmbeddings);
  if (const json* types = present(j, "layer_types")) {
    if (!types->is_array()) throw DecodingError("layer_types", "expected an array of strings");
    // The constructor has already filled the list for the default shape, so it is emptied before
    // the listed kinds are appended. The strings are kept as given; code in this record that tests
    // the kind treats anything other than "sliding_attention" as global.
    c.layerTypes.clear();
    for (const auto& t : *types) {
      if (!t.is_string()) throw DecodingError("layer_types", "expected an array of strings");
      c.layerTypes.push_back(t.get<std::string>());
    }
  } else {
    // A huge layer count is refused when the model is built; do not allocate for it here.
    if (c.hiddenLayers > (int64_t(1) << 16))
      throw DecodingError("num_hidden_layers", "too many layers: " + std::to_string(c.hiddenLayers));
    // Computed again because the constructor's list belongs to the default counts. For 12 layers
    // and a pattern of 4, the global layers become 3, 7 and 11.
    c.layerTypes = diffusionGemmaLayerTypes(c.hiddenLayers, c.slidingWindowPattern);
  }
  // The published model always makes the last listed layer a global one.
  if (!c.layerTypes.empty()) c.layerTypes.back() = "full_attention";
  // A file saved by the published library gives the global layers' sizes per layer index
  // instead of "global_head_dim" and "num_global_key_value_heads". One size for all global
  // layers is what this model builds; anything else is refused rather than built wrong.
  if (const json* perLayer = present(j, "per_layer_config")) {
    // The kinds must be final before this block, since they decide which entries may differ. The
    // last layer has just been made global, so its entry may carry other sizes even if the JSON
    // listed that layer as sliding.
    if (!perLayer->is_object()) throw DecodingError("per_layer_config", "expected an object");
    // Every layer starts from the model's own sizes; an entry overrides them for its layer.
    std::vector<std::pair<int64_t, int64_t>> sizes(c.layerTypes.size(), {c.headDim, c.kvHeads});
    for (const auto& [key, entry] : perLayer->items()) {
      const std::string path = "per_layer_config." + key;
      size_t used = 0;
      // Stays at -1 when stoll throws for text that is not a number or is out of range, so that
      // the range test below rejects such keys too.
      int64_t index = -1;
      try {
        index = std::stoll(key, &used);
      } catch (const std::exception&) {
      }
      // Comparing used with the key's length catches trailing characters: "5a" parses as 5 with
      // used 1, but the key has 2 characters.
      if (used != key.size() || index < 0 || index >= int64_t(c.layerTypes.size()))
        throw DecodingError(path, "expected the index of a listed layer");
      if (!entry.is_object()) throw DecodingError(path, "expected an object");
      // Binds by reference, so the two reads below write straight into sizes; a key the entry
      // omits keeps the model's own value.
      auto& [headDim, kvHeads] = sizes[size_t(index)];
      readInt(entry, "head_dim", headDim);
      readInt(entry, "num_key_value_heads", kvHeads);
      // The comparison runs after the overrides, so an entry for a sliding layer is accepted when
      // it merely repeats the model's sizes.
      if (c.layerTypes[size_t(index)] == "sliding_attention" && sizes[size_t(index)] != std::pair{c.headDim, c.kvHeads})
        throw DecodingError(path, "sliding layers must keep the model's own sizes");
    }
    // Holds the sizes of the first global layer met, against which later ones are compared. A
    // global layer without an entry counts with the model's own sizes: if layers 5 and 11 are
    // global, headDim is 256 and only layer 5 is given 512, the pairs differ and the file is
    // refused.
    std::optional<std::pair<int64_t, int64_t>> global;
    for (size_t i = 0; i < c.layerTypes.size(); ++i) {
      if (c.layerTypes[i] == "sliding_attention") continue;
      if (global && *global != sizes[i])
        throw DecodingError("per_layer_config", "every global layer must have the same sizes");
      global = sizes[i];
    }
    // Replaces whatever "global_head_dim" and "num_global_key_value_heads" gave earlier, so the
    // per-layer table wins when both are present. It is skipped only when the layer list is empty.
    if (global) std::tie(c.globalHeadDim, c.globalKVHeads) = *global;
  }
  if (const json* mode = present(j, "use_bidirectional_attention"))
    if (mode->is_string()) {
      // Refused outright because the record can express only causal reading or the picture-only
      // mode; among the remaining strings "vision" alone sets the flag.
      if (mode->get<std::string>() == "all")
        throw DecodingError("use_bidirectional_attention", "a prompt encoded in both directions is not supported");
      c.bidirectionalVision = mode->get<std::string>() == "vision";
    }
  if (const json* parameters = present(j, "rope_parameters")) {
    if (!parameters->is_object()) throw DecodingError("rope_parameters", "expected an object");
    // The given table replaces the defaults as a whole instead of merging with them: a kind the
    // JSON leaves out has no entry afterwards.
    c.ropeParameters.clear();
    for (const auto& [kind, entry] : parameters->items()) {
      const std::string path = "rope_parameters." + kind;
      if (!entry.is_object()) throw DecodingError(path, "expected an object");
      RoPEScalingConfig map;
      for (const auto& [key, value] : entry.items()) map[key] = StringOrNumber::decode(value, path + "." + key);
      c.ropeParameters[kind] = std::move(map);
    }
  }
  return c;
}

// Writes the resolved state, so decoding the result needs none of the fallbacks: the layer list is
// explicit, and sizes that came from "per_layer_config" appear as "global_head_dim" and
// "num_global_key_value_heads". Causal reading is written as null, which decode treats as absent.
json DiffusionGemmaTextConfiguration::encode() const {
  json rope = json::object();
  for (const auto& [kind, entry] : ropeParameters) {
    json e = json::object();
    for (const auto& [key, value] : entry) e[key] = value.encode();
    rope[kind] = e;
  }
  return json{{"model_type", modelType},
              {"hidden_size", hiddenSize},
              {"num_hidden_layers", hiddenLayers},
              {"intermediate_size", intermediateSize},
              {"moe_intermediate_size", moeIntermediateSize},
              {"num_attention_heads", attentionHeads},
              {"num_key_value_heads", kvHeads},
              {"num_global_key_value_heads", globalKVHeads},
              {"head_dim", headDim},
              {"global_head_dim", globalHeadDim},
              {"vocab_size", vocabularySize},
              {"sliding_window", slidingWindow},
              {"sliding_window_pattern", slidingWindowPattern},
              {"max_position_embeddings", maxPositionEmbeddings},
              {"rms_norm_eps", rmsNormEps},
              {"final_logit_softcapping", finalLogitSoftcapping},
              {"attention_bias", attentionBias},
              {"top_k_experts", topKExperts},
              {"num_experts", numExperts},
              {"tie_word_embeddings", tieWordEmbeddings},
              {"use_bidirectional_attention", bidirectionalVision ? json("vision") : json(nullptr)},
              {"layer_types", layerTypes},
              {"rope_parameters", rope}};
}

// Stops at the first problem by throwing. The positive checks come first because later checks
// divide by these values.
void DiffusionGemmaTextConfiguration::validateForModel() const {
  auto refuse = [](const std::string& text) { throw ModelFactoryError::invalidConfiguration(text); };
  auto positive = [&](const char* key, int64_t v) {
    if (v < 1) refuse(std::string(key) + " must be positive, got " + std::to_string(v));
  };
  positive("hidden_size", hiddenSize);
  positive("num_hidden_layers", hiddenLayers);
  positive("intermediate_size", intermediateSize);
  positive("moe_intermediate_size", moeIntermediateSize);
  positive("num_attention_heads", attentionHeads);
  positive("num_key_value_heads", kvHeads);
  positive("num_global_key_value_heads", globalKVHeads);
  positive("head_dim", headDim);
  positive("global_head_dim", globalHeadDim);
  positive("vocab_size", vocabularySize);
  positive("num_experts", numExperts);
  // Tighter than the bound in decode, and it also covers records filled in by hand or with an
  // explicit layer list.
  if (hiddenLayers > 4096) refuse("num_hidden_layers " + std::to_string(hiddenLayers) + " is too large");
  // Only a minimum: a list longer than the layer count passes. isSliding can then be asked about
  // any layer below hiddenLayers without running off the list.
  if (int64_t(layerTypes.size()) < hiddenLayers)
    refuse("layer_types has " + std::to_string(layerTypes.size()) + " entries for " + std::to_string(hiddenLayers) +
           " layers");
  if (topKExperts < 1 || topKExperts > numExperts)
    refuse("top_k_experts must lie between 1 and num_experts " + std::to_string(numExperts) + ", got " +
           std::to_string(topKExperts));
  // Both kinds of layer use the same number of attention heads, so it has to divide evenly by each
  // key-value count: 16 heads with 8 pass, 16 with 6 leave 4 over and are refused.
  if (attentionHeads % kvHeads != 0 || attentionHeads % globalKVHeads != 0)
    refuse("num_attention_heads must be a multiple of the key-value head counts");
  if (headDim % 2 != 0 || globalHeadDim % 2 != 0) refuse("head dimensions must be even");
  // The negated comparison and isfinite both reject NaN, and isfinite also rejects infinity.
  if (!std::isfinite(rmsNormEps) || !(rmsNormEps > 0.0f)) refuse("rms_norm_eps must be finite and positive");
  // Every weight matrix must have an addressable element count.
  const int64_t limit = int64_t(1) << 40;
  // Tests by division before multiplying, so the running product stays within limit and cannot
  // overflow. For the default vocabulary n becomes 262144, limit / n is 4194304, and the hidden
  // size 2816 fits under it. The key passed as what is used only for the message.
  auto product = [&](const char* what, std::initializer_list<int64_t> factors) {
    int64_t n = 1;
    for (int64_t f : factors) {
      if (f > limit / n) refuse(std::string(what) + " is too large");
      n *= f;
    }
  };
  product("vocab_size", {vocabularySize, hiddenSize});
  product("intermediate_size", {intermediateSize, hiddenSize});
  product("moe_intermediate_size", {numExperts, 2 * moeIntermediateSize, hiddenSize});
  // Uses the larger of the two head sizes, so one check covers sliding and global layers.
  product("head_dim", {attentionHeads, std::max(headDim, globalHeadDim), hiddenSize});
}

// Absent keys keep the record's defaults, including the nested entropy bound when "sampler_config"
// is missing or null.
DiffusionGemmaGenerationConfiguration DiffusionGemmaGenerationConfiguration::decode(const json& j) {
  requireObject(j, "generation_config");
  DiffusionGemmaGenerationConfiguration c;
  readFloat(j, "confidence_threshold", c.confidenceThreshold);
  readInt(j, "max_denoising_steps", c.maxDenoisingSteps);
  readInt(j, "max_new_tokens", c.maxNewTokens);
  if (const json* sampler = present(j, "sampler_config")) {
    requireObject(*sampler, "sampler_config");
    readFloat(*sampler, "entropy_bound", c.samplerConfig.entropyBound);
  }
  readInt(j, "stability_threshold", c.stabilityThreshold);
  readFloat(j, "t_max", c.temperatureMax);
  readFloat(j, "t_min", c.temperatureMin);
  return c;
}

json DiffusionGemmaGenerationConfiguration::encode() const {
  return json{{"confidence_threshold", confidenceThreshold},
              {"max_denoising_steps", maxDenoisingSteps},
              {"max_new_tokens", maxNewTokens},
              {"sampler_config", json{{"entropy_bound", samplerConfig.entropyBound}}},
              {"stability_threshold", stabilityThreshold},
              {"t_max", temperatureMax},
              {"t_min", temperatureMin}};
}

DiffusionGemmaConfiguration DiffusionGemmaConfiguration::decode(const json& j) {
  requireObject(j, "");
  DiffusionGemmaConfiguration c;
  readString(j, "model_type", c.modelType);
  const json* text = present(j, "text_config");
  // A null "text_config" ends up here too, and is reported as a missing key rather than as a wrong
  // type.
  if (!text) throw DecodingError(DecodingError::Kind::keyNotFound, "text_config", "No value associated with key text_config.");
  c.textConfig = DiffusionGemmaTextConfiguration::decode(*text);
  if (const json* generation = present(j, "generation_config"))
    c.generationConfig = DiffusionGemmaGenerationConfiguration::decode(*generation);
  readInt(j, "canvas_length", c.canvasLength);
  // Separate from the flag of the same name inside "text_config". The language core reads this one
  // when it decides on tying and on an output head.
  readBool(j, "tie_word_embeddings", c.tieWordEmbeddings);
  return c;
}

// The nested records encode themselves, so a field added to one of them needs a change only in
// that record's own decode and encode.
json DiffusionGemmaConfiguration::encode() const {
  return json{{"model_type", modelType},
              {"text_config", textConfig.encode()},
              {"generation_config", generationConfig.encode()},
              {"canvas_length", canvasLength},
              {"tie_word_embeddings", tieWordEmbeddings}};
}

} // namespace pellucor
