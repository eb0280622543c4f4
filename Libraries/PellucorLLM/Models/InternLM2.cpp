/*
 * Implements the InternLM2 decoder: configuration checks, a rotary layer whose base grows with the
 * sequence, and the modules that turn token ids into logits. One projection yields queries, keys
 * and values packed together, which attention splits by key-value head. The rotary layer takes its
 * offsets from the cache and recomputes its base on each call, so it keeps no state between calls.
 * The "rope_scaling" map feeds it through two numbers, a position scale and a growth factor. The
 * model constructor repeats the limit checks of decoding before it allocates modules.
 */
#include "PellucorLLM/Models/InternLM2.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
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

namespace {

/// The factor, when "rope_scaling" asks for scaling of this type.
std::optional<StringOrNumber> scalingFactor(const std::optional<RoPEScalingConfig>& scaling, const char* kind) {
  // Gives nothing for an absent map, another type or a missing factor, so callers can treat all
  // three as "not scaled this way". The value stays undecoded; whether it is a number is for the
  // caller to check.
  if (!scaling) return std::nullopt;
  auto type = scaling->find("type");
  if (type == scaling->end() || !(type->second == StringOrNumber(std::string(kind)))) return std::nullopt;
  auto factor = scaling->find("factor");
  if (factor == scaling->end()) return std::nullopt;
  return factor->second;
}

// Both keys are tested first so that the lookup of "type" below cannot miss. Only the presence of
// the factor is checked here; its value is checked in checkLimits.
void checkInternLM2RopeScaling(const RoPEScalingConfig& scaling) {
  if (!scaling.count("factor") || !scaling.count("type"))
    throw DecodingError("rope_scaling", "rope_scaling must contain keys [\"factor\", \"type\"]");
  const StringOrNumber& type = scaling.at("type");
  if (!(type == StringOrNumber(std::string("linear"))) && !(type == StringOrNumber(std::string("dynamic"))))
    throw DecodingError("rope_scaling", "rope_scaling 'type' currently only supports 'linear' or 'dynamic'");
}

// Cache offsets are 64-bit while the rotary call takes an int, so an offset outside that range
// throws instead of wrapping to a wrong position.
int rotaryOffset(int64_t offset) {
  if (offset < INT_MIN || offset > INT_MAX) throw std::out_of_range("rotary offset out of range");
  return int(offset);
}

} // namespace

// Linear scaling compresses positions: factor 2 gives 0.5, so position 10 is rotated as position
// 5. "dynamic" scaling leaves the positions alone and gives 1.
float InternLM2Configuration::ropeScale() const {
  auto factor = scalingFactor(ropeScaling, "linear");
  if (!factor) return 1.0f;
  auto value = factor->asFloat();
  if (!value) throw ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
  return 1.0f / *value;
}

// Controls how fast base() rises past the trained length. A "dynamic" factor is used as it is;
// otherwise the position scale is taken, which is 1 without scaling, so the base still grows for
// long sequences.
float InternLM2Configuration::ropeGrowthFactor() const {
  auto factor = scalingFactor(ropeScaling, "dynamic");
  if (!factor) return ropeScale();
  auto value = factor->asFloat();
  if (!value) throw ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
  return *value;
}

// Keys read without a fallback have to be present; the others take the value given here.
InternLM2Configuration InternLM2Configuration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
  InternLM2Configuration c;
  c.hiddenSize = readInt(j, "hidden_size");
  c.hiddenLayers = readInt(j, "num_hidden_layers");
  c.intermediateSize = readInt(j, "intermediate_size");
  c.attentionHeads = readInt(j, "num_attention_heads");
  c.rmsNormEps = readFloat(j, "rms_norm_eps");
  c.vocabularySize = readInt(j, "vocab_size");
  // The fallback is the head count read above, so the order of these reads matters.
  c.kvHeads = readInt(j, "num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = readInt(j, "max_position_embeddings");
  c.ropeTheta = readFloat(j, "rope_theta", 10000.0f);
  c.ropeTraditional = readBool(j, "rope_traditional", false);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.bias = readBool(j, "bias", true);
  c.hiddenAct = readGatedActivation(j);
  // Has to run in addition to checkLimits: scalingFactor treats an incomplete map or unknown type
  // as no scaling, so checkLimits alone would let such a map through unnoticed.
  if (c.ropeScaling) checkInternLM2RopeScaling(*c.ropeScaling);
  c.checkLimits();
  return c;
}

