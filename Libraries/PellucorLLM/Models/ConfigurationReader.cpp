/*
 * Reads typed values out of a decoder's JSON configuration, checks the sizes before anything is
 * built from them, and supplies the cache lists and rotary layers that follow from them. A
 * configuration is usually rewritten by withRopeParameters, wrapped in a ConfigurationReader, read
 * key by key and then passed through the size checks. The reader's key methods forward to the free
 * read functions, so bad keys raise DecodingError, while its own limits go through refuse. Most
 * lookups use find, which treats null as absent; the few functions that tell the two apart query
 * the object themselves.
 */
#include "PellucorLLM/Models/ConfigurationReader.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <limits>

namespace pellucor {

using nlohmann::json;

namespace decoderconfig {

// The pointer refers into j, so it is valid only while j lives unchanged. A j that is not an
// object holds no keys and gives nullptr.
const json* find(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Edits a copy and leaves the input alone. For example, a top-level "rope_theta" of 10000 beside
// "rope_parameters" {"rope_theta": 500000, "rope_type": "linear", "factor": 2} gives "rope_theta"
// 500000 and "rope_scaling" {"rope_type": "linear", "factor": 2}. With the type "default" and no
// factor, only the base would change.
json withRopeParameters(const json& j) {
  // The rotary map is a "rope_scaling" that holds anything, else "rope_parameters"; its base and
  // share win over the top-level keys, which fill in what it lacks (a map beside a non-empty
  // "rope_scaling" is not read at all, as the published configuration reads such a file).
  const json* scaling = find(j, "rope_scaling");
  // Only an empty object counts as not given. A value of the wrong type, such as a string, counts
  // as given, so the input is returned as it is and readRopeMap later refuses it.
  const bool scalingGiven = scaling && !(scaling->is_object() && scaling->empty());
  const json* table = scalingGiven ? scaling : find(j, "rope_parameters");
  if (!table || !table->is_object()) return j;
  // A model with one rotation reads the map's values and passes over any table in it (one per
  // layer kind, which only the models that rotate each kind apart look at).
  json parameters = json::object();
  for (const auto& [key, value] : table->items())
    if (!value.is_object()) parameters[key] = value;
  json out = j;
  // find skips nulls, so a null entry in the map leaves the top-level value standing.
  for (const char* key : {"rope_theta", "partial_rotary_factor"})
    if (const json* value = find(parameters, key)) out[key] = *value;
  if (!scalingGiven) {
    // The two entries were promoted to the top level above, so they are dropped from what may
    // become the scaling map. parameters is moved from here and must not be read afterwards.
    json rest = std::move(parameters);
    rest.erase("rope_theta");
    rest.erase("partial_rotary_factor");
    const json* type = find(rest, "rope_type");
    // "type" is consulted only when "rope_type" is absent or null.
    if (!type) type = find(rest, "type");
    // The multimodal sections of the Qwen vision-language decoders ride in a "default" map.
    const bool plain = type && type->is_string() && type->get<std::string>() == "default" &&
                       !find(rest, "mrope_section");
    // A map that held nothing but the base and the share is empty by now and must not turn into a
    // scaling table.
    if (!rest.empty() && !plain) out["rope_scaling"] = std::move(rest);
  }
  return out;
}

// The search for nested tables comes first, so one table in "rope_parameters" returns the input
// untouched even when "rope_scaling" is filled in.
json withPerKindRopeParameters(const json& j) {
  const json* table = find(j, "rope_parameters");
  if (table && table->is_object())
    for (const auto& [key, value] : table->items())
      if (value.is_object()) return j;
  return withRopeParameters(j);
}

// The key is empty because the fault lies with the whole document, not with one entry.
void requireObject(const json& j) {
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "expected a configuration object");
}

int64_t readInt(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(DecodingError::Kind::keyNotFound, key, "required key is missing");
  // A number written with a decimal point, such as 8192.0, is stored as a float and refused here.
  if (!v->is_number_integer()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an integer");
  // The library stores large positive literals as unsigned, and they pass the integer test above.
  // Without this check 9223372036854775808 would turn negative in the conversion below.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
    throw DecodingError(DecodingError::Kind::dataCorrupted, key, "integer out of range");
  return v->get<int64_t>();
}
// The fallback covers only an absent or null key; a present value of the wrong type still throws.
int64_t readInt(const json& j, const char* key, int64_t fallback) { return find(j, key) ? readInt(j, key) : fallback; }
int64_t readIntNotNull(const json& j, const char* key, int64_t absent) {
  const auto it = j.find(key);
  if (it == j.end()) return absent;
  // Tested before readInt, which would report a null as a missing key.
  if (it->is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, key, "written null");
  return readInt(j, key);
}
// The first name wins when both are present. It is also returned when neither is, so a later error
// names that one.
const char* presentKey(const json& j, const char* key, const char* published) {
  return !find(j, key) && find(j, published) ? published : key;
}

std::optional<int64_t> readIntOrNull(const json& j, const char* key, int64_t absent) {
  // contains is true for a null value, which readOptionalInt then turns into nullopt; find could
  // not tell the two cases apart.
  return j.contains(key) ? readOptionalInt(j, key) : std::optional<int64_t>(absent);
}
json intOrNull(const std::optional<int64_t>& value) { return value ? json(*value) : json(nullptr); }
std::optional<int64_t> readOptionalInt(const json& j, const char* key) {
  if (!find(j, key)) return std::nullopt;
  return readInt(j, key);
}

int64_t readKeyValueHeads(const json& j, int64_t absent, int64_t queryHeads) {
  const auto it = j.find("num_key_value_heads");
  if (it == j.end()) return absent;
  return it->is_null() ? queryHeads : readInt(j, "num_key_value_heads");
}

// Returns nullopt for anything it does not recognise, leaving the caller to throw with its key.
// The contains test has to precede the lookup, because indexing a const object by a missing key is
// undefined. Tags match exactly, so "infinity" is not accepted.
std::optional<float> numberValue(const json& v) {
  if (v.is_number()) return float32Value(v);
  // The published library saves the floats JSON cannot spell as {"__float__": "Infinity"}.
  if (v.is_object() && v.size() == 1 && v.contains("__float__") && v["__float__"].is_string()) {
    const std::string& tag = v["__float__"].get_ref<const std::string&>();
    if (tag == "Infinity") return std::numeric_limits<float>::infinity();
    if (tag == "-Infinity") return -std::numeric_limits<float>::infinity();
    if (tag == "NaN") return std::numeric_limits<float>::quiet_NaN();
  }
  return std::nullopt;
}

float readFloat(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(DecodingError::Kind::keyNotFound, key, "required key is missing");
  // Plain numbers go to decodeFloat32 together with the key, which leaves only the tagged
  // spellings for numberValue.
  if (v->is_number()) return decodeFloat32(*v, key);
  const auto value = numberValue(*v);
  if (!value) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a number");
  return *value;
}
float readFloat(const json& j, const char* key, float fallback) { return find(j, key) ? readFloat(j, key) : fallback; }

bool readBool(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(DecodingError::Kind::keyNotFound, key, "required key is missing");
  // Numbers are not converted: 0 and 1 are refused like any other type.
  if (!v->is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a boolean");
  return v->get<bool>();
}
bool readBool(const json& j, const char* key, bool fallback) { return find(j, key) ? readBool(j, key) : fallback; }

std::string readString(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) throw DecodingError(DecodingError::Kind::keyNotFound, key, "required key is missing");
  if (!v->is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a string");
  return v->get<std::string>();
}
std::string readString(const json& j, const char* key, const std::string& fallback) {
  return find(j, key) ? readString(j, key) : fallback;
}
// A value that is present but not a string still throws; only absent or null gives nullopt.
std::optional<std::string> readOptionalString(const json& j, const char* key) {
  if (!find(j, key)) return std::nullopt;
  return readString(j, key);
}

// An empty function is a valid result, so a caller has to test it before calling it.
std::function<tensor::Array(const tensor::Array&)> gatedActivation(const std::string& name) {
  namespace tn = tensor::nn;
  using Activation = tensor::Array (*)(const tensor::Array&);
  if (name == "silu" || name == "swish") return {};
  static const std::pair<const char*, Activation> named[] = {
      {"gelu", tn::gelu},         {"gelu_new", tn::geluApprox},       {"gelu_pytorch_tanh", tn::geluApprox},
      {"gelu_fast", tn::geluApprox}, {"quick_gelu", tn::geluFastApprox}, {"relu", tn::relu},
      {"relu2", tn::reluSquared}};
  for (const auto& [key, activation] : named)
    if (name == key) return activation;
  // The comparison is exact, so "GELU" and the empty string end up here too.
  throw DecodingError("hidden_act", "unsupported activation \"" + name + "\"");
}

std::string readGatedActivation(const json& j) {
  std::string name = readString(j, "hidden_act", "silu");
  // Called only for its exception; the result is dropped. An unknown name thus fails while the
  // configuration is read, before any block is built.
  gatedActivation(name);
  return name;
}

// An empty array gives an empty vector, which differs from nullopt. readSlidingLayers depends on
// this: an empty "layer_types" is a list that is too short, not an absent one.
std::optional<std::vector<std::string>> readStrings(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a list of strings");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<float>> optionalFloats(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a list of numbers");
  std::vector<float> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // One bad element, null included, refuses the whole list.
    if (e.is_number()) {
      out.push_back(decodeFloat32(e, key));
      continue;
    }
    const auto value = numberValue(e);
    if (!value) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a list of numbers");
    out.push_back(*value);
  }
  return out;
}

std::optional<std::vector<int64_t>> optionalInts(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a list of integers");
  std::vector<int64_t> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // An element above the signed 64-bit range is reported as a type mismatch, the same as one
    // that is not an integer.
    if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > uint64_t(INT64_MAX)))
      throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a list of integers");
    out.push_back(e.get<int64_t>());
  }
  return out;
}

