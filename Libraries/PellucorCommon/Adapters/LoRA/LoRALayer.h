#pragma once
// What every adapter layer offers: folding the adapter into a plain layer, going back to the
// base layer, and switching the adapter on and off.
#include "Tensor/nn/Linear.h"

#include <memory>
#include <optional>

namespace pellucor {

/// Adopted only by modules of the layer set.
class LoRALayer {
public:
  virtual ~LoRALayer() = default;
  /// A new layer with the adapter folded into the weight; this layer is left unchanged.
  virtual tensor::nn::ModulePtr fused() const = 0;
  /// A new base layer without the adapter. Default for linear-family adopters: a quantized
  /// linear layer from the packed tensors as they are, else a plain linear layer.
  virtual tensor::nn::ModulePtr reverted() const;
  virtual bool loraEnabled() const { return true; }
  virtual void setLoRAEnabled(bool enabled) { (void)enabled; }
};

/// The base layer of a linear-family layer, from its own tensors (no re-quantization).
tensor::nn::ModulePtr revertedLinear(const tensor::nn::Linear& layer);

/// What an adapter would wrap: a plain linear layer or a quantized linear layer, of exactly
/// those classes. An adapter layer is first reverted to its base, so adapters never stack.
struct LoRABase {
  enum class Kind { linear, quantized };
  Kind kind;
  std::shared_ptr<tensor::nn::Linear> layer; // the layer to wrap
  /// Nothing for any other class (other linear-family layers are not adaptable).
  static std::optional<LoRABase> from(const std::shared_ptr<tensor::nn::Module>& layer);
};

/// Sets loraEnabled on every adapter layer of the tree.
void setLoRAEnabled(tensor::nn::Module& root, bool enabled);

} // namespace pellucor
