#pragma once
// The ready-made reranker: an identifier, a score kind and a scoring function (typically one of
// the model scoring operations with its limits captured). It checks the request before scoring
// and the scores after; it holds no mutable state, so concurrent calls may share it.
#include "PellucorCommon/Loading/ModelMemory.h"
#include "PellucorCommon/Reranking/Reranker.h"

#include <functional>
#include <memory>

namespace pellucor {

class RerankerContainer : public Reranker {
public:
  /// Scores for (query, documents, instruction, options, stop): one per document, in order.
  /// Must be safe to call from several threads at once.
  using ScoreOperation =
      std::function<std::vector<double>(const std::string&, const std::vector<std::string>&,
                                        const std::optional<std::string>&, const RerankExecutionOptions&,
                                        std::stop_token)>;

  RerankerContainer(std::string modelID, RerankScoreKind scoreKind,
                    std::shared_ptr<ModelMemoryReporting> memoryReporter, ScoreOperation scoreOperation);
  RerankerContainer(std::string modelID, RerankScoreKind scoreKind, ScoreOperation scoreOperation)
      : RerankerContainer(std::move(modelID), scoreKind, nullptr, std::move(scoreOperation)) {}

  std::string modelID() const override { return modelID_; }
  RerankScoreKind scoreKind() const override { return scoreKind_; }
  /// Validates the request (no topK, no threshold), answers an empty document list without
  /// scoring, stops when cancelled, scores, and checks count, finiteness and range.
  RerankResponse scores(const std::string& query, const std::vector<std::string>& documents,
                        const std::optional<std::string>& instruction, const RerankExecutionOptions& options,
                        std::stop_token stop = {}) override;
  /// The reporter's memory report; none without a reporter.
  std::optional<ModelMemory> memory();

private:
  const std::string modelID_;
  const RerankScoreKind scoreKind_;
  const ScoreOperation scoreOperation_;
  const std::shared_ptr<ModelMemoryReporting> memoryReporter_;
};

} // namespace pellucor