std::optional<RoPEScalingConfig> readRopeMap(const json& j, const char* key) {
  const json* s = find(j, key);
  if (!s) return std::nullopt;
  if (!s->is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an object");
  RoPEScalingConfig map;
  // Each value is decoded under a dotted path such as "rope_scaling.factor", so an error can point
  // at the entry and not just the map.
  for (auto it = s->begin(); it != s->end(); ++it)
    if (!it->is_null()) map[it.key()] = StringOrNumber::decode(*it, std::string(key) + "." + it.key());
  return map;
}

void requireAtLeast(int64_t value, int64_t minimum, const char* key) {
  if (value < minimum)
    throw DecodingError(key, "must be at least " + std::to_string(minimum) + ", got " + std::to_string(value));
}

void requireLayerCount(int64_t value, const char* key) {
  requireAtLeast(value, 0, key);
  // The limit itself is allowed: 65536 layers pass and 65537 are refused.
  if (value > maximumLayerCount) throw DecodingError(key, "must be at most " + std::to_string(maximumLayerCount));
}

int64_t checkedProduct(int64_t a, int64_t b, const char* what) {
  int64_t out;
  // The builtin reports overflow through its return value; a plain signed multiplication that
  // overflowed would be undefined. out is written here before it is read.
  if (__builtin_mul_overflow(a, b, &out)) throw DecodingError(what, "size overflows a 64-bit integer");
  return out;
}

int64_t checkedElements(std::initializer_list<int64_t> factors, const char* what) {
  int64_t n = 1;
  for (int64_t f : factors) n = checkedProduct(n, f, what);
  // Run for its check only. 2^61 elements fit in 64 bits, but at four bytes each they need 2^63
  // bytes and are refused. The function still returns elements, not bytes.
  checkedProduct(n, 4, what);
  return n;
}

void requireHeadGroups(int64_t heads, int64_t kvHeads, const char* kvKey, const char* headsKey) {
  // The test for a count below 1 comes first, so the remainder is never taken by zero. 64 query
  // heads with 8 key/value heads form groups of 8; with 6 a remainder of 4 is refused.
  if (kvHeads < 1 || heads % kvHeads != 0)
    throw DecodingError(kvKey, std::string("must divide ") + headsKey + " (" + std::to_string(heads) + ")");
}

// The order matters: both head counts are known to be at least 1 before the code divides by them.
int64_t checkDecoderSizes(int64_t hiddenSize, int64_t hiddenLayers, int64_t intermediateSize, int64_t attentionHeads,
                          int64_t kvHeads, std::optional<int64_t> headDim, int64_t vocabularySize) {
  requireAtLeast(vocabularySize, 1, "vocab_size");
  requireLayerCount(hiddenLayers, "num_hidden_layers");
  requireAtLeast(hiddenSize, 1, "hidden_size");
  requireAtLeast(intermediateSize, 1, "intermediate_size");
  requireAtLeast(attentionHeads, 1, "num_attention_heads");
  requireAtLeast(kvHeads, 1, "num_key_value_heads");
  if (headDim) requireAtLeast(*headDim, 1, "head_dim");
  // The division truncates, so a hidden size smaller than the head count gives 0, which the next
  // check refuses.
  const int64_t width = headDim ? *headDim : hiddenSize / attentionHeads;
  if (width < 1) throw DecodingError("head_dim", "head width must be at least 1");
  requireHeadGroups(attentionHeads, kvHeads);
  const int64_t queryWidth = checkedProduct(attentionHeads, width, "num_attention_heads");
  // The products from here on are computed only so that an overflow throws; their values are not
  // used.
  checkedProduct(kvHeads, width, "num_key_value_heads");
  checkedProduct(hiddenSize, queryWidth, "hidden_size");
  checkedProduct(vocabularySize, hiddenSize, "vocab_size");
  checkedProduct(hiddenSize, intermediateSize, "intermediate_size");
  // scaledRotaryLayer takes its dimensions as int, so a wider head could not be passed on
  // unchanged.
  if (width > INT32_MAX) throw DecodingError("head_dim", "head width " + std::to_string(width) + " is too large");
  return width;
}

void requireEvenHeadWidth(int64_t width) {
  // Zero is even, so the lower bound is needed to refuse it. 8192 / 64 = 128 passes, while 99 / 33
  // = 3 does not.
  if (width < 2 || width % 2 != 0)
    throw DecodingError("num_attention_heads",
                        "hidden_size / num_attention_heads must be a positive even head width, got " +
                            std::to_string(width));
}

// Checking every needed entry up front lets layerCache index and dereference without tests of its
// own. A list longer than the layer count is accepted, and the extra entries are not looked at.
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

// Makes a separate cache for each layer, all from the same parameters.
std::vector<KVCachePtr> uniformLayerCaches(const GenerateParameters& parameters, size_t layers,
                                           std::optional<int64_t> window) {
  const auto cacheParameters = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  for (size_t i = 0; i < layers; ++i)
    caches.push_back(window ? makeSlidingWindowKVCache(cacheParameters, *window) : makeAttentionKVCache(cacheParameters));
  return caches;
}

// For example, with 4 layers, no "layer_types" and a default that picks layers from index 2 on,
// the flags are false, false, true, true.
std::optional<SlidingLayers> readSlidingLayers(const json& j, int64_t layerCount, std::optional<int64_t> absentWindow,
                                               const std::function<bool(int64_t)>& slidingByDefault) {
  // With the flag off or absent the other keys are not read at all, so a malformed window is not
  // reported.
  if (!readBool(j, "use_sliding_window", false)) return std::nullopt;
  requireLayerCount(layerCount, "num_hidden_layers");
  // With a default window an absent key takes that default and only null means none. Without one,
  // absent and null both mean none.
  const std::optional<int64_t> window =
      absentWindow ? readIntOrNull(j, "sliding_window", *absentWindow) : readOptionalInt(j, "sliding_window");
  if (!window) return std::nullopt;
  requireAtLeast(*window, 1, "sliding_window");
  SlidingLayers sliding{*window, {}};
  const auto types = readStrings(j, "layer_types");
  // Needed because the loop below indexes the list by layer. A longer list is accepted and its
  // tail ignored.
  if (types && int64_t(types->size()) < layerCount)
    throw DecodingError("layer_types", "names fewer kinds than there are layers");
  for (int64_t i = 0; i < layerCount; ++i)
    sliding.layers.push_back(types ? (*types)[size_t(i)] == "sliding_attention" : slidingByDefault(i));
  // Without a single windowed layer the result is nullopt, so layerKindCaches and runDecoderBlocks
  // take their uniform paths.
  if (std::find(sliding.layers.begin(), sliding.layers.end(), true) == sliding.layers.end()) return std::nullopt;
  return sliding;
}

// The kinds are written out for each layer even if they came from a default rule, so reading them
// back does not depend on that rule.
void writeSlidingLayers(json& j, const std::optional<SlidingLayers>& sliding) {
  if (!sliding) return;
  std::vector<std::string> types;
  for (bool windowed : sliding->layers) types.push_back(windowed ? "sliding_attention" : "full_attention");
  j["use_sliding_window"] = true;
  j["sliding_window"] = sliding->window;
  j["layer_types"] = types;
}

std::vector<KVCachePtr> layerKindCaches(const GenerateParameters& parameters, size_t layers,
                                        const std::optional<SlidingLayers>& sliding) {
  if (!sliding) return uniformLayerCaches(parameters, layers, std::nullopt);
  const auto cacheParameters = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  // The flags are indexed without a bounds check, so sliding must hold at least as many as there
  // are layers.
  for (size_t i = 0; i < layers; ++i)
    caches.push_back(sliding->layers[i] ? makeSlidingWindowKVCache(cacheParameters, sliding->window)
                                        : makeAttentionKVCache(cacheParameters));
  return caches;
}

ConfigurationReader limits(const char* record) {
  // Static because the reader stores a reference: a local object would be gone by the time the
  // reader is used.
  static const json empty = json::object();
  return ConfigurationReader(empty, record);
}

// For a head width of 128, 64 and 128 rotated features pass, while 63 and 130 are refused.
void requireRotaryDimensions(const ConfigurationReader& reader, const char* key, int64_t rotated, int64_t headDim) {
  if (rotated < 2 || rotated % 2 != 0 || rotated > headDim || rotated > INT32_MAX)
    reader.refuse(key, "gives " + std::to_string(rotated) +
                           " rotated features; they must be even, positive and at most the head width " +
                           std::to_string(headDim));
}

std::optional<std::string> scalingType(const std::optional<RoPEScalingConfig>& scaling) {
  if (!scaling) return std::nullopt;
  const auto type = ropeScalingType(*scaling);
  // The kind must be checked before std::get, which throws when the variant holds another
  // alternative.
  if (!type || type->kind() != StringOrNumber::Kind::string) return std::nullopt;
  return std::get<std::string>(type->value());
}

RotaryLayerPtr scaledRotaryLayer(int dims, bool traditional, float base, const std::optional<RoPEScalingConfig>& scaling,
                                 int maxPositions) {
  const auto type = scalingType(scaling);
  // A missing or numeric type gives no name here and falls through to the plain rotation, the same
  // as an unsupported name.
  if (type && supportedRoPETypes().count(*type))
    return initializeRope(dims, base, traditional, scaling, maxPositions);
  return std::make_shared<StandardRoPE>(dims, traditional, base, 1.0f);
}

} // namespace decoderconfig

