/*
 * Builds the LoRA and DoRA adapter layers and turns them back into base layers. The static
 * adapter() functions reduce a given layer to a plain or quantized base through LoRABase::from,
 * then construct the matching class around the base tensors with fresh low-rank matrices. A
 * forward pass takes the base product and adds the correction, and DoRA then rescales the sum by
 * its magnitude. fused() merges the adapter into a float weight and rebuilds a base layer from it,
 * while reverted() drops the adapter and keeps the base tensors. The constructors end in freeze(),
 * which leaves the adapter tensors out.
 */
#include "PellucorCommon/Adapters/LoRA/LoRALinear.h"
#include "Tensor/Primitive.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pellucor {

using tensor::Array;
using tensor::nn::Linear;
using tensor::nn::Module;
using tensor::nn::ModulePtr;
using tensor::nn::QuantizedLinear;

namespace {

// An invalid Array stands for a tensor the layer does not have; the quantize and dequantize calls
// take std::nullopt for that.
std::optional<Array> opt(const Array& a) { return a.valid() ? std::optional<Array>(a) : std::nullopt; }

// Compares the kind() name because a dynamic_cast to Linear would also accept adapter and
// quantized layers, which derive from it.
bool isExactly(const Module& m, const char* kind) { return std::strcmp(m.kind(), kind) == 0; }

/// Fresh adapter matrices: A uniform in ±1/√in, B zero.
void initialize(LoRAState& s, int64_t in, int64_t out, int64_t rank, float scale, float dropout) {
  if (in <= 0 || out <= 0 || rank < 0) fatalError("LoRA: the layer sizes and rank must not be negative");
  s.scale = scale;
  s.dropout = std::make_shared<tensor::nn::Dropout>(dropout);
  // For in = 64 the bound is 1/8, so A starts within ±0.125.
  float bound = 1.0f / std::sqrt(float(in));
  s.loraA = tensor::random::uniform(Array(-bound), Array(bound), {in, rank}, tensor::float32);
  // With B zero the correction is zero whatever A holds, so a new adapter layer starts with the
  // output of its base.
  s.loraB = tensor::zeros({rank, out}, tensor::float32);
}

/// scale · (dropout(x)·A)·B.
Array correction(const LoRAState& s, const Array& x) {
  // Shapes run [.., in]·[in, rank]·[rank, out]. Multiplying x by A first keeps the intermediate at
  // rank width and never forms the full [in, out] product.
  Array z = tensor::matmul(tensor::matmul((*s.dropout)(x), s.loraA), s.loraB);
  return tensor::multiply(Array(s.scale), z);
}

/// The freeze that never freezes the adapter's own tensors.
std::vector<std::string> filteredKeys(const Module& layer, const std::optional<std::vector<std::string>>& keys,
                                      bool dora) {
  std::vector<std::string> chosen;
  // Without explicit keys, only the layer's own parameters are taken: a path with a dot belongs to
  // a child module.
  if (keys) chosen = *keys;
  else
    for (const auto& [path, a] : layer.parameters())
      if (path.find('.') == std::string::npos) chosen.push_back(path);
  // Applies to explicit keys too, so a caller who names "lora_a" still cannot freeze it. For DoRA,
  // {"weight", "bias", "lora_a", "lora_b", "m"} comes out as {"weight", "bias"}.
  std::erase_if(chosen, [&](const std::string& k) { return k == "lora_a" || k == "lora_b" || (dora && k == "m"); });
  return chosen;
}

/// The value itself, seen by differentiation as a constant (its gradient is zero).
class StopGradientPrim : public tensor::Primitive {
public:
  const char* name() const override { return "stopGradient"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override { tensor::donateOrCopy(in[0], out[0]); }
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>&, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    std::vector<Array> grads;
    // One zero gradient per requested argument, in the order of argnums and in the shape of the
    // matching input.
    for (int i : argnums) grads.push_back(tensor::zerosLike(primals[size_t(i)]));
    return grads;
  }
};

Array stopGradient(const Array& a) {
  return tensor::makeArray(a.shape(), a.dtype(), std::make_shared<StopGradientPrim>(), {a});
}

/// Row-wise L2 norm over the input axis.
Array rowNorms(const Array& w) { return tensor::norm(w, {1}); }

/// The base layer rebuilt around a new float weight.
ModulePtr rebuilt(const Linear& base, const Array& weight) {
  // The quantized case is tested first because a QuantizedLinear is a Linear too. The new weight
  // is packed with the base's own group size, bits and mode, so the result has the same format but
  // is rounded again.
  if (auto* q = dynamic_cast<const QuantizedLinear*>(&base)) {
    tensor::QuantizedWeight w =
        tensor::quantize(weight, q->groupSize(), q->bits(), q->mode(), opt(q->globalScale));
    return std::make_shared<QuantizedLinear>(w.weight, w.scales, w.biases.value_or(Array()), q->bias,
                                             q->groupSize(), q->bits(), q->mode(), q->globalScale);
  }
  return std::make_shared<Linear>(weight, base.bias);
}

// The weight is stored as [out, in], the transpose of the A·B product, so the delta is scale·Bᵀ·Aᵀ
// with shapes [out, rank]·[rank, in]. Both factors are cast to the weight's dtype first, so that a
// half-precision weight is not widened by the float32 adapter.
Array loraFusedWeight(const LoRAState& s, const Array& w) {
  tensor::Dtype t = w.dtype();
  Array b = tensor::multiply(Array(s.scale), tensor::transpose(s.loraB)).asType(t);
  return tensor::add(w, tensor::matmul(b, tensor::transpose(s.loraA).asType(t)));
}

Array doraFusedWeight(const LoRAState& s, const Array& magnitude, const Array& w) {
  Array fused = loraFusedWeight(s, w);
  // The factor is reshaped from [out] to [out, 1] so that it scales whole rows; left as [out] it
  // would broadcast along the input axis. A fused row (3, 4) has norm 5, so a magnitude of 10
  // gives a factor of 2 and the row (6, 8).
  Array factor = tensor::reshape(tensor::divide(magnitude, rowNorms(fused)), {-1, 1});
  return tensor::multiply(fused, factor);
}

/// out = (x·Wᵀ + scale·z) · m / ‖W + scale·Bᵀ·Aᵀ‖ (+ bias), for DoRA.
Array doraForward(const LoRAState& s, const Array& magnitude, const Array& x, const Array& w,
                  const Array& fullWeight, const Array& bias) {
  // The product is written out here instead of calling the base forward, because that would add
  // the bias before the rescaling, and the bias must not be scaled.
  Array y = tensor::matmul(x, tensor::transpose(w));
  Array out = tensor::add(y, correction(s, x).asType(x.dtype()));
  // Rebuilds the adapted weight only for its row norms. It uses fullWeight, which for a quantized
  // base is dequantized in its default dtype, while w follows the dtype of x.
  Array adapted = tensor::add(
      fullWeight, tensor::matmul(tensor::multiply(Array(s.scale), tensor::transpose(s.loraB)),
                                 tensor::transpose(s.loraA)));
  // The norm is a constant of the rescaling: the magnitude alone learns the row lengths.
  Array denom = stopGradient(rowNorms(adapted));
  // Both operands have shape [out], so the ratio broadcasts over the last axis of the output and
  // scales each output feature.
  out = tensor::multiply(out, tensor::divide(magnitude, denom).asType(x.dtype()));
  return bias.valid() ? tensor::add(out, bias) : out;
}

} // namespace

