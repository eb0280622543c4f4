/*
 * Decodes the configuration, runs the decoder with its three-axis rotary positions, and ties it to
 * the vision tower, the caches and the checkpoint layout. A prompt enters through prepare, which
 * embeds text and media, computes positions and fills the caches in one pass or in chunks; later
 * tokens enter through forward. The two share an LMOutputState: prepare stores the gap between
 * cache length and next position, and forward needs it to go on from a filled cache. Linear layers
 * and gated attention layers alternate in one list, with one cache per layer in the same order.
 */
#include "PellucorVLM/Models/Qwen35.h"
#include "PellucorCommon/Models/RoPE.h"

#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/Qwen35CheckpointPolicy.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorLLM/Models/Qwen35MoE.h"
#include "PellucorCommon/Generation/ContinuationStateError.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

// ---- Configuration -------------------------------------------------------------------------------

namespace {

// A single number such as 7 becomes the list {7}, and an absent key stays empty. Since encode
// writes the list, a record that held a bare number is written back as a one-element array.
std::optional<std::vector<std::int64_t>> intOrInts(const json& j, const char* key) {
  const json* v = find(j, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return std::vector<std::int64_t>{v->get<std::int64_t>()};
  return optionalInts(j, key);
}

} // namespace

// The check for "rope_parameters" comes after the general decode because the default map is built
// from the theta and partial factor read there. It overwrites whatever rotary map that decode
// produced.
Qwen35TextConfiguration Qwen35VLConfiguration::decodeText(const json& text, bool mixtureOfExperts) {
  requireObject(text);
  Qwen35TextConfiguration c = Qwen35TextConfiguration::decode(text, mixtureOfExperts);
  // Without "rope_parameters" the rotary map is the default one with this record's own theta
  // and factor; a "rope_scaling" object is not part of this record.
  if (!find(text, "rope_parameters"))
    c.ropeScaling = RoPEScalingConfig{{"type", StringOrNumber(std::string("default"))},
                                      {"mrope_section", StringOrNumber(std::vector<std::int64_t>{11, 11, 10})},
                                      {"rope_theta", StringOrNumber(c.ropeTheta)},
                                      {"partial_rotary_factor", StringOrNumber(c.partialRotaryFactor)}};
  if (c.attentionHeads < 1 && !find(text, "head_dim"))
    throw DecodingError("num_attention_heads", "the head width cannot be derived from zero heads");
  return c;
}

Qwen35VLConfiguration Qwen35VLConfiguration::decode(const json& j) {
  requireObject(j);
  Qwen35VLConfiguration c;
  const json* text = find(j, "text_config");
  if (!text) throw DecodingError(DecodingError::Kind::keyNotFound, "text_config", "No value associated with key text_config.");
  try {
    // The expert variant is chosen by the top-level "model_type", not by the text record. The read
    // here has an empty default, so an absent type selects the plain variant at this point; the
    // read without a default comes further down.
    c.textConfiguration = decodeText(*text, readString(j, "model_type", "") == "qwen3_5_moe");
  } catch (const DecodingError& e) {
    // An error inside the text record gets its parent's name in front, for example
    // "text_config.hidden_size". With an empty path the parent stands alone, without a trailing
    // dot.
    throw DecodingError(e.kind(), "text_config" + (e.codingPath().empty() ? "" : "." + e.codingPath()), e.description());
  }
  const json* vision = find(j, "vision_config");
  if (!vision) throw DecodingError(DecodingError::Kind::keyNotFound, "vision_config", "No value associated with key vision_config.");
  try {
    c.visionConfiguration = Qwen3VLConfiguration::VisionConfiguration::decode(*vision);
    c.visionConfiguration.absentDeepstackVisualIndexes.clear();
  } catch (const DecodingError& e) {
    throw DecodingError(e.kind(), "vision_config" + (e.codingPath().empty() ? "" : "." + e.codingPath()), e.description());
  }
  // The head is tied as the top level says, as the published model reads it.
  if (find(j, "tie_word_embeddings")) c.textConfiguration.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.modelType = readString(j, "model_type");
  c._ignoreIndex = readOptionalInt(j, "ignore_index");
  c._imageTokenId = readOptionalInt(j, "image_token_id");
  c._videoTokenId = readOptionalInt(j, "video_token_id");
  c._imageTokenIndex = readOptionalInt(j, "image_token_index");
  c._videoTokenIndex = readOptionalInt(j, "video_token_index");
  c._visionStartTokenId = readOptionalInt(j, "vision_start_token_id");
  c._visionEndTokenId = readOptionalInt(j, "vision_end_token_id");
  c._vocabSize = readOptionalInt(j, "vocab_size");
  c._eosTokenId = intOrInts(j, "eos_token_id");
  if (c._vocabSize) requireAtLeast(*c._vocabSize, 1, "vocab_size");
  // Validation waits until the top-level tie flag has replaced the text record's own, so it sees
  // the configuration in its final form.
  c.textConfiguration.validateSizes();
  return c;
}

nlohmann::ordered_json Qwen35VLConfiguration::encode() const {
  // The text record in its own order, its rotary map under "rope_parameters".
  nlohmann::ordered_json text = nlohmann::ordered_json::object();
  const nlohmann::ordered_json record = textConfiguration.encode();
  // The key has to be renamed because decodeText looks for "rope_parameters" and, if it is absent,
  // puts the default map in place. Written as "rope_scaling", a yarn setting would be lost on the
  // next read.
  for (const auto& [key, value] : record.items()) text[key == "rope_scaling" ? "rope_parameters" : key] = value;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["text_config"] = std::move(text);
  j["vision_config"] = visionConfiguration.encode();
  j["model_type"] = modelType;
  // Absent values are left out, so a reader can still tell an id that was never given from one
  // that was set.
  auto put = [&](const char* key, const std::optional<std::int64_t>& v) {
    if (v) j[key] = *v;
  };
  put("ignore_index", _ignoreIndex);
  put("image_token_id", _imageTokenId);
  put("video_token_id", _videoTokenId);
  put("image_token_index", _imageTokenIndex);
  put("video_token_index", _videoTokenIndex);
  put("vision_start_token_id", _visionStartTokenId);
  put("vision_end_token_id", _visionEndTokenId);
  put("vocab_size", _vocabSize);
  if (_eosTokenId) j["eos_token_id"] = *_eosTokenId;
  return j;
}

// ---- Language model ------------------------------------------------------------------------------

namespace qwen35vl {

namespace {

// Entries stored as a string, a boolean or a list count as absent, so the caller's default applies
// to them as well as to missing keys.
std::optional<double> numericEntry(const RoPEScalingConfig& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end()) return std::nullopt;
  switch (it->second.kind()) {
  case StringOrNumber::Kind::int_: return double(std::get<std::int64_t>(it->second.value()));
  case StringOrNumber::Kind::float_: return double(std::get<float>(it->second.value()));
  default: return std::nullopt;
  }
}

} // namespace

// Builds the yarn frequency table. Fast-turning pairs keep their frequency, slow ones are divided
// by the factor, and those between are blended. With dim 64, base 10000, an original length of
// 32768 and the default betas, low is 17.7 and high 29.7, rounded outwards to 17 and 30: indices
// up to 17 stay as they are and those from 30 on are fully scaled.
std::pair<std::vector<float>, float> yarnParameters(std::int64_t dim, double base, std::int64_t maxPositionEmbeddings,
                                                    const RoPEScalingConfig& p) {
  constexpr double twoPi = 2.0 * 3.14159265358979323846;
  const double factor = numericEntry(p, "factor").value_or(1.0);
  const double originalLength =
      numericEntry(p, "original_max_position_embeddings").value_or(double(float(maxPositionEmbeddings)));
  const double fastRotations = twoPi * numericEntry(p, "beta_fast").value_or(32.0);
  const double slowRotations = twoPi * numericEntry(p, "beta_slow").value_or(1.0);

  double attentionFactor = 1.0;
  const auto mscale = numericEntry(p, "mscale"), mscaleAllDim = numericEntry(p, "mscale_all_dim");
  // An explicit factor wins. Next come the two mscale values if both are present and nonzero;
  // equal ones cancel out to 1. Otherwise the plain formula applies: a factor of 4 gives 0.1 * ln
  // 4 + 1, about 1.139. A factor of 1 or less means no scaling in either formula.
  if (auto given = numericEntry(p, "attention_factor")) attentionFactor = *given;
  else if (mscale && mscaleAllDim && *mscale != 0 && *mscaleAllDim != 0)
    attentionFactor = factor <= 1 ? 1.0 : (0.1 * *mscale * std::log(factor) + 1) / (0.1 * *mscaleAllDim * std::log(factor) + 1);
  else attentionFactor = factor <= 1 ? 1.0 : 0.1 * std::log(factor) + 1;

  const double d = double(dim);
  double low = d * std::log(originalLength / fastRotations) / (2 * std::log(base));
  double high = d * std::log(originalLength / slowRotations) / (2 * std::log(base));
  auto truncate = p.find("truncate");
  // Just a boolean false keeps the fractions. A missing entry or one of another type leaves the
  // rounding on.
  const bool keepFractions = truncate != p.end() && truncate->second.kind() == StringOrNumber::Kind::bool_ &&
                             !std::get<bool>(truncate->second.value());
  if (!keepFractions) {
    low = std::floor(low);
    high = std::ceil(high);
  }
  // So small a width has no pair to rotate, so the table is empty. Returning here also keeps a
  // width of zero away from the divisions by d below.
  if (dim >= -1 && dim <= 1) return {{}, float(attentionFactor)};
  low = std::max(low, 0.0);
  high = std::min(high, d - 1);
  // Equal limits would make the ramp divide by zero, so they are moved slightly apart.
  if (low == high) high += 0.001;

  std::vector<float> invFreq;
  for (std::int64_t i = 0; i < dim / 2; ++i) {
    const double frequency = std::pow(base, 2.0 * double(i) / d);
    const double ramp = (double(i) - low) / (high - low);
    // This is the weight of the unscaled frequency: 1 below the ramp, 0 above it. With limits 17
    // and 30, index 20 has a ramp of 3/13 and a weight of 10/13; for a factor of 4 the frequency
    // is multiplied by 10/13 + 3/52, about 0.827.
    const double extrapolation = ramp <= 0 ? 1.0 : 1.0 - std::min(ramp, 1.0);
    invFreq.push_back(float(extrapolation / frequency + (1 - extrapolation) / (factor * frequency)));
  }
  return {invFreq, float(attentionFactor)};
}

// Builds the inverse frequencies once, along with a table saying which of the three position axes
// drives each of them. A section list with fewer than three entries is ignored in favour of the
// default. Types other than "yarn", and no type at all, get the plain frequencies.
RotaryEmbedding::RotaryEmbedding(const Qwen35TextConfiguration& c) {
  std::optional<std::string> type;
  std::vector<std::int64_t> section{11, 11, 10};
  if (c.ropeScaling) {
    auto entry = [&](const char* key) -> const StringOrNumber* {
      auto it = c.ropeScaling->find(key);
      return it == c.ropeScaling->end() ? nullptr : &it->second;
    };
    if (const auto t = ropeScalingType(*c.ropeScaling); t && t->kind() == StringOrNumber::Kind::string)
      type = std::get<std::string>(t->value());
    if (const StringOrNumber* s = entry("mrope_section"))
      if (auto ints = s->asInts(); ints && ints->size() > 2) section = *ints;
  }
  // At least 1, so that the exponent below never divides by zero.
  const std::int64_t d = std::max<std::int64_t>(c.rotaryDimensions(), 1);
  std::vector<float> freq;
  if (type && *type == "yarn") {
    std::tie(freq, attentionScaling) = yarnParameters(d, c.ropeTheta, c.maxPositionEmbeddings, *c.ropeScaling);
  } else {
    for (std::int64_t e = 0; e < d; e += 2) freq.push_back(1.0f / std::pow(checkedRotaryBase(c.ropeTheta), float(e) / float(d)));
  }
  const auto n = std::int64_t(freq.size());
  invFreq = Array(freq, {n}, tensor::float32);
  mropeIndices.assign(size_t(n), 0);
  // The axes are interleaved rather than laid out in blocks, with axis 0 keeping the places that
  // are not claimed. For 32 frequencies and the section {11, 11, 10}, axis 1 takes 1, 4, ... 31
  // (11 places), axis 2 takes 2, 5, ... 29 (10 places), and axis 0 is left with 0, 3, ... 30 (11
  // places). The first section entry is therefore not read.
  for (std::int64_t axis = 1; axis <= 2; ++axis) {
    const std::int64_t limit = std::min(n, 3 * section[size_t(axis)]);
    for (std::int64_t i = axis; i < limit; i += 3) mropeIndices[size_t(i)] = std::int32_t(axis);
  }
  // The leading ones let the table broadcast over the axis, batch and token dimensions when it is
  // used to pick along axis 0.
  mropeIndexArray = Array(mropeIndices, {1, 1, 1, n}, tensor::int32);
}

// Two-dimensional ids of shape (b, l) are repeated for the three axes, which makes the rotation an
// ordinary one-dimensional one. The products have shape (3, b, l, n); the index table picks one
// axis per frequency, leaving (b, l, n), and doubling gives the width 2n that the rotation needs.
std::pair<Array, Array> RotaryEmbedding::operator()(const Array& positionIds, tensor::Dtype dtype) const {
  Array pos = positionIds.ndim() == 2 ? tensor::tile(tensor::expandDims(positionIds, 0), {3, 1, 1}) : positionIds;
  // Angles are computed in float32 whatever the model's type, and cast at the very end. In half
  // precision whole positions above 2048 could no longer be told apart reliably.
  Array freqs = tensor::multiply(tensor::expandDims(tensor::asType(pos, tensor::float32), 3), invFreq);
  Array chosen = tensor::squeeze(tensor::takeAlong(freqs, mropeIndexArray, 0), 0);
  Array emb = tensor::concatenate({chosen, chosen}, -1);
  Array cos = tensor::cos(emb), sin = tensor::sin(emb);
  if (attentionScaling != 1.0f) {
    cos = tensor::multiply(cos, Array(attentionScaling));
    sin = tensor::multiply(sin, Array(attentionScaling));
  }
  return {tensor::asType(cos, dtype), tensor::asType(sin, dtype)};
}

// The tables gain a heads dimension at index 1 so that they broadcast over the heads. When they
// are narrower than a head, just the leading part is rotated and the rest is appended unchanged:
// tables of width 64 on heads of width 256 leave the last 192 entries as they were.
std::pair<Array, Array> applyMultimodalRotaryPosEmb(const Array& q, const Array& k, const Array& cos, const Array& sin) {
  const Array c = tensor::expandDims(cos, 1), s = tensor::expandDims(sin, 1);
  const std::int64_t r = c.shape(-1);
  auto rotate = [&](const Array& x) {
    Array part = r < x.shape(-1) ? tensor::slice(x, -1, 0, r) : x;
    Array out = tensor::add(tensor::multiply(part, c), tensor::multiply(QwenVL::rotateHalf(part), s));
    if (r < x.shape(-1)) out = tensor::concatenate({out, tensor::slice(x, -1, r, x.shape(-1))}, -1);
    return out;
  };
  return {rotate(q), rotate(k)};
}

LanguageModel::LanguageModel(const Qwen35TextConfiguration& c)
    : rotaryEmbedding(c), config(c), kvHeads(size_t(c.hiddenLayers), c.kvHeads) {
  model = std::make_shared<Qwen35TextModelInner>(c);
  registerModule("model", model);
  // With tied embeddings this stays null, and logits takes that as the sign to project through the
  // embedding matrix instead.
  if (!c.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(c.hiddenSize, c.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array LanguageModel::logits(const Array& h) const { return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h); }

// One layer's cache stands for the length of the whole list: the layer named by faIdx if there is
// one, else the one named by ssmIdx. An empty list or a missing cache counts as offset 0, which
// callers treat as a fresh prompt.
std::int64_t LanguageModel::anchorOffset(const std::vector<KVCachePtr>& caches) const {
  const std::optional<std::int64_t> index = model->faIdx ? model->faIdx : model->ssmIdx;
  if (!index || *index >= std::int64_t(caches.size()) || !caches[size_t(*index)]) return 0;
  return caches[size_t(*index)]->offset();
}

// The order must match the layers, since run pairs caches and layers by index and rejects a list
// of another length. run also relies on the MambaCache type to get the mask for the linear layers.
std::vector<KVCachePtr> LanguageModel::makeCache(const GenerateParameters& parameters) const {
  std::vector<KVCachePtr> caches;
  for (const auto& layer : model->layers) {
    if (layer->isLinear) caches.push_back(std::make_shared<MambaCache>());
    else caches.push_back(makeAttentionKVCache(parameters.kvCacheParameters()));
  }
  return caches;
}

// Runs the layers over embedded input. A null and an empty cache list both mean an uncached pass.
// With position ids, attention layers are rotated here by the three axes; without them, each layer
// applies its own rotation. Passing false for the final norm hands back the raw output, and the
// caller must then normalise it before computing logits.
Array LanguageModel::run(Array h, const std::vector<KVCachePtr>* caches, const std::optional<Array>& positionIds,
                         bool applyFinalNorm, std::optional<std::int64_t> checkpointAfter,
                         const std::optional<Array>& textMask) const {
  const auto& layers = model->layers;
  const bool cached = caches && !caches->empty();
  if (cached && caches->size() != layers.size())
    throw ModelFactoryError::invalidConfiguration("Qwen35 needs one cache per layer (" + std::to_string(layers.size()) +
                                                  "), got " + std::to_string(caches->size()));
  auto layerCache = [&](size_t i) -> KVCache* { return cached ? (*caches)[i].get() : nullptr; };
  MaskMode attentionMask = MaskMode::none();
  // One mask serves the attention layers. It is made before the loop because the loop extends the
  // caches, and the mask depends on their length beforehand.
  if (model->faIdx) attentionMask = createAttentionMask(h, layerCache(size_t(*model->faIdx)), std::nullopt, false);
  std::optional<Array> ssmMask;
  if (model->ssmIdx)
    if (auto* mamba = dynamic_cast<MambaCache*>(layerCache(size_t(*model->ssmIdx)))) ssmMask = mamba->makeMask(h.shape(1));
  // A text mask replaces both masks made above. One that does not match the batch and length of
  // the input is ignored.
  if (textMask && textMask->ndim() == 2 && textMask->shape(0) == h.shape(0) && textMask->shape(1) == h.shape(1)) {
    // Padding: a token sees the earlier tokens of its row (and itself, so a padded position
    // stays finite) but no padded key; the delta-net layers take no input from padding.
    const std::int64_t b = h.shape(0), l = h.shape(1);
    const KVCache* anchor = model->faIdx ? layerCache(size_t(*model->faIdx)) : nullptr;
    // Inside this block the name means the number of cached tokens and hides the outer flag. The
    // layerCache lambda still uses the flag.
    const std::int64_t cached = anchor ? anchor->offset() : 0;
    Array tokens = tensor::notEqual(*textMask, tensor::zeros({}, textMask->dtype()));
    // Tokens already in the cache count as visible, since the mask covers just the new ones.
    Array keys = cached > 0 ? tensor::concatenate({tensor::full({b, cached}, Array(true)), tokens}, 1) : tokens;
    // Row i sees the columns up to cached + i. With 2 cached and 3 new tokens the matrix is 3 by
    // 5, and its first row allows columns 0 to 2.
    Array causal = tensor::asType(tensor::tri(l, cached + l, cached, tensor::float32), tensor::bool_);
    Array self = tensor::asType(tensor::eye(l, cached + l, cached, tensor::float32), tensor::bool_);
    Array visible = tensor::logicalOr(
        tensor::logicalAnd(tensor::reshape(causal, {1, 1, l, cached + l}), tensor::reshape(keys, {b, 1, 1, cached + l})),
        tensor::reshape(self, {1, 1, l, cached + l}));
    attentionMask = MaskMode::array(visible);
    ssmMask = tokens;
  }
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = *layers[i];
    // Linear layers have no rotation to replace, so they take this path with or without position
    // ids. They get the padding mask in place of the attention mask.
    if (layer.isLinear || !positionIds) {
      h = layer(h, layer.isLinear ? MaskMode::none() : attentionMask, layer.isLinear ? ssmMask : std::nullopt,
                layerCache(i), std::nullopt, checkpointAfter);
      continue;
    }
    // Gated attention rotated by the three position streams; everything else as the text layer.
    auto p = layer.selfAttn->projectPreRope((*layer.inputLayerNorm)(h));
    auto [cos, sin] = rotaryEmbedding(*positionIds, p.values.dtype());
    // Rotation comes before the cache update, so the cached keys already carry their positions.
    // Later calls rotate just their own tokens and must therefore continue the same numbering.
    auto [q, k] = applyMultimodalRotaryPosEmb(p.queries, p.keys, cos, sin);
    Array o = attentionWithCacheUpdate(q, k, p.values, layerCache(i), layer.selfAttn->scale, attentionMask);
    Array r = tensor::add(h, layer.selfAttn->mergeHeadsAndProject(o, p.gate));
    h = tensor::add(r, layer.feedForward((*layer.postAttentionLayerNorm)(r)));
  }
  return applyFinalNorm ? (*model->norm)(h) : h;
}

// A single token of a single row first tries the model's dedicated step. That step has no
// parameter for a checkpoint, so a request with one goes through run directly.
Array LanguageModel::decode(const Array& ids, std::vector<KVCachePtr>* caches, const Array& positionIds,
                            std::optional<std::int64_t> checkpointAfter) const {
  if (caches && !checkpointAfter && ids.ndim() == 2 && ids.shape(0) == 1 && ids.shape(1) == 1) {
    // The positions are the same for every attention layer: one table serves them all.
    std::optional<std::pair<Array, Array>> table;
    const Qwen35AttentionRotation rotate = [&](const Qwen35Attention&, const Array& q, const Array& k, KVCache&) {
      if (!table) table = rotaryEmbedding(positionIds, q.dtype());
      return applyMultimodalRotaryPosEmb(q, k, table->first, table->second);
    };
    // An empty result means the step declined, and run then handles the same token from the
    // beginning. This requires a declined step to leave the caches as they were, or the token
    // would be entered twice.
    if (auto h = model->decodeStep(ids, *caches, &rotate)) return *h;
  }
  return run((*model->embedTokens)(ids), caches, positionIds, true, checkpointAfter);
}

} // namespace qwen35vl

// ---- Model ---------------------------------------------------------------------------------------

namespace {

// An empty list becomes null, which run and decode take as a pass without caches.
std::vector<KVCachePtr>* castCache(std::vector<KVCachePtr>& caches) { return caches.empty() ? nullptr : &caches; }

// Array operations are lazy, so the cache contents have to be evaluated explicitly, or the graph
// would grow from chunk to chunk. The asynchronous form starts the work and returns; the other
// waits for it.
void evalQwen35Caches(const std::vector<KVCachePtr>& caches, bool async) {
  std::vector<Array> states;
  for (const auto& cache : caches)
    if (cache)
      for (const auto& a : cache->state()) states.push_back(a);
  if (states.empty()) return;
  if (async) tensor::asyncEval(states);
  else tensor::eval(states);
}

// Positions are held as 32-bit integers. A value out of range is refused here, as a plain cast
// would wrap to an unrelated position.
std::int32_t int32Offset(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    throw VLMError::processing("The context is longer than the model's positions reach.");
  return std::int32_t(value);
}

} // namespace

Qwen35Vision::Qwen35Vision(const Qwen35VLConfiguration& c) {
  model = std::make_shared<qwen3vl::VisionModel>(c.visionConfiguration);
  // The name matches the one Qwen35 registers for its own tower, so the same weight keys fit
  // either module.
  registerModule("vision_tower", model);
}

Qwen35::Qwen35(Qwen35VLConfiguration configuration) : config(std::move(configuration)) {
  visionModel = std::make_shared<qwen3vl::VisionModel>(config.visionConfiguration);
  languageModel = std::make_shared<qwen35vl::LanguageModel>(config.textConfiguration);
  registerModule("vision_tower", visionModel);
  registerModule("language_model", languageModel);
  // The loader captures a copy of the configuration, so it does not depend on the model object
  // staying alive or in place.
  onDemandVision = std::make_shared<OnDemandComponent<Qwen35Vision>>(
      ModelComponent::vision(), [c = config] { return std::make_shared<Qwen35Vision>(c); });
}

std::map<ModelComponent, std::vector<CheckpointComponent>> Qwen35::modelComponents() const {
  std::map<ModelComponent, std::vector<CheckpointComponent>> components;
  for (const auto& [name, parts] : Qwen35CheckpointPolicy::components()) components.emplace(ModelComponent{name}, parts);
  return components;
}

// Traces compiled earlier may refer to the projections as they were before fusing, so they are
// dropped after the layers have changed, not before.
void Qwen35::prepareInference() {
  for (const auto& layer : languageModel->model->layers)
    if (layer->linearAttn) layer->linearAttn->prepareFusedInputProjection();
  invalidateCompiledTraces(*this);
}

std::vector<tn::ModulePtr> Qwen35::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  for (const auto& layer : languageModel->model->layers) layers.push_back(layer);
  return layers;
}

