/*
 * Reads a Gemma 2 configuration from JSON, builds the decoder from it and turns token ids into
 * logits. Decoding checks sizes, caps and layer kinds first, because the module constructors use
 * those values without checking them again. In a forward pass the inner model scales the
 * embeddings, chooses the full or the windowed mask for each layer and hands each layer the cache
 * at its own index. The outer model then applies the output head and the final cap. History lives
 * in the caches, which attention updates as it runs, so the masks have to be built before the
 * first layer is called.
 */
#include "PellucorLLM/Models/Gemma2.h"

#include "PellucorCommon/Chat/NoSystemMessageGenerator.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionScores.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/Models/LogitSoftcap.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

Gemma2Configuration Gemma2Configuration::decode(const json& input) {
  // transformers 5 saves the rotary base under "rope_parameters" only.
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "Gemma2Configuration");
  Gemma2Configuration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = r.integer("hidden_size", 2304);
  c.hiddenLayers = r.integer("num_hidden_layers", 26);
  c.intermediateSize = r.integer("intermediate_size", 9216);
  c.attentionHeads = r.integer("num_attention_heads", 8);
  c.headDimensions = r.integer("head_dim", 256);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.vocabularySize = r.integer("vocab_size", 256000);
  c.kvHeads = r.integer("num_key_value_heads", 4);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeTraditional = r.boolean("rope_traditional", false);
  // A written null switches a cap off, as the published model reads it (kept as 0, which a file
  // cannot write); an absent key takes the published cap.
  auto cap = [&](const char* key, float published) {
    // A null gives 0, a missing key gives the published value and a written 30.0 gives 30. A
    // written 0 also comes out as 0 here; the check further down tells it from null by looking at
    // the JSON again.
    const auto it = j.find(key);
    return it != j.end() && it->is_null() ? 0.0f : r.number(key, published);
  };
  c.attnLogitSoftcapping = cap("attn_logit_softcapping", 50.0f);
  c.finalLogitSoftcapping = cap("final_logit_softcapping", 30.0f);
  c.queryPreAttnScalar = r.number("query_pre_attn_scalar", 256.0f);
  // Stays empty when the key is not found, so encode() leaves it out while tieWordEmbeddings()
  // still answers true.
  if (decoderconfig::find(j, "tie_word_embeddings")) c.storedTieWordEmbeddings = r.boolean("tie_word_embeddings");
  // Presence and value are kept apart. A missing key leaves the 4096 default and
  // storedSlidingWindow false; a null empties the window but is remembered, so encode() writes the
  // null back.
  if (auto window = j.find("sliding_window"); window != j.end()) {
    c.storedSlidingWindow = true;
    c.slidingWindow = r.optionalInteger("sliding_window");
    if (c.slidingWindow) r.requireAtLeast("sliding_window", *c.slidingWindow, 1);
  }
  c.layerTypes = decoderconfig::readStrings(j, "layer_types");
  // Only the exact string "gelu" turns the tanh form off. A missing key, a value that is not a
  // string and every other name keep it on.
  if (const json* activation = decoderconfig::find(j, "hidden_activation"); activation && activation->is_string())
    c.tanhGelu = activation->get<std::string>() != "gelu";
  r.requireDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.headDimensions, c.vocabularySize);
  if (c.headDimensions % 2 != 0)
    r.refuse("head_dim", "rotary positions need an even head width, got " + std::to_string(c.headDimensions));
  // isSliding() indexes this list by layer without a bounds check, so the list has to match the
  // number of layers.
  if (c.layerTypes) gemma::requireLayerKinds(r, *c.layerTypes, c.hiddenLayers);
  // The caps divide the scores and logits; a zero cap would turn every value into NaN.
  for (auto [key, value] : {std::pair<const char*, float>{"attn_logit_softcapping", c.attnLogitSoftcapping},
                            {"final_logit_softcapping", c.finalLogitSoftcapping}})
    if (const auto it = j.find(key); it != j.end() && !it->is_null() && !(std::isfinite(value) && value != 0.0f))
      r.refuse(key, "must be a non-zero finite number");
  // The attention scale is this value to the power -0.5: 256 gives 0.0625, while zero would give
  // infinity and a negative number NaN.
  if (!(std::isfinite(c.queryPreAttnScalar) && c.queryPreAttnScalar > 0.0f))
    r.refuse("query_pre_attn_scalar", "must be a positive finite number");
  return c;
}

