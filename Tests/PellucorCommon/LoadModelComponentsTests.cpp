/*
 * Checks how an optional vision or other part of a model is kept out of the main load, armed for
 * later, loaded when an input needs it, and counted in the memory report. Most tests write a small
 * checkpoint, let prepareComponents or loadWeights decide what happens to each part, and then
 * inspect both the model's own sub-module slot and the separate on-demand object. That object is
 * either pending (armed with a source but not loaded), loaded, or unavailable, and the tests
 * follow it between these states. Failure cases matter as much as success: a failed load must
 * leave the model or the object usable for another try.
 */
#include "LoadFakeModel.h"

#include "PellucorCommon/Generation/LMInput.h"
#include "PellucorCommon/Loading/LoadWeights.h"
#include "PellucorCommon/Loading/ModelMemory.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace loadfixtures;

namespace {
// Writes "a" and "b" filled with addLinear's default 0.5 and the vision projection filled with
// 0.25, so a test that reads back 0.25 knows the value came from the vision tensor and not from
// another layer.
std::filesystem::path visionDirectory(const std::string& name) {
  std::map<std::string, tensor::Array> weights;
  addLinear(weights, "a");
  addLinear(weights, "b");
  addLinear(weights, "vision_tower.proj", 0.25f);
  return writeModelDirectory(name, weights);
}
std::vector<std::string> weightFiles(const std::filesystem::path& dir) { return {(dir / "model.safetensors").string()}; }

// Arms a component by hand, for tests that skip prepareComponents. It points at the same file as
// the main load but names only the "vision_tower" namespace, which matches the root slot of
// VisionHolder.
AnyOnDemandComponent::Source visionSource(const std::filesystem::path& dir) {
  AnyOnDemandComponent::Source source;
  source.urls = weightFiles(dir);
  source.namespaces = {"vision_tower"};
  return source;
}
} // namespace

// The answer depends on the input alone, with no model involved. Text needs the empty set, while
// image and video both map to the one vision component.
TEST(ModelComponents, InputsNeedVisionOnlyForImagesAndVideo) {
  auto text = pellucor::testing::promptInput({1});
  EXPECT_TRUE(ModelComponent::needed(text).empty());
  auto image = text;
  // A single zero is enough for the pixels, as only the presence of the optional image should
  // count here.
  image.image = LMInput::ProcessedImage{tensor::zeros({1}), std::nullopt, std::nullopt};
  auto video = text;
  video.video = LMInput::ProcessedVideo{tensor::zeros({1}), std::nullopt, std::nullopt};
  EXPECT_EQ(ModelComponent::needed(image), std::set<ModelComponent>{ModelComponent::vision()});
  EXPECT_EQ(ModelComponent::needed(video), std::set<ModelComponent>{ModelComponent::vision()});
}

// Runs the deferred mode twice: first through prepareComponents alone, to see the returned
// namespaces, then through a whole loadWeights followed by the on-demand load.
TEST(ModelComponents, OnFirstUseDefersTheVisionPartUntilNeeded) {
  auto dir = visionDirectory("components_first_use");
  auto model = std::make_shared<LinearPairModel>(true);
  auto skipped = prepareComponents(*model, weightFiles(dir), {}, ComponentLoading::onFirstUse, std::nullopt);
  // Each module path is returned both bare and under a "model." prefix, so a checkpoint using
  // either naming has its vision tensors skipped.
  EXPECT_EQ(skipped, (std::vector<std::string>{"vision_tower", "model.vision_tower"}));
  // The slot is emptied, not just left without weights. Otherwise the main load would look for
  // vision tensors that it had been told to skip.
  EXPECT_EQ(model->vision, nullptr);
  EXPECT_TRUE(model->visionComponent->isPending());

  // The main load neither reads the vision tensors nor expects them.
  auto loaded = std::make_shared<LinearPairModel>(true);
  // No options are given, so this also fixes deferral as the default: the checks below fail if the
  // default changes to immediate loading.
  loadWeights(dir.string(), *loaded);
  EXPECT_EQ(loaded->vision, nullptr);
  auto pending = pendingOnDemandComponents(*loaded, {ModelComponent::vision()});
  ASSERT_EQ(pending.size(), 1u);
  // The filter works by need: an empty set of needed components yields nothing, even though the
  // vision object is still pending.
  EXPECT_TRUE(pendingOnDemandComponents(*loaded, {}).empty());
  loadOnDemandComponents(pending);
  EXPECT_TRUE(loaded->visionComponent->isLoaded());
  EXPECT_TRUE(pendingOnDemandComponents(*loaded, {ModelComponent::vision()}).empty());
  // Calling load() on a loaded object hands back the module already built. The last check compares
  // pointers, so a second build with equal values would fail it.
  auto tower = loaded->visionComponent->load();
  EXPECT_FLOAT_EQ(tower->vision_tower->proj->parameters().at("weight").toVector<float>()[0], 0.25f);
  EXPECT_EQ(loaded->visionComponent->load(), tower);
}

