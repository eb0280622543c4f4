// The model-management views' logic over a model store in a scratch folder: the page's lists,
// row states, removal confirmations, the download-options sheet with the streamed runtime
// settings, the import sheet against a hub on 127.0.0.1, the picker and the download queue.

#ifdef BRINDLE_WITH_QT
#include "App/ChatController.h"
#include "App/LibraryModelStore.h"
#include "AppTestSupport.h"
#include "Data/ConversationStore.h"
#include "Data/ObjectContext.h"
#include "Engine/StreamedMoERuntimeSettings.h"
#include "Hub/HubError.h"
#include "LoopbackHub.h"
#include "Models/ModelCatalog.h"
#include "Views/ModelManager.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>


#include <chrono>
#include <map>
#include <set>
#include <thread>

using namespace brindle;
namespace fs = std::filesystem;

namespace {

// Counts a signal's emissions.
struct Spy {
    // The lambda holds the address of this object and the connection lasts as long as the manager,
    // so a Spy must stay where it was built and must not be copied to another place.
    int n = 0;
    template <typename Signal> Spy(ModelManager* m, Signal s) { QObject::connect(m, s, [this] { ++n; }); }
    int count() const { return n; }
};

// Records what is handed to the desktop to open instead of starting a viewer.
class DesktopOpens : public QObject {
    Q_OBJECT
public:
    // Addresses are appended in the order they are opened, so a test can match the n-th entry to
    // its n-th call.
    QStringList urls;
public slots:
    // QDesktopServices finds this method by the name given to setUrlHandler, so it has to remain a
    // slot called "open" that takes one QUrl.
    void open(const QUrl& url) { urls << url.toString(); }
};

// The folder is wiped before it is made, so files left by an earlier run cannot turn up as
// installs. Two callers that pass the same name would erase each other's files.
fs::path scratch(const std::string& name) {
    auto dir = fs::path(BRINDLE_BINARY_DIR) / "test-scratch" / "model-manager" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The order is kept, so comparing the result with a list of ids checks the sorting as well as the
// contents.
std::vector<std::string> ids(const std::vector<CatalogModel>& models) {
    std::vector<std::string> out;
    for (auto& m : models) out.push_back(m.id);
    return out;
}

// at() throws for an unknown id, so a model dropped from the catalog stops the test here instead
// of yielding a blank entry.
const CatalogModel& catalog(const std::string& id) { return ModelCatalog::modelsByID().at(id); }

// Apart from the last two, the ids come in pairs: a source model and then its SSD-streamed form.
// The two streamed kinds behave differently below: the "streamed-moe/" ones have an install folder
// of their own, while the "mlx-streamed/" one runs from the weights of its source.
const char* kFlint = "RecursiveSI/flint-int4";
const char* kFlintSSD = "streamed-moe/flint-40b-a2.5b-4bit";
const char* kGemmaMoE = "mlx-community/gemma-4-26b-a4b-it-4bit";
const char* kGemmaSSD = "streamed-moe/gemma-4-26b-a4b-it-4bit";
const char* kDazovoz = "mlx-community/Dazovoz-2-Mini-4bit";
const char* kDazovozSSD = "mlx-streamed/dazovoz-2-mini-4bit";
const char* kQwen3 = "mlx-community/Qwen3-4B-4bit";
const char* kMXFP4 = "LiquidAI/LFM2.5-2.6B-MLX@mxfp4";

struct Manager : ::testing::Test {
    // Queued work runs when a test pumps or drains this scheduler, so a test can look at the state
    // in between. It is declared first and so destroyed last, after the store and the chat that
    // were given it.
    brindle::testing::TestScheduler scheduler;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    // Decides which models count as available, whatever the scratch folder holds. It is read at
    // each query, but lists already built from it may need a store notification before they follow
    // a change.
    std::set<std::string> onDisk;
    fs::path root;
    // A loopback address, so a test that sets up no hub of its own does not go out to the public
    // one. make() copies the value, so a change has to come before it.
    std::string hubEndpoint = "http://127.0.0.1:9";
    std::shared_ptr<ModelStore> store;
    std::unique_ptr<ChatController> chat;
    std::unique_ptr<ModelManager> manager;
    // Left empty, make() supplies a transfer that never finishes by itself. A test's own handler
    // has to be assigned before make().
    ModelStore::DownloadHandler downloadHandler;

    // Each test gets a folder named after itself, so tests in this fixture do not share files.
    void SetUp() override { root = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
    // The manager was built from references to the chat and the store, so it is torn down first
    // and the store last.
    void TearDown() override {
        manager.reset();
        chat.reset();
        store.reset();
    }
    // This is not part of SetUp because a test may first have to fill the defaults, onDisk,
    // hubEndpoint or downloadHandler, which the objects built here read as they start.
    void make() {
        ModelStore::Environment env;
        env.modelsRoot = root / "Models";
        env.defaults = defaults;
        // The aliasing constructor with an empty owner gives a shared_ptr that points at the
        // fixture's scheduler without owning it. Nothing is deleted through it, so the fixture
        // member has to outlive the store.
        env.scheduler = std::shared_ptr<EngineScheduler>(std::shared_ptr<void>(), &scheduler);
        env.trashDirectory = root / "Trash";
        env.hubEndpoint = hubEndpoint;
        // The lambda looks into onDisk at each call rather than copying it, so a test can install
        // or remove a model with a plain assignment.
        env.isAvailableOverride = [this](const std::string& id) { return onDisk.count(id) > 0; };
        // A transfer that runs until it is cancelled, unless the test gives its own.
        env.mlxDownloadHandler = downloadHandler ? downloadHandler
                                                 : [](const std::string&, const std::optional<std::string>&, const fs::path&,
                                                      const std::function<void(double)>& progress, std::stop_token stop) {
                                                       // The fraction that the tests wait for as 42
                                                       // percent.
                                                       progress(0.42);
                                                       // A stop request is the sole way out of this loop,
                                                       // so a started transfer stays "downloading" for as
                                                       // long as a test needs it to.
                                                       while (!stop.stop_requested())
                                                           std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                                   };
        // The store exists before the manager does, so a change reported while things are being
        // built finds a null pointer and is dropped. The same check covers the teardown, where the
        // manager goes first.
        env.onChange = [this](ModelStore::Change) {
            if (manager) manager->storeChanged();
        };
        store = ModelStore::create(env);
        auto library = std::make_shared<LibraryModelStore>(store, std::make_shared<DirectoryModelStore>(std::nullopt));
        chat = std::make_unique<ChatController>(library, *defaults, scheduler);
        manager = std::make_unique<ModelManager>(*chat, *store, *defaults);
        // Runs whatever the constructors queued, so each test begins from a settled state.
        scheduler.drain();
    }
    // Managed install artifacts of a Tarnel variant (a saved download).
    void savedDownload(const std::string& directoryName) { fs::create_directories(root / "Models" / (directoryName + ".partial")); }
    // The row is built anew at each call, so it shows the present state. A model missing from the
    // pool gives an empty map, which fails a comparison of its state rather than crashing.
    QVariantMap rowOf(const std::string& id) {
        for (auto& m : manager->pool())
            if (m.id == id) return manager->row(m);
        return {};
    }
};

} // namespace

// The order matters because "Qwen3.5 9B" also begins with "Qwen3": were the shorter prefix tried
// first, it would land in "qwen3". "Gemma 4" and "Gemma" stand in the same relation, which is why
// "Gemma4 12B", without the blank, falls through to "gemma".
TEST_F(Manager, FamilyKeysFollowTheNameTableInOrder) {
    make();
    struct Case {
        const char* name;
        CatalogModel::Category category;
        const char* key;
    } cases[] = {
        {"Qwen3.5 9B", CatalogModel::Category::general, "qwen35"},
        {"Qwen3.6 35B", CatalogModel::Category::general, "qwen36"},
        {"Qwen3 4B", CatalogModel::Category::general, "qwen3"},
        {"qwen3 4B", CatalogModel::Category::general, "imported"}, // the prefix test is case-sensitive
        {"Gemma 4 12B", CatalogModel::Category::general, "gemma4"},
        {"Gemma4 12B", CatalogModel::Category::general, "gemma"},
        {"Qwen2.5 Coder 7B", CatalogModel::Category::coding, "coder"},
        {"Dazovoz 2 Mini", CatalogModel::Category::general, "zuruvod2"},
        {"Llama 3.2 3B", CatalogModel::Category::imported, "imported"}, // imported always is
        {"Mistral 7B", CatalogModel::Category::general, "imported"},
    };
    for (auto& c : cases) {
        // Only the name and the category are filled in, so the key cannot come from the id.
        CatalogModel m;
        m.displayName = c.name;
        m.category = c.category;
        EXPECT_EQ(ModelManager::familyKey(m), c.key) << c.name;
    }
}

TEST_F(Manager, ListsHideStreamedEntriesUntilInstalledAndReplaceTheirSources) {
    make();
    // Nothing installed: no streamed entry anywhere; the restricted Flint model is its family's member.
    EXPECT_EQ(ids(manager->members("flint")), std::vector<std::string>{kFlint});
    // This is a snapshot, so it has to be fetched again after the store changes, as is done
    // further down.
    auto overview = manager->overview();
    EXPECT_TRUE(overview.streamedModels.empty());
    EXPECT_TRUE(overview.localModels.empty());
    EXPECT_EQ(overview.memberCounts["gemma4"], 4); // the plain Gemma 4 models
    EXPECT_NE(std::find(overview.visibleFamilies.begin(), overview.visibleFamilies.end(), "flint"), overview.visibleFamilies.end());
    EXPECT_EQ(overview.visibleFamilies.front(), "zuruvod2"); // catalog order
    EXPECT_FALSE(overview.showDownloadQueue);

    // A saved managed download makes the streamed entry visible: it takes the source's place.
    savedDownload("Flint-40B-A2.5B.tarnel");
    // The folder was made behind the store's back, and this call makes it look again.
    store->noteExternalModelDirectoryMayHaveChanged();
    EXPECT_EQ(ids(manager->members("flint")), std::vector<std::string>{kFlintSSD});
    EXPECT_EQ(ids(manager->overview().streamedModels), std::vector<std::string>{kFlintSSD});
    // The query fits the source as well as its streamed form, so the single hit shows that the
    // replacement holds in searches too, not just in the family's list.
    manager->setSearchText("  flint\t");
    EXPECT_EQ(ids(manager->searchResults()), std::vector<std::string>{kFlintSSD}) << "the restricted source drops out";

    // A family whose only model is on disk leaves the cards; its model is a local model.
    onDisk = {kFlintSSD, "mlx-community/phi-4-4bit"};
    // Both models are now fully available: Flint through its streamed form, phi as a plain
    // download. Each was the one model its family still offered.
    store->noteExternalModelDirectoryMayHaveChanged();
    overview = manager->overview();
    for (auto* gone : {"flint", "phi"})
        EXPECT_EQ(std::find(overview.visibleFamilies.begin(), overview.visibleFamilies.end(), gone), overview.visibleFamilies.end()) << gone;
    // The streamed Flint is on disk too but is not listed here, so a model does not show up under
    // both headings.
    EXPECT_EQ(ids(overview.localModels), std::vector<std::string>{"mlx-community/phi-4-4bit"});
    // The count takes in installed models, so it stays at 1 although the family's card is gone.
    EXPECT_EQ(overview.memberCounts["phi"], 1);
}

// Each badge of a family card has its own symbol and tint.
TEST_F(Manager, FamilyCardBadgesCarryTheirOwnSymbolAndTint) {
    make();
    // Maps the badge's text to the expected symbol and tint. Several badges share a tint, such as
    // iconBlue, so the symbol is what tells those apart.
    const std::map<QString, std::pair<QString, QString>> chips{
        {"New", {"sparkle", "iconOrange"}},          {"Thinking", {"lightbulb.fill", "iconPurple"}},
        {"Coding", {"chevron.left.forwardslash.chevron.right", "brandGreen"}},
        {"Reasoning", {"brain.head.profile", "iconBlue"}}, {"Recommended", {"checkmark.seal.fill", "statusGreen"}},
        {"Vision", {"eye", "iconBlue"}},
    };
    // Gathers the badge texts met on the cards, for the check at the end that no entry of the
    // table went unused.
    std::set<QString> seen;
    const auto cards = manager->familyCards();
    ASSERT_FALSE(cards.isEmpty());
    for (const auto& c : cards) {
        const auto card = c.toMap();
        const auto* family = ModelCatalog::family(card["id"].toString().toStdString());
        // The family is dereferenced below, so an unknown id has to end the test here.
        ASSERT_NE(family, nullptr);
        const auto badges = card["badges"].toList();
        // Equal sizes are required before the loop, which uses one index for both lists.
        ASSERT_EQ(badges.size(), qsizetype(family->badges.size())) << family->id;
        for (qsizetype i = 0; i < badges.size(); ++i) {
            const auto chip = badges[i].toMap();
            EXPECT_EQ(chip["text"].toString(), ModelFamily::badgeText(family->badges[size_t(i)])) << family->id;
            auto it = chips.find(chip["text"].toString());
            // A badge that the table does not know ends the test before its iterator is read.
            // Together with the final count this makes the table and the catalog's badges match in
            // both directions.
            ASSERT_NE(it, chips.end()) << family->id;
            EXPECT_EQ(chip["symbol"].toString(), it->second.first);
            EXPECT_EQ(chip["tint"].toString(), it->second.second);
            seen.insert(it->first);
        }
    }
    EXPECT_EQ(seen.size(), chips.size()) << "the catalogue's cards show every kind of badge";
}

TEST_F(Manager, SearchTrimsBlanksAndMatchesNamesAndIdsWithoutCase) {
    make();
    // Besides the blank and the tab, the no-break space and the ideographic space count as blanks.
    // Nothing is left after trimming, so the page stays on its overview.
    manager->setSearchText(" \t\u00a0\u3000");
    EXPECT_FALSE(manager->isSearching());
    // Blanks are trimmed, line breaks are not.
    manager->setSearchText("\n");
    EXPECT_TRUE(manager->isSearching());
    manager->setSearchText("\u00a0gemma ");
    EXPECT_TRUE(manager->isSearching());
    auto found = ids(manager->searchResults());
    EXPECT_EQ(found.size(), 5u); // four Gemma 4 and one Gemma 3; no hidden streamed entry
    // With nothing installed the streamed Gemma is hidden, and a search must not bring it out.
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](auto& id) { return id.rfind("streamed-moe/", 0) == 0; }), 0);
    // This text is the owner part of an id and not part of a display name, so these hits come from
    // matching ids.
    manager->setSearchText("mlx-community");
    for (auto& id : ids(manager->searchResults())) EXPECT_NE(id.find("mlx-community"), std::string::npos);
    // The comparison ignores accents as well as case: "Café" is found by "cafe".
    EXPECT_TRUE(ModelManager::standardContains("Café Model", "cafe"));
    manager->setSearchText("no such model at all");
    EXPECT_TRUE(manager->searchResults().empty());
    // The rows handed to the view have to be empty along with the models they are made from.
    EXPECT_TRUE(manager->searchResultRows().isEmpty());
}

