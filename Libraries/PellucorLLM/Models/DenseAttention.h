#pragma once
// Grouped-query attention with rotary positions and a per-layer cache, the attention of the
// dense decoders: q/k/v/o projections ("q_proj" .. "o_proj"), optional per-head RMS norms on
// queries and keys ("q_norm", "k_norm") and an optional rotary layer.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <memory>
#include <optional>

namespace pellucor {

struct DenseAttentionShape {
  int64_t hiddenSize = 0;
  int64_t heads = 0;
  int64_t kvHeads = 0;
  int64_t headWidth = 0;
  bool qkvBias = false;
  bool outputBias = false;
  float scale = 1.0f;
  RotaryLayerPtr rope;              // absent: queries and keys are not rotated
  std::optional<float> headNormEps; // present: RMS norms over each query and key head
  // present: mean-subtracting layer norms over each head with a weight of their own per head
  // ([heads, head width], no bias), in 32-bit float (Cohere's "use_qk_norm")
  std::optional<float> headLayerNormEps;
};

/// A layer norm of each head of [..., heads, width] with its own weight [heads, width] and no
/// bias, computed in 32-bit float and returned in the input's dtype (key "weight").
class HeadLayerNorm : public tensor::nn::Module {
public:
  HeadLayerNorm(int64_t heads, int64_t width, float eps);
  const char* kind() const override { return "HeadLayerNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array weight;
  float eps;
};

class DenseAttention : public tensor::nn::Module {
public:
  explicit DenseAttention(const DenseAttentionShape& shape);
  const char* kind() const override { return "DenseAttention"; }
  /// x [B, L, hidden] → [B, L, hidden]; the new keys and values go into `cache` when given.
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;

  int64_t heads, kvHeads;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<HeadLayerNorm> qHeadLayerNorm, kHeadLayerNorm;
  RotaryLayerPtr rope;
};

} // namespace pellucor