std::vector<KVCachePtr> Qwen35::newCache(const GenerateParameters& parameters) const {
  return languageModel->makeCache(parameters);
}

// Returns the embeddings of the whole prompt with the media merged in, and reports the grids
// through the two output arguments. An empty result tells prepare to embed the tokens itself, and
// the grids are cleared so that positions are computed as for plain text.
std::optional<Array> Qwen35::visionEmbeddings(const LMInput& input, const Array& ids,
                                              std::optional<std::vector<THW>>& imageGrids,
                                              std::optional<std::vector<THW>>& videoGrids,
                                              const PrefillParameters& encoding) const {
  // The copy carries the two-dimensional ids made by prepare, so that a flat prompt reaches the
  // encoder with a batch dimension.
  LMInput view = input;
  view.text.tokens = ids;
  // The tower's deep-stack rows are not used by this decoder.
  // Text-only prompts never touch the tower; a deferred tower loads with the first image.
  std::shared_ptr<qwen3vl::VisionModel> tower = visionModel;
  if (!tower && (input.image || input.video)) tower = onDemandVision->load()->model;
  if (!tower) {
    imageGrids.reset();
    videoGrids.reset();
    return std::nullopt;
  }
  const Qwen3VL::VisionInputs v = qwen3vl::encodeVision(*tower, *languageModel->model->embedTokens, view,
                                                        config.imageTokenIndex(), config.videoTokenIndex(), &encoding,
                                                        false);
  imageGrids = v.imageGridTHW;
  videoGrids = v.videoGridTHW;
  return v.inputEmbeddings;
}

