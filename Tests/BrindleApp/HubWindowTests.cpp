/*
 * Drives one real app through its QML window in a single test: it finds objects by name, invokes
 * their signals and turns the event loop until a condition holds. The steps depend on each other
 * in order: import, download, selection, engine ready, question, answer. Waits and checks read the
 * app's stores, chat state and conversation as well as the visible items, so both the stored
 * answer and the drawn one are tested. The history, the models folder and the hub cache lie in one
 * scratch folder.
 */
#ifdef BRINDLE_WITH_QT

// A newcomer's first model, against the real hub: the window's models page imports SmolLM2 by its
// id, the download fills a hub cache of its own with the progress shown, the model is chosen,
// and "What is the capital of France?" gets an answer that ends by itself, on screen. Reaches
// the hub (HF_ENDPOINT), so it carries the CTest label "hub".

#include "App/LibraryModelStore.h"
#include "App/Shell/BrindleApp.h"
#include "App/Shell/EngineMakers.h"
#include "Hub/HubEnvironment.h"
#include "QtTestApplication.h"

#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

using namespace brindle;

namespace {

// Every text the window shows, in drawing order.
void hubWindowTexts(QQuickItem* root, QStringList& out) {
    // A hidden item ends the walk for its whole subtree, so text on a page that is not showing
    // cannot satisfy the final check.
    if (!root || !root->isVisible()) return;
    const auto value = root->property("text");
    // An item without a "text" property returns an invalid QVariant, which the type check drops
    // along with texts that are not plain strings.
    if (value.typeId() == QMetaType::QString && !value.toString().isEmpty()) out << value.toString();
    for (auto* child : root->childItems()) hubWindowTexts(child, out);
}

bool hubWindowShows(QQuickWindow* window, const char* name) {
    auto* object = window->findChild<QObject*>(name);
    auto* item = qobject_cast<QQuickItem*>(object);
    // A missing object gives false instead of failing, so callers can poll for a name before its
    // page or sheet has been created.
    if (!item) return object && object->property("visible").toBool(); // a popup
    for (auto* i = item; i; i = i->parentItem())
        if (!i->isVisible()) return false;
    return true;
}

} // namespace

TEST(HubWindow, ANewcomerImportsSmolLM2AndReadsAnAnswerThatEndsByItself) {
    using brindle::testing::spinUntil;
    brindle::testing::application();
    const std::string id = "HuggingFaceTB/SmolLM2-135M-Instruct";
    auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "test-scratch" / "brindle-app" / "hub-window";
    // A model left by an earlier run could already count as available, and then no download would
    // be seen.
    std::filesystem::remove_all(dir);
    BrindleApp::Options options;
    options.arguments = {"brindle"};
    options.historyFile = dir / "history.sqlite";
    options.modelsRoot = dir / "Models";
    options.defaults = std::make_shared<InMemoryUserDefaults>();
    options.desktopBus = QString();
    options.makeEngines = appEngineMakers;
    // The rest of the process's hub settings stay in force; only the cache folder and the offline
    // switch are replaced.
    auto hubEnv = hub::HubEnvironment::read();
    hubEnv.cacheDirectory = dir / "hub";
    hubEnv.offline = false;
    options.hubEnvironment = hubEnv;
    BrindleApp app(options);
    ASSERT_TRUE(app.loadWindow());
    auto* window = qobject_cast<QQuickWindow*>(app.qml().rootObjects().value(0));
    ASSERT_NE(window, nullptr);

    // Models page, "Add Model", the id, "Import".
    app.shell().push("models");
    ASSERT_TRUE(spinUntil([&] { return hubWindowShows(window, "addModelRow"); }));
    QMetaObject::invokeMethod(window->findChild<QObject*>("addModelRow"), "clicked");
    ASSERT_TRUE(spinUntil([&] { return hubWindowShows(window, "importModelSheet"); }));
    auto* field = window->findChild<QObject*>("importRepoField");
    ASSERT_NE(field, nullptr);
    field->setProperty("text", QString::fromStdString(id));
    auto* import = window->findChild<QObject*>("importButton");
    ASSERT_TRUE(spinUntil([&] { return import->property("enabled").toBool(); }));
    QMetaObject::invokeMethod(import, "clicked");

    auto& store = app.modelManager();
    auto* library = dynamic_cast<LibraryModelStore*>(&app.chat().modelStore());
    ASSERT_NE(library, nullptr);
    ModelStore& models = library->store();
    bool sawProgress = false;
    const bool fetched = spinUntil(
        [&] {
            // Sampled on every poll and latched, because isDownloading is false again once the
            // wait succeeds.
            sawProgress = sawProgress || models.isDownloading(id);
            // An import or download error also ends the wait, so a failure is reported without
            // using up the time limit. That is why availability is asserted again below.
            return (!models.isDownloading(id) && models.isAvailable(id)) || !store.importError().isEmpty() ||
                   models.downloadError(id).has_value();
        },
        600000);
    ASSERT_TRUE(fetched && models.isAvailable(id))
        << "SmolLM2 was not fetched from the hub (" << store.importError().toStdString()
        << models.downloadError(id).value_or("") << "). This test needs the model hub; without it, run the other tests "
        << "with: ctest -LE hub";
    EXPECT_TRUE(sawProgress) << "the download showed its progress";
    // rfind from position 0 can match only at the start, so 0 means the path begins with the
    // scratch cache's repository folder; any other path gives npos.
    EXPECT_EQ(models.availableDirectory(id)->string().rfind((dir / "hub" / "models--HuggingFaceTB--SmolLM2-135M-Instruct").string(), 0),
              0u);

    // Chosen, it loads; the composer takes the question once it is ready.
    store.selectModel(QString::fromStdString(id));
    app.shell().goHome();
    ASSERT_TRUE(spinUntil(
        [&] {
            return !app.chat().isSelectedModelPreparing() &&
                   app.chat().runtime().state().kind == EngineRuntime::EngineState::Kind::ready;
        },
        120000))
        << app.chat().storedErrorBanner().value_or("");
    app.viewModel().send("What is the capital of France?");
    auto conversation = app.viewModel().selectedConversation();
    ASSERT_TRUE(conversation) << app.chat().selectedModelID();
    auto answered = [&] {
        // Two messages are the question and its reply. The size test comes first, so back() is
        // never called on an empty list.
        auto messages = conversation->orderedMessages();
        return messages.size() == 2 && !messages.back()->inProgress && !app.chat().isStreaming();
    };
    ASSERT_TRUE(spinUntil(answered, 300000))
        << conversation->orderedMessages().size() << " messages; engine state "
        << static_cast<int>(app.chat().runtime().state().kind) << " " << app.chat().runtime().state().id << "; "
        << app.chat().storedErrorBanner().value_or("") << " last: "
        << (conversation->orderedMessages().empty() ? "" : conversation->orderedMessages().back()->content);
    auto answer = conversation->orderedMessages().back();
    EXPECT_EQ(answer->role, "assistant");
    EXPECT_FALSE(answer->stopped) << "the answer ended by itself";
    EXPECT_FALSE(answer->inProgress);
    EXPECT_NE(answer->content.find("Paris"), std::string::npos) << answer->content;
    // The condition never holds, so this runs the event loop for the full time and its result is
    // ignored.
    spinUntil([] { return false; }, 300); // laid out
    QStringList texts;
    hubWindowTexts(window->contentItem(), texts);
    // The earlier check read the stored message; this one needs the word inside a single visible
    // text, since the joining newline keeps neighbours apart.
    EXPECT_TRUE(texts.join("\n").contains("Paris")) << texts.join(" | ").toStdString();
}

#endif
