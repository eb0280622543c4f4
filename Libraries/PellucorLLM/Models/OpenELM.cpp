/*
 * Builds and runs a decoder whose layers differ in size: head counts and feed-forward widths grow
 * with depth. Decoding derives these per-layer values from two multiplier ramps and a rounding
 * helper, and the layer constructors look them up by layer index. A pass embeds the ids, runs the
 * pre-norm blocks, applies the final norm and projects to logits through a separate head or the
 * embedding matrix.
 */
#include "PellucorLLM/Models/OpenELM.h"

#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

// Rounds v to the nearest multiple of the divisor, with halves going up for positive v. For v =
// 100 and a divisor of 64, (100 + 32) / 64 truncates to 2 and gives 128. The divisor must not be
// zero.
int64_t makeDivisible(float v, int64_t divisor, std::optional<float> minValue) {
  const float d = float(divisor);
  const float n = std::trunc((v + d / 2.0f) / d) * d;
  // Without a minimum the divisor itself is the floor, so a small positive v does not round to a
  // width of 0: 10 with a divisor of 64 gives 64.
  float r = std::max(minValue.value_or(d), n);
  // Rounding down may not lose more than a tenth of v. For v = 90 and a divisor of 64 the nearest
  // multiple is 64, below 81, so the result becomes 128.
  if (r < 0.9f * v) r += d;
  return int64_t(r);
}

namespace {

/// `count` values from `start` to `end` in equal steps (start + i·step in one rounding), each
/// rounded to two decimals. Every layer gets a value: a last step that lands a hair past `end`
/// in float still counts (it rounds to `end`).
std::vector<float> layerMultipliers(float start, float end, int64_t count) {
  std::vector<float> values;
  // A single layer takes the start value; the step below would otherwise divide by zero.
  if (count == 1) return {start};
  const float step = (end - start) / float(count - 1);
  for (int64_t i = 0; i < count; ++i) {
    const float v = std::fma(float(i), step, start);
    // From 0.5 to 4.0 over 8 layers the step is 0.5, giving 0.5, 1.0, 1.5 and so on up to 4.0.
    values.push_back(std::round(v * 100.0f) / 100.0f);
  }
  return values;
}

} // namespace

// For a multiplier of 0.5, a model width of 1280 and a divisor of 256, 640 rounds to 768. This is
// the width after gating; the first projection puts out twice as much.
int64_t OpenElmConfiguration::ffnWidth(size_t layer) const {
  return makeDivisible(ffnMultipliers[layer] * float(modelDim), ffnDimDivisor);
}

OpenElmConfiguration OpenElmConfiguration::decode(const json& j) {
  requireObject(j);
  OpenElmConfiguration c;
  // These six keys are read without a default, unlike the flags at the end.
  c.modelType = readString(j, "model_type");
  c.headDimensions = readInt(j, "head_dim");
  c.numTransformerLayers = readInt(j, "num_transformer_layers");
  c.modelDim = readInt(j, "model_dim");
  c.vocabularySize = readInt(j, "vocab_size");
  c.ffnDimDivisor = readInt(j, "ffn_dim_divisor");
  // Limits before any size is derived: the rounding divides by these, and a corrupt file must
  // not ask for layers or widths that cannot be allocated.
  requireAtLeast(c.headDimensions, 1, "head_dim");
  requireAtLeast(c.numTransformerLayers, 1, "num_transformer_layers");
  requireLayerCount(c.numTransformerLayers, "num_transformer_layers");
  requireAtLeast(c.modelDim, 1, "model_dim");
  requireAtLeast(c.vocabularySize, 1, "vocab_size");
  requireAtLeast(c.ffnDimDivisor, 1, "ffn_dim_divisor");
  // These caps also keep the later integer products and float conversions within a sensible range.
  // A value equal to its cap is accepted.
  if (c.modelDim > (int64_t(1) << 20) || c.headDimensions > (int64_t(1) << 16) || c.ffnDimDivisor > (int64_t(1) << 20))
    throw DecodingError("model_dim", "model sizes beyond what a decoder can be built with");
  // Rotary embedding turns the components of a head in pairs, so an odd width would leave one
  // over.
  if (c.headDimensions % 2 != 0) throw DecodingError("head_dim", "head_dim must be even for rotary positions");
  checkedElements({c.vocabularySize, c.modelDim}, "vocab_size");

  const auto qkv = layerMultipliers(c.qkvMultiplier[0], c.qkvMultiplier[1], c.numTransformerLayers);
  for (float m : qkv) {
    // Rounding to headDimensions * numGqaGroups makes the width divide evenly into heads, and the
    // heads into groups. With a multiplier of 0.5, a model width of 1280, heads of 64 and 4
    // groups, 640 rounds to 768: 12 query heads and 3 key/value heads.
    const int64_t qkvDim = makeDivisible(m * float(c.modelDim), c.headDimensions * c.numGqaGroups);
    const int64_t heads = qkvDim / c.headDimensions;
    c.numQueryHeads.push_back(heads);
    c.kvHeads.push_back(heads / c.numGqaGroups);
  }
  c.ffnMultipliers = layerMultipliers(0.5f, 4.0f, c.numTransformerLayers);
  // Checks the larger, doubled projection of each layer, as the widths vary with depth.
  for (size_t i = 0; i < c.ffnMultipliers.size(); ++i)
    checkedElements({2 * c.ffnWidth(i), c.modelDim}, "ffn_dim_divisor");
  c.ffnWithGlu = readBool(j, "ffn_with_glu", true);
  c.normalizeQkProjections = readBool(j, "normalize_qk_projections", true);
  c.shareInputOutputLayers = readBool(j, "share_input_output_layers", true);
  return c;
}