// Runs the prompt through the decoder, fills the caches and returns the logits of its last
// position with the state needed to go on. On filled caches it accepts one row and requires the
// stored deltas, because after an image the next position no longer equals the number of cached
// tokens.
PrepareResult Qwen35::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                              const std::optional<LMOutputState>& state, const PrefillParameters& prefill) {
  Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  if (ids.ndim() != 2) throw VLMError::processing("The prompt tokens must be one row.");
  const std::int64_t b = ids.shape(0), l = ids.shape(1);
  const std::int64_t offset = languageModel->anchorOffset(caches);
  const LMOutputKey<Array> deltasKey(qwen35vl::ropeDeltasKey);
  std::int64_t positionOffset = 0;
  if (offset > 0) {
    if (b != 1) throw ContinuationStateError::unsupportedBatchContinuation("Qwen35");
    const auto deltas = state ? state->get(deltasKey) : std::nullopt;
    if (!deltas || deltas->size() < 1) throw ContinuationStateError::missingState("Qwen35", qwen35vl::ropeDeltasKey);
    // For example, 100 cached tokens and a delta of -56 put the next token at position 44.
    positionOffset = int32Offset(offset + tensor::asType(*deltas, tensor::int64).toVector<std::int64_t>().front());
  }
  const std::int64_t step = std::max<std::int64_t>(prefill.stepSize.value_or(512), 1);
  std::optional<std::vector<THW>> imageGrids, videoGrids;
  const std::optional<Array> embeddings = visionEmbeddings(input, ids, imageGrids, videoGrids, prefill);
  const auto& vc = config.visionConfiguration;
  std::optional<Array> mask = input.text.mask;
  // A mask that does not cover exactly these tokens is left out of the position computation and of
  // the batch pass below.
  if (mask && mask->size() != ids.size()) mask.reset();
  const auto rope =
      qwen3vl::getRopeIndex(ids, imageGrids, videoGrids, vc.spatialMergeSize, config.imageTokenIndex(),
                            config.videoTokenIndex(), config.visionStartTokenId(), mask, positionOffset);
  const Array& positions = rope.first;
  const Array& deltas = rope.second;
  std::vector<KVCachePtr>* cacheList = castCache(caches);
  // Embeddings are cut along the token axis 1, positions along axis 2, since those have the three
  // rotary axes in front. Without media the tokens are embedded chunk by chunk.
  auto forward = [&](std::int64_t s, std::int64_t e) {
    Array h = embeddings ? tensor::slice(*embeddings, 1, s, e)
                         : (*languageModel->model->embedTokens)(tensor::slice(ids, 1, s, e));
    return languageModel->run(h, cacheList, tensor::slice(positions, 2, s, e));
  };

  // A speculative generation asks for the final hidden states (the drafter's input).
  const bool emit = state && state->get(mtp::emitFlagKey).value_or(false);
  // The new deltas are made relative to the full cache length. If 100 tokens are cached and a
  // ten-token text starting at position 44 yields a delta of 44, the stored value is -56; the next
  // call at offset 110 then gets 110 - 56 = 54, right after the last position used.
  const Array newDeltas =
      tensor::asType(tensor::subtract(deltas, Array(int32Offset(offset), tensor::int32)), tensor::int32);
  // Batches, empty prompts and short fresh prompts take a single pass. A prompt continuing a
  // filled cache goes through the chunked path even if it would fit in one step.
  if (b != 1 || l < 1 || (offset <= 0 && step >= l)) {
    // Rows of a batch carry their padding in the mask.
    Array h = b > 1 && mask ? languageModel->run(embeddings ? *embeddings : (*languageModel->model->embedTokens)(ids),
                                                 cacheList, positions, true, std::nullopt, mask)
                            : forward(0, l);
    // Only the last position's logits are needed to go on.
    Array logits = languageModel->logits(tensor::slice(h, 1, std::max<std::int64_t>(l - 1, 0), l));
    LMOutputState next = state ? *state : LMOutputState();
    // A prompt from offset 0 keeps its positions, so a call over it from the start reuses them.
    if (offset <= 0) next.set(LMOutputKey<Array>(qwen35vl::precomputedPositionIdsKey), positions);
    else next.remove(qwen35vl::precomputedPositionIdsKey);
    next.set(deltasKey, newDeltas);
    // The drafter needs the hidden states of the whole prompt, so they are published here before
    // the logits of the last position alone are returned.
    if (emit) {
      qwen35PublishDrafterState(next, h, cacheList, languageModel->model->faIdx);
      next.set(mtp::positionDeltasKey, newDeltas);
    }
    prefill.finishPrompt({logits}, 0, l);
    return PrepareResult{std::nullopt, LMOutput(logits, std::move(next))};
  }

  std::vector<Array> collected;
  // The chunks advance the caches, and their hidden states are kept just for a drafter. Whatever
  // they leave over, from consumed to l, is run separately below, because the logits come from
  // that last stretch.
  const std::int64_t consumed = prefill.forEachChunk(
      l, 1, 512, std::nullopt,
      [&](std::int64_t s, std::int64_t e) {
        Array h = forward(s, e);
        if (emit) collected.push_back(h);
        evalQwen35Caches(caches, true);
      },
      prefill.cancellation);
  // Waits for the cache work the chunks started before the final stretch builds on it.
  if (consumed > 0) evalQwen35Caches(caches, false);
  Array last = forward(consumed, l);
  Array logits = languageModel->logits(last);
  prefill.finishPrompt({logits}, consumed, l);
  // The given state goes on with the new deltas; positions kept for a call from the start are
  // not those of this prompt.
  LMOutputState next = state ? *state : LMOutputState();
  next.remove(qwen35vl::precomputedPositionIdsKey);
  next.set(deltasKey, newDeltas);
  if (emit) {
    // The last stretch completes the list in token order, so joining along axis 1 gives the states
    // of the full prompt.
    collected.push_back(last);
    qwen35PublishDrafterState(next, collected.size() == 1 ? collected[0] : tensor::concatenate(collected, 1), cacheList,
                              languageModel->model->faIdx);
    next.set(mtp::positionDeltasKey, newDeltas);
  }
  return PrepareResult{std::nullopt, LMOutput(logits, std::move(next))};
}

