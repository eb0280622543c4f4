#include "PellucorLLM/Models/PositionScaledAttention.h"

#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

PositionScaledAttention::PositionScaledAttention(const PositionScaledAttentionShape& s)
    : nHeads(s.heads), nKVHeads(s.kvHeads), headDim(s.headWidth), rope(s.rope) {
  scale = std::pow(float(headDim), -0.5f);
  wq = std::make_shared<tn::Linear>(s.hiddenSize, nHeads * headDim, s.bias);
  wk = std::make_shared<tn::Linear>(s.hiddenSize, nKVHeads * headDim, s.bias);
  wv = std::make_shared<tn::Linear>(s.hiddenSize, nKVHeads * headDim, s.bias);
  wo = std::make_shared<tn::Linear>(nHeads * headDim, s.hiddenSize, s.bias);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
}

Array PositionScaledAttention::operator()(const Array& x, const Array& queryScale, const MaskMode& mask,
                                          KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  auto heads = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  Array queries = heads((*wq)(x), nHeads);
  Array keys = heads(tn::applyKept(x, *wk), nKVHeads);
  Array values = heads(tn::applyKept(x, *wv), nKVHeads);
  queries = tensor::multiply(applyRotaryPosition(*rope, queries, cache), queryScale);
  keys = applyRotaryPosition(*rope, keys, cache);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

Array positionQueryScale(int64_t start, int64_t stop, float beta, int64_t period) {
  std::vector<float> scale(size_t(std::max<int64_t>(stop - start, 0)));
  const float p = float(std::max<int64_t>(period, 1));
  for (size_t i = 0; i < scale.size(); ++i)
    scale[i] = 1.0f + beta * std::log(1.0f + std::floor(float(start + int64_t(i)) / p));
  return Array(scale, {int64_t(scale.size()), 1});
}

} // namespace pellucor
