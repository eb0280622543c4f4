// LoRA and DoRA layers against a direct computation of what they stand for, on float and
// quantized bases: forward, switching off, fusing back into the weights, reverting, freezing.
#include "PellucorCommon/Adapters/LoRA/LoRALinear.h"
#include "PellucorCommon/HadamardQuantizedLayers.h"
#include "Tensor/Autograd.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;
using tensor::nn::Linear;
using tensor::nn::Module;
using tensor::nn::ModulePtr;
using tensor::nn::QuantizedLinear;

// Casting both sides to float32 first lets a float16 output be compared with a float32
// expectation; the result is the largest absolute elementwise difference, as one scalar.
float maxDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::subtract(a.asType(tensor::float32), b.asType(tensor::float32)))).item<float>();
}

/// Largest difference relative to the largest magnitude of the expected values.
float relDiff(const Array& a, const Array& expected) {
  // The second argument alone sets the scale, so the order of arguments matters: a difference of
  // 0.002 against a peak of 4 gives 0.0005. An all-zero expectation would divide by zero.
  return maxDiff(a, expected) / tensor::max(tensor::abs(expected.asType(tensor::float32))).item<float>();
}

// Draws follow the seed set at the start of a test, so adding or reordering calls after it changes
// the later arrays.
Array randn(const tensor::Shape& shape, float scale = 1.0f) {
  return tensor::multiply(tensor::random::normal(shape), Array(scale));
}

/// A module holding one layer under "proj", to exercise the tree operations.
class Holder : public Module {
public:
  // The name "proj" becomes the prefix of the parameter paths, which is why the freezing test
  // expects "proj.lora_a". The member is registered, since the argument has already been moved
  // from.
  explicit Holder(std::shared_ptr<Linear> layer) : proj(std::move(layer)) { registerModule("proj", proj); }
  std::shared_ptr<Linear> proj;
};

// Pairs the layer with a float weight so that the reference formulas need not know whether the
// base is quantized.
struct Base {
  std::shared_ptr<Linear> layer;
  Array weight; // float weight the layer computes with
};

// The weight is [outputs, inputs], so 64 input features become 24 outputs through x·Wᵀ.
Base floatBase() {
  auto layer = std::make_shared<Linear>(randn({24, 64}, 0.2f), randn({24}, 0.1f));
  return {layer, layer->weight};
}

// Each row of 64 holds two groups of 32. The reference weight is the dequantized one, not the
// random input, so 4-bit rounding is part of the expected output and does not count as an error.
Base quantizedBase() {
  auto layer = std::make_shared<QuantizedLinear>(randn({24, 64}, 0.2f), randn({24}, 0.1f), 32, 4);
  return {layer, layer->dequantizedWeight()};
}

/// Gives the adapter non-trivial A and B (and m for DoRA).
void randomizeAdapter(Module& adapter, bool dora) {
  // The shapes fix the rank at 4, the rank makeAdapter asks for: the last axis goes from 64
  // through A to 4, then through B to 24.
  tensor::nn::ArrayMap p{{"lora_a", randn({64, 4}, 0.3f)}, {"lora_b", randn({4, 24}, 0.3f)}};
  // The absolute value plus 0.5 keeps each magnitude at 0.5 or more, so no output is scaled away
  // to zero.
  if (dora) p["m"] = tensor::add(tensor::abs(randn({24})), Array(0.5f));
  adapter.update(p, tensor::nn::Verify::noUnusedKeys | tensor::nn::Verify::shapeMismatch);
}

/// x·Wᵀ + b + s·(x·A)·B.
Array loraReference(const Base& base, const Array& x, const Array& a, const Array& b, float scale) {
  Array y = tensor::add(tensor::matmul(x, tensor::transpose(base.weight)), base.layer->bias);
  return tensor::add(y, tensor::multiply(Array(scale), tensor::matmul(tensor::matmul(x, a), b)));
}

