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
  RotaryLayerPtr rope;
};

} // namespace pellucor
