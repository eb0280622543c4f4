#include "PellucorLLM/Models/DenseAttention.h"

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
  }
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

Array DenseAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // [B, L, H·D] to [B, H, L, D]. At one position (a decode step) swapping the heads and the
  // length-1 axis moves no data: one reshape instead of a reshape and a transpose.
  auto split = [&](const Array& a, int64_t n, const std::shared_ptr<tn::RMSNorm>& norm) {
    Array r = l == 1 ? tensor::reshape(a, {b, n, 1, -1}) : tensor::reshape(a, {b, l, n, -1});
    if (norm) r = (*norm)(r);
    return l == 1 ? r : tensor::transpose(r, {0, 2, 1, 3});
  };
  const std::vector<Array> qkv = tn::applySharedInput(x, {wq.get(), wk.get(), wv.get()});
  Array queries = split(qkv[0], heads, qNorm);
  Array keys = split(qkv[1], kvHeads, kNorm);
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
