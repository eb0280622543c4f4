// Bodies of the routed-expert decode kernels: router product, top-8 selection, phase 1 (gate,
// up and activation of the chosen experts, all or a subset) and phase 2 (down projections,
// routing-weighted sum and residual).
#include "Compute/ComputePipelineState.h"
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/MoE/ExpertMatrices.h"

#include <algorithm>
#include <atomic>
#include <numeric>

namespace skerrow::kern {

namespace {

constexpr uint32_t kTopK = 8;

void checkExpertShape(const Dispatch& d, uint32_t hidden, uint32_t inter) {
  if (!d.pipeline.boolConstant(3)) return;
  auto cd = d.pipeline.uintConstant(0), cf = d.pipeline.uintConstant(1);
  if ((cd && *cd != hidden) || (cf && *cf != inter)) d.fail("pipeline specialised for another expert shape");
}

void routerGemv(const Dispatch& d) {
  uint32_t experts = d.value<uint32_t>(6), hidden = d.value<uint32_t>(7);
  if (d.pipeline.boolConstant(43)) {
    auto ce = d.pipeline.uintConstant(40), cd = d.pipeline.uintConstant(41);
    if ((ce && *ce != experts) || (cd && *cd != hidden)) d.fail("pipeline specialised for another router shape");
  }
  auto q = affineMatrix(d, 0, 1, 2, experts, hidden, routerWeightBits(d, 8));
  const auto* h = d.buffer<uint16_t>(3, hidden);
  const auto* s = d.buffer<uint16_t>(4, hidden);
  auto* out = d.buffer<float>(5, experts);
  std::vector<float> x(hidden);
  for (uint32_t i = 0; i < hidden; ++i) x[i] = h2f(h[i]) * bf2f(s[i]);
  gemvRangeFloat(q, x.data(), out, 0, experts, nullptr, ProductInput::exact);
}

// The k largest logits (ties to the lower index), their softmax times the per-expert scale.
void selectTopK(const float* logits, uint32_t experts, const uint16_t* scale, uint32_t k, uint32_t* indices,
                uint16_t* weights) {
  std::vector<uint32_t> order(experts);
  std::iota(order.begin(), order.end(), 0u);
  std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](uint32_t a, uint32_t b) {
    return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
  });
  float mx = logits[order[0]], sum = 0;
  for (uint32_t r = 0; r < k; ++r) sum += std::exp(logits[order[r]] - mx);
  for (uint32_t r = 0; r < k; ++r) {
    indices[r] = order[r];
    weights[r] = f2h(std::exp(logits[order[r]] - mx) / sum * bf2f(scale[order[r]]));
  }
}

void routerSelectK8(const Dispatch& d) {
  uint32_t experts = d.value<uint32_t>(4);
  if (experts < kTopK) d.fail("fewer experts than the eight to select");
  selectTopK(d.buffer<float>(0, experts), experts, d.buffer<uint16_t>(1, experts), kTopK, d.buffer<uint32_t>(2, kTopK),
             d.buffer<uint16_t>(3, kTopK));
}

// The experts of one decode step's routed layer: the entries of the argument buffer at 0 (the
// layer's offsets at 1), each entry's gate, up and down matrices.
struct StepExperts {
  const Dispatch& d;
  MoEExpertOffsets o;
  uint32_t hidden, inter;
  std::vector<ExpertMatrices> matrices(const std::vector<uint32_t>& entries) const {
    std::vector<ExpertMatrices> m;
    for (uint32_t s : entries) m.push_back(expertMatrices(d, 0, kTopK, s, o, hidden, inter));
    return m;
  }
};

// The entries' activations act(x · Gᵀ) · (x · Uᵀ) as halves into their rows of `acts` (inter a row),
// rows [r0, r1) of entry j from its gate and up outputs g and u.
struct Activation {
  bool silu;
  uint32_t inter;
  uint16_t* acts;
  void operator()(uint32_t entry, const float* g, const float* u, int64_t r0, int64_t r1) const {
    uint16_t* out = acts + uint64_t(entry) * inter;
    if (silu) return siluProduct(g + r0, u + r0, r1 - r0, out + r0);
    for (int64_t r = r0; r < r1; ++r) out[r] = f2h(geluTanh(g[r]) * u[r]);
  }
};

