// The model store on a scratch models folder: start-up, availability, downloads with tokens,
// imports, removal to the Trash and storage accounting. Main-thread hops go through a queue the
// test drains.
#include "Engine/ChatEngine.h"
#include "Models/CatalogModelJSON.h"
#include "Models/HubDownloader.h"
#include "Models/HubModelDownload.h"
#include "Models/ModelCatalog.h"
#include "Models/ModelStore.h"

#include "Hub/HubClient.h"
#include "Hub/HubError.h"

#include "LoopbackHub.h"
#include "SmallDisk.h"

#include <gtest/gtest.h>

#include <tuple>

#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

using namespace brindle;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Plays the store's main thread. Posted tasks wait in a queue and run on whichever thread calls
// runUntil or drain, which in these tests is the test's own thread. So what the store changes in
// its main-thread tasks changes while the test is inside one of those calls, while background work
// runs on real threads.
class QueueScheduler : public EngineScheduler {
public:
    // Called from worker threads as well as from the test. The task is stored under the lock and
    // not run here; the notify ends the short wait in runUntil early.
    void postToMain(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        cv_.notify_all();
    }
    // Each piece of work gets a thread of its own, detached, so two of them can overlap and
    // nothing in this class can wait for one to end. Tests learn of the end through a posted task
    // or through a flag that the work sets.
    void runInBackground(std::function<void()> work) override { std::thread(std::move(work)).detach(); }
    Clock::time_point now() const override { return Clock::now(); }
    // No timer exists in these tests: the interval and the callback are dropped, so nothing fires
    // on a schedule.
    std::unique_ptr<Timer> scheduleRepeating(std::chrono::seconds, std::function<void()>) override { return nullptr; }

