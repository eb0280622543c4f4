/*
 * Follows a model load from configuration to finished context: resolving directories, downloading,
 * building through a factory, reporting progress, and choosing among registered factories. The
 * fakes record what they are asked for, so the tests can check patterns, revisions, tokenizer
 * directories and the number of attempts without a network. PairFactory does a real load of a
 * small checkpoint, which lets true weight errors and byte counts pass through the same path. The
 * last test changes process-wide registrations, so it clears them both before and after its work.
 */
#include "FakeTokenizer.h"
#include "LoadFakeModel.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/LoadWeights.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Loading/ModelFactoryRegistry.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace pellucor;
using namespace loadfixtures;

namespace {

struct Call {
  std::string id;
  std::optional<std::string> revision;
  std::vector<std::string> matching;
};

// Serves every repository from one local directory and records the calls.
class RecordingDownloader : public Downloader {
public:
  explicit RecordingDownloader(std::string root) : root(std::move(root)) {}
  // Records the request first, so calls that go on to fail are still counted. It then reports
  // progress exactly once, which lets the tests count downloads by their progress reports, and
  // returns the fixed root whatever repository was asked for.
  std::string download(const std::string& id, const std::optional<std::string>& revision,
                       const std::vector<std::string>& matching, bool, const ProgressHandler& progressHandler) override {
    calls.push_back({id, revision, matching});
    // Makes an empty handler an error, so the load tests also prove that callers always pass
    // something callable, even when the user gave no handler.
    if (!progressHandler) throw std::logic_error("no handler");
    progressHandler(Progress{10, 10});
    if (fail) throw std::runtime_error("offline");
    return root;
  }
  std::string root;
  std::vector<Call> calls;
  bool fail = false;
};

class FakeTokenizerLoader : public TokenizerLoader {
public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path& directory) const override {
    // load is const in the interface, so the record is kept in a mutable member. The tests read
    // its last entry to see which directory the tokenizer was taken from.
    directories.push_back(directory.string());
    return pellucor::testing::FakeTokenizer::withBytes();
  }
  mutable std::vector<std::string> directories;
};

// Builds the pair model from a directory: config.json must hold "model_type": "pair".
class PairFactory : public GenericModelFactory {
public:
  const AbstractModelRegistry& modelRegistry() const override { return registry; }
  // Reads the config, checks the model type, loads the weights and only then the tokenizer. Any
  // step may throw, and the context is built last, so a failed load never yields a half-filled
  // one.
  ModelContext _load(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader) override {
    // Counted before anything can fail, so the number means attempts and not successes. The
    // registry test relies on this to see which factory was tried.
    ++loads;
    auto path = std::filesystem::path(configuration.modelDirectory) / "config.json";
    std::ifstream in(path);
    if (!in) throw ModelFactoryError::configurationFileError("config.json", configuration.name, "No such file");
    nlohmann::json json;
    try {
      json = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
      throw ModelFactoryError::configurationDecodingError("config.json", configuration.name, e);
    }
    // The type is checked before any weights are read, so a factory that does not fit gives up
    // early with an error that names the type found in the file.
    if (json.value("model_type", "") != modelType) throw ModelFactoryError::unsupportedModelType(json.value("model_type", ""));
    auto model = std::make_shared<LinearPairModel>();
    // No progress handler is passed in this call, yet the download test expects weight progress,
    // so the handler has to reach loadWeights by another route.
    loadWeights(configuration.modelDirectory, *model);
    auto tokenizer = tokenizerLoader.load(configuration.tokenizerDirectory);
    // The context gets a plain directory configuration for the resolved path, so the repository id
    // of the request is not carried into it.
    auto c = ModelConfiguration::directory(configuration.modelDirectory);
    return ModelContext(c, model, nullptr, tokenizer);
  }
  AbstractModelRegistry registry;
  // Tests change this to make the factory reject the directory: with "vision" here and "pair" in
  // config.json, the load throws unsupportedModelType.
  std::string modelType = "pair";
  int loads = 0;
};

std::filesystem::path pairDirectory(const std::string& name) {
  std::map<std::string, tensor::Array> weights;
  addLinear(weights, "a");
  addLinear(weights, "b");
  return writeModelDirectory(name, weights);
}

} // namespace

