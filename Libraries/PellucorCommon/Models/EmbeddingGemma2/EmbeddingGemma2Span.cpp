/*
 * Turns a layer's attention rule into either a boolean mask or a blocked computation. The mask
 * builders return shapes that broadcast over heads, and a span carries one of those masks, or the
 * raw padding mask when windowed, until `attention` runs. The dense path hands everything to one
 * scaled dot-product call. The windowed path cuts queries into blocks of `radius`, gathers a strip
 * of three blocks of keys for each, and treats the blocks as extra batch rows.
 */
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Span.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

#include <limits>

namespace pellucor {

using tensor::Array;

namespace {

// Signed overflow is undefined in C++, so block sizes go through the checked builtins, and an
// overflow ends in fatalError instead of a wrapped shape.
int64_t checkedMultiply(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) fatalError("EmbeddingGemma2Span: block size overflows");
  return result;
}

int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t result = 0;
  if (__builtin_add_overflow(a, b, &result)) fatalError("EmbeddingGemma2Span: block size overflows");
  return result;
}

// The two singleton axes let one row of key flags broadcast over all heads and queries.
Array paddingAsBool(const Array& paddingMask, int64_t batch, int64_t seqLen) {
  return tensor::reshape(tensor::notEqual(paddingMask, Array(0, paddingMask.dtype())), {batch, 1, 1, seqLen});
}

} // namespace

namespace EmbeddingGemma2Masks {

std::optional<Array> bidirectional(int64_t batch, int64_t seqLen, const std::optional<Array>& paddingMask) {
  if (!paddingMask) return std::nullopt;
  Array keys = paddingAsBool(*paddingMask, batch, seqLen);
  // A row with no real token would mask out every key and leave softmax nothing to normalise, so
  // such a row is flipped to all true. Rows with at least one real token are unchanged.
  return tensor::logicalOr(keys, tensor::logicalNot(tensor::any(keys, -1, true)));
}

Array slidingWindowPattern(int64_t seqLen, int64_t radius) {
  // The length is narrowed to int for arange below, so it is checked first.
  if (seqLen < 0 || seqLen > std::numeric_limits<int32_t>::max())
    fatalError("EmbeddingGemma2Masks.slidingWindowPattern: invalid sequence length");
  if (radius < std::numeric_limits<int32_t>::min() || radius > std::numeric_limits<int32_t>::max())
    fatalError("EmbeddingGemma2Masks.slidingWindowPattern: radius outside the 32-bit range");
  Array positions = tensor::arange(int(seqLen));
  Array distance = tensor::abs(tensor::subtract(tensor::reshape(positions, {seqLen, 1}), tensor::reshape(positions, {1, seqLen})));
  return tensor::reshape(tensor::lessEqual(distance, Array(int32_t(radius), tensor::int32)), {1, 1, seqLen, seqLen});
}

Array combine(const Array& pattern, int64_t batch, int64_t seqLen, const std::optional<Array>& paddingMask) {
  if (!paddingMask) return pattern;
  // The diagonal is added after the padding is applied, so a padded query whose whole
  // neighbourhood is padding still has one key to attend to.
  Array self = tensor::reshape(tensor::eye(seqLen, -1, 0, tensor::bool_), {1, 1, seqLen, seqLen});
  return tensor::logicalOr(tensor::logicalAnd(pattern, paddingAsBool(*paddingMask, batch, seqLen)), self);
}

} // namespace EmbeddingGemma2Masks

EmbeddingGemma2Span EmbeddingGemma2Span::dense(std::optional<Array> mask) {
  EmbeddingGemma2Span span;
  span.kind_ = Kind::dense;
  span.mask_ = std::move(mask);
  return span;
}

EmbeddingGemma2Span EmbeddingGemma2Span::windowed(int64_t radius, std::optional<Array> paddingMask) {
  if (radius < 1 || radius > std::numeric_limits<int32_t>::max())
    fatalError("EmbeddingGemma2Span.windowed: the radius must be at least 1 and fit 32 bits");
  EmbeddingGemma2Span span;
  span.kind_ = Kind::windowed;
  span.radius_ = radius;
  span.mask_ = std::move(paddingMask);
  return span;
}

