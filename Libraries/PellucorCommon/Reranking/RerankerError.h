/*
 * Declares one exception type for the reranking failures, told apart by a case value rather than
 * by subclasses. Code obtains an error from a static factory and throws it; a handler catches the
 * type, branches on kind() and can show the text. The number formatter is public so that other
 * code can print scores the same way as the messages.
 */
#pragma once
// The error of the reranking interface: request and option validation, prompt building, model
// scoring and result checks. what() is the user-readable description.
#include "PellucorCommon/Reranking/RerankTypes.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

// Deriving from std::runtime_error lets a handler for std::exception receive it too, and copies
// keep their message.
class RerankerError : public std::runtime_error {
public:
  // Each value has a factory of the same name, so a new case needs an entry here, a declaration
  // below and a definition with its message.
  enum class Case {
    emptyDocument,
    duplicateDocumentID,
    invalidTopK,
    invalidExecutionOption,
    invalidMinimumScore,
    inputTooLong,
    tooManyDocuments,
    invalidLogitShape,
    invalidScoreCount,
    invalidResultIndex,
    duplicateResultIndex,
    invalidResultOrder,
    nonFiniteScore,
    scoreOutOfRange,
    missingClassifierToken,
    classifierTokenIsNotSingleToken,
    missingSpecialToken,
    truncatedRequiredToken,
    tokenLimitTooSmall,
    unsupportedModel,
    emptyQuery,
    thresholdUnsupported,
    emptyPrompt,
  };

  static RerankerError emptyDocument(int64_t index);
  static RerankerError duplicateDocumentID(const std::string& id);
  static RerankerError invalidTopK(int64_t k);
  static RerankerError invalidExecutionOption(const std::string& name, int64_t value);
  // An empty validRange selects the message about a score that is not finite.
  static RerankerError invalidMinimumScore(double score, std::optional<RerankScoreRange> validRange);
  static RerankerError inputTooLong(int64_t actual, int64_t maximum);
  static RerankerError tooManyDocuments(int64_t actual, int64_t maximum);
  static RerankerError invalidLogitShape(const std::vector<int64_t>& shape);
  static RerankerError invalidScoreCount(int64_t expected, int64_t actual);
  static RerankerError invalidResultIndex(int64_t index, int64_t documentCount);
  static RerankerError duplicateResultIndex(int64_t index);
  static RerankerError invalidResultOrder(int64_t expected, int64_t actual);
  static RerankerError nonFiniteScore(int64_t index, double score);
  static RerankerError scoreOutOfRange(int64_t index, double score, RerankScoreRange range);
  static RerankerError missingClassifierToken(const std::string& token);
  static RerankerError classifierTokenIsNotSingleToken(const std::string& token, const std::vector<int64_t>& ids);
  static RerankerError missingSpecialToken(const std::string& token);
  static RerankerError truncatedRequiredToken(const std::string& token);
  static RerankerError tokenLimitTooSmall(int64_t maxInputTokens, int64_t requiredTemplateTokens);
  static RerankerError unsupportedModel(const std::string& message);
  static RerankerError emptyQuery();
  static RerankerError thresholdUnsupported();
  static RerankerError emptyPrompt();

  Case kind() const { return kind_; }
  /// The user-readable description (the same text as what()).
  std::string errorDescription() const { return what(); }

private:
  // Private, so a case cannot be paired with an unrelated message: new errors come from the
  // factories. It must stay non-explicit, because they return braced lists.
  RerankerError(Case kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Case kind_;
};

/// A double in its shortest form that reads back to the same value: whole numbers with ".0",
/// "nan", "inf" and "-inf".
std::string rerankNumberText(double value);

} // namespace pellucor
