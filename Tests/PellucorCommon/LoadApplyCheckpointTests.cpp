/*
 * Builds small checkpoints in memory, applies them to a two-layer model and checks which layers
 * end up quantized and which checkpoints are refused. Tensors go from a name-to-array map, with an
 * optional per-layer plan, through applyCheckpoint into the model, whose child pointers and
 * parameters are then inspected. Refusals surface as ModuleError, and the tests also check that
 * the model then still holds its original layers. Each application gets a newly built model,
 * because a successful one can replace layers.
 */
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Linear.h"
#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>

using namespace pellucor;
namespace nn = tensor::nn;
using Q = BaseConfiguration::Quantization;

namespace {
class TwoLayers : public nn::Module {
public:
  // Without a bias each float layer has a single [8, 64] weight, so a complete float checkpoint
  // needs just "a.weight" and "b.weight".
  TwoLayers() : a(std::make_shared<nn::Linear>(64, 8, false)), b(std::make_shared<nn::Linear>(64, 8, false)) {
    registerModule("a", a);
    registerModule("b", b);
  }
  // Held as the base Module type because applying a checkpoint can put a quantized layer in place
  // of the Linear. The tests read these members afterwards to see the replacement.
  std::shared_ptr<nn::Module> a, b;
};

// Weights as a quantized checkpoint stores them for layer `path` with the given settings.
void addQuantized(std::map<std::string, tensor::Array>& weights, const std::string& path, int groupSize, int bits,
                  tensor::QuantizationMode mode = tensor::QuantizationMode::affine) {
  // The 64 inputs divide evenly by the group sizes used here, 32 and 64. The weight values do not
  // matter, only the names, shapes and types that quantizing yields.
  auto linear = std::make_shared<nn::Linear>(64, 8, false);
  auto quantized = nn::quantizeSingle(*linear, groupSize, bits, mode);
  for (auto& [name, array] : quantized->parameters()) weights[path + "." + name] = array;
}
} // namespace

TEST(LoadApplyCheckpoint, ScalesDecideWhichLayersAreQuantized) {
  std::map<std::string, tensor::Array> weights;
  addQuantized(weights, "a", 32, 8);
  weights["b.weight"] = tensor::zeros({8, 64});
  BaseConfiguration::PerLayerQuantization plan;
  // The default would cover b as well, but b comes without scales and so must stay a float layer.
  plan.quantization = Q(64, 4);
  plan.perLayerQuantization["a"] = Q(32, 8);
  auto owner = std::make_shared<TwoLayers>();
  TwoLayers& model = *owner;
  applyCheckpoint(ModelCheckpoint(weights, {}, {}, plan), model);
  auto* qa = dynamic_cast<nn::Quantized*>(model.a.get());
  ASSERT_NE(qa, nullptr);
  EXPECT_EQ(qa->bits(), 8);
  EXPECT_EQ(qa->groupSize(), 32);
  EXPECT_EQ(dynamic_cast<nn::Quantized*>(model.b.get()), nullptr);
}