void gateUpSlots(const StepExperts& ex, const std::vector<uint32_t>& slots, const float* x, const Activation& act) {
  std::vector<ExpertMatrices> m = ex.matrices(slots);
  if (m.empty()) return;
  const int64_t n = int64_t(m.size()), inter = ex.inter;
  std::vector<float> g(uint64_t(n) * inter), u(g.size());
  // The gate and up rows of a band of every expert are read together (one share of all the
  // experts' rows a thread, as the in-memory engine splits a step's experts), then finished.
  auto finish = [&](int64_t j, int64_t r0, int64_t r1) {
    act(slots[size_t(j)], g.data() + j * inter, u.data() + j * inter, r0, r1);
  };
  const bool rounded = roundsProductInput();
  std::vector<tensor::qk::Run> runs(size_t(2 * n));
  for (int64_t j = 0; j < n; ++j) {
    runs[size_t(j)] = {x, ex.hidden, 1, &m[size_t(j)].gate, g.data() + j * inter, inter, rounded};
    runs[size_t(n + j)] = {x, ex.hidden, 1, &m[size_t(j)].up, u.data() + j * inter, inter, rounded};
  }
  const tensor::qk::RunRangeFn finishFn(finish);
  if (tensor::qk::qmmTShortRuns(runs.data(), 2 * n, 2, &finishFn)) return;
  auto prepared = prepareInput(x, m[0].gate);
  tensor::parallelFor(n * inter, 32, [&](int64_t b, int64_t e) {
    while (b < e) {
      int64_t j = b / inter, r0 = b % inter, r1 = std::min<int64_t>(inter, r0 + (e - b));
      gemvRangeFloat(m[size_t(j)].gate, x, g.data() + j * inter, r0, r1, prepared.get());
      gemvRangeFloat(m[size_t(j)].up, x, u.data() + j * inter, r0, r1, prepared.get());
      finish(j, r0, r1);
      b += r1 - r0;
    }
  });
}

void phase1Slots(const Dispatch& d, const std::vector<uint32_t>& slots) {
  MoEExpertOffsets o = d.value<MoEExpertOffsets>(1);
  uint32_t hidden = d.value<uint32_t>(4), inter = d.value<uint32_t>(5), topK = d.value<uint32_t>(6);
  if (topK != kTopK) d.fail("topK must be 8");
  checkExpertShape(d, hidden, inter);
  auto x = toFloat(d.buffer<uint16_t>(2, hidden), hidden);
  auto* acts = d.buffer<uint16_t>(3, uint64_t(kTopK) * inter);
  gateUpSlots({d, o, hidden, inter}, slots, x.data(), {d.pipeline.boolConstant(4), inter, acts});
}

void phase1(const Dispatch& d) { phase1Slots(d, {0, 1, 2, 3, 4, 5, 6, 7}); }

std::vector<uint32_t> activeSlots(const Dispatch& d, int listIndex, int countIndex) {
  uint32_t count = d.value<uint32_t>(countIndex);
  if (count > kTopK) d.fail("more than eight active slots");
  const auto* list = d.buffer<uint32_t>(listIndex, count);
  std::vector<uint32_t> slots(list, list + count);
  for (uint32_t s : slots)
    if (s >= kTopK) d.fail("active slot " + std::to_string(s) + " is out of range");
  return slots;
}

void phase1Subset(const Dispatch& d) { phase1Slots(d, activeSlots(d, 7, 8)); }

// Entries of weight zero (the padding of fewer than eight routed experts) add nothing: their
// products are not computed.
std::vector<uint32_t> liveEntries(const uint16_t* w) {
  std::vector<uint32_t> live;
  for (uint32_t j = 0; j < kTopK; ++j)
    if (h2f(w[j]) != 0.0f) live.push_back(j);
  return live;
}