/// ((x·Wᵀ + s·(x·A)·B) · m / ‖W + s·(A·B)ᵀ‖ per row) + b.
Array doraReference(const Base& base, const Array& x, const Array& a, const Array& b, const Array& m, float scale) {
  // A·B is [64, 24] while the weight is [24, 64], hence the transpose before adding.
  Array adapted = tensor::add(base.weight, tensor::multiply(Array(scale), tensor::transpose(tensor::matmul(a, b))));
  // Summing over axis 1 leaves one norm per output row, shape [24], which lines up with the last
  // axis of y below.
  Array rowNorm = tensor::sqrt(tensor::sum(tensor::square(adapted), 1));
  Array y = tensor::add(tensor::matmul(x, tensor::transpose(base.weight)),
                        tensor::multiply(Array(scale), tensor::matmul(tensor::matmul(x, a), b)));
  // The bias is added after the scaling, so the magnitude must not touch it.
  return tensor::add(tensor::multiply(y, tensor::divide(m, rowNorm)), base.layer->bias);
}

struct Case {
  const char* name;
  bool quantized;
  bool dora;
  const char* kind;
};
const Case cases[] = {{"LoRA", false, false, "LoRALinear"},
                      {"QLoRA", true, false, "QLoRALinear"},
                      {"DoRA", false, true, "DoRALinear"},
                      {"QDoRA", true, true, "QDoRALinear"}};

// The rank has to stay 4 for randomizeAdapter's fixed shapes to fit.
ModulePtr makeAdapter(const Case& c, const Base& base, float scale) {
  return c.dora ? DoRALinear::adapter(base.layer, 4, scale) : LoRALinear::adapter(base.layer, 4, scale);
}

TEST(LoRALayers, ForwardMatchesDirectComputation) {
  tensor::random::seed(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Base base = c.quantized ? quantizedBase() : floatBase();
    Array x = randn({2, 5, 64});
    ModulePtr adapter = makeAdapter(c, base, 2.0f);
    ASSERT_TRUE(adapter);
    EXPECT_STREQ(adapter->kind(), c.kind);
    auto& layer = dynamic_cast<Linear&>(*adapter);
    // Fresh: B is zero, so the base output comes back (DoRA: magnitude = row norms).
    Array baseOut = (*base.layer)(x);
    // DoRA gets the looser bound because its output is still multiplied by the magnitude and
    // divided by the row norm, which cancel only up to rounding.
    EXPECT_LT(relDiff(layer(x), baseOut), c.dora ? 1e-4f : 1e-6f);

    randomizeAdapter(*adapter, c.dora);
    auto params = adapter->parameters();
    Array expected = c.dora ? doraReference(base, x, params["lora_a"], params["lora_b"], params["m"], 2.0f)
                            : loraReference(base, x, params["lora_a"], params["lora_b"], 2.0f);
    EXPECT_LT(relDiff(layer(x), expected), 2e-5f);
    // Shows that the adapter visibly changes the output; otherwise the switched-off comparison
    // below would prove nothing.
    EXPECT_GT(maxDiff(layer(x), baseOut), 1e-2f);

    // Switched off: the base layer's output, bias included.
    dynamic_cast<LoRALayer&>(*adapter).setLoRAEnabled(false);
    EXPECT_LT(relDiff(layer(x), baseOut), 1e-6f);
    // The tree shares the adapter object, so the free function's effect on the whole tree can be
    // seen through the same layer reference.
    auto tree = std::make_shared<Holder>(std::static_pointer_cast<Linear>(adapter));
    setLoRAEnabled(*tree, true);
    EXPECT_TRUE(dynamic_cast<LoRALayer&>(*adapter).loraEnabled());
    // Getting the earlier output back shows that switching off and on keeps A, B and m.
    EXPECT_LT(relDiff(layer(x), expected), 2e-5f);
  }
}