namespace dc = decoderconfig;

// Stores a reference to the JSON, so the caller's object must outlive the reader; a temporary
// would leave it dangling. Anything but an object is refused here with a DecodingError, before any
// key is read.
ConfigurationReader::ConfigurationReader(const json& json, std::string record)
    : json_(json), record_(std::move(record)) {
  dc::requireObject(json_);
}

int64_t ConfigurationReader::integer(const char* key) const { return dc::readInt(json_, key); }
int64_t ConfigurationReader::integer(const char* key, int64_t fallback) const {
  return dc::readInt(json_, key, fallback);
}
std::optional<int64_t> ConfigurationReader::optionalInteger(const char* key) const {
  return dc::readOptionalInt(json_, key);
}
float ConfigurationReader::number(const char* key) const { return dc::readFloat(json_, key); }
float ConfigurationReader::number(const char* key, float fallback) const { return dc::readFloat(json_, key, fallback); }
bool ConfigurationReader::boolean(const char* key) const { return dc::readBool(json_, key); }
bool ConfigurationReader::boolean(const char* key, bool fallback) const { return dc::readBool(json_, key, fallback); }
std::string ConfigurationReader::text(const char* key) const { return dc::readString(json_, key); }
std::optional<std::string> ConfigurationReader::optionalText(const char* key) const {
  return dc::readOptionalString(json_, key);
}
std::optional<RoPEScalingConfig> ConfigurationReader::scalingMap(const char* key) const {
  return dc::readRopeMap(json_, key);
}

