#include "Compute/Kernels/Sampling/SamplingMath.h"

#include <algorithm>
#include <cmath>

namespace skerrow::kern {

double uniformFor(uint64_t seed, uint32_t position) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull * (uint64_t(position) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return double(z >> 11) * (1.0 / 9007199254740992.0);
}

namespace {
// How many of the most probable candidates are ordered before falling back to a full sort for
// the nucleus cut; a vocabulary's top-p mass almost always lies within them.
constexpr size_t kNucleusPrefix = 1024;
} // namespace

uint32_t drawCandidate(std::vector<Candidate> c, float temperature, uint32_t topK, float topP, double u) {
  for (auto& x : c)
    if (!(x.value > 0)) x.value = 0;  // NaN and negatives never win a draw
  auto best = std::min_element(c.begin(), c.end(), candidateBefore);
  if (!(temperature > 0) || c.size() == 1 || best->value <= 0) return best->index;
  // Taken now: the top-k cut below reorders (and shortens) the candidates under `best`.
  const double bestValue = best->value;
  // Restrict to the topK most probable, in order.
  bool sorted = false;
  if (topK > 0 && topK < c.size()) {
    std::nth_element(c.begin(), c.begin() + long(topK), c.end(), candidateBefore);
    c.resize(topK);
    std::sort(c.begin(), c.end(), candidateBefore);
    sorted = true;
  }
  // Reshape by the temperature in log space, so small probabilities do not underflow.
  double logMax = std::log(bestValue);
  auto weight = [&](const Candidate& x) {
    return x.value > 0 ? std::exp((std::log(double(x.value)) - logMax) / temperature) : 0.0;
  };
  double total = 0;
  for (const auto& x : c) total += weight(x);
  size_t keep = c.size();
  if (topP > 0 && topP < 1) {
    // Order the most probable first; order all only when the prefix does not reach topP.
    size_t prefix = std::min(c.size(), kNucleusPrefix);
    if (!sorted) std::partial_sort(c.begin(), c.begin() + long(prefix), c.end(), candidateBefore);
    double mass = 0;
    bool found = false;
    for (size_t pass = 0; pass < 2 && !found; ++pass) {
      mass = 0;
      for (size_t i = 0; i < prefix; ++i) {
        mass += weight(c[i]) / total;
        if (mass >= topP) {
          keep = i + 1;
          found = true;
          break;
        }
      }
      if (!found && prefix < c.size()) {
        std::sort(c.begin(), c.end(), candidateBefore);
        prefix = c.size();
      } else {
        break;
      }
    }
  }
  double kept = 0;
  for (size_t i = 0; i < keep; ++i) kept += weight(c[i]);
  double target = u * kept, acc = 0;
  for (size_t i = 0; i < keep; ++i) {
    acc += weight(c[i]);
    if (target < acc) return c[i].index;
  }
  return c[keep - 1].index;
}

} // namespace skerrow::kern
