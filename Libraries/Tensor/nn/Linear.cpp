#include "Tensor/nn/Linear.h"

#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/nn/Init.h"

#include <cmath>
#include <typeinfo>

namespace tensor::nn {
namespace {

std::optional<Array> opt(const Array& a) { return a.valid() ? std::optional<Array>(a) : std::nullopt; }

void checkWidth(const char* op, int64_t width, int groupSize) {
  if (groupSize <= 0 || width % groupSize != 0)
    throw Error(op, "The input width " + std::to_string(width) +
                        " is not a multiple of the group size " + std::to_string(groupSize));
}

} // namespace

// ---- Linear ------------------------------------------------------------------------------

Linear::Linear(Unset) {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

Linear::Linear(int64_t inputDims, int64_t outputDims, bool withBias, Dtype dtype) : Linear(Unset{}) {
  if (inputDims <= 0 || outputDims <= 0)
    throw Error("Linear", "Dimensions must be positive, got " + std::to_string(inputDims) + " and " +
                              std::to_string(outputDims));
  float bound = 1.0f / std::sqrt(static_cast<float>(inputDims));
  weight = init::uniform({outputDims, inputDims}, bound, dtype);
  if (withBias) bias = init::uniform({outputDims}, bound, dtype);
}

Linear::Linear(Array w, Array b) : Linear(Unset{}) {
  if (w.ndim() != 2) throw Error("Linear", "The weight must be 2-D, got " + shapeToString(w.shape()));
  if (b.valid() && (b.ndim() != 1 || b.shape(0) != w.shape(0)))
    throw Error("Linear", "The bias must have shape (" + std::to_string(w.shape(0)) + ")");
  weight = std::move(w);
  bias = std::move(b);
}

Array Linear::operator()(const Array& x) const {
  if (bias.valid()) return addmm(bias, x, transpose(weight));
  return matmul(x, transpose(weight));
}

bool Linear::canQuantize(int groupSize) const {
  return groupSize > 0 && weight.shape(-1) % groupSize == 0;
}

ModulePtr Linear::toQuantized(int groupSize, int bits, QuantizationMode mode) const {
  return std::make_shared<QuantizedLinear>(weight, bias, groupSize, bits, mode);
}

// ---- QuantizedLinear ---------------------------------------------------------------------

void QuantizedLinear::registerQuantized() {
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
  checkWidth("QuantizedLinear", floatWeight.shape(-1), groupSize);
  QuantizedWeight q = quantize(floatWeight, groupSize, bits, mode);
  weight = q.weight;
  scales = q.scales;
  if (q.biases) biases = *q.biases;
  bias = std::move(b);
}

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
  if (mode == QuantizationMode::affine && !biases.valid())
    throw Error("QuantizedLinear", "Affine quantization needs biases");
}

int64_t QuantizedLinear::inputDims() const { return weight.shape(-1) * 32 / bits_; }

Array QuantizedLinear::operator()(const Array& x) const {
  Array y = quantizedMatmul(x, weight, scales, opt(biases), true, groupSize_, bits_, mode_,
                            opt(globalScale));
  return bias.valid() ? add(y, bias) : y;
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
    if (q->globalScale.valid() || q->weight.ndim() != 2) return {};
    if (!quantized.empty() && (q->groupSize() != quantized[0]->groupSize() || q->bits() != quantized[0]->bits() ||
                               q->mode() != quantized[0]->mode()))
      return {};
    quantized.push_back(q);
  }
  return quantized;
}

QuantizedWeight weightOf(const QuantizedLinear& q) { return {q.weight, q.scales, opt(q.biases)}; }
} // namespace

std::vector<Array> applySharedInput(const Array& x, const std::vector<const Linear*>& layers) {
  const std::vector<const QuantizedLinear*> quantized = sharedQuantized(layers);
  std::vector<Array> out;
  if (layers.size() < 2 || quantized.empty()) {
    for (const Linear* l : layers) out.push_back((*l)(x));
    return out;
  }
  std::vector<QuantizedWeight> weights;
  for (const QuantizedLinear* q : quantized) weights.push_back(weightOf(*q));
  out = quantizedMatmulShared(x, weights, quantized[0]->groupSize(), quantized[0]->bits(), quantized[0]->mode());
  for (size_t i = 0; i < out.size(); ++i)
    if (quantized[i]->bias.valid()) out[i] = add(out[i], quantized[i]->bias);
  return out;
}

Array applyGatedSilu(const Array& x, const Linear& gate, const Linear& up) {
  const std::vector<const QuantizedLinear*> q = sharedQuantized({&gate, &up});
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
  if (withBias) bias = init::uniform({numHeads, 1, outputDims}, bound, dtype);
}

Array MultiLinear::operator()(const Array& x, bool transposed) const {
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
  checkWidth("QuantizedMultiLinear", floatWeight.shape(-1), groupSize);
  QuantizedWeight q = quantize(floatWeight, groupSize, bits, mode);
  weight = q.weight;
  scales = q.scales;
  if (q.biases) biases = *q.biases;
  bias = std::move(b);
}

Array QuantizedMultiLinear::operator()(const Array& x, bool transposed) const {
  Array y = quantizedMatmul(x, weight, scales, opt(biases), transposed, groupSize_, bits_, mode_);
  return bias.valid() && transposed ? add(y, bias) : y;
}

Array QuantizedMultiLinear::dequantizedWeight() const {
  return dequantize(weight, scales, opt(biases), groupSize_, bits_, mode_);
}

} // namespace tensor::nn