    // Runs posted tasks until `done` holds (checked between tasks) or 10 s pass.
    bool runUntil(const std::function<bool()>& done) {
        // The deadline is compared only after a wait that found the queue empty. With nothing
        // posted that means one look every 5 ms, up to about 2000 of them, before false is
        // returned.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // `done` runs before any task, so a condition that already holds leaves the queue
        // untouched. It is called without the lock held, because the predicate of drain takes the
        // same mutex, and std::mutex cannot be locked twice by one thread.
        while (!done()) {
            std::function<void()> task;
            {
                // Short waits: `done` may also turn true on another thread without a posted task.
                std::unique_lock lock(mutex_);
                if (!cv_.wait_for(lock, 5ms, [&] { return !queue_.empty(); })) {
                    if (std::chrono::steady_clock::now() > deadline) return false;
                    continue;
                }
                // The task leaves the queue under the lock but runs after the lock is released,
                // because it may call postToMain itself, which needs the same mutex.
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
        return true;
    }
    // Stops at the first moment the queue is found empty. Work still running on another thread can
    // post afterwards, so a test that expects a late post waits for it with runUntil, or sleeps
    // briefly, before it drains.
    void drain() {
        runUntil([&] {
            std::lock_guard lock(mutex_);
            return queue_.empty();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// Gives each test a folder named after it, such as "scratch/models/Store.StorageAccounting". It is
// emptied at the start and not at the end, so the files of one run stay until the same test runs
// again. gtest knows the current test only while one is running, so this must be called from SetUp
// or a test body.
fs::path storeScratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path(BRINDLE_BINARY_DIR) / "scratch" / "models" / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Makes the missing parent folders and replaces a file that exists. The stream is a temporary,
// closed at the end of its statement, so the bytes can be read by path as soon as this returns.
void storeWriteFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A tiny model folder: "config.json" and one non-empty weight file.
void writeModel(const fs::path& dir, const std::string& config = R"({"model_type":"llama"})") {
    storeWriteFile(dir / "config.json", config);
    storeWriteFile(dir / "model.safetensors", "weights");
}

// Holds what outlives a single store: the scratch folder, the settings and the scheduler. A test
// that calls make() twice therefore gets what a relaunch would see, the same files on disk and the
// same stored settings under a new store.
struct Store : ::testing::Test {
    fs::path root;
    std::shared_ptr<QueueScheduler> scheduler = std::make_shared<QueueScheduler>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    // Filled by SetUp. Tests change it before they call make(), and call make() again when a later
    // step needs other handlers or folders.
    ModelStore::Environment env;
    void SetUp() override {
        root = storeScratch();
        env.modelsRoot = root / "Models";
        env.defaults = defaults;
        env.scheduler = scheduler;
        env.trashDirectory = root / "Trash";
        env.hubEndpoint = "http://127.0.0.1:9";  // nothing listens: tests that reach it fail fast
    }
    // The drain runs what start-up has already posted, so the first expectations see a settled
    // store. The first storage measurement can still arrive later, and the storage tests wait for
    // it with runUntil.
    std::shared_ptr<ModelStore> make() {
        auto store = ModelStore::create(env);
        scheduler->drain();
        return store;
    }
    // Imports against "https://hub.test" answered from `answers` (any other address is offline,
    // each one asked is noted), with downloads that write a small model.
    std::map<std::string, ModelStore::FetchResult> answers;
    std::vector<std::string> asked;
    // Call it before make(). The handler runs on a worker thread and touches `asked` and `answers`
    // without a lock: importInto waits for each import's answer before the test goes on to use
    // them, and the test that overlaps two imports puts a lock around this handler.
    void answerImports() {
        env.importFetchHandler = [this](const std::string& url, std::stop_token) {
            asked.push_back(url);
            auto it = answers.find(url);
            if (it == answers.end()) throw std::runtime_error("offline");
            return it->second;
        };
        env.mlxDownloadHandler = [](const std::string&, const std::optional<std::string>&, const fs::path& dest,
                                    const std::function<void(double)>&, std::stop_token) { writeModel(dest); };
        env.hubEndpoint = "https://hub.test";
    }
    // The import's answer: nothing when it was added, else the message.
    std::optional<std::string> importInto(ModelStore& store, const std::string& id) {
        // Two levels of optional keep two cases apart: the outer one is empty until the callback
        // runs, the inner one is empty when there is no message. On a timeout the outer one is
        // still empty and the caller gets "no answer", which cannot be taken for a success.
        std::optional<std::optional<std::string>> result;
        store.importModel(id, [&](std::optional<std::string> text) { result = text; });
        EXPECT_TRUE(scheduler->runUntil([&] { return result.has_value(); })) << id;
        return result.value_or(std::string("no answer"));
    }
};

} // namespace

// Start-up must repair the stored list and the stored set of enabled streamed ids, and must write
// the repaired list back, which is why both the store and the raw settings are checked.
TEST_F(Store, StartUpCleansStoredImportsAndStreamedIDs) {
    CatalogModel builtIn = ModelCatalog::modelsByID().at("mlx-community/Qwen3-4B-4bit");
    CatalogModel first = ModelCatalog::importedModel("me/one", false, std::nullopt);
    CatalogModel again = first;
    again.displayName = "second copy";
    // Three entries go in: a built-in model, an import and a second copy under the same id. Two
    // must come out, in memory and in the stored text alike. The display name tells the copies
    // apart: "one" belongs to the first, "second copy" to the other.
    defaults->setValue(ModelStore::customModelsKey, CatalogModelJSON::encodeList({builtIn, first, again}));
    // "nope" matches no streamed variant, so one of the two ids is left after start-up.
    defaults->setValue(ModelStore::enabledMLXStreamedKey, R"(["mlx-streamed/dazovoz-2-mini-4bit","nope"])");
    auto store = make();
    EXPECT_EQ(store->customModels().size(), 2u);
    EXPECT_EQ(store->model("me/one")->displayName, "one") << "the first of two equal ids answers";
    EXPECT_EQ(CatalogModelJSON::decodeList(*defaults->string(ModelStore::customModelsKey)).size(), 2u);
    EXPECT_EQ(store->enabledMLXStreamedModelIDs(), std::set<std::string>{"mlx-streamed/dazovoz-2-mini-4bit"});
    EXPECT_TRUE(fs::is_directory(env.modelsRoot / "hub"));

    // Text that cannot be read gives an empty list but is left in the settings as it was, so
    // start-up does not overwrite what it could not understand.
    defaults->setValue(ModelStore::customModelsKey, "not json");
    auto broken = make();
    EXPECT_TRUE(broken->customModels().empty());
    EXPECT_EQ(defaults->string(ModelStore::customModelsKey), "not json");
}

// Goes from the bottom up: the path rules of ModelDirectories first, then the weight test on
// folders, then the answers the store gives and remembers on top of them.
TEST_F(Store, DirectoriesAndAvailability) {
    // The models folder follows $HOME, like the settings and the history.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", "/tmp/someone-else", 1);
    // Read while HOME points elsewhere. The old value goes back right after, because the
    // environment belongs to the whole process and later tests run in it.
    EXPECT_EQ(ModelDirectories::defaultModelsRoot(), fs::path("/tmp/someone-else/Models"));
    ::setenv("HOME", home.c_str(), 1);

    ModelDirectories dirs{env.modelsRoot, {}};
    // A plain folder needs exactly two usable parts. "a" has one and "a/b/c" three, "a//b" and
    // "/a" have an empty part, and "../x" and "a/.." would climb out of the models folder.
    for (const char* bad : {"../x", "a/b/c", "a//b", "/a", "a/..", "a"}) EXPECT_FALSE(dirs.plainDirectory(bad)) << bad;
    EXPECT_EQ(dirs.plainDirectory("Org/Model"), env.modelsRoot / "Org" / "Model");
    // The hub cache's naming takes more than two parts, each "/" turning into "--", but still
    // refuses an empty one, as the trailing slash in the next line shows.
    EXPECT_EQ(dirs.hubRepoDirectory("a/b/c"), env.modelsRoot / "hub" / "models--a--b--c");
    EXPECT_FALSE(dirs.hubRepoDirectory("a/"));

    fs::path plain = env.modelsRoot / "Org" / "Model";
    storeWriteFile(plain / "config.json", R"({"model_type":"llama"})");
    storeWriteFile(plain / "model.safetensors", "");
    EXPECT_FALSE(ModelDirectories::directoryHasWeights(plain)) << "an empty weight file";
    // The plain folder holds only an empty weight file at this point, so the lookup has to fall
    // through to the snapshots.
    fs::path snapshots = env.modelsRoot / "hub" / "models--Org--Model" / "snapshots";
    writeModel(snapshots / "old");
    writeModel(snapshots / "new");
    // Both snapshots were written within moments of each other. Moving one back by an hour makes
    // "newest wins" depend on a clear difference and not on how finely the file system records
    // time.
    fs::last_write_time(snapshots / "old", fs::file_time_type::clock::now() - 1h);
    EXPECT_EQ(dirs.localMLXModelDirectory("Org/Model"), snapshots / "new");
    // One byte of weights makes the plain folder count, and it is then preferred to either
    // snapshot.
    storeWriteFile(plain / "model.safetensors", "w");
    EXPECT_EQ(dirs.localMLXModelDirectory("Org/Model"), plain);
    // The mere presence of the partial folder beside the plain one rules the plain one out,
    // although its own files are complete, and the lookup returns to the newer snapshot.
    fs::create_directories(ModelDirectories::partialSibling(plain));
    EXPECT_EQ(dirs.localMLXModelDirectory("Org/Model"), snapshots / "new") << "an unfinished download is not available";
    fs::remove(ModelDirectories::partialSibling(plain));

    fs::path sharded = root / "sharded";
    storeWriteFile(sharded / "config.json", "{}");
    storeWriteFile(sharded / "a.safetensors", "w");
    // The index names two shards and only "a.safetensors" exists, so the folder is incomplete even
    // though it holds a non-empty weight file. The link made below supplies the second one.
    storeWriteFile(sharded / "model.safetensors.index.json", R"({"weight_map":{"x":"a.safetensors","y":"b.safetensors"}})");
    EXPECT_FALSE(ModelDirectories::directoryHasWeights(sharded));
    storeWriteFile(root / "real.bin", "w");
    fs::create_symlink(root / "real.bin", sharded / "b.safetensors");
    EXPECT_TRUE(ModelDirectories::directoryHasWeights(sharded)) << "a link to a non-empty file counts";
    // An index that names no shard proves nothing about the weights, so the folder is refused
    // although both shard files are there.
    storeWriteFile(sharded / "model.safetensors.index.json", R"({"weight_map":{}})");
    EXPECT_FALSE(ModelDirectories::directoryHasWeights(sharded));
    storeWriteFile(sharded / "model.safetensors.index.json", R"({"weight_map":{"x":"../real.bin"}})");
    EXPECT_FALSE(ModelDirectories::directoryHasWeights(sharded)) << "shards outside the folder are refused";

    // The store is made after those files were laid down, so "Org/Model" can be found by it, while
    // "me/absent" does not exist yet.
    auto store = make();
    EXPECT_FALSE(store->isAvailable("me/absent"));
    // With no files there is no configuration to judge, so there is no reason to give. An empty
    // answer here does not mean that the model can run.
    EXPECT_FALSE(store->unsupportedReason("me/absent"));
    writeModel(env.modelsRoot / "me" / "absent", R"({"model_type":"Nope"})");
    EXPECT_FALSE(store->isAvailable("me/absent")) << "remembered until the caches are invalidated";
    EXPECT_FALSE(store->isAvailable("mlx-streamed/dazovoz-2-mini-4bit"));
    // This puts the files of the library model behind the streamed id on disk. The streamed id
    // still needs to be enabled as well, which nothing here has done.
    writeModel(env.modelsRoot / "mlx-community" / "Dazovoz-2-Mini-4bit");
    EXPECT_FALSE(store->isAvailable("mlx-streamed/dazovoz-2-mini-4bit")) << "disabled variant";
    EXPECT_TRUE(store->isUsableLocalSelection("Org/Model"));
    EXPECT_GE(store->localModelCount(), 1);
}

// An index nested millions of levels deep is refused as it is read, before its value tree is
// built: a 16 MB file of brackets made 600 MB of it, and the weight test runs while the model
// lists draw. Run under a memory limit that the tree would break.
TEST_F(Store, AnIndexNestedMillionsDeepIsRefusedWithoutBuildingIt) {
    const fs::path dir = root / "deep";
    storeWriteFile(dir / "config.json", "{}");
    storeWriteFile(dir / "a.safetensors", "w");
    // Eight million opening and as many closing brackets, one byte each, make the file about 16
    // MB. It is well-formed JSON, so it is the depth that has to be refused and not a syntax
    // error.
    storeWriteFile(dir / "model.safetensors.index.json",
                   R"({"weight_map":)" + std::string(8'000'000, '[') + std::string(8'000'000, ']') + "}");
    // Runs in the child process that EXPECT_EXIT makes, so the lowered limit ends with that
    // process and does not touch the other tests.
    auto testUnderLimit = [&] {
        long pages = 0;
        // The first number in statm is the size of the process's address space in pages. Times the
        // page size it is the space already in use, and the limit leaves 200 MiB (200 << 20 bytes)
        // on top of that: room for the 16 MB text but not for a tree of 600 MB.
        std::ifstream("/proc/self/statm") >> pages;
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(::getpagesize()) + (rlim_t(200) << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        // Exit code 0 stands for "refused". Accepting the folder gives 1, and running out of
        // memory ends the child in some other way, so both fail the expectation. _Exit leaves
        // without running exit handlers or static destructors in the child.
        std::_Exit(ModelDirectories::directoryHasWeights(dir) ? 1 : 0);
    };
    EXPECT_EXIT(testUnderLimit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Store, DownloadsCarryTokensAndPublishErrors) {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    // Holds each transfer until the test releases it or the store asks it to stop, so the test
    // decides what happens while a download is running.
    env.mlxDownloadHandler = [&](const std::string& repo, const std::optional<std::string>& subfolder, const fs::path& dest,
                                 const std::function<void(double)>& progress, std::stop_token stop) {
        {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            // A stop request does not wake this condition variable by itself. The cancelled
            // transfer notices it at the next notify, which comes when the second transfer starts
            // or when the test sets `release`.
            cv.wait(lock, [&] { return release || stop.stop_requested(); });
        }
        // Reported even by a transfer that was cancelled meanwhile, so that late progress, like
        // the late failure below it, reaches a store that has already moved on.
        progress(0.5);
        if (stop.stop_requested()) throw std::runtime_error("late failure of a cancelled transfer");
        if (repo == "me/bad") throw std::runtime_error("boom");
        EXPECT_EQ(subfolder, std::nullopt);
        writeModel(dest);
    };
    auto store = make();
    store->download("me/model");
    // Asking twice for a running download must start one transfer. Together with the one after the
    // cancel that makes the two counted in `started` at the end.
    store->download("me/model");
    EXPECT_TRUE(store->isDownloading("me/model"));
    {
        // Makes sure the first transfer is inside the handler before it is cancelled; otherwise
        // the cancel could come before there was anything to overtake.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return started == 1; });
    }
    // Cancel, then download again at once: the old transfer's failure never shows.
    store->cancelDownload("me/model");
    // The cancel shows at once, although the old transfer is still waiting in the handler and has
    // not ended.
    EXPECT_FALSE(store->isDownloading("me/model"));
    store->download("me/model");
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    // Here the id is downloading because of the second transfer. The drain that follows also runs
    // tasks that the first one has posted by then, and the missing error shows that its failure
    // was dropped.
    ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading("me/model"); }));
    scheduler->drain();
    EXPECT_EQ(started, 2);
    EXPECT_FALSE(store->downloadError("me/model"));
    EXPECT_TRUE(store->isAvailable("me/model"));

    // `release` is still true, so this transfer does not wait. Its failure is published twice, for
    // the model and as the store's last error, with the same prefix before the exception's text.
    store->download("me/bad");
    ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading("me/bad"); }));
    EXPECT_EQ(store->downloadError("me/bad"), "Download failed: boom");
    EXPECT_EQ(store->lastError(), "Download failed: boom");

    // The errors of the next two ids can be read right after the call, with no task run in
    // between: they are refused before any transfer starts.
    store->download("a/b/c");
    EXPECT_EQ(store->downloadError("a/b/c"), "Invalid model id: a/b/c");
    store->download("RecursiveSI/flint-int4");
    EXPECT_EQ(store->downloadError("RecursiveSI/flint-int4"), "Flint runs only as an SSD-streamed model in this build.");
    EXPECT_FALSE(store->isDownloading("mlx-streamed/dazovoz-2-mini-4bit"));
}

// A download cancelled or failed stays listed, across a relaunch too, until it is resumed,
// completes or is removed; a refusal does not, nor does a model that is on disk by then. An
// imported model without its files counts as a stopped download.
// A download the disk refuses says where and what to do, in the card's words, not as the
// library's "filesystem error: cannot create directories: Read-only file system [...]".
TEST_F(Store, ADownloadTheDiskRefusesSaysWhereAndWhatToDo) {
    const fs::path file = root / "in-the-way";
    storeWriteFile(file, "a file, not a folder");
    // The disk has 256 KiB. Making it read-only may not be possible on every machine; the result
    // is kept so that only this case is left out.
    brindletest::SmallDisk disk(root / "disk", 256 * 1024);
    const bool readOnly = disk.makeReadOnly();
    // `folder` is what the transfer tries to create and `said` the message expected for it. The
    // message names the place that is in the way: for "in-the-way/models--me--model/refs" that is
    // "in-the-way", the existing file, and not the whole path.
    struct Case {
        fs::path folder;
        std::string said;
    };
    // A folder name that is not UTF-8 (a Latin-1 name, as Linux allows) reaches the message as it
    // is, and the stopped download is still remembered.
    const fs::path latin1 = root / "caf\xe9";
    storeWriteFile(latin1, "a file, not a folder");
    std::vector<Case> cases = {
        {file / "models--me--model" / "refs",
         "Download failed: Couldn't save me/model in " + file.string() + ": a file is where a folder should be. Move that file away, then try again."},
        {latin1 / "models--me--model",
         "Download failed: Couldn't save me/model in " + latin1.string() + ": a file is where a folder should be. Move that file away, then try again."},
    };
    if (readOnly)
        cases.push_back({disk.folder() / "models--me--model" / "refs",
                         "Download failed: Couldn't save me/model in " + disk.folder().string() +
                             ": the disk is read-only. Make that folder writable, then try again."});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        // The folder is captured by value since the handler runs on a worker thread and should not
        // depend on the loop's variable. It calls create_directories itself, so the store receives
        // a real filesystem error with its path and code.
        env.mlxDownloadHandler = [folder = c.folder](const std::string&, const std::optional<std::string>&, const fs::path&,
                                                     const std::function<void(double)>&,
                                                     std::stop_token) { fs::create_directories(folder); };
        auto store = make();
        store->download("me/model");
        ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading("me/model"); }));
        EXPECT_EQ(store->downloadError("me/model"), c.said);
    }
    // Comes after the loop so that the other cases have been checked by then; the test is then
    // reported as skipped, with the reason.
    if (!readOnly) GTEST_SKIP() << "the read-only disk was not tried: " << disk.whyNot();
}

