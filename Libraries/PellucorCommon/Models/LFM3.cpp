/*
 * Reads, checks and writes the configuration of a decoder that mixes short convolutions with full
 * and sliding-window attention, then builds and runs that decoder. decode is the strict reading;
 * decodeInApp puts a lenient treatment of layer names and rotary entries around it. A layer's
 * entry in layerTypes decides its operator, its mask and its class of cache, so caches must come
 * one per layer in the same order, as newCache makes them. A forward pass fixes the masks first,
 * runs the layers in turn and normalises the result, which projectLogits maps to the vocabulary.
 * What has to survive from one call to the next lives in the caches, not in the layers.
 */
#include "PellucorCommon/Models/LFM3.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using Type = LFM3Configuration::LayerType;

namespace {

DecodingError corrupted(const std::string& key, const std::string& text) {
  return DecodingError(DecodingError::Kind::dataCorrupted, key, text);
}

// An explicit JSON null counts as absent, so the fallbacks of the readers below apply to it as
// well.
const json* present(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// The fallback covers an absent key only; a value of the wrong type throws even when there is a
// default. A number written as 4.0 is parsed as floating point and is refused too.
int64_t integer(const json& j, const char* key, std::optional<int64_t> fallback = std::nullopt) {
  const json* v = present(j, key);
  if (!v) {
    if (fallback) return *fallback;
    throw DecodingError(DecodingError::Kind::keyNotFound, key, "Missing required key.");
  }
  if (!v->is_number_integer()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected an integer.");
  return v->get<int64_t>();
}

float number(const json& j, const char* key, std::optional<float> fallback = std::nullopt) {
  const json* v = present(j, key);
  if (!v) {
    if (fallback) return *fallback;
    throw DecodingError(DecodingError::Kind::keyNotFound, key, "Missing required key.");
  }
  if (!v->is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected a number.");
  return decodeFloat32(*v, key);
}

bool boolean(const json& j, const char* key, bool fallback) {
  const json* v = present(j, key);
  if (!v) return fallback;
  if (!v->is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected a boolean.");
  return v->get<bool>();
}

std::string text(const json& j, const char* key, const std::string& fallback) {
  const json* v = present(j, key);
  if (!v) return fallback;
  if (!v->is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected a string.");
  return v->get<std::string>();
}

void positive(int64_t value, const char* key) {
  if (value < 1) throw corrupted(key, std::string(key) + " must be positive");
}

/// Sizes no real checkpoint comes near, so that a corrupt file cannot ask for terabytes.
constexpr int64_t maximumElements = int64_t(1) << 40;
// Tests by division before multiplying, so the product itself cannot overflow. Factors must be at
// least 1, since each one is a divisor; the callers run their positive checks first. For {128000,
// 1024} the second step compares 128000 with 2^40 / 1024 = 2^30 and passes.
void bounded(std::initializer_list<int64_t> factors, const char* key) {
  int64_t product = 1;
  for (int64_t f : factors) {
    if (product > maximumElements / f) throw corrupted(key, std::string(key) + " is too large");
    product *= f;
  }
}

/// The "rope_parameters" entries by name ("rope_type" default, "partial_rotary_factor" 1 when
/// absent; "rope_theta" required unless a default is given); none without the key.
std::optional<std::map<std::string, LFM3Configuration::RopeParameters>> ropeEntries(const json& j,
                                                                                    std::optional<float> defaultTheta) {
  // An absent key gives nullopt, which lets decode use its own defaults, while an empty object
  // gives an empty map, which means the file has no entries.
  const json* rope = present(j, "rope_parameters");
  if (!rope) return std::nullopt;
  if (!rope->is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "rope_parameters", "Expected an object.");
  std::map<std::string, LFM3Configuration::RopeParameters> entries;
  for (const auto& [name, entry] : rope->items()) {
    if (!entry.is_object())
      throw DecodingError(DecodingError::Kind::typeMismatch, "rope_parameters." + name, "Expected an object.");
    LFM3Configuration::RopeParameters p;
    p.ropeType = text(entry, "rope_type", "default");
    p.ropeTheta = number(entry, "rope_theta", defaultTheta);
    p.partialRotaryFactor = number(entry, "partial_rotary_factor", 1.0f);
    entries[name] = p;
  }
  return entries;
}

} // namespace

// These strings do double duty: they are the "layer_types" values in the file and the keys under
// which ropeParameters is searched. Changing one breaks both lookups.
const char* LFM3Configuration::rawName(LayerType type) {
  switch (type) {
  case LayerType::conv: return "conv";
  case LayerType::fullAttention: return "full_attention";
  case LayerType::slidingAttention: return "sliding_attention";
  }
  return "conv";
}

// Strict reading: it throws a DecodingError at the first key that is missing, mistyped or out of
// range. The order of the steps matters, because later checks divide by or multiply values that
// earlier ones have proved positive.
LFM3Configuration LFM3Configuration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a configuration object.");
  LFM3Configuration c;
  c.modelType = text(j, "model_type", "lfm3");
  c.vocabularySize = integer(j, "vocab_size", 128000);
  c.hiddenSize = integer(j, "hidden_size");
  c.hiddenLayers = integer(j, "num_hidden_layers");
  c.attentionHeads = integer(j, "num_attention_heads");
  c.kvHeads = integer(j, "num_key_value_heads");
  // These three come before the remainder below, which would divide by zero for kvHeads 0.
  positive(c.hiddenSize, "hidden_size");
  positive(c.attentionHeads, "num_attention_heads");
  positive(c.kvHeads, "num_key_value_heads");
  // Every key/value head serves a whole number of query heads: 16 and 4 means four each, while 16
  // and 6 is refused.
  if (c.attentionHeads % c.kvHeads != 0)
    throw corrupted("num_key_value_heads", "num_attention_heads must be divisible by num_key_value_heads");
  // The published model's head size when the file gives none (not hidden_size / heads).
  c.headDim = integer(j, "head_dim", 128);
  c.intermediateSize = integer(j, "intermediate_size");
  if (present(j, "max_position_embeddings")) c.maxPositionEmbeddings = integer(j, "max_position_embeddings");
  c.normEps = number(j, "norm_eps", 1e-5f);
  c.convBias = boolean(j, "conv_bias", false);
  c.convLCache = integer(j, "conv_L_cache", 7);
  c.slidingWindow = integer(j, "sliding_window", 256);
  c.useSandwichNorm = boolean(j, "use_sandwich_norm", true);
  // "tie_embedding" takes precedence when both keys are there; a null one hands over to
  // "tie_word_embeddings". encode writes only the latter name.
  c.tieWordEmbeddings =
      present(j, "tie_embedding") ? boolean(j, "tie_embedding", true) : boolean(j, "tie_word_embeddings", true);
  c.attentionBias = boolean(j, "attention_bias", false);
  c.useAttentionGate = boolean(j, "use_attention_gate", true);
  positive(c.vocabularySize, "vocab_size");
  positive(c.hiddenLayers, "num_hidden_layers");
  positive(c.intermediateSize, "intermediate_size");
  positive(c.convLCache, "conv_L_cache");
  positive(c.slidingWindow, "sliding_window");
  // Rotary positions turn the components of a head in pairs, so an odd size has no valid rotation.
  if (c.headDim < 1 || c.headDim % 2 != 0) throw corrupted("head_dim", "LFM3 head_dim must be positive and even");
  if (!std::isfinite(c.normEps) || !(c.normEps > 0)) throw corrupted("norm_eps", "norm_eps must be finite and positive");
  if (c.maxPositionEmbeddings && *c.maxPositionEmbeddings < 1)
    throw corrupted("max_position_embeddings", "max_position_embeddings must be positive");
  // Limits of this build, checked before anything is allocated.
  if (c.hiddenLayers > (int64_t(1) << 16)) throw corrupted("num_hidden_layers", "num_hidden_layers is too large");
  if (c.convLCache > 4096) throw corrupted("conv_L_cache", "conv_L_cache is too large");
  bounded({c.vocabularySize, c.hiddenSize}, "vocab_size");
  // The factor 3 matches the widest square-like weight in the model, the convolution's input
  // projection from hiddenSize to 3 * hiddenSize.
  bounded({3, c.hiddenSize, c.hiddenSize}, "hidden_size");
  bounded({c.hiddenSize, c.intermediateSize}, "intermediate_size");
  // This is the size of the query projection. The key and value projections cannot exceed it,
  // because kvHeads divides attentionHeads.
  bounded({c.attentionHeads, c.headDim, c.hiddenSize}, "head_dim");

  if (const json* types = present(j, "layer_types")) {
    if (!types->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "layer_types", "Expected an array.");
    for (const auto& entry : *types) {
      // An entry that is not a string becomes an empty name, matches no kind and ends in the same
      // error as an unknown name. decodeInApp is more tolerant and maps unknown names to full
      // attention before it calls this.
      const std::string name = entry.is_string() ? entry.get<std::string>() : std::string();
      if (name == "conv") c.layerTypes.push_back(Type::conv);
      else if (name == "full_attention") c.layerTypes.push_back(Type::fullAttention);
      else if (name == "sliding_attention") c.layerTypes.push_back(Type::slidingAttention);
      else throw corrupted("layer_types", "Cannot initialize LayerType from invalid value " + entry.dump());
    }
  } else {
    // Without "layer_types" layer 0 and all odd layers are convolutions, and the remaining even
    // ones alternate. Layers 0 to 8 come out as conv, conv, full, conv, sliding, conv, full, conv,
    // sliding.
    for (int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerTypes.push_back(i == 0 || i % 2 == 1 ? Type::conv : i % 4 == 0 ? Type::slidingAttention : Type::fullAttention);
  }
  // The layer constructors and newCache both walk layerTypes, so its length has to equal the layer
  // count.
  if (int64_t(c.layerTypes.size()) != c.hiddenLayers)
    throw corrupted("layer_types", "layer_types has " + std::to_string(c.layerTypes.size()) +
                                       " entries but num_hidden_layers is " + std::to_string(c.hiddenLayers));

  // Entries from the file replace the defaults as a whole. A file that lists only "full_attention"
  // gets no default for "sliding_attention" and fails below if some layer needs it.
  if (auto rope = ropeEntries(j, std::nullopt)) {
    c.ropeParameters = std::move(*rope);
  } else {
    c.ropeParameters["full_attention"] = RopeParameters{"proportional", 1000000.0f, 0.5f};
    c.ropeParameters["sliding_attention"] = RopeParameters{"default", 10000.0f, 1.0f};
  }
  // Only kinds that occur in layerTypes are checked, so a model made of convolutions alone needs
  // no rotary entries, and an unused entry may hold an unsupported type.
  std::set<Type> used(c.layerTypes.begin(), c.layerTypes.end());
  for (Type type : {Type::fullAttention, Type::slidingAttention}) {
    if (!used.count(type)) continue;
    auto it = c.ropeParameters.find(rawName(type));
    if (it == c.ropeParameters.end())
      throw corrupted("rope_parameters", std::string("rope_parameters has no entry for ") + rawName(type));
    const RopeParameters& p = it->second;
    // Published configurations name the full layers' partial rotation "proportional"; the
    // layers rotate a share below one proportionally either way.
    if (p.ropeType != "default" && p.ropeType != "proportional")
      throw corrupted("rope_parameters", "Unsupported LFM3 rope_type '" + p.ropeType + "'");
    // The negated comparisons matter: a NaN share fails both >= 0 and <= 1 and is therefore
    // refused, though it has no isfinite test of its own.
    if (!std::isfinite(p.ropeTheta) || !(p.ropeTheta > 0) || !(p.partialRotaryFactor >= 0.0f) ||
        !(p.partialRotaryFactor <= 1.0f))
      throw corrupted("rope_parameters", "LFM3 requires finite positive rope_theta and partial_rotary_factor in [0, 1]");
  }
  return c;
}

// Writes the keys in a fixed order, which ordered_json keeps. Defaults that decode filled in are
// written out too, apart from the few keys guarded by a condition.
nlohmann::ordered_json LFM3Configuration::encode() const {
  using ordered = nlohmann::ordered_json;
  ordered j = ordered::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["head_dim"] = headDim;
  j["intermediate_size"] = intermediateSize;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["norm_eps"] = normEps;
  j["conv_bias"] = convBias;
  j["conv_L_cache"] = convLCache;
  ordered types = ordered::array();
  // Names kept by decodeInApp go out as they were read. Writing rawName instead would turn an
  // unfamiliar name into "full_attention" and cut its link to the rotary entry of the same name.
  if (!layerTypeNames.empty()) types = layerTypeNames;
  else
    for (Type t : layerTypes) types.push_back(rawName(t));
  j["layer_types"] = types;
  j["sliding_window"] = slidingWindow;
  j["use_sandwich_norm"] = useSandwichNorm;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  // Written only where they leave the published defaults, so older readers see the same file.
  if (attentionBias) j["attention_bias"] = true;
  if (!useAttentionGate) j["use_attention_gate"] = false;
  // The map iterates by key, so the entries come out sorted by name whatever their order in the
  // file.
  ordered rope = ordered::object();
  for (const auto& [name, p] : ropeParameters)
    rope[name] = ordered{{"rope_type", p.ropeType}, {"rope_theta", p.ropeTheta}, {"partial_rotary_factor", p.partialRotaryFactor}};
  j["rope_parameters"] = rope;
  return j;
}

// Works in two passes. The first reads the keys only to raise type errors in a set order and
// collects the names and rotary entries leniently; the second gives decode a copy adjusted to pass
// its strict rules, then puts the collected values back into the result.
LFM3Configuration LFM3Configuration::decodeInApp(const json& file) {
  if (!file.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a configuration object.");
  // When "text_config" is present it is the sole source; keys beside it at the top level are not
  // consulted.
  const json* nested = present(file, "text_config");
  const json& j = nested ? *nested : file;
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "text_config", "Expected an object.");
  // The sizes and the plain settings before the layer kinds, in the order a missing or mistyped
  // key is reported.
  for (const char* key : {"hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads", "vocab_size"})
    integer(j, key);
  // The results of these reads are dropped. Ranges are not tested here; decode reads the same keys
  // again and does that.
  if (present(j, "head_dim")) integer(j, "head_dim");
  integer(j, "intermediate_size");
  number(j, "norm_eps", 1e-5f);
  boolean(j, "conv_bias", false);
  integer(j, "conv_L_cache", 7);
  std::vector<std::string> names;
  if (const json* types = present(j, "layer_types")) {
    if (!types->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "layer_types", "Expected an array.");
    for (const auto& entry : *types) {
      if (!entry.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "layer_types", "Expected a string.");
      // Any string is accepted at this point, known kind or not.
      names.push_back(entry.get<std::string>());
    }
  }
  // Each layer kind's rotary entry holds lenient values: a base that is not a number reads as 10000;
  // only the "proportional" type rotates a share of the head (its "partial_rotary_factor", the
  // whole head when that is not a number), every other type the whole head.
  const json* rope = present(j, "rope_parameters");
  // Kept apart from the copy given to decode, which would refuse some values allowed here, such as
  // a share above 1.
  std::map<std::string, RopeParameters> fileRope;
  if (rope) {
    if (!rope->is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "rope_parameters", "Expected an object.");
    for (const auto& [name, entry] : rope->items()) {
      if (!entry.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, "rope_parameters." + name, "Expected an object.");
      // A value is read as the lenient configuration value reads a number (a one-element list
      // or a Boolean included); one that is no number at all (a text) takes the default.
      auto loose = [&entry = entry, &name = name](const char* key, float fallback) {
        const json* v = present(entry, key);
        if (!v) return fallback;
        return StringOrNumber::decode(*v, "rope_parameters." + name + "." + key).asFloat().value_or(fallback);
      };
      // "type" is consulted only if "rope_type" is absent or null.
      const json* type = present(entry, "rope_type");
      if (!type) type = present(entry, "type");
      const bool proportional = type && type->is_string() && type->get<std::string>() == "proportional";
      // An entry of type "linear" with a share of 0.5 and no base becomes default, 10000, 1.0: its
      // share is ignored because the type is not "proportional".
      fileRope[name] = proportional
                           ? RopeParameters{"proportional", loose("rope_theta", 10000.0f), loose("partial_rotary_factor", 1.0f)}
                           : RopeParameters{"default", loose("rope_theta", 10000.0f), 1.0f};
    }
  }
  // The rest of the keys are read before the layer count is checked against the kinds.
  integer(j, "sliding_window", 256);
  boolean(j, "use_sandwich_norm", true);
  boolean(j, "tie_word_embeddings", true);
  const int64_t layers = integer(j, "num_hidden_layers");
  if (present(j, "layer_types") && int64_t(names.size()) != layers)
    throw corrupted("layer_types", "layer_types has " + std::to_string(names.size()) + " entries for " +
                                       std::to_string(layers) + " layers");

  // The shared decoder checks sizes and reads the plain keys (an absent "layer_types" takes the
  // published pattern there, as absent sandwich norms and rotary entries take its defaults); the
  // layer names and the rotary entries of the file are this reading's own.
  json plain = j;
  // Names are empty here when the key is absent, and decode then applies its own pattern. An empty
  // list gets this far only with a layer count of 0, which decode rejects. Otherwise a name that
  // is neither "conv" nor "sliding_attention" is passed on as full attention.
  if (!names.empty()) {
    plain["layer_types"] = json::array();
    for (const auto& name : names)
      plain["layer_types"].push_back(name == "conv" ? "conv" : name == "sliding_attention" ? "sliding_attention" : "full_attention");
  }
  // Gives decode one acceptable entry for each attention kind, so that its demands on type, base
  // and share do not fall on the file's entries. Those are checked after the call, by the looser
  // rule of this reading.
  if (rope) plain["rope_parameters"] = json{{"full_attention", {{"rope_theta", 10000.0}}}, {"sliding_attention", {{"rope_theta", 10000.0}}}};
  LFM3Configuration c = decode(plain);
  // Set only after decode, which knows nothing of the names. An empty list means that later
  // lookups go by rawName.
  c.layerTypeNames = names;
  if (rope) c.ropeParameters = std::move(fileRope);
  // Unlike decode, this covers every entry, including those no layer uses. A share above 1 passes,
  // and LFM3Attention then rotates the whole head.
  for (const auto& [name, p] : c.ropeParameters)
    // Frequencies from a base that is not positive, or a negative share of the head, are not numbers.
    if (!std::isfinite(p.ropeTheta) || !(p.ropeTheta > 0) || !std::isfinite(p.partialRotaryFactor) ||
        p.partialRotaryFactor < 0)
      throw corrupted("rope_parameters." + name, "rope_theta must be finite and positive and partial_rotary_factor "
                                                 "finite and not negative");
  return c;
}

// Searches by the file's own name when there is one. A layer named "global" runs as full attention
// but looks for a "global" entry, and without one it gets base 10000 over the whole head, not the
// "full_attention" values. An index outside the layers throws std::out_of_range.
LFM3Configuration::RopeParameters LFM3Configuration::ropeParametersOfLayer(int64_t index) const {
  const std::string name = layerTypeNames.empty() ? rawName(layerTypes.at(size_t(index))) : layerTypeNames.at(size_t(index));
  auto it = ropeParameters.find(name);
  return it == ropeParameters.end() ? RopeParameters{"default", 10000.0f, 1.0f} : it->second;
}

// ---- Layers ----------------------------------------------------------------------------------

LFM3Attention::LFM3Attention(const LFM3Configuration& c, int64_t index)
    : attentionHeads(c.attentionHeads), kvHeads(c.kvHeads), headDim(c.headDim) {
  // The usual 1 / sqrt(headDim) factor for dot products; a head of 64 gives 0.125.
  scale = std::pow(float(headDim), -0.5f);
  // The projected width is independent of hiddenSize: 16 heads of 128 make 2048 even when
  // hiddenSize is 1024. oProj brings it back, so the residual sum in the layer still fits.
  qProj = std::make_shared<tn::Linear>(c.hiddenSize, attentionHeads * headDim, c.attentionBias);
  kProj = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, c.attentionBias);
  vProj = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, c.attentionBias);
  oProj = std::make_shared<tn::Linear>(attentionHeads * headDim, c.hiddenSize, c.attentionBias);
  // One output per head and not per component, without a bias whatever attentionBias says. Without
  // the gate the pointer stays null, and operator() tests it.
  if (c.useAttentionGate) gateProj = std::make_shared<tn::Linear>(c.hiddenSize, attentionHeads, false);
  // Sized for a single head, so these norms can only be applied once the projection has been split
  // into heads.
  qNorm = std::make_shared<tn::RMSNorm>(headDim, c.normEps);
  kNorm = std::make_shared<tn::RMSNorm>(headDim, c.normEps);
  const LFM3Configuration::RopeParameters p = c.ropeParametersOfLayer(index);
  // A share of exactly 1 takes the plain rotation, whatever the entry's type says; only a smaller
  // one needs the scaling settings.
  if (p.partialRotaryFactor < 1.0f) {
    RoPEScalingConfig scaling{{"type", StringOrNumber(std::string("proportional"))},
                              {"partial_rotary_factor", StringOrNumber(p.partialRotaryFactor)}};
    rope = initializeRope(int(headDim), p.ropeTheta, false, scaling, std::nullopt);
  } else {
    rope = initializeRope(int(headDim), p.ropeTheta, false, std::nullopt, std::nullopt);
  }
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("gate_proj", gateProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

// Takes [B, L, hiddenSize] and returns the same shape. The projections are split into heads,
// giving [B, heads, L, headDim]; queries and keys are normalised per head before the transpose,
// values are not.
Array LFM3Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  Array q = tensor::transpose((*qNorm)(tensor::reshape((*qProj)(x), {B, L, attentionHeads, -1})), {0, 2, 1, 3});
  Array k = tensor::transpose((*kNorm)(tensor::reshape(tn::applyKept(x, *kProj), {B, L, kvHeads, -1})), {0, 2, 1, 3});
  Array v = tensor::transpose(tensor::reshape(tn::applyKept(x, *vProj), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  std::optional<RoPEOffset> offset;
  // Read before the cache is passed to attentionWithCacheUpdate, and used for queries and keys
  // alike, so both are rotated for the same positions. Without a cache the offset stays unset.
  if (cache) offset = cache->ropeOffset();
  q = applyRotaryPosition(*rope, q, offset);
  k = applyRotaryPosition(*rope, k, offset);
  Array o = tensor::transpose(attentionWithCacheUpdate(q, k, v, cache, scale, mask), {0, 2, 1, 3});
  if (gateProj) {
    // The gate is computed from the same input as the queries. Its shape [B, L, heads] gains a
    // last axis of 1, so one sigmoid value between 0 and 1 scales all headDim components of a head
    // at a token.
    Array gate = tensor::expandDims(tensor::sigmoid((*gateProj)(x)), 3);
    o = tensor::multiply(o, gate.asType(o.dtype()));
  }
  return (*oProj)(tensor::reshape(o, {B, L, attentionHeads * headDim}));
}

LFM3ShortConv::LFM3ShortConv(const LFM3Configuration& c) : hiddenSize(c.hiddenSize), lCache(c.convLCache) {
  // One filter per channel, as the group count equals the channel count. Padding is 0 because
  // operator() itself puts lCache - 1 earlier steps in front; padding here as well would lengthen
  // the output.
  conv = std::make_shared<tn::Conv1d>(hiddenSize, hiddenSize, lCache, 1, 0, 1, hiddenSize, c.convBias);
  // Three hiddenSize parts in one projection: a gate before the convolution, a gate after it, and
  // the signal. operator() slices them in that order, so the weights depend on it.
  inProj = std::make_shared<tn::Linear>(hiddenSize, 3 * hiddenSize, c.convBias);
  outProj = std::make_shared<tn::Linear>(hiddenSize, hiddenSize, c.convBias);
  registerModule("conv", conv);
  registerModule("in_proj", inProj);
  registerModule("out_proj", outProj);
}

// Causal convolution over the carried state followed by the new steps. With lCache 7 and L = 5, S
// is 6, the window has 11 steps and the convolution gives 11 - 7 + 1 = 5 outputs, one per input
// step, none of which sees a later step.
Array LFM3ShortConv::operator()(const Array& x, MambaCache* cache) const {
  const int64_t B = x.shape(0), L = x.shape(1), H = hiddenSize, S = lCache - 1;
  Array p = (*inProj)(x);
  Array bGate = tensor::slice(p, 2, 0, H), cGate = tensor::slice(p, 2, H, 2 * H), input = tensor::slice(p, 2, 2 * H, 3 * H);
  Array bx = tensor::multiply(bGate, input);
  // Masked steps are set to zero before they enter the window. The convolution mixes neighbouring
  // steps, so padding left in place would reach real tokens, now or through the saved state.
  if (cache)
    if (auto mask = cache->makeMask(L))
      bx = tensor::where(tensor::expandDims(mask->asType(tensor::bool_), 2), bx, tensor::zeros({1}, bx.dtype()));
  // Zeros stand for the steps before the sequence, both without a cache and on the first call with
  // an empty one.
  Array state = tensor::zeros({B, S, H}, bx.dtype());
  if (cache && (*cache)[0]) state = (*cache)[0]->asType(bx.dtype());
  Array window = tensor::concatenate({state, bx}, 1);
  if (cache) {
    Array next = window;
    // With lengths, rows in a batch may end at different steps, so each keeps the S steps that end
    // at its own last real one. For L = 5, S = 6 and length 3, that is window steps 3 to 8.
    // Clipping to 0..L keeps the highest index at L + S - 1, the window's last; a row of length 0
    // keeps its old state.
    if (auto lengths = cache->currentLengths()) {
      Array start = tensor::clip(lengths->asType(tensor::int32), Array(int32_t(0)), Array(int32_t(L)));
      Array index = tensor::add(tensor::expandDims(start, 1), tensor::expandDims(tensor::arange(int(S)), 0));
      next = tensor::takeAlong(window, tensor::broadcastTo(tensor::expandDims(index, 2), {B, S, H}), 1);
    } else {
      // Without lengths every row ends at L, so the last S steps of the window become the next
      // state.
      next = tensor::slice(window, 1, L, L + S);
    }
    cache->setSlot(0, tensor::contiguous(next));
    // The cache moves on only after the mask and the lengths for this chunk have been read from
    // it; advancing earlier would have them read for the wrong position.
    cache->advance(L);
  }
  return (*outProj)(tensor::multiply(cGate, (*conv)(window)));
}

// Two parallel projections widen the input to the hidden size, compiledSiluProduct joins them and
// w2 narrows the result again. None has a bias, whatever convBias and attentionBias say.
LFM3MLP::LFM3MLP(int64_t dim, int64_t hidden) {
  w1 = std::make_shared<tn::Linear>(dim, hidden, false);
  w2 = std::make_shared<tn::Linear>(hidden, dim, false);
  w3 = std::make_shared<tn::Linear>(dim, hidden, false);
  registerModule("w1", w1);
  registerModule("w2", w2);
  registerModule("w3", w3);
}

Array LFM3MLP::operator()(const Array& x) const { return (*w2)(compiledSiluProduct((*w1)(x), (*w3)(x))); }

LFM3DecoderLayer::LFM3DecoderLayer(const LFM3Configuration& c, int64_t index)
    : layerType(c.layerTypes.at(size_t(index))) {
  // Exactly one of conv and attention is set, and operator() chooses its path by testing
  // attention.
  if (layerType == Type::conv) conv = std::make_shared<LFM3ShortConv>(c);
  else attention = std::make_shared<LFM3Attention>(c, index);
  feedForward = std::make_shared<LFM3MLP>(c.hiddenSize, c.intermediateSize);
  operatorNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.normEps);
  ffnNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.normEps);
  // These norms act on an operator's output before it is added back. When switched off the
  // pointers stay null and the steps are skipped.
  if (c.useSandwichNorm) {
    postOperatorNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.normEps);
    postFFNNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.normEps);
  }
  registerModule("self_attn", attention);
  registerModule("conv", conv);
  registerModule("feed_forward", feedForward);
  registerModule("operator_norm", operatorNorm);
  registerModule("ffn_norm", ffnNorm);
  registerModule("post_operator_norm", postOperatorNorm);
  registerModule("post_ffn_norm", postFFNNorm);
}

// Two residual steps: the operator, then the feed-forward. Each works on a normalised copy, while
// the sum takes the values as they were before the norm. Both kinds of operator keep the shape,
// which the sums rely on.
Array LFM3DecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = x;
  if (attention) {
    // A cache list in the wrong layer order is caught here and in the other branch, with a
    // message, rather than failing deeper down.
    if (dynamic_cast<ArraysCache*>(cache))
      throw std::invalid_argument("An LFM3 attention layer was given a convolution cache.");
    h = (*attention)((*operatorNorm)(x), mask, cache);
  } else {
    // Casting a null cache gives null, so a run without caches passes this test; only a cache of
    // another class is refused.
    auto* mamba = dynamic_cast<MambaCache*>(cache);
    if (cache && !mamba) throw std::invalid_argument("An LFM3 convolution layer was given an attention cache.");
    h = (*conv)((*operatorNorm)(x), mamba);
  }
  if (postOperatorNorm) h = (*postOperatorNorm)(h);
  Array r = tensor::add(x, h);
  Array f = (*feedForward)((*ffnNorm)(r));
  if (postFFNNorm) f = (*postFFNNorm)(f);
  return tensor::add(r, f);
}

// ---- Core ------------------------------------------------------------------------------------

LFM3ModelInner::LFM3ModelInner(LFM3Configuration c) : args(std::move(c)) {
  // Notes the first layer of each attention kind while building. Its cache later provides the mask
  // for all layers of that kind; a kind that does not occur leaves its index empty, and no mask is
  // made for it.
  for (int64_t i = 0; i < args.hiddenLayers; ++i) {
    layers.push_back(std::make_shared<LFM3DecoderLayer>(args, i));
    if (!firstFullAttentionIdx && layers.back()->layerType == Type::fullAttention) firstFullAttentionIdx = i;
    if (!firstSlidingAttentionIdx && layers.back()->layerType == Type::slidingAttention) firstSlidingAttentionIdx = i;
  }
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  embeddingNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.normEps);
  registerModules("layers", layers);
  registerModule("embed_tokens", embedTokens);
  registerModule("embedding_norm", embeddingNorm);
}