TEST_F(Manager, RowStatesFollowAvailabilityProgressAndRestrictions) {
    make();
    EXPECT_EQ(rowOf(kQwen3)["state"], "downloadable");
    EXPECT_EQ(rowOf(kQwen3)["downloadTip"], "Download");
    // Only the ending is checked, so the test does not depend on the context length the catalog
    // gives.
    EXPECT_EQ(rowOf(kQwen3)["contextText"].toString().endsWith("K ctx"), true);
    EXPECT_EQ(rowOf(kMXFP4)["state"], "downloadable") << "runs in memory like the affine checkpoints";
    EXPECT_EQ(manager->downloadActionMode(catalog(kMXFP4)), ModelManager::Mode::mlx);
    EXPECT_EQ(rowOf(kFlint)["state"], "downloadable");
    // Flint is restricted, so its download button goes straight to the streamed form, and the tip
    // below says so.
    EXPECT_EQ(manager->downloadActionMode(catalog(kFlint)), ModelManager::Mode::ssdStreamed);
    EXPECT_EQ(rowOf(kFlint)["downloadTip"], "Download SSD-streamed model");
    EXPECT_EQ(manager->downloadActionMode(catalog(kQwen3)), ModelManager::Mode::mlx);

    // Downloading: the ring with a truncated percentage; the queue lists it.
    Spy changed(manager.get(), &ModelManager::changed);
    store->download(kQwen3);
    // No scheduler work has run since the download began, so the store's notification must reach
    // the manager within the call itself.
    EXPECT_GT(changed.count(), 0) << "the store's change redraws the views";
    // The progress comes from the transfer and reaches the row through the scheduler, so it has to
    // be pumped for.
    ASSERT_TRUE(scheduler.pumpUntil([&] { return rowOf(kQwen3)["percent"].toInt() == 42; }));
    EXPECT_EQ(rowOf(kQwen3)["state"], "downloading");
    EXPECT_TRUE(manager->showDownloadQueue());
    auto queue = manager->downloads();
    ASSERT_EQ(queue.size(), 1);
    // The size is read from the model so that the expected caption follows the catalog. For a
    // model of 2.0 GB it would read "42% • 0.8 / 2.0 GB".
    const double size = store->model(kQwen3)->sizeGB;
    EXPECT_EQ(queue[0].toMap()["caption"].toString(),
              QString::fromUtf8("42% • ") + QString::asprintf("%.1f / %.1f GB", 0.42 * size, size));
    manager->cancelDownload(QString::fromStdString(kQwen3));
    // The row is back to its first state at once, without waiting for the transfer to notice the
    // stop request.
    EXPECT_EQ(rowOf(kQwen3)["state"], "downloadable");

    // Installed: a plain model with a streamed form still on offer; a managed streamed install.
    onDisk = {kGemmaMoE};
    // The streamed Gemma is not in onDisk, so its "installed" state below comes from this folder
    // alone.
    savedDownload("Gemma4-26B-A4B.tarnel");
    store->noteExternalModelDirectoryMayHaveChanged();
    auto gemma = rowOf(kGemmaMoE);
    EXPECT_EQ(gemma["state"], "installed");
    EXPECT_TRUE(gemma["canAddStreamed"].toBool());
    EXPECT_EQ(gemma["linkTitle"], "View on HuggingFace");
    auto streamed = rowOf(kGemmaSSD);
    EXPECT_EQ(streamed["state"], "installed");
    EXPECT_EQ(streamed["statusIcon"], "managedFiles");
    EXPECT_EQ(streamed["removeTip"], "Move managed install to Trash");
    EXPECT_EQ(streamed["linkTitle"], "About SSD Streaming");
    // The count is divided by 1024: 40000 / 1024 is 39.06, shown as 39K. Dividing by 1000 would
    // give 40K.
    EXPECT_EQ(ModelManager::contextText(40000), "39K ctx");
}

