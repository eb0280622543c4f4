/*
 * Settles the attention type of each layer once, in the constructor, either by copying a checked
 * explicit list or by deriving the types from an interval. linearLayerFlags later translates the
 * stored names into booleans.
 */
#include "PellucorCommon/HybridAttentionSchedule.h"

#include "PellucorCommon/Loading/ModelFactoryError.h"

#include <cstdint>

namespace pellucor {
namespace {
// Far above any real model; keeps a hostile configuration from allocating without bound.
constexpr int64_t maximumLayerCount = 1 << 16;
} // namespace

HybridAttentionSchedule::HybridAttentionSchedule(int64_t count, int64_t interval,
                                                 const std::optional<std::vector<std::string>>& explicitTypes) {
  if (count < 0)
    throw ModelFactoryError::invalidConfiguration("num_hidden_layers must be non-negative, got " +
                                                  std::to_string(count));
  // Must come before the reserve and the loop below, whose cost grows with count.
  if (count > maximumLayerCount)
    throw ModelFactoryError::invalidConfiguration("num_hidden_layers is too large, got " + std::to_string(count));
  // An explicit list takes precedence and returns before the interval is looked at, so a zero
  // interval is accepted when a list is present.
  if (explicitTypes) {
    if (int64_t(explicitTypes->size()) != count)
      throw ModelFactoryError::invalidConfiguration("layer_types contains " + std::to_string(explicitTypes->size()) +
                                                    " entries, but num_hidden_layers is " + std::to_string(count));
    for (const std::string& t : *explicitTypes)
      if (t != linearAttention && t != fullAttention)
        throw ModelFactoryError::invalidConfiguration("unsupported Qwen hybrid layer type '" + t + "'");
    layerTypes = *explicitTypes;
    return;
  }
  if (interval <= 0)
    throw ModelFactoryError::invalidConfiguration("full_attention_interval must be positive, got " +
                                                  std::to_string(interval));
  layerTypes.reserve(size_t(count));
  // Layers count from one for the interval: with count 8 and interval 4, indices 3 and 7 are full
  // attention. Interval 1 makes every layer full, and an interval above count makes every layer
  // linear.
  for (int64_t i = 0; i < count; ++i) layerTypes.push_back((i + 1) % interval == 0 ? fullAttention : linearAttention);
}

std::vector<bool> HybridAttentionSchedule::linearLayerFlags() const {
  std::vector<bool> flags;
  for (const auto& t : layerTypes) flags.push_back(t == linearAttention);
  return flags;
}

} // namespace pellucor