// Resolving turns a configuration into a model directory and a tokenizer directory and downloads
// only what is not local. The root is a made-up path, which works because resolve just joins paths
// onto what the downloader returns.
TEST(ModelFactory, ResolveDownloadsWhatTheConfigurationNames) {
  RecordingDownloader downloader("/hub/snap");
  // A directory configuration without tokenizer source touches no downloader.
  auto local = resolve(ModelConfiguration::directory("/models/m"), downloader, false, {});
  EXPECT_TRUE(downloader.calls.empty());
  EXPECT_EQ(local.modelDirectory, "/models/m");
  // With no tokenizer source named, the tokenizer is taken from the model directory.
  EXPECT_EQ(local.tokenizerDirectory, "/models/m");

  // A repository with a subdirectory asks for the prefixed patterns, in order.
  std::vector<Progress> seen;
  auto hub = resolve(ModelConfiguration("org/m", "main", "a/b"), downloader, false, [&](const Progress& p) { seen.push_back(p); });
  ASSERT_EQ(downloader.calls.size(), 1u);
  EXPECT_EQ(downloader.calls[0].matching, (std::vector<std::string>{"a/b/*.safetensors", "a/b/*.json", "a/b/*.jinja"}));
  EXPECT_EQ(hub.modelDirectory, "/hub/snap/a/b");
  EXPECT_EQ(hub.tokenizerDirectory, "/hub/snap/a/b");
  // The downloader reports once per call, so one entry means that the caller's handler was passed
  // on for the model download.
  EXPECT_EQ(seen.size(), 1u);

  // A directory configuration with a repository tokenizer downloads the tokenizer only, and its
  // progress is not reported.
  downloader.calls.clear();
  seen.clear();
  auto tokenized = resolve(ModelConfiguration::directory("/models/m", "sub", TokenizerRepository{"org/tok", std::nullopt}),
                           downloader, false, [&](const Progress& p) { seen.push_back(p); });
  ASSERT_EQ(downloader.calls.size(), 1u);
  EXPECT_EQ(downloader.calls[0].id, "org/tok");
  EXPECT_EQ(downloader.calls[0].matching, tokenizerDownloadPatterns);
  EXPECT_EQ(tokenized.modelDirectory, "/models/m/sub");
  // The "sub" part belongs to the model and is not applied to the tokenizer repository, so the
  // result is "/hub/snap" and not "/hub/snap/sub".
  EXPECT_EQ(tokenized.tokenizerDirectory, "/hub/snap");
  EXPECT_TRUE(seen.empty());

  // A local tokenizer directory is taken as it is, without the model subdirectory.
  downloader.calls.clear();
  auto mixed = resolve(ModelConfiguration("org/m", "main", "sub", LocalDirectory{"/tok"}), downloader, false, {});
  // One call, for the model repository only. The tokenizer directory is already local and needs no
  // download.
  EXPECT_EQ(downloader.calls.size(), 1u);
  EXPECT_EQ(mixed.tokenizerDirectory, "/tok");

  // An invalid subdirectory fails before anything is downloaded.
  downloader.calls.clear();
  // The path goes into "a", back out, and then one level above the root, so it would leave the
  // model directory. It has to be refused before the downloader is called.
  EXPECT_THROW(resolve(ModelConfiguration("org/m", "main", "a/../../etc"), downloader, false, {}),
               ModelConfiguration::DirectoryError);
  EXPECT_TRUE(downloader.calls.empty());
}

// Download progress and weight progress go to separate handlers. The test combines them in several
// ways and checks that neither kind leaks into the other's handler.
TEST(ModelFactory, LoadsThroughADownloaderWithSeparateProgressChannels) {
  auto dir = pairDirectory("factory_download");
  // The root is the real model directory, so after the pretended download the factory finds actual
  // files to load.
  RecordingDownloader downloader(dir.string());
  FakeTokenizerLoader tokenizers;
  PairFactory factory;
  std::vector<Progress> downloads, weights;
  // The first handler receives downloads and the second weights. The third is left empty, and the
  // load must cope with that.
  LoadProgressHandlers progress{[&](const Progress& p) { downloads.push_back(p); },
                                [&](const Progress& p) { weights.push_back(p); }, {}};
  auto first = factory.loadContainer(downloader, tokenizers, ModelConfiguration("org/pair"), false, progress);
  auto second = factory.loadContainer(downloader, tokenizers, ModelConfiguration("org/pair"), false, progress);
  // Equal configurations still give two containers with two models. Nothing is shared between
  // loads, so changing one model cannot affect the other.
  EXPECT_NE(first, second);
  EXPECT_NE(first->perform([](ModelContext& c) { return c.model.get(); }),
            second->perform([](ModelContext& c) { return c.model.get(); }));
  EXPECT_EQ(downloads.size(), 2u);
  ASSERT_FALSE(weights.empty());
  // The last report must be complete, and its total is the size of the safetensors file in bytes,
  // header included, not a number of tensors.
  EXPECT_EQ(weights.back().completedUnitCount, weights.back().totalUnitCount);
  EXPECT_EQ(weights.back().totalUnitCount, int64_t(std::filesystem::file_size(dir / "model.safetensors")));
  EXPECT_EQ(tokenizers.directories.back(), dir.string());

  // The handler-only form reports downloads and never weights; the downloader still gets a handler.
  weights.clear();
  // Passing an empty handler straight through would make RecordingDownloader throw logic_error, so
  // a normal return shows that the load put a callable one in its place.
  factory.load(downloader, tokenizers, ModelConfiguration("org/pair"), false, ProgressHandler{});
  EXPECT_TRUE(weights.empty());

  // With a weights handler only, the downloader still gets a handler (one that does nothing).
  weights.clear();
  downloads.clear();
  factory.load(downloader, tokenizers, ModelConfiguration("org/pair"), false,
               LoadProgressHandlers::forWeights([&](const Progress& p) { weights.push_back(p); }));
  EXPECT_FALSE(weights.empty());
  EXPECT_TRUE(downloads.empty());

  // A directory load involves no downloader.
  downloader.calls.clear();
  // Given a path instead of a downloader, the factory loads straight from the directory. The
  // cleared call list would show any request.
  auto context = factory.load(dir.string(), tokenizers);
  EXPECT_TRUE(downloader.calls.empty());
  EXPECT_NE(context.model, nullptr);
}

