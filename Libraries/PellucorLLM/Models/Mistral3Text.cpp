/*
 * Decodes Mistral and Ministral 3 text settings, builds the decoder from them and prepares weights
 * and caches for it. The list of layer types drives the rest: it fixes the number of blocks, which
 * of them use a sliding window, the mask each block gets and the kind of cache made for it. A call
 * computes at most one mask per kind and one position-dependent query scale, then passes them
 * through all blocks. The configuration is checked at the end of decoding and again by the model
 * constructor, before modules are created. Caches must be in layer order, as newCache returns
 * them.
 */
#include "PellucorLLM/Models/Mistral3Text.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include <nlohmann/json.hpp>
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

// Does no checking; the model constructor calls check(). Without a key/value head count, every
// query head gets its own.
Mistral3TextConfiguration::Mistral3TextConfiguration(
    std::string type, int64_t hidden, int64_t layers, int64_t intermediate, int64_t heads, float eps,
    int64_t vocabulary, std::optional<int64_t> headDims, std::optional<int64_t> maxPositions,
    std::optional<int64_t> kvHeadCount, float theta, std::optional<RoPEScalingConfig> parameters, bool tie,
    std::optional<std::vector<std::string>> types, std::optional<int64_t> window)
    : modelType(std::move(type)), hiddenSize(hidden), hiddenLayers(layers), intermediateSize(intermediate),
      attentionHeads(heads), rmsNormEps(eps), vocabularySize(vocabulary), headDimensions(headDims),
      maxPositionEmbeddings(maxPositions), kvHeads(kvHeadCount.value_or(heads)), ropeTheta(theta),
      ropeParameters(std::move(parameters)), tieWordEmbeddings(tie), slidingWindow(window) {
  // Without a list all layers use full attention, even if a window was passed. A negative layer
  // count is raised to 0 here, since as a size_t it would ask for an enormous vector.
  layerTypes = types ? std::move(*types)
                     : std::vector<std::string>(size_t(std::max<int64_t>(layers, 0)), "full_attention");
}

// The map's own "rope_theta" wins over the separate field, which serves only when the map, the key
// or a numeric value is missing. A map with 1000000 beside a field of 10000 gives 1000000.
float Mistral3TextConfiguration::ropeBase() const {
  if (ropeParameters) {
    auto it = ropeParameters->find("rope_theta");
    if (it != ropeParameters->end())
      if (auto theta = it->second.asFloat()) return *theta;
  }
  return ropeTheta;
}

// Yields the pair (beta, original positions) only if both keys are present and numeric. Otherwise
// the result is empty and the decoder uses a query scale of 1.
std::optional<std::pair<float, int64_t>> Mistral3TextConfiguration::llama4Scaling() const {
  if (!ropeParameters) return std::nullopt;
  auto beta = ropeParameters->find("llama_4_scaling_beta");
  auto original = ropeParameters->find("original_max_position_embeddings");
  if (beta == ropeParameters->end() || original == ropeParameters->end()) return std::nullopt;
  auto b = beta->second.asFloat();
  auto p = original->second.asInt();
  if (!b || !p) return std::nullopt;
  return std::make_pair(*b, *p);
}