// ---- shared pieces ---------------------------------------------------------------------------

ModulePtr revertedLinear(const Linear& layer) {
  // The packed weight is meaningless without its scales, so a quantized layer must not fall
  // through to the plain Linear below.
  if (auto* q = dynamic_cast<const QuantizedLinear*>(&layer))
    return std::make_shared<QuantizedLinear>(q->weight, q->scales, q->biases, q->bias, q->groupSize(), q->bits(),
                                             q->mode(), q->globalScale);
  return std::make_shared<Linear>(layer.weight, layer.bias);
}

ModulePtr LoRALayer::reverted() const {
  // LoRALayer is not related to Linear by inheritance; the cast goes sideways through the complete
  // object, which derives from both.
  if (auto* linear = dynamic_cast<const Linear*>(this)) return revertedLinear(*linear);
  fatalError("LoRALayer: reverted() has no default for a layer that is not linear");
}

// Given an adapter layer, this returns the base beneath it, so its trained correction is dropped
// and not merged. A null layer gives std::nullopt.
std::optional<LoRABase> LoRABase::from(const std::shared_ptr<Module>& given) {
  std::shared_ptr<Module> layer = given;
  if (auto* adapter = dynamic_cast<LoRALayer*>(given.get())) {
    ModulePtr base = adapter->reverted();
    // A base outside the linear family is ignored; the adapter itself then fails the kind checks
    // below and the result is empty.
    if (base && dynamic_cast<Linear*>(base.get())) layer = base;
  }
  if (!layer) return std::nullopt;
  // The name check rules out subclasses, and the cast confirms the type before callers static_cast
  // the layer to QuantizedLinear.
  if (isExactly(*layer, "QuantizedLinear") && dynamic_cast<QuantizedLinear*>(layer.get()))
    return LoRABase{Kind::quantized, std::static_pointer_cast<Linear>(layer)};
  if (isExactly(*layer, "Linear") && dynamic_cast<Linear*>(layer.get()))
    return LoRABase{Kind::linear, std::static_pointer_cast<Linear>(layer)};
  return std::nullopt;
}

