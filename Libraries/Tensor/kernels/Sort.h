#pragma once
// Sorting, partitioning and scans along one axis, and softmax over the last axis.
#include "Tensor/Array.h"

namespace tensor::kernels {

/// Sorted values (or uint32 indices) along `axis`; stable, NaN last.
void sort(const Array& in, int axis, bool indices, Array& out);
/// Partition around kth along `axis`: values (or uint32 indices).
void partition(const Array& in, int axis, int kth, bool indices, Array& out);

enum class ScanOp { sum, prod, max, min };
void scan(ScanOp op, const Array& in, int axis, bool reverse, bool inclusive, Array& out);

/// Softmax over the last axis of `in` (computed in float32 for 16-bit floats).
void softmax(const Array& in, Array& out);

} // namespace tensor::kernels