// The checkpoint has the vision tensors and "a" but no "b", so the load fails part way. Afterwards
// the vision slot, the state of the on-demand object and the weights of "a" must all be as they
// were before the call.
TEST(ModelComponents, AFailedLoadPutsTheModelBack) {
  std::map<std::string, tensor::Array> weights;
  addLinear(weights, "a");
  addLinear(weights, "vision_tower.proj", 0.25f);
  auto dir = writeModelDirectory("components_rollback", weights);
  auto model = std::make_shared<LinearPairModel>(true);
  // Both the tower and the weight of "a" are taken before the load so that identity can be
  // compared afterwards. A rebuilt tower would not be accepted as a rollback.
  auto tower = model->vision;
  auto before = model->a->parameters().at("weight");
  EXPECT_THROW(loadWeights(dir.string(), *model), nn::ModuleError); // "b" is missing
  EXPECT_EQ(model->vision, tower);
  EXPECT_FALSE(model->visionComponent->isPending());
  EXPECT_EQ(model->a->parameters().at("weight").id(), before.id());
}

// Covers the two ways in which the on-demand object ends up unavailable, plus the case where
// immediate loading has to create the sub-module first. Each block uses a new model because
// loading changes the tree.
TEST(ModelComponents, ImmediateAndExcludedLoads) {
  auto dir = visionDirectory("components_immediate");
  {
    // Immediate: the main load fills the model's own vision tower; the object is unavailable.
    auto model = std::make_shared<LinearPairModel>(true);
    LoadWeightsOptions options;
    options.componentLoading = ComponentLoading::immediate;
    loadWeights(dir.string(), *model, options);
    ASSERT_NE(model->vision, nullptr);
    EXPECT_FLOAT_EQ(model->vision->proj->parameters().at("weight").toVector<float>()[0], 0.25f);
    EXPECT_FALSE(model->visionComponent->isPending());
    // Written as try and catch because EXPECT_THROW checks just the type, and here the message
    // matters too. FAIL() catches the case where load() returns normally.
    try {
      model->visionComponent->load();
      FAIL();
    } catch (const OnDemandComponentError& e) {
      EXPECT_STREQ(e.what(), "The model was loaded without its vision component.");
    }
  }
  {
    // Immediate with the destination missing from the tree: the part is built and installed.
    auto model = std::make_shared<LinearPairModel>(true);
    // Updating the slot with a null module empties it. The assertion after it guards the setup,
    // since with a tower still in place the final check would prove nothing.
    model->updateModules(nn::NamedModules{{"vision_tower", nullptr}});
    ASSERT_EQ(model->vision, nullptr);
    auto skipped = prepareComponents(*model, weightFiles(dir), {}, ComponentLoading::immediate, std::nullopt);
    // Nothing may be skipped in this mode, because the main load has to read the vision tensors
    // into the tower just installed.
    EXPECT_TRUE(skipped.empty());
    EXPECT_NE(model->vision, nullptr);
  }
  {
    // Excluded: never loaded, its tensors skipped and its sub-module removed.
    auto model = std::make_shared<LinearPairModel>(true);
    LoadWeightsOptions options;
    // The loading mode is left at its default, so exclusion has to win over deferral: the object
    // must refuse to load instead of waiting as pending.
    options.excludedComponents = {ModelComponent::vision()};
    loadWeights(dir.string(), *model, options);
    EXPECT_EQ(model->vision, nullptr);
    EXPECT_THROW(model->visionComponent->load(), OnDemandComponentError);
  }
}

