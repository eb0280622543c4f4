/*
 * Cuts token counts into consecutive pieces by walking an offset forward and taking the smaller of
 * what remains and the chunk size. The text-only planner also records absolute positions and
 * running totals, while the image-aware one fills the gaps between image ranges with text pieces.
 * Both clamp the chunk size first, so their loops advance by at least one token per step.
 */
#include "Skerrow/Runtime/Prefill/PrefillChunkPlanner.h"

#include <algorithm>

#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"

namespace skerrow {

namespace {
// A request of 0 or less becomes 1, which also keeps the division in spans defined.
int64_t clampedChunk(int64_t chunkTokens) {
  return std::clamp<int64_t>(chunkTokens, 1, PrefillRuntimeConfig::maxChunkTokens);
}

// Emits nothing when from equals to, so adjacent images leave no empty text item between them.
void appendText(std::vector<PrefillWorkItem>& out, int64_t from, int64_t to, int64_t chunk) {
  for (int64_t at = from; at < to;) {
    int64_t n = std::min(to - at, chunk);
    out.push_back({{at, at + n}, std::nullopt});
    at += n;
  }
}
} // namespace

std::vector<PrefillChunkSpan> PrefillChunkPlanner::spans(int64_t tokenCount, int64_t startPosition, int64_t chunkTokens) {
  require(tokenCount >= 0 && startPosition >= 0, "prefill planned with a negative count or position");
  int64_t lastPosition;
  require(!__builtin_add_overflow(startPosition, tokenCount, &lastPosition), "prefill positions overflow");
  const int64_t chunk = clampedChunk(chunkTokens);
  std::vector<PrefillChunkSpan> out;
  // Rounds up: 10 tokens in chunks of 4 reserve 3 spans, which then hold 4, 4 and 2 tokens.
  out.reserve(static_cast<size_t>((tokenCount + chunk - 1) / chunk));
  for (int64_t offset = 0; offset < tokenCount;) {
    int64_t n = std::min(tokenCount - offset, chunk);
    // With startPosition 100, the second of those spans is {4, 4, 104, 8}.
    out.push_back({offset, n, startPosition + offset, offset + n});
    offset += n;
  }
  return out;
}

std::vector<PrefillWorkItem> PrefillChunkPlanner::multimodalWork(int64_t tokenCount,
                                                                 const std::vector<TokenRange>& imageRanges,
                                                                 int64_t chunkTokens) {
  require(tokenCount >= 0, "prefill planned with a negative count");
  const int64_t chunk = clampedChunk(chunkTokens);
  std::vector<PrefillWorkItem> out;
  int64_t cursor = 0;
  for (size_t i = 0; i < imageRanges.size(); ++i) {
    const TokenRange& r = imageRanges[i];
    // The cursor is the end of the previous image, so this one comparison catches both overlap and
    // wrong order.
    require(r.lower >= cursor, "image ranges overlap or are out of order");
    require(r.upper >= r.lower, "image range ends before it starts");
    require(r.upper <= tokenCount, "image range ends after the prompt");
    appendText(out, cursor, r.lower, chunk);
    out.push_back({r, static_cast<int64_t>(i)});
    cursor = r.upper;
  }
  appendText(out, cursor, tokenCount, chunk);
  return out;
}

} // namespace skerrow