// Counts of a stopped download edited by hand in the settings stay within 0 and the total: a
// negative count read as an unsigned one (exabytes on the downloads card).
TEST_F(Store, AStoppedDownloadsHandEditedCountsStayWithinItsTotal) {
    // The three entries cover the three ways out of range: done -5 of 100 becomes 0 of 100, 500 of
    // 100 becomes 100 of 100, and 5 of -3 becomes 0 of 0, because the total is brought up to 0
    // first and then bounds the count.
    defaults->setValue(ModelStore::unfinishedDownloadsKey,
                       std::string(R"({"mlx-community/Qwen3-4B-4bit":{"fraction":0.5,"done":-5,"total":100},)") +
                           R"("mlx-community/Qwen3-0.6B-4bit":{"done":500,"total":100},)" +
                           R"("mlx-community/gemma-3-1b-it-4bit":{"done":5,"total":-3}})");
    auto store = make();
    using Entry = ModelStore::UnfinishedDownload;
    // The fields are the failure text, the fraction and the pair of done and total bytes. A
    // fraction missing from the stored text reads as 0. None of the models has files here, so all
    // three stay listed.
    EXPECT_EQ(store->unfinishedDownloads(), (std::map<std::string, Entry>{
                                                {"mlx-community/Qwen3-4B-4bit", {std::nullopt, 0.5, {0, 100}}},
                                                {"mlx-community/Qwen3-0.6B-4bit", {std::nullopt, 0, {100, 100}}},
                                                {"mlx-community/gemma-3-1b-it-4bit", {std::nullopt, 0, {0, 0}}}}));
}

// Four catalogue models play one part each, told apart by id in the handler: cancelled half way,
// failed, refused as unsupported, and already complete on disk. A fifth, imported without files,
// is listed from the start.
TEST_F(Store, AStoppedOrFailedDownloadStaysListedUntilResumedOrRemoved) {
    const std::string stopped = "mlx-community/Qwen3-4B-4bit", failed = "mlx-community/Qwen3-0.6B-4bit",
                      refused = "mlx-community/gemma-3-1b-it-4bit", finished = "mlx-community/Llama-3.2-3B-Instruct-4bit";
    // Atomic because the handler reads and sets them on worker threads while the test does the
    // same on its own.
    std::atomic<bool> succeed{false}, waiting{false};
    env.mlxDownloadHandler = [&](const std::string& repo, const std::optional<std::string>&, const fs::path& dest,
                                 const std::function<void(double)>& progress, std::stop_token stop) {
        if (repo == failed && !succeed) throw std::runtime_error("No space left on device");
        // The exception's type makes the difference: UnsupportedModelError is a refusal, which
        // resuming could not change, so it stays off the list, while the runtime_error above it
        // counts as a stopped download.
        if (repo == refused) throw UnsupportedModelError("Architecture \u201cx\u201d isn't supported.");
        if (repo == stopped && !succeed) {
            // Progress is reported before `waiting` is set, so once the test sees the flag the 0.4
            // has been handed over, and the drain before the cancel lets the store take it in.
            progress(0.4);
            waiting = true;
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            return;
        }
        writeModel(dest);
    };
    defaults->setValue(ModelStore::customModelsKey,
                       CatalogModelJSON::encodeList({ModelCatalog::importedModel("me/imported", false, std::nullopt)}));
    // What an earlier run left in the settings: one entry whose model has become complete on disk,
    // written just below, and one id that nothing knows. Start-up must drop both.
    defaults->setValue(ModelStore::unfinishedDownloadsKey, R"({")" + finished + R"(":{"failure":null},"nobody/knows":{}})");
    writeModel(env.modelsRoot / "mlx-community" / "Llama-3.2-3B-Instruct-4bit");
    auto store = make();
    using Entry = ModelStore::UnfinishedDownload;
    EXPECT_EQ(store->unfinishedDownloads(), (std::map<std::string, Entry>{{"me/imported", {}}}))
        << "finished elsewhere, or unknown: not listed";

    store->download(stopped);
    ASSERT_TRUE(scheduler->runUntil([&] { return waiting.load(); }));
    scheduler->drain();
    store->cancelDownload(stopped);
    EXPECT_FALSE(store->isDownloading(stopped));
    for (const auto& id : {failed, refused}) {
        store->download(id);
        ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading(id); }));
    }
    scheduler->drain();
    // The failed transfer reported no progress, so its fraction is 0. The imported model has
    // neither failure nor progress, which is the same entry as a download that never got going.
    const std::map<std::string, Entry> left{
        {stopped, {std::nullopt, 0.4, {}}}, {failed, {"Download failed: No space left on device", 0, {}}}, {"me/imported", {}}};
    EXPECT_EQ(store->unfinishedDownloads(), left);
    EXPECT_EQ(store->downloadError(refused), "Download failed: Architecture \u201cx\u201d isn't supported.") << "shown on its row only";

    // The first store goes before the second is made, as in a relaunch, so the second can know the
    // list only from the settings.
    store.reset();
    auto relaunched = make();
    EXPECT_EQ(relaunched->unfinishedDownloads(), left);

    // Resumed: off the list while it runs, and for good once the model is whole.
    succeed = true;
    relaunched->download(stopped);
    // Checked before any task is run: starting the download takes the entry off the list, not its
    // completion.
    EXPECT_FALSE(relaunched->unfinishedDownloads().count(stopped));
    ASSERT_TRUE(scheduler->runUntil([&] { return !relaunched->isDownloading(stopped); }));
    scheduler->drain();
    EXPECT_TRUE(relaunched->isAvailable(stopped));
    // There are no files to move for this model. Removing it still succeeds and takes it off the
    // list, and removing the import does the same for its own entry.
    EXPECT_EQ(relaunched->remove(failed), std::nullopt);
    EXPECT_EQ(relaunched->removeImported("me/imported"), std::nullopt);
    EXPECT_TRUE(relaunched->unfinishedDownloads().empty());
    relaunched.reset();
    // A third store reads the settings once more, which shows that the emptied list was stored and
    // not just cleared in memory.
    EXPECT_TRUE(make()->unfinishedDownloads().empty());
}

// downloadAndWait blocks its caller until the transfer ends, and the end passes through the main
// queue. It therefore has to be called from another thread while this one runs the tasks.
TEST_F(Store, DownloadAndWaitFromAnotherThread) {
    env.mlxDownloadHandler = [&](const std::string& repo, const std::optional<std::string>&, const fs::path& dest,
                                 const std::function<void(double)>&, std::stop_token) {
        if (repo == "me/bad") throw std::runtime_error("no route");
        writeModel(dest);
    };
    auto store = make();
    std::optional<std::string> failure;
    bool okDone = false;
    std::atomic<bool> finished{false};
    std::jthread waiter([&] {
        store->downloadAndWait("me/good");
        okDone = true;
        try {
            store->downloadAndWait("me/bad");
        } catch (const EngineError& e) {
            failure = e.what();
        }
        // Set last, after the plain variables have been written. The test reads those only after
        // it has seen this flag and joined the thread, so they need no lock.
        finished = true;
    });
    ASSERT_TRUE(scheduler->runUntil([&] { return finished.load(); }));
    waiter.join();
    EXPECT_TRUE(okDone);
    EXPECT_EQ(failure, "Download failed: no route");
}

