/*
 * Decodes a Gemma 3 text configuration, builds the decoder, and prepares weights, caches and
 * prompts for it. Each layer is either global or sliding, and that one choice sets its rotary
 * base, its mask and the kind of cache it gets, so all three places must ask the same question of
 * the configuration. sanitize() brings checkpoint names into line with the registered modules, and
 * newCache() makes one cache per layer in layer order. prepare() then runs the prompt through the
 * decoder to fill those caches and returns the tail, which forward() turns into logits. A separate
 * generator attaches language codes to the user turns of translation prompts.
 */
#include "PellucorLLM/Models/Gemma3Text.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

// ---- Configuration ---------------------------------------------------------------------------

std::optional<RoPEScalingConfig> gemma3ScalingFromRopeParameters(const json& settings) {
  // The result is meant for the global layers; sliding layers are built without any scaling.
  const json* parameters = decoderconfig::find(settings, "rope_parameters");
  if (!parameters || !parameters->is_object()) return std::nullopt;
  try {
    // The two layouts are told apart by their values. {"full_attention": {...},
    // "sliding_attention": {...}} holds only objects and is read per kind, while {"rope_type":
    // "linear", "factor": 8.0} holds plain values and is read as one map. An empty object counts
    // as per kind, has no "full_attention" entry and so yields nothing.
    bool perKind = true;
    for (const auto& [key, value] : parameters->items()) perKind = perKind && value.is_object();
    if (perKind) {
      const json* full = decoderconfig::find(*parameters, "full_attention");
      if (!full) return std::nullopt;
      // The entry is wrapped in a new object because readRopeMap looks its map up by key.
      auto map = decoderconfig::readRopeMap(json{{"full_attention", *full}}, "full_attention");
      if (!map || map->empty()) return std::nullopt;
      return map;
    }
    return decoderconfig::readRopeMap(json{{"rope_parameters", *parameters}}, "rope_parameters");
  } catch (const std::exception&) {
    // A block that cannot be read counts as having no scaling, so an error raised in here does not
    // stop decode().
    return std::nullopt;
  }
}

// The two references come in holding the defaults and are overwritten in rising order of priority:
// first the top-level keys, then "rope_theta" inside each per-kind entry. With a top-level 10000
// and 1000000 under "full_attention", global ends as 1000000 and local keeps its value. A flat
// "rope_parameters" has no per-kind entries and changes neither.
void readGemma3RotaryBases(const json& settings, const std::string& record, float& global, float& local) {
  const ConfigurationReader r(settings, record);
  global = r.number("rope_theta", global);
  local = r.number("rope_local_base_freq", local);
  const json* parameters = decoderconfig::find(settings, "rope_parameters");
  if (!parameters || !parameters->is_object()) return;
  for (auto [kind, base] : {std::pair{"full_attention", &global}, std::pair{"sliding_attention", &local}})
    if (const json* entry = decoderconfig::find(*parameters, kind); entry && entry->is_object())
      *base = ConfigurationReader(*entry, record).number("rope_theta", *base);
}

