#pragma once
// Optimizers: each step turns the gradients of a module's trainable parameters into new
// parameter values, keeping per-parameter state (momentum, moment estimates) by dotted path.
// Updates are lazy; evaluate the model's parameters and `state()` together after each step.
#include "Tensor/nn/Module.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tensor::nn {

/// The learning rate at a step (0 for the first update).
using Schedule = std::function<float(int64_t step)>;

/// init · decay^step.
Schedule exponentialDecay(float init, float decay);
/// init · decay^(step / stepSize), the exponent rounded down.
Schedule stepDecay(float init, float decay, int64_t stepSize);
/// A half cosine from init down to `end` over `decaySteps`, then `end`.
Schedule cosineDecay(float init, int64_t decaySteps, float end = 0.0f);
/// A straight line from `init` to `end` over `steps`, then `end`.
Schedule linearSchedule(float init, float end, int64_t steps);
/// `schedules[0]` until boundaries[0], then schedules[1] (counting its steps from the
/// boundary), and so on; one boundary fewer than schedules.
Schedule joinSchedules(std::vector<Schedule> schedules, std::vector<int64_t> boundaries);

class Optimizer {
public:
  explicit Optimizer(Schedule learningRate) : learningRate_(std::move(learningRate)) {}
  explicit Optimizer(float learningRate) : Optimizer(Schedule([learningRate](int64_t) { return learningRate; })) {}
  virtual ~Optimizer() = default;

  /// One step: sets `model`'s parameters from `gradients` (dotted paths of trainable
  /// parameters; an unknown path is an error and changes nothing).
  void update(Module& model, const ArrayMap& gradients);
  /// One step over explicit parameters: the new value of each parameter with a gradient.
  ArrayMap applyGradients(const ArrayMap& gradients, const ArrayMap& parameters);

  /// Every state array, for evaluating together with the parameters.
  std::vector<Array> state() const;
  /// Steps taken so far.
  int64_t step() const { return step_; }
  /// The learning rate of the next step.
  float learningRate() const { return learningRate_(step_); }
  /// Forgets the state and the step count.
  void reset();

protected:
  /// The new value of `parameter` from its gradient; `state` starts empty for each parameter.
  virtual Array applySingle(const Array& gradient, const Array& parameter, std::vector<Array>& state, float lr) = 0;

private:
  Schedule learningRate_;
  int64_t step_ = 0;
  std::map<std::string, std::vector<Array>> state_;
};

/// Stochastic gradient descent with optional momentum, dampening, Nesterov momentum and
/// (L2) weight decay.
struct SGDOptions {
  float momentum = 0.0f;
  float weightDecay = 0.0f;
  float dampening = 0.0f;
  bool nesterov = false;
};

class SGD : public Optimizer {
public:
  using Options = SGDOptions;
  SGD(Schedule learningRate, Options o);
  SGD(float learningRate, Options o = {}) : SGD(Schedule([learningRate](int64_t) { return learningRate; }), o) {}

protected:
  Array applySingle(const Array& g, const Array& p, std::vector<Array>& state, float lr) override;

private:
  Options o_;
};

/// Adam. Without bias correction (the default) the first steps are damped by the moment
/// estimates starting at zero.
struct AdamOptions {
  float beta1 = 0.9f;
  float beta2 = 0.999f;
  float eps = 1e-8f;
  bool biasCorrection = false;
};

class Adam : public Optimizer {
public:
  using Options = AdamOptions;
  Adam(Schedule learningRate, Options o) : Optimizer(std::move(learningRate)), o_(o) {}
  Adam(float learningRate, Options o = {}) : Adam(Schedule([learningRate](int64_t) { return learningRate; }), o) {}

protected:
  Array applySingle(const Array& g, const Array& p, std::vector<Array>& state, float lr) override;
  /// The Adam step for `p` (the moments updated in `state`).
  Array adamStep(const Array& g, const Array& p, std::vector<Array>& state, float lr);
  Options o_;
};

/// Adam with decoupled weight decay: p ← p·(1 − lr·weightDecay) before the Adam step.
class AdamW : public Adam {
public:
  AdamW(Schedule learningRate, Options o, float weightDecay = 0.01f)
      : Adam(std::move(learningRate), o), weightDecay_(weightDecay) {}
  AdamW(float learningRate, Options o = {}, float weightDecay = 0.01f)
      : AdamW(Schedule([learningRate](int64_t) { return learningRate; }), o, weightDecay) {}

protected:
  Array applySingle(const Array& g, const Array& p, std::vector<Array>& state, float lr) override;

private:
  float weightDecay_;
};

} // namespace tensor::nn