TEST_F(Store, RealSnapshotDownloadThroughTheLoopbackHub) {
    skerrow::testing::LoopbackHub server;
    // One repository with two builds in subfolders. The files of "4bit" are there to show that a
    // download of "5bit" leaves them out.
    server.setRepository("LiquidAI/LFM2.5-2.6B-MLX", std::string(40, 'c'),
                         {{"5bit/config.json", {R"({"model_type":"lfm2"})", "", 0, false}},
                          {"5bit/model.safetensors", {std::string(5000, 'w'), "", 0, true}},
                          {"4bit/config.json", {"{}", "", 0, false}}});
    env.hubEndpoint = server.baseURL();
    auto store = make();
    // The part after "@" picks a subfolder of the repository. Its files land directly in the
    // model's plain folder, so "5bit/model.safetensors" arrives as
    // "LFM2.5-2.6B-MLX@5bit/model.safetensors".
    store->download("LiquidAI/LFM2.5-2.6B-MLX@5bit");
    ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading("LiquidAI/LFM2.5-2.6B-MLX@5bit"); }));
    scheduler->drain();
    EXPECT_FALSE(store->downloadError("LiquidAI/LFM2.5-2.6B-MLX@5bit"));
    fs::path dir = env.modelsRoot / "LiquidAI" / "LFM2.5-2.6B-MLX@5bit";
    EXPECT_TRUE(fs::exists(dir / "model.safetensors"));
    EXPECT_FALSE(fs::exists(dir / "4bit"));
    EXPECT_EQ(store->availableDirectory("LiquidAI/LFM2.5-2.6B-MLX@5bit"), dir);
    EXPECT_FALSE(store->unsupportedReason("LiquidAI/LFM2.5-2.6B-MLX@5bit"));

    // The runtime's downloader fills the hub cache.
    HubDownloader downloader(store->hubClient());
    // Unlike the store's own download above, this one keeps the repository's layout, so the
    // subfolder appears inside the snapshot. The pattern lets "5bit/config.json" through and
    // leaves the weights out.
    std::string snapshot = downloader.download("LiquidAI/LFM2.5-2.6B-MLX", std::nullopt, {"5bit/*.json"}, true, {});
    EXPECT_TRUE(fs::exists(fs::path(snapshot) / "5bit" / "config.json"));
    EXPECT_FALSE(fs::exists(fs::path(snapshot) / "5bit" / "model.safetensors"));
    try {
        downloader.download("noslash", std::nullopt, {}, false, {});
        FAIL();
    } catch (const HuggingFaceDownloaderError& e) {
        EXPECT_STREQ(e.what(), "Invalid Hugging Face repository ID: 'noslash'. Expected format 'namespace/name'.");
    }
}

// A whole repository goes into the hub cache as huggingface_hub lays it out; a model this build
// cannot run is refused from its configuration before any weights are asked for; models of the
// older cache under the models folder are still found and removed.
TEST_F(Store, DownloadsIntoTheHubCacheAndRefusesWhatCannotRunFirst) {
    skerrow::testing::LoopbackHub server;
    const std::string commit(40, 'd');
    const std::string weights(6000, 'w');
    server.setRepository("org/model", commit,
                         {{"config.json", {R"({"model_type":"llama"})", "", 0, false}},
                          {"model.safetensors", {weights, "", 0, true}},
                          {"tokenizer.json", {"{}", "", 0, false}},
                          {"README.md", {"# card", "", 0, false}},
                          {"onnx/model.onnx", {std::string(3000, 'o'), "", 0, true}}});
    hub::HubEnvironment hubEnv;
    hubEnv.endpoint = server.baseURL();
    // A cache outside the models folder, so that files found there can be told from those of the
    // older cache at "<models root>/hub".
    hubEnv.cacheDirectory = root / "hf" / "hub";
    env.hubEnvironment = hubEnv;
    auto store = make();
    std::vector<double> fractions;
    store->download("org/model");
    // runUntil checks this between tasks on the test's thread, the one on which the store's
    // main-thread tasks run, so the progress map can be read here without a lock. Each check adds
    // a sample, and equal neighbours are normal.
    ASSERT_TRUE(scheduler->runUntil([&] {
        if (auto it = store->downloadProgress().find("org/model"); it != store->downloadProgress().end())
            fractions.push_back(it->second);
        return !store->isDownloading("org/model");
    }));
    scheduler->drain();
    EXPECT_EQ(store->downloadError("org/model"), std::nullopt);
    const fs::path repo = hubEnv.cacheDirectory / "models--org--model";
    const fs::path snapshot = repo / "snapshots" / commit;
    EXPECT_EQ(store->availableDirectory("org/model"), snapshot);
    EXPECT_TRUE(fs::is_symlink(snapshot / "model.safetensors"));
    // The link is relative and resolves from the snapshot folder: "snapshots/<commit>" up two
    // levels is the repository folder, and the blob there is named by the SHA-256 of its content.
    EXPECT_EQ(fs::read_symlink(snapshot / "model.safetensors"),
              fs::path("../../blobs") / skerrow::testing::LoopbackHub::sha256Hex(weights));
    // Both were offered by the repository and neither is needed to run the model, so the download
    // must have chosen its files.
    EXPECT_FALSE(fs::exists(snapshot / "README.md"));
    EXPECT_FALSE(fs::exists(snapshot / "onnx"));
    EXPECT_FALSE(fs::exists(env.modelsRoot / "org" / "model")) << "no plain folder";
    // Progress may stand still but must not go back. The loop starts at 1 because each sample is
    // compared with the one before it.
    for (size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]);

    server.setRepository("org/future", commit,
                         {{"config.json", {R"({"model_type":"deepseek_v9"})", "", 0, false}},
                          {"model.safetensors", {weights, "", 0, true}}});
    // Forgets the requests of the first download, so that the check below looks only at what was
    // asked for "org/future".
    server.clearRequests();
    store->download("org/future");
    ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading("org/future"); }));
    scheduler->drain();
    EXPECT_EQ(store->downloadError("org/future"), "Download failed: Architecture \u201cdeepseek_v9\u201d isn't supported.");
    for (const auto& r : server.requests())
        EXPECT_EQ(r.path.find("model.safetensors"), std::string::npos) << "asked for " << r.path;
    EXPECT_FALSE(store->isAvailable("org/future"));
    // The configuration had to be fetched before it could be judged. The refusal then has to take
    // back what that left in the cache, its folder of locks included.
    EXPECT_FALSE(fs::exists(hubEnv.cacheDirectory / "models--org--future")) << "no snapshot of only config.json stays";
    EXPECT_FALSE(fs::exists(hubEnv.cacheDirectory / ".locks" / "models--org--future"));
    // Lock files another program left for a repository the cache no longer holds stay where they
    // are; only the lock this attempt made goes with the refusal.
    const fs::path otherLocks = hubEnv.cacheDirectory / ".locks" / "models--org--later";
    // An empty lock file in a folder that the download is about to use too. It makes the clean-up
    // tell its own lock from one that was there before.
    storeWriteFile(otherLocks / "theirs.lock", "");
    server.setRepository("org/later", commit, {{"config.json", {R"({"model_type":"deepseek_v9"})", "", 0, false}}});
    store->download("org/later");
    ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading("org/later"); }));
    scheduler->drain();
    EXPECT_TRUE(store->downloadError("org/later"));
    EXPECT_TRUE(fs::exists(otherLocks / "theirs.lock"));
    // One entry is left, the file written above, so the lock of this attempt is gone while its
    // folder stays.
    EXPECT_EQ(std::distance(fs::directory_iterator(otherLocks), fs::directory_iterator()), 1);

    // The older cache "<models root>/hub" is still read, and removal takes both copies.
    writeModel(env.modelsRoot / "hub" / "models--old--one" / "snapshots" / "abc");
    EXPECT_EQ(store->availableDirectory("old/one"), env.modelsRoot / "hub" / "models--old--one" / "snapshots" / "abc");
    // Now each cache holds a copy under the same id. Removing one and leaving the other would keep
    // the model available.
    writeModel(hubEnv.cacheDirectory / "models--old--one" / "snapshots" / "def");
    EXPECT_EQ(store->remove("old/one"), std::nullopt);
    EXPECT_FALSE(fs::exists(env.modelsRoot / "hub" / "models--old--one"));
    EXPECT_FALSE(fs::exists(hubEnv.cacheDirectory / "models--old--one"));
    EXPECT_FALSE(store->isAvailable("old/one"));
}

// The import sheet takes every architecture the runtime builds, DeepSeek-V2 and Mellum among them.
TEST_F(Store, ImportsAcceptTheArchitecturesTheRuntimeBuilds) {
    answerImports();
    auto store = make();
    // The third value is the answer expected from the import: nothing when it is accepted, the
    // message when it is refused. The unknown type at the end shows that the check is still made.
    for (const auto& [repo, type, answer] :
         {std::tuple<std::string, std::string, std::optional<std::string>>{"me/deepseek", "deepseek_v2", std::nullopt},
          {"me/mellum", "mellum", std::nullopt},
          {"me/future", "deepseek_v9", "Architecture \u201cdeepseek_v9\u201d isn't supported."}}) {
        // An import asks the hub two things, the repository's entry and then its configuration, so
        // an accepted repository needs both answers here.
        answers["https://hub.test/api/models/" + repo] = {200, "{}"};
        answers["https://hub.test/" + repo + "/raw/main/config.json"] = {200, R"({"model_type":")" + type + R"("})"};
        EXPECT_EQ(importInto(*store, repo), answer) << repo;
    }
    EXPECT_EQ(store->customModels().size(), 2u);
    // An accepted import goes on to download the model. Waiting for both downloads keeps that work
    // from running on past the end of the test.
    for (const char* repo : {"me/deepseek", "me/mellum"}) EXPECT_TRUE(scheduler->runUntil([&] { return !store->isDownloading(repo); }));
}

