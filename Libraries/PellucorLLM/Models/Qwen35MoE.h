#pragma once
// The expert variant of the Qwen 3.5 wrapper ("qwen3_5_moe", "qwen3_8_moe"): published
// checkpoints store each layer's experts fused (one gate-and-up tensor, one down tensor), split
// here into the switch layer's gate, up and down weights; those transformers saves hold one
// tensor per expert, stacked here.
#include "PellucorLLM/Models/Qwen35.h"

namespace pellucor {

/// The experts of layers 0 ..< layerCount under "language_model.model.layers.N.mlp" as the
/// switch layer's gate, up and down weights: the fused tensors of published checkpoints
/// ("experts.gate_up_proj" split in halves along its second-to-last axis, "experts.down_proj"),
/// and the per-expert tensors transformers saves ("experts.E.gate_proj.weight", ...; stacked when
/// all `numExperts` are there). Shared with the vision-language model.
tensor::nn::ArrayMap qwen35RestackExperts(tensor::nn::ArrayMap weights, int64_t layerCount, int64_t numExperts);

class Qwen35MoEModel : public Qwen35Model {
public:
  using Qwen35Model::Qwen35Model;
  const char* kind() const override { return "Qwen35MoEModel"; }
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
};

} // namespace pellucor