void setLoRAEnabled(Module& root, bool enabled) {
  for (const auto& [path, module] : root.namedModules())
    if (auto* layer = dynamic_cast<LoRALayer*>(module.get())) layer->setLoRAEnabled(enabled);
}

// ---- LoRALinear --------------------------------------------------------------------------------

LoRALinear::LoRALinear(int64_t in, int64_t out, int64_t rank, float scale, float dropout, const Linear& base)
    : Linear(Unset{}) {
  // Registration happens while these members are still empty, so it relies on the registry
  // following the members themselves; initialize() and the assignments below fill them in.
  registerModule("dropout", lora.dropout);
  registerParameter("lora_a", lora.loraA);
  registerParameter("lora_b", lora.loraB);
  // A QuantizedLinear also binds to this reference, and its packed weight would otherwise be used
  // as a float matrix.
  if (!isExactly(base, "Linear")) fatalError("LoRALinear: the base layer must be exactly a Linear");
  initialize(lora, in, out, rank, scale, dropout);
  weight = base.weight;
  bias = base.bias;
  // Runs this class's own override, since a virtual call in a constructor does not reach further
  // derived classes.
  freeze();
}

std::shared_ptr<Module> LoRALinear::adapter(const std::shared_ptr<Module>& layer, int64_t rank, float scale,
                                            float dropout) {
  std::optional<LoRABase> base = LoRABase::from(layer);
  if (!base) return nullptr;
  std::shared_ptr<Module> made;
  int64_t in = base->layer->inputDims(), out = base->layer->outputDims();
  if (base->kind == LoRABase::Kind::quantized)
    made = std::make_shared<QLoRALinear>(in, out, rank, scale, dropout,
                                         static_cast<const QuantizedLinear&>(*base->layer));
  else
    made = std::make_shared<LoRALinear>(in, out, rank, scale, dropout, *base->layer);
  // The flag comes from the layer passed in, not from base->layer, which is a newly built object
  // when an adapter was reverted.
  made->train(layer->training());
  return made;
}

std::shared_ptr<Module> LoRALinear::from(const std::shared_ptr<Module>& layer, int64_t rank, float scale,
                                         float dropout) {
  auto made = adapter(layer, rank, scale, dropout);
  if (!made) fatalError("LoRALinear.from: the layer cannot carry an adapter");
  return made;
}

Array LoRALinear::operator()(const Array& x) const {
  // The input is cast to the weight's dtype for the base product, but the correction sees the
  // original x and is cast only at the end. With a float16 weight the result therefore stays
  // float16.
  Array y = Linear::operator()(x.asType(weight.dtype()));
  if (!lora.enabled) return y;
  return tensor::add(y, correction(lora, x).asType(y.dtype()));
}

ModulePtr LoRALinear::fused() const { return rebuilt(*this, loraFusedWeight(lora, weight)); }

void LoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Module::freeze(recursive, filteredKeys(*this, keys, false), strict);
}

// ---- QLoRALinear -------------------------------------------------------------------------------

QLoRALinear::QLoRALinear(int64_t in, int64_t out, int64_t rank, float scale, float dropout,
                         const QuantizedLinear& base)
    : QuantizedLinear(base.weight, base.scales, base.biases, base.bias, base.groupSize(), base.bits(), base.mode(),
                      base.globalScale) {
  registerModule("dropout", lora.dropout);
  registerParameter("lora_a", lora.loraA);
  registerParameter("lora_b", lora.loraB);
  if (!isExactly(base, "QuantizedLinear")) fatalError("QLoRALinear: the base layer must be exactly a QuantizedLinear");
  initialize(lora, in, out, rank, scale, dropout);
  freeze();
}

Array QLoRALinear::operator()(const Array& x) const {
  // The packed weight has no useful float type, so the scales decide the input dtype; if they are
  // not a floating type, x is passed on unchanged.
  Array xb = tensor::isInexact(scales.dtype()) ? x.asType(scales.dtype()) : x;
  Array y = QuantizedLinear::operator()(xb);
  if (!lora.enabled) return y;
  return tensor::add(y, correction(lora, x).asType(y.dtype()));
}

