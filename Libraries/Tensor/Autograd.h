#pragma once
// Reverse-mode differentiation over the lazy graph. A loss built from some arrays is a graph of
// operations reaching back to them; `vjp` walks that graph from the loss to the arrays, asking
// each operation for its vector-Jacobian product, and returns the gradients as lazy arrays. The
// backward graph holds the forward intermediates it needs and nothing more, so evaluating it
// frees each one after its last use, like any other graph.
//
// The forward graph must still be unevaluated between the loss and the arrays: evaluation
// releases the inputs of every operation it computes. `valueAndGrad` builds both and evaluates
// them together.
#include "Tensor/Array.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tensor {

/// The cotangents of `primals` given `cotangent` for `output` (ones when absent; then `output`
/// must hold one element). An array `output` does not depend on gets zeros.
std::vector<Array> vjp(const Array& output, const std::vector<Array>& primals,
                       const Array& cotangent = Array());

using LossFunction = std::function<Array(const std::vector<Array>&)>;

/// The value of the scalar `f(params)` and its gradient with respect to each of `params`, all
/// evaluated.
std::pair<Array, std::vector<Array>> valueAndGrad(const LossFunction& f, const std::vector<Array>& params);
/// The gradient alone.
std::vector<Array> grad(const LossFunction& f, const std::vector<Array>& params);

using ArraysFunction = std::function<std::vector<Array>(const std::vector<Array>&)>;

/// A piece of a computation whose gradient is taken by computing it again: calling it gives
/// `fn(inputs)`, as one operation whose inputs are `inputs`, so a gradient through it keeps the
/// piece's inputs and outputs and none of its intermediates, and its vector-Jacobian product runs
/// `fn` again from the inputs. A long recurrence cut into such pieces holds only the pieces'
/// bounds for training. `fn` must be a pure function of its inputs (it runs once to learn the
/// outputs' shapes, once when they are evaluated and once more for each gradient).
class RecomputedFunction {
public:
  explicit RecomputedFunction(ArraysFunction fn);
  std::vector<Array> operator()(const std::vector<Array>& inputs) const;

private:
  std::shared_ptr<const ArraysFunction> fn_;
};

namespace detail {
/// `g` summed over the axes a broadcast to its shape added or stretched, to give `shape`.
Array sumToShape(const Array& g, const Shape& shape);
/// Cotangents of `wrt` from cotangents seeded at several outputs (empty handles skipped); the
/// walk does not go past `barriers`.
std::vector<Array> backward(const std::vector<Array>& outputs, const std::vector<Array>& cotangents,
                            const std::vector<Array>& wrt, const std::vector<Array>& barriers = {});
/// The vector-Jacobian product of a composition: `fn` recomputes the operation's outputs from
/// `primals` with differentiable operations (for fused kernels whose backward pass is written
/// as the plain formula).
std::vector<Array> compositeVjp(const std::function<std::vector<Array>(const std::vector<Array>&)>& fn,
                                const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                                const std::vector<int>& argnums);
} // namespace detail

} // namespace tensor
