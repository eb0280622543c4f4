#include "Skerrow/Runtime/Generation/Sampler.h"

#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Runtime/Generation/Half.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numeric>
#include <unordered_set>

namespace skerrow {

namespace {
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

uint64_t splitMix(uint64_t& state) {
  uint64_t z = (state += kGolden);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
}  // namespace

Sampler::Sampler(int64_t vocab, float logitSoftcap) : vocabSize(vocab), softcap(logitSoftcap) {
  if (vocab < 1 || vocab > 262144) throw std::invalid_argument("sampler vocabulary must hold 1 to 262144 entries");
}

uint64_t Sampler::seedFor(const GenerationConfig& config, int64_t position) {
  if (!config.seed) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t s = static_cast<uint64_t>(ts.tv_sec) + static_cast<uint64_t>(ts.tv_nsec) * kGolden;
    return s == 0 ? kGolden : s;
  }
  uint64_t z = *config.seed + static_cast<uint64_t>(position) + kGolden;
  if (z == 0) return kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void Sampler::applyRepetitionPenaltyInPlace(std::span<uint16_t> logits, std::span<const int32_t> history,
                                            float penalty) const {
  require(static_cast<int64_t>(logits.size()) >= vocabSize, "logit buffer smaller than the vocabulary");
  std::unordered_set<int32_t> seen;
  seen.reserve(history.size());
  const float cap = softcap;
  const float bound = 0.9999f * cap;
  for (int32_t id : history) {
    if (id < 0 || id >= vocabSize || !seen.insert(id).second) continue;
    float x = halfToFloat(logits[static_cast<size_t>(id)]);
    float out;
    if (cap > 0) {
      float v = cap * std::tanh(x / cap);
      float v2 = v > 0 ? v / penalty : v * penalty;
      v2 = std::clamp(v2, -bound, bound);
      out = cap * std::atanh(v2 / cap);
    } else {
      out = x > 0 ? x / penalty : x * penalty;
    }
    logits[static_cast<size_t>(id)] = floatToHalf(out);
  }
}

Sampler::Result Sampler::sample(std::span<uint16_t> logits, std::vector<float>& probs, std::span<const int32_t> history,
                                const GenerationConfig& config, int64_t position) const {
  require(static_cast<int64_t>(logits.size()) >= vocabSize, "logit buffer smaller than the vocabulary");
  bool penalized = false;
  if (config.repetitionPenalty != 1.0f && !history.empty()) {
    applyRepetitionPenaltyInPlace(logits, history, config.repetitionPenalty);
    penalized = true;
  }
  const auto n = static_cast<size_t>(vocabSize);
  const SamplePath drawn = penalized ? SamplePath::penalized : SamplePath::stochastic;
  // The softcap and the temperature are monotonic, so the order of the raw logits is the order
  // of the final weights: ranking works on order-preserving 16-bit keys of the half values, with
  // no conversions or transcendental functions. NaN ranks lowest.
  auto key = [](uint16_t h) -> uint16_t {
    uint16_t flipped = static_cast<uint16_t>(h ^ ((h & 0x8000) ? 0xFFFF : 0x8000));
    return (h & 0x7FFF) > 0x7C00 ? uint16_t(0) : flipped;
  };
  const uint16_t* raw = logits.data();
  // Keys in one branch-free pass, then the first largest.
  static thread_local std::vector<uint16_t> keys;
  keys.resize(n);
  uint16_t bestKey = 0;
  for (size_t i = 0; i < n; ++i) {
    keys[i] = key(raw[i]);
    bestKey = std::max(bestKey, keys[i]);
  }
  auto best = static_cast<int32_t>(std::find(keys.begin(), keys.end(), bestKey) - keys.begin());
  const float bestValue = halfToFloat(raw[best]);
  if (config.temperature == 0.0f || bestKey == 0 || bestValue == -INFINITY)  // -0 counts as 0
    return {best, penalized ? SamplePath::penalized : SamplePath::greedy};

  const float temperature = config.temperature;
  auto capped = [this](float x) { return softcap > 0 ? softcap * std::tanh(x / softcap) : x; };
  const double top = capped(bestValue);
  auto weight = [&](float x) { return std::exp((static_cast<double>(capped(x)) - top) / temperature); };

  uint64_t state = seedFor(config, position);
  const double u = static_cast<double>(splitMix(state) >> 11) * 0x1.0p-53;

  const size_t k = config.topK ? static_cast<size_t>(std::min<int64_t>(*config.topK, vocabSize)) : n;
  const float topP = config.topP.value_or(1.0f);
  if (k < n || topP < 1.0f) {
    // The k largest keys: a histogram of the keys' high bytes finds the byte at which the k-th
    // largest lies; only entries at or above it are collected and sorted (ties to the lower id).
    uint32_t histogram[256] = {};
    for (size_t i = 0; i < n; ++i) ++histogram[keys[i] >> 8];
    size_t above = 0;
    int threshold = 255;
    for (; threshold > 0; --threshold) {
      if (above + histogram[threshold] >= k) break;
      above += histogram[threshold];
    }
    std::vector<int32_t> candidates;
    candidates.reserve(above + histogram[threshold]);
    for (size_t i = 0; i < n; ++i)
      if ((keys[i] >> 8) >= threshold) candidates.push_back(static_cast<int32_t>(i));
    auto better = [&](int32_t a, int32_t b) {
      uint16_t ka = keys[static_cast<size_t>(a)], kb = keys[static_cast<size_t>(b)];
      return ka > kb || (ka == kb && a < b);
    };
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(), better);
    candidates.resize(k);
    std::vector<double> w(k);
    double total = 0;
    for (size_t i = 0; i < k; ++i) total += w[i] = weight(halfToFloat(raw[candidates[i]]));
    if (topP < 1.0f) {  // the smallest prefix whose mass reaches topP
      double acc = 0;
      size_t keep = 0;
      while (keep < k) {
        acc += w[keep++] / total;
        if (acc >= topP) break;
      }
      w.resize(keep);
      total = std::accumulate(w.begin(), w.end(), 0.0);
    }
    double target = u * total, acc = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      acc += w[i];
      if (target < acc) return {candidates[i], drawn};
    }
    return {candidates[w.size() - 1], drawn};
  }
  // Full vocabulary: one pass for the weights, one for the draw.
  probs.resize(n);
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    float x = halfToFloat(raw[i]);
    total += probs[i] = std::isnan(x) ? 0.0f : static_cast<float>(weight(x));
  }
  double target = u * total, acc = 0;
  int32_t last = best;
  for (size_t i = 0; i < n; ++i) {
    if (probs[i] > 0) last = static_cast<int32_t>(i);
    acc += probs[i];
    if (target < acc) return {static_cast<int32_t>(i), drawn};
  }
  return {last, drawn};
}

}  // namespace skerrow