// A pending object can be retried after an error. It also refers to its model weakly, so it has to
// cope with the model being destroyed before the first use.
TEST(ModelComponents, FailedLoadsStayPendingAndReleasedModelsMakeThemUnavailable) {
  auto dir = visionDirectory("components_failure");
  auto model = std::make_shared<LinearPairModel>(true);
  prepareComponents(*model, weightFiles(dir), {}, ComponentLoading::onFirstUse, std::nullopt);
  // The hook is set after the object was armed and still takes effect, so the object asks the
  // model to prepare the checkpoint at load time. The projection expects an 8 x 64 weight, and 2 x
  // 2 makes the update fail.
  model->prepareHook = [](ModelCheckpoint c) {
    c.weights["vision_tower.proj.weight"] = tensor::zeros({2, 2}); // shape mismatch
    return c;
  };
  EXPECT_THROW(model->visionComponent->load(), nn::ModuleError);
  EXPECT_TRUE(model->visionComponent->isPending());
  EXPECT_EQ(model->visionComponent->loadedTensors(), std::nullopt);
  // An empty hook sends LinearPairModel::prepareCheckpoint back to the base class, so the same
  // object now loads the unchanged file without being armed again.
  model->prepareHook = nullptr;
  EXPECT_NO_THROW(model->visionComponent->load());
  EXPECT_TRUE(model->visionComponent->isLoaded());

  // An armed object does not keep its model alive, and fails once the model is gone.
  auto orphan = std::make_shared<LinearPairModel>(true);
  prepareComponents(*orphan, weightFiles(dir), {}, ComponentLoading::onFirstUse, std::nullopt);
  // The object needs an owner of its own here, since resetting the model also drops the model's
  // reference to it.
  auto object = orphan->visionComponent;
  orphan.reset();
  EXPECT_THROW(object->load(), OnDemandComponentError);
  EXPECT_TRUE(object->isPending());
}

namespace {
// A model whose "audio" part is built in (under "b") and has no on-demand object.
class BuiltInPartModel : public LinearPairModel {
public:
  // The base is built without vision, so onDemandComponents() stays empty and "audio" is known
  // only by its module path "b".
  std::map<ModelComponent, std::vector<CheckpointComponent>> modelComponents() const override {
    return {{ModelComponent::audio(), CheckpointComponent::modules({"b"})}};
  }
};
} // namespace

TEST(ModelComponents, ExcludingABuiltInPartChangesNothing) {
  auto model = std::make_shared<BuiltInPartModel>();
  // No weight files are passed, as the result should follow from the model's structure. Removing
  // "b" would break the model, because no on-demand object could supply it later.
  auto skipped = prepareComponents(*model, {}, {ModelComponent::audio()}, ComponentLoading::onFirstUse, std::nullopt);
  EXPECT_TRUE(skipped.empty());
  EXPECT_NE(model->b, nullptr);
  // A component the model does not list changes nothing either.
  auto plain = std::make_shared<LinearPairModel>(true);
  EXPECT_EQ(prepareComponents(*plain, {}, {ModelComponent{"depth"}}, ComponentLoading::immediate, std::nullopt).size(), 0u);
  EXPECT_NE(plain->vision, nullptr);
}

namespace {
// A model with several on-demand objects, in a given order.
class ManyPartsModel : public LinearPairModel {
public:
  // Hands out the list exactly as the test set it, including order and repeated kinds, so any
  // sorting or merging seen in the report comes from modelMemory.
  std::vector<OnDemandComponentPtr> onDemandComponents() const override { return parts; }
  std::vector<OnDemandComponentPtr> parts;
};
// Every part builds the same VisionHolder whatever its name, so parts loaded from the same file
// have equal sizes and the byte counts can be compared.
OnDemandComponentPtr part(const std::string& name) {
  return std::make_shared<OnDemandComponent<VisionHolder>>(ModelComponent{name}, [] { return std::make_shared<VisionHolder>(); });
}
} // namespace

