/*
 * Checks the conversion of float models to quantized ones, from the packing of one array up to the
 * full run. Layer decisions are taken first, then applied by swapping layers in the model, and the
 * resulting parameters are saved together with a configuration that lets a fresh float model be
 * rebuilt. The later cases run everything through one call and check the stage order, the refusals
 * and the handling of a model with optional parts.
 */
#include "PellucorCommon/CompiledTrace.h"
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/ConcurrentCheckpointLoader.h"
#include "PellucorCommon/Loading/ModelConversionOutput.h"
#include "PellucorCommon/Loading/ModelConversionQuantizer.h"
#include "LoadFixtures.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Linear.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace pellucor;
namespace nn = tensor::nn;
namespace fs = std::filesystem;

namespace {
// A small model whose widths decide what can be quantized: 64 columns divide by the group sizes
// 16, 32 and 64, while the 48 of odd divide by 16 but not by 32 or 64.
class TinyModel : public nn::Module {
public:
  TinyModel()
      : embed(std::make_shared<nn::Embedding>(16, 64)), proj(std::make_shared<nn::Linear>(64, 32, true)),
        head(std::make_shared<nn::Linear>(64, 16, false)), odd(std::make_shared<nn::Linear>(48, 8, false)) {
    registerModule("embed", embed);
    registerModule("proj", proj);
    registerModule("head", head);
    registerModule("odd", odd);
  }
  // Held as base pointers because conversion replaces a layer with one of another class. The tests
  // read these members afterwards and expect the new layer, so registration has to tie the name to
  // the member itself.
  std::shared_ptr<nn::Module> embed, proj, head, odd;
};

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
} // namespace

TEST(ModelConversionQuantizer, Q4ZeroRoundingKeepsTheLargestValueExact) {
  std::vector<float> values(64);
  // Two groups of 32 hold the same ramp from -3.0 to 4.75; the next line changes one value in the
  // first.
  for (int i = 0; i < 64; ++i) values[i] = float(i % 32) * 0.25f - 3.0f;
  values[5] = -7.5f; // the largest magnitude of the first group
  auto packed = q4ZeroQuantized(tensor::Array(values, {2, 32}));
  // Recorded, not computed: the conversion evaluates the model once after every layer is done.
  EXPECT_FALSE(packed.weight.isEvaluated());
  auto restored = tensor::dequantize(packed.weight, packed.scales, *packed.biases, 32, 4).toVector<float>();
  EXPECT_FLOAT_EQ(restored[5], -7.5f);
  // The step is the largest magnitude over 8, here 7.5 / 8 = 0.9375, and rounding is off by at
  // most half of that, about 0.469. The second group peaks at 4.75 and has a smaller step, so the
  // same bound holds for it.
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(restored[i], values[i], 7.5 / 8 / 2 + 1e-5) << i;
  // A weight without columns gives nothing to infer from, so the answer is an empty optional.
  auto none = inferModelConversionQuantization(tensor::zeros({4, 0}), tensor::zeros({4, 1}), tensor::zeros({4, 1}),
                                               tensor::QuantizationMode::affine);
  EXPECT_FALSE(none);
}

