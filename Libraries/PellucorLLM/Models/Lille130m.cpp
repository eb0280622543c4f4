/*
 * Builds and runs a small pre-normalised decoder from a configuration whose sizes are checked
 * before any layer is allocated. Ids are embedded, pass through the blocks with their caches, are
 * normalised once more and are projected back through the embedding table. Within a block,
 * attention takes queries, keys and values from one packed projection, and a gated MLP follows.
 * The same limit check runs after decoding and again at model construction, so a configuration
 * filled in by hand meets the same rules.
 */
#include "PellucorLLM/Models/Lille130m.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <algorithm>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

int64_t Lille130mConfiguration::mlpWidth() const {
  // The division truncates and the rounding is to the nearest multiple of 256, so the width can
  // land above or below the 8/3 ratio. For n_embd 640: 5120 / 3 = 1706, 1706 / 256 is about 6.66,
  // which rounds to 7 and gives 1792.
  const int64_t third = checkedProduct(8, hiddenSize, "n_embd") / 3;
  const float blocks = std::round(float(third) / 256.0f); // half away from zero
  const int64_t width = 256 * int64_t(blocks);
  // A small model can round to zero blocks: n_embd 32 gives 85 / 256, about 0.33, hence 0. The
  // floor of 1 keeps the linear layers from having an empty side.
  return std::max<int64_t>(width, 1);
}

Lille130mConfiguration Lille130mConfiguration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
  Lille130mConfiguration c;
  c.modelType = readString(j, "model_type");
  c.blockSize = readInt(j, "block_size");
  c.layerNormEps = readFloat(j, "layer_norm_eps");
  c.hiddenSize = readInt(j, "n_embd");
  c.attentionHeads = readInt(j, "n_head");
  c.kvHeads = readInt(j, "n_kv_heads");
  c.hiddenLayers = readInt(j, "n_layer");
  c.ropeTheta = readFloat(j, "rope_theta");
  c.vocabularySize = readInt(j, "vocab_size");
  c.checkLimits();
  return c;
}

// The order matters. Both head counts are known to be at least 1 before the remainder and
// headDim() divide by them, and the product 8 · n_embd is checked before mlpWidth() is used.
void Lille130mConfiguration::checkLimits() const {
  requireAtLeast(vocabularySize, 1, "vocab_size");
  requireLayerCount(hiddenLayers, "n_layer");
  requireAtLeast(hiddenSize, 1, "n_embd");
  requireAtLeast(attentionHeads, 1, "n_head");
  requireAtLeast(kvHeads, 1, "n_kv_heads");
  if (attentionHeads % kvHeads != 0) throw DecodingError("n_kv_heads", "must divide n_head");
  // Rotary pairs need an even head width.
  if (headDim() < 2 || headDim() % 2 != 0)
    throw DecodingError("n_embd", "n_embd / n_head must be an even head width of at least 2");
  // The MLP width is 256 times a whole number of about 8 · n_embd / 3 / 256.
  checkedElements({8, hiddenSize}, "n_embd");
  // Counts the heads in the packed projection: one query set plus keys and values for each
  // key-value head. With 10 heads and 5 key-value heads that is 2 · 5 + 10 = 20, so at head width
  // 64 the matrix is 1280 by n_embd.
  int64_t packedHeads = checkedProduct(kvHeads, 2, "n_kv_heads");
  if (__builtin_add_overflow(packedHeads, attentionHeads, &packedHeads))
    throw DecodingError("n_kv_heads", "size overflows a 64-bit integer");
  checkedElements({packedHeads, headDim(), hiddenSize}, "n_head");
  checkedElements({vocabularySize, hiddenSize}, "vocab_size");
  checkedElements({mlpWidth(), hiddenSize}, "n_embd");
}

// Writes the same nine keys that decode requires, so the output can be decoded again.
json Lille130mConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["block_size"] = blockSize;
  j["layer_norm_eps"] = layerNormEps;
  j["n_embd"] = hiddenSize;
  j["n_head"] = attentionHeads;
  j["n_kv_heads"] = kvHeads;
  j["n_layer"] = hiddenLayers;
  j["rope_theta"] = ropeTheta;
  j["vocab_size"] = vocabularySize;
  return j;
}

// ---- Modules -------------------------------------------------------------------------------

Lille130mAttention::Lille130mAttention(const Lille130mConfiguration& args)
    : heads(args.attentionHeads), kvHeads(args.kvHeads), headDim(args.headDim()) {
  // One over the square root of the head width, for example 0.125 at width 64; it keeps the dot
  // products from growing with the width.
  scale = std::pow(float(headDim), -0.5f);
  qkvProj = std::make_shared<tn::Linear>(args.hiddenSize, (heads + 2 * kvHeads) * headDim, false);
  outProj = std::make_shared<tn::Linear>(heads * headDim, args.hiddenSize, false);
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.layerNormEps);
  registerModule("qkv_proj", qkvProj);
  registerModule("out_proj", outProj);
  registerModule("norm", norm);
  rope = std::make_shared<StandardRoPE>(int(headDim), true, args.ropeTheta, 1.0f);
}

