/*
 * Loads small checkpoints into a two-layer model and checks which layers become quantized, what a
 * failed load leaves behind, which weights may be skipped and how failures in preparing for
 * inference are reported. Each test builds a map of arrays, writes it out as a model directory and
 * loads that into a fresh LinearPairModel, whose hooks and flags steer the case.
 */
#include "LoadFakeModel.h"

#include "PellucorCommon/Loading/InferenceStatePreparation.h"
#include "PellucorCommon/Loading/LoadWeights.h"
#include "PellucorCommon/Loading/ModelLoadProgressReporter.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace loadfixtures;
using Q = BaseConfiguration::Quantization;

namespace {
// The cast gives null for a plain layer and for an empty pointer, so both count as not quantized.
bool isQuantized(const std::shared_ptr<nn::Module>& m) { return dynamic_cast<nn::Quantized*>(m.get()) != nullptr; }
float firstWeight(const nn::Module& m) { return m.parameters().at("weight").asType(tensor::float32).toVector<float>()[0]; }
} // namespace

TEST(LoadWeights, FillsTheModelAndQuantizesWhereTheCheckpointHoldsScales) {
  std::map<std::string, tensor::Array> weights;
  addLinear(weights, "a", 0.5f, std::make_pair(32, 8));
  addLinear(weights, "b", 0.75f);
  auto dir = writeModelDirectory("load_weights_quantized", weights);

  auto model = std::make_shared<LinearPairModel>();
  LoadWeightsOptions options;
  options.quantization = Q(64, 4);
  options.perLayerQuantization = BaseConfiguration::PerLayerQuantization{};
  // Layer a has its own entry, which must win over the general Q(64, 4): bits() is 8 below, and
  // would be 4 if the general setting were used. Layer b has no scales in the checkpoint and stays
  // plain despite that setting.
  options.perLayerQuantization->perLayerQuantization.insert_or_assign("a", Q(32, 8));
  loadWeights(dir.string(), *model, options);
  ASSERT_TRUE(isQuantized(model->a));
  EXPECT_EQ(dynamic_cast<nn::Quantized*>(model->a.get())->bits(), 8);
  EXPECT_FALSE(isQuantized(model->b));
  EXPECT_FLOAT_EQ(firstWeight(*model->b), 0.75f);
  EXPECT_EQ(model->prepareInferenceCalls, 1);
  // Arrays are evaluated lazily, so this checks that the load has done the work and left none for
  // the first inference.
  for (const auto& [path, array] : model->parameters()) EXPECT_TRUE(array.isEvaluated()) << path;
}

TEST(LoadWeights, WithoutQuantizationScalesAreUnusedAndTheLoadFailsUntouched) {
  std::map<std::string, tensor::Array> weights;
  addLinear(weights, "a", 0.5f, std::make_pair(64, 4));
  addLinear(weights, "b", 0.75f);
  auto dir = writeModelDirectory("load_weights_unused_scales", weights);
  auto model = std::make_shared<LinearPairModel>();
  // Read before the load, as the value to compare with after the exception.
  auto before = firstWeight(*model->b);
  EXPECT_THROW(loadWeights(dir.string(), *model), nn::ModuleError);
  // Nothing of the failed load is visible in the model.
  EXPECT_FALSE(isQuantized(model->a));
  EXPECT_FLOAT_EQ(firstWeight(*model->b), before);

  // A prepareCheckpoint that adds the quantization changes the decision.
  auto prepared = std::make_shared<LinearPairModel>();
  // The load gets no options here, so the quantization comes from this hook alone. It has to be
  // decided after the hook has run, and Q(64, 4) matches the scales written for a.
  prepared->prepareHook = [](ModelCheckpoint c) {
    c.perLayerQuantization = BaseConfiguration::PerLayerQuantization{Q(64, 4), {}};
    return c;
  };
  loadWeights(dir.string(), *prepared);
  EXPECT_TRUE(isQuantized(prepared->a));
}

TEST(LoadWeights, ExcludedNamespacesAreNotReadAndProgressCrossesTheThread) {
  std::map<std::string, tensor::Array> weights;
  addLinear(weights, "a");
  addLinear(weights, "b");
  addLinear(weights, "mtp.head");
  auto dir = writeModelDirectory("load_weights_excluded", weights);
  {
    auto model = std::make_shared<LinearPairModel>();
    EXPECT_THROW(loadWeights(dir.string(), *model), nn::ModuleError);
  }
  auto model = std::make_shared<LinearPairModel>();
  // The name "mtp" covers everything below it, here mtp.head. Without it, the same directory fails
  // above because the model has no place for those weights.
  model->excluded = {"mtp"};
  std::vector<Progress> seen;
  // The handler writes to seen by reference, so seen is declared first and is read only after
  // loadWeights has returned.
  auto reporter = std::make_shared<ModelLoadProgressReporter>(1000, [&](const Progress& p) { seen.push_back(p); });
  {
    ModelLoadProgressScope::Binding binding(reporter);
    loadWeights(dir.string(), *model);
  }
  EXPECT_FALSE(seen.empty());
}

TEST(LoadWeights, FailedPreparationIsReportedNotThrown) {
  std::map<std::string, tensor::Array> weights;
  addLinear(weights, "a");
  addLinear(weights, "b");
  auto dir = writeModelDirectory("load_weights_prepare", weights);
  auto model = std::make_shared<LinearPairModel>();
  model->failPrepareInference = true;
  EXPECT_NO_THROW(loadWeightsOnCurrentThread(dir.string(), *model));

  // The load above swallows the failure, so a caller who needs to know must look at a report such
  // as this one.
  auto report = prepareInferenceState(*model);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_FALSE(report.succeeded());
  EXPECT_EQ(report.failures[0].modelType, "pellucor.LinearPairModel");
  EXPECT_EQ(report.failures[0].message(), "tables unavailable");
  // A failure is not remembered: once the cause is gone, the same model can be prepared again
  // without reloading.
  model->failPrepareInference = false;
  EXPECT_TRUE(materializeModelForInference(*model).succeeded());
}
