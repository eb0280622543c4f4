#pragma once
// The prompt of a turn with images, as the engine prefills it: the model's token sequence, the
// ids whose embeddings are looked up (0 at image positions) and the image spans whose positions
// take an image's projected feature rows instead. Validated on construction.
#include "Skerrow/Runtime/Prefill/PrefillChunkPlanner.h"
#include "Skerrow/Vision/VisionFeatures.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace skerrow {

class MultimodalPrefillInputError : public std::runtime_error {
public:
  enum class Kind { tokenCountMismatch, invalidImageTokenRange, featureShapeMismatch };
  explicit MultimodalPrefillInputError(Kind kind);
  Kind kind() const { return kind_; }
  bool operator==(const MultimodalPrefillInputError& o) const { return kind_ == o.kind_; }

private:
  Kind kind_;
};

struct MultimodalImageSpan {
  TokenRange tokenRange;
  VisionFeatures features;
};

struct MultimodalPrefillInput {
public:
  /// The largest span, the soft tokens of one image.
  static constexpr int64_t maximumSpanTokens = 280;
  /// The width of every feature row.
  static constexpr int64_t featureWidth = 2816;

  /// Throws MultimodalPrefillInputError when the arrays or spans break the invariants.
  MultimodalPrefillInput(std::vector<int32_t> effectiveTokenIDs, std::vector<int32_t> embeddingTokenIDs,
                         std::vector<MultimodalImageSpan> imageSpans);
  MultimodalPrefillInput(std::vector<int32_t> effectiveTokenIDs, std::vector<int32_t> embeddingTokenIDs,
                         TokenRange imageRange, VisionFeatures imageFeatures);

  const std::vector<int32_t>& effectiveTokenIDs() const { return effective_; }
  const std::vector<int32_t>& embeddingTokenIDs() const { return embedding_; }
  const std::vector<MultimodalImageSpan>& imageSpans() const { return spans_; }
  /// The first span's range and features.
  const TokenRange& imageTokenRange() const { return spans_.front().tokenRange; }
  const VisionFeatures& imageFeatures() const { return spans_.front().features; }

  /// The same prompt with `prefix` in front of both id arrays.
  MultimodalPrefillInput prepending(const std::vector<int32_t>& prefix) const;
  /// The prompt without its first `count` positions; a cut inside an image is refused.
  MultimodalPrefillInput suffix(int64_t dropping) const;

private:
  std::vector<int32_t> effective_;
  std::vector<int32_t> embedding_;
  std::vector<MultimodalImageSpan> spans_;
};

} // namespace skerrow
