/*
 * Constructors check their settings, register parameter names and create starting weights; the
 * call operators then hand weights and settings to the array operations. An optional parameter
 * that is switched off stays an invalid Array, and the call operators translate that into no value
 * or a skipped addition. Dropout alone depends on the training mode, and it draws fresh random
 * values on each active call.
 */
#include "Tensor/nn/Layers.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Init.h"

#include <cmath>

namespace tensor::nn {
namespace {

std::optional<Array> opt(const Array& a) { return a.valid() ? std::optional<Array>(a) : std::nullopt; }

void checkConv(const char* op, int64_t in, int64_t out, int64_t groups) {
  // The group count is tested before the remainders, so zero never divides. With 32 groups, 32 in
  // and 64 out pass, but 48 out is refused.
  if (in <= 0 || out <= 0 || groups <= 0 || in % groups != 0 || out % groups != 0)
    throw Error(op, "Channels (" + std::to_string(in) + " in, " + std::to_string(out) +
                        " out) must be positive multiples of the group count " +
                        std::to_string(groups));
}

// The bias has one value per output channel and broadcasts over the last axis, which is why the
// layout must be channels-last.
Array withBias(Array y, const Array& bias) { return bias.valid() ? add(y, bias) : y; }

// A NaN, infinite or negative epsilon turns every normalized value into NaN or zero, so a model
// built with one would answer with nothing or noise; refuse it when the layer is made.
float checkedEpsilon(const char* op, float e) {
  if (!(std::isfinite(e) && e >= 0.0f)) {
    // NaN and infinities are spelled out here, so the message does not depend on how the library
    // prints them.
    std::string shown = std::isnan(e) ? "nan" : std::isinf(e) ? (e > 0 ? "inf" : "-inf") : std::to_string(e);
    throw Error(op, "The epsilon must be a finite number of at least 0, got " + shown);
  }
  return e;
}

} // namespace

// The epsilon is checked in the initializer list, so a bad one throws before any weight is made.
RMSNorm::RMSNorm(int64_t dimensions, float e, Dtype dtype) : eps(checkedEpsilon("RMSNorm", e)) {
  registerParameter("weight", weight);
  weight = ones({dimensions}, dtype);
}

Array RMSNorm::operator()(const Array& x) const { return fast::rmsNorm(x, weight, eps); }

LayerNorm::LayerNorm(int64_t dimensions, float e, bool affine, bool withBias, Dtype dtype)
    : eps(checkedEpsilon("LayerNorm", e)) {
  registerParameter("weight", weight);
  registerParameter("bias", bias);
  // Without affine both arrays stay invalid, and withBias then has no effect.
  if (affine) {
    weight = ones({dimensions}, dtype);
    if (withBias) bias = zeros({dimensions}, dtype);
  }
}

Array LayerNorm::operator()(const Array& x) const {
  return fast::layerNorm(x, opt(weight), opt(bias), eps);
}

Conv1d::Conv1d(int64_t in, int64_t out, int64_t k, int64_t s, int64_t p, int64_t d, int64_t g,
               bool withBias)
    : stride(s), padding(p), dilation(d), groups(g) {
  // Must precede the bound below, which divides by the group count.
  checkConv("Conv1d", in, out, g);
  registerParameter("weight", weight);
  registerParameter("bias", bias);
  // Fan-in counts only the channels one group sees: 64 in, 4 groups and kernel 3 give 16 · 3 = 48,
  // so the bound is about 0.144.
  float bound = 1.0f / std::sqrt(static_cast<float>(in / g * k));
  weight = init::uniform({out, k, in / g}, bound);
  // Here withBias is the bool parameter, which hides the helper function of that name used by the
  // call operator.
  if (withBias) bias = zeros({out});
}

Array Conv1d::operator()(const Array& x) const {
  return withBias(conv1d(x, weight, stride, padding, dilation, groups), bias);
}

Conv2d::Conv2d(int64_t in, int64_t out, IntOrPair k, IntOrPair s, IntOrPair p, IntOrPair d,
               int64_t g, bool withBias)
    : stride(s), padding(p), dilation(d), groups(g) {
  checkConv("Conv2d", in, out, g);
  registerParameter("weight", weight);
  registerParameter("bias", bias);
  // 16 channels, one group and a 3×3 kernel give a fan-in of 144 and a bound of 1/12.
  float bound = 1.0f / std::sqrt(static_cast<float>(in / g * k.first * k.second));
  weight = init::uniform({out, k.first, k.second, in / g}, bound);
  if (withBias) bias = zeros({out});
}

Array Conv2d::operator()(const Array& x) const {
  return withBias(conv2d(x, weight, stride, padding, dilation, groups), bias);
}

Conv3d::Conv3d(int64_t in, int64_t out, IntOrTriple k, IntOrTriple s, IntOrTriple p,
               IntOrTriple d, int64_t g, bool withBias)
    : stride(s), padding(p), dilation(d), groups(g) {
  checkConv("Conv3d", in, out, g);
  registerParameter("weight", weight);
  registerParameter("bias", bias);
  // 8 channels, one group and a 2×2×2 kernel give a fan-in of 64 and a bound of 0.125.
  float bound = 1.0f / std::sqrt(static_cast<float>(in / g * k.first * k.second * k.third));
  weight = init::uniform({out, k.first, k.second, k.third, in / g}, bound);
  if (withBias) bias = zeros({out});
}

Array Conv3d::operator()(const Array& x) const {
  return withBias(conv3d(x, weight, stride, padding, dilation, groups), bias);
}

RoPE::RoPE(int d, bool t, float b, float s) : dims(d), traditional(t), base(b), scale(s) {
  // Rotation acts on pairs of features, so an odd count would leave one without a partner.
  if (d <= 0 || d % 2 != 0)
    throw Error("RoPE", "The rotated dimensions must be positive and even, got " + std::to_string(d));
}

Array RoPE::operator()(const Array& x, int offset) const {
  return fast::rope(x, dims, traditional, base, scale, offset);
}

Array RoPE::operator()(const Array& x, const Array& offset) const {
  return fast::rope(x, dims, traditional, base, scale, offset);
}

Dropout::Dropout(float prob) : p(prob) {
  // 1 is excluded because the rescaling divides by 1 − p; the negated test also refuses NaN.
  if (!(p >= 0.0f && p < 1.0f))
    throw Error("Dropout", "The probability must be in [0, 1), got " + std::to_string(p));
}

Array Dropout::operator()(const Array& x) const {
  // Returns the input itself, so evaluation draws no random values and leaves the random state
  // alone.
  if (!training() || p == 0.0f) return x;
  Array keep = random::bernoulli(Array(1.0f - p, float32), x.shape());
  // With p = 0.25 an element survives with probability 0.75 and is scaled by 1.333, so its
  // expected value is unchanged.
  return multiply(where(keep, x, zerosLike(x)), Array(1.0f / (1.0f - p)));
}

} // namespace tensor::nn
