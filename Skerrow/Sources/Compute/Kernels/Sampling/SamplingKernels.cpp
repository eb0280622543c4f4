// Bodies of the sampling kernels: soft-capped softmax, the general sampler (temperature, top-k,
// top-p) and the three-stage top-64 chain.
#include "Compute/ComputePipelineState.h"
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/Kernels/Sampling/SamplingMath.h"
#include "Compute/Kernels/Vision/VisionKernelsIsa.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace skerrow::kern {

namespace {

constexpr uint32_t kCandidates = 64, kSpan = 1024;
constexpr uint32_t kEmptyIndex = 0xFFFFFFFFu;

// Blocks of the vocabulary the softmax passes split over the thread pool.
constexpr int64_t kSoftmaxBlock = 8192;

void softcapSoftmax(const Dispatch& d) {
  uint32_t vocab = d.value<uint32_t>(2);
  float cap = d.value<float>(3);
  const auto* logits = d.buffer<uint16_t>(0, vocab);
  auto* probs = d.buffer<uint16_t>(1, vocab);
  const int64_t blocks = (int64_t(vocab) + kSoftmaxBlock - 1) / kSoftmaxBlock;
  auto range = [&](int64_t b) {
    return std::pair<uint32_t, uint32_t>(uint32_t(b * kSoftmaxBlock),
                                         uint32_t(std::min<int64_t>(vocab, (b + 1) * kSoftmaxBlock)));
  };
  // The exponentials run as the vector kernels of the instruction set in force; the soft cap
  // is cap · tanh(x / cap) = cap · (1 − 2 / (exp(2x / cap) + 1)).
  const auto expSum = vision::expSum();
  const auto rowMax = vision::rowMax();
  std::vector<float> v(vocab);
  std::vector<float> blockMax(size_t(blocks), -std::numeric_limits<float>::infinity());
  std::vector<float> blockSum(size_t(blocks), 0.0f);
  forEach(blocks, 1, [&](int64_t b) {
    auto [first, last] = range(b);
    float* row = v.data() + first;
    const int64_t n = last - first;
    for (uint32_t i = first; i < last; ++i) {
      const float x = h2f(logits[i]);
      v[i] = std::isnan(x) ? -std::numeric_limits<float>::infinity() : x;
    }
    // A cap of 0 (or below) means the model has no soft cap.
    if (cap > 0) {
      const float twoOverCap = 2.0f / cap;
      for (int64_t i = 0; i < n; ++i) row[i] *= twoOverCap;
      expSum(row, n, 0.0f);
      for (int64_t i = 0; i < n; ++i) row[i] = cap * (1.0f - 2.0f / (row[i] + 1.0f));
    }
    blockMax[size_t(b)] = rowMax(row, n, -std::numeric_limits<float>::infinity());
  });
  const float mx = *std::max_element(blockMax.begin(), blockMax.end());
  forEach(blocks, 1, [&](int64_t b) {
    auto [first, last] = range(b);
    if (std::isinf(mx) && mx < 0) {  // nothing but −∞: all equal
      std::fill(v.begin() + first, v.begin() + last, 1.0f);
      blockSum[size_t(b)] = float(last - first);
    } else if (std::isinf(mx)) {  // +∞ (an overflowed logit): the infinite ones share the mass
      float count = 0;
      for (uint32_t i = first; i < last; ++i) count += v[i] = std::isinf(v[i]) && v[i] > 0 ? 1.0f : 0.0f;
      blockSum[size_t(b)] = count;
    } else {
      blockSum[size_t(b)] = expSum(v.data() + first, last - first, mx);
    }
  });
  const double sum = std::accumulate(blockSum.begin(), blockSum.end(), 0.0);
  forEach(blocks, 1, [&](int64_t b) {
    auto [first, last] = range(b);
    for (uint32_t i = first; i < last; ++i) probs[i] = f2h(float(v[i] / sum));
  });
}

void sample(const Dispatch& d) {
  uint32_t vocab = d.value<uint32_t>(2), topK = d.value<uint32_t>(4), position = d.value<uint32_t>(7);
  float temperature = d.value<float>(3), topP = d.value<float>(5);
  uint64_t seed = d.value<uint64_t>(6);
  const auto* probs = d.buffer<uint16_t>(0, vocab);
  auto* out = d.buffer<uint32_t>(1, 1);
  if (vocab == 0) d.fail("empty vocabulary");
  // Only tokens with some probability can be drawn; the rest stay out of the candidate list
  // (with none left, the lowest id is the pick, as a greedy draw over zeros gives).
  std::vector<Candidate> c;
  for (uint32_t i = 0; i < vocab; ++i)
    if (float p = h2f(probs[i]); p > 0) c.push_back({p, i});
  out[0] = c.empty() ? 0u : drawCandidate(std::move(c), temperature, topK, topP, uniformFor(seed, position));
}

// The best `kCandidates` of values[first, last) into the group's slots; unfilled slots hold -1
// and never get drawn.
void keepBest(const float* values, const uint32_t* indices, uint32_t first, uint32_t last, float* outValues,
              uint32_t* outIndices) {
  std::vector<Candidate> c;
  for (uint32_t i = first; i < last; ++i)
    if (indices[i] != kEmptyIndex) c.push_back({values[i], indices[i]});
  size_t keep = std::min<size_t>(kCandidates, c.size());
  // The best `keep` to the front in linear time, then only they are ordered.
  if (keep < c.size()) std::nth_element(c.begin(), c.begin() + long(keep), c.end(), candidateBefore);
  std::sort(c.begin(), c.begin() + long(keep), candidateBefore);
  for (uint32_t s = 0; s < kCandidates; ++s) {
    outValues[s] = s < keep ? c[s].value : -1.0f;
    outIndices[s] = s < keep ? c[s].index : kEmptyIndex;
  }
}

void topkStage1(const Dispatch& d) {
  uint32_t vocab = d.value<uint32_t>(3);
  uint32_t groups = (vocab + kSpan - 1) / kSpan;
  const auto* probs = d.buffer<uint16_t>(0, vocab);
  auto* values = d.buffer<float>(1, uint64_t(groups) * kCandidates);
  auto* indices = d.buffer<uint32_t>(2, uint64_t(groups) * kCandidates);
  forEach(groups, 1, [&](int64_t g) {
    uint32_t first = uint32_t(g) * kSpan, last = std::min(vocab, first + kSpan);
    // Tokens without probability are never drawn: they do not take a slot.
    std::vector<float> v;
    std::vector<uint32_t> ix;
    for (uint32_t i = first; i < last; ++i)
      if (float p = h2f(probs[i]); p > 0) {
        v.push_back(p);
        ix.push_back(i);
      }
    keepBest(v.data(), ix.data(), 0, uint32_t(v.size()), values + g * kCandidates, indices + g * kCandidates);
  });
}

void topkReduce(const Dispatch& d) {
  uint32_t count = d.value<uint32_t>(4);
  uint32_t groups = d.groups.x;
  const auto* v1 = d.buffer<float>(0, count);
  const auto* i1 = d.buffer<uint32_t>(1, count);
  auto* v2 = d.buffer<float>(2, uint64_t(groups) * kCandidates);
  auto* i2 = d.buffer<uint32_t>(3, uint64_t(groups) * kCandidates);
  for (uint32_t g = 0; g < groups; ++g)
    keepBest(v1, i1, std::min(count, g * kSpan), std::min(count, (g + 1) * kSpan), v2 + uint64_t(g) * kCandidates,
             i2 + uint64_t(g) * kCandidates);
}

void topkFinal(const Dispatch& d) {
  uint32_t count = d.value<uint32_t>(3);
  float temperature = d.value<float>(4), topP = d.value<float>(5);
  uint64_t seed = d.value<uint64_t>(6);
  const auto* v = d.buffer<float>(0, count);
  const auto* ix = d.buffer<uint32_t>(1, count);
  auto* out = d.buffer<uint32_t>(2, 1);
  std::vector<float> best(kCandidates);
  std::vector<uint32_t> bestIx(kCandidates);
  keepBest(v, ix, 0, count, best.data(), bestIx.data());
  std::vector<Candidate> c;
  for (uint32_t s = 0; s < kCandidates; ++s)
    if (bestIx[s] != kEmptyIndex) c.push_back({best[s], bestIx[s]});
  if (c.empty()) d.fail("no candidates");
  out[0] = drawCandidate(c, temperature, 0, topP, uniformFor(seed, 0));
}

} // namespace

void registerSamplingKernels(KernelRegistry& r) {
  r.add({"logit", "logit_softcap_softmax", softcapSoftmax, {}, 1024});
  r.add({"logit", "sample", sample, {}, 1024});
  r.add({"logit", "sample_topk64_stage1", topkStage1, {}, 1024});
  r.add({"logit", "sample_topk64_reduce", topkReduce, {}, 1024});
  r.add({"logit", "sample_topk64_final", topkFinal, {}, 1024});
}

} // namespace skerrow::kern