LMOutput Qwen35::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // The raw call of a text continuation: positions follow the cache.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  const std::int64_t offset = languageModel->anchorOffset(caches);
  // The three axes get the same numbers, counting up from the cache length. No delta is applied,
  // so this suits text whose positions match its token count; the overload with a state handles
  // the rest.
  Array positions = qwen3vl::textPositions(ids.shape(0), ids.shape(1), std::vector<std::int64_t>(size_t(ids.shape(0)), offset));
  return LMOutput(languageModel->logits(languageModel->decode(ids, castCache(caches), positions)));
}

// Continues from a given state. Positions come from one of four sources: the cache offset under a
// mask of another rank, the stored prompt positions, freshly computed ones, or the offset plus the
// stored deltas. The state is then handed back with the logits for the next call.
LMOutput Qwen35::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                         const std::optional<LMOutputState>& given) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  const std::int64_t b = ids.shape(0), t = ids.shape(1);
  LMOutputState state = given ? *given : LMOutputState();
  const LMOutputKey<Array> key(qwen35vl::ropeDeltasKey), positionsKey(qwen35vl::precomputedPositionIdsKey);
  const std::int64_t offset = languageModel->anchorOffset(caches);
  const auto deltas = state.get(key);
  // A mask over these tokens takes part in the positions only as one row per sequence; a mask of
  // another rank (a full attention mask) leaves the positions to follow the cache.
  const bool maskCoversTokens = input.mask && input.mask->ndim() > 0 && input.mask->shape(-1) == t;
  std::optional<Array> rowMask;
  if (maskCoversTokens && input.mask->ndim() == 2) rowMask = input.mask;
  Array positions;
  if (maskCoversTokens && input.mask->ndim() != 2) {
    positions = qwen3vl::textPositions(b, t, std::vector<std::int64_t>(size_t(b), offset));
  } else if (caches.empty() || !deltas || offset == 0) {
    // The prompt's own positions from here on when they are known and reach far enough, else
    // those of these tokens. Past a filled cache with no stored deltas these count on from the
    // cache's offset (counting from 0 would put them on top of the cached ones), and they are
    // not kept as the prompt's.
    const auto stored = state.get(positionsKey);
    // The stored table must cover the whole stretch. With 100 stored positions and an offset of
    // 60, up to 40 tokens can be served; 41 would reach past the end and are computed afresh.
    if (stored && stored->ndim() == 3 && stored->shape(1) == b && stored->shape(2) >= offset + t) {
      positions = tensor::slice(*stored, 2, offset, offset + t);
    } else {
      const auto& vc = config.visionConfiguration;
      auto rope = qwen3vl::getRopeIndex(ids, std::nullopt, std::nullopt, vc.spatialMergeSize, config.imageTokenIndex(),
                                        config.videoTokenIndex(), config.visionStartTokenId(), rowMask, offset);
      positions = rope.first;
      // A table that starts at offset 0 can be sliced by later calls, because its index equals the
      // token's place in the sequence. One made further on would break that, so the old entry is
      // removed.
      if (offset == 0) state.set(positionsKey, rope.first);
      else state.remove(qwen35vl::precomputedPositionIdsKey);
      // Taking off the offset keeps the deltas relative to the full cache length, the same form
      // that prepare stores and that the branch below adds back.
      state.set(key, tensor::asType(tensor::subtract(tensor::asType(rope.second, tensor::int64), Array(offset, tensor::int64)),
                                    tensor::int32));
    }
  } else {
    if (deltas->size() < 1) throw ContinuationStateError::missingState("Qwen35", qwen35vl::ropeDeltasKey);
    const auto d = tensor::asType(*deltas, tensor::int64).toVector<std::int64_t>();
    std::vector<std::int64_t> starts(size_t(b), 0);
    // If there are fewer deltas than rows, the last one serves the remaining rows, so a single
    // stored delta works for a whole batch.
    for (size_t s = 0; s < starts.size(); ++s) starts[s] = int32Offset(offset + d[std::min(s, d.size() - 1)]);
    positions = qwen3vl::textPositions(b, t, starts);
  }
  std::optional<std::int64_t> checkpointAfter = state.get(mtp::cacheCheckpointIndexKey);
  // A checkpoint has to fall strictly inside the tokens of this call: with 5 tokens, 1 to 4 are
  // accepted. Other values are dropped without an error.
  if (checkpointAfter && (*checkpointAfter < 1 || *checkpointAfter >= t)) checkpointAfter.reset();
  if (state.get(mtp::emitFlagKey).value_or(false)) {
    // The drafter's inputs: the final norm after the layer loop, as the compiled step needs it
    // inside (and cannot keep delta-net checkpoints).
    std::vector<KVCachePtr>* cacheList = castCache(caches);
    Array h = (*languageModel->model->norm)(languageModel->run((*languageModel->model->embedTokens)(ids), cacheList,
                                                               positions, false, checkpointAfter));
    qwen35PublishDrafterState(state, h, cacheList, languageModel->model->faIdx);
    // Copied after the position branch above, which may have replaced the deltas, so the drafter
    // and the next call see the same ones.
    state.set(mtp::positionDeltasKey, state.get(key));
    return LMOutput(languageModel->logits(h), std::move(state));
  }
  Array h = languageModel->decode(ids, castCache(caches), positions, checkpointAfter);
  return LMOutput(languageModel->logits(h), std::move(state));
}

