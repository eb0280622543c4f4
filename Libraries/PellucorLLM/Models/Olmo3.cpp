/*
 * Builds a decoder from a JSON configuration, runs token ids through it to logits, and creates the
 * matching caches. Decoding separates the rotary settings of the two attention kinds, fills in
 * defaults and ends in the same check that the model constructor repeats. The per-layer type list
 * then steers everything that differs between layers: the rotary embedding chosen in the attention
 * constructor, and the sliding flags from which both masks and caches are made. A forward pass
 * goes from the embedding through the blocks to the final norm, then to a separate head or back
 * through the embedding matrix.
 */
#include "PellucorLLM/Models/Olmo3.h"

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

// The test uses k + 1, so 8 layers give full attention at indices 3 and 7, and a model of 3 layers
// or fewer has none. A count of zero or below yields an empty list.
std::vector<std::string> Olmo3Configuration::defaultLayerTypes(int64_t layers) {
  std::vector<std::string> types;
  for (int64_t k = 0; k < layers; ++k) types.push_back((k + 1) % 4 == 0 ? "full_attention" : "sliding_attention");
  return types;
}

Olmo3Configuration Olmo3Configuration::decode(const json& input) {
  // One rotary table per attention kind: the full layers' one carries their base and scaling, the
  // sliding layers' one their own base (the published default when it names none, as transformers
  // fills it in) and scaling.
  json flat = input;
  // Both stay empty unless the map holds a table for at least one attention kind. An empty base
  // later makes slidingTheta() fall back to ropeTheta.
  std::optional<float> slidingTheta;
  std::optional<RoPEScalingConfig> slidingScaling;
  if (const json* table = decoderconfig::find(input, "rope_parameters"); table && table->is_object()) {
    const json* full = decoderconfig::find(*table, "full_attention");
    const json* sliding = decoderconfig::find(*table, "sliding_attention");
    // One table is enough to treat the map as split by kind. A flat map, with the rotary keys
    // directly inside, leaves the sliding settings unset.
    const bool perKind = (full && full->is_object()) || (sliding && sliding->is_object());
    if (perKind) {
      // In a split map the sliding base does not follow the full layers' base. With a full table
      // naming 1000000 and no sliding table, the sliding layers still get 500000.
      slidingTheta = 500000.0f;
      if (sliding && sliding->is_object()) {
        slidingTheta = readFloat(*sliding, "rope_theta", 500000.0f);
        // The table is wrapped as a "rope_parameters" map of its own, so that the shared helpers
        // can read it like a whole configuration.
        slidingScaling = readRopeMap(decoderconfig::withRopeParameters(json{{"rope_parameters", *sliding}}), "rope_scaling");
      }
    }
    // Replacing the split map with the full layers' table leaves one flat table, so the sliding
    // values must have been taken out before this point. The caller's input stays untouched, since
    // the change is made on a copy.
    if (full && full->is_object()) flat["rope_parameters"] = *full;
  }
  const json j = decoderconfig::withPerKindRopeParameters(flat);
  requireObject(j);
  Olmo3Configuration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = readInt(j, "hidden_size", 4096);
  c.hiddenLayers = readInt(j, "num_hidden_layers", 32);
  c.intermediateSize = readInt(j, "intermediate_size", 11008);
  c.attentionHeads = readInt(j, "num_attention_heads", 32);
  c.headDimensions = readOptionalInt(j, "head_dim");
  c.rmsNormEps = readFloat(j, "rms_norm_eps", 1e-5f);
  c.vocabularySize = readInt(j, "vocab_size", 50304);
  c.maxPositionEmbeddings = readInt(j, "max_position_embeddings", 2048);
  c.slidingWindow = readInt(j, "sliding_window", 4096);
  // Defaults to the head count read just above, which means one key/value head per query head. The
  // reads must keep this order.
  c.kvHeads = readInt(j, "num_key_value_heads", c.attentionHeads);
  c.ropeTheta = readFloat(j, "rope_theta", 500000.0f);
  c.slidingRopeTheta = slidingTheta;
  c.slidingRopeScaling = std::move(slidingScaling);
  c.attentionBias = readBool(j, "attention_bias", false);
  // Must come before the default type list is built, because that list allocates one string per
  // layer and the count comes straight from the file.
  requireLayerCount(c.hiddenLayers, "num_hidden_layers");
  // A list from the file is taken as it is; its length is compared with the layer count in
  // check().
  if (auto types = readStrings(j, "layer_types")) c.layerTypes = std::move(*types);
  else c.layerTypes = defaultLayerTypes(c.hiddenLayers);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.check();
  return c;
}