// "About SSD Streaming" opens the streaming notes, the README beside the program's folder (where
// an install puts it and a build from source copies it); the other rows open their hub page.
TEST_F(Manager, TheStreamedRowsLinkOpensTheStreamingNotes) {
    make();
    // This local root hides the fixture's, so the small install tree built here stays apart from
    // the store's folders.
    auto root = scratch("notes");
    fs::create_directories(root / "bin");
    const QString bin = QString::fromStdString((root / "bin").string());
    // The link is empty for as long as the file is missing, so no address of a file that does not
    // exist is given out.
    EXPECT_TRUE(ModelManager::streamingDocumentation(bin).isEmpty());
    fs::create_directories(root / "share/doc/brindle");
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is looked for. It is reached from bin by going one folder up and then down through
    // share/doc/brindle.
    std::ofstream(root / "share/doc/brindle/README.md") << "# Brindle";
    const QString readme = QUrl::fromLocalFile(QString::fromStdString((root / "share/doc/brindle/README.md").string())).toString();
    EXPECT_EQ(ModelManager::streamingDocumentation(bin).toString(), readme + "#skerrow-repack");

    DesktopOpens opens;
    // Handlers are set per scheme for the whole process. "file" catches the notes and "http" the
    // hub pages, since the fixture's endpoint is a plain http address.
    QDesktopServices::setUrlHandler("file", &opens, "open");
    QDesktopServices::setUrlHandler("http", &opens, "open");
    manager->setApplicationDirectory(bin);
    manager->openModelPage(QString::fromStdString(kGemmaSSD));
    manager->openModelPage(QString::fromStdString(kQwen3));
    // The handlers are taken off before the assertion below, which may leave the test early: the
    // process must not keep a pointer to the local recorder.
    QDesktopServices::unsetUrlHandler("file");
    QDesktopServices::unsetUrlHandler("http");
    ASSERT_EQ(opens.urls.size(), 2);
    EXPECT_EQ(opens.urls[0], readme + "#skerrow-repack");
    // The hub pages are on the hub the models come from (here a mirror), not always huggingface.co.
    EXPECT_TRUE(opens.urls[1].startsWith(QString::fromStdString(hubEndpoint) + "/")) << opens.urls[1].toStdString();
    EXPECT_EQ(manager->hubBrowseURL(), QString::fromStdString(hubEndpoint) + "/models?library=mlx");
    // The build's own copy, where the built program finds it.
    EXPECT_TRUE(fs::is_regular_file(fs::path(BRINDLE_BINARY_DIR) / "share/doc/brindle/README.md"));
}

