#pragma once
// The vision encoder's full (bidirectional) attention on the CPU, blocked per head: tiles of 48
// queries against blocks of 128 keys with an online softmax, the score and value products on the
// packed product's micro-kernel, split over the tensor thread pool by (head, query tile).
#include <cstdint>

namespace skerrow::kern::vision {

/// out = softmax(q · kᵀ · scale) · v per head, for S rows of H heads of `dim` bfloat16 values
/// (row stride H × dim in all four buffers).
void attentionBF16(const uint16_t* q, const uint16_t* k, const uint16_t* v, uint16_t* out, int64_t S, int64_t H,
                   int64_t dim, float scale);

} // namespace skerrow::kern::vision
