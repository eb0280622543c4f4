// A model id is resolved once, where a model is asked for: a library checkpoint in the hub cache
// or in a folder of its own, an SSD-streamed variant of one, a streamed variant's Tarnel pack, a
// folder or pack the user opened. The engine runtime asks the store that one question and hands
// the answer to the engine makers.

#include "App/LibraryModelStore.h"
#include "AppTestSupport.h"
#include "Engine/EngineRuntime.h"
#include "Models/StreamedModelInstaller.h"
#include "Models/StreamedMoEInstall.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace brindle;
using brindle::testing::ScriptedEngine;
using brindle::testing::TestScheduler;
namespace fs = std::filesystem;

namespace {

// SetUp puts files on disk for each id here except missingModel, which stays a known id with
// nothing behind it. plainModel and streamedVariant share one folder.
const std::string hubModel = "mlx-community/Qwen3-4B-4bit";
const std::string plainModel = "mlx-community/Dazovoz-2-Mini-4bit";
const std::string streamedVariant = "mlx-streamed/dazovoz-2-mini-4bit";
const std::string qwenPack = "streamed-moe/qwen3.6-35b-a3b-4bit";
const std::string gemmaPack = "streamed-moe/gemma-4-26b-a4b-it-4bit";
const std::string missingModel = "mlx-community/Qwen3-0.6B-4bit";

// Creates the parent folders first, since an ofstream makes none. The stream is a temporary, so
// the bytes are flushed and the file closed when the statement ends.
void writeFile(const fs::path& p, const std::string& bytes = "{}") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Counts what the runtime asks besides `resolve`.
class CountingStore : public LibraryModelStore {
public:
    using LibraryModelStore::LibraryModelStore;
    // Mutable because the const lookups below count too. The counts run on from SetUp, so a test
    // sets them to zero before the call it measures.
    mutable int resolves = 0, questions = 0;
    // The qualified call runs the base version; a plain resolve(id) would call itself without end.
    // Virtual calls the base makes on this object still land in the overrides below, so a zero in
    // questions also covers what resolve asks on its way.
    std::optional<ResolvedModel> resolve(const std::string& id) override {
        ++resolves;
        return LibraryModelStore::resolve(id);
    }
    std::optional<CatalogModel> model(const std::string& id) const override {
        ++questions;
        return LibraryModelStore::model(id);
    }
    bool isAvailable(const std::string& id) const override {
        ++questions;
        return LibraryModelStore::isAvailable(id);
    }
    std::optional<std::string> unsupportedReason(const std::string& id) override {
        ++questions;
        return LibraryModelStore::unsupportedReason(id);
    }
    std::optional<fs::path> availableDirectory(const std::string& id) const override {
        ++questions;
        return LibraryModelStore::availableDirectory(id);
    }
    std::optional<std::string> streamedVariantSourceModelID(const std::string& id) const override {
        ++questions;
        return LibraryModelStore::streamedVariantSourceModelID(id);
    }
};

// Members are destroyed in reverse order, so the scheduler, declared before the stores, outlives
// them. The stores hold a pointer to it that owns nothing.
struct Resolution : ::testing::Test {
    fs::path root, hubSnapshot, plainFolder, qwenDirectory, gemmaDirectory, openedFolder, openedPack;
    TestScheduler scheduler;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<ModelStore> store;
    std::shared_ptr<DirectoryModelStore> opened;
    std::shared_ptr<CountingStore> library;