// Two kinds of failure: weights that do not fit the model, and a download that breaks off before
// the factory is reached.
TEST(ModelFactory, FailedLoadsPublishNoCompletionAndHandOutNoModel) {
  auto dir = pairDirectory("factory_failure");
  // Weights that do not fit: the load fails after reading, and no completed value is published.
  std::map<std::string, tensor::Array> bad;
  addLinear(bad, "a");
  // Replaces the good file with one that lacks "b" and leaves config.json alone, so the type check
  // passes and the error comes from the weights.
  tensor::saveSafetensors((dir / "model.safetensors").string(), bad, {});
  FakeTokenizerLoader tokenizers;
  PairFactory factory;
  std::vector<Progress> weights;
  EXPECT_THROW(factory.loadContainer(dir.string(), tokenizers, LoadProgressHandlers::forWeights([&](const Progress& p) {
                 weights.push_back(p);
               })),
               nn::ModuleError);
  // A report with completed equal to total would tell a listener that the model is ready. Partial
  // reports are allowed, and so is having none, in which case the loop checks nothing.
  for (const auto& p : weights) EXPECT_LT(p.completedUnitCount, p.totalUnitCount);

  RecordingDownloader downloader(dir.string());
  downloader.fail = true;
  EXPECT_THROW(factory.load(downloader, tokenizers, ModelConfiguration("org/pair"), false, LoadProgressHandlers{}),
               std::runtime_error);
  // Only the first attempt got as far as _load. The download error was thrown earlier, so the
  // count stays at one.
  EXPECT_EQ(factory.loads, 1);
}

