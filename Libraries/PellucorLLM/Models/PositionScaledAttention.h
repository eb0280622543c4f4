#pragma once
// Grouped-query attention whose rotated queries are multiplied by a per-position scale before
// the softmax: the attention of the Mistral 3 decoders (text and vision-language) and of the
// Nemotron Labs diffusion model. Built from plain sizes, so every configuration feeds it alike;
// the scale grows with the logarithm of the position (Llama 4 style) and is 1 below the period.
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "Tensor/nn/Linear.h"

#include <memory>

namespace pellucor {

struct PositionScaledAttentionShape {
  int64_t hiddenSize = 0;
  int64_t heads = 0;
  int64_t kvHeads = 0;
  int64_t headWidth = 0;
  bool bias = false;  // on all four projections
  RotaryLayerPtr rope; // required
};

class PositionScaledAttention : public tensor::nn::Module {
public:
  explicit PositionScaledAttention(const PositionScaledAttentionShape& shape);
  const char* kind() const override { return "PositionScaledAttention"; }
  /// x [B, L, hidden] → [B, L, hidden]. `queryScale` [L, 1] multiplies the rotated queries; the
  /// new keys and values go into `cache` when given, and its offset is the rotary offset.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& queryScale, const MaskMode& mask,
                           KVCache* cache) const;
  int64_t nHeads, nKVHeads, headDim;
  float scale; // softmax scale, headDim^-0.5
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  RotaryLayerPtr rope;
};

/// 1 + β·ln(1 + ⌊p / period⌋) for the positions start … stop − 1, as [stop − start, 1] float32.
/// `period` must be at least 1.
tensor::Array positionQueryScale(int64_t start, int64_t stop, float beta, int64_t period);

} // namespace pellucor
