/*
 * Finds the parts of a model that adapters can attach to. decoderBlocks() picks the main list of
 * numbered blocks out of the module tree, and the LoRAModel methods collect default keys from the
 * blocks that loraLayers() returns.
 */
#include "PellucorCommon/Adapters/LoRAModel.h"

#include "Tensor/nn/Linear.h"

#include <algorithm>
#include <map>
#include <set>

namespace pellucor {

// True for derived classes too, including quantized and adapter layers.
bool isLinearFamily(const tensor::nn::Module& module) {
  return dynamic_cast<const tensor::nn::Linear*>(&module) != nullptr;
}

std::vector<std::string> LoRAModel::loraDefaultKeys() {
  // Paths are relative to their block, so the same "attn.q" in 32 blocks becomes one key.
  std::set<std::string> keys;
  for (const auto& block : loraLayers()) {
    if (!block) continue;
    for (const auto& [path, module] : block->namedModules())
      if (!path.empty() && isLinearFamily(*module)) keys.insert(path);
  }
  return {keys.begin(), keys.end()};
}

LoRAModelMetadata LoRAModel::loraMetadata() {
  LoRAModelMetadata metadata;
  metadata.layerCount = int64_t(loraLayers().size());
  metadata.defaultKeys = loraDefaultKeys();
  std::sort(metadata.defaultKeys.begin(), metadata.defaultKeys.end());
  return metadata;
}

std::vector<tensor::nn::ModulePtr> decoderBlocks(tensor::nn::Module& model) {
  // Paths "<prefix>.layers.<i>" (or "<prefix>.h.<i>"): the list with the shortest prefix wins.
  std::map<std::string, std::map<size_t, tensor::nn::ModulePtr>> lists;
  for (const auto& [path, module] : model.namedModules()) {
    auto parts = tensor::nn::splitPath(path);
    if (parts.size() < 2) continue;
    const std::string& index = parts.back();
    const std::string& name = parts[parts.size() - 2];
    if (name != "layers" && name != "h") continue;
    // Nine digits at most keeps std::stoul within a 32-bit range.
    if (index.empty() || index.size() > 9 ||
        !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string list = path.substr(0, path.size() - index.size() - 1);
    // The numeric key orders block 2 before block 10, which string order would not.
    lists[list][std::stoul(index)] = module;
  }
  const std::map<size_t, tensor::nn::ModulePtr>* best = nullptr;
  size_t bestDepth = 0;
  for (const auto& [list, members] : lists) {
    size_t depth = tensor::nn::splitPath(list).size();
    // On equal depth the first list in path order stays.
    if (!best || depth < bestDepth) best = &members, bestDepth = depth;
  }
  std::vector<tensor::nn::ModulePtr> blocks;
  if (best)
    for (const auto& [i, m] : *best) blocks.push_back(m);
  return blocks;
}

} // namespace pellucor
