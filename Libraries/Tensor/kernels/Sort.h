#pragma once
// Sorting, partitioning and scans along one axis, and softmax over the last axis.
#include "Tensor/Array.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tensor::kernels {

/// The unsigned key a float sorts by: numbers ascending, -0 and +0 one key, every NaN the
/// largest key (0xFFFFFFFF, which no number takes). Without branches, so that loops over a row
/// vectorize.
inline uint32_t sortKey(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  const uint32_t magnitude = b & 0x7FFFFFFFu;
  uint32_t k = b ^ (uint32_t(int32_t(b) >> 31) | 0x80000000u); // negatives reversed, under positives
  k = magnitude == 0 ? 0x80000000u : k;
  return magnitude > 0x7F800000u ? 0xFFFFFFFFu : k;
}

/// idx becomes 0..n-1 (n = vals.size()) arranged as partition's indices of a row of the model
/// floats are: the position of the kth smallest value at kth, none before it greater, none after
/// it less, NaN after every number; among equal values, the arrangement std::nth_element makes.
/// The one implementation of that rule, for partition and for whatever must keep its choice.
void partitionPositions(const std::vector<float>& vals, std::vector<uint32_t>& idx, int64_t kth);

/// Sorted values (or uint32 indices) along `axis`; stable, NaN last.
void sort(const Array& in, int axis, bool indices, Array& out);
/// Partition around kth along `axis`: values (or uint32 indices).
void partition(const Array& in, int axis, int kth, bool indices, Array& out);

enum class ScanOp { sum, prod, max, min };
void scan(ScanOp op, const Array& in, int axis, bool reverse, bool inclusive, Array& out);

/// Softmax over the last axis of `in` (computed in float32 for 16-bit floats).
void softmax(const Array& in, Array& out);

} // namespace tensor::kernels
