#pragma once
// Random numbers from a splittable counter-based generator (Threefry-2x32).
//
// A key is a uint32 array of shape [2]. Every operation takes an optional key; without one it
// draws a fresh sub-key from the current random state (see RandomState.h: the innermost
// `withRandomState` on this thread, else the process-wide default state). The same key always
// gives the same values, whatever the thread count. Results are lazy like every operation.
#include "Tensor/Array.h"
#include "Tensor/RandomState.h"

#include <optional>

namespace tensor::random {

/// The key of a seed.
Array key(uint64_t seed);
/// `num` independent sub-keys of a key, shape [num, 2].
Array split(const Array& key, int num = 2);

/// Random bits: `width` bytes per element (1, 2 or 4), as uint8, uint16 or uint32.
Array bits(const Shape& shape, int width = 4, const std::optional<Array>& key = std::nullopt);

/// Values uniform in [low, high) (bounds broadcast against `shape`); a floating dtype.
Array uniform(const Array& low, const Array& high, const Shape& shape, Dtype dtype = float32,
              const std::optional<Array>& key = std::nullopt);
/// Values uniform in [0, 1).
Array uniform(const Shape& shape, Dtype dtype = float32, const std::optional<Array>& key = std::nullopt);

/// Normal values with mean `loc` and deviation `scale`.
Array normal(const Shape& shape, Dtype dtype = float32, float loc = 0.0f, float scale = 1.0f,
             const std::optional<Array>& key = std::nullopt);

/// Standard normal values conditioned on [lower, upper] (bounds broadcast against `shape`).
Array truncatedNormal(const Array& lower, const Array& upper, const Shape& shape, Dtype dtype = float32,
                      const std::optional<Array>& key = std::nullopt);

/// Integers uniform in [low, high) (bounds broadcast against `shape`; where high <= low the
/// result is low); an integer dtype.
Array randInt(const Array& low, const Array& high, const Shape& shape, Dtype dtype = int32,
              const std::optional<Array>& key = std::nullopt);

/// Booleans that are true with probability `p` (broadcast against `shape`).
Array bernoulli(const Array& p, const Shape& shape, const std::optional<Array>& key = std::nullopt);
/// Booleans of p's shape.
Array bernoulli(const Array& p, const std::optional<Array>& key = std::nullopt);

/// Standard Gumbel values.
Array gumbel(const Shape& shape, Dtype dtype = float32, const std::optional<Array>& key = std::nullopt);

/// Indices (uint32) drawn from the categorical distribution of unnormalised log-probabilities
/// `logits` along `axis`: one per row (the axis is dropped).
Array categorical(const Array& logits, int axis = -1, const std::optional<Array>& key = std::nullopt);
/// `numSamples` draws per row: the axis is replaced by a last axis of that size.
Array categorical(const Array& logits, int axis, int numSamples, const std::optional<Array>& key = std::nullopt);
/// Draws of the given shape, which must broadcast with the logits' shape without `axis`.
Array categorical(const Array& logits, int axis, const Shape& shape, const std::optional<Array>& key = std::nullopt);

} // namespace tensor::random
