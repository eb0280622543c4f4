// Bodies of the routed-expert decode kernels: router product, top-8 selection, phase 1 (gate,
// up and activation of the chosen experts, all or a subset) and phase 2 (down projections,
// routing-weighted sum and residual).
#include "Compute/ComputePipelineState.h"
#include "Compute/KernelRegistry.h"
#include "Compute/Kernels/MoE/ExpertMatrices.h"

#include <algorithm>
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
  auto q = affineMatrix(d, 0, 1, 2, experts, hidden, 4);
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

void phase1Slots(const Dispatch& d, const std::vector<uint32_t>& slots) {
  MoEExpertOffsets o = d.value<MoEExpertOffsets>(1);
  uint32_t hidden = d.value<uint32_t>(4), inter = d.value<uint32_t>(5), topK = d.value<uint32_t>(6);
  if (topK != kTopK) d.fail("topK must be 8");
  checkExpertShape(d, hidden, inter);
  bool useSilu = d.pipeline.boolConstant(4);
  auto x = toFloat(d.buffer<uint16_t>(2, hidden), hidden);
  auto* acts = d.buffer<uint16_t>(3, uint64_t(kTopK) * inter);
  std::vector<ExpertMatrices> m;
  for (uint32_t s : slots) m.push_back(expertMatrices(d, 0, kTopK, s, o, hidden, inter));
  if (m.empty()) return;
  const int64_t n = int64_t(m.size());
  std::vector<float> g(uint64_t(n) * inter), u(g.size());
  // The gate and up rows of a band of every expert are read together (one share of all the
  // experts' rows a thread, as the in-memory engine splits a step's experts), then finished.
  auto finish = [&](int64_t j, int64_t r0, int64_t r1) {
    const float* gj = g.data() + j * inter;
    const float* uj = u.data() + j * inter;
    uint16_t* out = acts + uint64_t(slots[size_t(j)]) * inter;
    if (useSilu) return siluProduct(gj + r0, uj + r0, r1 - r0, out + r0);
    for (int64_t r = r0; r < r1; ++r) out[r] = f2h(geluTanh(gj[r]) * uj[r]);
  };
  const bool rounded = roundsProductInput();
  std::vector<tensor::qk::Run> runs(size_t(2 * n));
  for (int64_t j = 0; j < n; ++j) {
    runs[size_t(j)] = {x.data(), hidden, 1, &m[size_t(j)].gate, g.data() + j * inter, inter, rounded};
    runs[size_t(n + j)] = {x.data(), hidden, 1, &m[size_t(j)].up, u.data() + j * inter, inter, rounded};
  }
  const tensor::qk::RunRangeFn finishFn(finish);
  if (tensor::qk::qmmTShortRuns(runs.data(), 2 * n, 2, &finishFn)) return;
  auto prepared = prepareInput(x.data(), m[0].gate);
  tensor::parallelFor(n * inter, 32, [&](int64_t b, int64_t e) {
    while (b < e) {
      int64_t j = b / inter, r0 = b % inter, r1 = std::min<int64_t>(inter, r0 + (e - b));
      gemvRangeFloat(m[size_t(j)].gate, x.data(), g.data() + j * inter, r0, r1, prepared.get());
      gemvRangeFloat(m[size_t(j)].up, x.data(), u.data() + j * inter, r0, r1, prepared.get());
      finish(j, r0, r1);
      b += r1 - r0;
    }
  });
}

void phase1(const Dispatch& d) { phase1Slots(d, {0, 1, 2, 3, 4, 5, 6, 7}); }

void phase1Subset(const Dispatch& d) {
  uint32_t count = d.value<uint32_t>(8);
  if (count > kTopK) d.fail("more than eight active slots");
  const auto* list = d.buffer<uint32_t>(7, count);
  std::vector<uint32_t> slots(list, list + count);
  for (uint32_t s : slots)
    if (s >= kTopK) d.fail("active slot " + std::to_string(s) + " is out of range");
  phase1Slots(d, slots);
}

void phase2(const Dispatch& d) {
  MoEExpertOffsets o = d.value<MoEExpertOffsets>(1);
  uint32_t hidden = d.value<uint32_t>(6), inter = d.value<uint32_t>(7);
  checkExpertShape(d, hidden, inter);
  const auto* acts = d.buffer<uint16_t>(2, uint64_t(kTopK) * inter);
  const auto* w = d.buffer<uint16_t>(3, kTopK);
  const auto* residual = d.buffer<uint16_t>(4, hidden);
  auto* y = d.buffer<uint16_t>(5, hidden);
  // Entries of weight zero (the padding of fewer than eight routed experts) add nothing: their
  // products are not computed.
  std::vector<uint32_t> live;
  for (uint32_t j = 0; j < kTopK; ++j)
    if (h2f(w[j]) != 0.0f) live.push_back(j);
  const size_t n = live.size();
  std::vector<ExpertMatrices> m;
  std::vector<std::vector<float>> a(n);
  for (size_t j = 0; j < n; ++j) {
    m.push_back(expertMatrices(d, 0, kTopK, live[j], o, hidden, inter));
    a[j] = toFloat(acts + uint64_t(live[j]) * inter, inter);
  }
  std::vector<float> partial(uint64_t(std::max<size_t>(n, 1)) * hidden);
  // The experts' rows in one share a thread (see phase 1), then their weighted sum.
  auto sum = [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      float s = h2f(residual[i]);
      for (size_t j = 0; j < n; ++j) s += h2f(w[live[j]]) * partial[uint64_t(j) * hidden + i];
      y[i] = f2h(s);
    }
  };
  const bool rounded = roundsProductInput();
  std::vector<tensor::qk::Run> runs(n);
  for (size_t j = 0; j < n; ++j) runs[j] = {a[j].data(), inter, 1, &m[j].down, partial.data() + j * hidden, hidden, rounded};
  if (n > 0 && tensor::qk::qmmTShortRuns(runs.data(), int64_t(n), 1)) return sum(0, hidden);
  std::vector<std::unique_ptr<tensor::qk::PreparedT>> prepared(n);
  for (size_t j = 0; j < n; ++j) prepared[j] = prepareInput(a[j].data(), m[j].down);
  tensor::parallelFor(hidden, 16, [&](int64_t b, int64_t e) {
    for (size_t j = 0; j < n; ++j)
      gemvRangeFloat(m[j].down, a[j].data(), partial.data() + uint64_t(j) * hidden, b, e, prepared[j].get());
    sum(b, e);
  });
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
}

} // namespace skerrow::kern
