// Optimizers, learning-rate schedules, gradient clipping and gradients over a module's
// trainable parameters.
#include "RandomData.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/nn/Gradients.h"
#include "Tensor/nn/Linear.h"
#include "Tensor/nn/Optimizers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace tensor;
using namespace tensor::nn;

namespace {

// Three steps of each optimizer on fixed gradients against the update rule written out in
// double precision.
TEST(Optimizers, StepsFollowTheirUpdateRules) {
  const std::vector<float> p0{0.5f, -1.0f, 2.0f};
  const std::vector<std::vector<float>> gs{{1.0f, -2.0f, 0.5f}, {0.5f, 1.0f, -1.0f}, {-0.25f, 0.0f, 3.0f}};
  const float lr = 0.1f;

  // A case pairs a factory with a reference rule. The factory gives each case a fresh optimizer,
  // so no step count or moments carry over.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Optimizer>()> make;
    // Returns the new value of one element. `s` is that element's own two state slots, kept
    // between steps, and `t` counts from 1.
    std::function<double(double p, double g, std::vector<double>& s, int t)> rule;
  };
  std::vector<Case> cases{
      {"SGD", [&] { return std::make_unique<SGD>(lr); }, [&](double p, double g, auto&, int) { return p - lr * g; }},
      {"SGD momentum nesterov decay",
       [&] { return std::make_unique<SGD>(lr, SGDOptions{0.9f, 0.01f, 0.0f, true}); },
       [&](double p, double g, std::vector<double>& s, int t) {
         // Decay joins the gradient before the momentum buffer sees it, so the buffer accumulates
         // decay too. AdamW below shrinks the parameter itself instead.
         g += 0.01 * p;
         // The first step seeds the buffer with the whole gradient.
         s[0] = t == 1 ? g : 0.9 * s[0] + g;
         return p - lr * (g + 0.9 * s[0]);
       }},
      {"Adam bias-corrected",
       [&] { return std::make_unique<Adam>(lr, AdamOptions{0.9f, 0.99f, 1e-8f, true}); },
       [&](double p, double g, std::vector<double>& s, int t) {
         s[0] = 0.9 * s[0] + 0.1 * g;
         s[1] = 0.99 * s[1] + 0.01 * g * g;
         // The correction undoes the zero start of both averages: at t = 1, m is g and v is g², so
         // the first element moves by lr, from 0.5 to about 0.4.
         double m = s[0] / (1 - std::pow(0.9, t)), v = s[1] / (1 - std::pow(0.99, t));
         return p - lr * m / (std::sqrt(v) + 1e-8);
       }},
      {"AdamW",
       [&] { return std::make_unique<AdamW>(lr, AdamOptions{}, 0.1f); },
       [&](double p, double g, std::vector<double>& s, int) {
         // The decay leaves the moments untouched: 0.5 becomes 0.495 before the gradient step.
         // With no bias correction that first step is about 0.1 · 0.1 / √0.001 = 0.316.
         p *= 1 - lr * 0.1;
         s[0] = 0.9 * s[0] + 0.1 * g;
         s[1] = 0.999 * s[1] + 0.001 * g * g;
         return p - lr * s[0] / (std::sqrt(s[1]) + 1e-8);
       }},
  };
  for (const Case& c : cases) {
    auto opt = c.make();
    ArrayMap params{{"w", Array(p0, {3})}};
    std::vector<double> want(p0.begin(), p0.end());
    std::vector<std::vector<double>> state(3, std::vector<double>(2, 0.0));
    for (int t = 1; t <= 3; ++t) {
      // The returned map replaces `params`, so each step starts from the result of the one before,
      // as `want` does.
      params = opt->applyGradients({{"w", Array(gs[size_t(t - 1)], {3})}}, params);
      for (size_t i = 0; i < 3; ++i) want[i] = c.rule(want[i], gs[size_t(t - 1)][i], state[i], t);
    }
    EXPECT_EQ(opt->step(), 3);
    std::vector<float> got = params.at("w").toVector<float>();
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << c.name << " element " << i;
  }
}

TEST(Optimizers, RefuseGradientsOfUnknownOrMisshapenParameters) {
  Adam opt(0.1f);
  ArrayMap params{{"w", zeros({2})}};
  EXPECT_THROW(opt.applyGradients({{"v", zeros({2})}}, params), Error);
  EXPECT_THROW(opt.applyGradients({{"w", zeros({3})}}, params), Error);
  // A refused call must not count as a step, since the count feeds bias correction and schedules.
  EXPECT_EQ(opt.step(), 0);
}