// y[i] = half(residual[i] + Σⱼ w[live[j]] · down[j][i]) for rows [b, e), the sum in float in the
// entries' order.
void weightedDownSum(const std::vector<uint32_t>& live, const uint16_t* w, const float* const* down,
                     const uint16_t* residual, uint16_t* y, int64_t b, int64_t e) {
  for (int64_t i = b; i < e; ++i) {
    float s = h2f(residual[i]);
    for (size_t j = 0; j < live.size(); ++j) s += h2f(w[live[j]]) * down[j][i];
    y[i] = f2h(s);
  }
}

void downReduce(const StepExperts& ex, const uint16_t* acts, const uint16_t* w, const uint16_t* residual, uint16_t* y) {
  const uint32_t hidden = ex.hidden, inter = ex.inter;
  const std::vector<uint32_t> live = liveEntries(w);
  const size_t n = live.size();
  std::vector<ExpertMatrices> m = ex.matrices(live);
  std::vector<std::vector<float>> a(n);
  for (size_t j = 0; j < n; ++j) a[j] = toFloat(acts + uint64_t(live[j]) * inter, inter);
  std::vector<float> partial(uint64_t(std::max<size_t>(n, 1)) * hidden);
  std::vector<const float*> down(n);
  for (size_t j = 0; j < n; ++j) down[j] = partial.data() + uint64_t(j) * hidden;
  // The experts' rows in one share a thread (see phase 1), then their weighted sum.
  const bool rounded = roundsProductInput();
  std::vector<tensor::qk::Run> runs(n);
  for (size_t j = 0; j < n; ++j) runs[j] = {a[j].data(), inter, 1, &m[j].down, partial.data() + j * hidden, hidden, rounded};
  if (n > 0 && tensor::qk::qmmTShortRuns(runs.data(), int64_t(n), 1))
    return weightedDownSum(live, w, down.data(), residual, y, 0, hidden);
  std::vector<std::unique_ptr<tensor::qk::PreparedT>> prepared(n);
  for (size_t j = 0; j < n; ++j) prepared[j] = prepareInput(a[j].data(), m[j].down);
  tensor::parallelFor(hidden, 16, [&](int64_t b, int64_t e) {
    for (size_t j = 0; j < n; ++j)
      gemvRangeFloat(m[j].down, a[j].data(), partial.data() + uint64_t(j) * hidden, b, e, prepared[j].get());
    weightedDownSum(live, w, down.data(), residual, y, b, e);
  });
}

void phase2(const Dispatch& d) {
  MoEExpertOffsets o = d.value<MoEExpertOffsets>(1);
  uint32_t hidden = d.value<uint32_t>(6), inter = d.value<uint32_t>(7);
  checkExpertShape(d, hidden, inter);
  downReduce({d, o, hidden, inter}, d.buffer<uint16_t>(2, uint64_t(kTopK) * inter), d.buffer<uint16_t>(3, kTopK),
             d.buffer<uint16_t>(4, hidden), d.buffer<uint16_t>(5, hidden));
}

