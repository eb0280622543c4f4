#pragma once
// The interface every vision-language model class adopts: a language model whose decoder layers
// take adapters. It adds no requirements of its own.
#include "PellucorCommon/Adapters/LoRAModel.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "Tensor/Eval.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace pellucor {

class VLMModel : public LanguageModel, public LoRAModel {};

/// The smallest processor configuration: the declared processor class ("processor_class",
/// required).
struct BaseProcessorConfiguration {
  std::string processorClass;
  /// A DecodingError when "processor_class" is missing or not a string.
  static BaseProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// The media prompt of the vision-language models that feed their decoder embeddings: positions
/// [0, length) go through `forward(start, end)` in chunks of 512 (the caches evaluated behind each
/// one), the rest in one last call, whose result is returned; progress (length, length) once.
template <typename Forward>
auto prefillInChunks(std::int64_t length, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill,
                     Forward&& forward) -> decltype(forward(std::int64_t(0), std::int64_t(0))) {
  auto cacheArrays = [&] {
    std::vector<tensor::Array> arrays;
    for (const auto& cache : caches)
      if (cache)
        for (const auto& a : cache->state()) arrays.push_back(a);
    return arrays;
  };
  const std::int64_t processed = prefill.forEachChunk(
      length, 1, 512, std::nullopt,
      [&](std::int64_t s, std::int64_t e) {
        forward(s, e);
        tensor::asyncEval(cacheArrays());
      },
      prefill.cancellation);
  if (processed > 0) tensor::eval(cacheArrays());
  auto last = forward(processed, length);
  if constexpr (std::is_same_v<std::decay_t<decltype(last)>, tensor::Array>) prefill.finishPrompt({last}, processed, length);
  else prefill.finishPrompt({last.logits}, processed, length);
  return last;
}

} // namespace pellucor
