#pragma once
// Flint expert selection: the top k experts by biased score s[e] + b[e] (ties keep the smaller
// expert number first), each weighted by its unbiased score over the sum of the chosen unbiased
// scores. Three forms: a whole CPU router for one token, the same into caller buffers, and the
// rule alone over scores the caller already has (what the runners apply to the device's scores).
#include <cstdint>
#include <utility>
#include <vector>

namespace skerrow::FlintRouter {

/// s = sigmoid(weight · hidden) (weight: `experts` rows of `hiddenSize`), then the biased top-k.
/// Empty results when `experts` or `topK` is below 1.
std::pair<std::vector<int64_t>, std::vector<float>> select(const std::vector<float>& hidden,
                                                           const std::vector<float>& weight,
                                                           const std::vector<float>& bias, int64_t experts,
                                                           int64_t hiddenSize, int64_t topK);

/// The same into caller buffers: `scores` holds `experts` values, `indices` and `weights`
/// min(topK, experts) each. Does nothing when `experts` or `topK` is below 1.
void select(const float* hidden, const float* weight, const float* bias, int64_t experts, int64_t hiddenSize,
            int64_t topK, float* scores, int64_t* indices, float* weights);

/// The rule over given scores, dividing by the chosen scores' sum plus `epsilon`.
void select(const float* scores, const float* bias, int64_t experts, int64_t topK, int64_t* indices, float* weights,
            float epsilon);

} // namespace skerrow::FlintRouter
