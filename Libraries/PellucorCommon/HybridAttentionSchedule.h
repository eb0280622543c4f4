#pragma once
// Which layers of a linear-attention hybrid are linear attention and which full attention: the
// explicit "layer_types" list when the configuration has one, else every
// "full_attention_interval"-th layer is full attention.
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct HybridAttentionSchedule {
  static inline const std::string linearAttention = "linear_attention";
  static inline const std::string fullAttention = "full_attention";

  std::vector<std::string> layerTypes;

  /// Throws ModelFactoryError::invalidConfiguration for a negative layer count, a layer_types
  /// list of the wrong length or with an unknown entry, or a non-positive interval.
  HybridAttentionSchedule(int64_t hiddenLayerCount, int64_t fullAttentionInterval,
                          const std::optional<std::vector<std::string>>& explicitLayerTypes);
  bool operator==(const HybridAttentionSchedule&) const = default;

  /// One flag per layer, true for linear attention.
  std::vector<bool> linearLayerFlags() const;
};

} // namespace pellucor