TEST_F(Manager, DownloadQueueSortsByModelId) {
    make();
    // The ids are started out of order, so the order found below cannot be the order of starting.
    for (auto* id : {"mlx-community/phi-4-4bit", "LiquidAI/LFM2.5-2.6B-MLX", "mlx-community/Qwen3-0.6B-4bit"}) store->download(id);
    QStringList order;
    for (auto& d : manager->downloads()) order << d.toMap()["id"].toString();
    // The comparison is case-sensitive: "Qwen3" comes before "phi" because capital letters have
    // lower codes. Without regard to case those two would change places.
    EXPECT_EQ(order, (QStringList{"LiquidAI/LFM2.5-2.6B-MLX", "mlx-community/Qwen3-0.6B-4bit", "mlx-community/phi-4-4bit"}));
    EXPECT_EQ(manager->downloadIDs(), order);
    manager->cancelDownload("mlx-community/Qwen3-0.6B-4bit");
    QStringList states;
    for (auto& d : manager->downloads()) states << d.toMap()["state"].toString();
    EXPECT_EQ(states, (QStringList{"running", "stopped", "running"})) << "a cancelled download keeps its place";
    // The default transfers do not end by themselves, so the test stops them before it returns.
    for (auto& d : manager->downloads()) store->cancelDownload(d.toMap()["id"].toString().toStdString());
}