Gemma3TextConfiguration Gemma3TextConfiguration::decode(const json& top) {
  decoderconfig::requireObject(top);
  const json* nested = decoderconfig::find(top, "text_config");
  if (nested && !nested->is_object()) throw DecodingError("text_config", "expected an object");
  // Once "text_config" is present, only its keys count, and the same keys at the top level are not
  // consulted.
  const json& j = nested ? *nested : top;
  ConfigurationReader r(j, "Gemma3TextConfiguration");
  Gemma3TextConfiguration c;
  // No fallback is given for the model type, while the numeric keys below fall back to the values
  // c starts with.
  c.modelType = r.text("model_type");
  c.hiddenSize = r.integer("hidden_size", c.hiddenSize);
  c.hiddenLayers = r.integer("num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = r.integer("intermediate_size", c.intermediateSize);
  c.attentionHeads = r.integer("num_attention_heads", c.attentionHeads);
  c.headDim = r.integer("head_dim", c.headDim);
  c.rmsNormEps = r.number("rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = r.integer("vocab_size", c.vocabularySize);
  c.kvHeads = r.integer("num_key_value_heads", c.kvHeads);
  readGemma3RotaryBases(j, "Gemma3TextConfiguration", c.ropeTheta, c.ropeLocalBaseFreq);
  c.ropeTraditional = r.boolean("rope_traditional", c.ropeTraditional);
  c.queryPreAttnScalar = r.number("query_pre_attn_scalar", c.queryPreAttnScalar);
  c.slidingWindow = r.integer("sliding_window", c.slidingWindow);
  c.slidingWindowPattern = r.integer("sliding_window_pattern", c.slidingWindowPattern);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", c.maxPositionEmbeddings);
  c.layerTypes = decoderconfig::readStrings(j, "layer_types");
  c.ropeScaling = r.scalingMap("rope_scaling");
  // An explicit "rope_scaling" wins; the newer block is consulted only when that left nothing.
  if (!c.ropeScaling) c.ropeScaling = gemma3ScalingFromRopeParameters(j);

  r.requireDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, c.headDim,
                        c.vocabularySize);
  // Rotation works on pairs of channels, so an odd head width would leave one channel without a
  // partner.
  if (c.headDim % 2 != 0) r.refuse("head_dim", "rotary positions need an even head width, got " + std::to_string(c.headDim));
  r.requireAtLeast("sliding_window_pattern", c.slidingWindowPattern, 1);
  r.requireAtLeast("sliding_window", c.slidingWindow, 1);
  if (c.layerTypes) gemma::requireLayerKinds(r, *c.layerTypes, c.hiddenLayers);
  // The attention constructor raises this to the power -0.5, so zero would give an infinite scale
  // and a negative number NaN.
  if (!(std::isfinite(c.queryPreAttnScalar) && c.queryPreAttnScalar > 0.0f))
    r.refuse("query_pre_attn_scalar", "must be a positive finite number");
  return c;
}

// The result is flat even if the input was nested; decode() accepts it because it reads the top
// level when there is no "text_config". Rotary bases and scaling go out under the older top-level
// keys, whichever layout they were read from.
json Gemma3TextConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"hidden_size", hiddenSize},
         {"num_hidden_layers", hiddenLayers},
         {"intermediate_size", intermediateSize},
         {"num_attention_heads", attentionHeads},
         {"head_dim", headDim},
         {"rms_norm_eps", rmsNormEps},
         {"vocab_size", vocabularySize},
         {"num_key_value_heads", kvHeads},
         {"rope_theta", ropeTheta},
         {"rope_local_base_freq", ropeLocalBaseFreq},
         {"rope_traditional", ropeTraditional},
         {"query_pre_attn_scalar", queryPreAttnScalar},
         {"sliding_window", slidingWindow},
         {"sliding_window_pattern", slidingWindowPattern},
         {"max_position_embeddings", maxPositionEmbeddings}};
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (layerTypes) j["layer_types"] = *layerTypes;
  return j;
}

// The presets set fields directly and do not pass through decode(), so its checks do not run.
// Edits must keep to the same rules, such as an even head width and a window of at least 1. Fields
// not set here keep the struct's defaults.
Gemma3TextConfiguration Gemma3TextConfiguration::smallConfiguration(std::string modelType, int64_t vocabularySize) {
  Gemma3TextConfiguration c;
  c.modelType = std::move(modelType);
  c.vocabularySize = vocabularySize;
  c.hiddenSize = 64;
  c.hiddenLayers = 8;
  c.intermediateSize = 64;
  c.attentionHeads = 4;
  c.headDim = 64;
  c.rmsNormEps = 1e-5f;
  c.kvHeads = 4;
  c.slidingWindow = 512;
  c.slidingWindowPattern = 6;
  c.maxPositionEmbeddings = 32768;
  return c;
}

