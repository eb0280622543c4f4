/*
 * Runs a Qwen-VL text decoder over token ids or ready-made embeddings and computes the
 * three-stream positions its rotary attention needs. getRopeIndex lays out positions for a prompt
 * with images or video and returns a delta per row; later calls to LanguageModel rebuild positions
 * from that delta and the cache offset. Positions then pass unchanged through Decoder and
 * DecoderLayer to Attention, which uses its ordinary rotary embedding when there are none.
 * LMOutputState carries the delta between calls, while stored position ids serve a single call.
 */
#include "PellucorVLM/Models/QwenVLLanguage.h"
#include "PellucorCommon/Models/RoPE.h"

#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pellucor::qwenvl {

using tensor::Array;
namespace tn = tensor::nn;

// Head width is the integer quotient of hidden size and head count. Queries, keys and values have
// a bias, the output projection has none, and fewer key/value heads than query heads are allowed.
Attention::Attention(const LanguageSettings& s)
    : heads(s.attentionHeads), kvHeads(s.kvHeads), headDim(s.hiddenSize / s.attentionHeads),
      mropeSectionRaw(s.mropeSection) {
  scale = std::pow(float(headDim), -0.5f);
  wq = std::make_shared<tn::Linear>(s.hiddenSize, heads * headDim, true);
  wk = std::make_shared<tn::Linear>(s.hiddenSize, kvHeads * headDim, true);
  wv = std::make_shared<tn::Linear>(s.hiddenSize, kvHeads * headDim, true);
  wo = std::make_shared<tn::Linear>(heads * headDim, s.hiddenSize, false);
  std::vector<float> freq;
  // One inverse frequency per pair of channels: a head width of 8 with base 10000 gives 1, 0.1,
  // 0.01 and 0.001.
  for (std::int64_t e = 0; e < headDim; e += 2)
    freq.push_back(1.0f / std::pow(checkedRotaryBase(s.ropeTheta), float(e) / float(headDim)));
  invFreq = Array(freq, {std::int64_t(freq.size())}, tensor::float32);
  // Used only when no position ids arrive; it shares the width and base of invFreq.
  rotaryEmbedding = initializeRope(int(headDim), s.ropeTheta, s.ropeTraditional, std::nullopt, std::nullopt);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
}

// Builds the rotation angles by letting each section of the frequency axis follow one position
// stream. Angles are computed in float32 and only the cosine and sine are cast to the caller's
// type, since a narrower type would round large positions.
std::pair<Array, Array> Attention::mropeCosSin(const Array& positionIds, tensor::Dtype dtype) const {
  // [3, B, L, 1] × [headDim / 2] → [3, B, L, headDim / 2]
  Array pos = tensor::expandDims(tensor::asType(positionIds, tensor::float32), 3);
  Array freqs = tensor::multiply(pos, invFreq);
  const int last = 3;
  std::vector<Array> pieces;
  std::int64_t start = 0;
  const std::int64_t half = invFreq.shape(0);
  // With sections 16, 24, 24 and 64 frequencies, stream 0 fills 0 to 16, stream 1 fills 16 to 40
  // and stream 2 fills 40 to 64. Sections past the third reuse stream 2, and a section that
  // overruns the width is cut at half.
  for (size_t i = 0; i < mropeSectionRaw.size() && start < half; ++i) {
    const std::int64_t end = std::min(half, start + mropeSectionRaw[i]);
    const std::int64_t stream = std::int64_t(std::min<size_t>(i, 2));
    pieces.push_back(tensor::slice(tensor::squeeze(tensor::slice(freqs, 0, stream, stream + 1), 0), last - 1, start, end));
    start = end;
  }
  // Frequencies the sections leave uncovered follow stream 0, so an empty section list makes all
  // of them do so.
  if (start < half) pieces.push_back(tensor::slice(tensor::squeeze(tensor::slice(freqs, 0, 0, 1), 0), last - 1, start, half));
  Array f = pieces.size() == 1 ? pieces[0] : tensor::concatenate(pieces, -1);
  // The angles are repeated to span the full head width, because rotateHalf pairs a channel with
  // the one half a width away.
  Array emb = tensor::concatenate({f, f}, -1);
  return {tensor::asType(tensor::cos(emb), dtype), tensor::asType(tensor::sin(emb), dtype)};
}

