#pragma once
// An adapter in memory: its configuration and its tensors by parameter path from the model
// root. It loads itself into a model (fresh adapter layers, then the tensors), fuses itself into
// the weights, or takes the adapter layers out again. Two directory formats are read: the
// system's own ("adapter_config.json" + "adapters.safetensors") and PEFT's
// ("adapter_config.json" + "adapter_model.safetensors").
#include "PellucorCommon/Adapters/LoRAConfiguration.h"
#include "PellucorCommon/Adapters/ModelAdapter.h"
#include "Tensor/nn/Module.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

class LanguageModel;

/// PEFT's "adapter_config.json" (other keys are ignored).
struct PEFTAdapterConfiguration {
  std::string peftType = "LORA";
  int64_t r = 0;
  float loraAlpha = 0.0f;
  float loraDropout = 0.0f;
  std::vector<std::string> targetModules;
  bool useDora = false;
  /// "use_rslora": PEFT then scales by lora_alpha / √r instead of lora_alpha / r.
  bool useRslora = false;
  /// "rank_pattern" or "alpha_pattern" holds an entry: ranks or scales differ between modules.
  bool perModulePatterns = false;
  /// What else the adapter changes beyond its low-rank matrices, in PEFT's words ("modules_to_save",
  /// "bias" other than "none", "lora_bias", "trainable_token_indices"); empty when nothing.
  std::string extraTrainedWeights;

  /// Throws DecodingError ("lora_dropout" outside [0, 1): "PEFT LoRA dropout must be in the
  /// range [0, 1)"; a negative "r" is refused too).
  static PEFTAdapterConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// PEFT tensor names mapped to the system's own: "base_model.model." dropped, ".lora_A.weight"
/// and ".lora_B.weight" become ".lora_a" and ".lora_b" (transposed); other tensors are dropped.
/// Returns the mapped tensors and the sorted module keys inside the blocks.
std::pair<tensor::nn::ArrayMap, std::vector<std::string>> renamePEFTWeights(const tensor::nn::ArrayMap& weights);
/// The inverse of renamePEFTWeights: "<path>.lora_a" / "<path>.lora_b" become
/// "base_model.model.<path>.lora_A.weight" / ".lora_B.weight" (transposed). Any other tensor (a
/// DoRA magnitude) has no PEFT LoRA name and is refused with ModelAdapterError.
tensor::nn::ArrayMap peftWeights(const tensor::nn::ArrayMap& parameters);
/// "model.layers.0.self_attn.q_proj" → "self_attn.q_proj"; nothing without a "layers.<n>" piece
/// after the first, or with nothing after it.
std::optional<std::string> stripLayerPrefix(const std::string& path);

class LoRAContainer : public ModelAdapter {
public:
  /// Evaluates every array before returning.
  LoRAContainer(LoRAConfiguration configuration, tensor::nn::ArrayMap parameters);

  /// The system's own directory format. File and decoding errors propagate.
  static LoRAContainer from(const std::string& directory);
  /// A PEFT directory, adapting the last `numLayers` blocks. What one rank and scale per adapter
  /// cannot carry, and weights trained beside the low-rank matrices of linear layers (whole
  /// modules, biases, LoRA matrices, saved tables or trained token rows of the embedding and
  /// output layers), are refused with
  /// ModelAdapterError::unsupportedAdapterType rather than left out.
  static LoRAContainer fromPEFT(const std::string& directory, int64_t numLayers);
  /// Training setup: converts the model's selected layers to fresh adapters, freezes
  /// everything else and returns the adapter tensors.
  static LoRAContainer from(LanguageModel& model, const LoRAConfiguration& configuration);

  /// Fresh adapter layers, then the tensors. A tensor that names no parameter of the model or
  /// has the wrong shape is an error, and the model is then left as it was.
  void load(LanguageModel& model) const override;
  /// load, then every adapter layer folded into a plain (or re-quantized) layer.
  void fuse(LanguageModel& model) const override;
  /// Reverts the adapter layers under the selected paths. Never throws.
  void unload(LanguageModel& model) const noexcept override;

  /// Writes the system's own directory format into `directory` (which must exist): the
  /// configuration and "adapters.safetensors". Each file is replaced atomically.
  void save(const std::string& directory) const;
  /// Writes PEFT's directory format: "adapter_config.json" (r, lora_alpha = scale × r,
  /// target_modules, the adapted layer indices) and "adapter_model.safetensors". fromPEFT with
  /// the same number of layers reads it back to the same tensors. A DoRA adapter is refused.
  void savePEFT(const std::string& directory) const;

  const LoRAConfiguration& configuration() const { return configuration_; }
  /// Tensors by dotted path from the model root.
  const tensor::nn::ArrayMap& parameters() const { return parameters_; }

private:
  LoRAConfiguration configuration_;
  tensor::nn::ArrayMap parameters_;
};

} // namespace pellucor