std::vector<std::string> Qwen35::excludedCheckpointNamespaces() const {
  return Qwen35CheckpointPolicy::excludedTargetNamespaces();
}

// A converted file has its names mapped and its output head settled, but skips sanitize and the
// norm step. Other files go through both. The original checkpoint is consulted after the target
// has been prepared, so it must not be moved from before that.
ModelCheckpoint Qwen35::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  ModelCheckpoint target =
      Qwen35CheckpointPolicy::prepareTarget(checkpoint, Qwen35CheckpointPolicy::TargetLayout::vision);
  if (qwen35ConvertedFile(checkpoint))
    target.weights = withOutputHead(Qwen35CheckpointPolicy::targetWeights(std::move(target.weights)));
  else target.weights = qwen35PublishedNorms(sanitize(std::move(target.weights)), checkpoint);
  return target;
}

// The calls run from the inside out: experts are restacked first, then the text weights are
// sanitised, then the output head is settled, and the vision weights come last.
tn::ArrayMap Qwen35::sanitize(tn::ArrayMap weights) const {
  ModelCheckpoint target = Qwen35CheckpointPolicy::prepareTarget(ModelCheckpoint(std::move(weights), {}, {}),
                                                                 Qwen35CheckpointPolicy::TargetLayout::vision);
  tn::ArrayMap text = withOutputHead(qwen35SanitizeTextWeights(restackExperts(std::move(target.weights))));
  return qwen3vl::VisionModel::sanitize(std::move(text), config.visionConfiguration);
}

