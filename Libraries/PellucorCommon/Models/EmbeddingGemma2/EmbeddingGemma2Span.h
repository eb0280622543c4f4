#pragma once
// Bidirectional attention of the EmbeddingGemma 2 text model. Global layers see every real token
// of their sequence; sliding layers see the real tokens within a radius. EmbeddingGemma2Masks
// builds the boolean masks (true = may attend); EmbeddingGemma2Span performs one layer's
// attention, either densely over the whole sequence with an optional mask, or block by block over
// the window without ever building an L×L mask. Both forms give the same result.
#include "Tensor/Array.h"

#include <cstdint>
#include <optional>

namespace pellucor {

namespace EmbeddingGemma2Masks {

/// The key mask of a global layer: absent without a padding mask; otherwise the padding mask
/// ([batch, seqLen], nonzero = real token) as booleans [batch, 1, 1, seqLen], where a row without
/// any real token may attend to every key.
std::optional<tensor::Array> bidirectional(int64_t batch, int64_t seqLen, const std::optional<tensor::Array>& paddingMask);
/// [1, 1, seqLen, seqLen] with (i, j) true when |i − j| ≤ radius. A radius outside the 32-bit
/// range or a negative length stops the process.
tensor::Array slidingWindowPattern(int64_t seqLen, int64_t radius);
/// The pattern restricted to real keys, every query keeping at least itself; the pattern itself
/// without a padding mask.
tensor::Array combine(const tensor::Array& pattern, int64_t batch, int64_t seqLen,
                      const std::optional<tensor::Array>& paddingMask);

} // namespace EmbeddingGemma2Masks

class EmbeddingGemma2Span {
public:
  enum class Kind { dense, windowed };

  /// Attention over every position, masked by `mask` (broadcastable to [B, H, L, L]) when given.
  static EmbeddingGemma2Span dense(std::optional<tensor::Array> mask);
  /// Attention to the real keys within `radius` positions (radius ≥ 1), computed in blocks.
  static EmbeddingGemma2Span windowed(int64_t radius, std::optional<tensor::Array> paddingMask);

  Kind kind() const { return kind_; }
  int64_t radius() const { return radius_; }
  const std::optional<tensor::Array>& mask() const { return mask_; }

  /// queries [B, H, L, D], keys and values [B, Hkv, L, D] → [B, H, L, D], with scale 1.
  tensor::Array attention(const tensor::Array& queries, const tensor::Array& keys, const tensor::Array& values) const;

private:
  tensor::Array windowedAttention(const tensor::Array& queries, const tensor::Array& keys,
                                  const tensor::Array& values) const;

  Kind kind_ = Kind::dense;
  std::optional<tensor::Array> mask_; // dense: the mask; windowed: the padding mask
  int64_t radius_ = 0;
};

} // namespace pellucor