// A download stopped by the user or by a failure stays in the queue with what happened, and
// Resume (Try Again) and Remove; the card floats over the other pages while one runs or one
// has failed. Once every byte is in, the row says that the files are being checked.
TEST_F(Manager, StoppedAndFailedDownloadsStayInTheQueueWithWhatHappened) {
    // Both flags are read by the transfers while the test goes on, hence atomic. release holds the
    // transfers open until the test lets them go; full decides whether the phi one then fails or
    // completes.
    std::atomic<bool> release{false}, full{true};
    downloadHandler = [&](const std::string& repo, const std::optional<std::string>&, const fs::path&,
                          const std::function<void(double)>& progress, std::stop_token stop) {
        // Qwen reports all of its bytes and stays open, which is the "checking" state; phi stops
        // at a quarter.
        progress(repo == kQwen3 ? 1.0 : 0.25);
        while (!release && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The sizes are written in decimal units in the message: 2'700'000'000 becomes "2.7 GB"
        // and 12'000'000 becomes "12.0 MB".
        if (repo != kQwen3 && full)
            throw hub::DiskFullError(2'700'000'000, 12'000'000, root / "hub");
    };
    make();
    const QString qwen = kQwen3, phi = "mlx-community/phi-4-4bit";
    // Reads the queue afresh each time and gives an empty map for an id that is not in it, which
    // is how the test sees that a download has left.
    auto row = [&](const QString& id) {
        for (auto& d : manager->downloads())
            if (d.toMap()["id"] == id) return d.toMap();
        return QVariantMap{};
    };
    store->download(kQwen3);
    store->download(phi.toStdString());
    ASSERT_TRUE(scheduler.pumpUntil([&] { return row(qwen)["fraction"].toDouble() == 1.0 && row(phi)["fraction"].toDouble() > 0; }));
    EXPECT_EQ(row(qwen)["state"], "checking");
    EXPECT_EQ(row(qwen)["caption"], QString::fromUtf8("Checking…"));
    EXPECT_EQ(row(phi)["state"], "running");
    EXPECT_TRUE(manager->showDownloadOverlay());

    // Qwen is cancelled before release is set. The other way round its transfer could return
    // normally and count as finished instead of stopped.
    manager->cancelDownload(qwen);
    release = true;
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !store->isDownloading(phi.toStdString()); }));
    scheduler.drain();
    const auto sizeOf = [&](const QString& id) { return store->model(id.toStdString())->sizeGB; };
    EXPECT_EQ(row(qwen)["state"], "stopped");
    // The caption keeps the progress reached when the transfer ended, so a download stopped during
    // the check reads 100% and names its full size twice.
    EXPECT_EQ(row(qwen)["caption"], QString::fromUtf8("Stopped at 100% • ") +
                                        QString::asprintf("%.1f / %.1f GB", sizeOf(qwen), sizeOf(qwen)));
    EXPECT_EQ(row(phi)["state"], "failed");
    EXPECT_EQ(row(phi)["caption"], QString::fromUtf8("Failed at 25% • ") +
                                       QString::asprintf("%.1f / %.1f GB", 0.25 * sizeOf(phi), sizeOf(phi)));
    EXPECT_EQ(row(phi)["message"].toString().toStdString(),
              "Download failed: Not enough disk space for Phi-4 14B: it needs 2.7 GB more, and 12.0 MB is free in " + (root / "hub").string() +
                  ". Free some space, then try again.");
    EXPECT_TRUE(manager->showDownloadOverlay()) << "a failure stays in sight";

    // Try Again runs it anew; Remove takes the stopped one off the list.
    full = false;
    manager->resumeDownload(phi);
    // The outcome has not been pumped yet, so the row is seen running even though the transfer
    // itself may be over.
    EXPECT_EQ(row(phi)["state"], "running");
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !store->isDownloading(phi.toStdString()); }));
    scheduler.drain();
    EXPECT_TRUE(row(phi).isEmpty()) << "finished";
    EXPECT_FALSE(manager->showDownloadOverlay()) << "a stopped download waits on the models page only";
    EXPECT_TRUE(manager->showDownloadQueue());
    // An empty string means success; a refusal returns the text to show. Here there are no
    // finished files, and removing drops the queue's entry.
    EXPECT_EQ(manager->removeModel(qwen), "");
    EXPECT_TRUE(manager->downloads().isEmpty());
    EXPECT_FALSE(manager->showDownloadQueue());
}

TEST_F(Manager, RemovalConfirmationsFitTheKindOfInstall) {
    make();
    struct Case {
        std::string id;
        const char* title;
        const char* button;
        const char* rowSymbol; // the row's removal button
    };
    // One model for each kind: an ordinary download, a streamed mode that borrows its source's
    // weights, and a pack with no managed files yet, which can merely be forgotten.
    std::vector<Case> cases = {
        {kQwen3, "Delete model download?", "Delete", "trash"},
        {kDazovozSSD, "Disable SSD-streamed mode?", "Disable", "xmark.circle"},
        {kGemmaSSD, "Remove model install?", "Forget", "trash"},
    };
    for (auto& c : cases) {
        auto conf = manager->removalConfirmation(QString::fromStdString(c.id));
        EXPECT_EQ(conf["title"], c.title) << c.id;
        EXPECT_EQ(conf["button"], c.button) << c.id;
        EXPECT_EQ(rowOf(c.id)["removeSymbol"], c.rowSymbol) << c.id;
    }
    EXPECT_EQ(manager->removalConfirmation(QString::fromStdString(kGemmaSSD))["message"], "Forget Gemma 4 26B A4B?");
    // The files go to the Trash, and the dialog says so (and how to get their space back).
    const QString deletion = manager->removalConfirmation(QString::fromStdString(kQwen3))["message"].toString();
    EXPECT_TRUE(deletion.endsWith("You can download them again anytime.")) << deletion.toStdString();
    EXPECT_TRUE(deletion.contains("move to the Trash; empty it to free their disk space")) << deletion.toStdString();
    EXPECT_FALSE(deletion.contains("removed from disk")) << deletion.toStdString();

    savedDownload("Gemma4-26B-A4B.tarnel");
    store->noteExternalModelDirectoryMayHaveChanged();
    // The id is the same as in the table above, but there are now files under Models, so the
    // dialog speaks of moving them instead of forgetting the entry.
    auto managed = manager->removalConfirmation(QString::fromStdString(kGemmaSSD));
    EXPECT_EQ(managed["title"], "Move model install to Trash?");
    EXPECT_EQ(managed["button"], "Move to Trash");

    // Once the variant is enabled, deleting its source takes away the weights it runs from, so the
    // message has to announce that the mode goes too.
    onDisk = {kDazovoz};
    store->enableAndDownloadMLXStreamedModel(kDazovozSSD);
    const QString shared = manager->removalConfirmation(QString::fromStdString(kDazovoz))["message"].toString();
    EXPECT_TRUE(shared.contains("move to the Trash (empty it to free their disk space), which also disables SSD-streamed mode"))
        << shared.toStdString();

    // Removing the managed install moves its files to the Trash.
    EXPECT_EQ(manager->removeModel(QString::fromStdString(kGemmaSSD)), "");
    // The saved partial download counts as the managed install and leaves the folder with its
    // suffix still on.
    EXPECT_FALSE(fs::exists(root / "Models" / "Gemma4-26B-A4B.tarnel.partial"));
    EXPECT_EQ(manager->removalError(), "");
}