// A cap held as 0 goes out as null, since decode() refuses a written 0. Optional keys are added
// afterwards, and only if they were read.
json Gemma2Configuration::encode() const {
  json j{{"hidden_size", hiddenSize},
              {"num_hidden_layers", hiddenLayers},
              {"intermediate_size", intermediateSize},
              {"num_attention_heads", attentionHeads},
              {"head_dim", headDimensions},
              {"rms_norm_eps", rmsNormEps},
              {"vocab_size", vocabularySize},
              {"num_key_value_heads", kvHeads},
              {"rope_theta", ropeTheta},
              {"rope_traditional", ropeTraditional},
              {"attn_logit_softcapping", attnLogitSoftcapping != 0.0f ? json(attnLogitSoftcapping) : json(nullptr)},
              {"final_logit_softcapping", finalLogitSoftcapping != 0.0f ? json(finalLogitSoftcapping) : json(nullptr)},
              {"query_pre_attn_scalar", queryPreAttnScalar}};
  if (storedTieWordEmbeddings) j["tie_word_embeddings"] = *storedTieWordEmbeddings;
  if (storedSlidingWindow) j["sliding_window"] = slidingWindow ? json(*slidingWindow) : json(nullptr);
  if (layerTypes) j["layer_types"] = *layerTypes;
  return j;
}

// An empty window wins over everything, even a list that names sliding layers. With a window and
// no list, layers 0, 2, 4 and so on slide. The layer must be a valid index, as the list is read
// unchecked.
bool Gemma2Configuration::isSliding(int64_t layer) const {
  if (!slidingWindow) return false;
  return layerTypes ? (*layerTypes)[size_t(layer)] == "sliding_attention" : layer % 2 == 0;
}

Gemma2Attention::Gemma2Attention(const Gemma2Configuration& args)
    : scale(std::pow(args.queryPreAttnScalar, -0.5f)), logitSoftCap(args.attnLogitSoftcapping),
      headDim(args.headDimensions), nHeads(args.attentionHeads), nKVHeads(args.kvHeads) {
  // The head width is independent of the hidden size. With the default settings queries are 8 *
  // 256 = 2048 wide against a hidden size of 2304, keys and values are 4 * 256 = 1024 wide, and wo
  // maps 2048 back to 2304.
  wq = std::make_shared<tn::Linear>(args.hiddenSize, nHeads * headDim, false);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, nKVHeads * headDim, false);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, nKVHeads * headDim, false);
  wo = std::make_shared<tn::Linear>(nHeads * headDim, args.hiddenSize, false);
  rope = initializeRope(int(headDim), args.ropeTheta, args.ropeTraditional, std::nullopt, std::nullopt);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
}

Array Gemma2Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // Splits [B, L, n * headDim] into [B, n, L, headDim], so that the scores are formed over
  // positions within each head.
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  Array queries = heads4((*wq)(x), nHeads);
  Array keys = heads4(tn::applyKept(x, *wk), nKVHeads);
  Array values = heads4(tn::applyKept(x, *wv), nKVHeads);
  std::optional<RoPEOffset> offset;
  // Read before the cache takes in the new keys, so the new positions are numbered from the end of
  // the history. Queries and keys must be rotated with the same offset.
  if (cache) offset = cache->ropeOffset();
  queries = applyRotaryPosition(*rope, queries, offset);
  keys = applyRotaryPosition(*rope, keys, offset);
  // Tested before the plain cache branch, which would also match a quantized cache. The expanded
  // arrays take the dtype of the queries so that the score computation does not mix types.
  if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    // The soft cap needs the raw scores, so quantized history is expanded for this layer.
    auto [qk, qv] = quantized->updateQuantized(keys, values);
    const auto dtype = queries.dtype();
    keys = tensor::dequantize(qk.weight, qk.scales, qk.biases, quantized->groupSize(), quantized->bits(),
                              quantized->mode(), std::nullopt, dtype);
    values = tensor::dequantize(qv.weight, qv.scales, qv.biases, quantized->groupSize(), quantized->bits(),
                                quantized->mode(), std::nullopt, dtype);
  } else if (cache) {
    std::tie(keys, values) = cache->update(keys, values);
  }
  Array scores = attentionScores(queries, keys, scale);
  // Capping has to come before masking. A cap bounds every score, so applied afterwards it would
  // pull the very low score of a hidden position back into range and give that position some
  // weight.
  if (logitSoftCap != 0.0f) scores = gemma4LogitSoftcap(scores, logitSoftCap);
  scores = applyAttentionMask(scores, mask);
  Array weights = tensor::softmax(scores, -1, true);
  Array out = attentionValues(weights, values, nHeads);
  // Undoes the head split: the heads go back beside each other per position before the last two
  // axes are merged.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1});
  return (*wo)(out);
}

