#pragma once
// Prompt-cache files: a model's layer caches, free-form user metadata and optionally the model's
// own step state in one safetensors file. Tensors "c.a" hold array a of cache c's state; header
// keys "0.c.n" the meta-state texts, "1.k" the user metadata and "2.c" the class names. Model
// state lives in reserved "__lm_state_" keys, and then every class name carries the
// "__lm_state_v1__:" marker so that readers that know nothing of model state refuse the file.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/KVCache/LMOutputState.h"

#include <map>

namespace pellucor {

struct PromptCacheSnapshot {
    std::vector<KVCachePtr> cache;
    std::map<std::string, std::string> metadata;
    std::optional<LMOutputState> state;
};

/// Writes the file (its name must end in ".safetensors"); every check runs before anything is
/// written.
void savePromptCache(const std::string& path, const std::vector<KVCachePtr>& cache,
                     const std::map<std::string, std::string>& metadata = {},
                     const std::optional<LMOutputState>& state = std::nullopt);
PromptCacheSnapshot loadPromptCacheSnapshot(const std::string& path);
/// The caches and user metadata of a file without model state (a file with one fails).
std::pair<std::vector<KVCachePtr>, std::map<std::string, std::string>> loadPromptCache(const std::string& path);

} // namespace pellucor