TEST_F(Manager, DownloadSheetChoosesModesTitlesAndActions) {
    make();
    Spy presented(manager.get(), &ModelManager::presentSheet);
    // Only MLX: an SSD request falls back.
    manager->openDownloadSheet(kQwen3, "ssdStreamed");
    // A copy of the sheet's state, so it is read again after each step that may change it.
    auto s = manager->sheet();
    EXPECT_EQ(presented.count(), 1);
    // The identity holds the mode in use, not the one asked for: "ssdStreamed" went in and "-mlx"
    // comes out.
    EXPECT_EQ(s["identity"], QString("download-") + kQwen3 + "-mlx");
    EXPECT_FALSE(s["showsSSD"].toBool());
    EXPECT_EQ(s["hero"], "This model downloads its hub checkpoint and runs in memory.");
    EXPECT_EQ(s["title"], "Download Qwen3 4B");
    EXPECT_EQ(s["primaryTitle"], "Download to Run in Memory");
    manager->confirmSheet(); // starts the download and closes; the download goes on
    EXPECT_TRUE(manager->sheet().isEmpty());
    EXPECT_TRUE(store->isDownloading(kQwen3));
    store->cancelDownload(kQwen3);

    // Restricted with a streamed form: only SSD, whatever was asked.
    manager->openDownloadSheet(kFlint, "mlx");
    s = manager->sheet();
    // The fallback works in this direction too: a request for "mlx" gives way because the
    // restricted model may not run in memory.
    EXPECT_EQ(s["mode"], "ssdStreamed");
    EXPECT_FALSE(s["showsMLX"].toBool());
    EXPECT_TRUE(s["hero"].toString().startsWith("This MoE model runs from SSD."));
    EXPECT_EQ(s["statusTitle"], "Automatic setup");
    EXPECT_EQ(s["primaryTitle"], "Download SSD Model");
    EXPECT_TRUE(s["showsChooseExisting"].toBool());
    EXPECT_EQ(s["pickerTitle"], "Choose Flint 40B A2.5B .tarnel Install");
    EXPECT_EQ(s["pickerAcceptLabel"], "Use Model");
    manager->closeSheet();

    // A saved download resumes; a library variant whose weights are on disk is used at once.
    savedDownload("Flint-40B-A2.5B.tarnel");
    // The store was not notified of the new folder here; the sheet still finds it when it opens.
    manager->openDownloadSheet(kFlint, "ssdStreamed");
    EXPECT_EQ(manager->sheet()["statusTitle"], "Saved download");
    EXPECT_EQ(manager->sheet()["primaryTitle"], "Resume SSD Download");
    manager->closeSheet();

    onDisk = {kDazovoz};
    manager->openDownloadSheet(kDazovoz, "ssdStreamed");
    s = manager->sheet();
    EXPECT_TRUE(s["showsMLX"].toBool());
    EXPECT_EQ(s["statusTitle"], "Shared weights on disk");
    EXPECT_EQ(s["primaryTitle"], "Use SSD Model");
    // The weights are there already, so confirming enables the variant, selects it and closes the
    // sheet in one step.
    manager->confirmSheet();
    EXPECT_TRUE(store->enabledMLXStreamedModelIDs().count(kDazovozSSD));
    EXPECT_EQ(chat->selectedModelID(), kDazovozSSD);
    EXPECT_TRUE(manager->sheet().isEmpty());

    // The existing-folder registration refuses a folder that is no install; the sheet stays.
    manager->openDownloadSheet(kFlint, "ssdStreamed");
    // The reason comes back as text, and the sheet stays open so that another folder can be
    // chosen.
    auto error = manager->chooseExistingInstall(QString::fromStdString((root / "nothing-here").string()));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(manager->sheet().isEmpty());
}

TEST_F(Manager, SheetReadinessSelectsAndClosesInStreamedModeOnly) {
    make();
    manager->openDownloadSheet(kFlint, "ssdStreamed");
    onDisk = {kFlintSSD};
    // Stands in for the store's own notification. The sheet was waiting for the streamed form,
    // finds it available, selects it and closes.
    manager->storeChanged();
    EXPECT_TRUE(manager->sheet().isEmpty());
    EXPECT_EQ(chat->selectedModelID(), kFlintSSD);

    // Emptied so that the Gemma sheet opens with neither form of the model on disk.
    onDisk.clear();
    manager->openDownloadSheet(kGemmaMoE, "mlx");
    onDisk = {kGemmaSSD};
    manager->storeChanged();
    EXPECT_FALSE(manager->sheet().isEmpty()) << "MLX mode ignores the streamed readiness";
}

