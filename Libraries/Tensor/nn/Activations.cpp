/*
 * Builds activations and the cross-entropy loss by composing array operations, with one exception.
 * siluMultiply checks that its two inputs match and, if they do, makes a lazy node whose primitive
 * computes both steps in one parallel pass. Otherwise it falls back to the composed form. The
 * primitive's gradient is also taken through the composed form, so the two paths must stay
 * equivalent.
 */
#include "Tensor/nn/Activations.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/Autograd.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Elementwise.h"

#include <algorithm>
#include <cmath>

namespace tensor::nn {

Array silu(const Array& x) { return multiply(x, tensor::sigmoid(x)); }

namespace {

// silu(gate) · up in one pass over the pool; for 16-bit types each intermediate is rounded to the
// storage type where the separate operations store it, so the result is the same bits as sigmoid,
// multiply, multiply.
class SiluMultiplyPrim : public Primitive {
public:
  const char* name() const override { return "siluMultiply"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array gHolder, uHolder;
    const Array& g = contiguousRef(in[0], gHolder);
    const Array& u = contiguousRef(in[1], uHolder);
    const Dtype t = g.dtype();
    if (t != Dtype::float32 && t != Dtype::bfloat16 && t != Dtype::float16) throw Error(name(), "Expected float arrays");
    // The output takes over g's buffer when that can be donated, else u's. If neither can, g is
    // passed on just for the allocation. The kernel may therefore write over one of its own
    // inputs.
    donateOrAllocate(isDonatable(g) || !isDonatable(u) ? g : u, out[0]);
    const auto* gp = static_cast<const char*>(g.node()->bytes());
    const auto* up = static_cast<const char*>(u.node()->bytes());
    auto* op = static_cast<char*>(out[0].mutableRawData());
    const int64_t es = int64_t(dtypeSize(t));
    // The pointers are char, so element ranges are scaled to bytes: with 2-byte elements, a range
    // starting at 32768 begins at byte 65536.
    parallelFor(g.size(), 1 << 15, [&](int64_t b, int64_t e) {
      kernels::siluMultiplyN(t, gp + b * es, up + b * es, op + b * es, e - b);
    });
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    // Written with the separate operations on purpose: calling siluMultiply here would build this
    // same primitive and lead back to this vjp.
    auto forward = [](const std::vector<Array>& p) { return std::vector<Array>{multiply(silu(p[0]), p[1])}; };
    return detail::compositeVjp(forward, in, cot, argnums);
  }
};

bool fusableFloat(Dtype t) { return t == Dtype::float32 || t == Dtype::bfloat16 || t == Dtype::float16; }

} // namespace

Array siluMultiply(const Array& gate, const Array& up) {
  // Validity is tested first, so dtype and shape are read only from valid arrays. Inputs that need
  // broadcasting or have mixed types take the composed path.
  if (!gate.valid() || !up.valid() || gate.dtype() != up.dtype() || !fusableFloat(gate.dtype()) ||
      gate.shape() != up.shape())
    return multiply(silu(gate), up);
  return makeArray(gate.shape(), gate.dtype(), std::make_shared<SiluMultiplyPrim>(), {gate, up});
}

Array gelu(const Array& x) {
  // x/2 · (1 + erf(x/√2))
  return multiply(multiply(x, Array(0.5f)), add(Array(1.0f), erf(multiply(x, Array(float(M_SQRT1_2))))));
}

Array geluApprox(const Array& x) {
  // √(2/π) ≈ 0.798. For x = 1, inner ≈ 0.798 · 1.0447 ≈ 0.834, its tanh ≈ 0.682, and the result ≈
  // 0.5 · 1.682 = 0.841.
  const float c = std::sqrt(2.0f / float(M_PI));
  Array inner = multiply(Array(c), add(x, multiply(Array(0.044715f), multiply(x, square(x)))));
  return multiply(multiply(x, Array(0.5f)), add(Array(1.0f), tanh(inner)));
}

Array geluFastApprox(const Array& x) { return multiply(x, tensor::sigmoid(multiply(x, Array(1.702f)))); }

Array relu(const Array& x) { return maximum(x, Array(0)); }

Array reluSquared(const Array& x) { return square(relu(x)); }

// The qualifier is needed: an unqualified call would find this function and recurse.
Array sigmoid(const Array& x) { return tensor::sigmoid(x); }

Array softplus(const Array& x) { return logAddExp(x, Array(0.0f)); }

Array glu(const Array& x, int axis) {
  int64_t n = x.shape(axis);
  if (n % 2 != 0) throw Error("glu", "The split axis must have even size, got " + std::to_string(n));
  std::vector<Array> halves = split(x, 2, axis);
  return multiply(halves[0], tensor::sigmoid(halves[1]));
}

Array crossEntropy(const Array& logits, const Array& targets, int axis, LossReduction reduction) {
  // Resolved against the logits' rank, since targets have one axis fewer: axis -1 of [4, 10]
  // logits becomes 1.
  int ax = axis < 0 ? axis + logits.ndim() : axis;
  if (ax < 0 || ax >= logits.ndim()) throw Error("crossEntropy", "Axis out of range");
  if (targets.ndim() != logits.ndim() - 1)
    throw Error("crossEntropy", "Targets must have the logits' shape without the class axis");
  // With logits [4, 10] and targets [4], the ids become [4, 1], select one logit per row, and
  // squeeze back to [4]. Subtracting that from logSumExp gives −log softmax without forming the
  // softmax; two equal logits give log 2 ≈ 0.693.
  Array picked = squeeze(takeAlong(logits, expandDims(targets, ax), ax), ax);
  Array loss = subtract(logSumExp(logits, ax), picked);
  switch (reduction) {
  case LossReduction::none: return loss;
  case LossReduction::mean: return mean(loss);
  case LossReduction::sum: return sum(loss);
  }
  return loss;
}

} // namespace tensor::nn