// Accepts the settings either nested in "text_config" or flat at the top level; j refers to
// whichever applies. Order matters further down, as several defaults depend on values read
// earlier.
Mistral3TextConfiguration Mistral3TextConfiguration::decode(const json& top) {
  requireObject(top);
  const json* nested = find(top, "text_config");
  if (nested && !nested->is_object()) throw DecodingError("text_config", "expected an object");
  const json& j = nested ? *nested : top;
  Mistral3TextConfiguration c;
  // A text_config without a type is the published Mistral configuration; flat settings without
  // one are Ministral 3's. Absent keys take that configuration's defaults.
  c.modelType = readString(j, "model_type", nested ? "mistral" : "ministral3");
  // Selects between two sets of defaults. A type other than "mistral" gets those of Ministral 3,
  // whatever its name.
  const bool mistral = c.modelType == "mistral";
  c.hiddenSize = readInt(j, "hidden_size", 4096);
  c.hiddenLayers = readInt(j, "num_hidden_layers", mistral ? 32 : 34);
  c.intermediateSize = readInt(j, "intermediate_size", 14336);
  c.attentionHeads = readInt(j, "num_attention_heads", 32);
  c.rmsNormEps = readFloat(j, "rms_norm_eps", mistral ? 1e-6f : 1e-5f);
  c.vocabularySize = readInt(j, "vocab_size", mistral ? 32000 : 131072);
  // Mistral's head width written null or absent is hidden_size / num_attention_heads.
  c.headDimensions = mistral ? readOptionalInt(j, "head_dim") : std::optional<int64_t>(readInt(j, "head_dim", 128));
  // Always holds a value after this line, which the default rotary map below relies on when it
  // dereferences it.
  c.maxPositionEmbeddings = readInt(j, "max_position_embeddings", mistral ? 131072 : 262144);
  c.kvHeads = readKeyValueHeads(j, 8, c.attentionHeads);
  c.ropeTheta = readFloat(j, "rope_theta", 10000.0f);
  c.ropeParameters = readRopeMap(j, "rope_parameters");
  // Without a map Ministral 3 rotates as its published configuration does: YaRN from 16384
  // positions, base 10^6, queries scaled by position.
  if (!c.ropeParameters && !mistral) {
    // The base in this map overrides the 10000 read above, because ropeBase() looks in the map
    // first. The factor fits the default limit: 16 * 16384 = 262144 positions.
    const json published{{"rope_type", "yarn"},
                         {"type", "yarn"},
                         {"rope_theta", 1000000.0},
                         {"factor", 16.0},
                         {"original_max_position_embeddings", 16384},
                         {"max_position_embeddings", *c.maxPositionEmbeddings},
                         {"beta_fast", 32.0},
                         {"beta_slow", 1.0},
                         {"mscale_all_dim", 1.0},
                         {"mscale", 1.0},
                         {"llama_4_scaling_beta", 0.1}};
    // Wrapped in an object so that the built-in map goes through the same reader as one from a
    // file.
    c.ropeParameters = readRopeMap(json{{"rope_parameters", published}}, "rope_parameters");
  }
  // The nested value wins, then the one at the top level, then false. The outer lookup matters for
  // files that keep this flag beside "text_config".
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", readBool(top, "tie_word_embeddings", false));
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  // Has to precede the conversion to size_t below, which would turn a negative count into a huge
  // list.
  requireLayerCount(c.hiddenLayers, "num_hidden_layers");
  readStrings(j, "layer_types"); // checked, but the published decoder reads no list
  // The fallback of 4096 means that a "mistral" file without this key gets sliding layers, while
  // the other types get full attention unless the file names a window.
  c.slidingWindow = mistral ? readIntOrNull(j, "sliding_window", 4096) : readOptionalInt(j, "sliding_window");
  // Every layer is of one kind, as in the published Mistral and Ministral 3 decoders: windowed
  // when the file gives a window, else full attention.
  c.layerTypes.assign(size_t(c.hiddenLayers), c.slidingWindow ? "sliding_attention" : "full_attention");
  c.check();
  return c;
}

// Besides the sizes, this tries out the rotary settings, so a map the factory refuses is reported
// before a model is built.
void Mistral3TextConfiguration::check() const {
  checkDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDimensions, vocabularySize);
  // Checked separately from hiddenLayers because the model creates its blocks from this list, and
  // a configuration filled in by hand may hold a list of another length.
  requireLayerCount(int64_t(layerTypes.size()), "layer_types");
  // A window below 1 would hide every position from a sliding layer.
  bool sliding = std::find(layerTypes.begin(), layerTypes.end(), "sliding_attention") != layerTypes.end();
  // A window that no layer uses is not checked.
  if (sliding && slidingWindow) requireAtLeast(*slidingWindow, 1, "sliding_window");
  // P below 1 would divide positions by zero in the query scale.
  if (auto scaling = llama4Scaling())
    requireAtLeast(scaling->second, 1, "rope_parameters.original_max_position_embeddings");
  // The layer built here is thrown away; only the factory's refusal matters. Its arguments match
  // those in mistral3AttentionShape, apart from the width being capped so that it fits an int.
  initializeRope(int(std::min<int64_t>(headWidth(), INT32_MAX)), ropeBase(), false, ropeParameters,
                 ropeMaxPositions(maxPositionEmbeddings));
}

// Writes rope_theta as stored, not the base that ropeBase() resolves, so the field and the map
// both keep their own values.
json Mistral3TextConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  // Left out when unset, so that a "mistral" configuration read back still derives the width from
  // the hidden size and head count.
  if (headDimensions) j["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  if (ropeParameters) j["rope_parameters"] = encodeScalingMap(*ropeParameters);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  j["layer_types"] = layerTypes;
  // Written even when there is no window: leaving the key out would make decode give a "mistral"
  // configuration its default of 4096.
  j["sliding_window"] = intOrNull(slidingWindow);
  return j;
}

// ---- Modules -------------------------------------------------------------------------------