// An ordered object keeps the keys in the order written here. The per-layer head counts are left
// out, because decode derives them again from the sizes.
nlohmann::ordered_json OpenElmConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_type"] = modelType;
  j["head_dim"] = headDimensions;
  j["num_transformer_layers"] = numTransformerLayers;
  j["model_dim"] = modelDim;
  j["vocab_size"] = vocabularySize;
  j["ffn_dim_divisor"] = ffnDimDivisor;
  j["ffn_multipliers"] = ffnMultipliers;
  j["ffn_with_glu"] = ffnWithGlu;
  j["normalize_qk_projections"] = normalizeQkProjections;
  j["share_input_output_layers"] = shareInputOutputLayers;
  return j;
}

MultiHeadCausalAttention::MultiHeadCausalAttention(const OpenElmConfiguration& args, size_t layerId)
    : scale(std::pow(float(args.headDimensions), -0.5f)), heads(args.numQueryHeads[layerId]),
      headDim(args.headDimensions), kvHeads(args.kvHeads[layerId]) {
  // One projection yields queries, keys and values together. With 12 query heads and 3 key/value
  // heads of width 64 it has (12 + 6) * 64 = 1152 outputs.
  qkvProj = std::make_shared<tn::Linear>(args.modelDim, (heads + 2 * kvHeads) * headDim, false);
  outProj = std::make_shared<tn::Linear>(heads * headDim, args.modelDim, false);
  if (args.normalizeQkProjections) {
    // Sized for one head, so these norms run after the split into heads. When switched off, both
    // pointers stay empty and the forward pass skips them.
    qNorm = std::make_shared<tn::RMSNorm>(headDim, args.rmsNormEps);
    kNorm = std::make_shared<tn::RMSNorm>(headDim, args.rmsNormEps);
  }
  rope = initializeRope(int(headDim), args.ropeTheta, args.ropeTraditional, std::nullopt, std::nullopt);
  registerModule("qkv_proj", qkvProj);
  registerModule("out_proj", outProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

Array MultiHeadCausalAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // Splits into [B, heads + 2 * kvHeads, L, headDim], so that the three parts can be cut along the
  // head axis. Their order, queries then keys then values, is fixed by the weights.
  Array qkv = tensor::transpose(tensor::reshape((*qkvProj)(x), {b, l, heads + 2 * kvHeads, headDim}), {0, 2, 1, 3});
  Array queries = tensor::slice(qkv, 1, 0, heads);
  Array keys = tensor::slice(qkv, 1, heads, heads + kvHeads);
  Array values = tensor::slice(qkv, 1, heads + kvHeads, heads + 2 * kvHeads);
  if (qNorm && kNorm) {
    queries = (*qNorm)(queries);
    keys = (*kNorm)(keys);
  }
  // The offset is read once, before the attention call updates the cache, and used for both
  // rotations. Without a cache it stays empty.
  std::optional<RoPEOffset> offset;
  if (cache) offset = cache->ropeOffset();
  queries = applyRotaryPosition(*rope, queries, offset);
  keys = applyRotaryPosition(*rope, keys, offset);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*outProj)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, heads * headDim}));
}

