#pragma once
// Reading and checking a decoder's "config.json", shared by every dense decoder.
//
// Keys: a missing or mistyped required key is a DecodingError naming the key; an absent or null
// optional key takes its fallback. Limits: sizes are checked before any module is allocated, with
// overflow-checked products and a cap on layer counts. Two refusal channels exist:
// ConfigurationReader::refuse throws ModelFactoryError::invalidConfiguration naming
// "<record>.<key>"; the free checks in `decoderconfig` throw DecodingError naming the key (the
// decoders that document their refusals as decoding errors use those).
#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

namespace decoderconfig {

/// A layer count no real model comes near, so that a corrupt file cannot ask for billions of blocks.
inline constexpr int64_t maximumLayerCount = int64_t(1) << 16;

// ---- Keys ------------------------------------------------------------------------------------
/// The value under `key`, or nullptr when it is absent or null.
const nlohmann::json* find(const nlohmann::json& j, const char* key);
/// DecodingError("", ...) unless `j` is an object.
void requireObject(const nlohmann::json& j);

/// `key`, or `published` when only that one is present: the published library writes some keys
/// under another name than the configurations that predate it (its "attribute_map").
const char* presentKey(const nlohmann::json& j, const char* key, const char* published);

int64_t readInt(const nlohmann::json& j, const char* key);
int64_t readInt(const nlohmann::json& j, const char* key, int64_t fallback);
std::optional<int64_t> readOptionalInt(const nlohmann::json& j, const char* key);
/// "num_key_value_heads" as the published configurations with a numeric default read it: absent,
/// that default; written null, the query heads.
int64_t readKeyValueHeads(const nlohmann::json& j, int64_t absent, int64_t queryHeads);
/// A key the published model cannot run without once it is set: absent, `absent`; written null, a
/// DecodingError naming the key.
int64_t readIntNotNull(const nlohmann::json& j, const char* key, int64_t absent);
/// A key whose published default is a number but whose null means "none": absent, `absent`;
/// written null, nothing.
std::optional<int64_t> readIntOrNull(const nlohmann::json& j, const char* key, int64_t absent);
/// What readIntOrNull reads back: the value, or null for none.
nlohmann::json intOrNull(const std::optional<int64_t>& value);
/// A JSON number, or the published library's spelling of infinities and NaN ({"__float__": "Infinity"}).
std::optional<float> numberValue(const nlohmann::json& value);
float readFloat(const nlohmann::json& j, const char* key);
float readFloat(const nlohmann::json& j, const char* key, float fallback);
bool readBool(const nlohmann::json& j, const char* key);
bool readBool(const nlohmann::json& j, const char* key, bool fallback);
std::string readString(const nlohmann::json& j, const char* key);
std::string readString(const nlohmann::json& j, const char* key, const std::string& fallback);
std::optional<std::string> readOptionalString(const nlohmann::json& j, const char* key);

/// The activation of a gated MLP (down(act(gate(x)) · up(x))) named by "hidden_act", as the
/// published models read the key: "silu" (also when the key is absent) and "swish" give none,
/// the fused SiLU product; "gelu", its tanh forms ("gelu_new", "gelu_pytorch_tanh",
/// "gelu_fast"), "quick_gelu", "relu" and "relu2" give theirs. Another name, or a value that is
/// not a string, is a DecodingError at "hidden_act": a checkpoint never runs with an activation
/// it was not trained with.
std::function<tensor::Array(const tensor::Array&)> gatedActivation(const std::string& name);
/// "hidden_act" of `j`, "silu" when absent; checked by gatedActivation.
std::string readGatedActivation(const nlohmann::json& j);
/// Lists under `key` (absent or null: none); any other shape is a DecodingError naming the key.
std::optional<std::vector<std::string>> readStrings(const nlohmann::json& j, const char* key);
std::optional<std::vector<float>> optionalFloats(const nlohmann::json& j, const char* key);
std::optional<std::vector<int64_t>> optionalInts(const nlohmann::json& j, const char* key);
/// The configuration as the published loaders read it: transformers 5 writes the rotary base,
/// the rotary scaling and the "partial_rotary_factor" of GLM and Phi inside one flat
/// "rope_parameters" map in place of the top-level "rope_theta", "rope_scaling" and
/// "partial_rotary_factor". As the published configuration reads them, the rotary map is a
/// non-empty "rope_scaling" when there is one (a "rope_parameters" beside it is not read), else
/// "rope_parameters"; a "rope_theta" or "partial_rotary_factor" inside the map wins over the
/// top-level key, which stands only where the map has none. The scaling is "rope_parameters"
/// without those two entries, unless its type is "default" (no scaling) and it has no
/// "mrope_section". Entries of the map that are objects (tables per layer kind) are passed over,
/// as the published models with one rotation read such a map.
/// Anything else is returned as it is.
nlohmann::json withRopeParameters(const nlohmann::json& j);
/// The same for a family that rotates each layer kind by its own table: a map holding any such
/// table is that family's own to read and is returned as it is.
nlohmann::json withPerKindRopeParameters(const nlohmann::json& j);
/// A map of strings and numbers ("rope_scaling", "rope_parameters"), null entries left out.
std::optional<RoPEScalingConfig> readRopeMap(const nlohmann::json& j, const char* key);

// ---- Size checks that refuse with DecodingError naming the key ---------------------------------
/// Refuses a value below `minimum`.
void requireAtLeast(int64_t value, int64_t minimum, const char* key);
/// Not negative and at most maximumLayerCount.
void requireLayerCount(int64_t value, const char* key);
/// a · b, refusing an overflow of the signed 64-bit range with the name of what it sizes.
int64_t checkedProduct(int64_t a, int64_t b, const char* what);
/// The product of the factors, refused on overflow; a matrix of that many elements must also
/// have a byte size (four bytes each) that fits.
int64_t checkedElements(std::initializer_list<int64_t> factors, const char* what);
/// The sizes a Llama-shaped decoder is built from, refused with DecodingError naming the key:
/// vocabulary and widths at least 1, layers not negative and capped, key-value heads dividing the
/// query heads, products within 64 bits. The head width is `headDim` when given, else
/// hiddenSize / attentionHeads; it is returned.
int64_t checkDecoderSizes(int64_t hiddenSize, int64_t hiddenLayers, int64_t intermediateSize, int64_t attentionHeads,
                          int64_t kvHeads, std::optional<int64_t> headDim, int64_t vocabularySize);
/// Rotary positions rotate pairs: a head width derived from hidden_size / num_attention_heads
/// must be even (refused naming "num_attention_heads").
void requireEvenHeadWidth(int64_t width);
/// Grouped-query attention needs whole groups of query heads per key/value head.
void requireHeadGroups(int64_t heads, int64_t kvHeads, const char* kvKey = "num_key_value_heads",
                       const char* headsKey = "num_attention_heads");

// ---- Forward pass ------------------------------------------------------------------------------
/// The cache list a forward pass uses: null for no list or an empty one; a list shorter than the
/// layer count, or with a missing entry, is refused with KVCacheError naming the model before any
/// cache is touched.
const std::vector<KVCachePtr>* checkedCaches(const std::vector<KVCachePtr>* caches, size_t layerCount,
                                             const char* model);
/// Cache `layer` of a checked list, or null.
inline KVCache* layerCache(const std::vector<KVCachePtr>* caches, size_t layer) {
  return caches ? (*caches)[layer].get() : nullptr;
}

/// The causal block stack of a decoder: checks the cache list against the blocks, builds the mask
/// from the first cache (within `window` positions when one is given) and runs every block over
/// `h` with its own cache.
template <typename Block>
tensor::Array runDecoderBlocks(tensor::Array h, const std::vector<std::shared_ptr<Block>>& layers,
                               const std::vector<KVCachePtr>* caches, const char* model,
                               std::optional<int64_t> window = std::nullopt) {
  caches = checkedCaches(caches, layers.size(), model);
  MaskMode mask = createAttentionMask(h, layerCache(caches, 0), window, false);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, layerCache(caches, i));
  return h;
}