// Always throws, and the checks rely on that: the code after a refused value can assume the limit
// holds. A message reads like "CohereConfiguration.hidden_size: must be at least 1, got 0".
void ConfigurationReader::refuse(const char* key, const std::string& message) const {
  throw ModelFactoryError::invalidConfiguration(record_ + "." + key + ": " + message);
}

void ConfigurationReader::requireAtLeast(const char* key, int64_t value, int64_t minimum) const {
  if (value < minimum) refuse(key, "must be at least " + std::to_string(minimum) + ", got " + std::to_string(value));
}

void ConfigurationReader::requireLayerCount(const char* key, int64_t value) const {
  requireAtLeast(key, value, 0);
  if (value > dc::maximumLayerCount)
    refuse(key, "must be at most " + std::to_string(dc::maximumLayerCount) + ", got " + std::to_string(value));
}

// Checks after each factor, so an overflow is refused even if a later factor is zero. An empty
// list gives 1. Unlike checkedElements it puts no limit on the byte size.
int64_t ConfigurationReader::requireProduct(const char* what, std::initializer_list<int64_t> factors) const {
  int64_t product = 1;
  for (int64_t f : factors)
    if (__builtin_mul_overflow(product, f, &product)) refuse(what, "size overflows");
  return product;
}

// Takes the same steps as checkDecoderSizes but reports through refuse, with the record name in
// the message. The minimum checks must stay ahead of the remainder and the division, which would
// otherwise divide by zero.
int64_t ConfigurationReader::requireDecoderSizes(int64_t hiddenSize, int64_t hiddenLayers, int64_t intermediateSize,
                                                 int64_t attentionHeads, int64_t kvHeads,
                                                 std::optional<int64_t> headDim, int64_t vocabularySize) const {
  requireAtLeast("vocab_size", vocabularySize, 1);
  requireLayerCount("num_hidden_layers", hiddenLayers);
  requireAtLeast("hidden_size", hiddenSize, 1);
  requireAtLeast("intermediate_size", intermediateSize, 1);
  requireAtLeast("num_attention_heads", attentionHeads, 1);
  requireAtLeast("num_key_value_heads", kvHeads, 1);
  if (attentionHeads % kvHeads != 0)
    refuse("num_key_value_heads", std::to_string(kvHeads) + " does not divide num_attention_heads " +
                                      std::to_string(attentionHeads));
  // An explicit width wins and need not equal the quotient. For 8192 and 64 without one, the
  // result is 128.
  int64_t width = headDim ? *headDim : hiddenSize / attentionHeads;
  if (width < 1) refuse("head_dim", "head width must be at least 1, got " + std::to_string(width));
  if (width > INT32_MAX) refuse("head_dim", "head width " + std::to_string(width) + " is too large");
  // These calls exist for their overflow check; the returned products are dropped.
  requireProduct("num_attention_heads", {attentionHeads, width});
  requireProduct("num_key_value_heads", {kvHeads, width});
  requireProduct("vocab_size", {vocabularySize, hiddenSize});
  requireProduct("intermediate_size", {intermediateSize, hiddenSize});
  return width;
}

// Entries that readRopeMap skipped as null are not in the map, so they do not reappear in the
// output.
json encodeScalingMap(const RoPEScalingConfig& map) {
  json s = json::object();
  for (const auto& [k, v] : map) s[k] = v.encode();
  return s;
}

std::optional<int> ropeMaxPositions(std::optional<int64_t> maxPositionEmbeddings) {
  if (!maxPositionEmbeddings) return std::nullopt;
  // The clamp has to happen before the cast: 4294967296 becomes 2147483647, where a bare
  // conversion to a 32-bit int would not keep the value. Negative counts become 0.
  return int(std::clamp<int64_t>(*maxPositionEmbeddings, 0, INT32_MAX));
}

} // namespace pellucor
