/*
 * Turns seeds into chains of generator keys and picks the chain a thread draws from. Once built, a
 * state changes its key only under its mutex, by a split or a reseed, so concurrent draws take
 * successive links. A thread-local pointer names the active state; nested scopes save and restore
 * it.
 */
#include "Tensor/RandomState.h"

#include "Tensor/kernels/random/Threefry.h"

#include <chrono>
#include <mutex>
#include <random>

namespace tensor::random {

// Seed 2^32 + 5 gives {1, 5}.
KeyWords keyWordsFromSeed(uint64_t seed) { return {uint32_t(seed >> 32), uint32_t(seed)}; }

KeyWords splitKeyWords(KeyWords key, uint64_t index) {
  // Sub-key i is block i of the key's stream; keys and data draws never share a key.
  const uint64_t bits = kernels::threefryBlock(key.k0, key.k1, index);
  return {uint32_t(bits >> 32), uint32_t(bits)};
}

namespace {
uint64_t entropySeed() {
  std::random_device device;
  uint64_t seed = (uint64_t(device()) << 32) ^ device();
  return seed ^ uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count());
}

thread_local const RandomState* activeState = nullptr;
} // namespace

struct RandomState::Impl {
  mutable std::mutex mutex;
  KeyWords key;
};

RandomState::RandomState(std::optional<uint64_t> seed) : impl_(std::make_shared<Impl>()) {
  impl_->key = keyWordsFromSeed(seed ? *seed : entropySeed());
}

KeyWords RandomState::nextKey() {
  std::lock_guard lock(impl_->mutex);
  // Index 1 must be split off before index 0 overwrites the key both derive from.
  const KeyWords draw = splitKeyWords(impl_->key, 1);
  impl_->key = splitKeyWords(impl_->key, 0);
  return draw;
}

void RandomState::reseed(uint64_t seed) {
  std::lock_guard lock(impl_->mutex);
  impl_->key = keyWordsFromSeed(seed);
}

KeyWords RandomState::currentKey() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->key;
}

RandomState& defaultRandomState() {
  static RandomState state;
  return state;
}

void seed(uint64_t value) { defaultRandomState().reseed(value); }

RandomState currentRandomState() { return activeState ? *activeState : defaultRandomState(); }

namespace detail {
ScopedRandomState::ScopedRandomState(const RandomState& state) : previous_(activeState), state_(state) {
  // Points at the scope's own copy, which stays valid even if the caller's object is destroyed
  // first.
  activeState = &state_;
}
ScopedRandomState::~ScopedRandomState() { activeState = previous_; }
} // namespace detail

} // namespace tensor::random