/// The layers of a decoder that attend only to the `window` most recent positions.
struct SlidingLayers {
  int64_t window = 0;
  std::vector<bool> layers; // one flag per layer
};

/// The windowed layers of a Qwen-style configuration as the published ones read them: none unless
/// "use_sliding_window" is set and the window ("sliding_window", `absentWindow` when absent) is not
/// null; then the layers "layer_types" names "sliding_attention", or when it is absent those that
/// `slidingByDefault` picks. No windowed layer at all is none. A window below 1 or a "layer_types"
/// shorter than the layers is a DecodingError naming the key.
std::optional<SlidingLayers> readSlidingLayers(const nlohmann::json& j, int64_t layerCount,
                                               std::optional<int64_t> absentWindow,
                                               const std::function<bool(int64_t)>& slidingByDefault);

/// Writes the keys readSlidingLayers reads these layers back from (nothing for none).
void writeSlidingLayers(nlohmann::json& j, const std::optional<SlidingLayers>& sliding);

/// runDecoderBlocks where some layers are windowed: one mask per kind, each from the first cache
/// of its kind.
template <typename Block>
tensor::Array runDecoderBlocks(tensor::Array h, const std::vector<std::shared_ptr<Block>>& layers,
                               const std::vector<KVCachePtr>* caches, const char* model,
                               const std::optional<SlidingLayers>& sliding) {
  if (!sliding) return runDecoderBlocks(h, layers, caches, model);
  caches = checkedCaches(caches, layers.size(), model);
  std::optional<MaskMode> fullMask, slidingMask;
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool windowed = sliding->layers[i];
    std::optional<MaskMode>& mask = windowed ? slidingMask : fullMask;
    if (!mask)
      mask = createAttentionMask(h, layerCache(caches, i), windowed ? std::optional<int64_t>(sliding->window)
                                                                    : std::nullopt, false);
    h = (*layers[i])(h, *mask, layerCache(caches, i));
  }
  return h;
}

