/*
 * Builds float, packed and per-head affine layers, and runs several layers over one input as a
 * single product where their types allow it. Constructors first register their still empty fields
 * as parameters and then fill them, so an absent bias stays an invalid Array that later calls test
 * for. applySharedInput tries the 16-bit float route, then the quantized route, and otherwise goes
 * layer by layer. The smaller helpers for kept outputs, two-byte prompt rows and gated SiLU either
 * reuse that function or call a quantized product directly. Each shortcut demands an exact class,
 * so subclasses keep their own operator().
 */
#include "Tensor/nn/Linear.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/Autograd.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/kernels/HalfGemv.h"
#include "Tensor/kernels/Matmul.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/nn/Init.h"

#include <cmath>
#include <typeinfo>

namespace tensor::nn {
namespace {

// An empty Array becomes nullopt, the form in which the quantized calls below take absent biases
// or an absent global scale.
std::optional<Array> opt(const Array& a) { return a.valid() ? std::optional<Array>(a) : std::nullopt; }

// The sign test comes first, so the remainder is never taken by zero. A width of 100 with groups
// of 64 leaves 36 and throws; 128 passes.
void checkWidth(const char* op, int64_t width, int groupSize) {
  if (groupSize <= 0 || width % groupSize != 0)
    throw Error(op, "The input width " + std::to_string(width) +
                        " is not a multiple of the group size " + std::to_string(groupSize));
}

// The products of several 16-bit float layers reading one input of a few rows: one pass over the
// thread pool for all of them, each output bit for bit the layer's own. Inputs: x, the weights,
// then the addend (the bias broadcast to the output's shape) of each layer that has one.
class SharedHalfLinearPrim : public Primitive {
public:
  // One flag a layer. The flags alone tell which inputs after the weights belong to which layer,
  // so they must agree with the input list.
  explicit SharedHalfLinearPrim(std::vector<bool> hasBias) : hasBias_(std::move(hasBias)) {}
  const char* name() const override { return "matmul"; }

  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const size_t n = hasBias_.size();
    std::vector<kernels::SharedHalfProduct> ps(n);
    // Addends are packed without gaps, so c moves on only for a layer that has one. With flags
    // {true, false, true}, n is 3, the weights are in[1] to in[3], layer 0 takes in[4] and layer 2
    // takes in[5].
    for (size_t i = 0, c = n + 1; i < n; ++i) ps[i] = {&in[1 + i], hasBias_[i] ? &in[c++] : nullptr, &out[i]};
    if (kernels::sharedHalfProducts(in[0], ps)) return;
    // Kernels that do not share (another instruction set): each product as matmul computes it.
    for (size_t i = 0; i < n; ++i) {
      const Array& w = in[1 + i];
      // A transposed view over w's own elements: shape and strides are swapped and the offset is
      // kept. The node is made by hand in the middle of an evaluation, so it is marked ready here,
      // before matmul reads it.
      Array wt(std::make_shared<ArrayNode>(Shape{w.shape(1), w.shape(0)}, w.dtype()));
      setView(wt, w, Strides{w.strides()[1], w.strides()[0]}, w.offset());
      wt.node()->ready.store(true);
      // The last factor scales the addend: 1 adds it, 0 leaves it out when the layer has none.
      kernels::matmul(in[0], wt, ps[i].c, 1.f, ps[i].c ? 1.f : 0.f, out[i]);
    }
  }

  // Returns one gradient for each requested input, in the order of argnums. An invalid cotangent
  // means that output contributes nothing, and an input left with no contribution gets zeros of
  // its own shape.
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)out;
    const size_t n = hasBias_.size();
    // Rebuilds the addend order of evalCpu, because an addend's position alone does not tell its
    // layer once some layers have no bias.
    std::vector<size_t> product(in.size(), 0);  // the product each addend belongs to
    for (size_t i = 0, c = n + 1; i < n; ++i)
      if (hasBias_[i]) product[c++] = i;
    auto zerosOr = [&](const std::optional<Array>& g, size_t at) { return g ? *g : zerosLike(in[at]); };
    std::vector<Array> r;
    for (int a : argnums) {
      const size_t at = size_t(a);
      std::optional<Array> g;
      // Every layer reads x, so its gradient is the sum of cot·W over the layers, which follows
      // from y = x·Wᵀ. The sum starts empty and takes the first valid term as it is.
      if (at == 0) {
        for (size_t i = 0; i < n; ++i)
          if (cot[i].valid()) g = g ? add(*g, matmul(cot[i], in[1 + i])) : matmul(cot[i], in[1 + i]);
        r.push_back(g ? detail::sumToShape(*g, in[0].shape()) : zerosLike(in[0]));
      } else if (at <= n) {
        // xᵀ·c has the weight's axes swapped, so leading batch axes are summed away to [in, out]
        // before the transpose. For x [3, 8] and c [3, 5] the product is [8, 5] and the gradient
        // [5, 8], the weight's shape.
        const Array& c = cot[at - 1];
        if (c.valid()) g = transpose(detail::sumToShape(matmul(swapAxes(in[0], -1, -2), c), {in[at].shape(1), in[at].shape(0)}));
        r.push_back(zerosOr(g, at));
      } else {
        // The addend already has the output's shape, so the cotangent passes through unchanged.
        // Reducing it to the bias's shape belongs to the broadcast that made the addend.
        const Array& c = cot[product[at]];
        r.push_back(c.valid() ? c : zerosLike(in[at]));
      }
    }
    return r;
  }

