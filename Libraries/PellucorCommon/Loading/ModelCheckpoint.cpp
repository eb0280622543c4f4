/*
 * Renames a checkpoint by building a new one, so a collision that throws midway leaves the source
 * unchanged. One transform is applied to weight names and then to per-layer quantization paths,
 * and it must therefore accept both kinds of name.
 */
#include "PellucorCommon/Loading/ModelCheckpoint.h"

namespace pellucor {

// The reference points into this checkpoint, so it must not outlive it.
const ModelCheckpoint::Metadata& ModelCheckpoint::metadata(const std::string& forWeight) const {
  auto it = weightMetadata_.find(forWeight);
  return it == weightMetadata_.end() ? metadata_ : it->second;
}

ModelCheckpoint ModelCheckpoint::mapNames(
    const std::function<std::optional<std::string>(const std::string&)>& transform) const {
  // std::map iterates in ascending key order, so collisions are found in sorted order.
  std::map<std::string, tensor::Array> newWeights;
  std::map<std::string, Metadata> newWeightMetadata;
  // Maps each destination to the source that took it first, so that the error can name both: if
  // "a" and "b" both map to "x", "a" is reported as first and "b" as second.
  std::map<std::string, std::string> claimed;
  for (const auto& [source, array] : weights) {
    std::optional<std::string> destination = transform(source);
    if (!destination) continue;
    auto [it, inserted] = claimed.emplace(*destination, source);
    if (!inserted) throw MappingError(it->second, source, *destination);
    newWeights.emplace(*destination, array);
    // The lookup resolves the fallback here, so each kept weight gets an entry of its own, even
    // one that had relied on the checkpoint-wide metadata.
    newWeightMetadata.emplace(*destination, metadata(source));
  }
  std::optional<BaseConfiguration::PerLayerQuantization> newPerLayer;
  if (perLayerQuantization) {
    newPerLayer.emplace();
    newPerLayer->quantization = perLayerQuantization->quantization;
    // Kept apart from the weights' claims: a layer path may equal a weight's new name without
    // being a collision.
    std::map<std::string, std::string> claimedPaths;
    for (const auto& [source, option] : perLayerQuantization->perLayerQuantization) {
      std::optional<std::string> destination = transform(source);
      if (!destination) continue;
      auto [it, inserted] = claimedPaths.emplace(*destination, source);
      if (!inserted) throw MappingError(it->second, source, *destination);
      newPerLayer->perLayerQuantization.emplace(*destination, option);
    }
  }
  return ModelCheckpoint(std::move(newWeights), metadata_, std::move(newWeightMetadata), std::move(newPerLayer));
}

ModelCheckpoint ModelCheckpoint::mapNames(const CheckpointNameMapping& mapping) const {
  return mapNames([&mapping](const std::string& name) { return mapping.mapName(name); });
}

} // namespace pellucor
