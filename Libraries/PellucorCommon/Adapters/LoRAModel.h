#pragma once
// The interface through which a model names the blocks that may carry low-rank adapters, and
// the summary of those targets that the factories report without loading weights.
#include "Tensor/nn/Module.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pellucor {

struct LoRAModelMetadata {
  int64_t layerCount = 0;               // entries of loraLayers
  std::vector<std::string> defaultKeys; // loraDefaultKeys, ascending
  bool operator==(const LoRAModelMetadata&) const = default;
};

class LoRAModel {
public:
  virtual ~LoRAModel() = default;
  /// The blocks that may be adapted, first block first.
  virtual std::vector<tensor::nn::ModulePtr> loraLayers() = 0;
  /// Dotted module paths inside a block adapted when a configuration names no keys. Default:
  /// every linear-family layer of every block (distinct paths, in no defined order).
  virtual std::vector<std::string> loraDefaultKeys();
  /// The block count and the default keys sorted.
  LoRAModelMetadata loraMetadata();
};

/// True for the layer set's linear layer and every class derived from it (quantized linear
/// layers and adapter layers included).
bool isLinearFamily(const tensor::nn::Module& module);

/// The blocks of a decoder found by their place in the tree: the members of the shallowest
/// module list registered as "layers" (or "h"), in position order. Empty when there is none.
std::vector<tensor::nn::ModulePtr> decoderBlocks(tensor::nn::Module& model);

} // namespace pellucor
