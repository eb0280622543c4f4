/*
 * Checks rerank requests, has the model score the documents through scores, checks what comes
 * back, and ranks it. rerank sorts, filters and cuts the scores; rerankDocuments wraps it to
 * attach the caller's documents, while scoreDocuments skips the ranking and keeps document order.
 * A result's index is its position in the request throughout, and this link must survive sorting
 * and filtering, because withDocuments uses it to find the document again. Problems are reported
 * by throwing a RerankerError.
 */
#include "PellucorCommon/Reranking/Reranker.h"

#include "PellucorCommon/Reranking/RerankerError.h"
#include "PellucorCommon/Utilities/UnicodeText.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace pellucor {

namespace {

// Text made only of whitespace counts as blank, just like an empty string.
bool blank(const std::string& text) { return unicode::trimWhitespace(text).empty(); }

void validateUniqueDocumentIDs(const std::vector<RerankDocument>& documents) {
  std::set<std::string> seen;
  for (const auto& document : documents)
    if (!seen.insert(document.id).second) throw RerankerError::duplicateDocumentID(document.id);
}

std::vector<std::string> textsOf(const std::vector<RerankDocument>& documents) {
  std::vector<std::string> texts;
  texts.reserve(documents.size());
  for (const auto& document : documents) texts.push_back(document.text);
  return texts;
}

/// Highest score first; equal scores keep the lower document index first.
std::vector<RerankResult> sortedByDescendingScore(std::vector<RerankResult> results) {
  // The comparison is a valid ordering only without NaN scores, so the response must be validated
  // before it is sorted.
  std::stable_sort(results.begin(), results.end(), [](const RerankResult& a, const RerankResult& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  });
  return results;
}

// Each index is used as a subscript unchecked, so the response must first pass
// validateRerankResponse with this document count.
RerankDocumentsResponse withDocuments(const RerankResponse& response, const std::vector<RerankDocument>& documents) {
  RerankDocumentsResponse out{response.modelID, response.scoreKind, {}};
  for (const auto& result : response.results)
    out.results.push_back(RerankedDocument{result.index, documents[size_t(result.index)], result.score});
  return out;
}

} // namespace

// Throws at the first problem, so the order of checks decides which error a caller sees. An empty
// document list is accepted.
void validateRerankRequest(const RerankRequest& request, const RerankExecutionOptions& options,
                           RerankScoreKind scoreKind) {
  if (blank(request.query)) throw RerankerError::emptyQuery();
  for (size_t i = 0; i < request.documents.size(); ++i)
    if (blank(request.documents[i])) throw RerankerError::emptyDocument(int64_t(i));
  if (request.topK && *request.topK < 1) throw RerankerError::invalidTopK(*request.topK);
  if (options.maxBatchSize < 1) throw RerankerError::invalidExecutionOption("maxBatchSize", options.maxBatchSize);
  if (options.maxBatchTokens < 1) throw RerankerError::invalidExecutionOption("maxBatchTokens", options.maxBatchTokens);
  if (options.prefillStepSize < 1)
    throw RerankerError::invalidExecutionOption("prefillStepSize", options.prefillStepSize);
  if (!request.minimumScore) return;
  const double score = *request.minimumScore;
  const auto range = validRange(scoreKind);
  // Tested before the missing range, so a NaN threshold on logits is reported as invalid and not
  // as unsupported.
  if (!std::isfinite(score)) throw RerankerError::invalidMinimumScore(score, range);
  // Logits have no range, so even a finite threshold is refused for them.
  if (!range) throw RerankerError::thresholdUnsupported();
  if (!range->contains(score)) throw RerankerError::invalidMinimumScore(score, range);
}

