/*
 * Cuts a layer stack at its full-attention layers and lists the layers a segment touches.
 */
#include "PellucorCommon/CompiledDecodeSegment.h"

namespace pellucor {

std::vector<int> CompiledDecodeSegment::layerIndices() const {
  std::vector<int> out;
  if (attentionPostLayer) out.push_back(*attentionPostLayer);
  out.insert(out.end(), linearLayers.begin(), linearLayers.end());
  if (attentionPreLayer) out.push_back(*attentionPreLayer);
  return out;
}

// Flags {true, false, true} give the segments (none, {0}, 1) and (1, {2}, none).
std::vector<CompiledDecodeSegment> CompiledDecodeSegment::schedule(const std::vector<bool>& linearLayers) {
  std::vector<CompiledDecodeSegment> segments;
  std::vector<int> current;
  std::optional<int> previous;
  for (size_t i = 0; i < linearLayers.size(); ++i) {
    if (linearLayers[i]) {
      current.push_back(int(i));
      continue;
    }
    segments.push_back({previous, current, int(i)});
    current.clear();
    previous = int(i);
  }
  // Added even without linear layers, so an empty stack still gives one segment.
  segments.push_back({previous, current, std::nullopt});
  return segments;
}

} // namespace pellucor