/// One cache per layer: windowed caches for the windowed layers, the ordinary attention cache
/// for the rest.
std::vector<KVCachePtr> layerKindCaches(const GenerateParameters& parameters, size_t layers,
                                        const std::optional<SlidingLayers>& sliding);

/// One cache per layer for a decoder whose layers all attend alike: bounded by `window` when one
/// is given, else the ordinary attention cache.
std::vector<KVCachePtr> uniformLayerCaches(const GenerateParameters& parameters, size_t layers,
                                           std::optional<int64_t> window);

} // namespace decoderconfig

/// Typed keys of one configuration object, and limits refused with
/// ModelFactoryError::invalidConfiguration("<record>.<key>: <message>").
class ConfigurationReader {
public:
  /// `record` names the configuration type in refusals ("CohereConfiguration").
  ConfigurationReader(const nlohmann::json& json, std::string record);

  int64_t integer(const char* key) const;
  int64_t integer(const char* key, int64_t fallback) const;
  std::optional<int64_t> optionalInteger(const char* key) const;
  float number(const char* key) const;
  float number(const char* key, float fallback) const;
  bool boolean(const char* key) const;
  bool boolean(const char* key, bool fallback) const;
  std::string text(const char* key) const;
  std::optional<std::string> optionalText(const char* key) const;
  /// A map of free-form values, unchecked; absent when the key is absent or null.
  std::optional<RoPEScalingConfig> scalingMap(const char* key) const;

  // ---- Limits ---------------------------------------------------------------------------------
  /// Refuses a value below `minimum`.
  void requireAtLeast(const char* key, int64_t value, int64_t minimum) const;
  /// Not negative and at most decoderconfig::maximumLayerCount.
  void requireLayerCount(const char* key, int64_t value) const;
  /// Refuses factors whose product leaves the signed 64-bit range; returns the product.
  int64_t requireProduct(const char* what, std::initializer_list<int64_t> factors) const;
  /// The sizes every decoder is built from: vocabulary and widths at least 1, layers not
  /// negative and capped, key-value heads dividing the query heads, products within 64 bits.
  /// The head width is `headDim` when given, else hiddenSize / attentionHeads; it is returned.
  int64_t requireDecoderSizes(int64_t hiddenSize, int64_t hiddenLayers, int64_t intermediateSize,
                              int64_t attentionHeads, int64_t kvHeads, std::optional<int64_t> headDim,
                              int64_t vocabularySize) const;
  /// Throws ModelFactoryError::invalidConfiguration("<record>.<key>: <message>").
  [[noreturn]] void refuse(const char* key, const std::string& message) const;

  const std::string& record() const { return record_; }

private:
  const nlohmann::json& json_;
  std::string record_;
};

namespace decoderconfig {
/// A reader over an empty object, for the limits of a record built in code.
ConfigurationReader limits(const char* record);
/// Rotated features must be even, positive and at most the head width; refused under `key`.
void requireRotaryDimensions(const ConfigurationReader& reader, const char* key, int64_t rotated, int64_t headDim);
/// The type a scaling table names (ropeScalingType); absent when that is not a string.
std::optional<std::string> scalingType(const std::optional<RoPEScalingConfig>& scaling);
/// The rotary layer of a family whose published model reads the whole scaling table: a table
/// whose type the rotary factory builds ("linear", "yarn", "llama3", ...) is built there, with
/// `maxPositions` as the model's position limit; no table, or a type the factory does not have
/// (such as "dynamic", which changes nothing within the trained length), gives the plain
/// rotation of `base`.
RotaryLayerPtr scaledRotaryLayer(int dims, bool traditional, float base, const std::optional<RoPEScalingConfig>& scaling,
                                 int maxPositions);
} // namespace decoderconfig

/// The "rope_scaling" map back as JSON.
nlohmann::json encodeScalingMap(const RoPEScalingConfig& map);
/// A configuration's maximum positions as the rotary factory takes them (clamped to int).
std::optional<int> ropeMaxPositions(std::optional<int64_t> maxPositionEmbeddings);

} // namespace pellucor