// Small enough to work through by hand: 2 heads of width 4 make 8, equal to the hidden size, and
// the single key/value head is shared by both query heads.
Gemma3TextConfiguration Gemma3TextConfiguration::tinyConfiguration(std::string modelType, int64_t vocabularySize) {
  Gemma3TextConfiguration c;
  c.modelType = std::move(modelType);
  c.vocabularySize = vocabularySize;
  c.hiddenSize = 8;
  c.hiddenLayers = 1;
  c.intermediateSize = 16;
  c.attentionHeads = 2;
  c.headDim = 4;
  c.rmsNormEps = 1e-6f;
  c.kvHeads = 1;
  c.slidingWindow = 16;
  c.slidingWindowPattern = 1;
  c.maxPositionEmbeddings = 64;
  return c;
}

// ---- Modules ---------------------------------------------------------------------------------

Gemma3Attention::Gemma3Attention(const Gemma3TextConfiguration& args, int64_t layer)
    : nHeads(args.attentionHeads), nKVHeads(args.kvHeads), headDim(args.headDim), layerIdx(layer),
      scale(std::pow(args.queryPreAttnScalar, -0.5f)), isSliding(!args.isGlobalLayer(layer)) {
  // Projection widths follow the head settings and not the hidden size. In the small preset
  // queries are 4 * 64 = 256 wide over a hidden size of 64, and wo brings them back to 64.
  wq = std::make_shared<tn::Linear>(args.hiddenSize, nHeads * headDim, false);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, nKVHeads * headDim, false);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, nKVHeads * headDim, false);
  wo = std::make_shared<tn::Linear>(nHeads * headDim, args.hiddenSize, false);
  // Sized to one head, so these norms can only be applied after the heads have been split.
  qNorm = std::make_shared<gemma::RMSNorm>(headDim, args.rmsNormEps);
  kNorm = std::make_shared<gemma::RMSNorm>(headDim, args.rmsNormEps);
  // Sliding layers rotate with the local base and no scaling, while global layers take the main
  // base, the scaling map and the position limit. Swapping the branches would leave all shapes
  // valid but encode the wrong positions.
  if (isSliding)
    rope = initializeRope(int(headDim), checkedRotaryBase(args.ropeLocalBaseFreq, "rope_local_base_freq"), false,
                          std::nullopt, std::nullopt);
  else
    rope = initializeRope(int(headDim), args.ropeTheta, false, args.ropeScaling,
                          ropeMaxPositions(args.maxPositionEmbeddings));
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

// Queries and keys are normalised per head and then rotated; values get neither step.
// attentionWithCacheUpdate receives only the new positions and joins them with the cached history
// itself, so the cache must not be updated here as well.
Array Gemma3Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  Array queries = (*qNorm)(heads4((*wq)(x), nHeads));
  Array keys = (*kNorm)(heads4(tn::applyKept(x, *wk), nKVHeads));
  Array values = heads4(tn::applyKept(x, *wv), nKVHeads);
  std::optional<RoPEOffset> offset;
  // Taken before the cache grows, so that the first new position follows directly on the last
  // cached one. Without a cache the offset stays empty.
  if (cache) offset = cache->ropeOffset();
  queries = applyRotaryPosition(*rope, queries, offset);
  keys = applyRotaryPosition(*rope, keys, offset);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  // The transpose must come before the reshape. Merging the axes while they are still [B, heads,
  // L, headDim] would mix values of different positions.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1});
  return (*wo)(out);
}

Gemma3TransformerBlock::Gemma3TransformerBlock(const Gemma3TextConfiguration& args, int64_t layer) {
  attention = std::make_shared<Gemma3Attention>(args, layer);
  mlp = std::make_shared<Gemma3MLP>(args.hiddenSize, args.intermediateSize, true);
  inputLayerNorm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  preFeedforwardLayerNorm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postFeedforwardLayerNorm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

// The second half starts from h, so the feed-forward part sees the attention result. Both sums go
// through clipResidual, and each branch is normalised before it is added.
Array Gemma3TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array r = (*attention)((*inputLayerNorm)(x), mask, cache);
  Array h = gemma::clipResidual(x, (*postAttentionLayerNorm)(r));
  r = (*mlp)((*preFeedforwardLayerNorm)(h));
  return gemma::clipResidual(h, (*postFeedforwardLayerNorm)(r));
}

