#pragma once
// Relevance scores from a loaded model. The causal operation asks a language model, once per
// document, whether the document answers the query and scores it by its preference for "yes"
// over "no"; documents run shortest first in padded micro-batches. The listwise operation hands
// the query and every document in one prompt to a model that scores them itself.
//
// Both run on the calling thread with the model and tokenizer of one model context; the caller
// holds the context's exclusive access (the model container's perform) for the whole call.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Reranking/RerankTypes.h"
#include "PellucorCommon/Reranking/RerankerInputProcessor.h"
#include "PellucorCommon/Tokenizer.h"

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pellucor {

/// A model that computes one score per document of a listwise prompt itself.
class ListwiseRerankerModel {
public:
  virtual ~ListwiseRerankerModel() = default;
  /// One score per document, in prompt order; throws RerankerError.
  virtual std::vector<double> score(const RerankerInput& input, int64_t documentCount) = 0;
};

enum class RerankerScoreTransform { identity, sigmoid };

/// identity: x; sigmoid: 1 / (1 + e^−x), computed without overflow.
double applyScoreTransform(RerankerScoreTransform transform, double x);

struct RerankerLogits {
  double trueLogit;
  double falseLogit;
  double difference() const { return trueLogit - falseLogit; }
};

/// The default instruction of the causal judge prompt.
inline constexpr const char* kDefaultRerankerInstruction =
    "Given a web search query, retrieve relevant passages that answer the query";

/// Scores in 0...1, one per document in document order. Each prompt is limited to the smaller of
/// `maxInputTokens` and the options' `maxBatchTokens`. Throws RerankerError, the tokenizer's and
/// the model's errors, and CancellationError when `stop` is requested (checked before each
/// document is encoded and before each micro-batch).
std::vector<double> causalRerankerScores(LanguageModel& model, const Tokenizer& tokenizer, const std::string& query,
                                         const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction, int64_t maxInputTokens,
                                         const RerankExecutionOptions& options, std::stop_token stop = {});

/// The listwise model's scores for the documents; more than `maximumDocuments` documents fail
/// before the model is touched, a model that is no ListwiseRerankerModel fails with
/// RerankerError::unsupportedModel.
std::vector<double> listwiseRerankerScores(LanguageModel& model, const Tokenizer& tokenizer, const std::string& query,
                                           const std::vector<std::string>& documents,
                                           const std::optional<std::string>& instruction, int64_t maxInputTokens,
                                           int64_t maximumDocuments, const RerankExecutionOptions& options,
                                           std::stop_token stop = {});

/// Greedy micro-batches over token counts already in ascending order, as positions into that
/// list: a batch closes before it would exceed `maxBatchSize` rows or `maxBatchTokens` padded
/// positions; a single document always forms a batch.
std::vector<std::vector<size_t>> causalMicroBatches(const std::vector<int64_t>& sortedTokenCounts,
                                                    const RerankExecutionOptions& options);

/// Rows of x [rows, width, ...] at each row's last real position (length − 1): [rows, ...].
tensor::Array lastPositions(const tensor::Array& x, const std::vector<int64_t>& lengths);

} // namespace pellucor
