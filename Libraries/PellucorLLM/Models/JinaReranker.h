#pragma once
// The listwise reranker on a Qwen3 body ("qwen3" checkpoints whose "architectures" list
// "JinaForRanking"): one pass over a prompt holding every document and the query, the final
// hidden state at each marker token projected through a two-layer projector, and per document
// the cosine similarity of its projection with the query's. It can also be stepped as a
// language model, with logits through the tied embedding.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Reranking/RerankerScoring.h"
#include "PellucorLLM/Models/Qwen3.h"

#include <memory>
#include <string>
#include <vector>

namespace pellucor {

/// clip(Σ a·b / max(‖a‖·‖b‖, 1e-12), −1, 1) over the last axis, in 32-bit float.
tensor::Array jinaCosineSimilarity(const tensor::Array& a, const tensor::Array& b);

/// hidden → 512 → 512 ("linear1", ReLU, "linear2"), no biases.
class JinaRerankerProjector : public tensor::nn::Module {
public:
  static constexpr int64_t projectionSize = 512;
  explicit JinaRerankerProjector(int64_t hiddenSize);
  const char* kind() const override { return "JinaRerankerProjector"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> linear1, linear2;
};

class JinaRerankerModel : public LanguageModel,
                          public ListwiseRerankerModel,
                          public AdditionalWeightFilesProviding,
                          public KVCacheDimensionProvider {
public:
  explicit JinaRerankerModel(const Qwen3Configuration& configuration);
  const char* kind() const override { return "JinaRerankerModel"; }

  /// One score per document marker, in prompt order. Throws RerankerError for an empty prompt,
  /// missing marker ids, not exactly one query marker or a document-marker count other than
  /// `documentCount`.
  std::vector<double> score(const RerankerInput& input, int64_t documentCount) override;

  /// ids [B, L] → logits through the tied embedding.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// A reranker scores whole prompts: no prompt step of its own.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& /*caches*/,
                        const PrefillParameters& /*prefill*/) override {
    return wholePromptLeft(input);
  }
  using LanguageModel::prepare;
  /// Renames the projector's published keys ("projector.0", "projector.2", "linear1",
  /// "linear2") to the module's; nothing else changes.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<std::string> additionalWeightFiles() const override { return {"projector.safetensors"}; }
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Qwen3ModelInner> model;
  std::shared_ptr<JinaRerankerProjector> projector;
};

} // namespace pellucor
