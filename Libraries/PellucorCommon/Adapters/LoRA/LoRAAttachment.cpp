/*
 * Changing a model's layers takes two steps: a list of replacements is built while the blocks stay
 * as they are, and apply then installs it. selectedBlocks and selectedKeys narrow the search,
 * replacements does the walk, and adapterReplacements gives it a transformation that makes LoRA or
 * DoRA layers. A caller that may have to undo a swap takes originals of the list before apply,
 * because originals reads whatever modules are in place at that moment. loraMetadata stands apart
 * from this and works on a model it builds itself.
 */
#include "PellucorCommon/Adapters/LoRA/LoRAAttachment.h"

#include "PellucorCommon/Adapters/LoRA/LoRALinear.h"
#include "PellucorCommon/Adapters/ModelAdapterError.h"
#include "PellucorCommon/CompiledTrace.h"
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "Tensor/RandomState.h"

#include <algorithm>
#include <map>
#include <set>

namespace pellucor::lora {

using tensor::nn::ModulePtr;

std::vector<ModulePtr> selectedBlocks(LoRAModel& model, int64_t numLayers) {
  std::vector<ModulePtr> all = model.loraLayers();
  // Tested before the cast to size_t, where a negative count would turn huge and select every
  // block.
  if (numLayers <= 0) return {};
  size_t n = std::min<size_t>(all.size(), size_t(numLayers));
  // With 32 blocks and numLayers 8, n is 8 and the blocks at indices 24 to 31 are returned in
  // their order.
  return {all.end() - std::ptrdiff_t(n), all.end()};
}

std::vector<std::string> selectedKeys(LoRAModel& model, const LoRAConfiguration& configuration) {
  // Keys that are present but empty are returned as they are, so nothing is adapted; only absent
  // keys fall back to the defaults.
  if (configuration.loraParameters.keys) return *configuration.loraParameters.keys;
  return model.loraDefaultKeys();
}

Replacements replacements(const std::vector<ModulePtr>& blocks, const std::vector<std::string>& keys,
                          const Transformation& transformation) {
  std::set<std::string> wanted(keys.begin(), keys.end());
  Replacements result;
  for (const ModulePtr& block : blocks) {
    if (!block) continue;
    BlockReplacement entry{block, {}};
    for (const auto& [path, module] : block->namedModules()) {
      // The whole path has to match: the key "q_proj" does not select "self_attn.q_proj".
      if (path.empty() || !wanted.count(path) || !isLinearFamily(*module)) continue;
      if (ModulePtr replacement = transformation(path, module)) entry.children.emplace_back(path, replacement);
    }
    // Blocks without a match leave no entry, so an empty result means there is nothing to change,
    // which is what apply tests.
    if (!entry.children.empty()) result.push_back(std::move(entry));
  }
  return result;
}

Replacements adapterReplacements(const std::vector<ModulePtr>& blocks, const std::vector<std::string>& keys,
                                 const LoRAConfiguration& configuration) {
  const LoRAParameters& p = configuration.loraParameters;
  bool dora = configuration.fineTuneType == FineTuneType::dora;
  return replacements(blocks, keys, [&](const std::string& path, const ModulePtr& layer) {
    ModulePtr made = dora ? DoRALinear::adapter(layer, p.rank, p.scale, p.dropout)
                          : LoRALinear::adapter(layer, p.rank, p.scale, p.dropout);
    // A null result must not reach replacements, which would take it as "leave this layer" and
    // skip the layer without a word.
    if (!made) throw ModelAdapterError::unsupportedLayer(path, layer->kind());
    return made;
  });
}

void apply(const Replacements& list, tensor::nn::Module& model) {
  for (const auto& [block, children] : list) block->updateModules(children);
  if (!list.empty()) invalidateCompiledTraces(model);
}

Replacements originals(const Replacements& list) {
  Replacements result;
  for (const auto& [block, children] : list) {
    std::map<std::string, ModulePtr> current;
    for (const auto& [path, module] : block->namedModules()) current[path] = module;
    BlockReplacement entry{block, {}};
    // A path the block does not have at present has nothing to put back and is left out.
    for (const auto& [path, replacement] : children)
      if (auto it = current.find(path); it != current.end()) entry.children.emplace_back(path, it->second);
    if (!entry.children.empty()) result.push_back(std::move(entry));
  }
  return result;
}

} // namespace pellucor::lora

namespace pellucor {

std::optional<LoRAModelMetadata> loraMetadata(ModelTypeRegistry<std::shared_ptr<LanguageModel>>& registry,
                                              const ConfigurationBytes& configuration) {
  tensor::random::RandomState state(uint64_t(0));
  return tensor::random::withRandomState(state, [&]() -> std::optional<LoRAModelMetadata> {
    // Decoded only for the model type; the registry gets the full configuration bytes.
    BaseConfiguration base = BaseConfiguration::decode(json5().parse(configuration));
    std::shared_ptr<LanguageModel> model = registry.createModel(configuration, base.modelType);
    if (auto* adopter = dynamic_cast<LoRAModel*>(model.get())) return adopter->loraMetadata();
    return std::nullopt;
  });
}

} // namespace pellucor