// DoRA's row-norm denominator is a constant for training: the gradient of B comes through the
// low-rank product alone, s·Σₙ(x·A)ₙ scaled per output row by m / ‖W + s·(A·B)ᵀ‖.
TEST(LoRALayers, DoRATrainsThroughTheLowRankProductOnly) {
  tensor::random::seed(5);
  for (const Case& c : cases) {
    if (!c.dora) continue;
    SCOPED_TRACE(c.name);
    Base base = c.quantized ? quantizedBase() : floatBase();
    ModulePtr adapter = makeAdapter(c, base, 2.0f);
    randomizeAdapter(*adapter, true);
    auto params = adapter->parameters();
    Array x = randn({3, 64});
    auto& layer = dynamic_cast<Linear&>(*adapter);
    auto grads = tensor::grad(
        [&](const std::vector<Array>& p) {
          // The traced array has to be put into the layer, or the sum would not depend on the
          // variable being differentiated. The expected value below is therefore built from
          // params, not from the layer's state.
          adapter->update({{"lora_b", p[0]}}, tensor::nn::Verify::noUnusedKeys);
          return tensor::sum(layer(x));
        },
        {params["lora_b"]});
    Array adapted = tensor::add(base.weight, tensor::multiply(Array(2.0f), tensor::transpose(tensor::matmul(
                                                                               params["lora_a"], params["lora_b"]))));
    Array rowScale = tensor::divide(params["m"], tensor::sqrt(tensor::sum(tensor::square(adapted), 1)));
    // The loss sums over samples and outputs, so entry (r, j) of the gradient is 2 · spread[r] ·
    // rowScale[j]. The reshapes to [4, 1] and [1, 24] form that outer product in B's own shape;
    // differentiating the norm as well would add a further term.
    Array spread = tensor::sum(tensor::matmul(x, params["lora_a"]), 0); // [rank]
    Array expected = tensor::multiply(Array(2.0f), tensor::multiply(tensor::reshape(spread, {4, 1}),
                                                                    tensor::reshape(rowScale, {1, 24})));
    EXPECT_LT(relDiff(grads[0], expected), 1e-4f);
  }
}

TEST(LoRALayers, FusedLayerComputesTheAdaptedOutput) {
  tensor::random::seed(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Base base = c.quantized ? quantizedBase() : floatBase();
    ModulePtr adapter = makeAdapter(c, base, 1.5f);
    randomizeAdapter(*adapter, c.dora);
    Array x = randn({3, 64});
    // Taken before fusing, so the comparison does not depend on anything fusing might do to the
    // adapter.
    Array adapted = dynamic_cast<Linear&>(*adapter)(x);
    auto& lora = dynamic_cast<LoRALayer&>(*adapter);
    ModulePtr fused = lora.fused();
    ModulePtr again = lora.fused();
    EXPECT_NE(fused.get(), again.get());
    EXPECT_STREQ(fused->kind(), c.quantized ? "QuantizedLinear" : "Linear");
    Array out = dynamic_cast<Linear&>(*fused)(x);
    // The exact zero matters: if the first fuse wrote the low-rank product into the shared base,
    // the second would add it twice and the outputs would differ.
    EXPECT_EQ(maxDiff(out, dynamic_cast<Linear&>(*again)(x)), 0.0f);
    // A float fuse is exact up to rounding; a re-quantized one carries 4-bit quantization error.
    float relative = maxDiff(out, adapted) / tensor::max(tensor::abs(adapted)).item<float>();
    EXPECT_LT(relative, c.quantized ? 0.15f : 1e-5f);
    if (c.quantized) {
      auto& q = dynamic_cast<QuantizedLinear&>(*fused);
      EXPECT_EQ(q.groupSize(), 32);
      EXPECT_EQ(q.bits(), 4);
      EXPECT_EQ(q.mode(), tensor::QuantizationMode::affine);
    }
  }
}

