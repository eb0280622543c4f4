/*
 * Tests the container that owns a loaded model with its configuration and tokenizer and lets one
 * action at a time work on them. The tests build a context from fakes, wrap it, and then reach the
 * model only through the container or through a pointer kept from the setup. They cover the
 * generation defaults fixed at construction, the arrival order of actions, directories and memory,
 * and cache status. Generation is also checked to load pending vision weights before it starts,
 * but just for inputs that carry an image.
 */
#include "FakeTokenizer.h"
#include "LoadFakeModel.h"

#include "PellucorCommon/Loading/ModelContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace pellucor;
using namespace loadfixtures;

namespace {
// The default arguments are evaluated on every call, so each context gets a new model unless the
// test passes one. The directory need not exist, as nothing here reads from it, and the null
// argument leaves the processor out.
ModelContext makeContext(std::shared_ptr<LanguageModel> model = std::make_shared<LinearPairModel>(),
                         ModelConfiguration configuration = ModelConfiguration::directory("/models/pair")) {
  return ModelContext(std::move(configuration), std::move(model), nullptr, pellucor::testing::FakeTokenizer::withBytes());
}
} // namespace

// Building a context switches the model out of training mode, children included. Building a
// container derives the default generation parameters from the configuration it is given at that
// moment.
TEST(ModelContainer, ContextLeavesTrainingModeAndDefaultsFollowGenerationConfig) {
  auto model = std::make_shared<LinearPairModel>();
  model->train(true);
  ModelContext context = makeContext(model);
  EXPECT_FALSE(model->training());
  EXPECT_FALSE(model->a->training());

  ModelContainer plain(context);
  const auto& d = plain.defaultGenerateParameters();
  // Without a generation config the built-in defaults apply. These numbers are the baseline for
  // the tuned container below.
  EXPECT_FLOAT_EQ(d.temperature, 0.6f);
  EXPECT_FLOAT_EQ(d.topP, 1.0f);
  EXPECT_EQ(d.topK, 0);
  EXPECT_FLOAT_EQ(d.minP, 0.0f);
  EXPECT_FALSE(d.repetitionPenalty);

  GenerationConfigFile file;
  // Zero is a real setting here and must not be taken for a missing one, which would give 0.6.
  // topP is left unset, so it must fall back to 1.0.
  file.temperature = 0.0f;
  file.topK = 20;
  file.repetitionPenalty = 1.1f;
  context.configuration.generationConfig = file;
  ModelContainer tuned(context);
  EXPECT_FLOAT_EQ(tuned.defaultGenerateParameters().temperature, 0.0f);
  EXPECT_EQ(tuned.defaultGenerateParameters().topK, 20);
  EXPECT_FLOAT_EQ(tuned.defaultGenerateParameters().topP, 1.0f);
  EXPECT_FLOAT_EQ(*tuned.defaultGenerateParameters().repetitionPenalty, 1.1f);

  // Replacing the configuration later changes what configuration() returns, not the defaults.
  tuned.update([](ModelContext& c) {
    c.configuration.generationConfig.reset();
    c.configuration.defaultPrompt = "changed";
  });
  EXPECT_EQ(tuned.configuration().defaultPrompt, "changed");
  EXPECT_FALSE(tuned.configuration().generationConfig);
  // The defaults were worked out when the container was made, so removing the generation config
  // does not bring the temperature back to 0.6.
  EXPECT_FLOAT_EQ(tuned.defaultGenerateParameters().temperature, 0.0f);
}