Gemma3Model::Gemma3Model(const Gemma3TextConfiguration& args) : config(args) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  // The index is passed down because it decides whether the layer is global or sliding.
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Gemma3TransformerBlock>(args, i));
  norm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array Gemma3Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return fromEmbeddings((*embedTokens)(ids), cache);
}

// When given, together marks pairs among the new positions that may see each other whatever their
// order. It is joined to the causal mask by a logical or, so it can open entries but never close
// one. Embeddings are expected unscaled, as the scaling happens here.
Array Gemma3Model::fromEmbeddings(const Array& embeddings, const std::vector<KVCachePtr>* cache,
                                  const std::optional<Array>& together) const {
  cache = decoderconfig::checkedCaches(cache, layers.size(), "Gemma3TextModel");
  Array h = tensor::multiply(embeddings, gemma::embeddingScale(config.hiddenSize, true, embeddings.dtype()));
  const int64_t n = h.shape(1);
  // The first layer of each kind decides that kind's mask. A cache that bounds itself (a
  // rotating cache) knows its own window; any other cache, or none, is given the window.
  auto maskFor = [&](bool sliding) -> MaskMode {
    for (size_t i = 0; i < layers.size(); ++i) {
      // The search stops at the first layer of the wanted kind, so its cache speaks for all layers
      // of that kind, and those caches must hold the same number of positions.
      if (layers[i]->attention->isSliding != sliding) continue;
      const KVCache* c = decoderconfig::layerCache(cache, i);
      std::optional<int64_t> window;
      if (sliding && !(c && c->maxSize())) window = config.slidingWindow;
      // A single new position can already see itself, so together would add nothing below two
      // positions.
      if (!together || n < 2) return makeAttentionMask(n, c, window, false);
      // The new positions are the mask's last n key columns, whatever the cache holds before them.
      const Array mask = makeAttentionMask(n, c, window, true).arrays.at(0);
      const int64_t keys = mask.shape(-1);
      // The slices below need two axes and at least n key columns; with fewer, keys - n would be
      // negative.
      if (mask.ndim() != 2 || keys < n) throw std::logic_error("Gemma3Model: unexpected attention mask shape");
      // With 10 positions cached and 4 new ones the mask is [4, 14]: columns 0 to 9 are kept as
      // they are, and columns 10 to 13 are combined with together. With no history keys equals n,
      // and the combined part is the whole mask.
      const Array fresh = tensor::logicalOr(tensor::slice(mask, 1, keys - n, keys), *together);
      return MaskMode::array(keys == n ? fresh : tensor::concatenate({tensor::slice(mask, 1, 0, keys - n), fresh}, 1));
    }
    // Reached when the model has no layer of this kind, in which case no layer uses the result.
    return MaskMode::none();
  };
  // Both masks are made before the loop because they depend on the cache offsets, which move as
  // soon as the layers run.
  const MaskMode globalMask = maskFor(false);
  const MaskMode slidingMask = maskFor(true);
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, layers[i]->attention->isSliding ? slidingMask : globalMask, decoderconfig::layerCache(cache, i));
  return (*norm)(h);
}

Gemma3TextModel::Gemma3TextModel(Gemma3TextConfiguration c)
    : kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads), config(std::move(c)) {
  // The parameter c has been moved from by this point, so the body has to read config.
  model = std::make_shared<Gemma3Model>(config);
  // The head is always a layer of its own. For a checkpoint that ties it to the embedding,
  // sanitize() supplies the weights by copying the embedding entries.
  lmHead = std::make_shared<tn::Linear>(config.hiddenSize, config.vocabularySize, false);
  registerModule("model", model);
  registerModule("lm_head", lmHead);
}