Array Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache,
                            const std::optional<Array>& positionIds) const {
  const std::int64_t b = x.shape(0), l = x.shape(1);
  auto heads4 = [&](const Array& a, std::int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  Array q = heads4((*wq)(x), heads);
  Array k = heads4(tn::applyKept(x, *wk), kvHeads);
  Array v = heads4(tn::applyKept(x, *wv), kvHeads);
  // Explicit ids must already include the cached length, since this branch never consults the
  // cache for an offset.
  if (positionIds) {
    auto [cos, sin] = mropeCosSin(*positionIds, x.dtype());
    // Inserts a head axis, giving [B, 1, L, headDim], so the same angles broadcast over query and
    // key heads alike.
    cos = tensor::expandDims(cos, 1);
    sin = tensor::expandDims(sin, 1);
    q = tensor::add(tensor::multiply(q, cos), tensor::multiply(QwenVL::rotateHalf(q), sin));
    k = tensor::add(tensor::multiply(k, cos), tensor::multiply(QwenVL::rotateHalf(k), sin));
  } else {
    q = applyRotaryPosition(*rotaryEmbedding, q, cache);
    k = applyRotaryPosition(*rotaryEmbedding, k, cache);
  }
  // Rotation has to come before this call, because the cache stores keys as they are passed in and
  // they are not rotated again on later steps.
  Array out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, heads * headDim});
  return (*wo)(out);
}

MLP::MLP(std::int64_t dimensions, std::int64_t hiddenDimensions, PixtralVision::FeedForward::Activation activation)
    : activation(activation) {
  gate = std::make_shared<tn::Linear>(dimensions, hiddenDimensions, false);
  down = std::make_shared<tn::Linear>(hiddenDimensions, dimensions, false);
  up = std::make_shared<tn::Linear>(dimensions, hiddenDimensions, false);
  registerModule("gate_proj", gate);
  registerModule("down_proj", down);
  registerModule("up_proj", up);
}

// Gated feed-forward: the activated gate scales the up projection elementwise before the result is
// projected back to the model width.
Array MLP::operator()(const Array& x) const {
  return tn::applyDown(tensor::multiply(PixtralVision::FeedForward::apply(activation, (*gate)(x)), (*up)(x)), *down);
}

