#pragma once
// Reductions over one block of axes and arg-reductions over one axis.
#include "Tensor/Array.h"

namespace tensor::kernels {

enum class ReduceOp { sum, prod, max, min, all, any };

/// out[o, i] = reduce over r of in[o, r, i], where `in` is viewed as (outer, r, inner) with the
/// reduced axes [first, last] merged. `in` may be strided; `out` gets its buffer here.
void reduce(ReduceOp op, const Array& in, int firstAxis, int lastAxis, Array& out);
/// Index of the first max (or min) along `axis`; out is uint32 without that axis.
void argReduce(bool isMax, const Array& in, int axis, Array& out);

} // namespace tensor::kernels