Array Gemma3TextModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return (*lmHead)((*model)(ids, cache));
}

LMOutput Gemma3TextModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

// The order of the three steps matters. Renaming comes first because the later steps look names up
// without the outer prefix, and trimming comes before the head is filled in, so a head copied from
// the embedding already has the right number of rows.
tn::ArrayMap Gemma3TextModel::sanitize(tn::ArrayMap weights) const {
  // A vision-language checkpoint keeps its text decoder under "language_model." (the layout of
  // the first published files: language_model.model.*, language_model.lm_head.*) or, as
  // transformers 5 saves it, under "model.language_model." beside a top-level "lm_head.". Only
  // the text decoder is kept; the vision tower and the projector are dropped.
  const auto has = [&](const std::string& prefix) {
    return std::any_of(weights.begin(), weights.end(), [&](const auto& entry) { return entry.first.starts_with(prefix); });
  };
  std::vector<std::pair<std::string, std::string>> kept; // prefix → its new name
  // "language_model.lm_head.weight" becomes "lm_head.weight", and
  // "model.language_model.norm.weight" becomes "model.norm.weight". A text-only checkpoint matches
  // neither prefix and passes through whole.
  if (has("language_model.")) kept = {{"language_model.", ""}};
  else if (has("model.language_model.")) kept = {{"model.language_model.", "model."}, {"lm_head.", "lm_head."}};
  if (!kept.empty()) {
    tn::ArrayMap text;
    for (auto& [name, value] : weights)
      for (const auto& [prefix, renamed] : kept)
        if (name.starts_with(prefix)) {
          text[renamed + name.substr(prefix.size())] = value;
          break;
        }
    weights = std::move(text);
  }
  // A table may have more rows than the vocabulary, and the surplus is cut from the end: with
  // 262208 rows and a vocabulary of 262144, the last 64 go. Scales and biases are cut alike so
  // that a quantized table stays consistent row by row. Tables with fewer rows are left as they
  // are.
  for (const char* name : {"model.embed_tokens.weight", "model.embed_tokens.scales", "model.embed_tokens.biases",
                           "lm_head.weight", "lm_head.scales", "lm_head.biases"}) {
    auto it = weights.find(name);
    if (it != weights.end() && it->second.ndim() >= 1 && it->second.shape(0) > config.vocabularySize)
      it->second = tensor::slice(it->second, 0, 0, config.vocabularySize);
  }
  // All three parts are copied, so a quantized embedding gives a head quantized the same way. A
  // checkpoint with its own head weight is not touched.
  if (!weights.count("lm_head.weight"))
    for (const char* suffix : {"weight", "scales", "biases"}) {
      auto it = weights.find(std::string("model.embed_tokens.") + suffix);
      if (it != weights.end()) weights[std::string("lm_head.") + suffix] = it->second;
    }
  return weights;
}

// The caches are matched to the layers by position, so exactly one is pushed per layer, in order.
// The choice uses isGlobalLayer(), just as the attention constructor does.
std::vector<KVCachePtr> Gemma3TextModel::newCache(const GenerateParameters& parameters) const {
  const auto cacheParameters = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  for (int64_t i = 0; i < config.hiddenLayers; ++i) {
    if (config.isGlobalLayer(i)) {
      KVCachePtr cache = makeAttentionKVCache(cacheParameters);
      // The step applies only if the parameters led to a plain cache; any other type keeps its own
      // settings.
      if (auto* simple = dynamic_cast<KVCacheSimple*>(cache.get())) simple->setStep(1024);
      caches.push_back(std::move(cache));
    } else {
      // If this cache reports a maximum size, the mask code leaves the window to it; otherwise the
      // mask is given the same window.
      caches.push_back(makeSlidingWindowKVCache(cacheParameters, config.slidingWindow));
    }
  }
  return caches;
}