TEST(ModelConversionQuantizer, TinyFloatModelConvertsAndReloads) {
  auto model = std::make_shared<TinyModel>();
  ModelConversionOptions options;
  options.quantization = {std::nullopt, std::nullopt};
  // Covers the three possible answers: leave the layer in float, quantize with its own settings,
  // or quantize with the defaults.
  options.quantizationPredicate = [](const std::string& path, const nn::Module&) {
    if (path == "head") return ModelConversionQuantizationDecision::skipped();
    if (path == "proj") return ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{8, 32});
    return ModelConversionQuantizationDecision::quantize();
  };
  auto decisions = modelConversionQuantizationDecisions(*model, options);
  auto result = quantizeForModelConversion(*model, options, decisions);
  EXPECT_EQ(result.defaultQuantization.bits, 4);
  EXPECT_EQ(result.defaultQuantization.groupSize, 64);
  // The per-layer result holds departures from the default. Head and proj are listed, while embed
  // follows the default and is absent.
  EXPECT_TRUE(result.layerQuantization.at("head").skip);
  EXPECT_EQ(result.layerQuantization.at("proj").quantization->bits, 8);
  EXPECT_EQ(result.layerQuantization.count("embed"), 0u);
  EXPECT_EQ(result.layerQuantization.count("odd"), 0u); // 48 columns: not a multiple of 64, left alone
  EXPECT_STREQ(model->embed->kind(), "QuantizedEmbedding");
  EXPECT_STREQ(model->proj->kind(), "QuantizedLinear");
  EXPECT_STREQ(model->head->kind(), "Linear");
  EXPECT_STREQ(model->odd->kind(), "Linear");

  auto out = loadfixtures::scratchDirectory("conversion-tiny") / "out";
  prepareOutputDirectoryForModelConversion(out.string(), false);
  loadfixtures::writeText(out / "config.json", R"({"model_type": "tiny"})");
  // Taken after quantizing, so the map already contains the packed weights and their scales.
  auto parameters = model->parameters();
  NamedArrays arrays(parameters.begin(), parameters.end());
  // The head weight has 16 x 64 floats, which at 4 bytes each reach the 4096-byte limit alone, so
  // the reload has to join several shards.
  saveModelConversionWeights(arrays, out.string(), 4096, {});
  updateModelConfigWithQuantization(out.string(), result.defaultQuantization, result.layerQuantization);

  // The temporary string lives until the end of this statement, so the decoded configuration must
  // not keep the view.
  auto config = BaseConfiguration::decode(std::string_view(readText(out / "config.json")));
  auto checkpoint = loadModelCheckpoint(safetensorWeightURLs(out.string()), std::vector<std::string>{});
  // The loader does not see the configuration. The plan must be attached before the checkpoint is
  // applied, or the 8 bits of proj would be unknown.
  checkpoint.perLayerQuantization = config.perLayerQuantization();
  auto reloaded = std::make_shared<TinyModel>();
  applyCheckpoint(checkpoint, *reloaded);
  EXPECT_STREQ(reloaded->proj->kind(), "QuantizedLinear");
  EXPECT_EQ(dynamic_cast<nn::Quantized&>(*reloaded->proj).bits(), 8);
  EXPECT_STREQ(reloaded->head->kind(), "Linear");
  auto again = reloaded->parameters();
  // An equal count also covers odd: had it been quantized on reload, it would have brought extra
  // scales.
  ASSERT_EQ(again.size(), parameters.size());
  for (const auto& [name, array] : parameters) {
    EXPECT_EQ(again.at(name).dtype(), array.dtype()) << name;
    // Zero tolerances demand identical values, since saving and loading must not round anything.
    EXPECT_TRUE(tensor::allClose(again.at(name), array, 0.0, 0.0)) << name;
  }
}

namespace {
// Counts invalidations, so a test can tell one drop for the whole conversion from one drop per
// layer.
class TraceCounter : public CompiledTraceInvalidating {
public:
  void invalidate() override { ++dropped; }
  int dropped = 0;
};
class TracedTinyModel : public TinyModel, public CompiledTraceOwner {
public:
  // The pointer refers to a member, so it is valid as long as the model lives and the caller must
  // not delete it.
  std::vector<CompiledTraceInvalidating*> compiledTraces() override { return {&trace}; }
  TraceCounter trace;
};
} // namespace