TEST_F(Store, ImportsValidateFetchAndAppend) {
    answerImports();
    auto store = make();
    // Shortens the calls below. Each one returns after the import has answered, so what the next
    // lines change in `answers` cannot meet a request still being answered.
    auto import = [&](const std::string& id) { return importInto(*store, id); };
    const std::string invalid = "Enter a repo id like ModelAuthor/ModelName.";
    // White space inside, a "+", a third part, an empty owner, a name of dots and an empty text
    // are all refused by the form of the id alone.
    for (const char* bad : {"a b/c", "a+b/c", "a/b/c", "/name", "owner/..", ""}) EXPECT_EQ(import(bad), invalid) << bad;
    // The comparison with the known models ignores case: this is a built-in model spelled with
    // other capitals.
    EXPECT_EQ(import("MLX-COMMUNITY/qwen3-4b-4bit"), "This model is already in the list.");
    // None of the refusals so far has asked the hub anything.
    EXPECT_TRUE(asked.empty());

    // No answer is set for this repository, so the handler throws "offline" and the exception's
    // text ends up in the message.
    EXPECT_EQ(import("me/gone"), "Could not reach Hugging Face: offline");
    // What the hub answered, said as it is: a server error or a network's sign-in page was
    // "Repository not found on Hugging Face." before, as if the name were wrong.
    for (const auto& [status, body, said] : {
             // The status alone does not decide. The last case is a 200 whose body is a web page
             // and must not be taken for the hub's answer, and a 401 reads like a 404, while a 403
             // names the model and says how to get access.
             std::tuple<int, std::string, std::string>{404, "", "Repository not found on Hugging Face."},
             {401, "", "Repository not found on Hugging Face."},
             {403, "", "Hugging Face refused access to me/gone (HTTP 403): the model is gated, private or withdrawn. "
                       "Choose another model, or set HF_TOKEN to a token that has access."},
             {500, "Internal Error", "Hugging Face could not answer for me/gone (HTTP 500). Try again later."},
             {429, "", "Hugging Face is limiting requests (HTTP 429). Try again in a few minutes."},
             {200, "\n<!DOCTYPE html><html><body>Sign in to the Wi-Fi</body></html>",
              "A web page came instead of Hugging Face's answer for me/gone: a sign-in page of this network, or a "
              "proxy, may be in the way. Open a web page in a browser to check, then try again."},
         }) {
        // All cases use the same repository, each replacing the answer of the one before. That
        // works because a refused import leaves nothing behind that would block the next attempt.
        answers["https://hub.test/api/models/me/gone"] = {status, body};
        EXPECT_EQ(import("me/gone"), said) << status;
    }
    answers["https://hub.test/api/models/me/noconf"] = {200, "{}"};
    answers["https://hub.test/me/noconf/raw/main/config.json"] = {404, ""};
    EXPECT_EQ(import("me/noconf"), "Repository has no readable config.json \u2014 it doesn't look like a model checkpoint.");
    answers["https://hub.test/api/models/me/torch"] = {200, "{}"};
    // The type is one that can run; it is the quantization method that rules the repository out,
    // and the message repeats it.
    answers["https://hub.test/me/torch/raw/main/config.json"] = {200, R"({"model_type":"llama","quantization_config":{"quant_method":"awq"}})"};
    EXPECT_EQ(import("me/torch"), "This is a PyTorch awq build, which Brindle can't run. Look for a 4-bit or 8-bit safetensors version of this model.");
    // A mirror that serves files only through "resolve" is read there.
    answers["https://hub.test/api/models/me/mirror"] = {200, "{}"};
    answers["https://hub.test/me/mirror/raw/main/config.json"] = {403, "Container policy allows only some models"};
    // The same configuration as the refused repository above. Getting that refusal again proves
    // that the file was read through this address after "raw" had answered 403.
    answers["https://hub.test/me/mirror/resolve/main/config.json"] = answers["https://hub.test/me/torch/raw/main/config.json"];
    EXPECT_EQ(import("me/mirror"), "This is a PyTorch awq build, which Brindle can't run. Look for a 4-bit or 8-bit safetensors version of this model.");
    EXPECT_TRUE(store->customModels().empty());

    answers["https://hub.test/api/models/me/vl"] = {200, "{}"};
    answers["https://hub.test/me/vl/raw/main/config.json"] = {200, R"({"model_type":"qwen2_5_vl","max_position_embeddings":65536})"};
    // Pasted ids keep stray white space of any kind at their ends: no-break, line break, ideographic.
    EXPECT_EQ(import("\u00a0 me/vl\n\u3000"), std::nullopt);
    ASSERT_EQ(store->customModels().size(), 1u);
    // A reference into the store's list, so it may be used only until the list changes. The
    // imports between here and the removal add nothing.
    const CatalogModel& added = store->customModels()[0];
    EXPECT_EQ(added.id, "me/vl");
    // Both values come from the fetched configuration: vision from the model type, the context
    // length of 65536 from max_position_embeddings.
    EXPECT_TRUE(added.supportsVision);
    EXPECT_EQ(added.ctxTokens, 65536);
    EXPECT_EQ(CatalogModelJSON::decodeList(*defaults->string(ModelStore::customModelsKey)).size(), 1u);
    EXPECT_TRUE(store->isDownloading("me/vl"));
    EXPECT_EQ(import("ME/VL"), "This model is already in the list.");
    ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading("me/vl"); }));

    // A cancelled import adds nothing and the id can be imported again.
    std::optional<std::optional<std::string>> result;
    // A cancelled import still calls back, with no message, although its request would have failed
    // as offline. So an empty answer alone does not mean that a model was added, and the size of
    // the list is checked as well.
    auto task = store->importModel("me/later", [&](std::optional<std::string> text) { result = text; });
    task->cancel();
    ASSERT_TRUE(scheduler->runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(store->customModels().size(), 1u);

    // Takes away the entry and the files that the import's download wrote, both of which are
    // checked below.
    EXPECT_EQ(store->removeImported("me/vl"), std::nullopt);
    EXPECT_TRUE(store->customModels().empty());
    EXPECT_FALSE(fs::exists(env.modelsRoot / "me" / "vl"));
}

// Cancelling an import frees its repository id at once: importing it again does not wait for the
// cancelled request to notice, and that request's late end leaves the new import's claim alone.
TEST_F(Store, ACancelledImportCanBeStartedAgainAtOnce) {
    answerImports();
    answers["https://hub.test/api/models/me/slow"] = {200, "{}"};
    answers["https://hub.test/me/slow/raw/main/config.json"] = {200, R"({"model_type":"llama"})"};
    std::atomic<bool> release{false};
    std::mutex answering;
    // A copy of the fixture's handler, which the assignment below replaces. The new handler keeps
    // it by value and hands the ordinary requests on to it.
    auto answered = env.importFetchHandler;
    env.importFetchHandler = [&, answered](const std::string& url, std::stop_token stop) {
        if (stop.stop_requested()) {  // the cancelled request notices only when it is let go
            while (!release) std::this_thread::sleep_for(1ms);
            throw hub::CancellationError();
        }
        // Two imports can be inside the handler at once in this test, and the fixture's handler
        // changes shared containers.
        std::lock_guard lock(answering);
        return answered(url, stop);
    };
    auto store = make();
    // A failed ASSERT returns from the test at once. This object is declared after the store and
    // so is destroyed before it, which frees a held request on that path too; otherwise the
    // request would go on waiting for a release that never came.
    struct LetGo {
        std::atomic<bool>& release;
        ~LetGo() { release = true; }  // before the store waits for its workers
    } letGo{release};
    std::optional<std::optional<std::string>> first, second;
    auto task = store->importModel("me/slow", [&](std::optional<std::string> text) { first = text; });
    task->cancel();
    // No task runs between the cancel and this call, so the id has to be free from the moment of
    // the cancel and not from the end of the old request.
    store->importModel("me/slow", [&](std::optional<std::string> text) { second = text; });
    ASSERT_TRUE(scheduler->runUntil([&] { return second.has_value(); }));
    EXPECT_EQ(*second, std::nullopt) << "imported, not refused as already in the list";
    ASSERT_EQ(store->customModels().size(), 1u);
    release = true;
    // The old request ends only now, after the new import has been added. Its late end must
    // neither add a second entry nor remove the first.
    ASSERT_TRUE(scheduler->runUntil([&] { return first.has_value(); }));
    EXPECT_EQ(*first, std::nullopt);
    EXPECT_EQ(store->customModels().size(), 1u);
}

// A model can lie in three places: its plain folder, the partial folder beside it and the hub
// cache. One removal has to take all of them.
TEST_F(Store, RemovalMovesEverythingToTheTrash) {
    auto store = make();
    fs::path plain = env.modelsRoot / "mlx-community" / "Qwen3-4B-4bit";
    writeModel(plain);
    fs::create_directories(ModelDirectories::partialSibling(plain));
    writeModel(env.modelsRoot / "hub" / "models--mlx-community--Qwen3-4B-4bit" / "snapshots" / "abc");
    EXPECT_TRUE(store->isAvailable("mlx-community/Qwen3-4B-4bit"));
    EXPECT_EQ(store->remove("mlx-community/Qwen3-4B-4bit"), std::nullopt);
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_FALSE(fs::exists(ModelDirectories::partialSibling(plain)));
    EXPECT_FALSE(fs::exists(env.modelsRoot / "hub" / "models--mlx-community--Qwen3-4B-4bit"));
    // The layout of a desktop Trash: the thing itself under "files", and under "info" a record of
    // the same name with ".trashinfo" added.
    EXPECT_TRUE(fs::exists(root / "Trash" / "files" / "Qwen3-4B-4bit" / "config.json"));
    EXPECT_TRUE(fs::exists(root / "Trash" / "info" / "Qwen3-4B-4bit.trashinfo"));
    EXPECT_TRUE(fs::exists(root / "Trash" / "files" / "Qwen3-4B-4bit.partial"));
    EXPECT_FALSE(store->isAvailable("mlx-community/Qwen3-4B-4bit"));

    // A failing move stops at the first target and names the model.
    writeModel(plain);
    writeModel(env.modelsRoot / "hub" / "models--mlx-community--Qwen3-4B-4bit" / "snapshots" / "abc");
    // Replaces the move itself, so that the failure comes at a chosen point and does not depend on
    // the permissions of the machine. A new store is made to use it.
    env.moveToTrash = [](const fs::path&) { throw std::runtime_error("permission denied"); };
    auto failing = make();
    // The message uses the name shown to people, "Qwen3 4B", and not the id. The cache's copy is
    // still there afterwards.
    EXPECT_EQ(failing->remove("mlx-community/Qwen3-4B-4bit"), "Could not move Qwen3 4B to Trash: permission denied");
    EXPECT_EQ(failing->lastError(), "Could not move Qwen3 4B to Trash: permission denied");
    EXPECT_TRUE(fs::exists(env.modelsRoot / "hub" / "models--mlx-community--Qwen3-4B-4bit"));

    // Removing the streamed variant of a library model only switches it off.
    writeModel(env.modelsRoot / "mlx-community" / "Dazovoz-2-Mini-4bit");
    // The library model's files were written just before, so enabling the streamed variant has
    // nothing to fetch and it is available at once. The two ids share one folder, which is why
    // removing one must not touch the files.
    failing->enableAndDownloadMLXStreamedModel("mlx-streamed/dazovoz-2-mini-4bit");
    EXPECT_TRUE(failing->isAvailable("mlx-streamed/dazovoz-2-mini-4bit"));
    EXPECT_EQ(failing->remove("mlx-streamed/dazovoz-2-mini-4bit"), std::nullopt);
    EXPECT_FALSE(failing->isAvailable("mlx-streamed/dazovoz-2-mini-4bit"));
    EXPECT_TRUE(failing->isAvailable("mlx-community/Dazovoz-2-Mini-4bit"));

    // An entry kept in a subfolder of its repository lives in its plain folder only: removing it
    // leaves the shared hub cache's copy of the whole repository (another program's download) alone.
    hub::HubEnvironment hubEnv;
    hubEnv.cacheDirectory = root / "hf" / "hub";
    env.hubEnvironment = hubEnv;
    // An empty function brings back the ordinary move to the Trash, which the last part needs in
    // order to succeed.
    env.moveToTrash = {};
    auto shared = make();
    const std::string lfm = "LiquidAI/LFM2.5-2.6B-MLX";  // its "4bit" subfolder
    // The case depends on this catalogue entry being kept in a subfolder. Without one, the shared
    // cache's copy would rightly be removed and the expectations below would mean nothing.
    ASSERT_TRUE(shared->model(lfm)->sourceSubfolder);
    writeModel(env.modelsRoot / "LiquidAI" / "LFM2.5-2.6B-MLX");
    const fs::path theirs = hubEnv.cacheDirectory / "models--LiquidAI--LFM2.5-2.6B-MLX";
    writeModel(theirs / "snapshots" / "abc" / "4bit");
    writeModel(theirs / "snapshots" / "abc" / "8bit");
    EXPECT_EQ(shared->remove(lfm), std::nullopt);
    EXPECT_FALSE(fs::exists(env.modelsRoot / "LiquidAI" / "LFM2.5-2.6B-MLX"));
    EXPECT_TRUE(fs::exists(theirs / "snapshots" / "abc" / "8bit" / "model.safetensors"));
}

