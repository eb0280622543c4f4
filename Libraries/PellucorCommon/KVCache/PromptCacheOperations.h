#pragma once
// Operations on a whole prompt cache (the list of layer caches of one generation): building a
// fresh list, trimming the newest positions, and the all-or-nothing rewind of a rejected
// speculative draft (state-space layers return to their checkpoint instead of trimming).
#include "PellucorCommon/KVCache/KVCache.h"

namespace pellucor {

class LanguageModel;
struct GenerateParameters;

/// The model's own fresh caches for a generation with these parameters (defaults when absent).
std::vector<KVCachePtr> makePromptCache(const LanguageModel& model,
                                        const GenerateParameters* parameters = nullptr);
/// The model's fresh caches, bounded to maxKVSize positions per layer when given.
std::vector<KVCachePtr> makePromptCache(const LanguageModel& model, std::optional<int64_t> maxKVSize);

/// numLayers growing caches, or rotating caches of maxKVSize positions keeping the first
/// min(4, maxKVSize − 1). A maxKVSize below 1 fails with KVCacheConfigurationError.
std::vector<KVCachePtr> makePromptCacheWithLayerCount(int64_t numLayers, std::optional<int64_t> maxKVSize);

/// True when every cache can remove numTokens positions (maxTrimCount ≥ numTokens).
bool canTrimPromptCache(const std::vector<KVCachePtr>& cache, int64_t numTokens);
/// Trims every cache (retrying with the smallest leaf offset when the request is too large);
/// returns what the first cache removed.
int64_t trimPromptCache(const std::vector<KVCachePtr>& cache, int64_t numTokens);
/// Rewinds every cache by numTokens, or changes nothing and returns 0.
int64_t rewindSpeculativePromptCache(const std::vector<KVCachePtr>& cache, int64_t numTokens);
void discardSpeculativePromptCacheCheckpoints(const std::vector<KVCachePtr>& cache);

} // namespace pellucor
