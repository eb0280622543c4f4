/*
 * Turns a JSON configuration into a decoder and runs it. Decoding reduces the ways of naming layer
 * kinds to a few fields; each block asks isLocalBlock once, at construction, and stores the
 * answer. Mask choice and newCache both read that stored flag, so a block's mask and its cache
 * follow the same rule. A forward pass embeds the ids, sends them through the blocks in order with
 * one of two shared masks, norms the result and projects it to vocabulary scores. Caches belong to
 * the caller and must keep the layer order in which newCache made them.
 */
#include "PellucorLLM/Models/Exaone4.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/Utilities/UnicodeText.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

bool Exaone4Configuration::isLocalBlock(int64_t block) const {
  if (!slidingWindow) return false;
  // The index is unchecked here: decode guarantees one entry per layer, so the block must lie
  // below hiddenLayers.
  if (layerTypes) return (*layerTypes)[size_t(block)] == "sliding_attention";
  if (!slidingWindowPattern) return false;
  const std::string& pattern = *slidingWindowPattern;
  // The boundaries are byte offsets, one more than there are characters, so character i spans
  // bounds[i] to bounds[i + 1]. Counting characters rather than bytes makes a multi-byte character
  // stand for one layer.
  auto bounds = unicode::characterBoundaries(pattern);
  const size_t count = bounds.size() - 1;
  if (count == 0) return false;
  // The pattern repeats over the depth: with "LLLG", block 3 takes "G" and is global, and block 4
  // wraps to index 0 and is local.
  const size_t i = size_t(block) % count;
  return std::string_view(pattern).substr(bounds[i], bounds[i + 1] - bounds[i]) == "L";
}

Exaone4Configuration Exaone4Configuration::decode(const json& input) {
  // Static, so that a pointer to it can stand in for a value found in the JSON.
  static const json publishedPeriod = 4;
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "Exaone4Configuration");
  Exaone4Configuration c;
  // Absent keys take the published configuration's defaults: a window of 4096 on three layers in
  // four (the fourth global and without rotary positions) and heads hidden_size /
  // num_attention_heads wide. A window written null leaves every layer global.
  c.hiddenSize = r.integer("hidden_size", 4096);
  c.hiddenLayers = r.integer("num_hidden_layers", 32);
  c.intermediateSize = r.integer("intermediate_size", 16384);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-5f);
  c.vocabularySize = r.integer("vocab_size", 102400);
  c.kvHeads = r.integer("num_key_value_heads", 32);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 2048);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  // With 4096 hidden units and 32 heads the default is 128. The guard avoids a division by zero
  // while the head count is still unchecked; requireDecoderSizes sees it further down.
  c.headDim = r.integer("head_dim", c.attentionHeads > 0 ? c.hiddenSize / c.attentionHeads : 0);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.slidingWindow = decoderconfig::readIntOrNull(j, "sliding_window", 4096);
  c.layerTypes = decoderconfig::readStrings(j, "layer_types");
  const json* period = decoderconfig::find(j, "sliding_window_pattern");
  // A key that is present but yields no value must not take the default period, so absence is
  // tested separately.
  if (!period && !j.contains("sliding_window_pattern")) period = &publishedPeriod;
  if (period && period->is_number_integer()) {
    const int64_t p = period->get<int64_t>();
    // transformers writes a period of 0 for a model without a window; it is then not read, nor
    // when "layer_types" names every layer's kind.
    const bool unread = p == 0 && (!c.slidingWindow || c.layerTypes);
    // The upper bound is tested before the period sizes a string, so a huge number is refused
    // instead of allocated.
    if (!unread && (p < 1 || p > decoderconfig::maximumLayerCount))
      r.refuse("sliding_window_pattern", "must be a positive period");
    // A period of 4 becomes "LLLG" and a period of 1 becomes "G", which makes every layer global.
    // An unread period leaves the pattern unset.
    if (!unread) c.slidingWindowPattern = std::string(size_t(p - 1), 'L') + "G";
  } else {
    c.slidingWindowPattern = r.optionalText("sliding_window_pattern");
  }
  r.requireDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                        c.vocabularySize);
  // An empty pattern can come only from text, since a period yields at least "G"; it would give
  // isLocalBlock no character to choose.
  if (c.slidingWindowPattern && c.slidingWindowPattern->empty()) r.refuse("sliding_window_pattern", "must not be empty");
  if (c.slidingWindow) r.requireAtLeast("sliding_window", *c.slidingWindow, 1);
  // isLocalBlock indexes this list directly by block, so a list of another length is refused here.
  if (c.layerTypes && int64_t(c.layerTypes->size()) != c.hiddenLayers)
    r.refuse("layer_types", "must name one type per layer");
  return c;
}

// Writes the decoded form, not the input: a period read as 4 goes out as the text "LLLG", which
// decode takes through its text branch and maps to the same layers.
json Exaone4Configuration::encode() const {
  json j{{"hidden_size", hiddenSize},
         {"num_hidden_layers", hiddenLayers},
         {"intermediate_size", intermediateSize},
         {"num_attention_heads", attentionHeads},
         {"rms_norm_eps", rmsNormEps},
         {"vocab_size", vocabularySize},
         {"num_key_value_heads", kvHeads},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"rope_theta", ropeTheta},
         {"head_dim", headDim},
         {"tie_word_embeddings", tieWordEmbeddings}};
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  // Written null when there is none: absent, they would read as the published window and period.
  j["sliding_window"] = decoderconfig::intOrNull(slidingWindow);
  j["sliding_window_pattern"] = slidingWindowPattern ? json(*slidingWindowPattern) : json(nullptr);
  if (layerTypes) j["layer_types"] = *layerTypes;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

