/*
 * Runs the causal and listwise scoring functions inside a model container, passing them the model
 * and tokenizer of its context. Cases that need no model are settled before perform is called.
 */
#include "PellucorCommon/Reranking/ModelContainerReranking.h"

#include "PellucorCommon/Reranking/RerankerError.h"

namespace pellucor {

std::vector<double> causalRerankerScores(ModelContainer& container, const std::string& query,
                                         const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction, int64_t maxInputTokens,
                                         const RerankExecutionOptions& options, std::stop_token stop) {
  if (documents.empty()) return {};
  // The lambda may borrow the arguments by reference because perform returns the scores
  // themselves, so it has run by then.
  return container.perform([&](ModelContext& context) {
    // The model and tokenizer arguments select the scoring overload, not this function again.
    return causalRerankerScores(*context.model, *context.tokenizer, query, documents, instruction, maxInputTokens,
                                options, stop);
  });
}

std::vector<double> listwiseRerankerScores(ModelContainer& container, const std::string& query,
                                           const std::vector<std::string>& documents,
                                           const std::optional<std::string>& instruction, int64_t maxInputTokens,
                                           int64_t maximumDocuments, const RerankExecutionOptions& options,
                                           std::stop_token stop) {
  if (documents.empty()) return {};
  // An empty list has already returned, whatever the limit. With a limit of 10, 10 documents pass
  // and 11 throw.
  if (int64_t(documents.size()) > maximumDocuments)
    throw RerankerError::tooManyDocuments(int64_t(documents.size()), maximumDocuments);
  return container.perform([&](ModelContext& context) {
    return listwiseRerankerScores(*context.model, *context.tokenizer, query, documents, instruction, maxInputTokens,
                                  maximumDocuments, options, stop);
  });
}

} // namespace pellucor
