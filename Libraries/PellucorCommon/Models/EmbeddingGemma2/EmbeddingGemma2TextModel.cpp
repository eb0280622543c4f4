/*
 * Runs input embeddings through a stack of bidirectional layers and a final norm. The per-layer
 * inputs are computed once from the untouched embeddings, and two spans, one global and one
 * sliding, are built once and shared by the layers. Each layer picks its span by `isGlobal`, then
 * applies attention, feed-forward and the per-layer gated block in that order. Constructors check
 * size products before allocating and register submodules under the names the weights are
 * addressed by.
 */
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2TextModel.h"

#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
using tensor::nn::Linear;

namespace {

// Overflow here becomes an exception, so an oversized configuration is refused as a load error
// rather than stopping the process. Some callers ignore the result and use only the check.
int64_t product(int64_t a, int64_t b, const char* what) {
  int64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result))
    throw ModelFactoryError::invalidConfiguration(std::string("EmbeddingGemma 2 ") + what + " is too large");
  return result;
}

std::shared_ptr<Linear> linear(int64_t input, int64_t output) { return std::make_shared<Linear>(input, output, false); }

} // namespace

EmbeddingGemma2RMSNorm::EmbeddingGemma2RMSNorm(int64_t dimensions, float eps_)
    : weight(tensor::ones({dimensions}, tensor::float32)), eps(eps_) {
  registerParameter("weight", weight);
}

// The norm runs with a float32 weight, and the result is cast back so that half-precision
// activations are not promoted for the rest of the model.
Array EmbeddingGemma2RMSNorm::operator()(const Array& x) const {
  return tensor::asType(tensor::fast::rmsNorm(x, tensor::asType(weight, tensor::float32), eps), x.dtype());
}

EmbeddingGemma2PLE::EmbeddingGemma2PLE(const EmbeddingGemma2Configuration& config)
    : layerCount(config.hiddenLayers), inputSize(config.perLayerInputSize),
      scale(1.0f / std::sqrt(float(config.hiddenSize))) {
  // One projection produces the inputs of all layers side by side, hence the width of layerCount
  // times inputSize.
  perLayerModelProjection = linear(config.hiddenSize, product(layerCount, inputSize, "per-layer input width"));
  perLayerProjectionNorm = std::make_shared<EmbeddingGemma2RMSNorm>(inputSize, config.rmsNormEps);
  registerModule("per_layer_model_projection", perLayerModelProjection);
  registerModule("per_layer_projection_norm", perLayerProjectionNorm);
}

// The projection is scaled by 1/√hiddenSize, for example 0.0625 at width 256, then split into one
// vector per layer. The norm runs after the split, so each layer's vector is normalised on its
// own.
Array EmbeddingGemma2PLE::operator()(const Array& inputs) const {
  Array p = tensor::multiply((*perLayerModelProjection)(inputs), Array(scale));
  p = tensor::reshape(p, {inputs.shape(0), inputs.shape(1), layerCount, inputSize});
  return (*perLayerProjectionNorm)(p);
}

