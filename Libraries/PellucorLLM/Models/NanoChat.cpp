/*
 * Decodes and checks a decoder's settings, builds the network from them and runs token ids through
 * to logits. The model constructor repeats the configuration check before it allocates layers, and
 * sanitize renames checkpoint tensors to the names the constructors register. A call embeds and
 * norms the ids, passes them through the blocks in order, norms again, applies the head and then
 * caps the logits. The blocks share one mask per call, while each takes its own entry from the
 * cache list.
 */
#include "PellucorLLM/Models/NanoChat.h"
#include "PellucorCommon/Models/RoPE.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

NanoChatConfiguration NanoChatConfiguration::decode(const json& input) {
  // The reads below use this copy and not the input, so scaling entries nested under
  // "rope_parameters" are found as well.
  const json j = decoderconfig::withRopeParameters(input);
  requireObject(j);
  NanoChatConfiguration c;
  c.modelType = readString(j, "model_type", "nanochat");
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = readInt(j, "hidden_size", 768);
  c.hiddenLayers = readInt(j, "num_hidden_layers", 12);
  c.attentionHeads = readInt(j, "num_attention_heads", 6);
  // Has to follow the read of the head count, which is its fallback: without the key, 6 attention
  // heads get 6 key/value heads and nothing is shared.
  c.kvHeads = readInt(j, "num_key_value_heads", c.attentionHeads);
  c.vocabularySize = readInt(j, "vocab_size", 50304);
  c.maxPositionEmbeddings = readInt(j, "max_position_embeddings", 2048);
  c.intermediateSize = readInt(j, "intermediate_size", 8192);
  c.ropeTheta = readFloat(j, "rope_theta", 10000.0f);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  c.rmsNormEps = readFloat(j, "rms_norm_eps", 1e-5f);
  // transformers writes the cap as "final_logit_softcapping", null for none.
  if (!j.contains("logits_softcap") && j.contains("final_logit_softcapping"))
    c.logitsSoftcap = find(j, "final_logit_softcapping") ? readFloat(j, "final_logit_softcapping") : 0.0f;
  else
    c.logitsSoftcap = readFloat(j, "logits_softcap", 15.0f);
  c.attentionBias = readBool(j, "attention_bias", false);
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  // The MLP is squared ReLU; a checkpoint asking for another activation would run wrongly.
  if (const auto act = readOptionalString(j, "hidden_act"); act && *act != "relu2")
    throw DecodingError("hidden_act", "unsupported activation \"" + *act + "\"");
  // Runs last because the rules tie several fields together, such as the hidden size and the head
  // count.
  c.check();
  return c;
}

void NanoChatConfiguration::check() const {
  // The sizes are checked before headWidth() is used further down, since that divides by the head
  // count. The width must be even because the rotation pairs element j with j + width/2: 768 over
  // 6 heads gives 128, or 64 pairs.
  requireEvenHeadWidth(checkDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                         std::nullopt, vocabularySize));
  // The norms carry no weight and so no check of their own: a negative epsilon takes the root of
  // a negative number for every row whose mean square is below it, and the logits turn NaN.
  if (!(std::isfinite(rmsNormEps) && rmsNormEps >= 0.0f))
    throw DecodingError("rms_norm_eps", "must be a finite number of at least 0, got " + std::to_string(rmsNormEps));
  // The rotary factory's refusals of a scaling table come here, before any layer is built.
  if (ropeScaling) NanoChatRoPE(int(headWidth()), ropeTheta, ropeScaling, rotaryPositionLimit());
}

int NanoChatConfiguration::rotaryPositionLimit() const {
  // Clamped while still 64-bit, because a plain cast would wrap: 3000000000 becomes 2147483647
  // here instead of a negative number, and 0 or less becomes 1.
  return int(std::clamp<int64_t>(maxPositionEmbeddings, 1, INT32_MAX));
}

json NanoChatConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["vocab_size"] = vocabularySize;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["intermediate_size"] = intermediateSize;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["rms_norm_eps"] = rmsNormEps;
  // Written even when 0. An absent key decodes as 15, which would switch the cap back on.
  j["logits_softcap"] = logitsSoftcap;
  // False flags are left out, since decode reads a missing flag as false.
  if (attentionBias) j["attention_bias"] = true;
  if (tieWordEmbeddings) j["tie_word_embeddings"] = true;
  return j;
}

// ---- Modules -------------------------------------------------------------------------------

namespace {

/// x / rms(x) over the last axis, without a learned scale.
Array plainNorm(const Array& x, float eps) { return tensor::fast::rmsNorm(x, std::nullopt, eps); }

} // namespace

