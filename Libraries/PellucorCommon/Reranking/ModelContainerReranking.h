#pragma once
// The reranking operations of a model container: the causal and listwise scoring of
// RerankerScoring.h, run with the container's model and tokenizer while it holds the
// container's exclusive access, so that reranking never interleaves with generation or another
// reranking on the same model. The access is released on success, error and cancellation.
#include "PellucorCommon/Loading/ModelContainer.h"
#include "PellucorCommon/Reranking/RerankerScoring.h"

namespace pellucor {

/// Scores in 0...1, one per document in document order (see causalRerankerScores).
std::vector<double> causalRerankerScores(ModelContainer& container, const std::string& query,
                                         const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction, int64_t maxInputTokens,
                                         const RerankExecutionOptions& options, std::stop_token stop = {});

/// The listwise model's scores (see listwiseRerankerScores); too many documents fail before the
/// container is entered.
std::vector<double> listwiseRerankerScores(ModelContainer& container, const std::string& query,
                                           const std::vector<std::string>& documents,
                                           const std::optional<std::string>& instruction, int64_t maxInputTokens,
                                           int64_t maximumDocuments, const RerankExecutionOptions& options,
                                           std::stop_token stop = {});

} // namespace pellucor