private:
  std::vector<bool> hasBias_;
};

// The layers' outputs through SharedHalfLinearPrim, or nothing when it does not apply: plain
// Linear layers whose 2-D weights have x's 16-bit type, and x of a few rows.
std::vector<Array> sharedHalfLinear(const Array& x, const std::vector<const Linear*>& layers) {
  const Dtype t = x.dtype();
  // An empty result means "not applicable" and sends the caller on to its next route. A single
  // layer has nothing to share.
  if (layers.size() < 2 || (t != float16 && t != bfloat16) || x.ndim() < 2) return {};
  const int64_t K = x.shape(-1);
  // size / K counts rows over all leading axes: x of shape [2, 3, 512] has 6. K is tested first,
  // which keeps the division from meeting a zero.
  if (K == 0 || x.size() / K > kernels::kHalfRowsMax) return {};
  std::vector<Array> inputs{x}, addends;
  std::vector<Shape> shapes;
  std::vector<Dtype> types;
  std::vector<bool> hasBias;
  for (const Linear* l : layers) {
    // QuantizedLinear derives from Linear but its weight holds packed words, so a dynamic_cast
    // would let through weights this product cannot read.
    if (l == nullptr || typeid(*l) != typeid(Linear)) return {};
    const Array& w = l->weight;
    if (w.ndim() != 2 || w.dtype() != t || w.shape(1) != K) return {};
    Shape shape = x.shape();
    shape.back() = w.shape(0);
    inputs.push_back(w);
    // The bias is cast and broadcast as ordinary operations outside the primitive. Addends are
    // gathered apart because all weights must precede them in the inputs.
    if (l->bias.valid()) addends.push_back(broadcastTo(l->bias.dtype() == t ? l->bias : asType(l->bias, t), shape));
    hasBias.push_back(l->bias.valid());
    shapes.push_back(std::move(shape));
    types.push_back(t);
  }
  // The final order is x, weights, addends, the one evalCpu and vjp index by. Changing it here
  // means changing both.
  inputs.insert(inputs.end(), addends.begin(), addends.end());
  return makeArrays(shapes, types, std::make_shared<SharedHalfLinearPrim>(std::move(hasBias)), inputs);
}

} // namespace

// ---- Linear ------------------------------------------------------------------------------