// The expected total is 1000 for "w.bin", 24 for the hidden file and 10 for the file at the bottom
// of the deep folders: 1034. The links add nothing, neither the 5000 bytes outside nor "w.bin" a
// second time.
TEST_F(Store, StorageAccounting) {
    fs::create_directories(env.modelsRoot / "a");
    storeWriteFile(env.modelsRoot / "a" / "w.bin", std::string(1000, 'x'));
    storeWriteFile(env.modelsRoot / ".hidden", std::string(24, 'x'));
    storeWriteFile(root / "outside.bin", std::string(5000, 'x'));
    fs::create_symlink(root / "outside.bin", env.modelsRoot / "a" / "link.bin");
    fs::create_symlink(env.modelsRoot / "a" / "w.bin", env.modelsRoot / "inside-link");
    // A folder deeper than the system's path limit counts too, and does not end the walk; its
    // levels are moved back up afterwards, so that the scratch folder can be removed by path.
    std::vector<int> levels{::open(env.modelsRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const std::string level(200, 'd');
    // Each folder is made and opened relative to the one above it, because no call could take the
    // whole path: 24 names of 200 characters with their slashes come to 4824, beyond Linux's limit
    // of 4096.
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(::mkdirat(levels.back(), level.c_str(), 0755), 0);
        levels.push_back(::openat(levels.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    const int deep = ::openat(levels.back(), "deep.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(deep, "0123456789", 10), 10);
    ::close(deep);
    EXPECT_EQ(ModelStore::diskUsageBytes(env.modelsRoot), 1034);
    // From the innermost outwards, so each folder is moved once what it held has gone. They land
    // in the models folder as "level24" down to "level1", each with a short path.
    for (size_t i = levels.size() - 1; i > 0; --i)
        ::renameat(levels[i - 1], level.c_str(), levels[0], ("level" + std::to_string(i)).c_str());
    for (int fd : levels) ::close(fd);
    // Moving the folders changed where the file lies and not how many bytes there are, so the walk
    // must find the same total by short paths.
    EXPECT_EQ(ModelStore::diskUsageBytes(env.modelsRoot), 1034);
    EXPECT_EQ(ModelStore::diskUsageBytes(root / "missing"), 0);

    auto store = make();
    EXPECT_TRUE(scheduler->runUntil([&] { return store->storage().used == 1034; }));
    EXPECT_GT(store->storage().total, 0);
    std::atomic<bool> releaseFirst{false};
    // This measurement is held back until a newer one has been asked for. Its figures of 1 then
    // arrive, or are dropped, after the second request was made, and must not replace the 2.
    store->refreshStorageStats([&] {
        while (!releaseFirst) std::this_thread::sleep_for(1ms);
        return ModelStore::StorageFigures{1, 1, 1};
    });
    store->refreshStorageStats([] { return ModelStore::StorageFigures{2, 2, 2}; });
    releaseFirst = true;
    scheduler->runUntil([&] { return store->storage().used == 2; });
    // Gives the older measurement time to post its late result, so that the check below would see
    // it if it were published.
    std::this_thread::sleep_for(20ms);
    scheduler->drain();
    EXPECT_EQ(store->storage().used, 2) << "only the newest measurement publishes";

    // A walk still going when the store goes (a quit while a large cache is measured) is asked
    // to stop, and the store's end waits for nothing more; a stopped walk counts no further.
    // Before, the quit waited until the whole cache had been walked.
    std::stop_source stopped;
    // Stopped before the walk begins, so nothing is counted and the result is 0, although the
    // folder holds 1034 bytes.
    stopped.request_stop();
    EXPECT_EQ(ModelStore::diskUsageBytes(env.modelsRoot, stopped.get_token()), 0);
    std::atomic<bool> walking{false};
    // This form of the measurement is given a stop token. It ends only when it is asked to, so if
    // the store did not ask, the reset at the end would hang the test.
    store->refreshStorageStats([&](std::stop_token stop) {
        walking = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        return ModelStore::StorageFigures{};
    });
    while (!walking) std::this_thread::sleep_for(1ms);
    store.reset(); // returns once the walk has stopped
}

// Every byte is counted once, however the folders that hold models lie inside one another: an
// opened folder inside another opened folder, one named twice, one that holds the hub cache.
TEST_F(Store, StorageCountsEachFileOnceWhateverFoldersNest) {
    // The sizes are 1, 10, 100 and 1000, so each digit of the total belongs to one file. 1111
    // means that each was counted once; the inner file counted twice would give 2111, and a missed
    // one leaves a 0.
    hub::HubEnvironment hubEnv;
    hubEnv.cacheDirectory = root / "home" / "cache" / "hub";
    env.hubEnvironment = hubEnv;
    fs::create_directories(env.modelsRoot);
    storeWriteFile(env.modelsRoot / "m.bin", std::string(1, 'x'));
    fs::create_directories(root / "home" / "cache" / "hub");
    storeWriteFile(root / "home" / "cache" / "hub" / "blob", std::string(10, 'x'));
    fs::create_directories(root / "home" / "opened" / "inner");
    storeWriteFile(root / "home" / "opened" / "a.bin", std::string(100, 'x'));
    storeWriteFile(root / "home" / "opened" / "inner" / "b.bin", std::string(1000, 'x'));
    // The inner folder comes before the one that holds it, so the order of the list cannot be
    // relied on. "opened/." is the same folder spelled differently, and the last one holds the hub
    // cache, which is counted on its own account too.
    env.extraModelFolders = [this] {
        return std::vector<fs::path>{root / "home" / "opened" / "inner", root / "home" / "opened",
                                     root / "home" / "opened" / ".", root / "home" / "cache"};
    };
    auto store = make();
    EXPECT_TRUE(scheduler->runUntil([&] { return store->storage().used != 0; }));
    std::this_thread::sleep_for(20ms);
    scheduler->drain();
    EXPECT_EQ(store->storage().used, 1111);
}

// A stopped download keeps what it wrote (the next one goes on from there): once it has wound
// down, the used bytes count it.
TEST_F(Store, AStoppedDownloadsFilesAreCountedOnceItEnds) {
    std::atomic<bool> wrote{false};
    env.mlxDownloadHandler = [&](const std::string&, const std::optional<std::string>&, const fs::path& dest,
                                 const std::function<void(double)>&, std::stop_token stop) {
        fs::create_directories(dest.parent_path());
        // Written beside the destination, under the name of an unfinished download, and left there
        // when the transfer ends, as a real one would leave it.
        storeWriteFile(dest.string() + ".partial", std::string(4096, 'x'));
        wrote = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        throw hub::CancellationError();
    };
    auto store = make();
    EXPECT_EQ(store->storage().used, 0);
    store->download("me/model");
    ASSERT_TRUE(scheduler->runUntil([&] { return wrote.load(); }));
    store->cancelDownload("me/model");
    // The used bytes were 0 before the download, and the test asks for no measurement itself. They
    // can reach 4096 only through one that the store makes after the cancelled transfer has
    // written its file.
    EXPECT_TRUE(scheduler->runUntil([&] { return store->storage().used == 4096; }));
}

// A models folder on a disk of its own keeps that disk's Trash at its top (".Trash-<uid>"): a
// removed model lies there, and the used bytes no longer count it.
TEST_F(Store, AModelRemovedToTheTrashOfTheModelsDiskIsNoLongerCounted) {
    // A disk of 1 MiB mounted where the models folder will be, which has to be in place before any
    // model is written. Where mounting is not possible the test is skipped, because a plain folder
    // would not show a disk's own Trash.
    brindletest::SmallDisk disk(root / "Models", 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    writeModel(env.modelsRoot / "me" / "model");
    // Replaces the few bytes of weights that writeModel put there. With the configuration's 22
    // bytes the model takes 5022, so the wait for more than 5000 ends only when both files have
    // been counted.
    storeWriteFile(env.modelsRoot / "me" / "model" / "model.safetensors", std::string(5000, 'w'));
    auto store = make();
    ASSERT_TRUE(scheduler->runUntil([&] { return store->storage().used > 5000; }));
    const std::int64_t before = store->storage().used;
    EXPECT_EQ(store->remove("me/model"), std::nullopt);
    // The environment's Trash folder lies on another disk, so the model goes to the one at the top
    // of its own, named after the user's id.
    const fs::path trash = env.modelsRoot / (".Trash-" + std::to_string(::getuid()));
    EXPECT_TRUE(fs::exists(trash / "files" / "model" / "model.safetensors")) << "the disk's own Trash";
    EXPECT_TRUE(scheduler->runUntil([&] { return store->storage().used < before; }));
    std::this_thread::sleep_for(20ms);
    scheduler->drain();
    // The Trash lies inside the folder being measured, so its files have to be left out of the
    // count; otherwise the figure would stay where it was.
    EXPECT_EQ(store->storage().used, 0);
}

TEST_F(Store, FreeSpaceIsTheDisksBeforeTheModelsFolderIsMade) {
    // The hub's cache elsewhere, as in a home folder: nothing makes the models folder.
    fs::remove_all(env.modelsRoot);
    hub::HubEnvironment hubEnv;
    hubEnv.cacheDirectory = root / "cache" / "huggingface" / "hub";
    env.hubEnvironment = hubEnv;
    auto store = make();
    // The folder to be measured does not exist, so the size of the disk and its free space have to
    // be found without it, while the used bytes are 0.
    EXPECT_TRUE(scheduler->runUntil([&] { return store->storage().total > 0; }));
    EXPECT_GT(store->storage().available, 0);
    EXPECT_EQ(store->storage().used, 0);
    EXPECT_FALSE(fs::exists(env.modelsRoot)) << "measuring makes no folder";
}

TEST_F(Store, ManagedStreamedInstallsRegisterAndRemove) {
    const std::string qwen = "streamed-moe/qwen3.6-35b-a3b-4bit";
    const std::string gemma = "streamed-moe/gemma-4-26b-a4b-it-4bit";
    std::atomic<int> runs{0};
    std::atomic<bool> fail{false};
    fs::path failedLock;
    // Stands in for the real check of a pack: a folder with a "manifest.json" is complete, and any
    // other gets the installer's message.
    env.streamedInstallValidator = [](const fs::path& dir, const StreamedMoEVariant&) -> std::optional<std::string> {
        if (fs::exists(dir / "manifest.json")) return std::nullopt;
        return std::string("Choose a completed .tarnel model directory.");
    };
    // Stands in for the installer. It writes the manifest that the validator looks for, and for a
    // full gemma4 install the companion's as well, so a finished run leaves folders that pass the
    // check.
    env.streamedInstallHandler = [&](StreamedModelInstaller&, const StreamedMoEVariant& variant, const fs::path& final,
                                     bool companionOnly, const StreamedModelInstaller::Progress& progress, std::stop_token) {
        ++runs;
        progress({StreamedInstallProgress::Phase::downloading, 0.5, 5, 10, companionOnly});
        if (fail) {
            // The repacker takes its lock beside the pack, and leaves the file when it ends.
            failedLock = final.string() + ".install.lock";
            storeWriteFile(failedLock, "");
            // The lock file is written before the throw, so the store finds it in the models
            // folder when the install has failed and has to clear it away.
            throw StreamedModelInstallerError::helperFailed("install failed: disk full");
        }
        if (companionOnly) {
            storeWriteFile(*StreamedModelInstaller::companionDirectory(final) / "manifest.json", "{}");
        } else {
            storeWriteFile(final / "manifest.json", "{}");
            if (variant.architecture == StreamedMoEArchitecture::gemma4)
                storeWriteFile(*StreamedModelInstaller::companionDirectory(final) / "manifest.json", "{}");
        }
    };
    auto store = make();
    EXPECT_EQ(store->managedStreamedInstallState(qwen), ModelStore::StreamedManagedInstallState::absent);
    store->download(qwen);
    EXPECT_TRUE(store->isDownloading(qwen));
    store->download(qwen);  // joins nothing
    ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading(qwen); }));
    EXPECT_EQ(runs, 1);
    fs::path final = env.modelsRoot / "Qwen3.6-35B-A3B.tarnel";
    EXPECT_EQ(store->availableDirectory(qwen), final);
    EXPECT_EQ(store->streamedInstallProgress(qwen)->phase, StreamedInstallProgress::Phase::ready);
    EXPECT_EQ(store->streamedModelRemovalKind(qwen), ModelStore::StreamedModelRemovalKind::managed);
    EXPECT_TRUE(store->isUsableLocalSelection(qwen));

    // A failing install publishes the installer's text without a prefix.
    fail = true;
    const std::string lfm = "streamed-moe/lfm2.5-24b-a2b-4bit";
    store->installStreamedModel(lfm);
    ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading(lfm); }));
    EXPECT_EQ(store->downloadError(lfm), "install failed: disk full");
    EXPECT_FALSE(store->isAvailable(lfm));
    EXPECT_FALSE(failedLock.empty());
    EXPECT_FALSE(fs::exists(failedLock)) << "a failed install leaves no lock file in the models folder";
    fail = false;

    // A valid managed gemma4 pack without its companion gets a companion-only install.
    storeWriteFile(env.modelsRoot / "Gemma4-26B-A4B.tarnel" / "manifest.json", "{}");
    // The first value says that the companion is missing and turns false once it has been
    // installed below; the second stays true throughout.
    EXPECT_EQ(store->gemmaVisionPackMissing(gemma), (std::pair<bool, bool>{true, true}));
    store->installStreamedModel(gemma);
    EXPECT_TRUE(store->streamedInstallProgress(gemma)->isVision);
    ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading(gemma); }));
    // A companion-only install ends with the companion's own size as its total, not the size of
    // the whole pack.
    EXPECT_EQ(store->streamedInstallProgress(gemma)->totalBytes, StreamedModelInstaller::visionCompanionBytes);
    EXPECT_TRUE(store->model(gemma)->supportsVision);
    EXPECT_EQ(store->gemmaVisionPackMissing(gemma), (std::pair<bool, bool>{false, true}));

    // Removing a managed gemma4 install moves the pack and its companion to the Trash.
    // Its lock files go too, unless an install (here the repacker run by hand) holds one.
    EXPECT_EQ(store->managedInstallArtifacts(*StreamedMoEInstall::variant(gemma)).size(), 6u);
    const fs::path textLock = env.modelsRoot / "Gemma4-26B-A4B.tarnel.install.lock";
    const fs::path visionLock = env.modelsRoot / "Gemma4-26B-A4B.vision.tarnel.install.lock";
    storeWriteFile(textLock, "");
    storeWriteFile(visionLock, "");
    // flock belongs to the open file and not to the process, so a lock taken through this
    // descriptor also stands against the store when it opens the same file, although both run in
    // one process.
    const int held = ::open(visionLock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(store->remove(gemma), std::nullopt);
    EXPECT_FALSE(fs::exists(textLock));
    EXPECT_TRUE(fs::exists(visionLock)) << "a running install's lock stays";
    ::close(held);
    EXPECT_FALSE(fs::exists(env.modelsRoot / "Gemma4-26B-A4B.tarnel"));
    EXPECT_FALSE(fs::exists(env.modelsRoot / "Gemma4-26B-A4B.vision.tarnel"));
    EXPECT_TRUE(fs::exists(root / "Trash" / "files" / "Gemma4-26B-A4B.vision.tarnel"));
    EXPECT_FALSE(store->isAvailable(gemma));

    // An external directory is only forgotten.
    fs::path picked = root / "picked" / "Qwen.tarnel";
    storeWriteFile(picked / "manifest.json", "{}");
    // A folder that does not pass the validator is refused with the validator's own text, and the
    // next line can still register a good one.
    EXPECT_EQ(store->registerStreamedModelDirectory(qwen, root / "nothing"), "Choose a completed .tarnel model directory.");
    EXPECT_EQ(store->registerStreamedModelDirectory(qwen, picked), std::nullopt);
    EXPECT_EQ(store->streamedModelRemovalKind(qwen), ModelStore::StreamedModelRemovalKind::external);
    // The picked folder had taken the place of the managed pack for this id. Forgetting it does
    // not bring the managed pack back, so the model is unavailable although its files are still
    // there.
    EXPECT_EQ(store->remove(qwen), std::nullopt);
    EXPECT_TRUE(fs::exists(picked / "manifest.json"));
    EXPECT_TRUE(fs::exists(final)) << "the managed directory is not touched by an external removal";
    EXPECT_FALSE(store->isAvailable(qwen));
}