// Follows the report from a model without parts, through several loaded parts of which two share a
// kind, to a part that owns no memory of its own.
TEST(ModelMemory, ComponentsBySortedKindWithSharedBuffersCountedOnce) {
  auto dir = visionDirectory("memory_components");
  auto model = std::make_shared<ManyPartsModel>();
  model->evalParameters();
  EXPECT_TRUE(modelMemory(*model).components.empty());
  EXPECT_EQ(modelMemory(*model).total(), modelMemory(*model).model);
  // Two layers of 8 x 64 floats at 4 bytes each give 4096 bytes. This is a lower bound, so a
  // larger reported size also passes.
  EXPECT_GE(modelMemory(*model).model, 2 * 8 * 64 * 4);

  auto visionA = part("vision"), audio = part("audio"), visionB = part("vision"), pending = part("depth");
  model->parts = {visionA, pending, audio, visionB};
  // All four parts are armed but "depth" is never loaded, and so it must get no entry in the
  // report.
  for (const auto& p : {visionA, audio, visionB, pending}) p->setSource(visionSource(dir));
  for (const auto& p : {visionA, audio, visionB}) p->loadModule();

  auto report = modelMemory(*model);
  ASSERT_EQ(report.components.size(), 2u);
  EXPECT_EQ(report.components[0].kind, "audio");
  EXPECT_EQ(report.components[1].kind, "vision");
  EXPECT_GE(report.components[0].bytes, 8 * 64 * 4);
  // The two vision parts were loaded separately and hold separate arrays, so their sizes add up
  // under one entry: with 2048 bytes for audio, vision shows 4096.
  EXPECT_EQ(report.components[1].bytes, 2 * report.components[0].bytes);

  // A part whose arrays are the model's own adds nothing but keeps its entry.
  std::weak_ptr<ManyPartsModel> weak = model;
  // The builder returns the model itself as the part's module. It captures a weak pointer because
  // the model will own this object through its parts list, and a strong one would form a cycle
  // that is never freed.
  auto alias = std::make_shared<OnDemandComponent<nn::Module>>(ModelComponent{"alias"}, [weak] {
    return std::static_pointer_cast<nn::Module>(weak.lock());
  });
  AnyOnDemandComponent::Source aliasSource;
  // The source has no files. Its prepare step supplies the model's current parameters as the
  // checkpoint, so the load puts the same arrays back and no new buffers appear.
  aliasSource.prepare = [weak](ModelCheckpoint c) {
    c.weights = weak.lock()->parameters();
    return c;
  };
  alias->setSource(aliasSource);
  alias->loadModule();
  model->parts = {alias};
  report = modelMemory(*model);
  ASSERT_EQ(report.components.size(), 1u);
  EXPECT_EQ(report.components[0], (ModelMemory::Component{"alias", 0}));
}

// Parts load in the order given and the first error ends the sequence. Parts already loaded stay
// loaded, and those not yet reached keep their source.
TEST(ModelComponents, LoadingStopsAtTheFirstFailure) {
  auto dir = visionDirectory("components_sequence");
  auto first = part("vision"), second = part("vision"), third = part("vision");
  for (const auto& p : {first, second, third}) p->setSource(visionSource(dir));
  auto failing = visionSource(dir);
  failing.prepare = [](ModelCheckpoint) -> ModelCheckpoint { throw std::runtime_error("second part unreadable"); };
  // Arming a pending object again replaces the source set in the loop above. The exception thrown
  // while preparing must reach the caller unchanged.
  second->setSource(failing);
  try {
    loadOnDemandComponents({first, second, third});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second part unreadable");
  }
  EXPECT_TRUE(first->isLoaded());
  EXPECT_TRUE(second->isPending());
  EXPECT_TRUE(third->isPending());
}
