/*
 * Stacks the weight, scale and bias rows of compatible quantized layers into one frozen layer and
 * cuts per-member layers back out of it. prepare() drives a small state machine: it tries fuse(),
 * hands the resulting views to the caller's install callback, and publishes the fused layer only
 * after that succeeds. invalidate() returns to the start, so the next prepare() tries again.
 */
#include "PellucorZuruvod2/Zuruvod2FusedQuantizedLinearProjectionCache.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <typeinfo>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

namespace {

bool hasBias(const tn::QuantizedLinear& q) { return q.bias.valid(); }
bool hasGlobalScale(const tn::QuantizedLinear& q) { return q.globalScale.valid(); }

bool wellShaped(const tn::QuantizedLinear& q) {
  return q.weight.ndim() == 2 && q.scales.ndim() == 2 && q.weight.shape(0) == q.outputDims() &&
         q.scales.shape(0) == q.outputDims() && (!q.biases.valid() || q.biases.shape() == q.scales.shape());
}

} // namespace

std::optional<Zuruvod2FusedQuantizedLinearProjectionCache::Fusion>
Zuruvod2FusedQuantizedLinearProjectionCache::fuse(const Linears& linears) {
  if (linears.size() < 2) return std::nullopt;
  std::vector<const tn::QuantizedLinear*> members;
  for (const auto& linear : linears) {
    // The exact type is compared, so a subclass of QuantizedLinear is refused too: the plain
    // layers rebuilt below would lose whatever the subclass adds.
    if (!linear || typeid(*linear) != typeid(tn::QuantizedLinear)) return std::nullopt;
    members.push_back(static_cast<const tn::QuantizedLinear*>(linear.get()));
  }
  const auto& first = *members[0];
  if (hasBias(first) || hasGlobalScale(first) || !wellShaped(first)) return std::nullopt;
  // Apart from the number of output rows, members must agree with the first one, because the
  // stacked arrays have a single column count, element type, group size, bit width and mode.
  for (const auto* m : members) {
    if (hasBias(*m) || hasGlobalScale(*m) || !wellShaped(*m)) return std::nullopt;
    if (m->groupSize() != first.groupSize() || m->bits() != first.bits() || m->mode() != first.mode()) return std::nullopt;
    if (m->inputDims() != first.inputDims() || m->weight.shape(1) != first.weight.shape(1) ||
        m->weight.dtype() != first.weight.dtype() || m->scales.shape(1) != first.scales.shape(1) ||
        m->scales.dtype() != first.scales.dtype() || m->biases.valid() != first.biases.valid())
      return std::nullopt;
    if (m->biases.valid() && m->biases.dtype() != first.biases.dtype()) return std::nullopt;
  }
  std::vector<Array> weights, scales, biases;
  for (const auto* m : members) {
    weights.push_back(m->weight);
    scales.push_back(m->scales);
    if (m->biases.valid()) biases.push_back(m->biases);
  }
  Array weight = tensor::concatenate(weights, 0), scale = tensor::concatenate(scales, 0);
  tensor::eval({weight, scale});
  Array bias = biases.empty() ? Array() : tensor::concatenate(biases, 0);
  if (bias.valid()) tensor::eval({bias});
  Fusion fusion;
  fusion.fused = std::make_shared<tn::QuantizedLinear>(weight, scale, bias, Array(), first.groupSize(), first.bits(),
                                                        first.mode());
  fusion.fused->freeze();
  // Running offset into the stacked rows: members of 8 and 4 output rows get the slices [0, 8) and
  // [8, 12), in list order.
  int64_t row = 0;
  for (const auto* m : members) {
    const int64_t rows = m->outputDims();
    auto view = std::make_shared<tn::QuantizedLinear>(
        tensor::slice(weight, 0, row, row + rows), tensor::slice(scale, 0, row, row + rows),
        bias.valid() ? tensor::slice(bias, 0, row, row + rows) : Array(), Array(), first.groupSize(), first.bits(),
        first.mode());
    view->freeze();
    fusion.views.push_back(view);
    row += rows;
  }
  return fusion;
}

bool Zuruvod2FusedQuantizedLinearProjectionCache::prepare(bool enabled, const Linears& linears,
                                                          const std::function<void(const Linears&)>& install) {
  if (!enabled) return false;
  if (state_ == State::ready) return fused_ != nullptr;
  if (state_ != State::unprepared) return false;
  // Set before any work, so a nested prepare() or invalidate() made from inside install returns
  // without effect.
  state_ = State::preparing;
  auto fusion = fuse(linears);
  if (!fusion || fusion->views.size() != linears.size()) {
    // The refusal sticks until invalidate(), so later calls return early instead of repeating the
    // checks.
    state_ = State::ineligible;
    return false;
  }
  try {
    install(fusion->views);
  } catch (...) {
    // Some views may already be in place when install throws, so the original layers go back
    // before the first error is rethrown.
    try {
      install(linears);
    } catch (...) {
    }
    fused_.reset();
    state_ = State::ineligible;
    throw;
  }
  fused_ = fusion->fused;
  state_ = State::ready;
  return true;
}

void Zuruvod2FusedQuantizedLinearProjectionCache::invalidate() {
  if (state_ == State::preparing) return;
  fused_.reset();
  state_ = State::unprepared;
}

} // namespace pellucor