// Checks the lock around perform: first come, first served, released when an action throws, and
// refusing a nested call from the same action.
TEST(ModelContainer, PerformRunsInArrivalOrderAndReleasesOnFailure) {
  auto container = ModelContainer::make(makeContext());
  std::vector<int> order;
  // Atomic because the main thread polls it while the first thread writes it. It proves that the
  // first action holds the container before the second thread is started.
  std::atomic<bool> firstInside{false};
  std::thread first([&] {
    container->perform([&](ModelContext&) {
      firstInside = true;
      // Holding the container for a while gives the second thread time to arrive and wait. The
      // vector has no lock of its own, so its two writes rely on the container running actions one
      // by one.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      order.push_back(1);
      return 0;
    });
  });
  while (!firstInside) std::this_thread::yield();
  // Uses the overload that passes the model and tokenizer instead of the whole context, and that
  // returns nothing. Both forms must queue on the same lock.
  std::thread second([&] { container->perform([&](LanguageModel&, const Tokenizer&) { order.push_back(2); }); });
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // If the exception left the container locked, the next perform would never get its turn.
  EXPECT_THROW(container->perform([](ModelContext&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // The failed action released the mutex; values are handed over exactly once.
  auto moved = container->perform(std::make_unique<int>(7), [](ModelContext&, std::unique_ptr<int> v) { return *v; });
  EXPECT_EQ(moved, 7);
  // Re-entering the container from its own action fails instead of waiting forever.
  EXPECT_THROW(container->perform([&](ModelContext&) { return container->configuration(); }), SerialAccessError);
}

TEST(ModelContainer, DirectoriesTokensAndMemory) {
  auto model = std::make_shared<LinearPairModel>();
  model->evalParameters();
  // The subdirectory is joined to the base path, so "/models/pair" with "sub/dir" gives
  // "/models/pair/sub/dir".
  auto container = ModelContainer::make(makeContext(model, ModelConfiguration::directory("/models/pair", "sub/dir")));
  EXPECT_EQ(container->modelDirectory(), "/models/pair/sub/dir");
  auto hub = ModelContainer::make(makeContext(model, ModelConfiguration("org/model")));
  // A configuration that names a repository has no local directory to report, so asking for one
  // throws.
  EXPECT_THROW(hub->modelDirectory(), ModelConfiguration::DirectoryError);

  auto ids = container->encode("hi");
  EXPECT_EQ(container->decode(ids), "hi");
  // Two Linear layers of 8 x 64 float32.
  EXPECT_GE(container->memory().model, 2 * 8 * 64 * 4);
  EXPECT_TRUE(container->memory().components.empty());
}

// The same container is used for a text prompt, an image prompt whose component fails to load, and
// an image prompt that succeeds. The vision object must stay pending through the first two.
TEST(ModelContainer, GenerateLoadsTheVisionPartOnlyForImages) {
  std::map<std::string, tensor::Array> weights;
  addLinear(weights, "a");
  addLinear(weights, "b");
  addLinear(weights, "vision_tower.proj", 0.25f);
  auto dir = writeModelDirectory("container_generate", weights);
  auto model = std::make_shared<LinearPairModel>(true);
  AnyOnDemandComponent::Source source;
  source.urls = {(dir / "model.safetensors").string()};
  source.namespaces = {"vision_tower"};
  // Armed by hand because this model never goes through loadWeights. Its own tower and layers keep
  // their initial weights, and only the on-demand object reads the file.
  model->visionComponent->setSource(source);

  auto container = ModelContainer::make(makeContext(model));
  // Measuring unevaluated weights fails rather than reporting a partial figure.
  EXPECT_THROW(container->memory(), ModelMemoryError);
  model->evalParameters();
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 2;
  // Generation delivers its results through a stream, and reading until next() returns nothing
  // lets each run finish before the object's state is checked.
  auto drain = [](AsyncEventStream<Generation> stream) {
    while (stream.next()) {
    }
  };
  drain(container->generate(pellucor::testing::promptInput({1, 2}), parameters));
  EXPECT_TRUE(model->visionComponent->isPending());

  auto withImage = pellucor::testing::promptInput({1, 2});
  withImage.image = LMInput::ProcessedImage{tensor::zeros({1, 3, 2, 2}), std::nullopt, std::nullopt};
  // A failing component load fails generate before anything starts; the object stays pending.
  source.namespaces = {"vision_tower"};
  // The error comes from preparing the checkpoint, and it must be thrown by generate itself and
  // not arrive later through the stream.
  source.prepare = [](ModelCheckpoint) -> ModelCheckpoint { throw std::runtime_error("bad vision weights"); };
  model->visionComponent->setSource(source);
  EXPECT_THROW(container->generate(withImage, parameters), std::runtime_error);
  EXPECT_TRUE(model->visionComponent->isPending());

  // An empty prepare function means that the tensors are used as read. The object is still
  // pending, so it can be armed again and the next image prompt loads it.
  source.prepare = nullptr;
  model->visionComponent->setSource(source);
  drain(container->generate(withImage, parameters));
  EXPECT_TRUE(model->visionComponent->isLoaded());
  auto memory = container->memory();
  ASSERT_EQ(memory.components.size(), 1u);
  EXPECT_EQ(memory.components[0].kind, "vision");
  EXPECT_GE(memory.components[0].bytes, 8 * 64 * 4);
  // The total is the model's bytes plus those of the single loaded part, at least 2048 for its 8 x
  // 64 floats.
  EXPECT_EQ(memory.total(), memory.model + memory.components[0].bytes);
}

// Without a report of its own the model gets a plan worked out from the parameters passed in. A
// model that overrides cacheStatus has its answer returned untouched.
TEST(ModelContainer, CacheStatusPlansWithTheCallersParameters) {
  auto container = ModelContainer::make(makeContext(std::make_shared<pellucor::testing::FakeLanguageModel>()));
  auto plain = container->cacheStatus();
  EXPECT_EQ(plain.phase, KVCacheStatus::Phase::planned);
  // No cache settings were passed, so the plan has no requested configuration. Setting kvBits to 4
  // below is enough to make one appear.
  EXPECT_FALSE(plain.requestedConfiguration);
  EXPECT_EQ(plain.layers.size(), 1u);
  GenerateParameters quantized;
  quantized.kvBits = 4;
  EXPECT_TRUE(container->cacheStatus(quantized).requestedConfiguration);
  GenerateParameters refused;
  // An unknown scheme name must raise an error during planning instead of being ignored.
  refused.kvScheme = "no-such-scheme";
  EXPECT_ANY_THROW(container->cacheStatus(refused));

  // The model's own report is the one given, and it receives the parameters as they are.
  struct ReportingModel final : pellucor::testing::FakeLanguageModel {
    // The optional keeps three cases apart: empty if cacheStatus was never called, otherwise
    // whether parameters were passed. It is mutable because the override is const.
    mutable std::optional<bool> sawParameters;
    KVCacheStatus cacheStatus(const std::optional<GenerateParameters>& parameters) const override {
      sawParameters = parameters.has_value();
      // The realized phase and the count of 42 differ from the planned status seen above, so
      // finding them in the result shows that the model's own report came through.
      return KVCacheStatus(std::vector<KVCachePtr>{}, KVCachePlan::disabled(), KVCacheStatus::Phase::realized, 42);
    }
  };
  auto reporting = std::make_shared<ReportingModel>();
  auto own = ModelContainer::make(makeContext(reporting));
  auto report = own->cacheStatus();
  EXPECT_EQ(report.phase, KVCacheStatus::Phase::realized);
  EXPECT_EQ(report.processedTokenCount, 42);
  // An empty optional does not equal false, so this proves both that the model was asked and that
  // the container did not fill in default parameters.
  EXPECT_EQ(reporting->sawParameters, false);
}
