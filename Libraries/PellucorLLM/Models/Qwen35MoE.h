#pragma once
// The expert variant of the Qwen 3.5 wrapper ("qwen3_5_moe", "qwen3_8_moe"): published
// checkpoints store each layer's experts fused (one gate-and-up tensor, one down tensor), split
// here into the switch layer's gate, up and down weights.
#include "PellucorLLM/Models/Qwen35.h"

namespace pellucor {

class Qwen35MoEModel : public Qwen35Model {
public:
  using Qwen35Model::Qwen35Model;
  const char* kind() const override { return "Qwen35MoEModel"; }
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
};

} // namespace pellucor