Linear::Linear(Unset) {
  // Registration stores the members' addresses, so what the other constructors assign afterwards
  // is seen under these keys. A bias left empty is skipped when parameters are listed.
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

Linear::Linear(int64_t inputDims, int64_t outputDims, bool withBias, Dtype dtype) : Linear(Unset{}) {
  if (inputDims <= 0 || outputDims <= 0)
    throw Error("Linear", "Dimensions must be positive, got " + std::to_string(inputDims) + " and " +
                              std::to_string(outputDims));
  // The square root keeps the bound in step with the input width: 64 inputs give 1/8, so values
  // lie within ±0.125.
  float bound = 1.0f / std::sqrt(static_cast<float>(inputDims));
  weight = init::uniform({outputDims, inputDims}, bound, dtype);
  if (withBias) bias = init::uniform({outputDims}, bound, dtype);
}

Linear::Linear(Array w, Array b) : Linear(Unset{}) {
  if (w.ndim() != 2) throw Error("Linear", "The weight must be 2-D, got " + shapeToString(w.shape()));
  // The bias has one value per output row of the weight: a [5, 8] weight takes a bias of shape
  // (5), not (8).
  if (b.valid() && (b.ndim() != 1 || b.shape(0) != w.shape(0)))
    throw Error("Linear", "The bias must have shape (" + std::to_string(w.shape(0)) + ")");
  weight = std::move(w);
  bias = std::move(b);
}

// With a bias, the product and the sum are one addmm operation. The weight is stored [out, in],
// hence the transpose.
Array Linear::operator()(const Array& x) const {
  if (bias.valid()) return addmm(bias, x, transpose(weight));
  return matmul(x, transpose(weight));
}

// The same condition as checkWidth, so a width accepted here does not throw there in toQuantized.
bool Linear::canQuantize(int groupSize) const {
  return groupSize > 0 && weight.shape(-1) % groupSize == 0;
}

// Makes a new module and leaves this one unchanged. Only the weight is quantized; the bias is
// handed over as it is.
ModulePtr Linear::toQuantized(int groupSize, int bits, QuantizationMode mode) const {
  return std::make_shared<QuantizedLinear>(weight, bias, groupSize, bits, mode);
}

// ---- QuantizedLinear ---------------------------------------------------------------------

void QuantizedLinear::registerQuantized() {
  // Adds to the weight and bias already registered by Linear(Unset). Each of the three may stay
  // empty, depending on mode and constructor.
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  registerParameter("global_scale", globalScale);
}

QuantizedLinear::QuantizedLinear(const Array& floatWeight, Array b, int groupSize, int bits,
                                 QuantizationMode mode)
    : Linear(Unset{}), Quantized(groupSize, bits, mode) {
  registerQuantized();
  if (floatWeight.ndim() != 2)
    throw Error("QuantizedLinear", "The weight must be 2-D, got " + shapeToString(floatWeight.shape()));
  // Runs before quantize, and after the 2-D test, so a bad group size is reported under this
  // layer's name.
  checkWidth("QuantizedLinear", floatWeight.shape(-1), groupSize);
  QuantizedWeight q = quantize(floatWeight, groupSize, bits, mode);
  weight = q.weight;
  scales = q.scales;
  // Without biases from quantize the member stays empty, and opt turns it into nullopt at each
  // product.
  if (q.biases) biases = *q.biases;
  bias = std::move(b);
}

// The temporary Linear checks the dimensions and supplies the float weight; the layer's bias is
// drawn separately within the same bound.
QuantizedLinear::QuantizedLinear(int64_t inputDims, int64_t outputDims, bool withBias,
                                 int groupSize, int bits, QuantizationMode mode)
    : QuantizedLinear(Linear(inputDims, outputDims, withBias).weight,
                      withBias ? init::uniform({outputDims}, 1.0f / std::sqrt(float(inputDims)))
                               : Array(),
                      groupSize, bits, mode) {}

QuantizedLinear::QuantizedLinear(Array packedWeight, Array s, Array bs, Array b, int groupSize,
                                 int bits, QuantizationMode mode, Array g)
    : Linear(Unset{}), Quantized(groupSize, bits, mode) {
  registerQuantized();
  if (packedWeight.ndim() != 2)
    throw Error("QuantizedLinear", "The packed weight must be 2-D, got " +
                                       shapeToString(packedWeight.shape()));
  weight = std::move(packedWeight);
  scales = std::move(s);
  biases = std::move(bs);
  bias = std::move(b);
  globalScale = std::move(g);
  // The member is tested rather than the parameter, which has been moved from by now.
  if (mode == QuantizationMode::affine && !biases.valid())
    throw Error("QuantizedLinear", "Affine quantization needs biases");
}

// Converts 32-bit words back to elements: 64 words at 4 bits are 64·32/4 = 512. Multiplying first
// matters for widths that do not divide 32: 24 words at 3 bits give 256, while 32/3 taken first
// would give 240.
int64_t QuantizedLinear::inputDims() const { return weight.shape(-1) * 32 / bits_; }

Array QuantizedLinear::operator()(const Array& x) const { return apply(x, std::nullopt, false); }

Array QuantizedLinear::scores(const Array& x) const { return apply(x, float32, false); }

Array QuantizedLinear::apply(const Array& x, std::optional<Dtype> resultType, bool twoBytePromptInput) const {
  // The literal true selects x·Wᵀ, matching the [out, in] layout.
  Array y = quantizedMatmul(x, weight, scales, opt(biases), true, groupSize_, bits_, mode_, opt(globalScale),
                            resultType, twoBytePromptInput);
  if (!bias.valid()) return y;
  // The bias is cast to the requested type before the sum, so the two operands agree in type.
  return add(y, resultType ? asType(bias, *resultType) : bias);
}

Array QuantizedLinear::dequantizedWeight() const {
  return dequantize(weight, scales, opt(biases), groupSize_, bits_, mode_, opt(globalScale));
}

namespace {
// The layers as plain quantized layers of one format with no global scale, whose products can
// run as one; empty when any is not.
std::vector<const QuantizedLinear*> sharedQuantized(const std::vector<const Linear*>& layers) {
  std::vector<const QuantizedLinear*> quantized;
  for (const Linear* l : layers) {
    // Only the class itself: a subclass may compute something else in its operator().
    if (l == nullptr || typeid(*l) != typeid(QuantizedLinear)) return {};
    const auto* q = static_cast<const QuantizedLinear*>(l);
    // The shared product is given no global scale, so a layer that has one must run alone.
    if (q->globalScale.valid() || q->weight.ndim() != 2) return {};
    // Comparing with the first layer is enough, since equal formats are equal to each other too.
    if (!quantized.empty() && (q->groupSize() != quantized[0]->groupSize() || q->bits() != quantized[0]->bits() ||
                               q->mode() != quantized[0]->mode()))
      return {};
    quantized.push_back(q);
  }
  return quantized;
}

// The prompt and result-type fields keep their defaults here; applySharedInput sets them for each
// layer.
QuantizedWeight weightOf(const QuantizedLinear& q) { return {q.weight, q.scales, opt(q.biases)}; }
} // namespace

std::vector<Array> applySharedInput(const Array& x, const std::vector<const Linear*>& layers,
                                    const std::vector<bool>& kept, std::optional<Dtype> keptType,
                                    const std::vector<bool>& twoBytes) {
  // Flag lists may be empty or shorter than the layers; a position past the end counts as false.
  auto isKept = [&](size_t i) { return i < kept.size() && kept[i]; };
  auto takesTwoBytes = [&](size_t i) { return i < twoBytes.size() && twoBytes[i]; };
  // The outputs of other layers than plain quantized ones, in the kept layers' type.
  auto typed = [&](std::vector<Array> y) {
    // Only kept outputs whose type differs are cast, so the others stay as their layers made them.
    if (keptType)
      for (size_t i = 0; i < y.size(); ++i)
        if (isKept(i) && y[i].dtype() != *keptType) y[i] = asType(y[i], *keptType);
    return y;
  };
  if (std::vector<Array> half = sharedHalfLinear(x, layers); !half.empty()) return typed(std::move(half));
  // The quantized layers in `layers`, as one product with each weight's own input handling.
  auto shared = [&](const std::vector<const QuantizedLinear*>& quantized, size_t first) {
    // `first` is the position in `layers` of quantized[0], which lines the flags up when a single
    // layer from the middle is passed. The list must not be empty, because the format is read from
    // its first entry.
    std::vector<QuantizedWeight> weights;
    for (size_t i = 0; i < quantized.size(); ++i) {
      weights.push_back(weightOf(*quantized[i]));
      weights.back().exactPromptInput = isKept(first + i);
      weights.back().twoBytePromptInput = takesTwoBytes(first + i);
      // A layer with a bias still has a sum to do, so its product keeps the default type and
      // typed() casts the finished output.
      if (isKept(first + i) && !quantized[i]->bias.valid()) weights.back().resultType = keptType;
    }
    std::vector<Array> y =
        quantizedMatmulShared(x, weights, quantized[0]->groupSize(), quantized[0]->bits(), quantized[0]->mode());
    for (size_t i = 0; i < y.size(); ++i)
      if (quantized[i]->bias.valid()) y[i] = add(y[i], quantized[i]->bias);
    return y;
  };
  const std::vector<const QuantizedLinear*> quantized = sharedQuantized(layers);
  if (layers.size() >= 2 && !quantized.empty()) return typed(shared(quantized, 0));
  std::vector<Array> out;
  for (size_t i = 0; i < layers.size(); ++i) {
    // operator() passes on neither flag, so a flagged plain quantized layer goes through shared as
    // a list of one. With unflagged layers, and with other classes, the layer's own operator()
    // runs.
    const std::vector<const QuantizedLinear*> one =
        isKept(i) || takesTwoBytes(i) ? sharedQuantized({layers[i]}) : std::vector<const QuantizedLinear*>{};
    out.push_back(one.empty() ? (*layers[i])(x) : shared(one, i)[0]);
  }
  return typed(std::move(out));
}

// A single layer misses both shared routes, which need two, and reaches the loop where the kept
// flag takes effect.
Array applyKept(const Array& x, const Linear& layer) { return applySharedInput(x, {&layer}, {true})[0]; }

namespace {
// layer(x), a plain quantized layer's prompt rows on two bytes where its products round them.
Array applyOnTwoPromptBytes(const Array& x, const Linear& layer) {
  // The exact class test makes the static_cast valid and leaves a subclass to its own operator().
  const auto* q = typeid(layer) == typeid(QuantizedLinear) ? static_cast<const QuantizedLinear*>(&layer) : nullptr;
  return q ? q->apply(x, std::nullopt, true) : layer(x);
}
} // namespace

Array applyDown(const Array& x, const Linear& layer) { return applyOnTwoPromptBytes(x, layer); }

Array applyRouter(const Array& x, const Linear& layer) { return applyOnTwoPromptBytes(x, layer); }

Array applyGatedSilu(const Array& x, const Linear& gate, const Linear& up) {
  const std::vector<const QuantizedLinear*> q = sharedQuantized({&gate, &up});
  // The fused product takes no bias and needs equal weight shapes. Otherwise the two outputs are
  // computed first and multiplied afterwards.
  if (q.empty() || q[0]->bias.valid() || q[1]->bias.valid() || q[0]->weight.shape() != q[1]->weight.shape()) {
    const std::vector<Array> gu = applySharedInput(x, {&gate, &up});
    return siluMultiply(gu[0], gu[1]);
  }
  return quantizedGatedSilu(x, weightOf(*q[0]), weightOf(*q[1]), q[0]->groupSize(), q[0]->bits(), q[0]->mode());
}

// ---- MultiLinear -------------------------------------------------------------------------

MultiLinear::MultiLinear(Unset) {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

MultiLinear::MultiLinear(int64_t inputDims, int64_t outputDims, int64_t numHeads, bool withBias,
                         Dtype dtype)
    : MultiLinear(Unset{}) {
  if (inputDims <= 0 || outputDims <= 0 || numHeads <= 0)
    throw Error("MultiLinear", "Dimensions must be positive");
  float bound = 1.0f / std::sqrt(static_cast<float>(inputDims));
  weight = init::uniform({numHeads, outputDims, inputDims}, bound, dtype);
  // The middle axis of 1 spreads each head's bias over its L rows: with 8 heads and 64 outputs,
  // [8, 1, 64] is added to [8, L, 64].
  if (withBias) bias = init::uniform({numHeads, 1, outputDims}, bound, dtype);
}

Array MultiLinear::operator()(const Array& x, bool transposed) const {
  // Untransposed, the map runs from outputs back to inputs, and the bias, sized for the outputs,
  // is left out.
  Array y = transposed ? matmul(x, swapAxes(weight, -1, -2)) : matmul(x, weight);
  return bias.valid() && transposed ? add(y, bias) : y;
}

bool MultiLinear::canQuantize(int groupSize) const {
  return groupSize > 0 && weight.shape(-1) % groupSize == 0;
}

ModulePtr MultiLinear::toQuantized(int groupSize, int bits, QuantizationMode mode) const {
  return std::make_shared<QuantizedMultiLinear>(weight, bias, groupSize, bits, mode);
}

QuantizedMultiLinear::QuantizedMultiLinear(const Array& floatWeight, Array b, int groupSize,
                                           int bits, QuantizationMode mode)
    : MultiLinear(Unset{}), Quantized(groupSize, bits, mode) {
  registerParameter("scales", scales);
  registerParameter("biases", biases);
  if (floatWeight.ndim() != 3)
    throw Error("QuantizedMultiLinear", "The weight must be 3-D, got " +
                                            shapeToString(floatWeight.shape()));
  // Groups run along the last axis, the inputs of each row, so that is the width tested.
  checkWidth("QuantizedMultiLinear", floatWeight.shape(-1), groupSize);
  QuantizedWeight q = quantize(floatWeight, groupSize, bits, mode);
  weight = q.weight;
  scales = q.scales;
  if (q.biases) biases = *q.biases;
  bias = std::move(b);
}

Array QuantizedMultiLinear::operator()(const Array& x, bool transposed) const {
  // The caller's direction is passed on, and the bias follows the same rule as in the float layer.
  Array y = quantizedMatmul(x, weight, scales, opt(biases), transposed, groupSize_, bits_, mode_);
  return bias.valid() && transposed ? add(y, bias) : y;
}

Array QuantizedMultiLinear::dequantizedWeight() const {
  return dequantize(weight, scales, opt(biases), groupSize_, bits_, mode_);
}

// Clipping must come before the cast: 70000 becomes 65504, the largest finite float16, whereas
// casting it first would give infinity, which clipping in float16 could no longer tell from a
// large value.
Array sixteenBitCacheRows(const Array& a) {
  constexpr float largest = 65504.f;
  return asType(clip(a, Array(-largest), Array(largest)), float16);
}

} // namespace tensor::nn