// Fills the table of negative periods and, when scaling is asked for, also sets up the scaled
// layer with the signs that reverse it.
NanoChatRoPE::NanoChatRoPE(int dims, float base, const std::optional<RoPEScalingConfig>& scaling, int maxPositions)
    : dimensions(dims) {
  const int m = dims / 2;
  // c is ln(base) / m, so exp(i * c) equals base^(i/m). With dims 128 and base 10000, m is 64 and
  // the periods run from -1 at i = 0 through -100 at i = 32 to about -8660 at i = 63.
  const float c = float(std::log(double(checkedRotaryBase(base))) / double(m));
  std::vector<float> periods(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) periods[size_t(i)] = -std::exp(float(i) * c);
  freqs = Array(periods, {int64_t(m)});
  if (scaling) {
    scaled = scaledRotaryLayer(dims, false, base, scaling, maxPositions);
    std::vector<float> signs(size_t(dims), 1.0f);
    // Elements i and i + m form a pair, so the second half holds the second elements: dims 4 gives
    // 1, 1, -1, -1.
    std::fill(signs.begin() + m, signs.end(), -1.0f);
    secondHalfNegated = Array(signs, {int64_t(dims)});
  }
}

// In the scaled case a pair (a, b) enters as (a, -b), is turned by t, and has its second element
// negated again. That leaves (a cos t + b sin t, b cos t - a sin t), the turn by -t. The signs
// take the dtype of x so that half-precision input is not promoted.
Array NanoChatRoPE::operator()(const Array& x, int offset) const {
  if (scaled) {
    const Array& signs = *secondHalfNegated;
    return tensor::multiply((*scaled)(tensor::multiply(x, signs.asType(x.dtype())), offset), signs.asType(x.dtype()));
  }
  // No base is passed because the period table takes its place.
  return tensor::fast::rope(x, dimensions, false, std::nullopt, 1.0f, offset, freqs);
}

// The same rotation with the start position held in an array. Both overloads must turn alike, or
// cached keys and new queries would disagree.
Array NanoChatRoPE::operator()(const Array& x, const Array& offset) const {
  if (scaled) {
    const Array& signs = *secondHalfNegated;
    return tensor::multiply((*scaled)(tensor::multiply(x, signs.asType(x.dtype())), offset), signs.asType(x.dtype()));
  }
  return tensor::fast::rope(x, dimensions, false, std::nullopt, 1.0f, offset, freqs);
}

NanoChatAttention::NanoChatAttention(const NanoChatConfiguration& config)
    : numHeads(config.attentionHeads), numKVHeads(config.kvHeads), headDim(config.headWidth()),
      eps(config.rmsNormEps) {
  // Dot products of headDim terms grow with the width, so they are scaled by 1/sqrt(headDim),
  // about 0.088 for 128.
  scale = std::pow(float(headDim), -0.5f);
  wq = std::make_shared<tn::Linear>(config.hiddenSize, numHeads * headDim, config.attentionBias);
  // Keys and values are sized by the key/value head count, which may be smaller than the query
  // head count.
  wk = std::make_shared<tn::Linear>(config.hiddenSize, numKVHeads * headDim, config.attentionBias);
  wv = std::make_shared<tn::Linear>(config.hiddenSize, numKVHeads * headDim, config.attentionBias);
  wo = std::make_shared<tn::Linear>(numHeads * headDim, config.hiddenSize, config.attentionBias);
  rope = std::make_shared<NanoChatRoPE>(int(headDim), config.ropeTheta, config.ropeScaling,
                                        config.rotaryPositionLimit());
  // These names form the checkpoint paths and must match the targets in treeName.
  registerModule("c_q", wq);
  registerModule("c_k", wk);
  registerModule("c_v", wv);
  registerModule("c_proj", wo);
  registerModule("rope", rope);
}

Array NanoChatAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // Turns [b, l, n * width] into [b, n, l, width], so that attention runs over positions within
  // each head; -1 lets reshape work out the width.
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  // Rotate first, then normalise each head.
  Array queries = plainNorm(applyRotaryPosition(*rope, heads4((*wq)(x), numHeads), cache), eps);
  // Keys get the same rotation and norm as queries, and both are rotated before the cache update
  // below, while the cache still stands at the start of this call.
  Array keys = plainNorm(applyRotaryPosition(*rope, heads4(tn::applyKept(x, *wk), numKVHeads), cache), eps);
  // Values are neither rotated nor normed, as position matters to the query-key scores alone.
  Array values = heads4(tn::applyKept(x, *wv), numKVHeads);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  // The axes are swapped back first, so that reshape joins the heads of one position and not the
  // positions of one head.
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

NanoChatMLP::NanoChatMLP(const NanoChatConfiguration& config) {
  fc = std::make_shared<tn::Linear>(config.hiddenSize, config.intermediateSize, false);
  proj = std::make_shared<tn::Linear>(config.intermediateSize, config.hiddenSize, false);
  registerModule("c_fc", fc);
  registerModule("c_proj", proj);
}

// Negative activations become 0 and the others are squared: -3 gives 0 and 2 gives 4.
Array NanoChatMLP::operator()(const Array& x) const { return (*proj)(tn::reluSquared((*fc)(x))); }

NanoChatBlock::NanoChatBlock(const NanoChatConfiguration& config) : eps(config.rmsNormEps) {
  attention = std::make_shared<NanoChatAttention>(config);
  mlp = std::make_shared<NanoChatMLP>(config);
  registerModule("attn", attention);
  registerModule("mlp", mlp);
}