// Head size, key-value heads and rotary base come from this layer's entry, so projection widths
// can differ between layers. `layer` must be a valid index into `config.attention`; it is not
// checked here.
EmbeddingGemma2Attention::EmbeddingGemma2Attention(const EmbeddingGemma2Configuration& config, int64_t layer)
    : heads(config.attentionHeads), kvHeads(config.attention[size_t(layer)].kvHeads),
      headDim(config.attention[size_t(layer)].headDim), eps(config.rmsNormEps) {
  const int64_t queryWidth = product(heads, headDim, "query width");
  const int64_t kvWidth = product(kvHeads, headDim, "key-value width");
  // RoPE takes its dimension as int, so a larger value must be refused before the cast below.
  if (headDim > std::numeric_limits<int>::max())
    throw ModelFactoryError::invalidConfiguration("EmbeddingGemma 2 head dimension is too large");
  qProj = linear(config.hiddenSize, queryWidth);
  kProj = linear(config.hiddenSize, kvWidth);
  vProj = linear(config.hiddenSize, kvWidth);
  oProj = linear(queryWidth, config.hiddenSize);
  qNorm = std::make_shared<EmbeddingGemma2RMSNorm>(headDim, eps);
  kNorm = std::make_shared<EmbeddingGemma2RMSNorm>(headDim, eps);
  rope = std::make_shared<tensor::nn::RoPE>(int(headDim), false, config.attention[size_t(layer)].ropeBase, 1.0f);
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

Array EmbeddingGemma2Attention::operator()(const Array& x, const EmbeddingGemma2Span& span) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  // Normalising while headDim is the last axis makes the norm act on each head separately.
  Array q = (*qNorm)(tensor::reshape((*qProj)(x), {B, L, heads, headDim}));
  // Heads move in front of positions before the rotation. The offset is 0 because the whole
  // sequence is present in a single pass.
  q = (*rope)(tensor::transpose(q, {0, 2, 1, 3}), 0);
  Array k = (*kNorm)(tensor::reshape((*kProj)(x), {B, L, kvHeads, headDim}));
  k = (*rope)(tensor::transpose(k, {0, 2, 1, 3}), 0);
  Array v = tensor::reshape((*vProj)(x), {B, L, kvHeads, headDim});
  // Values get an RMS norm with no learned weight, and no rotation.
  v = tensor::asType(tensor::fast::rmsNorm(v, std::nullopt, eps), v.dtype());
  v = tensor::transpose(v, {0, 2, 1, 3});
  Array o = span.attention(q, k, v);
  // The -1 resolves to heads × headDim, the input width of oProj.
  return (*oProj)(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

EmbeddingGemma2MLP::EmbeddingGemma2MLP(int64_t hidden, int64_t intermediate) {
  gateProj = linear(hidden, intermediate);
  upProj = linear(hidden, intermediate);
  downProj = linear(intermediate, hidden);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

// The GELU of one projection gates the other elementwise before the result returns to the hidden
// width.
Array EmbeddingGemma2MLP::operator()(const Array& x) const {
  return (*downProj)(tensor::multiply(tensor::nn::geluApprox((*gateProj)(x)), (*upProj)(x)));
}

EmbeddingGemma2PLEBlock::EmbeddingGemma2PLEBlock(const EmbeddingGemma2Configuration& config) {
  perLayerInputGate = linear(config.hiddenSize, config.perLayerInputSize);
  perLayerProjection = linear(config.perLayerInputSize, config.hiddenSize);
  postPerLayerInputNorm = std::make_shared<EmbeddingGemma2RMSNorm>(config.hiddenSize, config.rmsNormEps);
  registerModule("per_layer_input_gate", perLayerInputGate);
  registerModule("per_layer_projection", perLayerProjection);
  registerModule("post_per_layer_input_norm", postPerLayerInputNorm);
}

// The hidden state is projected down to the per-layer width, where its GELU gates this layer's
// input; the product is projected back up, normalised and added to x. `perLayerInput` must
// therefore be [B, L, perLayerInputSize].
Array EmbeddingGemma2PLEBlock::operator()(const Array& x, const Array& perLayerInput) const {
  Array gated = tensor::multiply(tensor::nn::geluApprox((*perLayerInputGate)(x)), perLayerInput);
  return tensor::add(x, (*postPerLayerInputNorm)((*perLayerProjection)(gated)));
}

// The layer scalar starts at one and so has no effect until another value is loaded.
EmbeddingGemma2Layer::EmbeddingGemma2Layer(const EmbeddingGemma2Configuration& config, int64_t layer)
    : layerScalar(tensor::ones({1}, tensor::float32)), isGlobal(config.attention[size_t(layer)].isGlobal) {
  selfAttention = std::make_shared<EmbeddingGemma2Attention>(config, layer);
  mlp = std::make_shared<EmbeddingGemma2MLP>(config.hiddenSize, config.intermediateSize);
  pleBlock = std::make_shared<EmbeddingGemma2PLEBlock>(config);
  auto norm = [&] { return std::make_shared<EmbeddingGemma2RMSNorm>(config.hiddenSize, config.rmsNormEps); };
  inputLayerNorm = norm();
  postAttentionLayerNorm = norm();
  preFeedforwardLayerNorm = norm();
  postFeedforwardLayerNorm = norm();
  registerModule("self_attn", selfAttention);
  registerModule("mlp", mlp);
  registerModule("ple_block", pleBlock);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
  registerParameter("layer_scalar", layerScalar);
}

// Attention and feed-forward are each normalised before and after, with the second norm inside the
// residual branch. The layer scalar multiplies the whole result, the residual path included.
Array EmbeddingGemma2Layer::operator()(const Array& x, const Array& perLayerInput, const EmbeddingGemma2Span& span) const {
  Array h = tensor::add(x, (*postAttentionLayerNorm)((*selfAttention)((*inputLayerNorm)(x), span)));
  h = tensor::add(h, (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(h))));
  h = (*pleBlock)(h, perLayerInput);
  return tensor::multiply(h, tensor::asType(layerScalar, h.dtype()));
}

EmbeddingGemma2TextModel::EmbeddingGemma2TextModel(const EmbeddingGemma2Configuration& config)
    : slidingWindow(config.slidingWindow) {
  // These products are checked only for overflow, before any of the matching tables is allocated.
  product(config.vocabularySize, config.hiddenSize, "embedding table");
  product(config.intermediateSize, config.hiddenSize, "feed-forward width");
  product(config.embeddingDim, config.hiddenSize, "embedding projection");
  embedTokens = std::make_shared<tensor::nn::Embedding>(config.vocabularySize, config.hiddenSize);
  ple = std::make_shared<EmbeddingGemma2PLE>(config);
  // The layer count comes from `config.attention`, while the per-layer inputs are sized by
  // `hiddenLayers`. The two must agree, since the forward pass slices one per-layer input for each
  // layer.
  for (int64_t layer = 0; layer < int64_t(config.attention.size()); ++layer)
    layers.push_back(std::make_shared<EmbeddingGemma2Layer>(config, layer));
  norm = std::make_shared<EmbeddingGemma2RMSNorm>(config.hiddenSize, config.rmsNormEps);
  embeddingProjection = linear(config.hiddenSize, config.embeddingDim);
  registerModule("embed_tokens", embedTokens);
  registerModule("ple", ple);
  registerModules("layers", layers);
  registerModule("norm", norm);
  registerModule("embedding_projection", embeddingProjection);
}

// Compares the query-key pairs of the blocked form, blocks × W × 3W, with the L² of the dense
// form. At window 100, length 1000 costs 300,000 against 1,000,000 and runs windowed; length 250
// costs 90,000 against 62,500 and runs dense with a band mask; length 80 runs dense with the
// global mask. `window` must be at least 1, as it is the divisor.
EmbeddingGemma2Span EmbeddingGemma2TextModel::slidingSpan(int64_t length, int64_t window, int64_t batch,
                                                          const std::optional<Array>& attentionMask,
                                                          const std::optional<Array>& globalMask) {
  auto overflow = [] { return std::length_error("The input is too long for the embedding model's attention."); };
  int64_t blocks = 0, cost = 0, square = 0;
  if (__builtin_add_overflow(length, window - 1, &blocks)) throw overflow();
  blocks /= window;
  if (__builtin_mul_overflow(blocks, window, &cost) || __builtin_mul_overflow(cost, window, &cost) ||
      __builtin_mul_overflow(cost, int64_t(3), &cost) || __builtin_mul_overflow(length, length, &square))
    throw overflow();
  if (cost < square) return EmbeddingGemma2Span::windowed(window, attentionMask);
  // The largest distance in a sequence is length - 1, so a window that reaches it covers every
  // pair and the band pattern is not needed.
  if (window < length - 1)
    return EmbeddingGemma2Span::dense(EmbeddingGemma2Masks::combine(EmbeddingGemma2Masks::slidingWindowPattern(length, window),
                                                                    batch, length, attentionMask));
  return EmbeddingGemma2Span::dense(globalMask);
}

Array EmbeddingGemma2TextModel::operator()(const Array& inputs, const std::optional<Array>& attentionMask) const {
  Array x = inputs;
  // This must come before the loop, because the per-layer inputs derive from the input embeddings
  // and x is overwritten by each layer.
  const Array perLayer = (*ple)(x);
  const int64_t B = x.shape(0), L = x.shape(1);
  const std::optional<Array> global = EmbeddingGemma2Masks::bidirectional(B, L, attentionMask);
  const EmbeddingGemma2Span sliding = slidingSpan(L, slidingWindow, B, attentionMask, global);
  const EmbeddingGemma2Span dense = EmbeddingGemma2Span::dense(global);
  for (size_t l = 0; l < layers.size(); ++l) {
    // Takes layer l's slice as [B, L, 1, P] and drops the singleton axis.
    Array e = tensor::squeeze(tensor::slice(perLayer, 2, int64_t(l), int64_t(l) + 1), 2);
    x = (*layers[l])(x, e, layers[l]->isGlobal ? dense : sliding);
  }
  return (*norm)(x);
}

} // namespace pellucor