// The order matters: the sizes are checked before headWidth() may divide by attentionHeads, and
// the list length before isFullAttention() indexes the list without a bound of its own.
void Olmo3Configuration::check() const {
  checkDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDimensions, vocabularySize);
  // One entry per layer, as transformers requires: a longer list names layers the model does not have.
  if (int64_t(layerTypes.size()) != hiddenLayers)
    throw DecodingError("layer_types", "needs one entry for each of the " + std::to_string(hiddenLayers) +
                                           " layers, not " + std::to_string(layerTypes.size()));
  // Records which kinds occur, so that settings of a kind no layer uses cannot make the
  // configuration fail. A model with full attention throughout may have a sliding_window of 0.
  bool sliding = false, full = false;
  for (size_t i = 0; i < size_t(hiddenLayers); ++i) (isFullAttention(i) ? full : sliding) = true;
  if (sliding) requireAtLeast(slidingWindow, 1, "sliding_window");
  // Clamped before narrowing, as a plain cast could wrap a huge width into a plausible one:
  // 4294967360 would become 64.
  const int dims = int(std::min<int64_t>(headWidth(), INT32_MAX));
  // The returned layers are dropped. The calls are made so that a rotary map the factory refuses
  // fails here, before a model is built.
  if (full) initializeRope(dims, ropeTheta, false, ropeScaling, ropeMaxPositions(maxPositionEmbeddings));
  if (sliding) initializeRope(dims, slidingTheta(), false, slidingRopeScaling, ropeMaxPositions(maxPositionEmbeddings));
}

json Olmo3Configuration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["sliding_window"] = slidingWindow;
  j["rope_theta"] = ropeTheta;
  // The full layers' base and scaling go to the top-level keys, so this map holds just the sliding
  // table. That one table is enough for decode to see the map as split by kind.
  if (slidingRopeTheta) {
    json sliding = slidingRopeScaling ? encodeScalingMap(*slidingRopeScaling) : json{{"rope_type", "default"}};
    sliding["rope_theta"] = *slidingRopeTheta;
    j["rope_parameters"] = {{"sliding_attention", std::move(sliding)}};
  }
  j["attention_bias"] = attentionBias;
  j["layer_types"] = layerTypes;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// ---- Modules -------------------------------------------------------------------------------

Olmo3Attention::Olmo3Attention(const Olmo3Configuration& args, int64_t index)
    : layerIdx(index), nHeads(args.attentionHeads), nKVHeads(args.kvHeads), headDim(args.headWidth()) {
  // One over the square root of the head width, the usual attention scaling: a width of 64 gives
  // 0.125.
  scale = std::pow(float(headDim), -0.5f);
  wq = std::make_shared<tn::Linear>(args.hiddenSize, nHeads * headDim, args.attentionBias);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, nKVHeads * headDim, args.attentionBias);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, nKVHeads * headDim, args.attentionBias);
  wo = std::make_shared<tn::Linear>(nHeads * headDim, args.hiddenSize, args.attentionBias);
  // Sized for all heads together, so the norms have to run before the projection is split into
  // heads.
  qNorm = std::make_shared<tn::RMSNorm>(nHeads * headDim, args.rmsNormEps);
  kNorm = std::make_shared<tn::RMSNorm>(nKVHeads * headDim, args.rmsNormEps);
  // Full-attention layers take the configured scaling; sliding layers only the one of their own
  // table, else they rotate plainly.
  if (args.isFullAttention(size_t(index)))
    rope = initializeRope(int(headDim), args.ropeTheta, false, args.ropeScaling,
                          ropeMaxPositions(args.maxPositionEmbeddings));
  else
    rope = initializeRope(int(headDim), args.slidingTheta(), false, args.slidingRopeScaling,
                          ropeMaxPositions(args.maxPositionEmbeddings));
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