TEST(ModelConversionQuantizer, ModeDefaultsApplyWhenGroupSizeIsLeftOut) {
  // Each mode's own default group size is used when the options leave it out (16 for nvfp4,
  // 32 for the mx modes), and the model's compiled traces are dropped once the layers changed.
  struct Case {
    tensor::QuantizationMode mode;
    int64_t bits, groupSize;
  };
  for (const Case& c : {Case{tensor::QuantizationMode::nvfp4, 4, 16}, Case{tensor::QuantizationMode::mxfp4, 4, 32},
                        Case{tensor::QuantizationMode::mxfp8, 8, 32}, Case{tensor::QuantizationMode::affine, 4, 64}}) {
    SCOPED_TRACE(tensor::quantizationModeName(c.mode));
    auto model = std::make_shared<TracedTinyModel>();
    ModelConversionOptions options;
    // The mode is set while bits and group size are left out, so the expected values come from the
    // mode's defaults.
    options.quantization = {std::nullopt, std::nullopt, c.mode};
    auto decisions = modelConversionQuantizationDecisions(*model, options);
    ModelConversionQuantizationResult result;
    ASSERT_NO_THROW(result = quantizeForModelConversion(*model, options, decisions));
    EXPECT_EQ(result.defaultQuantization.bits, c.bits);
    EXPECT_EQ(result.defaultQuantization.groupSize, c.groupSize);
    // With no predicate the layers follow the default, and no exceptions need recording.
    EXPECT_TRUE(result.layerQuantization.empty());
    // The odd layer is left out because its 48 columns fit a group size of 16 but not 32 or 64, so
    // one expectation would not suit every mode.
    for (const auto& layer : {model->embed, model->proj, model->head}) {
      auto* quantized = dynamic_cast<nn::Quantized*>(layer.get());
      ASSERT_TRUE(quantized) << layer->kind();
      EXPECT_EQ(quantized->groupSize(), c.groupSize) << layer->kind();
    }
    // At least three layers were replaced, yet the traces are dropped once.
    EXPECT_EQ(model->trace.dropped, 1);
  }
}

#include "PellucorCommon/Loading/ModelConverter.h"

TEST(ModelConversionQuantizer, ConvertRunsTheStagesAndRefusesBeforeWriting) {
  auto root = loadfixtures::scratchDirectory("conversion-run");
  auto source = root / "source";
  fs::create_directories(source);
  // A separate instance supplies the source weights, so the converted model starts with different
  // initial values and a match later proves that loading took place.
  auto original = std::make_shared<TinyModel>();
  auto parameters = original->parameters();
  tensor::saveSafetensors((source / "model.safetensors").string(), parameters);
  // The unquoted key makes this JSON5, so the full run also covers the looser parser.
  loadfixtures::writeText(source / "config.json", R"({"model_type": "tiny", vocab_size: 16})");
  loadfixtures::writeText(source / "tokenizer.json", "{}");

  std::vector<std::string> stages;
  auto model = std::make_shared<TinyModel>();
  ModelConversionOptions options;
  auto result = convert(source.string(), source.string(), *model, (root / "out").string(), options,
                        [&](const ModelConversionProgress& p) {
                          // The callback is told the stage but gets no fraction.
                          EXPECT_FALSE(p.fractionCompleted);
                          stages.push_back(modelConversionStageName(p.stage));
                        });
  EXPECT_EQ(stages, (std::vector<std::string>{"copyingFiles", "loadingWeights", "quantizing", "savingWeights",
                                              "updatingConfiguration"}));
  EXPECT_EQ(result.weightsURLs.size(), 1u);
  EXPECT_TRUE(fs::exists(root / "out" / "tokenizer.json"));
  // The layer left in float (48 columns) holds the source weights, not fresh initial values.
  EXPECT_TRUE(tensor::allClose(model->parameters().at("odd.weight"), parameters.at("odd.weight"), 0.0, 0.0));
  auto config = BaseConfiguration::decode(std::string_view(readText(root / "out" / "config.json")));
  EXPECT_EQ(config.quantization()->bits, 4);

  // Refusals come before anything is written.
  auto refused = [&](const fs::path& out, const std::function<void()>& run) {
    EXPECT_THROW(run(), ModelConversionError);
    EXPECT_FALSE(fs::exists(out));
  };
  auto out2 = root / "out2";
  refused(out2, [&] {
    // A bare module has no layer that could be quantized.
    auto empty = std::make_shared<nn::Module>();
    convert(source.string(), std::nullopt, *empty, out2.string(), options);
  });
  refused(out2, [&] {
    // The plan has no entries, but its presence alone marks the source as already quantized.
    BaseConfiguration::PerLayerQuantization plan;
    auto m = std::make_shared<TinyModel>();
    convert(source.string(), std::nullopt, *m, out2.string(), options, {}, plan);
  });
  refused(out2, [&] {
    ModelConversionOptions bad;
    // Zero is an explicit value and is refused; leaving the field unset would select the default.
    bad.quantization.groupSize = 0;
    auto m = std::make_shared<TinyModel>();
    convert(source.string(), std::nullopt, *m, out2.string(), bad);
  });
  // The output may not lie inside the directory being read.
  refused(source / "inside", [&] {
    auto m = std::make_shared<TinyModel>();
    convert(source.string(), std::nullopt, *m, (source / "inside").string(), options);
  });
  // Overwrites the source weights, so this case has to stay last. A tensor name ending in scales
  // is enough for a refusal, though the configuration mentions no quantization. Copying precedes
  // loading, so the names must be checked before either stage.
  tensor::saveSafetensors((source / "model.safetensors").string(), {{"model.layers.0.q_proj.scales", tensor::zeros({2})}});
  refused(out2, [&] {
    auto m = std::make_shared<TinyModel>();
    convert(source.string(), std::nullopt, *m, out2.string(), options);
  });
}