void validateRerankResponse(const RerankResponse& response, int64_t documentCount, const std::string& expectedModelID,
                            RerankScoreKind scoreKind, bool requiresCompleteOriginalOrder) {
  if (response.modelID != expectedModelID || response.scoreKind != scoreKind)
    throw RerankerError::unsupportedModel("Reranker response metadata does not match the loaded model.");
  const int64_t count = int64_t(response.results.size());
  // With 3 documents, a complete response needs exactly 3 results, while a ranked one may hold 0
  // to 3.
  if (requiresCompleteOriginalOrder ? count != documentCount : count > documentCount)
    throw RerankerError::invalidScoreCount(documentCount, count);
  const auto range = validRange(scoreKind);
  std::set<int64_t> seen;
  for (int64_t i = 0; i < count; ++i) {
    const RerankResult& result = response.results[size_t(i)];
    if (result.index < 0 || result.index >= documentCount)
      throw RerankerError::invalidResultIndex(result.index, documentCount);
    // Comes before the order check, so indices {0, 0} are reported as a duplicate and not as a
    // wrong order.
    if (!seen.insert(result.index).second) throw RerankerError::duplicateResultIndex(result.index);
    // Together with the count check this makes result i belong to document i: indices {0, 2, 1}
    // fail at position 1.
    if (requiresCompleteOriginalOrder && result.index != i) throw RerankerError::invalidResultOrder(i, result.index);
    // Logits have no range check, so this is what stops NaN and infinite values for them.
    if (!std::isfinite(result.score)) throw RerankerError::nonFiniteScore(result.index, result.score);
    if (range && !range->contains(result.score))
      throw RerankerError::scoreOutOfRange(result.index, result.score, *range);
  }
}

RerankResponse Reranker::rerank(const RerankRequest& request, const RerankExecutionOptions& options,
                                std::stop_token stop) {
  validateRerankRequest(request, options, scoreKind());
  RerankResponse response = scores(request.query, request.documents, request.instruction, options, stop);
  // Completeness can be demanded only here, before the threshold and topK remove results.
  validateRerankResponse(response, int64_t(request.documents.size()), modelID(), scoreKind(), true);
  std::vector<RerankResult> ranked = sortedByDescendingScore(response.results);
  // A score equal to the minimum stays. Scores {0.9, 0.2, 0.6} with a minimum of 0.5 leave
  // documents 0 and 2, and a topK of 1 then leaves document 0.
  if (request.minimumScore)
    std::erase_if(ranked, [&](const RerankResult& r) { return r.score < *request.minimumScore; });
  // The size test lets resize only shrink the list; growing it would add zero-filled results that
  // point at document 0.
  if (request.topK && int64_t(ranked.size()) > *request.topK) ranked.resize(size_t(*request.topK));
  return RerankResponse{response.modelID, response.scoreKind, std::move(ranked)};
}

RerankResponse Reranker::rerank(const std::string& query, const std::vector<std::string>& documents,
                                const std::optional<std::string>& instruction, std::optional<int64_t> topK,
                                std::optional<double> minimumScore, const RerankExecutionOptions& options,
                                std::stop_token stop) {
  return rerank(RerankRequest(query, documents, instruction, topK, minimumScore), options, stop);
}

RerankDocumentsResponse Reranker::rerankDocuments(const std::string& query, const std::vector<RerankDocument>& documents,
                                                  const std::optional<std::string>& instruction,
                                                  std::optional<int64_t> topK, std::optional<double> minimumScore,
                                                  const RerankExecutionOptions& options, std::stop_token stop) {
  // Checked before scoring, so a repeated id fails without running the model.
  validateUniqueDocumentIDs(documents);
  RerankResponse response = rerank(query, textsOf(documents), instruction, topK, minimumScore, options, stop);
  // The ranked list may be shorter than the document list and out of document order, so only the
  // partial form of the check fits.
  validateRerankResponse(response, int64_t(documents.size()), modelID(), scoreKind(), false);
  return withDocuments(response, documents);
}

RerankDocumentsResponse Reranker::scoreDocuments(const std::string& query, const std::vector<RerankDocument>& documents,
                                                 const std::optional<std::string>& instruction,
                                                 const RerankExecutionOptions& options, std::stop_token stop) {
  validateUniqueDocumentIDs(documents);
  RerankResponse response = scores(query, textsOf(documents), instruction, options, stop);
  // These scores come straight from the model without ranking, so one result per document in
  // document order is required.
  validateRerankResponse(response, int64_t(documents.size()), modelID(), scoreKind(), true);
  return withDocuments(response, documents);
}

} // namespace pellucor
