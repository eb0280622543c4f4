/*
 * Builds the message text for each reranking failure and pairs it with its case. The factories
 * share a few small formatters, so counts, lists, ranges and scores read alike across messages.
 * The values passed in survive only as text inside the message, and the factories return the
 * error, leaving the throw to the caller.
 */
#include "PellucorCommon/Reranking/RerankerError.h"

#include <charconv>
#include <cmath>

namespace pellucor {

namespace {

std::string n(int64_t value) { return std::to_string(value); }

// Both bounds go through rerankNumberText, so a range from 0 to 1 reads 0.0...1.0.
std::string rangeText(const RerankScoreRange& range) {
  return rerankNumberText(range.lower) + "..." + rerankNumberText(range.upper);
}

// A separator goes before each element but the first: 2 and 5 give [2, 5], and an empty vector
// gives [].
std::string listText(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + n(values[i]);
  return out + "]";
}

} // namespace

// Special values return before any formatting; nan drops its sign while infinity keeps it. For the
// rest the magnitude picks the notation: 3 gives 3.0, while 1e16 gives 1e+16.
std::string rerankNumberText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits that read back to the value: positional from 1e-4 up to 1e16 (a whole
  // number then ends in ".0"), with an exponent beyond.
  const double magnitude = std::fabs(value);
  // Zero is named separately because it fails the lower bound and would otherwise get an exponent.
  // Taking the magnitude makes negative values follow the same limits: -0.00005 becomes -5e-05.
  const bool positional = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  char buffer[400];
  // Without a precision argument to_chars picks the shortest digits that round-trip. It ignores
  // the locale, so the decimal mark is a point, which the search below relies on.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 positional ? std::chars_format::fixed : std::chars_format::scientific);
  // to_chars writes no terminating null, so the returned end pointer sets the length.
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // Fixed form writes 3 without a point, so it becomes 3.0, while 0.25 stays as it is. Scientific
  // text is excluded, since .0 after an exponent would spoil the number.
  if (positional && text.find('.') == std::string::npos) text += ".0";
  return text;
}


RerankerError RerankerError::emptyDocument(int64_t index) {
  return {Case::emptyDocument, "Reranker document at index " + n(index) + " must not be empty."};
}
RerankerError RerankerError::duplicateDocumentID(const std::string& id) {
  return {Case::duplicateDocumentID, "Reranker document identifier '" + id + "' is not unique."};
}
RerankerError RerankerError::invalidTopK(int64_t k) {
  return {Case::invalidTopK, "topK must be greater than zero, but received " + n(k) + "."};
}
RerankerError RerankerError::invalidExecutionOption(const std::string& name, int64_t value) {
  return {Case::invalidExecutionOption, name + " must be greater than zero, but received " + n(value) + "."};
}
// Without a range the message can only ask for a finite value; with one it names the bounds, even
// when the score is nan.
RerankerError RerankerError::invalidMinimumScore(double score, std::optional<RerankScoreRange> range) {
  if (!range)
    return {Case::invalidMinimumScore, "minimumScore must be finite, but received " + rerankNumberText(score) + "."};
  return {Case::invalidMinimumScore,
          "minimumScore " + rerankNumberText(score) + " is outside the valid range " + rangeText(*range) + "."};
}
// The encoders pass the length before any shortening, with template and separator tokens counted
// in.
RerankerError RerankerError::inputTooLong(int64_t actual, int64_t maximum) {
  return {Case::inputTooLong,
          "Reranker input contains " + n(actual) + " tokens, exceeding the " + n(maximum) + "-token limit."};
}
RerankerError RerankerError::tooManyDocuments(int64_t actual, int64_t maximum) {
  return {Case::tooManyDocuments,
          "Reranker received " + n(actual) + " documents, exceeding the limit of " + n(maximum) + "."};
}
RerankerError RerankerError::invalidLogitShape(const std::vector<int64_t>& shape) {
  return {Case::invalidLogitShape,
          "Reranker logits must have shape [batch, labels], but received " + listText(shape) + "."};
}
// Takes the expected count first but prints the actual one first: (3, 2) reads as 2 scores for 3
// documents.
RerankerError RerankerError::invalidScoreCount(int64_t expected, int64_t actual) {
  return {Case::invalidScoreCount, "Reranker returned " + n(actual) + " scores for " + n(expected) + " documents."};
}
RerankerError RerankerError::invalidResultIndex(int64_t index, int64_t documentCount) {
  return {Case::invalidResultIndex, "Reranker returned document index " + n(index) + " for a request containing " +
                                        n(documentCount) + " documents."};
}
RerankerError RerankerError::duplicateResultIndex(int64_t index) {
  return {Case::duplicateResultIndex, "Reranker returned document index " + n(index) + " more than once."};
}
RerankerError RerankerError::invalidResultOrder(int64_t expected, int64_t actual) {
  return {Case::invalidResultOrder, "scores must preserve document order; expected index " + n(expected) +
                                        ", received " + n(actual) + "."};
}
RerankerError RerankerError::nonFiniteScore(int64_t index, double score) {
  return {Case::nonFiniteScore,
          "Reranker returned non-finite score " + rerankNumberText(score) + " for document " + n(index) + "."};
}
RerankerError RerankerError::scoreOutOfRange(int64_t index, double score, RerankScoreRange range) {
  return {Case::scoreOutOfRange, "Reranker score " + rerankNumberText(score) + " for document " + n(index) +
                                     " is outside " + rangeText(range) + "."};
}
RerankerError RerankerError::missingClassifierToken(const std::string& token) {
  return {Case::missingClassifierToken, "Unable to resolve classifier token '" + token + "'."};
}
RerankerError RerankerError::classifierTokenIsNotSingleToken(const std::string& token, const std::vector<int64_t>& ids) {
  return {Case::classifierTokenIsNotSingleToken,
          "Classifier token '" + token + "' must encode to exactly one token, but encoded to " + listText(ids) + "."};
}
RerankerError RerankerError::missingSpecialToken(const std::string& token) {
  return {Case::missingSpecialToken, "Unable to resolve required special token '" + token + "'."};
}
// Besides a lost query marker, this reports a number of document markers that differs from the
// number of documents; see checkMarkers.
RerankerError RerankerError::truncatedRequiredToken(const std::string& token) {
  return {Case::truncatedRequiredToken, "Reranker prompt truncation removed required token '" + token + "'."};
}
// The second number covers the fixed tokens alone. The pair encoders want at least one content
// token on top, so a limit of 4 with 4 fixed tokens still ends here.
RerankerError RerankerError::tokenLimitTooSmall(int64_t maxInputTokens, int64_t requiredTemplateTokens) {
  return {Case::tokenLimitTooSmall, "maxInputTokens (" + n(maxInputTokens) + ") is too small for the reranker template (" +
                                        n(requiredTemplateTokens) + " tokens)."};
}
// The message is used as given, with no fixed wording around it.
RerankerError RerankerError::unsupportedModel(const std::string& message) { return {Case::unsupportedModel, message}; }
RerankerError RerankerError::emptyQuery() { return {Case::emptyQuery, "Reranker query must not be empty."}; }
RerankerError RerankerError::thresholdUnsupported() {
  return {Case::thresholdUnsupported, "minimumScore is unavailable for rerankers with unbounded logit scores."};
}
RerankerError RerankerError::emptyPrompt() { return {Case::emptyPrompt, "Reranker prompt is empty."}; }

} // namespace pellucor
