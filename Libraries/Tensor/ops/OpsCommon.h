#pragma once
// Helpers shared by the operation front ends.
#include "Tensor/ArrayNode.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"

#include <string>

namespace tensor::detail {

/// Normalizes a possibly negative axis against ndim (throws naming op when out of range).
int normalizeAxis(int axis, int ndim, const char* op);
/// Normalizes and checks a list of distinct axes; empty means all axes. Sorted ascending.
std::vector<int> normalizeAxes(const std::vector<int>& axes, int ndim, const char* op, bool emptyMeansAll = true);
/// Throws when `a` is an empty handle.
void requireArray(const Array& a, const char* op);
/// The dtype two operands combine to, honouring weak scalars.
Dtype resultType(const Array& a, const Array& b);
/// `a` in dtype t: scalars are converted at once, other arrays lazily.
Array castTo(const Array& a, Dtype t);
/// A computed array (leaf) from an evaluated one's data, in dtype t.
Array evaluatedLike(const Shape& shape, Dtype t);

/// Normalizes Python-style slice bounds in place; returns the region's shape.
Shape normalizeSlice(const Array& a, Shape& start, const Shape& stop, Shape& steps, const char* op);

} // namespace tensor::detail