// Takes [B, L, hidden] and returns the same shape. Queries and keys are projected, normed, split
// and then rotated; values are neither normed nor rotated.
Array Olmo3Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // Turns [B, L, n * headDim] into [B, n, L, headDim]. The -1 lets the head width follow from the
  // array, so the same lambda serves nHeads and nKVHeads.
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  Array queries = heads4((*qNorm)((*wq)(x)), nHeads);
  Array keys = heads4((*kNorm)(tn::applyKept(x, *wk)), nKVHeads);
  Array values = heads4(tn::applyKept(x, *wv), nKVHeads);
  // Both rotations read the cache before the attention call below updates it. Queries and keys
  // thus get the same starting position, that of the first new token.
  queries = applyRotaryPosition(*rope, queries, cache);
  keys = applyRotaryPosition(*rope, keys, cache);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  // Brings the length axis back before the heads and joins them to nHeads * headDim, the input
  // width of the output projection.
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

Olmo3TransformerBlock::Olmo3TransformerBlock(const Olmo3Configuration& args, int64_t layerIdx) {
  attention = std::make_shared<Olmo3Attention>(args, layerIdx);
  mlp = std::make_shared<LlamaMLP>(args.hiddenSize, args.intermediateSize, false);
  mlp->gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postFeedforwardLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

// The norms act on what attention and the MLP return, before each sum. The inputs of both, and the
// residual path itself, go through without a norm.
Array Olmo3TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*postAttentionLayerNorm)((*attention)(x, mask, cache)));
  return tensor::add(h, (*postFeedforwardLayerNorm)((*mlp)(h)));
}

Olmo3ModelInner::Olmo3ModelInner(const Olmo3Configuration& args)
    : slidingWindow(args.slidingWindow),
      layerTypes(args.layerTypes) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Olmo3TransformerBlock>(args, i));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
  // Finds the first layer of a kind. A result of 0 can also mean that no layer is of that kind, so
  // the index alone does not prove that one exists.
  auto first = [&](bool full) {
    for (size_t i = 0; i < layerTypes.size(); ++i)
      if ((layerTypes[i] == "full_attention") == full) return i;
    return size_t(0);
  };
  gaIdx = first(true);
  swaIdx = first(false);
  sliding.window = slidingWindow;
  // Uses the same exact comparison as isFullAttention(), so a layer flagged here is one whose
  // attention was built with the sliding rotary settings. The two tests must change together.
  for (const auto& type : layerTypes) sliding.layers.push_back(type != "full_attention");
}

Array Olmo3ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  // Each mask comes from the first cache of its kind; a kind no layer has needs no mask.
  return (*norm)(runDecoderBlocks((*embedTokens)(ids), layers, cache, "Olmo3Model",
                                  std::optional<SlidingLayers>(sliding)));
}

// The vocabulary size is declared ahead of args and so is copied before c is moved away.
Olmo3Model::Olmo3Model(Olmo3Configuration c) : vocabularySize(c.vocabularySize), args(std::move(c)) {
  // Repeats the check for configurations that did not come from decode, before modules are
  // allocated from their sizes.
  args.check();
  kvHeadCounts.assign(size_t(args.hiddenLayers), args.kvHeads);
  model = std::make_shared<Olmo3ModelInner>(args);
  registerModule("model", model);
  if (!args.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(args.hiddenSize, args.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

// An empty lmHead means tied embeddings: the hidden states are then projected with the embedding
// matrix.
Array Olmo3Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

// A one-dimensional token array gets a batch axis, [L] becoming [1, L]. An empty cache list is
// passed on as null, which means a pass without caches.
LMOutput Olmo3Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

// The decoder weights are cleaned first and the head is settled on the result. lmHead is handed
// over as well and may be set here although the method is const, which is why the field is
// mutable.
tn::ArrayMap Olmo3Model::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), args.tieWordEmbeddings, lmHead,
                            args.hiddenSize, args.vocabularySize, kind());
}

// Works from the same SlidingLayers value that the forward pass gives to the block runner, so the
// cache kinds agree with the masks layer by layer.
std::vector<KVCachePtr> Olmo3Model::newCache(const GenerateParameters& parameters) const {
  return layerKindCaches(parameters, model->layers.size(), model->sliding);
}

} // namespace pellucor
