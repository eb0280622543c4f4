/*
 * Checks that token ids and image features line up, and derives longer or shorter prompts from one
 * already checked. The constructors, prepending and suffix all build through the vector
 * constructor, so a derived prompt passes the same tests as a fresh one. Spans are half-open
 * ranges into both id arrays, so any change in front of a span has to move it too.
 */
#include "Skerrow/Vision/MultimodalPrefillInput.h"

namespace skerrow {

namespace {
const char* kindText(MultimodalPrefillInputError::Kind kind) {
  switch (kind) {
  case MultimodalPrefillInputError::Kind::tokenCountMismatch: return "tokenCountMismatch";
  case MultimodalPrefillInputError::Kind::invalidImageTokenRange: return "invalidImageTokenRange";
  case MultimodalPrefillInputError::Kind::featureShapeMismatch: return "featureShapeMismatch";
  }
  return "";
}
} // namespace

MultimodalPrefillInputError::MultimodalPrefillInputError(Kind kind) : std::runtime_error(kindText(kind)), kind_(kind) {}

MultimodalPrefillInput::MultimodalPrefillInput(std::vector<int32_t> effectiveTokenIDs,
                                               std::vector<int32_t> embeddingTokenIDs,
                                               std::vector<MultimodalImageSpan> imageSpans)
    : effective_(std::move(effectiveTokenIDs)), embedding_(std::move(embeddingTokenIDs)), spans_(std::move(imageSpans)) {
  using Kind = MultimodalPrefillInputError::Kind;
  if (effective_.size() != embedding_.size()) throw MultimodalPrefillInputError(Kind::tokenCountMismatch);
  // At least one span is required because imageTokenRange() and imageFeatures() read
  // spans_.front() without a test.
  if (spans_.empty()) throw MultimodalPrefillInputError(Kind::invalidImageTokenRange);
  const int64_t length = int64_t(effective_.size());
  int64_t previousEnd = 0;
  for (const auto& span : spans_) {
    const auto& r = span.tokenRange;
    const int64_t n = r.upper - r.lower;
    // Since previousEnd starts at 0, the lower bound test rejects negative starts as well as
    // overlapping or unsorted spans. Touching spans pass: [2, 5) may be followed by [5, 9).
    if (r.upper > length || r.lower < previousEnd || n <= 0 || n > maximumSpanTokens)
      throw MultimodalPrefillInputError(Kind::invalidImageTokenRange);
    const auto& f = span.features;
    // One feature row per position, two bytes per value: a 280-token span needs at least 280 ×
    // 2816 × 2 = 1,576,960 bytes. A longer buffer is accepted.
    if (f.tokenCount != n || f.hiddenSize != featureWidth || !f.buffer ||
        f.buffer->length() < size_t(n) * size_t(featureWidth) * 2)
      throw MultimodalPrefillInputError(Kind::featureShapeMismatch);
    previousEnd = r.upper;
  }
}

MultimodalPrefillInput::MultimodalPrefillInput(std::vector<int32_t> effectiveTokenIDs,
                                               std::vector<int32_t> embeddingTokenIDs, TokenRange imageRange,
                                               VisionFeatures imageFeatures)
    : MultimodalPrefillInput(std::move(effectiveTokenIDs), std::move(embeddingTokenIDs),
                             std::vector<MultimodalImageSpan>{{imageRange, std::move(imageFeatures)}}) {}

MultimodalPrefillInput MultimodalPrefillInput::prepending(const std::vector<int32_t>& prefix) const {
  if (prefix.empty()) return *this;
  const int64_t shift = int64_t(prefix.size());
  std::vector<int32_t> effective(prefix), embedding(prefix);
  effective.insert(effective.end(), effective_.begin(), effective_.end());
  embedding.insert(embedding.end(), embedding_.begin(), embedding_.end());
  std::vector<MultimodalImageSpan> spans = spans_;
  // Both arrays grew by the same prefix, so one shift fits every span: after 3 prefix ids, [5, 9)
  // becomes [8, 12).
  for (auto& s : spans) s.tokenRange = {s.tokenRange.lower + shift, s.tokenRange.upper + shift};
  return MultimodalPrefillInput(std::move(effective), std::move(embedding), std::move(spans));
}

MultimodalPrefillInput MultimodalPrefillInput::suffix(int64_t n) const {
  using Kind = MultimodalPrefillInputError::Kind;
  // Dropping every position is refused, while n = 0 gives an equal prompt.
  if (n < 0 || n >= int64_t(effective_.size())) throw MultimodalPrefillInputError(Kind::invalidImageTokenRange);
  std::vector<MultimodalImageSpan> kept;
  for (const auto& s : spans_) {
    // Only a cut strictly inside a span throws. For [4, 10), n = 7 is refused, n = 4 keeps the
    // span as [0, 6), and n = 10 drops it.
    if (s.tokenRange.lower < n && n < s.tokenRange.upper) throw MultimodalPrefillInputError(Kind::invalidImageTokenRange);
    if (s.tokenRange.lower >= n) kept.push_back({{s.tokenRange.lower - n, s.tokenRange.upper - n}, s.features});
  }
  // A remainder of text alone cannot be held by this type, so it is reported here.
  if (kept.empty()) throw MultimodalPrefillInputError(Kind::invalidImageTokenRange);
  return MultimodalPrefillInput(std::vector<int32_t>(effective_.begin() + n, effective_.end()),
                                std::vector<int32_t>(embedding_.begin() + n, embedding_.end()), std::move(kept));
}

} // namespace skerrow