PositionScaledAttentionShape mistral3AttentionShape(const Mistral3TextConfiguration& args) {
  // The rotary layer covers the full head width, and a new one is created for each block that asks
  // for a shape.
  PositionScaledAttentionShape shape;
  shape.hiddenSize = args.hiddenSize;
  shape.heads = args.attentionHeads;
  shape.kvHeads = args.kvHeads;
  shape.headWidth = args.headWidth();
  shape.rope = initializeRope(int(shape.headWidth), args.ropeBase(), false, args.ropeParameters,
                              ropeMaxPositions(args.maxPositionEmbeddings));
  return shape;
}

// The sliding flag does not change the block's own computation. The decoder reads it to pick the
// mask, and newCache to pick the cache.
Mistral3TextTransformerBlock::Mistral3TextTransformerBlock(const Mistral3TextConfiguration& args, bool sliding)
    : numAttentionHeads(args.attentionHeads), hiddenSize(args.hiddenSize), useSliding(sliding) {
  attention = std::make_shared<Mistral3Attention>(mistral3AttentionShape(args));
  mlp = std::make_shared<LlamaMLP>(args.hiddenSize, args.intermediateSize, false);
  // Assigned after construction because the MLP's constructor is not given the activation.
  mlp->gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  // The registered names become parts of the weight keys, so they have to match the checkpoint's
  // spelling, such as "self_attn" and "input_layernorm".
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// Two residual steps, each normalizing its input first. The second starts from h, which already
// includes the attention result, so the steps cannot be swapped.
Array Mistral3TextTransformerBlock::operator()(const Array& x, const Array& attnScale, const MaskMode& mask,
                                               KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), attnScale, mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

// Keeps its own copy of the configuration and expects it to be checked already.
Mistral3TextModelInner::Mistral3TextModelInner(const Mistral3TextConfiguration& configuration) : args(configuration) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (const auto& type : args.layerTypes)
    layers.push_back(std::make_shared<Mistral3TextTransformerBlock>(args, type == "sliding_attention"));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
  // Walks backwards so that the last assignment is the lowest index of each kind. For full,
  // sliding, full, faIdx goes from 2 to 0 and swaIdx becomes 1. The decrement inside the condition
  // lets the unsigned index stop cleanly at 0, also for an empty list.
  for (size_t i = args.layerTypes.size(); i-- > 0;) {
    if (args.layerTypes[i] == "full_attention") faIdx = i;
    if (args.layerTypes[i] == "sliding_attention") swaIdx = i;
  }
  queryScaling = args.llama4Scaling();
}

Array Mistral3TextModelInner::getLlama4AttentionScale(int64_t start, int64_t stop, float beta,
                                                      int64_t maxPositionEmbeddings) {
  return positionQueryScale(start, stop, beta, maxPositionEmbeddings);
}

// The ids are needed even when embeddings are supplied, because the sequence length is taken from
// them. Both must therefore cover the same positions.
Array Mistral3TextModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache,
                                         const std::optional<Array>& inputEmbeddings) const {
  // An empty list means running without caches; it must be cleared before the count is compared
  // with the number of layers.
  if (cache && cache->empty()) cache = nullptr;
  cache = checkedCaches(cache, layers.size(), "Mistral3TextModel");
  Array h = inputEmbeddings ? *inputEmbeddings : (*embedTokens)(ids);
  const int64_t length = ids.shape(1);
  // The first layer's cache speaks for all of them, which assumes that the caches have advanced
  // together.
  const int64_t offset = cache ? (*cache)[0]->offset() : 0;
  auto at = [&](size_t i) { return layerCache(cache, i); };

  // Each mask comes from the first cache of its kind; a kind no layer has needs no mask.
  std::optional<MaskMode> fullMask, slidingMask;
  // The masks are made before the blocks run, since the blocks work on the same caches. Once a
  // kind has its mask, later layers of that kind reuse it.
  for (const auto& block : layers) {
    // swaIdx can be dereferenced here because a sliding block exists only if the constructor met a
    // "sliding_attention" entry.
    if (block->useSliding && !slidingMask) slidingMask = createAttentionMask(h, at(*swaIdx), args.slidingWindow, false);
    if (!block->useSliding && !fullMask) fullMask = createAttentionMask(h, at(faIdx), std::nullopt, false);
  }

  // One row per position, with a last dimension of 1 that broadcasts over the head width. Ones
  // keep a single code path for models without query scaling.
  Array scale = tensor::ones({length, 1});
  // Positions continue from the cache: with 10 cached tokens and 3 new ones the range runs from 10
  // to 13, not from 0 to 3.
  if (queryScaling) scale = positionQueryScale(offset, offset + length, queryScaling->first, queryScaling->second);
  // Matches the hidden states' dtype, so that the scale does not lead to a wider type in
  // half-precision models.
  scale = tensor::asType(scale, h.dtype());

  // Dereferencing the masks is sound because the loop above has filled the one for each kind that
  // occurs.
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, scale, layers[i]->useSliding ? *slidingMask : *fullMask, at(i));
  return (*norm)(h);
}

