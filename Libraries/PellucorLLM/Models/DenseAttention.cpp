#include "PellucorLLM/Models/DenseAttention.h"

#include "Tensor/Fast.h"

#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "Tensor/Ops.h"

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

DenseAttention::DenseAttention(const DenseAttentionShape& s)
    : heads(s.heads), kvHeads(s.kvHeads), scale(s.scale), rope(s.rope) {
  wq = std::make_shared<tn::Linear>(s.hiddenSize, heads * s.headWidth, s.qkvBias);
  wk = std::make_shared<tn::Linear>(s.hiddenSize, kvHeads * s.headWidth, s.qkvBias);
  wv = std::make_shared<tn::Linear>(s.hiddenSize, kvHeads * s.headWidth, s.qkvBias);
  wo = std::make_shared<tn::Linear>(heads * s.headWidth, s.hiddenSize, s.outputBias);
  if (s.headNormEps) {
    qNorm = std::make_shared<tn::RMSNorm>(s.headWidth, *s.headNormEps);
    kNorm = std::make_shared<tn::RMSNorm>(s.headWidth, *s.headNormEps);
  } else if (s.headLayerNormEps) {
    qHeadLayerNorm = std::make_shared<HeadLayerNorm>(heads, s.headWidth, *s.headLayerNormEps);
    kHeadLayerNorm = std::make_shared<HeadLayerNorm>(kvHeads, s.headWidth, *s.headLayerNormEps);
  }
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  if (qHeadLayerNorm) {
    registerModule("q_norm", qHeadLayerNorm);
    registerModule("k_norm", kHeadLayerNorm);
  } else {
    registerModule("q_norm", qNorm);
    registerModule("k_norm", kNorm);
  }
}

HeadLayerNorm::HeadLayerNorm(int64_t heads, int64_t width, float e) : weight(tensor::ones({heads, width})), eps(e) {
  registerParameter("weight", weight);
}

Array HeadLayerNorm::operator()(const Array& x) const {
  Array n = tensor::fast::layerNorm(x.asType(tensor::float32), std::nullopt, std::nullopt, eps);
  return tensor::multiply(n, weight.asType(tensor::float32)).asType(x.dtype());
}

Array DenseAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // [B, L, H·D] to [B, H, L, D]. At one position (a decode step) swapping the heads and the
  // length-1 axis moves no data: one reshape instead of a reshape and a transpose. The per-head
  // rmsNorm (a row of D each, whatever the axes' order) comes after the swap, right before the
  // rotation, which then takes it in: no operation of its own, for a prompt as for a step.
  auto split = [&](const Array& a, int64_t n, const std::shared_ptr<tn::RMSNorm>& norm,
                   const std::shared_ptr<HeadLayerNorm>& headNorm = nullptr) {
    Array r = tensor::reshape(a, {b, l, n, -1});
    if (headNorm) r = (*headNorm)(r); // its weight follows the heads axis
    r = l == 1 ? tensor::reshape(r, {b, n, 1, -1}) : tensor::transpose(r, {0, 2, 1, 3});
    return norm ? (*norm)(r) : r;
  };
  const std::vector<Array> qkv = tn::applySharedInput(x, {wq.get(), wk.get(), wv.get()}, {false, true, true});
  Array queries = split(qkv[0], heads, qNorm, qHeadLayerNorm);
  Array keys = split(qkv[1], kvHeads, kNorm, kHeadLayerNorm);
  Array values = split(qkv[2], kvHeads, nullptr);
  if (rope) {
    std::optional<RoPEOffset> offset;
    if (cache) offset = cache->ropeOffset();
    queries = applyRotaryPosition(*rope, queries, offset);
    keys = applyRotaryPosition(*rope, keys, offset);
  }
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  out = l == 1 ? tensor::reshape(out, {b, 1, -1}) : tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1});
  return (*wo)(out);
}

} // namespace pellucor