// A managed install that stopped part way (its partial folder or its checkpoint file) counts as
// partial and is removed as a managed install; while its install still runs, removal is refused
// and every file stays.
TEST_F(Store, APartialManagedInstallIsRemovedOnlyOnceItsInstallHasStopped) {
    const std::string qwen = "streamed-moe/qwen3.6-35b-a3b-4bit";
    const fs::path final = env.modelsRoot / "Qwen3.6-35B-A3B.tarnel";
    env.streamedInstallValidator = [](const fs::path& dir, const StreamedMoEVariant&) -> std::optional<std::string> {
        if (fs::exists(dir / "manifest.json")) return std::nullopt;
        return std::string("Choose a completed .tarnel model directory.");
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    // Writes nothing and ends only by failing, once it is released or stopped. What an earlier
    // install left is therefore all there is to find before, during and after the run.
    env.streamedInstallHandler = [&](StreamedModelInstaller&, const StreamedMoEVariant&, const fs::path&, bool,
                                     const StreamedModelInstaller::Progress&, std::stop_token stop) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release || stop.stop_requested(); });
        throw StreamedModelInstallerError::helperFailed("stopped");
    };
    struct Case {
        const char* what;
        std::vector<std::string> left; // what an earlier install left beside the models folder
    };
    for (const Case& c : {Case{"partial folder", {".partial/part.bin"}}, Case{"checkpoint only", {".resume.json"}},
                          Case{"both", {".partial/part.bin", ".resume.json"}}}) {
        SCOPED_TRACE(c.what);
        for (const auto& suffix : c.left) {
            // ".partial/part.bin" splits at the slash: the first half is added to the pack's name
            // to make a folder, the second is a file inside it. ".resume.json" has no slash and
            // becomes a single file beside the pack.
            const auto slash = suffix.find('/');
            storeWriteFile(slash == std::string::npos ? fs::path(final.string() + suffix)
                                                      : fs::path(final.string() + suffix.substr(0, slash)) /
                                                            suffix.substr(slash + 1),
                           "x");
        }
        auto store = make();
        EXPECT_EQ(store->managedStreamedInstallState(qwen), ModelStore::StreamedManagedInstallState::partial);
        EXPECT_EQ(store->streamedModelRemovalKind(qwen), ModelStore::StreamedModelRemovalKind::managed);
        EXPECT_FALSE(store->isAvailable(qwen));

        // Resumed, and asked to go while the install runs.
        release = false;
        // The handler waits for `release`, so the install is certainly still running when the
        // removal is tried. The refusal has to leave the files where they are, because the running
        // install may be using them.
        store->installStreamedModel(qwen);
        ASSERT_TRUE(store->isDownloading(qwen));
        EXPECT_EQ(store->remove(qwen), "Wait for the SSD model download to stop, then remove it again.");
        for (const auto& suffix : c.left)
            EXPECT_TRUE(fs::exists(final.string() + suffix.substr(0, suffix.find('/')))) << suffix;
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
        ASSERT_TRUE(scheduler->runUntil([&] { return !store->isDownloading(qwen); }));
        EXPECT_EQ(store->downloadError(qwen), "stopped");

        // The install has failed and is over, so the same removal now goes through and takes the
        // leftovers to the Trash.
        EXPECT_EQ(store->remove(qwen), std::nullopt);
        for (const auto& suffix : c.left) {
            // For a suffix without a slash, find gives npos and substr returns the whole text, so
            // this is the name of the folder or of the single file.
            const std::string name = final.filename().string() + suffix.substr(0, suffix.find('/'));
            EXPECT_FALSE(fs::exists(env.modelsRoot / name)) << name;
            EXPECT_TRUE(fs::exists(root / "Trash" / "files" / name)) << name;
        }
        EXPECT_EQ(store->managedStreamedInstallState(qwen), ModelStore::StreamedManagedInstallState::absent);
        EXPECT_EQ(store->streamedModelRemovalKind(qwen), std::nullopt);
        // Two of the rounds use the same names. Emptying the Trash keeps a file of an earlier
        // round from satisfying the check of a later one.
        fs::remove_all(root / "Trash");
    }
}