TEST_F(Manager, RuntimeSettingsNormaliseAndEstimateTheExpertCache) {
    // Neither 12345 nor 12 is an allowed value. Opening the sheet has to replace them, so they are
    // stored before anything is built.
    defaults->setValue(StreamedMoERuntimeSettings::contextTokensKey, std::int64_t(12345));
    defaults->setValue(StreamedMoERuntimeSettings::expertCacheSlotsKey, std::int64_t(12));
    make();
    manager->openDownloadSheet(kGemmaMoE, "ssdStreamed");
    // The correction is written back to the defaults, so other readers of these keys get the
    // allowed values too.
    EXPECT_EQ(defaults->integer(StreamedMoERuntimeSettings::contextTokensKey), 4096);
    EXPECT_EQ(defaults->integer(StreamedMoERuntimeSettings::expertCacheSlotsKey), 0) << "Auto";
    // left() has to be given the exact length of the expected text, here 35 characters; changing
    // one means changing the other.
    EXPECT_EQ(manager->sheet()["memoryEstimate"].toString().left(35), "Auto sizes the expert cache for Gem");
    manager->setContextTokens(32768);
    EXPECT_EQ(defaults->integer(StreamedMoERuntimeSettings::contextTokensKey), 32768);
    manager->setContextTokens(1000); // not an allowed value
    // A refused value leaves the last good one in place rather than going back to the default.
    EXPECT_EQ(manager->contextTokens(), 32768);
    manager->setExpertCacheSlots(8);
    // The table below gives 1'612'185'600 bytes for 16 slots of this model. Half of that is
    // 806'092'800, shown as 806.1 in millions of bytes.
    EXPECT_EQ(manager->sheet()["memoryEstimate"].toString().left(23), "8 slots use about 806.1");

    // The size cannot be scaled from one figure. Dazovoz takes 88'086'528 bytes a slot at 16, 24
    // and 32 slots, but its 8 slots take 979'402'752, not the 704'692'224 that this rate would
    // give.
    struct Case {
        const char* source;
        int slotCount;
        std::uint64_t bytes;
    } cases[] = {
        {kGemmaMoE, 16, 1'612'185'600},
        {"mlx-community/Qwen3.6-35B-A3B-4bit", 16, 1'132'462'080},
        {"LiquidAI/LFM2.5-24B-A2B-MLX-4bit", 16, 3'227'516'928},
        {kFlint, 16, 1'330'642'944},
        {kDazovoz, 8, 979'402'752},
        {kDazovoz, 16, 1'409'384'448},
        {kDazovoz, 24, 2'114'076'672},
        {kDazovoz, 32, 2'818'768'896},
    };
    for (auto& c : cases) EXPECT_EQ(ModelManager::expertCacheBytes(c.source, c.slotCount), c.bytes) << c.source << " " << c.slotCount;
    // A model without a streamed form has no estimate, and the result tests as false.
    EXPECT_FALSE(ModelManager::expertCacheBytes(kQwen3, 16));
}

TEST_F(Manager, RepoIdsNormaliseLikeTheHubAddresses) {
    struct Case {
        const char* raw;
        const char* id;
    } cases[] = {
        {"  HTTPS://HuggingFace.co/LiquidAI/LFM2.5-2.6B-MLX/tree/main \n", "LiquidAI/LFM2.5-2.6B-MLX"},
        {"owner//name/", "owner/name"},
        {"http://huggingface.co/a/b", "a/b"},
        {"huggingface.co/a/b/c", "a/b"},
        {"justaname", "justaname"},
        {"/", "/"},
        {"https://huggingface.co/", ""},
        {"   ", ""},
        {"\u00a0a/b\u3000\u2028", "a/b"},
        {"https://www.huggingface.co/a/b", "https:/www.huggingface.co"},
    };
    for (auto& c : cases) EXPECT_EQ(ModelManager::normalizeRepoID(c.raw), c.id) << c.raw;
}

TEST_F(Manager, ImportsThroughTheLoopbackHubShowTheStoresErrors) {
    skerrow::testing::LoopbackHub hub;
    // The repository holds nothing but a small config.json, under a made-up revision of 40
    // letters.
    hub.setRepository("someone/Tiny-MLX", std::string(40, 'a'), {{"config.json", {R"({"model_type":"llama"})", "", 0, false}}});
    // Has to come before make(), which hands the address to the store.
    hubEndpoint = hub.baseURL();
    make();
    Spy succeeded(manager.get(), &ModelManager::importSucceeded);

    manager->runImport("   ");
    EXPECT_EQ(manager->importError(), "") << "blank input is ignored";
    manager->runImport("https://huggingface.co/");
    // The address is reduced to an empty id, so the refusal comes at once, with no import started.
    EXPECT_EQ(manager->importError(), "Enter a repo id like ModelAuthor/ModelName, or the path of a model folder.");
    manager->runImport("../etc");
    // This text is not empty, so an import does begin, and the refusal arrives through the
    // scheduler with a different wording.
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !manager->importing(); }));
    EXPECT_EQ(manager->importError(), "Enter a repo id like ModelAuthor/ModelName.");

    manager->runImport("huggingface.co/someone/Tiny-MLX/tree/main");
    EXPECT_TRUE(manager->importing());
    manager->runImport("other/ignored"); // refused while one runs
    // The import makes real requests to the loopback hub, so it is given more time than the
    // default.
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !manager->importing(); }, std::chrono::seconds(10)));
    EXPECT_EQ(manager->importError(), "");
    EXPECT_EQ(succeeded.count(), 1);
    // One model, not two: the second call neither waited its turn nor replaced the first.
    ASSERT_EQ(store->customModels().size(), 1u);
    EXPECT_EQ(store->customModels()[0].id, "someone/Tiny-MLX");

    // A model already listed is shown, not refused: its download in the queue (offering Resume
    // once stopped), or the row that a search finds.
    std::vector<QString> revealed;
    QObject::connect(manager.get(), &ModelManager::revealRequested, [&](const QString& id) { revealed.push_back(id); });
    manager->setSearchText("something");
    // The spelling differs in case from the imported id. The match ignores that, and the id
    // revealed below is the listed one. The answer comes within the call, so nothing is pumped.
    manager->runImport("someone/tiny-mlx");
    EXPECT_FALSE(manager->importing());
    EXPECT_EQ(manager->importError(), "");
    EXPECT_EQ(succeeded.count(), 2) << "the sheet closes";
    EXPECT_EQ(revealed, std::vector<QString>{"someone/Tiny-MLX"});
    EXPECT_EQ(manager->revealedID(), "someone/Tiny-MLX");
    EXPECT_EQ(manager->searchText(), "") << "the queue is on the overview";
    // Importing has also started the model's download. Stopped, it keeps its place in the queue,
    // so the next import can still reveal it there.
    manager->cancelDownload("someone/Tiny-MLX");
    manager->runImport("https://huggingface.co/SOMEONE/tiny-mlx");
    EXPECT_EQ(revealed.back(), "someone/Tiny-MLX");
    ASSERT_EQ(manager->downloads().size(), 1);
    EXPECT_EQ(manager->downloads()[0].toMap()["state"], "stopped");
    // This model has no entry in the queue, so its id is put into the search field, where it finds
    // exactly its row.
    manager->runImport(kQwen3);
    EXPECT_EQ(revealed.back(), QString(kQwen3));
    EXPECT_EQ(manager->searchText(), QString(kQwen3));
    EXPECT_EQ(ids(manager->searchResults()), std::vector<std::string>{kQwen3});
    EXPECT_EQ(manager->importError(), "");
    manager->setSearchText("");

    hub.setMetadataStatus(404);
    manager->runImport("someone/Missing");
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !manager->importing(); }, std::chrono::seconds(10)));
    EXPECT_EQ(manager->importError(), "Repository not found on Hugging Face.");

    // A cancelled import shows nothing when the store answers later.
    hub.setMetadataStatus(200);
    // Compared with later, so the check does not depend on how many imports succeeded above.
    const int closed = succeeded.count();
    manager->runImport("someone/Other");
    manager->cancelImport();
    EXPECT_FALSE(manager->importing());
    // Gives a late answer its chance to arrive, without which the two checks below would prove
    // little.
    scheduler.drain();
    EXPECT_EQ(manager->importError(), "");
    EXPECT_EQ(succeeded.count(), closed);

    // The imported model lives in the "imported" family and leaves it when removed.
    EXPECT_EQ(ids(manager->members("imported")), std::vector<std::string>{"someone/Tiny-MLX"});
    EXPECT_EQ(manager->removeModel("someone/Tiny-MLX"), "");
    EXPECT_TRUE(manager->members("imported").empty());
}