#include "LoadFakeModel.h"

TEST(ModelConversionQuantizer, ConvertTakesALanguageModelsPartsAndPreparesIt) {
  // The model's tree lacks its vision part; a load with every part taken at once installs the
  // part's module, so that the source's vision weights have somewhere to go and are written.
  std::map<std::string, tensor::Array> weights;
  loadfixtures::addLinear(weights, "a", 0.25f);
  loadfixtures::addLinear(weights, "b", 0.5f);
  loadfixtures::addLinear(weights, "vision_tower.proj", 0.75f);
  auto source = loadfixtures::writeModelDirectory("conversion-parts", weights);
  auto model = std::make_shared<loadfixtures::LinearPairModel>(true);
  // Removes the vision module by replacing it with null. Verification is off because this update
  // is meant to leave the tree incomplete.
  model->updateModules(tensor::nn::NamedModules{{"vision_tower", nullptr}}, tensor::nn::Verify::none);
  // Walks the tree afresh on each call, so it can be used before and after the conversion.
  auto hasVision = [&] {
    for (const auto& [path, module] : model->namedModules())
      if (path == "vision_tower") return true;
    return false;
  };
  ASSERT_FALSE(hasVision());
  ModelConversionOptions options;
  // Placed beside the source, since an output inside it would be refused. Clearing it first keeps
  // results of an earlier run out of the checks.
  auto out = source.parent_path() / "conversion-parts-out";
  fs::remove_all(out);
  auto result = convert(source.string(), std::nullopt, *model, out.string(), options);
  EXPECT_TRUE(hasVision());
  // Preparation for inference has to happen once, not once per part.
  EXPECT_EQ(model->prepareInferenceCalls, 1);
  auto checkpoint = loadModelCheckpoint(result.weightsURLs, std::vector<std::string>{});
  // The part joined the tree after the layer decisions were taken, so it is written as loaded.
  ASSERT_TRUE(checkpoint.weights.count("vision_tower.proj.weight"));
  EXPECT_TRUE(tensor::allClose(checkpoint.weights.at("vision_tower.proj.weight"), weights.at("vision_tower.proj.weight"), 0.0, 0.0));
  // Scales exist for a, so the ordinary layers were quantized in the same run that left the vision
  // part in float.
  EXPECT_TRUE(checkpoint.weights.count("a.scales"));
}