// Each block makes a store and lets it go at its closing brace, so the next one starts from the
// settings and the files alone, as after a restart.
TEST_F(Store, RegistrationsSurviveARestart) {
    const std::string qwen = "streamed-moe/qwen3.6-35b-a3b-4bit";
    const std::string gemma = "streamed-moe/gemma-4-26b-a4b-it-4bit";
    env.streamedInstallValidator = [](const fs::path& dir, const StreamedMoEVariant&) -> std::optional<std::string> {
        if (fs::exists(dir / "manifest.json")) return std::nullopt;
        return std::string("Choose a completed .tarnel model directory.");
    };
    fs::path picked = root / "elsewhere" / "Q.tarnel";
    storeWriteFile(picked / "manifest.json", "{}");
    storeWriteFile(env.modelsRoot / "Gemma4-26B-A4B.tarnel" / "manifest.json", "{}");
    // The older setting is honoured at start-up: the gemma4 pack on disk is complete and would
    // otherwise be registered. Registering it by hand further down overrides the setting.
    defaults->setValue(ModelStore::legacyManagedEnabledKey, false);
    {
        auto store = make();
        EXPECT_FALSE(store->isAvailable(gemma)) << "the legacy switch said the managed gemma4 pack was removed";
        EXPECT_EQ(store->registerStreamedModelDirectory("mlx-community/Qwen3-4B-4bit", picked),
                  "This model does not use an SSD-streamed install.");
        EXPECT_EQ(store->registerStreamedModelDirectory(qwen, picked), std::nullopt);
        EXPECT_EQ(store->registerStreamedModelDirectory(gemma, env.modelsRoot / "Gemma4-26B-A4B.tarnel"), std::nullopt);
    }
    {
        auto store = make();
        EXPECT_EQ(store->availableDirectory(qwen), picked);
        EXPECT_EQ(store->availableDirectory(gemma), env.modelsRoot / "Gemma4-26B-A4B.tarnel");
        store->unregisterStreamedModel(gemma);
    }
    // Deleted while no store exists, so the next one has to notice at start-up that a registered
    // folder is gone.
    fs::remove_all(picked);
    {
        auto store = make();
        EXPECT_FALSE(store->isAvailable(gemma)) << "an unregistered managed pack stays unregistered";
        EXPECT_FALSE(store->isAvailable(qwen)) << "a picked folder that is gone is dropped";
    }
    // One registration was given up by the user and the other lost its folder. Both must have left
    // the stored text, not just the store's memory.
    EXPECT_EQ(defaults->string(ModelStore::bookmarksKey), "{}");

    // Removing a managed install that was never registered (its pack was incomplete) is the
    // user's choice too: the pack put back afterwards is not registered at the next launch.
    const std::string flint = "streamed-moe/flint-40b-a2.5b-4bit";
    const fs::path flintPack = env.modelsRoot / "Flint-40B-A2.5B.tarnel";
    // An empty folder under the pack's name: not complete, so it is not registered, yet still
    // something that a managed removal can take away.
    fs::create_directories(flintPack);
    {
        auto store = make();
        EXPECT_FALSE(store->isAvailable(flint));
        EXPECT_EQ(store->streamedModelRemovalKind(flint), ModelStore::StreamedModelRemovalKind::managed);
        EXPECT_EQ(store->remove(flint), std::nullopt);
        EXPECT_FALSE(fs::exists(flintPack));
    }
    // The same folder again, complete this time. Only the remembered removal keeps the next
    // start-up from registering it.
    storeWriteFile(flintPack / "manifest.json", "{}");
    {
        auto store = make();
        EXPECT_FALSE(store->isAvailable(flint)) << "a removed managed install stays removed";
    }
}

// The real hub (HF_ENDPOINT when set): a small chat model comes into a hub cache of the test's
// own through the store's download, is found, measured and removed to the Trash again.
struct StoreHub : Store {};

TEST_F(StoreHub, ARealModelIsDownloadedMeasuredAndRemovedToTheTrash) {
    const std::string id = "HuggingFaceTB/SmolLM2-135M-Instruct";
    // The endpoint and the other settings come from the environment. The cache is then moved into
    // the scratch folder, so the removal at the end cannot touch the user's own models, and
    // offline use is switched off because the test has to download.
    hub::HubEnvironment hubEnv = hub::HubEnvironment::read();
    hubEnv.cacheDirectory = root / "hf" / "hub";
    hubEnv.offline = false;
    env.hubEnvironment = hubEnv;
    auto store = make();
    store->download(id);
    // runUntil gives up after 10 seconds when nothing is left to run, which a slow transfer can
    // exceed, so it is called again until the download ends or 280 seconds have passed.
    const auto deadline = std::chrono::steady_clock::now() + 280s;
    while (store->isDownloading(id) && std::chrono::steady_clock::now() < deadline)
        scheduler->runUntil([&] { return !store->isDownloading(id); });
    scheduler->drain();
    ASSERT_FALSE(store->isDownloading(id));
    ASSERT_EQ(store->downloadError(id), std::nullopt)
        << "this test needs the model hub; without it, run the others with: ctest -LE hub";
    const auto snapshot = store->availableDirectory(id);
    ASSERT_TRUE(snapshot);
    // A snapshot lies at "<repository>/snapshots/<commit>", so two steps up is the repository's
    // folder, which must be in the test's cache.
    EXPECT_EQ(snapshot->parent_path().parent_path(), hubEnv.cacheDirectory / "models--HuggingFaceTB--SmolLM2-135M-Instruct");
    EXPECT_EQ(store->unsupportedReason(id), std::nullopt);
    EXPECT_FALSE(fs::exists(*snapshot / "README.md")) << "only what the model needs";

    // The used bytes are the files the snapshot names, each once (its entries are links).
    std::int64_t files = 0;
    // The entries are links, and both calls follow them, so the sum is made of the sizes of the
    // files behind them.
    for (const auto& entry : fs::recursive_directory_iterator(*snapshot))
        if (entry.is_regular_file()) files += static_cast<std::int64_t>(entry.file_size());
    EXPECT_GT(files, 250'000'000);
    ASSERT_TRUE(scheduler->runUntil([&] { return store->storage().used >= files; }));
    // The upper bound catches bytes counted twice, once through a link and once as the blob. The
    // 4096 leave room for small files that the cache keeps beside the model's own.
    EXPECT_LT(store->storage().used, files + 4096);

    EXPECT_EQ(store->remove(id), std::nullopt);
    EXPECT_FALSE(store->isAvailable(id));
    EXPECT_FALSE(fs::exists(hubEnv.cacheDirectory / "models--HuggingFaceTB--SmolLM2-135M-Instruct"));
    EXPECT_TRUE(fs::exists(root / "Trash" / "files" / "models--HuggingFaceTB--SmolLM2-135M-Instruct"));
    // The Trash of this test lies outside the folders that are measured, so the used bytes fall
    // back to nearly nothing once the store has measured again.
    EXPECT_TRUE(scheduler->runUntil([&] { return store->storage().used < 4096; }));
}
