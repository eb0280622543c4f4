#pragma once
// Choosing each token's k experts from a router's scores: a fused single-pass kernel
// ("router_topk_norm") for one row of at most maxFusedRouterExperts experts, the decode step's
// shape, and a chain of array operations (argument partition, gather, optional normalisation)
// for everything else.
#include "Tensor/Array.h"

#include <cstdint>
#include <utility>

namespace pellucor {

/// The largest expert count the fused kernel accepts.
inline constexpr int64_t maxFusedRouterExperts = 1024;

/// Order of the k results along the last axis.
enum class FusedRouterTopKOrder { ascending, descending };

/// (indices [..., k] uint32, scores [..., k] in the scores' dtype). The fused kernel when it
/// supports the shape (results in ascending order, best expert last), else the operation chain.
std::pair<tensor::Array, tensor::Array> moeRouterTopK(const tensor::Array& scores, int k, bool normalize);

/// True for exactly one row of E ≤ maxFusedRouterExperts floating-point scores with 1 ≤ k ≤ E.
bool supportsFusedRouterTopK(const tensor::Array& array, int k);

/// Ranks by `selection`, reports `values` at the chosen experts (divided by their sum when
/// `normalize`). Ties: in descending order the lower expert index wins; in ascending order the
/// higher one. NaN ranks above everything; -0 and +0 are equal. The caller guarantees equal
/// shapes and dtypes and 1 ≤ k ≤ E ≤ maxFusedRouterExperts (checked; a violation is fatal).
std::pair<tensor::Array, tensor::Array> fusedRouterTopK(const tensor::Array& selection, const tensor::Array& values,
                                                        int k, bool normalize, FusedRouterTopKOrder order);

/// Argument partition at E − k, the last k positions, their scores, optionally normalised; the
/// order of the k results is unspecified.
std::pair<tensor::Array, tensor::Array> chainRouterTopK(const tensor::Array& scores, int k, bool normalize);

} // namespace pellucor
