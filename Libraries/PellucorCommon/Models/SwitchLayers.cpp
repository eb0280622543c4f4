/*
 * Sends each token through its chosen experts, whose weights are stacked in one array per
 * projection, and can reduce the results to one weighted sum per token. The gated layers expand
 * the input, let orderForExperts group large batches by expert, run the gate, up and down
 * projections in that order, and then put the rows back with the inverse permutation. SwitchGLU
 * swaps in combined quantized operations when its layers qualify and nothing is trainable;
 * otherwise it runs the projections one after another. Between sort and unsort the reordered
 * indices must be used, not the caller's.
 */
#include "PellucorCommon/Models/SwitchLayers.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Activations.h"

#include <cmath>

namespace pellucor {

namespace tn = tensor::nn;

// A slot is one pair of token and expert. Sorting [[2, 0], [0, 1]] with ties kept in order gives
// order [1, 2, 3, 0]. Dividing by m = 2 gives token rows [0, 1, 1, 0], the sorted experts are [0,
// 0, 1, 2], and sorting the permutation itself gives its inverse [3, 0, 1, 2]. A token's row is
// repeated once per expert it uses.
std::tuple<Array, Array, Array> gatherSort(const Array& x, const Array& indices) {
  int64_t m = indices.shape(-1);
  Array flat = tensor::flatten(indices);
  Array order = tensor::argSort(flat);
  Array inverse = tensor::argSort(order);
  Array rows = tensor::floorDivide(order, Array(m, order.dtype()));
  Array sortedX = tensor::take(tensor::flatten(x, 0, -3), rows, 0);
  return {sortedX, tensor::take(flat, order), inverse};
}

// Taking by the inverse restores slot order; shape then splits the first axis, so [T·K, 1, D] with
// shape [T, K] becomes [T, K, 1, D].
Array scatterUnsort(const Array& x, const Array& invOrder, const std::optional<tensor::Shape>& shape) {
  Array y = tensor::take(x, invOrder, 0);
  if (shape) y = tensor::unflatten(y, 0, *shape);
  return y;
}

// fusesGateUp compares against this function's address to recognise the default gate, so the
// constructors have to store this very function.
Array compiledSiluProduct(const Array& a, const Array& b) { return tn::siluMultiply(a, b); }

Array weightedExpertSum(const Array& x, const Array& weights) { return tensor::fast::weightedSum(x, weights); }

Array weightedExpertUnsort(const Array& sortedOutputs, const Array& inverseOrder,
                           const Array& weights) {
  // Only the direct reduction's shapes: [T·8, D] bfloat16 with D a multiple of 64, a [T·8] uint32
  // order and [T, 8] bfloat16 weights with at least 64 entries. A caller passing anything else is
  // mistaken.
  const bool admitted =
      sortedOutputs.ndim() == 2 && sortedOutputs.dtype() == tensor::bfloat16 && sortedOutputs.shape(1) % 64 == 0 &&
      weights.ndim() == 2 && weights.shape(1) == 8 && weights.dtype() == tensor::bfloat16 && weights.size() >= 64 &&
      sortedOutputs.shape(0) == weights.size() && inverseOrder.ndim() == 1 && inverseOrder.dtype() == tensor::uint32 &&
      inverseOrder.size() == weights.size();
  if (!admitted) fatalError("weightedExpertUnsort: outputs, order or weights outside the direct reduction's shapes");
  // Per slot: the product rounded to the element type, accumulated in that type.
  int64_t t = weights.shape(0), k = weights.shape(1), d = sortedOutputs.shape(-1);
  Array rows = tensor::reshape(tensor::take(sortedOutputs, inverseOrder, 0), {t, k, d});
  Array acc = tensor::zeros({t, d}, sortedOutputs.dtype());
  for (int64_t s = 0; s < k; ++s) {
    Array w = tensor::slice(weights, 1, s, s + 1);
    Array product = tensor::multiply(tensor::squeeze(tensor::slice(rows, 1, s, s + 1), 1), w);
    // Each product and each partial sum is rounded to bfloat16, so the slot order 0 to 7 is part
    // of the result.
    acc = tensor::add(acc, product.asType(sortedOutputs.dtype()));
  }
  return acc;
}

// ---- SwitchLinear --------------------------------------------------------------------------

SwitchLinear::SwitchLinear(Unset, int64_t in, int64_t out, int64_t experts)
    : inputDims(in), outputDims(out), numExperts(experts) {
  // Registered while both arrays are still unset; the constructors that delegate here fill them
  // afterwards.
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

SwitchLinear::SwitchLinear(int64_t in, int64_t out, int64_t experts, bool withBias)
    : SwitchLinear(Unset{}, in, out, experts) {
  float scale = std::sqrt(1.0f / float(in));
  weight = tensor::random::uniform(Array(-scale), Array(scale), {experts, out, in});
  if (withBias) bias = tensor::zeros({experts, out});
}

SwitchLinear::SwitchLinear(int64_t in, int64_t out, int64_t experts, Array w, Array b)
    : SwitchLinear(Unset{}, in, out, experts) {
  weight = std::move(w);
  bias = std::move(b);
}

Array SwitchLinear::addBias(Array y, const Array& indices) const {
  if (!bias.valid()) return y;
  // One bias row per slot, with an axis of 1 put in to match the single-row matrices of y. The
  // indices must be the ones the product used, sorted or not.
  return tensor::add(y, tensor::expandDims(tensor::take(bias, indices, 0), -2));
}

Array SwitchLinear::operator()(const Array& x, const Array& indices, bool sortedIndices) const {
  // Weights are stored [experts, out, in] and x multiplies from the left, so the last two axes are
  // swapped. sortedIndices may be true only when the indices ascend.
  Array y = tensor::gatherMM(x, tensor::swapAxes(weight, -1, -2), std::nullopt, indices,
                             sortedIndices);
  return addBias(std::move(y), indices);
}

tn::ModulePtr SwitchLinear::toQuantized(int groupSize, int bits, tensor::QuantizationMode mode) const {
  return std::make_shared<QuantizedSwitchLinear>(*this, groupSize, bits, mode);
}

// Starts from the Unset constructor, which avoids drawing random weights that the packed ones
// would replace. That base has already registered weight and bias, so just scales and biases are
// added here.
QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& s, int groupSize, int bits,
                                             tensor::QuantizationMode mode)
    : SwitchLinear(Unset{}, s.inputDims, s.outputDims, s.numExperts),
      tensor::nn::Quantized(groupSize, bits, mode) {
  auto q = tensor::quantize(s.weight, groupSize, bits, mode);
  weight = q.weight;
  scales = q.scales;
  if (q.biases) biases = *q.biases;
  bias = s.bias;
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  freeze(true);
}

Array QuantizedSwitchLinear::operator()(const Array& x, const Array& indices,
                                        bool sortedIndices) const {
  std::optional<Array> b;
  if (biases.valid()) b = biases;
  Array y = tensor::gatherQuantizedMM(x, weight, scales, b, std::nullopt, indices, true,
                                      groupSize_, bits_, mode_, sortedIndices);
  return addBias(std::move(y), indices);
}

// ---- SwitchGLU -----------------------------------------------------------------------------

namespace {
// The experts' down projections over their gated hidden states, whose quantized products keep a
// prompt's rows on two bytes where they would round them to one (as a dense gated MLP's down
// projection does, tensor::nn::applyDown): that input is heavy-tailed, a group's largest values
// many times the rest. With one byte, SmolLM2-135M rewritten as eight experts of the same
// function parted from the dense model's answers where the float computation leads clearly.
Array expertsDown(const SwitchLinear& down, const Array& hidden, const Array& indices, bool sorted) {
  // Has a name so that it lives until the product below is built; a temporary would end before the
  // call.
  const tensor::TwoBytePromptInput twoBytes;
  return down(hidden, indices, sorted);
}

bool isQuantized(const std::shared_ptr<SwitchLinear>& p) {
  return dynamic_cast<const QuantizedSwitchLinear*>(p.get()) != nullptr;
}
bool isExactlyQuantized(const std::shared_ptr<SwitchLinear>& p) {
  // Compares the reported kind, so a subclass with a kind of its own is refused: the combined
  // operations read the arrays directly and would bypass its operator().
  return p && std::string(p->kind()) == "QuantizedSwitchLinear";
}
} // namespace

SwitchGLU::SwitchGLU(int64_t in, int64_t hidden, int64_t experts, bool bias)
    : SwitchGLU(in, hidden, experts, nullptr, bias) {}

SwitchGLU::SwitchGLU(int64_t in, int64_t hidden, int64_t experts, Activation act, bool bias)
    : inputDims(in), hiddenDims(hidden), numExperts(experts) {
  gateProj = std::make_shared<SwitchLinear>(in, hidden, experts, bias);
  upProj = std::make_shared<SwitchLinear>(in, hidden, experts, bias);
  downProj = std::make_shared<SwitchLinear>(hidden, in, experts, bias);
  // A custom activation leaves activationProduct empty, which also rules out the combined gate and
  // up operation.
  if (act) {
    activation = std::move(act);
  } else {
    activation = tn::silu;
    activationProduct = compiledSiluProduct;
  }
  registerChildren();
}

void SwitchGLU::registerChildren() {
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

namespace {

// Tokens routed to experts, grouped by expert once there are enough of them for the grouped
// products to pay for the sort; `inverse` puts the rows back in token order.
struct ExpertOrder {
  // Unsorted, x is [..., 1, 1, D] and indices keep the caller's shape; sorted, they are [T·K, 1,
  // D] and [T·K].
  Array x;
  Array indices;
  bool sorted;
  std::optional<Array> inverse;
};

ExpertOrder orderForExperts(Array x, Array indices, int64_t threshold) {
  // Counts slots, not tokens: at a threshold of 16 with 8 experts per token, one token stays as it
  // is and two are sorted.
  if (indices.size() < threshold) return {std::move(x), std::move(indices), false, std::nullopt};
  auto [sx, si, inverse] = gatherSort(x, indices);
  return {sx, si, true, inverse};
}

} // namespace

namespace {
tensor::QuantizedWeight quantizedWeightOf(const std::shared_ptr<SwitchLinear>& p) {
  // The cast is unchecked, so callers test the kind first.
  const auto& q = static_cast<const QuantizedSwitchLinear&>(*p);
  return tensor::QuantizedWeight{q.weight, q.scales, q.biases.valid() ? std::optional<Array>(q.biases) : std::nullopt};
}
} // namespace

// When summed is set to true the result is the finished weighted sum; otherwise it holds one row
// per slot, still in sorted order if an inverse comes back. Passing no weights keeps the sum
// separate.
std::pair<Array, std::optional<Array>> SwitchGLU::projectExperts(const Array& xIn, const Array& indicesIn,
                                                                 const Array* weights, bool* summed) const {
  auto [x, indices, sorted, inverse] =
      orderForExperts(transformInput(tensor::expandDims(xIn, {-2, -3})), indicesIn,
                      isQuantized(upProj) ? 16 : 64);
  Array hidden;
  if (fusesGateUp()) {
    // Quantized experts with the silu gate: both products and the activation in one operation.
    const auto& q = static_cast<const QuantizedSwitchLinear&>(*gateProj);
    hidden = tensor::gatherQuantizedGatedSilu(x, quantizedWeightOf(gateProj), quantizedWeightOf(upProj), indices,
                                              q.groupSize(), q.bits(), q.mode());
  } else {
    Array up = (*upProj)(x, indices, sorted);
    Array gate = (*gateProj)(x, indices, sorted);
    hidden = activationProduct ? (*activationProduct)(gate, up) : tensor::multiply(activation(gate), up);
  }
  hidden = transformHidden(hidden);
  // Weights come in token order, so a sorted batch would pair them with the wrong slots. The
  // combined operation is given no bias, so a layer that has one takes the other path.
  if (weights && summed && !sorted && isExactlyQuantized(downProj) && !downProj->bias.valid() &&
      !hasTrainableParameters()) {
    // A decode step's experts, in token order: the down products and their weighted sum in one
    // operation.
    const auto& d = static_cast<const QuantizedSwitchLinear&>(*downProj);
    *summed = true;
    return {tensor::gatherQuantizedMMWeightedSum(hidden, quantizedWeightOf(downProj), indices, *weights,
                                                 d.groupSize(), d.bits(), d.mode()),
            std::nullopt};
  }
  return {expertsDown(*downProj, hidden, indices, sorted), inverse};
}

bool SwitchGLU::fusesGateUp() const {
  // The default silu gate (a model may set a product of its own).
  using Product = Array (*)(const Array&, const Array&);
  // target gives null when the stored callable is not a plain function pointer of this type, such
  // as a lambda, and the layer then runs unfused.
  const Product* product = activationProduct ? activationProduct->target<Product>() : nullptr;
  if (!product || *product != &compiledSiluProduct || !isExactlyQuantized(gateProj) || !isExactlyQuantized(upProj) ||
      gateProj->bias.valid() || upProj->bias.valid())
    return false;
  const auto& g = static_cast<const QuantizedSwitchLinear&>(*gateProj);
  const auto& u = static_cast<const QuantizedSwitchLinear&>(*upProj);
  // The combined operation takes one group size, bit width and mode, read from the gate, so the
  // two layers must agree.
  return g.groupSize() == u.groupSize() && g.bits() == u.bits() && g.mode() == u.mode() &&
         g.mode() == tensor::QuantizationMode::affine && !hasTrainableParameters();
}

Array SwitchGLU::operator()(const Array& x, const Array& indices) const {
  auto [out, inverse] = projectExperts(x, indices);
  if (inverse) out = scatterUnsort(out, *inverse, indices.shape());
  return tensor::squeeze(out, -2);
}

// Mirrors the shape and type demands of weightedExpertUnsort, which calls fatalError on a
// mismatch. At least 64 slots at 8 per token means 8 tokens, past the quantized sorting threshold
// of 16, so the rows arrive with an inverse.
bool SwitchGLU::supportsDirectWeightedReduction(const Array& x, const Array& indices,
                                                const Array& weights) const {
  if (inputDims % 64 != 0) return false;
  if (x.ndim() != 2 || x.shape(1) != inputDims || x.dtype() != tensor::bfloat16) return false;
  if (indices.ndim() != 2 || indices.shape(1) != 8 || indices.dtype() != tensor::uint32)
    return false;
  if (weights.shape() != indices.shape() || weights.dtype() != tensor::bfloat16) return false;
  if (indices.size() < 64) return false;
  for (const auto& p : {gateProj, upProj, downProj})
    if (!isExactlyQuantized(p) || p->bias.valid()) return false;
  return !hasTrainableParameters();
}

Array SwitchGLU::callAndWeightedReduce(const Array& x, const Array& indices, const Array& weights,
                                       bool fuseSortedReduction) const {
  if (fuseSortedReduction && supportsDirectWeightedReduction(x, indices, weights)) {
    auto [out, inverse] = projectExperts(x, indices);
    // Checked on the actual output, whose type the projections decide; a mismatch falls back to
    // unsorting and summing.
    if (inverse && out.ndim() == 3 && out.shape(1) == 1 && out.shape(2) == inputDims &&
        out.dtype() == tensor::bfloat16)
      return weightedExpertUnsort(tensor::squeeze(out, -2), *inverse, weights);
    if (inverse) out = scatterUnsort(out, *inverse, indices.shape());
    return weightedExpertSum(tensor::squeeze(out, -2), weights);
  }
  return weightedOutput(x, indices, weights);
}

Array SwitchGLU::weightedOutput(const Array& x, const Array& indices, const Array& weights) const {
  // Router weights wider than the experts' dtype (32-bit float routers over 16-bit experts) are
  // multiplied at their own precision and the sum rounded once; the fused decode sum reads the
  // weights in the outputs' type, so it only takes weights already of that type.
  bool summed = false;
  const bool widerWeights = weights.dtype() == tensor::float32 && x.dtype() != tensor::float32;
  auto [out, inverse] = projectExperts(x, indices, widerWeights ? nullptr : &weights, &summed);
  // Already reduced over the experts, so there is no slot axis left to unsort or squeeze.
  if (summed) return out;
  if (inverse) out = scatterUnsort(out, *inverse, indices.shape());
  out = tensor::squeeze(out, -2);
  if (widerWeights) return weightedExpertSum(out, weights).asType(out.dtype());
  return weightedExpertSum(out, tensor::asType(weights, out.dtype()));
}

// ---- FusedGateUpSwitchGLU ------------------------------------------------------------------

FusedGateUpSwitchGLU::FusedGateUpSwitchGLU(int64_t in, int64_t hidden, int64_t experts, bool bias)
    : FusedGateUpSwitchGLU(in, hidden, experts, nullptr, bias) {}

FusedGateUpSwitchGLU::FusedGateUpSwitchGLU(int64_t in, int64_t hidden, int64_t experts,
                                           Activation act, bool bias)
    : inputDims(in), hiddenDims(hidden), numExperts(experts) {
  // One product yields both halves: hidden = 256 makes 512 outputs, later split into gate and up.
  gateUpProj = std::make_shared<SwitchLinear>(in, 2 * hidden, experts, bias);
  downProj = std::make_shared<SwitchLinear>(hidden, in, experts, bias);
  if (act) {
    activation = std::move(act);
  } else {
    activation = tn::silu;
    activationProduct = compiledSiluProduct;
  }
  registerModule("gate_up_proj", gateUpProj);
  registerModule("down_proj", downProj);
}

Array FusedGateUpSwitchGLU::operator()(const Array& xIn, const Array& indicesIn) const {
  auto [x, indices, sorted, inverse] =
      orderForExperts(tensor::expandDims(xIn, {-2, -3}), indicesIn, isQuantized(gateUpProj) ? 16 : 64);
  // The first half is the gate, which goes through the activation, and the second is up; swapping
  // them would change the result.
  auto halves = tensor::split((*gateUpProj)(x, indices, sorted), 2, -1);
  Array hidden = activationProduct ? (*activationProduct)(halves[0], halves[1])
                                   : tensor::multiply(activation(halves[0]), halves[1]);
  Array out = expertsDown(*downProj, hidden, indices, sorted);
  // Uses indicesIn, because the sort has flattened indices.
  if (inverse) out = scatterUnsort(out, *inverse, indicesIn.shape());
  return tensor::squeeze(out, -2);
}

} // namespace pellucor
