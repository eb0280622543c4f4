#pragma once
// Low-rank adapter layers standing in a module tree in place of a linear or quantized linear
// layer. LoRA adds scale·(dropout(x)·A)·B to the base output; DoRA adds the same correction and
// then rescales each output row to a learned magnitude. The base tensors are shared with the
// layer the adapter was built from, never copied. Keys: the base's, then "lora_a" [in, rank],
// "lora_b" [rank, out] and, for DoRA, "m" [out].
#include "PellucorCommon/Adapters/LoRA/LoRALayer.h"
#include "Tensor/nn/Layers.h"

namespace pellucor {

/// The adapter state every class holds (scale, dropout, switch, A, B).
struct LoRAState {
  float scale = 1.0f;
  std::shared_ptr<tensor::nn::Dropout> dropout;
  bool enabled = true;
  tensor::Array loraA;
  tensor::Array loraB;
};

class LoRALinear : public tensor::nn::Linear, public LoRALayer {
public:
  /// `base` must be exactly a Linear (a programmer error otherwise).
  LoRALinear(int64_t inputDims, int64_t outputDims, int64_t rank, float scale, float dropout,
             const tensor::nn::Linear& base);
  LoRALinear(int64_t inputDims, int64_t outputDims, int64_t rank, float scale,
             const tensor::nn::Linear& base)
      : LoRALinear(inputDims, outputDims, rank, scale, 0.0f, base) {}
  const char* kind() const override { return "LoRALinear"; }

  /// A LoRA layer over `layer` (quantized: QLoRALinear), or nullptr when the layer is not
  /// adaptable; the new layer takes over the layer's training flag.
  static std::shared_ptr<tensor::nn::Module> adapter(const std::shared_ptr<tensor::nn::Module>& layer,
                                                     int64_t rank, float scale, float dropout = 0.0f);
  /// As adapter(); a layer that is not adaptable is a programmer error.
  static std::shared_ptr<tensor::nn::Module> from(const std::shared_ptr<tensor::nn::Module>& layer,
                                                  int64_t rank = 8, float scale = 20.0f, float dropout = 0.0f);

  tensor::Array operator()(const tensor::Array& x) const override;
  tensor::nn::ModulePtr fused() const override;
  bool loraEnabled() const override { return lora.enabled; }
  void setLoRAEnabled(bool enabled) override { lora.enabled = enabled; }
  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;

  LoRAState lora;
};

class QLoRALinear : public tensor::nn::QuantizedLinear, public LoRALayer {
public:
  /// `base` must be exactly a QuantizedLinear.
  QLoRALinear(int64_t inputDims, int64_t outputDims, int64_t rank, float scale, float dropout,
              const tensor::nn::QuantizedLinear& base);
  const char* kind() const override { return "QLoRALinear"; }
  static std::shared_ptr<tensor::nn::Module> from(const std::shared_ptr<tensor::nn::Module>& layer,
                                                  int64_t rank = 8, float scale = 20.0f, float dropout = 0.0f) {
    return LoRALinear::from(layer, rank, scale, dropout);
  }

  tensor::Array operator()(const tensor::Array& x) const override;
  tensor::nn::ModulePtr fused() const override;
  bool loraEnabled() const override { return lora.enabled; }
  void setLoRAEnabled(bool enabled) override { lora.enabled = enabled; }
  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;

  LoRAState lora;
};

class DoRALinear : public tensor::nn::Linear, public LoRALayer {
public:
  /// `base` must be exactly a Linear.
  DoRALinear(const tensor::nn::Linear& base, int64_t rank, float scale, float dropout = 0.0f);
  const char* kind() const override { return "DoRALinear"; }

  /// A DoRA layer over `layer` (quantized: QDoRALinear), or nullptr when not adaptable.
  static std::shared_ptr<tensor::nn::Module> adapter(const std::shared_ptr<tensor::nn::Module>& layer,
                                                     int64_t rank, float scale, float dropout = 0.0f);
  /// As adapter(); a layer that is not adaptable is a programmer error.
  static std::shared_ptr<tensor::nn::Module> from(const std::shared_ptr<tensor::nn::Module>& layer,
                                                  int64_t rank = 8, float scale = 20.0f, float dropout = 0.0f);

  tensor::Array operator()(const tensor::Array& x) const override;
  tensor::nn::ModulePtr fused() const override;
  bool loraEnabled() const override { return lora.enabled; }
  void setLoRAEnabled(bool enabled) override { lora.enabled = enabled; }
  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;

  LoRAState lora;
  tensor::Array magnitude; // "m"
};

class QDoRALinear : public tensor::nn::QuantizedLinear, public LoRALayer {
public:
  /// `base` must be exactly a QuantizedLinear.
  QDoRALinear(const tensor::nn::QuantizedLinear& base, int64_t rank, float scale, float dropout = 0.0f);
  const char* kind() const override { return "QDoRALinear"; }

  tensor::Array operator()(const tensor::Array& x) const override;
  tensor::nn::ModulePtr fused() const override;
  bool loraEnabled() const override { return lora.enabled; }
  void setLoRAEnabled(bool enabled) override { lora.enabled = enabled; }
  void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;
  /// The dequantized base weight [out, in] in `dtype` (default: the dequantizer's).
  using QuantizedLinear::dequantizedWeight;
  tensor::Array dequantizedWeight(std::optional<tensor::Dtype> dtype) const;

  LoRAState lora;
  tensor::Array magnitude; // "m"
};

} // namespace pellucor
