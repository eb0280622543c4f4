/*
 * Turns the plain list of numbers from a scoring function into a response of indexed results. A
 * request passes validation, then the function runs once for the whole document list, then each
 * value is tested in turn. The first failed test throws, so a caller never receives a partial
 * response; results stay in document order, unranked.
 */
#include "PellucorCommon/Reranking/RerankerContainer.h"

#include "PellucorCommon/Reranking/RerankerError.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include <cmath>

namespace pellucor {

RerankerContainer::RerankerContainer(std::string modelID, RerankScoreKind scoreKind,
                                     std::shared_ptr<ModelMemoryReporting> memoryReporter, ScoreOperation scoreOperation)
    : modelID_(std::move(modelID)), scoreKind_(scoreKind), scoreOperation_(std::move(scoreOperation)),
      memoryReporter_(std::move(memoryReporter)) {}

std::optional<ModelMemory> RerankerContainer::memory() {
  if (!memoryReporter_) return std::nullopt;
  return memoryReporter_->memory();
}

RerankResponse RerankerContainer::scores(const std::string& query, const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction,
                                         const RerankExecutionOptions& options, std::stop_token stop) {
  validateRerankRequest(RerankRequest(query, documents, instruction), options, scoreKind_);
  RerankResponse response{modelID_, scoreKind_, {}};
  // Comes after validation, so an empty query or a bad option still throws, and before the stop
  // check, so a cancelled call without documents still gets its empty answer.
  if (documents.empty()) return response;
  if (stop.stop_requested()) throw CancellationError();
  const std::vector<double> values = scoreOperation_(query, documents, instruction, options, stop);
  if (values.size() != documents.size())
    throw RerankerError::invalidScoreCount(int64_t(documents.size()), int64_t(values.size()));
  const auto range = validRange(scoreKind_);
  for (size_t i = 0; i < values.size(); ++i) {
    // Finiteness is tested on its own because it also applies to score kinds without a range.
    if (!std::isfinite(values[i])) throw RerankerError::nonFiniteScore(int64_t(i), values[i]);
    if (range && !range->contains(values[i])) throw RerankerError::scoreOutOfRange(int64_t(i), values[i], *range);
    response.results.push_back(RerankResult{int64_t(i), values[i]});
  }
  return response;
}

} // namespace pellucor