// The lower bounds come before the divisibility and head-width tests, which divide by the counts.
// Both decode and the model constructor call this.
void InternLM2Configuration::checkLimits() const {
  requireAtLeast(vocabularySize, 1, "vocab_size");
  requireLayerCount(hiddenLayers, "num_hidden_layers");
  requireAtLeast(hiddenSize, 1, "hidden_size");
  requireAtLeast(intermediateSize, 1, "intermediate_size");
  requireAtLeast(attentionHeads, 1, "num_attention_heads");
  requireAtLeast(kvHeads, 1, "num_key_value_heads");
  // The packed projection holds, per key-value head, its query heads, one key and one value.
  if (attentionHeads % kvHeads != 0)
    throw DecodingError("num_key_value_heads", "must divide num_attention_heads");
  // The rotary layer pairs features and raises its base to the power d / (d − 2).
  if (headDim() < 4 || headDim() % 2 != 0)
    throw DecodingError("hidden_size", "hidden_size / num_attention_heads must be an even head width of at least 4");
  requireAtLeast(maxPositionEmbeddings, 1, "max_position_embeddings");
  // A map has a single type, so at most one round finds a factor. Zero has to be refused because
  // ropeScale divides by it, and infinities and NaN would spread into the angles.
  for (const char* kind : {"linear", "dynamic"})
    if (auto factor = scalingFactor(ropeScaling, kind)) {
      auto value = factor->asFloat();
      if (!value) throw DecodingError("rope_scaling", "ropeScaling.factor must be a float");
      if (!std::isfinite(*value) || *value <= 0)
        throw DecodingError("rope_scaling", "ropeScaling.factor must be a positive number");
    }
  // Counts the heads packed into one projection: 32 query heads and 8 key-value heads give 2 * 8 +
  // 32 = 48. The sum is overflow-checked on its own, since a wrapped value could pass the product
  // check that follows.
  int64_t packedHeads = checkedProduct(kvHeads, 2, "num_key_value_heads");
  if (__builtin_add_overflow(packedHeads, attentionHeads, &packedHeads))
    throw DecodingError("num_key_value_heads", "size overflows a 64-bit integer");
  checkedElements({packedHeads, headDim(), hiddenSize}, "num_attention_heads");
  checkedElements({vocabularySize, hiddenSize}, "vocab_size");
  checkedElements({intermediateSize, hiddenSize}, "intermediate_size");
}

// The scaling map is written only when present and the activation only when it is not "silu".
json InternLM2Configuration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["bias"] = bias;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// ---- Rotary layer --------------------------------------------------------------------------

Internlm2DynamicNTKScalingRoPE::Internlm2DynamicNTKScalingRoPE(int dims_, int64_t maxPositions, bool traditional_,
                                                               float base_, float scale_,
                                                               std::optional<float> growthFactor_)
    : dims(dims_), maxPositionEmbeddings(maxPositions), traditional(traditional_), originalBase(checkedRotaryBase(base_)),
      scale(scale_), growthFactor(growthFactor_.value_or(scale_)) {}

// Here n is the total length, cached positions included. Up to maxPositionEmbeddings the base is
// unchanged, and the formula joins on smoothly, as growth is 1 at exactly that length. At twice
// the length a factor of 2 gives 2 * 2 - 1 = 3; with 128 dims the exponent is 128 / 126, which
// takes a base of 10000 to about 30500. Dims of 2 would divide by zero, hence the minimum head
// width in checkLimits.
float Internlm2DynamicNTKScalingRoPE::base(int64_t n) const {
  if (n <= maxPositionEmbeddings) return originalBase;
  float d = float(dims);
  float growth = (growthFactor * float(n)) / float(maxPositionEmbeddings) - (growthFactor - 1.0f);
  return originalBase * std::pow(growth, d / (d - 2.0f));
}

