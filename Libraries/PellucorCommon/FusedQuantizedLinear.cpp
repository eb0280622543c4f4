/*
 * Merges quantized layers that share an input into one layer, and hands back per-layer row views
 * to put in place of the originals. A merge starts with an eligibility check of each layer against
 * the first, then concatenates the arrays by rows and slices them again. The cache wraps this in a
 * state machine: it merges on the first enabled call, has the caller's function install the views,
 * and remembers the outcome until it is invalidated.
 */
#include "PellucorCommon/FusedQuantizedLinear.h"

#include "PellucorCommon/Tool/Text.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace pellucor {

using tensor::Array;
using tensor::nn::QuantizedLinear;

bool parseFourGDNSetting(const char* value) {
  if (!value) return true;
  std::string s(text::trim(value)); // Unicode white space and line breaks
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return !(s == "0" || s == "false" || s == "off");
}

bool qwen35FourGDNEnabled() {
  // The environment is read at the first call and the answer kept for the life of the process;
  // later changes to the variable have no effect.
  static const bool enabled = parseFourGDNSetting(std::getenv("MLX_QWEN_FOUR_GDN"));
  return enabled;
}

namespace {

std::string describe(const std::exception_ptr& error) {
  // An exception_ptr can only be inspected by throwing it again. A null pointer or an exception of
  // a foreign type falls through to the fixed text.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

bool eligibleAgainst(const QuantizedLinear& l, const QuantizedLinear& first) {
  // "bias" is the layer's additive term and rules a merge out; "biases" belong to the
  // quantization, like the scales, and are merged along with them.
  if (std::strcmp(l.kind(), "QuantizedLinear") != 0 || l.bias.valid() || l.globalScale.valid()) return false;
  const int64_t out = l.outputDims();
  // Weights and scales must have one row per output, because the merge joins rows and later cuts
  // them by output count.
  if (l.weight.ndim() != 2 || l.weight.shape(0) != out || l.scales.ndim() != 2 || l.scales.shape(0) != out) return false;
  // The first layer is the reference, so only its own biases need checking here; the comparisons
  // below are for the others.
  if (&l == &first) return !l.biases.valid() || l.biases.shape() == l.scales.shape();
  if (l.groupSize() != first.groupSize() || l.bits() != first.bits() || l.mode() != first.mode() ||
      l.inputDims() != first.inputDims())
    return false;
  if (l.weight.shape(1) != first.weight.shape(1) || l.weight.dtype() != first.weight.dtype()) return false;
  if (l.scales.shape(1) != first.scales.shape(1) || l.scales.dtype() != first.scales.dtype()) return false;
  if (l.biases.valid() != first.biases.valid()) return false;
  if (l.biases.valid() && (l.biases.shape() != l.scales.shape() || l.biases.dtype() != first.biases.dtype()))
    return false;
  return true;
}

} // namespace

// The base class is initialised before the members, so the message is built while both pointers
// are still intact; only then are they moved.
FusedQuantizedLinearPreparationError::FusedQuantizedLinearPreparationError(std::exception_ptr installation,
                                                                           std::exception_ptr rollback)
    : std::runtime_error("unable to install fused projection views (" + describe(installation) + "); " +
                         (rollback ? "restoring the original projections also failed (" + describe(rollback) + ")"
                                   : std::string("the original projections were restored"))),
      installationError(std::move(installation)), rollbackError(std::move(rollback)) {}

std::optional<FusedQuantizedLinearProjection> fuseQuantizedLinearProjections(const std::vector<QuantizedLinearPtr>& linears) {
  if (linears.size() < 2) return std::nullopt;
  for (const auto& l : linears)
    if (!l || !eligibleAgainst(*l, *linears.front())) return std::nullopt;
  const QuantizedLinear& first = *linears.front();
  std::vector<Array> weights, scales, biases;
  for (const auto& l : linears) {
    weights.push_back(l->weight);
    scales.push_back(l->scales);
    if (l->biases.valid()) biases.push_back(l->biases);
  }
  Array weight = tensor::concatenate(weights, 0), scale = tensor::concatenate(scales, 0);
  Array bias = biases.empty() ? Array() : tensor::concatenate(biases, 0);
  // Evaluated before slicing, so the views are cut from finished arrays.
  tensor::eval(weight, scale);
  if (bias.valid()) tensor::eval(bias);
  auto make = [&](const Array& w, const Array& s, const Array& b) {
    auto layer = std::make_shared<QuantizedLinear>(w, s, b, Array(), first.groupSize(), first.bits(), first.mode());
    layer->freeze();
    return layer;
  };
  FusedQuantizedLinearProjection result{make(weight, scale, bias), {}};
  int64_t row = 0;
  for (const auto& l : linears) {
    const int64_t n = l->outputDims();
    // Layers with 4 and 6 outputs get rows 0 to 4 and 4 to 10 of the merged arrays, end excluded.
    // An absent biases array stays absent in the view.
    auto rows = [&](const Array& a) { return a.valid() ? tensor::slice(a, 0, row, row + n) : Array(); };
    result.sourceViews.push_back(make(rows(weight), rows(scale), rows(bias)));
    row += n;
  }
  return result;
}

bool FusedQuantizedLinearProjectionCache::prepare(bool enabled, const std::vector<QuantizedLinearPtr>& linears,
                                                  const Install& install) {
  if (!enabled) return false;
  switch (state_) {
  // Once decided, the answer is repeated without looking at the layers passed in; only
  // invalidate() makes a new list count.
  case State::ready: return fused_ != nullptr;
  case State::preparing:
  case State::ineligible: return false;
  case State::unprepared: break;
  }
  // Set before the work starts, so a nested call made from inside the install function returns
  // false instead of merging again.
  state_ = State::preparing;
  std::optional<FusedQuantizedLinearProjection> merged = fuseQuantizedLinearProjections(linears);
  if (!merged || merged->sourceViews.size() != linears.size()) {
    state_ = State::ineligible;
    return false;
  }
  try {
    install(merged->sourceViews);
  } catch (...) {
    std::exception_ptr installation = std::current_exception(), rollback;
    try {
      // The install may have stopped halfway, so the full original list is installed again. A
      // failure here is kept next to the first one, not thrown in its place.
      install(linears);
    } catch (...) {
      rollback = std::current_exception();
    }
    fused_.reset();
    state_ = State::ineligible;
    throw FusedQuantizedLinearPreparationError(installation, rollback);
  }
  // Stored only after the views are installed, so the merged layer is not offered while the
  // originals are still in use.
  fused_ = merged->fused;
  state_ = State::ready;
  return true;
}

// Forgets the merged layer but does not call install: views already installed stay where they are.
// Ignoring the call while preparing keeps a running install from having its state reset under it.
void FusedQuantizedLinearProjectionCache::invalidate() {
  if (state_ == State::preparing) return;
  fused_.reset();
  state_ = State::unprepared;
}

} // namespace pellucor