    void SetUp() override {
        // A folder per test name keeps one test from wiping another's files. Clearing it first
        // removes what an interrupted run left, which could make a missing model look present.
        root = fs::path(BRINDLE_BINARY_DIR) / "test-scratch" / "model-resolution" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        const fs::path models = root / "Models";
        // The hub cache layout: the slash of the id becomes two dashes, and a snapshot sits in a
        // folder named for its revision.
        hubSnapshot = models / "hub" / "models--mlx-community--Qwen3-4B-4bit" / "snapshots" / "0123abcd";
        plainFolder = models / "mlx-community" / "Dazovoz-2-Mini-4bit";
        for (const auto& dir : {hubSnapshot, plainFolder}) brindle::testing::writeModelFolder(dir);
        qwenDirectory = root / "picked" / "Qwen.tarnel";
        gemmaDirectory = root / "picked" / "Gemma.tarnel";
        writeFile(qwenDirectory / "manifest.json");
        writeFile(gemmaDirectory / "manifest.json");
        // The companion's path is asked of the installer, so the naming rule isn't repeated here.
        // Qwen gets no companion, and the first test expects none for it.
        writeFile(*StreamedModelInstaller::companionDirectory(gemmaDirectory) / "manifest.json");
        openedFolder = brindle::testing::writeModelFolder(root / "opened" / "tiny-model");
        openedPack = root / "opened" / "tiny.tarnel";
        writeFile(openedPack / "manifest.json");

        ModelStore::Environment env;
        env.modelsRoot = models;
        env.defaults = defaults;
        // The aliasing constructor with an empty owner: the pointer reaches the fixture's
        // scheduler but has no share in it, so releasing it deletes nothing.
        env.scheduler = std::shared_ptr<EngineScheduler>(std::shared_ptr<void>(), &scheduler);
        env.trashDirectory = root / "Trash";
        env.hubEndpoint = "http://127.0.0.1:9"; // nothing listens
        // Stands in for the download: it writes a model folder at the destination before
        // returning, so files are there as soon as the handler is done.
        env.mlxDownloadHandler = [](const std::string&, const std::optional<std::string>&, const fs::path& dest,
                                    const std::function<void(double)>&, std::stop_token) {
            brindle::testing::writeModelFolder(dest);
        };
        // An empty result accepts the folder, a string is the reason to refuse it. A manifest.json
        // is enough to pass here.
        env.streamedInstallValidator = [](const fs::path& dir, const StreamedMoEVariant&) -> std::optional<std::string> {
            if (fs::exists(dir / "manifest.json")) return std::nullopt;
            return std::string("Choose a completed .tarnel model directory.");
        };
        store = ModelStore::create(env);
        // A refused registration returns its reason. A fatal failure in SetUp skips the test body,
        // though TearDown still runs.
        ASSERT_EQ(store->registerStreamedModelDirectory(qwenPack, qwenDirectory), std::nullopt);
        ASSERT_EQ(store->registerStreamedModelDirectory(gemmaPack, gemmaDirectory), std::nullopt);
        store->enableAndDownloadMLXStreamedModel(streamedVariant); // its source is on disk already
        opened = std::make_shared<DirectoryModelStore>(std::vector<fs::path>{openedFolder, openedPack});
        library = std::make_shared<CountingStore>(store, opened);
        // Runs the work queued by the setup now, so it can't mix with what a test counts.
        scheduler.drain();
    }
    void TearDown() override {
        // The library was built on the store, so it goes first. The drain comes last, to run what
        // is still queued while the scheduler exists.
        library.reset();
        store.reset();
        scheduler.drain();
    }
};

} // namespace

TEST_F(Resolution, EachKindOfIdResolvesToItsFilesAndAnUnknownOneToNothing) {
    using K = ResolvedModel::Kind;
    struct Case {
        std::string id;
        K kind;
        // Empty for an id that is known but has no files; the loop derives the expected
        // isAvailable from it.
        std::optional<fs::path> location;
        bool opened = false;
        std::optional<std::string> source = std::nullopt;
        // Needed beside kind, because an opened pack is a tarnelPack too but has no catalog
        // variant.
        bool catalogPack = false;
    } cases[] = {
        {hubModel, K::hubSnapshot, hubSnapshot},
        {plainModel, K::plainFolder, plainFolder},
        {streamedVariant, K::plainFolder, plainFolder, false, plainModel},
        {qwenPack, K::tarnelPack, fs::weakly_canonical(qwenDirectory), false, std::nullopt, true},
        {missingModel, K::hubSnapshot, std::nullopt},
        {"local/tiny-model", K::plainFolder, fs::weakly_canonical(openedFolder), true},
        {"local/tiny.tarnel", K::tarnelPack, fs::weakly_canonical(openedPack), true},
    };
    for (const auto& c : cases) {
        auto resolved = library->resolve(c.id);
        // A known id without files still resolves: missingModel gives a hubSnapshot with no
        // location and isAvailable false. An empty result means the id itself is unknown.
        ASSERT_TRUE(resolved) << c.id;
        EXPECT_EQ(resolved->id(), c.id);
        EXPECT_EQ(resolved->kind, c.kind) << c.id;
        EXPECT_EQ(resolved->location, c.location) << c.id;
        EXPECT_EQ(resolved->isAvailable, c.location.has_value()) << c.id;
        EXPECT_EQ(resolved->openedFolder, c.opened) << c.id;
        EXPECT_EQ(resolved->sourceModelID, c.source) << c.id;
        // Compares pointers, so it must be the catalog's own entry. The mlx-streamed row expects
        // null, as it is a plain folder told apart by its source id.
        EXPECT_EQ(resolved->streamedVariant, c.catalogPack ? StreamedMoEInstall::variant(c.id) : nullptr) << c.id;
        EXPECT_EQ(resolved->unsupportedReason, std::nullopt) << c.id;
        EXPECT_FALSE(resolved->visionCompanion) << c.id;
        // The same entry as the catalog lookup shows.
        EXPECT_EQ(resolved->model, library->model(c.id)) << c.id;
    }
    // A Gemma 4 pack with its vision companion beside it reads images.
    auto gemma = library->resolve(gemmaPack);
    ASSERT_TRUE(gemma);
    // The companion is derived from the canonical pack path, the form in which the store reports
    // locations of packs.
    EXPECT_EQ(gemma->visionCompanion, StreamedModelInstaller::companionDirectory(fs::weakly_canonical(gemmaDirectory)));
    EXPECT_TRUE(gemma->model.supportsVision);

    EXPECT_FALSE(library->resolve("org/unknown"));
    // Once removed from the opened list, the id is as unknown as one that never existed.
    ASSERT_TRUE(opened->remove("local/tiny-model"));
    EXPECT_FALSE(library->resolve("local/tiny-model"));
}

