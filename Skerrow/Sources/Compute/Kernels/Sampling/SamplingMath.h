#pragma once
// The draw shared by the sampling kernels.
#include <cstdint>
#include <vector>

namespace skerrow::kern {

struct Candidate {
  float value;  // probability
  uint32_t index;
};

/// Higher probability first, equal ones by lower token id.
inline bool candidateBefore(const Candidate& a, const Candidate& b) {
  return a.value > b.value || (a.value == b.value && a.index < b.index);
}

/// A uniform number in [0, 1) from the seed and the position (SplitMix64).
double uniformFor(uint64_t seed, uint32_t position);

/// Draws a token from candidate probabilities: the most probable when the temperature is 0 (or
/// not a positive number); otherwise p^(1/temperature), restricted to the `topK` most probable
/// (0: all) and to the smallest set whose mass reaches `topP`, sampled with `u`.
uint32_t drawCandidate(std::vector<Candidate> candidates, float temperature, uint32_t topK, float topP, double u);

} // namespace skerrow::kern