Mistral3TextModel::Mistral3TextModel(Mistral3TextConfiguration c) : vocabularySize(c.vocabularySize), args(std::move(c)) {
  // Comes before the modules are built, as their constructors use the sizes and rotary settings
  // unchecked.
  args.check();
  // One entry per layer, counted by the type list just as the blocks are.
  kvHeadCounts.assign(args.layerTypes.size(), args.kvHeads);
  model = std::make_shared<Mistral3TextModelInner>(args);
  registerModule("model", model);
  // With tied embeddings the pointer stays null, and the call operator then projects with the
  // embedding matrix.
  if (!args.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(args.hiddenSize, args.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Mistral3TextModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache,
                                    const std::optional<Array>& inputEmbeddings) const {
  Array h = (*model)(ids, cache, inputEmbeddings);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

// One-dimensional tokens [L] become a batch of one, [1, L]. An empty cache list is passed on as no
// cache.
LMOutput Mistral3TextModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

namespace {

/// The language half of a vision-language checkpoint: entries under "language_model." (or, in
/// the newer layout, "model.language_model." beside a top-level "lm_head"), renamed to the text
/// model's keys; the vision tower and projector are left out. A text checkpoint passes as it is.
tn::ArrayMap languageHalf(tn::ArrayMap weights) {
  // Two layouts are recognized by prefix: "language_model.model.norm.weight" and
  // "model.language_model.norm.weight" both end up as "model.norm.weight".
  const std::string flat = "language_model.", nested = "model.language_model.";
  bool hasFlat = false, hasNested = false;
  for (const auto& [key, value] : weights) {
    hasFlat = hasFlat || key.starts_with(flat);
    hasNested = hasNested || key.starts_with(nested);
  }
  // No prefix at all means the checkpoint holds just the text model, so nothing may be dropped.
  if (!hasFlat && !hasNested) return weights;
  tn::ArrayMap kept;
  for (auto& [key, value] : weights) {
    // The first layout takes precedence if both prefixes occur. In it the head lies under the
    // prefix too, so a top-level "lm_head" is kept only for the second layout.
    if (hasFlat && key.starts_with(flat)) kept.emplace(key.substr(flat.size()), value);
    else if (!hasFlat && key.starts_with(nested)) kept.emplace("model." + key.substr(nested.size()), value);
    else if (!hasFlat && key.starts_with("lm_head.")) kept.emplace(key, value);
  }
  return kept;
}

} // namespace

tn::ArrayMap Mistral3TextModel::sanitize(tn::ArrayMap weights) const {
  // Must run first: the later steps look for the text model's key names, which a vision-language
  // checkpoint has only after this renaming.
  weights = languageHalf(std::move(weights));
  weights = sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), args.tieWordEmbeddings, lmHead,
                               args.hiddenSize, args.vocabularySize, kind());

  // FP8 checkpoints: each weight times its "weight_scale_inv" companion becomes the weight; the
  // scales and activation scales themselves are not kept.
  tn::ArrayMap folded;
  // The result does not depend on the order of the keys. A product replaces a plain weight that
  // was copied earlier, and a plain weight met later does not replace the product.
  for (const auto& [key, value] : weights) {
    if (auto at = key.find("weight_scale_inv"); at != std::string::npos) {
      // Only the marker is exchanged and the text around it kept: "mlp.up_proj.weight_scale_inv"
      // leads to "mlp.up_proj.weight". A scale whose weight is missing is dropped.
      const std::string weightKey = key.substr(0, at) + "weight" + key.substr(at + std::string("weight_scale_inv").size());
      if (auto w = weights.find(weightKey); w != weights.end())
        folded.insert_or_assign(weightKey, tensor::multiply(w->second, value));
    } else if (key.find("activation_scale") == std::string::npos) {
      folded.emplace(key, value); // a weight already folded keeps its product
    }
  }
  // If folding leaves nothing, for instance because there were no weights at all, the map from
  // before the folding is returned.
  return folded.empty() ? weights : folded;
}

// Makes one cache per block in layer order, which is how the decoder indexes them. A sliding block
// without a configured window gets the ordinary attention cache, as there is no size to limit it
// to.
std::vector<KVCachePtr> Mistral3TextModel::newCache(const GenerateParameters& parameters) const {
  const auto cacheParameters = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  for (const auto& block : model->layers)
    caches.push_back(block->useSliding && args.slidingWindow
                         ? makeSlidingWindowKVCache(cacheParameters, *args.slidingWindow)
                         : makeAttentionKVCache(cacheParameters));
  return caches;
}

} // namespace pellucor
