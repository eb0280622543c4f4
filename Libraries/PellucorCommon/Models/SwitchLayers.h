#pragma once
// Mixture-of-experts layers: per-expert linear maps over gathered matrix products, the gated
// expert block, the reordering of tokens by expert and the weighted expert sum.
#include "Tensor/nn/Module.h"
#include "Tensor/nn/Quantize.h"

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

namespace pellucor {

using tensor::Array;

/// Sorts token-expert assignments by expert: (x rows per assignment, sorted indices, inverse
/// order). x is [..., D] with the token axes first; indices [..., K].
std::tuple<Array, Array, Array> gatherSort(const Array& x, const Array& indices);
/// Rows of x in `invOrder`, then axis 0 unflattened into `shape` when given.
Array scatterUnsort(const Array& x, const Array& invOrder,
                    const std::optional<tensor::Shape>& shape = std::nullopt);

/// silu(a) · b, as one operation where the two are float arrays of one shape and type.
Array compiledSiluProduct(const Array& a, const Array& b);
/// Σ over axis −2 of x · w[..., None]: x [..., K, D], w [..., K] → [..., D].
Array weightedExpertSum(const Array& x, const Array& weights);
/// Unsort, weight and reduce in one step: sortedOutputs [T·8, D] (bfloat16), inverseOrder
/// [T·8] (uint32), weights [T, 8] (bfloat16) → [T, D] bfloat16, rounding each product and
/// each partial sum to bfloat16.
Array weightedExpertUnsort(const Array& sortedOutputs, const Array& inverseOrder,
                           const Array& weights);

/// One weight matrix per expert: weight [E, out, in], optional bias [E, out].
class SwitchLinear : public tensor::nn::Module, public tensor::nn::Quantizable {
public:
  SwitchLinear(int64_t inputDims, int64_t outputDims, int64_t numExperts, bool bias = true);
  SwitchLinear(int64_t inputDims, int64_t outputDims, int64_t numExperts, Array weight, Array bias);
  const char* kind() const override { return "SwitchLinear"; }

  /// x [..., 1 or M, in] against each row's expert in `indices`.
  virtual Array operator()(const Array& x, const Array& indices, bool sortedIndices = false) const;

  bool canQuantize(int groupSize) const override { return inputDims % groupSize == 0; }
  tensor::nn::ModulePtr toQuantized(int groupSize, int bits,
                                    tensor::QuantizationMode mode) const override;

  Array weight;
  Array bias;
  int64_t inputDims, outputDims, numExperts;

protected:
  Array addBias(Array y, const Array& indices) const;
  struct Unset {};
  SwitchLinear(Unset, int64_t inputDims, int64_t outputDims, int64_t numExperts);
};

/// Packed expert weights with "scales" and (affine) "biases"; frozen.
class QuantizedSwitchLinear : public SwitchLinear, public tensor::nn::Quantized {
public:
  QuantizedSwitchLinear(const SwitchLinear& source, int groupSize, int bits,
                        tensor::QuantizationMode mode = tensor::QuantizationMode::affine);
  const char* kind() const override { return "QuantizedSwitchLinear"; }
  Array operator()(const Array& x, const Array& indices, bool sortedIndices = false) const override;
  bool canQuantize(int) const override { return false; }

  Array scales;
  Array biases;
};

using Activation = std::function<Array(const Array&)>;
using ActivationProduct = std::function<Array(const Array&, const Array&)>;

/// Gated expert feed-forward: down(act(gate(x)) · up(x)) for each selected expert.
class SwitchGLU : public tensor::nn::Module {
public:
  SwitchGLU(int64_t inputDims, int64_t hiddenDims, int64_t numExperts, bool bias = false);
  SwitchGLU(int64_t inputDims, int64_t hiddenDims, int64_t numExperts, Activation activation,
            bool bias = false);
  const char* kind() const override { return "SwitchGLU"; }

  /// Hooks applied before the gate and up products and before the down product.
  virtual Array transformInput(const Array& x) const { return x; }
  virtual Array transformHidden(const Array& h) const { return h; }

  /// x [..., D], indices [..., K] → each selected expert's output [..., K, D].
  Array operator()(const Array& x, const Array& indices) const;
  /// Whether the gate and up products and the activation run as one operation (quantized affine
  /// experts without biases, the default silu gate, nothing to train).
  bool fusesGateUp() const;
  bool supportsDirectWeightedReduction(const Array& x, const Array& indices,
                                       const Array& weights) const;
  /// Σ weights[..., k] · (expert k's output) over the selected experts, [..., D] in the
  /// outputs' dtype: 32-bit float weights over 16-bit experts are multiplied in 32-bit float and the
  /// sum rounded once, other weights are cast to the outputs' dtype first; for a decode step's
  /// quantized experts with such cast weights the down products and the sum are one operation.
  Array weightedOutput(const Array& x, const Array& indices, const Array& weights) const;
  /// The weighted sum over the selected experts, [..., D].
  Array callAndWeightedReduce(const Array& x, const Array& indices, const Array& weights,
                              bool fuseSortedReduction = false) const;

  std::shared_ptr<SwitchLinear> gateProj, upProj, downProj;
  int64_t inputDims, hiddenDims, numExperts;
  Activation activation;
  std::optional<ActivationProduct> activationProduct;

private:
  /// With `weights` and `summed`, the result may be the weighted sum already ([..., D]; *summed
  /// is then set), else each expert's output.
  std::pair<Array, std::optional<Array>> projectExperts(const Array& x, const Array& indices,
                                                        const Array* weights = nullptr, bool* summed = nullptr) const;
  void registerChildren();
};

/// As SwitchGLU with gate and up fused into one [E, 2·H, D] projection (gate rows first).
class FusedGateUpSwitchGLU : public tensor::nn::Module {
public:
  FusedGateUpSwitchGLU(int64_t inputDims, int64_t hiddenDims, int64_t numExperts,
                       bool bias = false);
  FusedGateUpSwitchGLU(int64_t inputDims, int64_t hiddenDims, int64_t numExperts,
                       Activation activation, bool bias = false);
  const char* kind() const override { return "FusedGateUpSwitchGLU"; }
  Array operator()(const Array& x, const Array& indices) const;

  std::shared_ptr<SwitchLinear> gateUpProj, downProj;
  int64_t inputDims, hiddenDims, numExperts;
  Activation activation;
  std::optional<ActivationProduct> activationProduct;
};

} // namespace pellucor