DecoderLayer::DecoderLayer(const LanguageSettings& s) {
  attention = std::make_shared<Attention>(s);
  mlp = std::make_shared<MLP>(s.hiddenSize, s.intermediateSize, s.activation);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(s.hiddenSize, s.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(s.hiddenSize, s.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// Each sublayer normalizes its input and adds its output to the unnormalized stream; the second
// one reads the sum left by attention.
Array DecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache,
                               const std::optional<Array>& positionIds) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache, positionIds));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Decoder::Decoder(const LanguageSettings& s) {
  embedTokens = std::make_shared<tn::Embedding>(s.vocabularySize, s.hiddenSize);
  for (std::int64_t i = 0; i < s.hiddenLayers; ++i) layers.push_back(std::make_shared<DecoderLayer>(s));
  norm = std::make_shared<tn::RMSNorm>(s.hiddenSize, s.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array Decoder::operator()(const std::optional<Array>& ids, const std::vector<KVCachePtr>* caches,
                          const std::optional<Array>& embeddings, const std::optional<Array>& positionIds) const {
  if (!ids && !embeddings) throw std::logic_error("one of inputs or inputEmbedding must be non-nil");
  // Embeddings win when both inputs are given, which lets a caller pass merged image features
  // alongside the ids.
  Array h = embeddings ? *embeddings : (*embedTokens)(*ids);
  caches = decoderconfig::checkedCaches(caches, layers.size(), "Qwen-VL language model");
  // One mask serves all layers and is built before the loop, while the caches still describe the
  // state before this call.
  MaskMode mask = createAttentionMask(h, caches, false);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, decoderconfig::layerCache(caches, i), positionIds);
  return (*norm)(h);
}

LanguageModel::LanguageModel(const LanguageSettings& s, std::string prefix)
    : kvHeads(size_t(s.hiddenLayers), s.kvHeads), statePrefix(std::move(prefix)) {
  model = std::make_shared<Decoder>(s);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, and the forward pass projects through the embedding
  // table instead.
  if (!s.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(s.hiddenSize, s.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

// Picks positions in order: the argument, the ids stored in the state, then ids rebuilt from the
// delta. If none apply, attention falls back to its ordinary rotary embedding.
LanguageModel::Output LanguageModel::operator()(const std::optional<Array>& ids, const std::vector<KVCachePtr>* caches,
                                                std::optional<LMOutputState> given,
                                                const std::optional<Array>& embeddings,
                                                std::optional<Array> positionIds) const {
  LMOutputState state = given ? std::move(*given) : LMOutputState();
  const LMOutputKey<Array> positionsKey(positionIdsKey()), deltasKey(ropeDeltasKey());
  if (!positionIds) positionIds = state.get(positionsKey);
  // Removed even when the argument won: the ids fit this call's tokens only and would be wrong for
  // the next step. The delta stays in the state.
  if (state.contains(positionsKey.id)) state.remove(positionsKey.id);
  if (!positionIds && caches && (ids || embeddings)) {
    if (auto deltas = state.get(deltasKey)) {
      const Array& shapeSource = ids ? *ids : *embeddings;
      const std::int64_t b = shapeSource.shape(0), l = shapeSource.shape(1);
      // The last layer's cache supplies the offset, so it must be read before the decoder runs and
      // appends to it.
      const std::int64_t offset = caches->empty() || !caches->back() ? 0 : caches->back()->offset();
      const std::vector<std::int64_t> rd = tensor::asType(*deltas, tensor::int64).toVector<std::int64_t>();
      if (!rd.empty()) {
        std::vector<std::int32_t> pos(size_t(b * l));
        for (std::int64_t s = 0; s < b; ++s) {
          // A single delta is shared by the whole batch; with several, rows beyond the last entry
          // reuse it.
          const std::int64_t delta = rd.size() == 1 ? rd[0] : rd[size_t(std::min<std::int64_t>(s, std::int64_t(rd.size()) - 1))];
          // With 7 cached tokens and a delta of -2, the next token gets position 0 + 7 - 2 = 5.
          for (std::int64_t j = 0; j < l; ++j) pos[size_t(s * l + j)] = std::int32_t(j + offset + delta);
        }
        Array one(pos, {1, b, l}, tensor::int32);
        // Continuation tokens are treated as text, for which the three streams are equal.
        positionIds = tensor::concatenate({one, one, one}, 0);
      }
    }
  }
  Array h = (*model)(ids, caches, embeddings, positionIds);
  Array logits = lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
  return Output{logits, std::move(state)};
}

std::pair<Array, Array> getRopeIndex(const Array& inputIds, const std::optional<std::vector<THW>>& imageGridTHW,
                                     const std::optional<std::vector<THW>>& videoGridTHW, std::int64_t m,
                                     std::int64_t imageTokenId, std::int64_t videoTokenId,
                                     const std::optional<Array>& attentionMask, std::int64_t positionOffset,
                                     const std::vector<double>& videoTimeIntervals) {
  const std::int64_t b = inputIds.ndim() >= 2 ? inputIds.shape(0) : 1;
  const std::int64_t l = inputIds.ndim() >= 2 ? inputIds.shape(1) : (inputIds.ndim() == 1 ? inputIds.shape(0) : 0);
  // Without any grid the positions simply count up from the offset in all three streams, and the
  // delta is the offset itself. The attention mask and merge size are not looked at here.
  if (inputIds.ndim() == 0 || (!imageGridTHW && !videoGridTHW)) {
    std::vector<std::int32_t> pos(size_t(3 * b * l));
    for (std::int64_t s = 0; s < 3 * b; ++s)
      for (std::int64_t j = 0; j < l; ++j) pos[size_t(s * l + j)] = std::int32_t(j + positionOffset);
    return {Array(pos, {3, b, l}, tensor::int32),
            Array(std::vector<std::int32_t>(size_t(b), std::int32_t(positionOffset)), {b}, tensor::int32)};
  }
  if (m < 1) throw VLMError::processing("The spatial merge size must be positive.");
  const std::vector<std::int64_t> ids = tensor::asType(inputIds, tensor::int64).toVector<std::int64_t>();
  std::vector<std::int64_t> mask(size_t(b * l), 1);
  if (attentionMask) {
    mask = tensor::asType(*attentionMask, tensor::int64).toVector<std::int64_t>();
    if (std::int64_t(mask.size()) != b * l) throw VLMError::processing("The attention mask does not match the tokens.");
  }
  std::vector<std::int32_t> positions(size_t(3 * b * l), 1);
  std::vector<std::int32_t> deltas(size_t(b), 0);
  for (std::int64_t s = 0; s < b; ++s) {
    std::vector<std::int64_t> row(static_cast<size_t>(l));
    // Masked tokens are passed on as id 0, so a placeholder id under the mask is not mistaken for
    // media, yet the row keeps its length and indices stay aligned.
    for (std::int64_t j = 0; j < l; ++j) row[size_t(j)] = mask[size_t(s * l + j)] == 1 ? ids[size_t(s * l + j)] : 0;
    const auto streams =
        QwenVL::multimodalPositionStreams(row, imageGridTHW, videoGridTHW, m, imageTokenId, videoTokenId, videoTimeIntervals);
    std::int64_t maximum = std::numeric_limits<std::int64_t>::min();
    for (std::int64_t a = 0; a < 3; ++a)
      for (std::int64_t j = 0; j < l; ++j) {
        const std::int64_t value = streams[size_t(a)][size_t(j)] + positionOffset;
        // The maximum includes masked slots, while their output keeps the fill value 1. The flat
        // index follows the [3, b, l] layout: stream, then row, then token.
        maximum = std::max(maximum, value);
        if (mask[size_t(s * l + j)] == 1) positions[size_t((a * b + s) * l + j)] = std::int32_t(value);
      }
    // Media tokens share positions, so the largest one can trail the token count: a maximum of 4
    // over 7 tokens gives 4 + 1 - 7 = -2. An empty row keeps delta 0, as its maximum was never
    // set.
    if (l > 0) deltas[size_t(s)] = std::int32_t(maximum + 1 - l);
  }
  return {Array(positions, {3, b, l}, tensor::int32), Array(deltas, {b}, tensor::int32)};
}

} // namespace pellucor::qwenvl