// Normalises x itself, so the caller passes the raw residual stream and adds the result to it. The
// output has the shape of x, [B, L, n_embd].
Array Lille130mAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  int64_t b = x.shape(0), l = x.shape(1);
  Array y = (*qkvProj)((*norm)(x));
  const int64_t q = heads * headDim, k = kvHeads * headDim;
  // Splits the last axis into n heads and moves them ahead of the positions: [B, L, n·D] to [B, n,
  // L, D].
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  // The slice order is the layout of the trained weight and must stay queries, keys, values. With
  // 10 heads, 5 key-value heads and width 64 the columns are 0–640, 640–960 and 960–1280.
  Array queries = heads4(tensor::slice(y, -1, 0, q), heads);
  Array keys = heads4(tensor::slice(y, -1, q, q + k), kvHeads);
  Array values = heads4(tensor::slice(y, -1, q + k, q + 2 * k), kvHeads);
  // Both rotations must precede the attention call, which updates the cache; queries and keys then
  // see the same cache state and get matching positions.
  queries = applyRotaryPosition(*rope, queries, cache);
  keys = applyRotaryPosition(*rope, keys, cache);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  // Undoes the head split, and q is again the full query width heads · headDim.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, q});
  return (*outProj)(out);
}

Lille130mMLP::Lille130mMLP(const Lille130mConfiguration& args) {
  const int64_t width = args.mlpWidth();
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.layerNormEps);
  gate = std::make_shared<tn::Linear>(args.hiddenSize, width, false);
  up = std::make_shared<tn::Linear>(args.hiddenSize, width, false);
  down = std::make_shared<tn::Linear>(width, args.hiddenSize, false);
  registerModule("norm", norm);
  registerModule("gate_proj", gate);
  registerModule("up_proj", up);
  registerModule("down_proj", down);
}

Array Lille130mMLP::operator()(const Array& x) const {
  Array n = (*norm)(x);
  // The SiLU branch scales the other branch element by element, so both projections must share one
  // width; down returns to the model width.
  return (*down)(tensor::multiply(tn::silu((*gate)(n)), (*up)(n)));
}

Lille130mBlock::Lille130mBlock(const Lille130mConfiguration& args) {
  attention = std::make_shared<Lille130mAttention>(args);
  feedForward = std::make_shared<Lille130mMLP>(args);
  registerModule("attention", attention);
  registerModule("feed_forward", feedForward);
}

Array Lille130mBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  // Each sub-layer normalises its own input; the residual stream itself is never normalised.
  Array h = tensor::add(x, (*attention)(x, mask, cache));
  // The MLP reads h, which already holds the attention result, so the two sub-layers run in
  // sequence and not side by side.
  return tensor::add(h, (*feedForward)(h));
}

Lille130mModelInner::Lille130mModelInner(const Lille130mConfiguration& args) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Lille130mBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.layerNormEps);
  // The registered names form the parameter paths used for loading, and here they differ from the
  // member name; renaming one breaks the match with checkpoint keys.
  registerModule("tok_embeddings", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array Lille130mModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*embedTokens)(ids);
  return (*norm)(decoderconfig::runDecoderBlocks(h, layers, cache, "Lille130mModel"));
}

namespace {
// Returns its argument so the check can sit inside the initializer list, ahead of everything sized
// from the configuration.
const Lille130mConfiguration& checkedLille130m(const Lille130mConfiguration& c) {
  c.checkLimits();
  return c;
}
} // namespace

// vocabularySize is declared first, so the check runs before hiddenLayers is cast to an unsigned
// size. configuration is declared last, so c is moved from after the other members have read it.
Lille130mModel::Lille130mModel(Lille130mConfiguration c)
    : vocabularySize(checkedLille130m(c).vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads),
      configuration(std::move(c)) {
  transformer = std::make_shared<Lille130mModelInner>(configuration);
  registerModule("transformer", transformer);
}

Array Lille130mModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return transformer->embedTokens->asLinear((*transformer)(ids, cache));
}

tn::ArrayMap Lille130mModel::sanitize(tn::ArrayMap weights) const {
  // Matches the text anywhere in the name, so the buffers go whatever layer they sit under.
  std::erase_if(weights, [](const auto& entry) { return entry.first.find("rotary_emb") != std::string::npos; });
  return filterLMHeadWeights(weights, true);
}

LMOutput Lille130mModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A flat [L] prompt gains a batch axis of 1, since attention reads the batch from axis 0 and the
  // length from axis 1.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  // An empty list means no caching, so it is passed on as null and not as a list with no entry for
  // the first block.
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