// The second-last axis is the sequence, so 5 new tokens at offset 30 use the base for length 35.
Array Internlm2DynamicNTKScalingRoPE::operator()(const Array& x, int offset) const {
  return tensor::fast::rope(x, dims, traditional, base(x.shape(-2) + offset), scale, offset);
}

// Takes offsets that may differ per batch row. The values are read out to the host because the
// base is computed from them here.
Array Internlm2DynamicNTKScalingRoPE::operator()(const Array& x, const Array& offset) const {
  auto offsets = tensor::asType(offset, tensor::int64).toVector<int64_t>();
  // A single offset applies to the whole batch, whatever its size, and takes the scalar path.
  if (offsets.size() == 1) return (*this)(x, rotaryOffset(offsets[0]));
  if (int64_t(offsets.size()) != x.shape(0))
    throw std::invalid_argument("Internlm2DynamicNTKScalingRoPE: one offset per batch row expected");
  // One base for the whole batch, from its longest row.
  const int64_t longest = offsets.empty() ? 0 : *std::max_element(offsets.begin(), offsets.end());
  // Offsets 3 and 10 with 4 new tokens rotate both rows with the base for length 14, yet each row
  // keeps its own starting position. Each offset is range-checked before it is narrowed.
  std::vector<int32_t> rows;
  for (int64_t o : offsets) rows.push_back(rotaryOffset(o));
  return tensor::fast::rope(x, dims, traditional, base(x.shape(-2) + longest), scale,
                            Array(rows, {int64_t(rows.size())}));
}

// Without a cache the sequence starts at position 0. Otherwise the cache reports either one offset
// for the batch or an array of them, and the matching overload is called.
Array Internlm2DynamicNTKScalingRoPE::operator()(const Array& x, const KVCache* cache) const {
  if (!cache) return (*this)(x, 0);
  const RoPEOffset offset = cache->ropeOffset();
  if (offset.isScalar()) return (*this)(x, rotaryOffset(std::get<int64_t>(offset.value)));
  return (*this)(x, std::get<Array>(offset.value));
}

// ---- Modules -------------------------------------------------------------------------------

Internlm2Attention::Internlm2Attention(const InternLM2Configuration& args)
    : heads(args.attentionHeads), kvHeads(args.kvHeads), kvGroups(args.attentionHeads / args.kvHeads),
      headDim(args.headDim()) {
  scale = std::pow(float(headDim), -0.5f);
  // With 32 heads, 8 key-value heads and a head width of 128 the packed output is (32 + 16) * 128
  // = 6144 features wide.
  wqkv = std::make_shared<tn::Linear>(args.hiddenSize, (heads + 2 * kvHeads) * headDim, args.bias);
  wo = std::make_shared<tn::Linear>(heads * headDim, args.hiddenSize, args.bias);
  registerModule("wqkv", wqkv);
  registerModule("wo", wo);
  rope = std::make_shared<Internlm2DynamicNTKScalingRoPE>(int(headDim), args.maxPositionEmbeddings,
                                                          args.ropeTraditional, args.ropeTheta, args.ropeScale(),
                                                          args.ropeGrowthFactor());
}

// Splits the packed projection, rotates queries and keys, attends and merges the heads again;
// input and output are both [B, L, hiddenSize].
Array Internlm2Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  int64_t b = x.shape(0), l = x.shape(1);
  // Per key-value head: kvGroups query heads, then its key, then its value.
  Array y = tensor::reshape((*wqkv)(x), {b, l, kvHeads, kvGroups + 2, headDim});
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  // With 32 heads over 8 key-value heads, slots 0 to 3 of the fourth axis are queries, slot 4 is
  // the key and slot 5 the value. Flattening keeps the queries of a group adjacent, so query head
  // 5 is slot 1 of key-value head 1.
  Array queries = heads4(tensor::slice(y, 3, 0, kvGroups), heads);
  Array keys = heads4(tensor::slice(y, 3, kvGroups, kvGroups + 1), kvHeads);
  Array values = heads4(tensor::slice(y, 3, kvGroups + 1, kvGroups + 2), kvHeads);
  // Both rotations read their offset from the cache, so they come before the cache is handed to
  // the attention step; values carry no position and are not rotated.
  queries = (*rope)(queries, cache);
  keys = (*rope)(keys, cache);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  // Sequence and head axes are swapped back before merging, so that each position gathers its own
  // heads.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, heads * headDim});
  return (*wo)(out);
}

