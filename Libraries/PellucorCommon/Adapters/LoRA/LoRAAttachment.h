#pragma once
// The walk that puts adapter layers into a model's module tree or takes them out: a model names
// its blocks (LoRAModel), a configuration picks the last blocks and the module paths inside
// them, a transformation gives each matching linear-family layer its replacement, and `apply`
// swaps the replacements in and drops the model's compiled traces.
#include "PellucorCommon/Adapters/LoRAConfiguration.h"
#include "PellucorCommon/Adapters/LoRAModel.h"
#include "PellucorCommon/Registries/ModelTypeRegistry.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

class LanguageModel;

namespace lora {

/// One adapted block with its new modules by dotted path relative to the block (non-empty).
struct BlockReplacement {
  tensor::nn::ModulePtr block;
  tensor::nn::NamedModules children;
};
using Replacements = std::vector<BlockReplacement>;

/// (dotted path, linear-family layer) → a new module, or nullptr to leave the layer.
using Transformation =
    std::function<tensor::nn::ModulePtr(const std::string& path, const tensor::nn::ModulePtr& layer)>;

/// The last `numLayers` blocks of the model (all when there are fewer, none for 0).
std::vector<tensor::nn::ModulePtr> selectedBlocks(LoRAModel& model, int64_t numLayers);
/// The configuration's keys, else the model's default keys.
std::vector<std::string> selectedKeys(LoRAModel& model, const LoRAConfiguration& configuration);

/// For each block, every descendant whose path equals one of `keys` exactly and that is a
/// linear-family layer goes through the transformation; what it throws ends the walk.
Replacements replacements(const std::vector<tensor::nn::ModulePtr>& blocks, const std::vector<std::string>& keys,
                          const Transformation& transformation);
/// replacements() with fresh LoRA or DoRA layers of the configuration's rank, scale and
/// dropout; a layer that cannot carry one is ModelAdapterError::unsupportedLayer.
Replacements adapterReplacements(const std::vector<tensor::nn::ModulePtr>& blocks,
                                 const std::vector<std::string>& keys, const LoRAConfiguration& configuration);
/// Swaps the replacements into their blocks, then (when there were any) drops every compiled
/// trace of the model.
void apply(const Replacements& list, tensor::nn::Module& model);
/// The replacements that put back what `list` would replace (the modules now in place).
Replacements originals(const Replacements& list);

} // namespace lora

/// The adapter targets of a model type from its config.json alone: builds a throwaway model
/// under a random state seeded with 0 (the global state is left alone) and returns its
/// loraMetadata, or nothing when the model takes no adapters. Decoding errors and an unknown
/// model type propagate.
std::optional<LoRAModelMetadata> loraMetadata(ModelTypeRegistry<std::shared_ptr<LanguageModel>>& registry,
                                              const ConfigurationBytes& configuration);

} // namespace pellucor