TEST_F(Manager, PickerListsRunnableLocalModelsAndGuardsTheSelection) {
    make();
    EXPECT_TRUE(manager->pickerRows().isEmpty());
    onDisk = {kQwen3, kGemmaMoE};
    store->noteExternalModelDirectoryMayHaveChanged();
    auto rows = manager->pickerRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap()["name"].toString(), "Qwen3 4B") << "catalog order";
    // The prefix sets the in-memory model apart from its streamed form, which could be listed
    // beside it. Qwen3 has no such form and keeps its bare name.
    EXPECT_EQ(rows[1].toMap()["name"].toString(), QString::fromUtf8("In memory · Gemma 4 26B A4B")) << "its streamed counterpart named";
    manager->selectModel(kQwen3);
    EXPECT_EQ(chat->selectedModelID(), kQwen3);
    EXPECT_TRUE(manager->pickerRows()[0].toMap()["selected"].toBool());
    EXPECT_EQ(manager->selectedModelName(), "Qwen3 4B");
    // Selecting a model does not load it, so it is selected but not resident.
    EXPECT_FALSE(manager->pickerRows()[0].toMap()["resident"].toBool());
}

// Removing a model moves the selection off the SSD-streamed form that reads that model's files
// (the library variant), not off a Tarnel pack repacked from it, which has files of its own.
TEST_F(Manager, RemovingAModelMovesTheSelectionOnlyOffTheFormThatReadsItsFiles) {
    // The availability and the stored selection are set before make(), because the chat takes up
    // its selection when it is built.
    onDisk = {kGemmaMoE, kGemmaSSD, kDazovoz, kDazovozSSD, kQwen3};
    defaults->setValue(ChatController::selectedModelKey, std::string(kGemmaSSD));
    make();
    ASSERT_EQ(chat->selectedModelID(), kGemmaSSD);
    // Availability comes from onDisk, which removeModel() does not touch, so the test takes the id
    // out itself to match the removal.
    onDisk.erase(kGemmaMoE);
    EXPECT_EQ(manager->removeModel(kGemmaMoE), "");
    EXPECT_EQ(chat->selectedModelID(), kGemmaSSD) << "the pack stays chosen when its source's download goes";

    store->enableAndDownloadMLXStreamedModel(kDazovozSSD); // its source is on disk
    chat->setSelectedModelID(kDazovozSSD);
    ASSERT_EQ(chat->selectedModelID(), kDazovozSSD);
    onDisk.erase(kDazovoz);
    // The variant has no files of its own, so it becomes unavailable together with its source.
    onDisk.erase(kDazovozSSD);
    EXPECT_EQ(manager->removeModel(kDazovoz), "");
    // Which model takes over is left open; the one requirement is that the selection has moved.
    EXPECT_NE(chat->selectedModelID(), kDazovozSSD) << "the variant reads the removed files";
    scheduler.drain();
}

TEST_F(Manager, WhileAnswerStreamsTheSelectionAndTheModelStayPut) {
    onDisk = {kQwen3, "mlx-community/phi-4-4bit"};
    defaults->setValue(ChatController::selectedModelKey, std::string(kQwen3));
    make();
    auto engine = std::make_shared<brindle::testing::ScriptedEngine>(kQwen3);
    // Set before the message is sent, so the answer comes from the scripted engine and no model is
    // loaded.
    chat->runtime().localEngineFactory = [engine](const CatalogModel&) -> EngineRuntime::EnginePtr { return engine; };
    auto context = ObjectContext::inMemory();
    ConversationStore conversations(*context);
    chat->setConversationStore(&conversations);
    // Declared after the conversation store and so destroyed before it. The chat lives on until
    // TearDown, longer than that local store.
    brindle::testing::LetsGoOfTheStore<ChatController> letsGo{*chat};
    auto conversation = conversations.createConversation();
    chat->send("Hello", conversation);
    // The checks below mean something only while an answer is under way, so the test waits for the
    // stream to open.
    ASSERT_TRUE(scheduler.pumpUntil([&] { return engine->streams() > 0; }));
    ASSERT_TRUE(chat->isStreaming());

    EXPECT_EQ(manager->removeModel(kQwen3), "Stop the current response before removing Qwen3 4B.");
    // The refusal is returned and also kept, until clearRemovalError() empties it.
    EXPECT_EQ(manager->removalError(), "Stop the current response before removing Qwen3 4B.");
    EXPECT_TRUE(store->isAvailable(kQwen3));
    manager->selectModel("mlx-community/phi-4-4bit");
    EXPECT_EQ(chat->selectedModelID(), kQwen3);
    manager->openDownloadSheet("mlx-community/phi-4-4bit", "mlx");
    // The model is on disk already, so the button offers to use it instead of downloading it.
    EXPECT_EQ(manager->sheet()["primaryTitle"], "Use In Memory");
    manager->confirmSheet(); // closes without changing the selection
    EXPECT_TRUE(manager->sheet().isEmpty());
    EXPECT_EQ(chat->selectedModelID(), kQwen3);
    manager->clearRemovalError();
    EXPECT_EQ(manager->removalError(), "");
    // The answer is ended and its last work run here, while the conversation store still exists.
    engine->finishAll();
    scheduler.drain();
}

#endif // BRINDLE_WITH_QT

TEST_F(Manager, TheWelcomeViewsModelDownloadsWithOneClickAndIsChosenWhenOnDisk) {
    make();
    // With nothing on disk there is nothing to select, and the last check of this test relies on
    // starting from that.
    EXPECT_EQ(chat->selectedModelID(), "");
    const std::string id = ModelManager::recommendedModelID;
    EXPECT_EQ(manager->recommendedModel()["state"], "downloadable");
    manager->downloadRecommended();
    EXPECT_TRUE(store->isDownloading(id)); // no sheet in between
    // The recommended model's row follows the download as an ordinary row does, again through the
    // scheduler.
    ASSERT_TRUE(scheduler.pumpUntil([&] { return manager->recommendedModel()["percent"].toInt() == 42; }));
    EXPECT_EQ(manager->recommendedModel()["state"], "downloading");
    manager->downloadRecommended(); // the same button cancels
    // The transfer has to be over before the model is put on disk, so that its state below is not
    // mixed with a running download.
    ASSERT_TRUE(scheduler.pumpUntil([&] { return !store->isDownloading(id); }));
    // On disk (however it got there): the empty selection takes it.
    onDisk.insert(id);
    store->noteExternalModelDirectoryMayHaveChanged();
    manager->storeChanged();
    EXPECT_EQ(manager->recommendedModel()["state"], "installed");
    EXPECT_EQ(chat->selectedModelID(), id);
}

#ifdef BRINDLE_WITH_QT
#include "ModelManagerTests.moc"
#endif
