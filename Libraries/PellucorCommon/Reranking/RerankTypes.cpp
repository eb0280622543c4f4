/*
 * Maps each score kind to its closed range.
 */
#include "PellucorCommon/Reranking/RerankTypes.h"

namespace pellucor {

std::optional<RerankScoreRange> validRange(RerankScoreKind kind) {
  switch (kind) {
  case RerankScoreKind::normalizedRelevance: return RerankScoreRange{0.0, 1.0};
  case RerankScoreKind::cosineSimilarity: return RerankScoreRange{-1.0, 1.0};
  case RerankScoreKind::logit: return std::nullopt;
  }
  // Reached only by a value outside the enumerators, which counts as unbounded.
  return std::nullopt;
}

} // namespace pellucor