PrepareResult Gemma3TextModel::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                                       const std::optional<LMOutputState>&, const PrefillParameters& prefill) {
  const auto& text = input.text;
  // The prompt is treated as one sequence: [T] and [1, T] both become [T], and each chunk gets a
  // batch axis of 1 back before it enters the decoder.
  Array flat = tensor::reshape(text.tokens, {-1});
  const int64_t total = flat.shape(0);
  // With no tokens there is nothing to run, so the caches are left untouched and the empty text is
  // handed back.
  if (total < 1) {
    std::cout << "Warning: Preparing with empty prompt tokens." << std::endl;
    return PrepareResult{LMInput::Text{flat, std::nullopt}, std::nullopt};
  }
  std::optional<Array> flatMask;
  if (text.mask) flatMask = tensor::reshape(*text.mask, {-1});
  const std::vector<KVCachePtr>* list = caches.empty() ? nullptr : &caches;
  const int64_t consumed = withPreparedCache(caches, text.sequenceLengths(), [&] {
    // Each chunk goes through the inner decoder, not through the head, so no logits are computed
    // for it. The returned hidden states are dropped, as the chunk is run only for what it leaves
    // in the caches.
    return prefill.forEachChunk(total, 1, 128, config.slidingWindow, [&](int64_t lo, int64_t hi) {
      (*model)(tensor::expandDims(tensor::slice(flat, 0, lo, hi), 0), list);
      std::vector<Array> state;
      for (const auto& cache : caches)
        for (auto& a : cache->innerState()) state.push_back(a);
      // Evaluation is started after every chunk, so the pending work of a long prompt does not
      // build up. Without caches there is no state to evaluate.
      if (!state.empty()) tensor::asyncEval(state);
    }, prefill.cancellation);
  });
  // The tail begins where the chunks stopped: if 999 of 1000 tokens were consumed, it holds the
  // last one. The mask is cut at the same point to stay aligned with the tokens.
  LMInput::Text tail{tensor::slice(flat, 0, consumed, total), std::nullopt};
  if (flatMask) tail.mask = tensor::slice(*flatMask, 0, consumed, total);
  return PrepareResult{tail, std::nullopt};
}

// ---- Translation message generator -----------------------------------------------------------

std::vector<json> TranslateGemma3MessageGenerator::generate(const UserInput& input) const {
  const auto& context = input.additionalContext;
  const json* source = context && context->is_object() ? decoderconfig::find(*context, "source_lang_code") : nullptr;
  const json* target = context && context->is_object() ? decoderconfig::find(*context, "target_lang_code") : nullptr;
  // Both codes must be present as strings. If either is missing or of another type, the base
  // generator handles the input without codes.
  if (!source || !target || !source->is_string() || !target->is_string()) return MessageGenerator::generate(input);

  const auto& prompt = input.prompt();
  auto userTurn = [&](const std::string& content) {
    // The codes sit beside the text inside a content item, so the content is an array with one
    // entry and not a plain string.
    return json{{"role", "user"},
                {"content", json::array({json{{"type", "text"},
                                              {"source_lang_code", *source},
                                              {"target_lang_code", *target},
                                              {"text", content}}})}};
  };
  switch (prompt.kind) {
  case UserInput::Prompt::Kind::text:
    return {userTurn(prompt.text)};
  // Ready-made messages are returned as given; the language codes are not added to them.
  case UserInput::Prompt::Kind::messages:
    return prompt.messages;
  case UserInput::Prompt::Kind::chat: {
    std::vector<json> out;
    // User turns are given the codes and assistant turns keep plain string content. Turns of any
    // other role are left out, so the result can be shorter than the chat.
    for (const auto& turn : prompt.chat) {
      if (turn.role == Chat::Role::user) out.push_back(userTurn(turn.content));
      else if (turn.role == Chat::Role::assistant)
        out.push_back(json{{"role", "assistant"}, {"content", turn.content}});
    }
    return out;
  }
  }
  return {};
}

} // namespace pellucor