TEST_F(Resolution, TheRuntimeAsksTheStoreOnceAndTheEngineGetsTheAnswer) {
    // Declared before the runtime, so it outlives the makers that write to it by reference.
    std::vector<ResolvedModel> made;
    EngineRuntime::EngineMakers makers;
    makers.inMemory = [&](const ResolvedModel& m, std::optional<StreamedMoERuntimeSettings>) {
        made.push_back(m);
        return std::make_shared<ScriptedEngine>(m.id());
    };
    makers.streamed = [&](const ResolvedModel& m, const fs::path&, const StreamedMoERuntimeSettings&) {
        made.push_back(m);
        return std::make_shared<ScriptedEngine>(m.id());
    };
    EngineRuntime runtime(library, *defaults, scheduler, makers);
    // Turns the callback into a plain call by pumping the scheduler until it has fired. Returns
    // the error's text, or nothing on success; done is set first so that both outcomes end the
    // wait.
    auto ask = [&](const std::string& id) {
        std::optional<std::string> failure;
        bool done = false;
        runtime.engine(id, [&](EngineRuntime::EnginePtr engine, std::exception_ptr error) {
            done = true;
            if (!error) {
                EXPECT_EQ(engine->id(), id);
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        EXPECT_TRUE(scheduler.pumpUntil([&] { return done; })) << id;
        return failure;
    };

    // The literal is wrapped in std::string because all pairs in the list must deduce to the same
    // type.
    for (const auto& [id, location] : {std::pair{hubModel, hubSnapshot}, std::pair{qwenPack, fs::weakly_canonical(qwenDirectory)},
                                       std::pair{std::string("local/tiny-model"), fs::weakly_canonical(openedFolder)},
                                       std::pair{streamedVariant, plainFolder}}) {
        library->resolves = library->questions = 0;
        made.clear();
        EXPECT_EQ(ask(id), std::nullopt);
        EXPECT_EQ(library->resolves, 1) << id;
        EXPECT_EQ(library->questions, 0) << id;
        ASSERT_EQ(made.size(), 1u) << id;
        EXPECT_EQ(made[0].location, location) << id;
    }
    // A model downloaded first is resolved again where its files landed.
    library->resolves = 0;
    made.clear();
    EXPECT_EQ(ask(missingModel), std::nullopt);
    // The first resolve finds no location, the second follows the download. The kind moves from
    // hubSnapshot to plainFolder, and the slash in the id gives two folder levels under Models.
    EXPECT_EQ(library->resolves, 2);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].location, root / "Models" / missingModel);
    EXPECT_EQ(made[0].kind, ResolvedModel::Kind::plainFolder);

    // The slot keeps the resolution: removing the variant's source ejects it without asking.
    ASSERT_EQ(ask(streamedVariant), std::nullopt);
    library->questions = 0;
    // The deleted id is the source's, not the one the slot was asked for, so only the kept
    // sourceModelID links the two.
    runtime.modelDeleted(plainModel);
    EXPECT_EQ(runtime.state().kind, EngineRuntime::EngineState::Kind::empty);
    EXPECT_EQ(library->questions, 0);

    EXPECT_EQ(ask("org/unknown"), "Unknown model: org/unknown");
    ASSERT_TRUE(opened->remove("local/tiny-model"));
    // This id was loaded earlier in the test; that must not keep it answerable after its removal.
    EXPECT_EQ(ask("local/tiny-model"), "Unknown model: local/tiny-model");
}