FeedForwardNetwork::FeedForwardNetwork(const OpenElmConfiguration& args, size_t layerId) {
  const int64_t width = args.ffnWidth(layerId);
  // Twice the width, since the output is split into a gate and the values it multiplies.
  proj1 = std::make_shared<tn::Linear>(args.modelDim, 2 * width, false);
  proj2 = std::make_shared<tn::Linear>(width, args.modelDim, false);
  registerModule("proj_1", proj1);
  registerModule("proj_2", proj2);
}

// The first half of the projection passes through SiLU and scales the second half element by
// element. Swapping the halves would change the result for the same weights.
Array FeedForwardNetwork::operator()(const Array& x) const {
  Array a = (*proj1)(x);
  const int64_t half = a.shape(-1) / 2;
  Array g = tensor::slice(a, a.ndim() - 1, 0, half);
  Array u = tensor::slice(a, a.ndim() - 1, half, 2 * half);
  return (*proj2)(tensor::multiply(tn::silu(g), u));
}

OpenELMTransformerDecoderLayer::OpenELMTransformerDecoderLayer(const OpenElmConfiguration& args, size_t layerId) {
  attn = std::make_shared<MultiHeadCausalAttention>(args, layerId);
  ffn = std::make_shared<FeedForwardNetwork>(args, layerId);
  ffnNorm = std::make_shared<tn::RMSNorm>(args.modelDim, args.rmsNormEps);
  attnNorm = std::make_shared<tn::RMSNorm>(args.modelDim, args.rmsNormEps);
  registerModule("attn", attn);
  registerModule("ffn", ffn);
  registerModule("ffn_norm", ffnNorm);
  registerModule("attn_norm", attnNorm);
}

// Each norm acts on the input of its sublayer, and the sum takes the unnormed value, so the
// residual path runs through the block unchanged.
Array OpenELMTransformerDecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attn)((*attnNorm)(x), mask, cache));
  return tensor::add(h, (*ffn)((*ffnNorm)(h)));
}

OpenELMModelInner::OpenELMModelInner(const OpenElmConfiguration& args) {
  tokenEmbeddings = std::make_shared<tn::Embedding>(args.vocabularySize, args.modelDim);
  // The index is passed down because head counts and feed-forward width are looked up by layer.
  for (size_t i = 0; i < size_t(args.numTransformerLayers); ++i)
    layers.push_back(std::make_shared<OpenELMTransformerDecoderLayer>(args, i));
  norm = std::make_shared<tn::RMSNorm>(args.modelDim, args.rmsNormEps);
  registerModule("token_embeddings", tokenEmbeddings);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array OpenELMModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return (*norm)(runDecoderBlocks((*tokenEmbeddings)(ids), layers, cache, "OpenELMModel"));
}

OpenELMModel::OpenELMModel(OpenElmConfiguration c) : vocabularySize(c.vocabularySize), configuration(std::move(c)) {
  // Reads configuration rather than c, which has been moved from by now.
  transformer = std::make_shared<OpenELMModelInner>(configuration);
  registerModule("transformer", transformer);
  if (!configuration.shareInputOutputLayers)
    lmHead = std::make_shared<tn::Linear>(configuration.modelDim, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array OpenELMModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*transformer)(ids, cache);
  // No separate head means shared input and output layers: the embedding matrix then produces the
  // logits.
  return lmHead ? (*lmHead)(h) : transformer->tokenEmbeddings->asLinear(h);
}

// An empty cache list becomes a null pointer, so the blocks run without caches.
LMOutput OpenELMModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
