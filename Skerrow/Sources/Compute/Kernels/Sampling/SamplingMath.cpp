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

uint32_t drawCandidate(std::vector<Candidate> c, float temperature, uint32_t topK, float topP, double u) {
  for (auto& x : c)
    if (!(x.value > 0)) x.value = 0;  // NaN and negatives never win a draw
  std::sort(c.begin(), c.end(), candidateBefore);
  if (!(temperature > 0) || c.size() == 1 || c[0].value <= 0) return c[0].index;
  if (topK > 0 && topK < c.size()) c.resize(topK);
  // Reshape by the temperature in log space, so small probabilities do not underflow.
  double mx = std::log(double(c[0].value));
  std::vector<double> w(c.size());
  double total = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    w[i] = c[i].value > 0 ? std::exp((std::log(double(c[i].value)) - mx) / temperature) : 0.0;
    total += w[i];
  }
  size_t keep = c.size();
  if (topP > 0 && topP < 1) {
    double mass = 0;
    for (size_t i = 0; i < c.size(); ++i) {
      mass += w[i] / total;
      if (mass >= topP) {
        keep = i + 1;
        break;
      }
    }
  }
  double kept = 0;
  for (size_t i = 0; i < keep; ++i) kept += w[i];
  double target = u * kept, acc = 0;
  for (size_t i = 0; i < keep; ++i) {
    acc += w[i];
    if (target < acc) return c[i].index;
  }
  return c[keep - 1].index;
}

} // namespace skerrow::kern
