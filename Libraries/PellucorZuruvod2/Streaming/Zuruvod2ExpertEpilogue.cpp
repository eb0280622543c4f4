/*
 * Combines the routed experts' outputs by weight, runs a four-tap causal convolution per channel,
 * adds the residual and returns the shifted history as the state for the next call.
 */
#include "PellucorZuruvod2/Streaming/Zuruvod2ExpertEpilogue.h"

#include "Tensor/Ops.h"

#include <cmath>

namespace pellucor {

using namespace tensor;

std::pair<Array, Array> zuruvod2ExpertEpilogue(const Array& outputs, const Array& weights,
                                               const Array& residual, const Array& state,
                                               const Array& convolutionWeight) {
  const Dtype t = outputs.dtype();
  Array m = sum(multiply(asType(outputs, float32), expandDims(asType(weights, float32), -1)), 1);
  // The convolution and the new state both take the sum after rounding to t, so a later call reads
  // from the state exactly the values this call used.
  Array mb = asType(m, t);
  Array s = asType(state, float32);
  Array w = asType(convolutionWeight, float32);
  auto tap = [&](int k) { return reshape(slice(w, 1, k, k + 1), {-1}); };
  auto past = [&](int j) { return reshape(slice(s, 1, j, j + 1), {s.shape(0), s.shape(2)}); };
  Array mf = asType(mb, float32);
  Array a = add(add(multiply(past(0), tap(0)), multiply(past(1), tap(1))),
                add(multiply(past(2), tap(2)), multiply(mf, tap(3))));
  Array y = asType(divide(add(asType(asType(a, t), float32), mf), Array(float(std::sqrt(5.0)))), t);
  Array hidden = asType(add(asType(residual, float32), asType(y, float32)), t);
  // Drops the oldest entry: [a, b, c] becomes [b, c, mb].
  Array newState = concatenate({asType(slice(state, 1, 1, 3), t), expandDims(mb, 1)}, 1);
  return {hidden, newState};
}

} // namespace pellucor
