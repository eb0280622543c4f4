/*
 * Turns the streaming settings into a normalized record and shares the slot budget out among the
 * decoder layers. The constructor cleans the path and raises low values, so equal settings compare
 * equal however the directory was spelled. slotsPerLayer stands apart from any instance and works
 * only on its arguments.
 */
#include "PellucorZuruvod2/Streaming/Zuruvod2StreamingConfig.h"

#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

#include <algorithm>

namespace pellucor {

std::string zuruvod2EvictionPolicyRawValue(Zuruvod2EvictionPolicy policy) {
  switch (policy) {
  case Zuruvod2EvictionPolicy::sharedLRU: return "sharedLRU";
  case Zuruvod2EvictionPolicy::sharedSLRU: return "sharedSLRU";
  case Zuruvod2EvictionPolicy::perPassLRU: return "perPassLRU";
  }
  // Reached only by a value outside the enumeration; it gives the name of the default policy.
  return "sharedSLRU";
}

// Must accept exactly the names written by the function above, or a stored policy would not read
// back.
std::optional<Zuruvod2EvictionPolicy> zuruvod2EvictionPolicyFromRawValue(const std::string& raw) {
  if (raw == "sharedLRU") return Zuruvod2EvictionPolicy::sharedLRU;
  if (raw == "sharedSLRU") return Zuruvod2EvictionPolicy::sharedSLRU;
  if (raw == "perPassLRU") return Zuruvod2EvictionPolicy::perPassLRU;
  return std::nullopt;
}

Zuruvod2StreamingConfig::Zuruvod2StreamingConfig(const std::filesystem::path& modelDirectory,
                                                 int64_t expertCacheSlots,
                                                 Zuruvod2EvictionPolicy evictionPolicy,
                                                 int64_t prefillChunkSize,
                                                 int64_t maxConcurrentReads,
                                                 bool loopWeightedSlots, bool bypassPageCache)
    : modelDirectory_(modelDirectory.lexically_normal()), expertCacheSlots_(expertCacheSlots),
      evictionPolicy_(evictionPolicy), prefillChunkSize_(std::max<int64_t>(1, prefillChunkSize)),
      maxConcurrentReads_(std::max<int64_t>(1, maxConcurrentReads)),
      loopWeightedSlots_(loopWeightedSlots), bypassPageCache_(bypassPageCache) {
  // "dir/" and "dir" name the same directory.
  if (!modelDirectory_.has_filename() && modelDirectory_.has_parent_path() &&
      modelDirectory_ != modelDirectory_.root_path())
    modelDirectory_ = modelDirectory_.parent_path();
}

std::vector<int64_t> Zuruvod2StreamingConfig::slotsPerLayer(
    const Zuruvod2TextConfiguration& text, int64_t budgetSlots, bool loopWeighted) {
  // A model without layers gives an empty list, before the loop bounds are looked at.
  std::vector<int64_t> slots;
  if (text.hiddenLayers <= 0) return slots;
  if (text.loop && text.loop->coreEnd < text.loop->coreStart)
    throw Zuruvod2StreamingError::invalidConfiguration(
        "loop core ends at " + std::to_string(text.loop->coreEnd) + " before it starts at " +
        std::to_string(text.loop->coreStart));
  slots.reserve(static_cast<size_t>(text.hiddenLayers));
  for (int64_t i = 0; i < text.hiddenLayers; ++i) {
    int64_t base = budgetSlots;
    // The core is half open: with coreStart 2 and coreEnd 6, layers 2 to 5 keep the full budget.
    if (text.loop && loopWeighted && (i < text.loop->coreStart || i >= text.loop->coreEnd))
      base = budgetSlots / 2;
    // The lower bounds come last and win. With 64 experts, 4 per token and a budget of 100, core
    // layers get 64 and the others 50; a budget of 6 gives 6 and, since 3 is too few for one
    // token, 4.
    int64_t count = std::min(text.experts, base);
    count = std::max(count, text.expertsPerToken);
    slots.push_back(std::max<int64_t>(count, 1));
  }
  return slots;
}

} // namespace pellucor
