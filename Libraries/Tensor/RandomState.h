#pragma once
// A source of random keys that hands out a fresh sub-key for every draw.
//
// A RandomState holds a key of the counter-based generator. Each draw made while it is the
// active key source splits its key: one half becomes the state's new key, the other is used for
// the draw. Copies of a RandomState share one underlying state, so draws through any copy
// advance the same sequence; a state made from a seed reproduces its sequence, one made without
// a seed starts from fresh system entropy. `withRandomState` makes a state the key source of
// the random operations called on this thread inside its body; without one, they draw from the
// process-wide default state (reseeded by `random::seed`).
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tensor::random {

/// A key as its two 32-bit words.
struct KeyWords {
  uint32_t k0 = 0;
  uint32_t k1 = 0;
  bool operator==(const KeyWords&) const = default;
};

/// The key of a seed (high and low 32-bit halves).
KeyWords keyWordsFromSeed(uint64_t seed);
/// Splits a key into `index`-th of its sub-keys (each index gives an independent key).
KeyWords splitKeyWords(KeyWords key, uint64_t index);

class RandomState {
public:
  /// A state from the given seed, or from system entropy when there is none.
  explicit RandomState(std::optional<uint64_t> seed = std::nullopt);

  /// Advances the state and returns a fresh key for one draw. Thread-safe.
  KeyWords nextKey();
  /// Restarts the sequence from a seed.
  void reseed(uint64_t seed);
  /// The current key (for inspection; does not advance).
  KeyWords currentKey() const;
  /// True when both refer to the same underlying state.
  bool sharesStateWith(const RandomState& other) const { return impl_ == other.impl_; }

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

/// The process-wide default state.
RandomState& defaultRandomState();

/// Reseeds the process-wide default state.
void seed(uint64_t seed);

/// The state random operations on this thread draw from: the innermost `withRandomState`, else
/// the default state.
RandomState currentRandomState();

/// Runs `body` with `state` as this thread's key source and returns what it returns.
template <typename F>
decltype(auto) withRandomState(const RandomState& state, F&& body);

namespace detail {
class ScopedRandomState {
public:
  explicit ScopedRandomState(const RandomState& state);
  ~ScopedRandomState();
  ScopedRandomState(const ScopedRandomState&) = delete;
  ScopedRandomState& operator=(const ScopedRandomState&) = delete;

private:
  const RandomState* previous_;
  RandomState state_;
};
} // namespace detail

template <typename F>
decltype(auto) withRandomState(const RandomState& state, F&& body) {
  detail::ScopedRandomState scope(state);
  return std::forward<F>(body)();
}

} // namespace tensor::random