TEST(LoRALayers, RevertingAndRewrappingUseTheBaseTensors) {
  tensor::random::seed(5);
  Base base = quantizedBase();
  ModulePtr adapter = LoRALinear::adapter(base.layer, 4, 2.0f);
  randomizeAdapter(*adapter, false);
  ModulePtr reverted = dynamic_cast<LoRALayer&>(*adapter).reverted();
  ASSERT_STREQ(reverted->kind(), "QuantizedLinear");
  auto& q = dynamic_cast<QuantizedLinear&>(*reverted);
  auto& original = dynamic_cast<QuantizedLinear&>(*base.layer);
  // The packed codes are compared as integers and must be identical, which a revert that quantized
  // the weight anew could not be relied on to give.
  EXPECT_EQ(q.weight.toVector<uint32_t>(), original.weight.toVector<uint32_t>());
  EXPECT_EQ(maxDiff(q.scales, original.scales), 0.0f);
  EXPECT_EQ(maxDiff(q.biases, original.biases), 0.0f);
  EXPECT_EQ(reverted->parameters().count("lora_a"), 0u);

  // Wrapping an adapter again replaces it: a fresh adapter over the same base tensors.
  ModulePtr rewrapped = DoRALinear::adapter(adapter, 2, 1.0f);
  ASSERT_STREQ(rewrapped->kind(), "QDoRALinear");
  // Equal ids mean the new adapter shares the base's array instead of holding an equal copy.
  EXPECT_EQ(dynamic_cast<Linear&>(*rewrapped).weight.id(), original.weight.id());
  // The second dimension is the new rank 2, not the first adapter's 4, so the old low-rank tensors
  // were not carried over.
  EXPECT_EQ(rewrapped->parameters()["lora_a"].shape(), (tensor::Shape{64, 2}));

  // Other linear-family classes carry no adapter.
  auto rotated = HadamardQuantizedLinear::replacing(Linear(64, 24), 32, 4, tensor::QuantizationMode::affine,
                                                    SignedBlockHadamard(32));
  // An unsupported layer is reported by a null result, not by an exception, so callers have to
  // check it as the other tests do.
  EXPECT_EQ(LoRALinear::adapter(rotated, 4, 1.0f), nullptr);
  EXPECT_EQ(DoRALinear::adapter(rotated, 4, 1.0f), nullptr);
}

TEST(LoRALayers, FreezingNeverFreezesAdapterTensors) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Base base = c.quantized ? quantizedBase() : floatBase();
    // Set on the base before wrapping, because the adapter is expected to take over the base's
    // training mode.
    base.layer->train(true);
    ModulePtr adapter = makeAdapter(c, base, 1.0f);
    EXPECT_TRUE(adapter->training());
    Holder model(std::static_pointer_cast<Linear>(adapter));
    // Unfreezing first gives a known starting state, so what remains trainable afterwards is due
    // to freeze alone.
    model.unfreeze();
    model.freeze();
    std::vector<std::string> trainable;
    for (const auto& [path, a] : model.trainableParameters()) trainable.push_back(path);
    std::vector<std::string> expected{"proj.lora_a", "proj.lora_b"};
    if (c.dora) expected.push_back("proj.m");
    EXPECT_EQ(trainable, expected);
    model.unfreeze();
    // Even naming "lora_a" as a key to freeze must leave it trainable, while "weight" in the same
    // list is frozen.
    model.freeze(true, std::vector<std::string>{"lora_a", "weight"});
    EXPECT_EQ(model.trainableParameters().count("proj.lora_a"), 1u);
    EXPECT_EQ(model.trainableParameters().count("proj.weight"), 0u);
  }
}

// The base is built from float16 values and the input is float32. The output has to come back as
// float16, and since a fresh B is zero it must match the base layer given the input already cast.
TEST(LoRALayers, QuantizedBaseReadsTheInputInTheScalesType) {
  tensor::random::seed(6);
  auto layer = std::make_shared<QuantizedLinear>(randn({24, 64}, 0.2f).asType(tensor::float16), Array(), 32, 8);
  ModulePtr adapter = LoRALinear::adapter(layer, 4, 1.0f);
  Array x = randn({2, 64});
  Array y = dynamic_cast<Linear&>(*adapter)(x);
  EXPECT_EQ(y.dtype(), tensor::float16);
  EXPECT_LT(maxDiff(y, (*layer)(x.asType(tensor::float16))), 1e-3f);
}

} // namespace
} // namespace pellucor