TEST(LoadApplyCheckpoint, MismatchesFailTheUpdate) {
  std::map<std::string, tensor::Array> full{{"a.weight", tensor::zeros({8, 64})}, {"b.weight", tensor::zeros({8, 64})}};
  {
    auto model = std::make_shared<TwoLayers>();
    // The complete map loads, so each refusal below comes from the single change made to it.
    EXPECT_NO_THROW(applyCheckpoint(ModelCheckpoint(full, {}, {}), *model));
  }
  auto missing = full;
  missing.erase("b.weight");
  auto extra = full;
  extra["c.weight"] = tensor::zeros({1});
  auto shape = full;
  shape["a.weight"] = tensor::zeros({8, 32});
  for (const auto& weights : {missing, extra, shape}) {
    auto model = std::make_shared<TwoLayers>();
    EXPECT_THROW(applyCheckpoint(ModelCheckpoint(weights, {}, {}), *model), nn::ModuleError);
  }
  // Skipped layer with scales: the scales have no parameter to go to.
  std::map<std::string, tensor::Array> quantized;
  addQuantized(quantized, "a", 64, 4);
  quantized["b.weight"] = tensor::zeros({8, 64});
  BaseConfiguration::PerLayerQuantization plan;
  plan.quantization = Q(64, 4);
  plan.perLayerQuantization["a"] = BaseConfiguration::Skip{};
  auto model = std::make_shared<TwoLayers>();
  EXPECT_THROW(applyCheckpoint(ModelCheckpoint(quantized, {}, {}, plan), *model), nn::ModuleError);

  // A failure after quantization leaves the model as it was: no half-quantized layers.
  auto before = std::make_shared<TwoLayers>();
  auto originalA = before->a;
  auto originalWeight = before->parameters().at("a.weight");
  std::map<std::string, tensor::Array> partial;
  // Layer a is complete and can be quantized, so the missing "b.weight" is what makes the load
  // fail.
  addQuantized(partial, "a", 64, 4); // b is missing
  BaseConfiguration::PerLayerQuantization defaults;
  defaults.quantization = Q(64, 4);
  EXPECT_THROW(applyCheckpoint(ModelCheckpoint(partial, {}, {}, defaults), *before), nn::ModuleError);
  // Comparing pointers also catches a rollback that puts back an equal but different layer.
  EXPECT_EQ(before->a, originalA);
  EXPECT_STREQ(before->a->kind(), "Linear");
  // The same id shows that the weight array itself was not swapped, even for one with equal
  // values.
  EXPECT_EQ(before->parameters().at("a.weight").id(), originalWeight.id());
}

TEST(LoadApplyCheckpoint, AnE8M0ScaleByte255IsRefusedAndNothingApplied) {
  using M = tensor::QuantizationMode;
  for (M mode : {M::mxfp4, M::mxfp8}) {
    std::map<std::string, tensor::Array> weights;
    addQuantized(weights, "a", 32, mode == M::mxfp4 ? 4 : 8, mode);
    weights["b.weight"] = tensor::zeros({8, 64});
    BaseConfiguration::PerLayerQuantization plan;
    // Bits and mode must repeat those given to addQuantized. There is no default quantization
    // here, so only a is planned.
    plan.perLayerQuantization["a"] = Q(32, mode == M::mxfp4 ? 4 : 8, mode);
    {
      // The undamaged tensors apply first, which ties the later refusal to the changed byte.
      auto model = std::make_shared<TwoLayers>();
      EXPECT_NO_THROW(applyCheckpoint(ModelCheckpoint(weights, {}, {}, plan), *model));
    }
    // One group's byte 255 (its codes may all be zero: the published dequantisation would give
    // zeros there, the products NaN).
    const tensor::Array& scales = weights.at("a.scales");
    ASSERT_EQ(scales.dtype(), tensor::uint8);
    std::vector<uint8_t> bytes = scales.toVector<uint8_t>();
    // With 64 / 32 = 2 groups in each of 8 rows there are 16 scales; index 3 is the second group
    // of the second row, so one bad byte away from the start must be enough.
    bytes[3] = 255;
    // The new array is built, reading the old shape through the reference, before the assignment
    // replaces the map entry that the reference points to.
    weights["a.scales"] = tensor::Array(bytes, scales.shape(), tensor::uint8);
    auto model = std::make_shared<TwoLayers>();
    auto original = model->a;
    // A try block is used so that the message can be compared too; it has to name the damaged
    // tensor.
    try {
      applyCheckpoint(ModelCheckpoint(weights, {}, {}, plan), *model);
      ADD_FAILURE() << "a checkpoint with an E8M0 byte 255 was applied";
    } catch (const nn::ModuleError& e) {
      EXPECT_STREQ(e.what(), "[update] The quantized weight \"a.scales\" holds the scale byte 255, which is no "
                             "number in its E8M0 format: the checkpoint is damaged.");
    }
    EXPECT_EQ(model->a, original);
  }
}