Array NanoChatBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  // The norm applies to the branch input; the residual sum itself stays unnormed.
  Array h = tensor::add(x, (*attention)(plainNorm(x, eps), mask, cache));
  return tensor::add(h, (*mlp)(plainNorm(h, eps)));
}

NanoChatModelInner::NanoChatModelInner(const NanoChatConfiguration& config) : eps(config.rmsNormEps) {
  embedTokens = std::make_shared<tn::Embedding>(config.vocabularySize, config.hiddenSize);
  for (int64_t i = 0; i < config.hiddenLayers; ++i) layers.push_back(std::make_shared<NanoChatBlock>(config));
  registerModule("wte", embedTokens);
  registerModules("h", layers);
}

Array NanoChatModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  // An empty list means no caches. It must become null before the next call, which is given the
  // layer count to check against.
  if (cache && cache->empty()) cache = nullptr;
  cache = checkedCaches(cache, layers.size(), "NanoChatModel");
  Array x = plainNorm((*embedTokens)(ids), eps);
  // Built before the loop, since the blocks move their caches forward as they run.
  MaskMode mask = createAttentionMask(x, cache, false);
  for (size_t i = 0; i < layers.size(); ++i) x = (*layers[i])(x, mask, cache ? (*cache)[i].get() : nullptr);
  return plainNorm(x, eps);
}

// Members are initialised in the order the class declares them. vocabularySize and modelType come
// before config there, so both are copied before c is moved from.
NanoChatModel::NanoChatModel(NanoChatConfiguration c)
    : vocabularySize(c.vocabularySize), modelType(c.modelType), config(std::move(c)) {
  // Covers configurations filled in by hand, which never went through decode.
  config.check();
  kvHeadCounts.assign(size_t(config.hiddenLayers), config.kvHeads);
  transformer = std::make_shared<NanoChatModelInner>(config);
  // The head is a separate layer even for tied embeddings; sanitize then supplies its weight from
  // the embedding.
  lmHead = std::make_shared<tn::Linear>(config.hiddenSize, config.vocabularySize, false);
  registerModule("transformer", transformer);
  registerModule("lm_head", lmHead);
}

Array NanoChatModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array logits = (*lmHead)((*transformer)(ids, cache));
  // Squeezes logits smoothly into (-cap, cap) without changing their order: with cap 15, a logit
  // of 1 stays near 1, 15 becomes about 11.4 and 100 almost 15. A cap of 0 skips the step, which
  // would divide by it.
  if (config.logitsSoftcap > 0) {
    Array cap(config.logitsSoftcap);
    logits = tensor::multiply(cap, tensor::tanh(tensor::divide(logits, cap)));
  }
  return logits;
}

LMOutput NanoChatModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A flat token list becomes a batch of one, because the model reads a batch and a length axis.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

namespace {

/// The name in this tree of a tensor that transformers saves under its own layout
/// ("model.layers.<i>.self_attn.q_proj.weight" is "transformer.h.<i>.attn.c_q.weight").
std::string treeName(const std::string& key) {
  const std::string embedding = "model.embed_tokens.", layer = "model.layers.";
  if (key.starts_with(embedding)) return "transformer.wte." + key.substr(embedding.size());
  // Names outside the two prefixes, such as "lm_head.weight" or ones already in this tree's
  // layout, pass unchanged.
  if (!key.starts_with(layer)) return key;
  std::string name = "transformer.h." + key.substr(layer.size());
  static const std::pair<std::string, std::string> parts[] = {
      {".self_attn.q_proj.", ".attn.c_q."}, {".self_attn.k_proj.", ".attn.c_k."},
      {".self_attn.v_proj.", ".attn.c_v."}, {".self_attn.o_proj.", ".attn.c_proj."},
      {".mlp.fc1.", ".mlp.c_fc."},           {".mlp.fc2.", ".mlp.c_proj."}};
  // The first match ends the search. "model.layers.3.mlp.fc1.weight" has become
  // "transformer.h.3.mlp.fc1.weight" by now and leaves as "transformer.h.3.mlp.c_fc.weight".
  for (const auto& [from, to] : parts)
    if (const size_t at = name.find(from); at != std::string::npos) return name.replace(at, from.size(), to);
  // A layer tensor with no listed part keeps the rest of its name and changes just the prefix.
  return name;
}

} // namespace

tn::ArrayMap NanoChatModel::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap named;
  for (auto& [key, value] : weights) {
    const std::string suffix = ".attn.rope.freqs";
    // Tested on the stored name, before any renaming. The period table is not a registered
    // parameter, so a stored one would have no place to go.
    if (key.ends_with(suffix)) continue;
    named.insert_or_assign(treeName(key), std::move(value));
  }
  // A tied head is saved without "lm_head": the embedding (and its quantization companions) serves.
  return config.tieWordEmbeddings ? headFromEmbedding(std::move(named), "transformer.wte.") : named;
}

} // namespace pellucor