Gemma2TransformerBlock::Gemma2TransformerBlock(const Gemma2Configuration& args) {
  attention = std::make_shared<Gemma2Attention>(args);
  mlp = std::make_shared<Gemma2MLP>(args.hiddenSize, args.intermediateSize, args.tanhGelu);
  inputLayerNorm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  preFeedforwardLayerNorm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postFeedforwardLayerNorm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// Each branch is normalised on the way in and again on the way out, and the residual is added
// after the second norm. The running sum itself is therefore never normalised inside a block; that
// happens once, after the last layer.
Array Gemma2TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*postAttentionLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache)));
  return tensor::add(h, (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(h))));
}

Gemma2ModelInner::Gemma2ModelInner(const Gemma2Configuration& args)
    : hiddenSize(args.hiddenSize), slidingWindow(args.slidingWindow) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) {
    layers.push_back(std::make_shared<Gemma2TransformerBlock>(args));
    // An entry can be true only if slidingWindow holds a value, which is what lets
    // fromEmbeddings() dereference the window once it has found a sliding layer.
    sliding.push_back(args.isSliding(i));
  }
  norm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array Gemma2ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return fromEmbeddings((*embedTokens)(ids), cache);
}

Array Gemma2ModelInner::fromEmbeddings(const Array& embeddings, const std::vector<KVCachePtr>* cache,
                                       const std::optional<MaskMode>& given) const {
  cache = decoderconfig::checkedCaches(cache, layers.size(), "Gemma2Model");
  Array h = tensor::multiply(embeddings, gemma::embeddingScale(hiddenSize, false, embeddings.dtype()));
  if (given) {
    for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, *given, decoderconfig::layerCache(cache, i));
    return (*norm)(h);
  }
  // The step-by-step attention applies the mask itself: always an explicit array (none for a
  // single new position that may see every key).
  const MaskMode mask = createAttentionMask(h, cache, true);
  MaskMode windowed = mask;
  // One windowed mask serves all sliding layers. It is built from the cache of the first of them,
  // so their caches must advance together.
  if (auto first = std::find(sliding.begin(), sliding.end(), true); first != sliding.end()) {
    const KVCache* c = decoderconfig::layerCache(cache, size_t(first - sliding.begin()));
    // With a window of 4096 and no cache, 4096 tokens keep the ordinary mask because nothing is
    // old enough to hide. One more token at offset 4096 makes 4097, and the oldest position has to
    // be masked.
    const int64_t n = h.shape(1), offset = c ? c->offset() : 0;
    // A cache that bounds itself knows the order of what it holds; every other one holds all
    // positions, and a sliding layer hides those older than the window, a single new one too.
    if (c && c->maxSize()) windowed = c->makeMask(n, slidingWindow, true);
    else if (offset + n > *slidingWindow) windowed = MaskMode::array(createCausalMask(n, offset, slidingWindow));
  }
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, sliding[i] ? windowed : mask, decoderconfig::layerCache(cache, i));
  return (*norm)(h);
}

// Members are initialised in the order the header declares them. The counts and the cap are read
// from c before it is moved into configuration, and head reads configuration, so it must stay
// declared after it.
Gemma2Model::Gemma2Model(Gemma2Configuration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads),
      logitSoftCap(c.finalLogitSoftcapping), configuration(std::move(c)),
      head(configuration.tieWordEmbeddings(), configuration.hiddenSize, configuration.vocabularySize) {
  model = std::make_shared<Gemma2ModelInner>(configuration);
  registerModule("model", model);
  registerModule("lm_head", head.own);
}

Array Gemma2Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array logits = head(*model->embedTokens, (*model)(ids, cache));
  // A cap of 0 means none and has to skip the call, because the cap is a divisor.
  return logitSoftCap != 0.0f ? gemma4LogitSoftcap(logits, logitSoftCap) : logits;
}

LMOutput Gemma2Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // An empty cache list is passed on as null, which runs the whole input without history.
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

tn::ArrayMap Gemma2Model::sanitize(tn::ArrayMap weights) const { return head.sanitize(std::move(weights), "Gemma2Model"); }

std::shared_ptr<const MessageGenerator> Gemma2Model::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

} // namespace pellucor