TEST(Optimizers, SchedulesGiveTheRateAtEachStep) {
  EXPECT_FLOAT_EQ(cosineDecay(1.0f, 10)(0), 1.0f);
  // Halfway the cosine term is one half: 0.2 + 0.8 · 0.5 = 0.6. Past step 10 the rate stays at the
  // floor.
  EXPECT_FLOAT_EQ(cosineDecay(1.0f, 10, 0.2f)(5), 0.6f);
  EXPECT_FLOAT_EQ(cosineDecay(1.0f, 10, 0.2f)(50), 0.2f);
  EXPECT_FLOAT_EQ(linearSchedule(0.0f, 1.0f, 4)(1), 0.25f);
  EXPECT_FLOAT_EQ(exponentialDecay(2.0f, 0.5f)(3), 0.25f);
  // Whole periods count: 19 / 10 gives one halving.
  EXPECT_FLOAT_EQ(stepDecay(1.0f, 0.5f, 10)(19), 0.5f);
  // Warm-up then cosine, the second schedule counting from its boundary.
  Schedule s = joinSchedules({linearSchedule(0.0f, 1.0f, 10), cosineDecay(1.0f, 100)}, {10});
  EXPECT_FLOAT_EQ(s(5), 0.5f);
  // The cosine is read at its own step 0 here; read at step 10 it would already be below 1.
  EXPECT_FLOAT_EQ(s(10), 1.0f);
  // Two schedules took one boundary above, so one schedule with one boundary is refused.
  EXPECT_THROW(joinSchedules({linearSchedule(0.0f, 1.0f, 10)}, {10}), Error);

  // The optimizer reads its rate at its own step count.
  SGD opt(Schedule([](int64_t step) { return step == 0 ? 1.0f : 0.5f; }), SGDOptions{});
  ArrayMap p{{"w", ones({1})}};
  p = opt.applyGradients({{"w", ones({1})}}, p);
  p = opt.applyGradients({{"w", ones({1})}}, p);
  // The rates are 1 then 0.5: 1 - 1 = 0, then 0 - 0.5 = -0.5. Counting before reading the rate
  // would end at 0.
  EXPECT_FLOAT_EQ(p.at("w").item<float>(), -0.5f);
}

TEST(Optimizers, ClipGradNormScalesOnlyAboveTheLimit) {
  ArrayMap g{{"a", Array(std::vector<float>{3}, {1})}, {"b", Array(std::vector<float>{4}, {1})}};
  auto [clipped, norm] = clipGradNorm(g, 1.0f);
  // The norm spans both arrays, √(9 + 16) = 5, and is the one before clipping. Each entry is then
  // scaled by 1/5.
  EXPECT_FLOAT_EQ(norm.item<float>(), 5.0f);
  EXPECT_NEAR(clipped.at("a").item<float>(), 0.6f, 1e-6);
  EXPECT_NEAR(clipped.at("b").item<float>(), 0.8f, 1e-6);
  auto [same, n2] = clipGradNorm(g, 10.0f);
  EXPECT_FLOAT_EQ(same.at("b").item<float>(), 4.0f);
}

// A two-layer model with its first layer frozen learns a fixed linear map: only the second
// layer gets gradients, and the loss falls.
TEST(Optimizers, ModuleTrainingUpdatesOnlyTrainableParameters) {
  struct Net : Module {
    Net() {
      a = std::make_shared<Linear>(tensortest::randArray({8, 4}, 1, float32, 0.5f));
      b = std::make_shared<Linear>(tensortest::randArray({2, 8}, 2, float32, 0.5f), zeros({2}));
      // The registered names form the paths that key the gradients, such as "b.weight".
      registerModule("a", a);
      registerModule("b", b);
    }
    Array operator()(const Array& x) const { return (*b)(silu((*a)(x))); }
    std::shared_ptr<Linear> a, b;
  };
  auto net = std::make_shared<Net>();
  net->a->freeze();
  Array x = tensortest::randArray({16, 4}, 3);
  Array y = matmul(x, tensortest::randArray({4, 2}, 4));
  Array frozen = net->a->weight;
  AdamW opt(0.05f);
  // Reads the net's current weights at each call, so one closure serves every step.
  auto lossOf = [&] { return std::vector<Array>{mean(square(subtract((*net)(x), y)))}; };
  float first = 0, last = 0;
  for (int step = 0; step < 60; ++step) {
    auto [values, grads] = valueAndGrad(*net, lossOf);
    ASSERT_EQ(grads.size(), 2u); // b.weight, b.bias
    EXPECT_TRUE(grads.count("b.weight") && grads.count("b.bias"));
    opt.update(*net, grads);
    std::vector<Array> all = opt.state();
    for (auto& [path, p] : net->parameters()) all.push_back(p);
    all.push_back(values[0]);
    // Evaluating optimizer state, parameters and loss together each step keeps later steps from
    // building on an ever longer chain of pending work.
    eval(all);
    (step == 0 ? first : last) = values[0].item<float>();
  }
  EXPECT_LT(last, 0.5f * first);
  // The same id shows the frozen array was never replaced, which is stricter than equal values.
  EXPECT_EQ(net->a->weight.id(), frozen.id());
}

} // namespace