// The delta can only be added to a float matrix, so the weight is unpacked, merged and then
// quantized again.
ModulePtr QLoRALinear::fused() const { return rebuilt(*this, loraFusedWeight(lora, dequantizedWeight())); }

void QLoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Module::freeze(recursive, filteredKeys(*this, keys, false), strict);
}

// ---- DoRALinear --------------------------------------------------------------------------------

DoRALinear::DoRALinear(const Linear& base, int64_t rank, float scale, float dropout) : Linear(Unset{}) {
  registerModule("dropout", lora.dropout);
  registerParameter("lora_a", lora.loraA);
  registerParameter("lora_b", lora.loraB);
  registerParameter("m", magnitude);
  if (!isExactly(base, "Linear")) fatalError("DoRALinear: the base layer must be exactly a Linear");
  initialize(lora, base.inputDims(), base.outputDims(), rank, scale, dropout);
  // Starting from the row norms of the base weight, with B still zero, makes the initial rescaling
  // factor 1, so the layer begins by matching its base.
  magnitude = rowNorms(base.weight);
  weight = base.weight;
  bias = base.bias;
  freeze();
}

std::shared_ptr<Module> DoRALinear::adapter(const std::shared_ptr<Module>& layer, int64_t rank, float scale,
                                            float dropout) {
  std::optional<LoRABase> base = LoRABase::from(layer);
  if (!base) return nullptr;
  std::shared_ptr<Module> made;
  if (base->kind == LoRABase::Kind::quantized)
    made = std::make_shared<QDoRALinear>(static_cast<const QuantizedLinear&>(*base->layer), rank, scale, dropout);
  else
    made = std::make_shared<DoRALinear>(*base->layer, rank, scale, dropout);
  made->train(layer->training());
  return made;
}

std::shared_ptr<Module> DoRALinear::from(const std::shared_ptr<Module>& layer, int64_t rank, float scale,
                                         float dropout) {
  auto made = adapter(layer, rank, scale, dropout);
  if (!made) fatalError("DoRALinear.from: the layer cannot carry an adapter");
  return made;
}

Array DoRALinear::operator()(const Array& x) const {
  // Switching off skips the rescaling as well as the correction; the learned magnitude has no
  // effect then.
  if (!lora.enabled) return Linear::operator()(x);
  return doraForward(lora, magnitude, x, weight, weight, bias);
}

ModulePtr DoRALinear::fused() const { return rebuilt(*this, doraFusedWeight(lora, magnitude, weight)); }

void DoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Module::freeze(recursive, filteredKeys(*this, keys, true), strict);
}

// ---- QDoRALinear -------------------------------------------------------------------------------

QDoRALinear::QDoRALinear(const QuantizedLinear& base, int64_t rank, float scale, float dropout)
    : QuantizedLinear(base.weight, base.scales, base.biases, base.bias, base.groupSize(), base.bits(), base.mode(),
                      base.globalScale) {
  registerModule("dropout", lora.dropout);
  registerParameter("lora_a", lora.loraA);
  registerParameter("lora_b", lora.loraB);
  registerParameter("m", magnitude);
  if (!isExactly(base, "QuantizedLinear")) fatalError("QDoRALinear: the base layer must be exactly a QuantizedLinear");
  initialize(lora, base.inputDims(), base.outputDims(), rank, scale, dropout);
  // Taken from the dequantized weight, in the same default dtype that the forward pass uses for
  // its norms, so that the two agree at the start.
  magnitude = rowNorms(dequantizedWeight(std::nullopt));
  freeze();
}

Array QDoRALinear::dequantizedWeight(std::optional<tensor::Dtype> dtype) const {
  return tensor::dequantize(weight, scales, opt(biases), groupSize_, bits_, mode_, opt(globalScale), dtype);
}

Array QDoRALinear::operator()(const Array& x) const {
  if (!lora.enabled) return QuantizedLinear::operator()(x);
  // The weight is dequantized twice: in the dtype of x for the product, and in the default dtype
  // so that a low-precision input does not degrade the norms.
  return doraForward(lora, magnitude, x, dequantizedWeight(x.dtype()), dequantizedWeight(std::nullopt), bias);
}

ModulePtr QDoRALinear::fused() const {
  return rebuilt(*this, doraFusedWeight(lora, magnitude, dequantizedWeight(std::nullopt)));
}

// Passes true so that "m" is left out along with the two matrices.
void QDoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Module::freeze(recursive, filteredKeys(*this, keys, true), strict);
}

} // namespace pellucor
