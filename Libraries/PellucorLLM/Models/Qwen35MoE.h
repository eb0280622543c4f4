#pragma once
// The expert variant of the Qwen 3.5 wrapper ("qwen3_5_moe", "qwen3_8_moe"): published
// checkpoints store each layer's experts fused (one gate-and-up tensor, one down tensor), split
// here into the switch layer's gate, up and down weights.
#include "PellucorLLM/Models/Qwen35.h"

namespace pellucor {

/// The fused experts of layers 0 ..< layerCount under "language_model.model.layers.N.mlp"
/// ("experts.gate_up_proj" split in halves along its second-to-last axis, "experts.down_proj")
/// renamed to the switch layer's gate, up and down weights. Shared with the vision-language model.
tensor::nn::ArrayMap qwen35RestackExperts(tensor::nn::ArrayMap weights, int64_t layerCount);

class Qwen35MoEModel : public Qwen35Model {
public:
  using Qwen35Model::Qwen35Model;
  const char* kind() const override { return "Qwen35MoEModel"; }
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
};

} // namespace pellucor