Array LFM3ModelInner::operator()(const Array& tokens, const std::vector<KVCachePtr>* cache,
                                 const LFM3AttentionMasks& masks) const {
  return forwardEmbeddings(embed(tokens), cache, masks);
}

// Entry for callers that already have embeddings; the token version embeds and comes here. Caches
// are changed by the run, so feeding the same chunk twice with the same caches is not a repeat of
// the first call.
Array LFM3ModelInner::forwardEmbeddings(const Array& embeddings, const std::vector<KVCachePtr>* cache,
                                        const LFM3AttentionMasks& masks) const {
  // An empty list means a run without caches. Any other length than the layer count is an error,
  // since layers and caches are paired by index.
  if (cache && cache->empty()) cache = nullptr;
  if (cache && cache->size() != layers.size())
    throw std::invalid_argument("LFM3ModelInner needs one cache per layer (" + std::to_string(layers.size()) +
                                "), got " + std::to_string(cache->size()) + ".");
  if (embeddings.ndim() != 3 || embeddings.shape(2) != args.hiddenSize || embeddings.shape(1) < 1)
    throw std::invalid_argument("LFM3ModelInner needs embeddings [B, L >= 1, hidden_size].");
  const int64_t L = embeddings.shape(1);
  auto layerCache = [&](size_t i) -> KVCache* { return cache ? (*cache)[i].get() : nullptr; };
  std::optional<MaskMode> full = masks.fullAttention, sliding = masks.slidingAttention;
  // A mask from the caller wins. Otherwise one mask serves all full layers, made from the first
  // such layer's cache, which assumes that caches of a kind have advanced equally. It has to be
  // made before the loop, while the caches still stand at the start of this chunk.
  if (!full && firstFullAttentionIdx) {
    if (cache) full = layerCache(size_t(*firstFullAttentionIdx))->makeMask(L, std::nullopt, false);
    else full = L == 1 ? MaskMode::none() : MaskMode::causal();
  }
  // Without a cache a mask array is built only when the window is shorter than the input: with a
  // window of 256, 300 tokens need it, while for 10 tokens the plain causal mask already says the
  // same. A single token needs none.
  if (!sliding && firstSlidingAttentionIdx) {
    if (cache) sliding = layerCache(size_t(*firstSlidingAttentionIdx))->makeMask(L, args.slidingWindow, false);
    else if (L == 1) sliding = MaskMode::none();
    else if (args.slidingWindow < L) sliding = MaskMode::array(createCausalMask(L, 0, args.slidingWindow));
    else sliding = MaskMode::causal();
  }
  Array h = embeddings;
  for (size_t i = 0; i < layers.size(); ++i) {
    const Type type = layers[i]->layerType;
    // The optionals can be read without a test: a layer of a kind implies its first index, and so
    // a mask from above. Convolutions get none here, as they take theirs from their own cache.
    const MaskMode mask = type == Type::fullAttention ? *full : type == Type::slidingAttention ? *sliding : MaskMode::none();
    h = (*layers[i])(h, mask, layerCache(i));
  }
  return (*embeddingNorm)(h);
}

// A null head selects tied weights: the embedding table itself serves as the output projection. x
// should be the normalised result of a forward pass.
Array LFM3ModelInner::projectLogits(const Array& x, const tn::Linear* lmHead) const {
  return lmHead ? (*lmHead)(x) : embedTokens->asLinear(x);
}

// Builds the list that forwardEmbeddings expects, one cache per layer in layer order. The classes
// match the tests in LFM3DecoderLayer: MambaCache for convolutions, key/value caches for
// attention, with the sliding ones given the window length.
std::vector<KVCachePtr> LFM3ModelInner::newCache(const std::optional<KVCacheParameters>& parameters) const {
  std::vector<KVCachePtr> caches;
  for (Type type : args.layerTypes) {
    if (type == Type::conv) caches.push_back(std::make_shared<MambaCache>());
    else if (type == Type::fullAttention) caches.push_back(makeAttentionKVCache(parameters));
    else caches.push_back(makeSlidingWindowKVCache(parameters, args.slidingWindow));
  }
  return caches;
}

} // namespace pellucor