Exaone4TransformerBlock::Exaone4TransformerBlock(const Exaone4Configuration& args, int64_t block,
                                                 const RotaryLayerPtr& rope)
    : isLocal(args.isLocalBlock(block)), useRope(args.rotatesBlock(block)) {
  DenseAttentionShape shape;
  shape.hiddenSize = args.hiddenSize;
  shape.heads = args.attentionHeads;
  shape.kvHeads = args.kvHeads;
  shape.headWidth = args.headDim;
  // The usual one over the square root of the head width: 128 gives about 0.088.
  shape.scale = std::pow(float(args.headDim), -0.5f);
  // A null rope is how a global block is told not to rotate its queries and keys.
  shape.rope = useRope ? rope : nullptr;
  shape.headNormEps = args.rmsNormEps;
  attention = std::make_shared<Exaone4Attention>(shape);
  mlp = std::make_shared<Exaone4MLP>(args.hiddenSize, args.intermediateSize, false);
  mlp->gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postFeedforwardLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

// Each norm acts on a sublayer's output before the addition, so the residual stream itself passes
// from block to block without being normed.
Array Exaone4TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*postAttentionLayerNorm)((*attention)(x, mask, cache)));
  return tensor::add(h, (*postFeedforwardLayerNorm)((*mlp)(h)));
}

Exaone4ModelInner::Exaone4ModelInner(const Exaone4Configuration& args) : slidingWindow(args.slidingWindow) {
  bool anyRope = false;
  // Stops at the first rotating block; one is enough to need the shared layer.
  for (int64_t i = 0; i < args.hiddenLayers && !anyRope; ++i) anyRope = args.rotatesBlock(i);
  // One weightless rotary layer for every block that rotates, built before any block.
  RotaryLayerPtr rope;
  if (anyRope)
    rope = initializeRope(int(args.headDim), args.ropeTheta, false, args.ropeScaling,
                          ropeMaxPositions(args.maxPositionEmbeddings));
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Exaone4TransformerBlock>(args, i, rope));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array Exaone4ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  cache = decoderconfig::checkedCaches(cache, layers.size(), "Exaone4Model");
  Array h = (*embedTokens)(ids);
  const int64_t n = h.shape(1);
  // An empty cache vector counts as no cache, so the masks then come from the sequence length and
  // the window alone.
  const bool cached = cache && !cache->empty();
  // A sliding-window cache holds only the newest positions, a full cache all of them: once a
  // sequence outgrows the window their masks differ in width, so each kind of block takes the
  // mask of its own first cache. Without caches the windowed blocks still see only the window.
  auto maskFor = [&](bool windowed) -> MaskMode {
    for (size_t i = 0; i < layers.size(); ++i)
      if (isWindowed(i) == windowed) {
        // The window is not passed here: the mask is sized from the cache, which was built with
        // that window.
        if (cached) return makeAttentionMask(n, (*cache)[i].get(), std::nullopt, false);
        return makeAttentionMask(n, nullptr, windowed ? slidingWindow : std::nullopt, false);
      }
    return MaskMode::none(); // no block of this kind
  };
  // Both masks are made before the loop because running a block updates its cache, and a mask must
  // describe the cache as it was before these tokens.
  const MaskMode windowedMask = maskFor(true);
  const MaskMode fullMask = maskFor(false);
  for (size_t i = 0; i < layers.size(); ++i) {
    KVCache* c = decoderconfig::layerCache(cache, i);
    h = (*layers[i])(h, isWindowed(i) ? windowedMask : fullMask, c);
  }
  return (*norm)(h);
}

// Members initialise in declaration order, so vocabularySize and kvHeadCounts read c before
// configuration moves from it. The body must use configuration, not c.
Exaone4Model::Exaone4Model(Exaone4Configuration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads), configuration(std::move(c)) {
  model = std::make_shared<Exaone4ModelInner>(configuration);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Exaone4Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // Without a head of its own the model scores the hidden state against the embedding matrix.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

tn::ArrayMap Exaone4Model::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(std::move(weights), configuration.tieWordEmbeddings, lmHead, configuration.hiddenSize,
                            configuration.vocabularySize, kind());
}

std::vector<KVCachePtr> Exaone4Model::newCache(const GenerateParameters& parameters) const {
  const auto cacheParameters = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  // The caches follow the layer order, since the forward pass pairs cache i with layer i.
  // isWindowed is true only when a window is set, so the dereference has a value.
  for (size_t i = 0; i < model->layers.size(); ++i)
    caches.push_back(model->isWindowed(i) ? makeSlidingWindowKVCache(cacheParameters, *configuration.slidingWindow)
                                          : makeAttentionKVCache(cacheParameters));
  return caches;
}

LMOutput Exaone4Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // Converts an empty list to a null pointer, which selects the pass without caches.
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