// Fixes the exact wording of the error messages, and the way a decoding error is shortened to one
// line of detail.
TEST(ModelFactoryError, DescriptionsAndDecodingDetails) {
  EXPECT_STREQ(ModelFactoryError::configurationFileError("config.json", "m", "E").what(),
               "Error reading 'config.json' for model 'm': E");
  EXPECT_STREQ(ModelFactoryError::configurationDecodingError("config.json", "m", "Invalid JSON").what(),
               "Failed to parse config.json for model 'm': Invalid JSON");
  EXPECT_STREQ(ModelFactoryError::noModelFactoryAvailable().what(), "No model factory available via ModelFactoryRegistry");
  EXPECT_STREQ(ModelFactoryError::unsupportedProcessorType("x").what(), "Unsupported processor type: x");

  using K = DecodingError::Kind;
  struct Case {
    DecodingError error;
    std::string detail;
  };
  // Each row pairs an error with its expected text. Corrupted data with an empty path means that
  // the whole document is unreadable and gives "Invalid JSON", while the same kind with a path
  // names the place. A type mismatch keeps its empty path in quotes. The form with a field and a
  // reason prints both.
  const std::vector<Case> cases{
      {DecodingError(K::dataCorrupted, "", "not JSON"), "Invalid JSON"},
      {DecodingError(K::dataCorrupted, "a", "bad"), "Invalid data at 'a'"},
      {DecodingError(K::keyNotFound, "a.b", "missing"), "Missing field 'a.b'"},
      {DecodingError(K::keyNotFound, "c", "missing"), "Missing field 'c'"},
      {DecodingError(K::typeMismatch, "", "wrong"), "Type mismatch at ''"},
      {DecodingError(K::valueNotFound, "x.0", "null"), "Missing value at 'x.0'"},
      {DecodingError("hidden_size", "must be at least 1"), "hidden_size: must be at least 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelFactoryError::decodingDetail(c.error), c.detail);
  try {
    // A lone brace makes the JSON library throw its own parse error, which is not a DecodingError,
    // and it must shorten to the same text. ADD_FAILURE reports the case where parsing
    // unexpectedly succeeds.
    auto parsed = nlohmann::json::parse("{");
    ADD_FAILURE() << parsed.dump();
  } catch (const std::exception& e) {
    EXPECT_EQ(ModelFactoryError::decodingDetail(e), "Invalid JSON");
  }
}

// Checks the order in which factories are offered and the loop that tries them one after another
// until one succeeds. The steps depend on each other, because the load counters and model types
// carry over from one to the next.
TEST(ModelFactoryRegistry, TrampolinesAndTheTrialLoop) {
  auto dir = pairDirectory("factory_registry");
  FakeTokenizerLoader tokenizers;
  // The named registrations are shared by the whole process, so leftovers from elsewhere would
  // break the check for an empty list.
  unregisterModelFactoryTrampoline(vlmTrampolineModelFactoryName);
  unregisterModelFactoryTrampoline(llmTrampolineModelFactoryName);
  ModelFactoryRegistry registry;
  EXPECT_TRUE(registry.modelFactories().empty());
  // With no library present the free functions fail without trying anything.
  EXPECT_THROW(
      {
        try {
          loadModel(dir.string(), tokenizers);
        } catch (const ModelFactoryError& e) {
          // The kind is checked inside the catch and the error is thrown again, so that the
          // surrounding EXPECT_THROW still sees its type.
          EXPECT_EQ(e.kind(), ModelFactoryError::Case::noModelFactoryAvailable);
          throw;
        }
      },
      ModelFactoryError);

  auto vlm = std::make_shared<PairFactory>();
  auto llm = std::make_shared<PairFactory>();
  registerModelFactoryTrampoline(llmTrampolineModelFactoryName, [llm] { return llm; });
  // The registry was created before this registration and still finds the factory, so it looks up
  // the named ones on each query.
  EXPECT_EQ(registry.modelFactories(), (std::vector<ModelFactoryPtr>{llm}));
  registerModelFactoryTrampoline(vlmTrampolineModelFactoryName, [vlm] { return vlm; });
  // A trampoline that returns no factory is passed over, so the list below has three entries and
  // not four.
  registry.addTrampoline([] { return ModelFactoryPtr(); });
  auto extra = std::make_shared<PairFactory>();
  registry.addTrampoline([extra] { return extra; });
  // The vision-language factory comes first although it was registered after the text one.
  // Factories added to the registry object follow the named ones.
  EXPECT_EQ(registry.modelFactories(), (std::vector<ModelFactoryPtr>{vlm, llm, extra}));

  // The vision-language factory is tried first; a model both can build is built by it.
  auto container = loadModelContainer(dir.string(), tokenizers);
  // The loop stops at the first success, so the text factory is not even called.
  EXPECT_EQ(vlm->loads, 1);
  EXPECT_EQ(llm->loads, 0);
  // It fails: the text factory gets its turn.
  vlm->modelType = "vision";
  // The vision-language factory now rejects "pair" before reading any weights, and its error is
  // dropped once the text factory succeeds.
  auto context = loadModel(dir.string(), tokenizers);
  EXPECT_EQ(llm->loads, 1);
  // Both fail: the last factory's error is the one reported.
  llm->modelType = "text";
  // The extra factory would accept "pair", but it was added only to the local registry object. The
  // free functions do not use that object, so this load fails.
  try {
    loadModel(dir.string(), tokenizers);
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_STREQ(e.what(), "Unsupported model type: pair");
    EXPECT_EQ(e.kind(), ModelFactoryError::Case::unsupportedModelType);
  }

  // The id form builds a plain hub configuration: tokenizer from the model directory.
  llm->modelType = "pair";
  RecordingDownloader downloader(dir.string());
  // The vision-language factory still rejects the type, so the text factory completes this load.
  // Its empty progress handler must again be replaced by a callable one.
  loadModel(downloader, tokenizers, "org/pair", "v1", false, ProgressHandler{});
  ASSERT_FALSE(downloader.calls.empty());
  // Looks at the last call, since more than one factory may have asked for a download. The
  // revision has to arrive unchanged.
  EXPECT_EQ(downloader.calls.back().revision, std::optional<std::string>("v1"));
  EXPECT_EQ(tokenizers.directories.back(), dir.string());

  // Leaves no registrations behind for other tests in the process, and drops the references to the
  // two factories that the lambdas hold.
  unregisterModelFactoryTrampoline(vlmTrampolineModelFactoryName);
  unregisterModelFactoryTrampoline(llmTrampolineModelFactoryName);
}
