#pragma once
// Helpers around a model's vocabulary projection.
#include "Tensor/nn/Module.h"

#include <cstdint>

namespace pellucor {

/// Partitions of the quantized product over `rows` rows for `vocabularyTiles` tiles of 32
/// vocabulary rows, width `width` and group `group`.
int64_t quantizedProjectionPartitionCount(int64_t rows, int64_t vocabularyTiles, int64_t width,
                                          int64_t group);

/// When only the last position's logits are wanted: x [1, L, D] cut to a tail whose quantized
/// product with a 4-, 6- or 8-bit affine `projection` (QuantizedEmbedding or QuantizedLinear)
/// splits like the full one; x unchanged otherwise. A head with no rows is refused.
tensor::Array quantizedVocabularyProjectionInput(const tensor::Array& x,
                                                 const tensor::nn::Module& projection);

/// Parameters of a module tree, quantized layers counted by their unquantized size.
int64_t numParameters(tensor::nn::Module& module);

} // namespace pellucor
