/*
 * Splits each training step between a shared driver and a per-rule update. Optimizer::update
 * passes the trainable parameters to applyGradients, which checks paths and shapes, samples the
 * schedule once and hands each parameter to the virtual applySingle with its own state vector. SGD
 * and Adam build the new values there, and AdamW shrinks the parameter before reusing the Adam
 * step. The results go back through Module::update, and the step count then selects the next
 * learning rate.
 */
#include "Tensor/nn/Optimizers.h"

#include "Tensor/Ops.h"

#include <cmath>

namespace tensor::nn {

Schedule exponentialDecay(float init, float decay) {
  return [=](int64_t step) { return init * std::pow(decay, float(step)); };
}

Schedule stepDecay(float init, float decay, int64_t stepSize) {
  if (stepSize <= 0) throw Error("stepDecay", "The step size must be positive");
  // Integer division holds the rate flat within a block: with stepSize 10, steps 0 to 9 give init
  // and steps 10 to 19 give init * decay.
  return [=](int64_t step) { return init * std::pow(decay, float(step / stepSize)); };
}

Schedule cosineDecay(float init, int64_t decaySteps, float end) {
  if (decaySteps <= 0) throw Error("cosineDecay", "The number of decay steps must be positive");
  return [=](int64_t step) {
    // The clamp keeps t at 1 after the last step, where the cosine is -1 and the result stays at
    // end. Halfway, with init 1 and end 0, the cosine is 0 and the rate 0.5.
    double t = double(std::min(step, decaySteps)) / double(decaySteps);
    return float(end + (init - end) * 0.5 * (1.0 + std::cos(M_PI * t)));
  };
}

Schedule linearSchedule(float init, float end, int64_t steps) {
  if (steps <= 0) throw Error("linearSchedule", "The number of steps must be positive");
  return [=](int64_t step) {
    double t = double(std::min(step, steps)) / double(steps);
    return float(init + (end - init) * t);
  };
}

Schedule joinSchedules(std::vector<Schedule> schedules, std::vector<int64_t> boundaries) {
  if (schedules.empty() || boundaries.size() + 1 != schedules.size())
    throw Error("joinSchedules", "Needs one boundary fewer than schedules");
  // Equal neighbours pass; the schedule between them is then skipped.
  for (size_t i = 1; i < boundaries.size(); ++i)
    if (boundaries[i] < boundaries[i - 1]) throw Error("joinSchedules", "The boundaries must ascend");
  return [schedules = std::move(schedules), boundaries = std::move(boundaries)](int64_t step) {
    size_t i = 0;
    while (i < boundaries.size() && step >= boundaries[i]) ++i;
    // With boundaries {100, 300}, step 100 calls schedules[1](0) and step 350 calls
    // schedules[2](50).
    return schedules[i](i == 0 ? step : step - boundaries[i - 1]);
  };
}

ArrayMap Optimizer::applyGradients(const ArrayMap& gradients, const ArrayMap& parameters) {
  // Checked before the main loop, because state_[path] below would create an entry for a path that
  // has no parameter.
  for (const auto& [path, g] : gradients)
    if (!parameters.count(path)) throw Error("Optimizer", "No parameter \"" + path + "\" for its gradient");
  const float lr = learningRate();
  ArrayMap out;
  for (const auto& [path, g] : gradients) {
    const Array& p = parameters.at(path);
    if (g.shape() != p.shape())
      throw Error("Optimizer", "The gradient of \"" + path + "\" has shape " + shapeToString(g.shape()) +
                                   ", the parameter " + shapeToString(p.shape()));
    // The cast keeps the parameter's dtype, whatever type the update arithmetic yields.
    out.emplace(path, asType(applySingle(g, p, state_[path], lr), p.dtype()));
  }
  ++step_;
  return out;
}

void Optimizer::update(Module& model, const ArrayMap& gradients) {
  // allModelKeysSet is left out so that parameters without a gradient keep their values. A
  // gradient for a frozen parameter fails as an unknown path.
  model.update(applyGradients(gradients, model.trainableParameters()), Verify::noUnusedKeys | Verify::shapeMismatch);
}

std::vector<Array> Optimizer::state() const {
  std::vector<Array> all;
  for (const auto& [path, s] : state_) all.insert(all.end(), s.begin(), s.end());
  return all;
}

void Optimizer::reset() {
  state_.clear();
  step_ = 0;
}

SGD::SGD(Schedule learningRate, Options o) : Optimizer(std::move(learningRate)), o_(o) {
  if (o.nesterov && (o.momentum <= 0 || o.dampening != 0))
    throw Error("SGD", "Nesterov momentum needs a positive momentum and no dampening");
}

Array SGD::applySingle(const Array& g0, const Array& p, std::vector<Array>& state, float lr) {
  // Decay joins the gradient here, so it also feeds the velocity.
  Array g = o_.weightDecay != 0 ? add(g0, multiply(p, o_.weightDecay)) : g0;
  if (o_.momentum <= 0) return subtract(p, multiply(g, lr));
  Array v;
  if (state.empty()) {
    v = g; // the first step starts the velocity at the gradient, undamped
    state.push_back(v);
  } else {
    // With momentum 0.9, no dampening and a constant gradient of 1, the velocity runs 1, 1.9,
    // 2.71.
    v = add(multiply(state[0], o_.momentum), multiply(g, 1.0f - o_.dampening));
    state[0] = v;
  }
  Array step = o_.nesterov ? add(g, multiply(v, o_.momentum)) : v;
  return subtract(p, multiply(step, lr));
}

Array Adam::adamStep(const Array& g, const Array& p, std::vector<Array>& state, float lr) {
  if (state.empty()) state = {zerosLike(g), zerosLike(g), Array(0.0f)};
  Array m = add(multiply(state[0], o_.beta1), multiply(g, 1.0f - o_.beta1));
  Array v = add(multiply(state[1], o_.beta2), multiply(square(g), 1.0f - o_.beta2));
  state[0] = m;
  state[1] = v;
  // state[2] counts this parameter's steps, for the bias correction.
  float t = state[2].item<float>() + 1.0f;
  state[2] = Array(t);
  // At t = 1 with beta1 0.9, m is 0.1 * g and c1 is 0.1, so the division restores g.
  if (o_.biasCorrection) {
    float c1 = 1.0f - std::pow(o_.beta1, t), c2 = 1.0f - std::pow(o_.beta2, t);
    return subtract(p, multiply(divide(divide(m, c1), add(sqrt(divide(v, c2)), o_.eps)), lr));
  }
  return subtract(p, multiply(divide(m, add(sqrt(v), o_.eps)), lr));
}

Array Adam::applySingle(const Array& g, const Array& p, std::vector<Array>& state, float lr) {
  return adamStep(g, p, state, lr);
}

Array AdamW::applySingle(const Array& g, const Array& p, std::vector<Array>& state, float lr) {
  // The decay bypasses the moments: lr 0.1 and weightDecay 0.01 scale p by 0.999, while g enters
  // adamStep unchanged.
  return adamStep(g, multiply(p, 1.0f - lr * weightDecay_), state, lr);
}

} // namespace tensor::nn