// Phases 1 and 2 of the listed slots (which hold every entry of non-zero weight) as one piece of
// work on the pool (the tensor library's chained products of a decode step's experts, as the
// in-memory engine runs them): threads done with the gate and up rows go on to the down rows, and
// each band of the output is summed by the thread that brings in its last rows. The values of
// phase 1 over the slots, then phase 2.
void gateUpDown(const Dispatch& d) {
  MoEExpertOffsets o = d.value<MoEExpertOffsets>(1);
  uint32_t hidden = d.value<uint32_t>(7), inter = d.value<uint32_t>(8);
  checkExpertShape(d, hidden, inter);
  const StepExperts ex{d, o, hidden, inter};
  const std::vector<uint32_t> slots = activeSlots(d, 9, 10);
  auto x = toFloat(d.buffer<uint16_t>(2, hidden), hidden);
  auto* acts = d.buffer<uint16_t>(3, uint64_t(kTopK) * inter);
  const auto* w = d.buffer<uint16_t>(4, kTopK);
  const auto* residual = d.buffer<uint16_t>(5, hidden);
  auto* y = d.buffer<uint16_t>(6, hidden);
  const Activation act{d.pipeline.boolConstant(4), inter, acts};
  const std::vector<uint32_t> live = liveEntries(w);
  std::vector<size_t> liveGroup;  // each live entry's place among the slots
  for (uint32_t j : live) {
    const auto at = std::find(slots.begin(), slots.end(), j);
    if (at == slots.end()) d.fail("entry " + std::to_string(j) + " has a routing weight but no active slot");
    liveGroup.push_back(size_t(at - slots.begin()));
  }
  std::vector<ExpertMatrices> m = ex.matrices(slots);
  const int64_t n = int64_t(m.size());
  std::vector<float> g(uint64_t(n) * inter), u(g.size()), a(g.size()), partial(uint64_t(std::max<int64_t>(n, 1)) * hidden);
  std::vector<const float*> down(live.size());
  for (size_t j = 0; j < live.size(); ++j) down[j] = partial.data() + liveGroup[j] * hidden;
  const bool rounded = roundsProductInput();
  std::vector<tensor::qk::Run> runs(size_t(3 * n));
  for (int64_t j = 0; j < n; ++j) {
    runs[size_t(j)] = {x.data(), hidden, 1, &m[size_t(j)].gate, g.data() + j * inter, inter, rounded};
    runs[size_t(n + j)] = {x.data(), hidden, 1, &m[size_t(j)].up, u.data() + j * inter, inter, rounded};
    runs[size_t(2 * n + j)] = {a.data() + j * inter, inter, 1, &m[size_t(j)].down, partial.data() + j * hidden, hidden,
                               rounded};
  }
  // The down products read the activations as phase 2 does: the halves phase 1 wrote, as floats.
  auto hiddenRows = [&](int64_t j, int64_t r0, int64_t r1) {
    act(slots[size_t(j)], g.data() + j * inter, u.data() + j * inter, r0, r1);
    toFloat(acts + uint64_t(slots[size_t(j)]) * inter + r0, r1 - r0, a.data() + j * inter + r0);
  };
  constexpr int64_t kBand = 64;
  std::vector<std::atomic<int64_t>> arrived(size_t((hidden + kBand - 1) / kBand));
  auto bandIn = [&](int64_t, int64_t r0, int64_t r1) {
    for (int64_t b = r0 / kBand; b * kBand < r1; ++b) {
      const int64_t c0 = b * kBand, c1 = std::min<int64_t>(hidden, c0 + kBand), in = std::min(r1, c1) - std::max(r0, c0);
      if (arrived[size_t(b)].fetch_add(in, std::memory_order_acq_rel) + in == n * (c1 - c0))
        weightedDownSum(live, w, down.data(), residual, y, c0, c1);
    }
  };
  const tensor::qk::RunRangeFn hiddenFn(hiddenRows), bandInFn(bandIn);
  if (n > 0 && tensor::qk::qmmTShortRunsChained(runs.data(), 2 * n, 2, hiddenFn, runs.data() + 2 * n, n, bandInFn))
    return;
  gateUpSlots(ex, slots, x.data(), act);
  downReduce(ex, acts, w, residual, y);
}

} // namespace

void selectTopKRow(const float* logits, uint32_t experts, const uint16_t* scale, uint32_t k, uint32_t* indices,
                   uint16_t* weights) {
  selectTopK(logits, experts, scale, k, indices, weights);
}

void registerMoeKernels(KernelRegistry& r) {
  std::vector<ConstantDeclaration> expert = {
      {0, kUintConstant}, {1, kUintConstant}, {2, kUintConstant}, {3, kBoolConstant}, {4, kBoolConstant}};
  std::vector<ConstantDeclaration> router = {{40, kUintConstant}, {41, kUintConstant}, {42, kUintConstant}, {43, kBoolConstant}};
  r.add({"moe", "router_gemv_gemma4_r4", routerGemv, router, 1024});
  r.add({"moe", "router_topk_select_k8", routerSelectK8, router, 1024});
  r.add({"moe", "moe_phase1_gate_up_act_u16load", phase1, expert, 1024});
  r.add({"moe", "moe_phase1_gate_up_act_subset_u16load", phase1Subset, expert, 1024});
  r.add({"moe", "moe_phase2_down_reduce_k8", phase2, expert, 1024});
  r.add({"moe", "moe_gate_up_down_reduce_k8", gateUpDown, expert, 1024});
}

} // namespace skerrow::kern
