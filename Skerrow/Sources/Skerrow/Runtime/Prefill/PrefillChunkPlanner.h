#pragma once
// Cuts a prompt into prefill chunks: plain text into spans of at most the chunk size, a prompt
// with images into text chunks that restart at every image and one whole item per image.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace skerrow {

struct PrefillChunkSpan {
  int64_t tokenOffset = 0, tokenCount = 0, startPosition = 0, completedCount = 0;
  bool operator==(const PrefillChunkSpan&) const = default;
};

/// Half-open range of prompt token indices.
struct TokenRange {
  int64_t lower = 0, upper = 0;
  bool operator==(const TokenRange&) const = default;
};

struct PrefillWorkItem {
  TokenRange range;
  /// The image whose embedding span this item is; absent for a text chunk.
  std::optional<int64_t> imageIndex;
  bool operator==(const PrefillWorkItem&) const = default;
};

namespace PrefillChunkPlanner {
/// Stops the process for a negative count or position.
std::vector<PrefillChunkSpan> spans(int64_t tokenCount, int64_t startPosition, int64_t chunkTokens);
/// Image ranges must ascend without overlapping and end within the prompt (else the process
/// stops); an image span is never split.
std::vector<PrefillWorkItem> multimodalWork(int64_t tokenCount, const std::vector<TokenRange>& imageRanges,
                                            int64_t chunkTokens);
} // namespace PrefillChunkPlanner

} // namespace skerrow
