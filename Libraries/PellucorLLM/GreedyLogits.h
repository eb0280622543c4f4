// A text model folder's greedy decode, step by step: the logits after the prompt and after each
// greedy pick fed back, as floats. For checks that hold another engine's numbers against this one's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "Tensor/Ops.h"

namespace pellucor {

inline std::vector<std::vector<float>> greedyLogits(const std::string& modelDirectory, const std::vector<int32_t>& prompt,
                                                    int steps) {
  ModelContext context = LLMModelFactory::shared().load(ResolvedModelConfiguration::forDirectory(modelDirectory),
                                                        HuggingFaceTokenizerLoader());
  auto caches = context.model->newCache(GenerateParameters());
  std::vector<int64_t> ids(prompt.begin(), prompt.end());
  std::vector<std::vector<float>> out;
  for (int i = 0; i < steps; ++i) {
    const int64_t n = int64_t(ids.size());
    tensor::Array in(ids, tensor::Shape{1, n}, tensor::int64);
    tensor::Array logits = context.model->forward(LMInput::Text{in, std::nullopt}, caches).logits;
    out.push_back(tensor::asType(tensor::slice(logits, 1, n - 1, n), tensor::float32).toVector<float>());
    const auto& row = out.back();
    ids = {int64_t(std::max_element(row.begin(), row.end()) - row.begin())};
  }
  return out;
}

}  // namespace pellucor