// The three projections have no bias even when the configuration's "bias" is on; that switch
// reaches only the attention projections.
Internlm2MLP::Internlm2MLP(int64_t dim, int64_t hiddenDim) {
  w1 = std::make_shared<tn::Linear>(dim, hiddenDim, false);
  w2 = std::make_shared<tn::Linear>(hiddenDim, dim, false);
  w3 = std::make_shared<tn::Linear>(dim, hiddenDim, false);
  registerModule("w1", w1);
  registerModule("w2", w2);
  registerModule("w3", w3);
}

// The activated w1 output gates the w3 output elementwise, and w2 maps the product back to the
// model width. An unset activation means silu.
Array Internlm2MLP::operator()(const Array& x) const {
  Array gate = (*w1)(x);
  return (*w2)(tensor::multiply(activation ? activation(gate) : tn::silu(gate), (*w3)(x)));
}

Internlm2TransformerBlock::Internlm2TransformerBlock(const InternLM2Configuration& args) {
  attention = std::make_shared<Internlm2Attention>(args);
  feedForward = std::make_shared<Internlm2MLP>(args.hiddenSize, args.intermediateSize);
  feedForward->activation = decoderconfig::gatedActivation(args.hiddenAct);
  attentionNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  ffnNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("attention", attention);
  registerModule("feed_forward", feedForward);
  registerModule("attention_norm", attentionNorm);
  registerModule("ffn_norm", ffnNorm);
}

// The norms apply to the branch inputs only, so x itself passes through both sums unnormalised.
// The feed-forward branch reads h, which already includes attention.
Array Internlm2TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*attentionNorm)(x), mask, cache));
  return tensor::add(h, (*feedForward)((*ffnNorm)(h)));
}

InternLM2ModelInner::InternLM2ModelInner(const InternLM2Configuration& args) {
  tokEmbeddings = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Internlm2TransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("tok_embeddings", tokEmbeddings);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

// The final norm is applied here once, after the last block, so callers get states ready for the
// output projection.
Array InternLM2ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*tokEmbeddings)(ids);
  return (*norm)(decoderconfig::runDecoderBlocks(h, layers, cache, "InternLM2Model"));
}

namespace {
// Hands back its argument so that the check runs in the first initialiser, before the layer count
// is cast to size_t and before modules are allocated.
const InternLM2Configuration& checkedInternLM2(const InternLM2Configuration& c) {
  c.checkLimits();
  return c;
}
} // namespace

InternLM2Model::InternLM2Model(const InternLM2Configuration& c)
    : vocabularySize(checkedInternLM2(c).vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads),
      tieWordEmbeddings(c.tieWordEmbeddings) {
  model = std::make_shared<InternLM2ModelInner>(c);
  registerModule("model", model);
  // A null output is what makes the call operator project through the token embedding.
  if (!c.tieWordEmbeddings) output = std::make_shared<tn::Linear>(c.hiddenSize, c.vocabularySize, false);
  registerModule("output", output);
}

Array InternLM2Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return output ? (*output)(h) : model->tokEmbeddings->asLinear(h);
}

// The stored rotary frequencies are dropped because the rotary layer derives its angles from the
// base and holds no such weight. The head is matched as "output" or by the prefix "output.", so a
// key that merely begins with the same letters, such as "output_norm.weight", stays. Without
// tying, the head weights are kept.
tn::ArrayMap InternLM2Model::sanitize(tn::ArrayMap weights) const {
  std::erase_if(weights, [&](const auto& entry) {
    const std::string& key = entry.first;
    if (key.find("attention.rope.inv_freq") != std::string::npos) return true;
    // A tied checkpoint may still ship its output head; the model has none to load it into.
    return tieWordEmbeddings && (key == "output" || key.rfind("output.", 0) == 0);
  });
  return weights;
}

// Adds a batch axis to a flat token list, so [L] becomes [1, L], and turns an empty cache list
// into null for an uncached pass.
LMOutput InternLM2Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
