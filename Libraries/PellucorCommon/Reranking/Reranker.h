#pragma once
// The reranking interface: a reranker scores documents against a query; every reranker gets
// validation, ranking, threshold filtering and top-k trimming on top of its scoring. Scoring
// runs on the calling thread; a stop token cancels it (CancellationError).
#include "PellucorCommon/Reranking/RerankTypes.h"

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pellucor {

class Reranker {
public:
  virtual ~Reranker() = default;

  /// Identifier of the model that scores.
  virtual std::string modelID() const = 0;
  virtual RerankScoreKind scoreKind() const = 0;
  /// One score per document, in document order.
  virtual RerankResponse scores(const std::string& query, const std::vector<std::string>& documents,
                                const std::optional<std::string>& instruction, const RerankExecutionOptions& options,
                                std::stop_token stop = {}) = 0;

  /// Validates the request, scores, checks the scores, ranks them (highest first, ties in
  /// request order), drops those below `minimumScore` and keeps the first `topK`.
  RerankResponse rerank(const RerankRequest& request, const RerankExecutionOptions& options, std::stop_token stop = {});
  RerankResponse rerank(const std::string& query, const std::vector<std::string>& documents,
                        const std::optional<std::string>& instruction, std::optional<int64_t> topK,
                        std::optional<double> minimumScore, const RerankExecutionOptions& options,
                        std::stop_token stop = {});
  /// The same over identified documents (identifiers must be unique), carrying each back.
  RerankDocumentsResponse rerankDocuments(const std::string& query, const std::vector<RerankDocument>& documents,
                                          const std::optional<std::string>& instruction, std::optional<int64_t> topK,
                                          std::optional<double> minimumScore, const RerankExecutionOptions& options,
                                          std::stop_token stop = {});
  /// Every identified document with its score, in request order.
  RerankDocumentsResponse scoreDocuments(const std::string& query, const std::vector<RerankDocument>& documents,
                                         const std::optional<std::string>& instruction,
                                         const RerankExecutionOptions& options, std::stop_token stop = {});
};

/// The request checks, in order: empty query, empty documents, topK, the execution options,
/// the minimum score against the kind's range. Throws RerankerError.
void validateRerankRequest(const RerankRequest& request, const RerankExecutionOptions& options,
                           RerankScoreKind scoreKind);

/// The response checks: matching model and kind, result count, indices in range and unique (and
/// in document order when `requiresCompleteOriginalOrder`), finite scores within the kind's range.
void validateRerankResponse(const RerankResponse& response, int64_t documentCount, const std::string& expectedModelID,
                            RerankScoreKind scoreKind, bool requiresCompleteOriginalOrder);

} // namespace pellucor
