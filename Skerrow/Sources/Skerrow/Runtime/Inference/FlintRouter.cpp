/*
 * Chooses the experts for one token and the weights that mix their outputs. Scores are sigmoids of
 * a matrix-vector product; the bias is added only for ranking, while the weights come from the
 * unbiased scores divided by their sum. The vector version sorts all experts, and the pointer
 * versions keep a small ordered list in the caller's arrays, with the same ranking rule.
 */
#include "Skerrow/Runtime/Inference/FlintRouter.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace skerrow::FlintRouter {

namespace {
constexpr float kEpsilon = 1e-20f;

void scoresOf(const float* hidden, const float* weight, int64_t experts, int64_t hiddenSize, float* scores) {
  for (int64_t e = 0; e < experts; ++e) {
    float s = 0;
    for (int64_t h = 0; h < hiddenSize; ++h) s += weight[e * hiddenSize + h] * hidden[h];
    scores[e] = 1.0f / (1.0f + std::exp(-s));
  }
}
} // namespace

std::pair<std::vector<int64_t>, std::vector<float>> select(const std::vector<float>& hidden,
                                                           const std::vector<float>& weight,
                                                           const std::vector<float>& bias, int64_t experts,
                                                           int64_t hiddenSize, int64_t topK) {
  if (experts < 1 || topK < 1) return {};
  const int64_t width = std::max<int64_t>(hiddenSize, 0);
  std::vector<float> scores(static_cast<size_t>(experts), 0.0f), biased(static_cast<size_t>(experts));
  scoresOf(hidden.data(), weight.data(), experts, width, scores.data());
  for (int64_t e = 0; e < experts; ++e) biased[size_t(e)] = scores[size_t(e)] + bias[size_t(e)];
  std::vector<int64_t> order(static_cast<size_t>(experts));
  std::iota(order.begin(), order.end(), 0);
  // Equal biased scores go to the lower expert index, so the choice is deterministic.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return biased[size_t(a)] > biased[size_t(b)] || (biased[size_t(a)] == biased[size_t(b)] && a < b);
  });
  const int64_t k = std::min(topK, experts);
  order.resize(size_t(k));
  float sum = 0;
  for (int64_t e : order) sum += scores[size_t(e)];
  std::vector<float> weights;
  for (int64_t e : order) weights.push_back(scores[size_t(e)] / (sum + kEpsilon));
  return {order, weights};
}

// Leaves all raw scores in the caller's array, then ranks from them. indices and weights need room
// for min(topK, experts) entries.
void select(const float* hidden, const float* weight, const float* bias, int64_t experts, int64_t hiddenSize,
            int64_t topK, float* scores, int64_t* indices, float* weights) {
  if (experts <= 0 || topK <= 0) return;
  scoresOf(hidden, weight, experts, std::max<int64_t>(hiddenSize, 0), scores);
  select(scores, bias, experts, topK, indices, weights, kEpsilon);
}

void select(const float* scores, const float* bias, int64_t experts, int64_t topK, int64_t* indices, float* weights,
            float epsilon) {
  if (experts <= 0 || topK <= 0) return;
  const int64_t k = std::min(topK, experts);
  int64_t count = 0;
  for (int64_t i = 0; i < experts; ++i) {
    const float c = scores[i] + bias[i];
    // Once the list is full, an expert must strictly beat the last entry, so a tie keeps the lower
    // index.
    if (count == k && !(c > scores[indices[k - 1]] + bias[indices[k - 1]])) continue;
    int64_t place = count < k ? count : k - 1;
    // Shifts weaker entries down to open a place. With k = 2 and biased scores 0.3, 0.9, 0.5 the
    // list goes 0, then 1 0, then 1 2.
    while (place > 0 && c > scores[indices[place - 1]] + bias[indices[place - 1]]) {
      indices[place] = indices[place - 1];
      --place;
    }
    indices[place] = i;
    if (count < k) ++count;
  }
  float sum = 0;
  for (int64_t j = 0; j < k; ++j) sum += scores[indices[j]];
  // epsilon keeps the division defined when the chosen scores sum to zero.
  for (int64_t j = 0; j < k; ++j) weights[j] = scores[indices[j]] / (sum + epsilon);
}

} // namespace skerrow::FlintRouter