// Passes both the tie flag and the head module, which is null when the embeddings are tied, so the
// weights end up matching the modules the constructor registered.
tn::ArrayMap Qwen35::withOutputHead(tn::ArrayMap weights) const {
  const Qwen35TextConfiguration& t = config.textConfiguration;
  return sanitizeNestedOutputHead(std::move(weights), "language_model.", t.tieWordEmbeddings, languageModel->lmHead,
                                  t.hiddenSize, t.vocabularySize, kind(), true, "model.embed_tokens.");
}

std::optional<ToolCallFormat> Qwen35::toolCallFormat() const { return ToolCallFormat::qwen35; }
std::optional<ReasoningConfig> Qwen35::reasoningConfig() const { return QwenReasoningProtocol::qwen35(); }

std::optional<LMInput> Qwen35::splitPreparedInput(const LMInput& input, std::int64_t count) const {
  return QwenVL::splitPreparedInput(input, count, config.imageTokenIndex(), config.videoTokenIndex(),
                                    config.visionConfiguration.spatialMergeSize);
}

// Lone down projections are taken out before the shared restacking and put back afterwards under
// their old names, so that step never sees them. A layer that also has "gate_up_proj" is left in
// the map and handled as a whole.
tn::ArrayMap Qwen35MoE::restackExperts(tn::ArrayMap weights) const {
  // A layer's fused down projection moves with its fused gate and up projections only; alone it
  // keeps its name.
  tn::ArrayMap lone;
  for (std::int64_t l = 0; l < config.textConfiguration.hiddenLayers; ++l) {
    const std::string prefix = "language_model.model.layers." + std::to_string(l) + ".mlp.experts.";
    auto down = weights.find(prefix + "down_proj");
    if (down != weights.end() && !weights.count(prefix + "gate_up_proj")) {
      // The entry is copied before it is erased, since erasing ends the iterator's validity. The
      // next layer does its own lookup.
      lone.insert(*down);
      weights.erase(down);
    }
  }
  weights = qwen35RestackExperts(std::move(weights), config.textConfiguration.hiddenLayers,
                                 config.textConfiguration.numExperts);
  // If the restacking has produced an entry of the same name, the one held back replaces it.
  for (auto& entry : lone) weights.insert_or_assign(entry.first, std::move(entry.second));
  return weights;
}

} // namespace pellucor