Array EmbeddingGemma2Span::attention(const Array& queries, const Array& keys, const Array& values) const {
  if (kind_ == Kind::windowed) return windowedAttention(queries, keys, values);
  return tensor::fast::scaledDotProductAttention(
      queries, keys, values, 1.0f, mask_ ? tensor::fast::AttentionMask::array(*mask_) : tensor::fast::AttentionMask::none());
}

// With L = 10 and W = 4 there are n = 3 blocks, a window of 12 keys and a tail of 2. Keys are
// extended to 4 + 10 + 6 = 20 positions, and the last block reads 8 to 19, exactly up to the end.
Array EmbeddingGemma2Span::windowedAttention(const Array& queries, const Array& keys, const Array& values) const {
  const int64_t W = radius_;
  const int64_t B = queries.shape(0), H = queries.shape(1), L = queries.shape(2), D = queries.shape(3);
  const int64_t Hkv = keys.shape(1);
  const int64_t n = checkedAdd(L, W - 1) / W;
  const int64_t window = checkedMultiply(3, W);
  const int64_t tail = checkedMultiply(n, W) - L;
  // The product is discarded; the call only proves that the gathered element count fits 64 bits.
  checkedMultiply(checkedMultiply(n, window), B);

  // Row b of the index table reads positions b·W … b·W + 3W − 1 of keys extended by W in front.
  Array table = tensor::reshape(
      tensor::add(tensor::multiply(tensor::reshape(tensor::arange(int(n)), {n, 1}), Array(int32_t(W), tensor::int32)),
                  tensor::reshape(tensor::arange(int(window)), {1, window})),
      {n * window});

  // Zero queries fill the last block so the reshape into n blocks of W works; their results are
  // cut off at the end.
  Array q = tensor::pad(queries, {2}, {0}, {tail});
  q = tensor::reshape(tensor::transpose(tensor::reshape(q, {B, H, n, W, D}), {0, 2, 1, 3, 4}), {B * n, H, W, D});

  auto blocked = [&](const Array& a) {
    Array padded = tensor::pad(a, {2}, {W}, {W + tail});
    Array gathered = tensor::take(padded, table, 2);
    return tensor::reshape(tensor::transpose(tensor::reshape(gathered, {B, Hkv, n, window, D}), {0, 2, 1, 3, 4}),
                           {B * n, Hkv, window, D});
  };
  Array k = blocked(keys);
  Array v = blocked(values);

  Array valid = mask_ ? tensor::notEqual(*mask_, Array(0, mask_->dtype())) : tensor::ones({B, L}, tensor::bool_);
  // The positions added around the sequence are marked false, so real queries never attend to
  // them.
  valid = tensor::pad(valid, {1}, {W}, {W + tail}, Array(false, tensor::bool_));
  valid = tensor::reshape(tensor::take(valid, table, 1), {B * n, 1, 1, window});

  Array i = tensor::reshape(tensor::arange(int(W)), {W, 1});
  Array j = tensor::reshape(tensor::arange(int(window)), {1, window});
  // Query i of a block sits at column i + W of its window, so columns i to i + 2W are the keys at
  // distance W or less.
  Array band = tensor::logicalAnd(tensor::greaterEqual(j, i), tensor::lessEqual(j, tensor::add(i, Array(int32_t(2 * W), tensor::int32))));
  // Column i + W is the query itself, kept even when padded so that no row is empty.
  Array allowed = tensor::logicalOr(tensor::logicalAnd(band, valid), tensor::equal(j, tensor::add(i, Array(int32_t(W), tensor::int32))));

  Array out = tensor::fast::scaledDotProductAttention(q, k, v, 1.0f, tensor::fast::AttentionMask::array(allowed));
  out = tensor::reshape(tensor::transpose(tensor::reshape(out, {B, n, H, W, D}), {0, 2, 1, 3, 4}), {B, H, n * W, D});
  return tensor::slice(out, 2, 0, L);
}

} // namespace pellucor
