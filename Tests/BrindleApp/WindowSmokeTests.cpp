#ifdef BRINDLE_WITH_QT

#include "App/DirectoryModelStore.h"
#include "App/Shell/BrindleApp.h"
#include "App/Shell/QtUserDefaults.h"
#include "AppTestSupport.h"

#include <QCoreApplication>
#include <fstream>
#include <iterator>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>

#include <gtest/gtest.h>

#undef emit // Qt's keyword macro; the engine sink has a member of that name

using namespace brindle;

namespace {

QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "brindle_app_tests";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
        auto* a = new QGuiApplication(argc, argv);
        QQuickStyle::setStyle("Basic");
        return a;
    }();
    return *app;
}

template <typename Pred> bool spinUntil(Pred done, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Saves what the window shows when BRINDLE_SCREENSHOT names a folder (for a person to look at).
void screenshot(QQuickWindow* window, const char* name) {
    auto folder = qgetenv("BRINDLE_SCREENSHOT");
    if (folder.isEmpty()) return;
    spinUntil([] { return false; }, 300);
    window->grabWindow().save(QString::fromUtf8(folder) + "/" + name);
}

std::filesystem::path scratch(const std::string& name) {
    auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "test-scratch" / "brindle-app" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace

TEST(QtUserDefaults, KeepsTypes) {
    for (const DefaultsValue& v : {DefaultsValue(true), DefaultsValue(std::int64_t(42)), DefaultsValue(0.4),
                                   DefaultsValue(std::string("true")), DefaultsValue(std::string(""))})
        EXPECT_EQ(QtUserDefaults::decode(QtUserDefaults::encode(v)), v);
    EXPECT_EQ(QtUserDefaults::decode("false"), DefaultsValue(false)); // edited by hand
    EXPECT_EQ(QtUserDefaults::decode("7"), DefaultsValue(std::int64_t(7)));
    EXPECT_EQ(QtUserDefaults::decode("0.7"), DefaultsValue(0.7));
    EXPECT_EQ(QtUserDefaults::decode("general"), DefaultsValue(std::string("general")));
    EXPECT_EQ(QtUserDefaults::decode("i:x"), std::nullopt);
}

TEST(TranscriptModel, UpdatesOnlyTheRowsThatChanged) {
    auto conversation = std::make_shared<Conversation>("New Chat");
    auto add = [&](const char* role, const char* text, std::int64_t index) {
        auto m = std::make_shared<ChatMessage>(role, text, index);
        conversation->messages.push_back(m);
        return m;
    };
    add("user", "question", 0);
    auto answer = add("assistant", "", 1);
    TranscriptModel model;
    int resets = 0, inserts = 0;
    std::vector<int> changedRows;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex&) { changedRows.push_back(from.row()); });
    model.update(conversation, answer->id);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(model.rowCount(), 2);
    changedRows.clear();
    answer->content = "streamed text";
    model.update(conversation, answer->id);
    EXPECT_EQ(changedRows, std::vector<int>{1});
    EXPECT_EQ(model.data(model.index(1), TranscriptModel::contentRole).toString(), "streamed text");
    changedRows.clear();
    model.update(conversation, answer->id); // nothing changed: no signal
    EXPECT_TRUE(changedRows.empty());
    add("user", "next", 2);
    model.update(conversation, std::nullopt);
    EXPECT_EQ(inserts, 1);
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(model.data(model.index(1), TranscriptModel::canRegenerateRole).toBool());
    EXPECT_FALSE(model.data(model.index(2), TranscriptModel::canRegenerateRole).toBool()); // a user message
}

TEST(Window, OpensWithDemoChatsAndStreamsAReply) {
    application();
    auto dir = scratch("window");
    std::filesystem::create_directories(dir / "tiny-model");
    auto engine = std::make_shared<brindle::testing::ScriptedEngine>("local/tiny-model");
    BrindleApp::Options options;
    options.arguments = {"brindle", "--model", QString::fromStdString((dir / "tiny-model").string())};
    options.historyFile = dir / "history.sqlite";
    options.modelsRoot = dir / "Models";
    options.defaults = std::make_shared<InMemoryUserDefaults>();
    options.makeEngines = [engine](const std::shared_ptr<ChatModelStore>& models, const std::shared_ptr<UserDefaults>&) {
        EngineRuntime::EngineMakers makers;
        makers.inMemory = [engine, models](const CatalogModel& m, std::optional<StreamedMoERuntimeSettings>) {
            EXPECT_TRUE(models->availableDirectory(m.id)); // the folder the engine is to load
            return engine;
        };
        return makers;
    };
    BrindleApp app(options);
    ASSERT_TRUE(app.loadWindow());
    auto* window = qobject_cast<QQuickWindow*>(app.qml().rootObjects().value(0));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(app.context().conversations().size(), 2u); // first launch: the demo chats
    EXPECT_EQ(app.chat().selectedModelID(), "local/tiny-model");
    // The folder given once is remembered for later launches.
    EXPECT_EQ(options.defaults->string(DirectoryModelStore::directorySettingKey), (dir / "tiny-model").string());
    ASSERT_TRUE(spinUntil([&] { return app.chat().runtime().state().kind == EngineRuntime::EngineState::Kind::ready; }));

    app.viewModel().send("Say hello");
    ASSERT_TRUE(spinUntil([&] { return engine->streams() == 1; }));
    engine->sink().emit(EngineEvent::delta("Hello from the window."));
    engine->sink().emit(EngineEvent::completed(12.0));
    engine->sink().finish();
    ASSERT_TRUE(spinUntil([&] { return !app.chat().isStreaming(); }));
    auto conversation = app.viewModel().selectedConversation();
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->orderedMessages().back()->content, "Hello from the window.");
    EXPECT_EQ(app.context().conversations().size(), 3u);
    auto* transcript = window->findChild<QObject*>("transcriptScrollView");
    ASSERT_NE(transcript, nullptr);
    EXPECT_EQ(transcript->property("count").toInt(), 2);

    screenshot(window, "window-reply.png");
}

TEST(Window, DamagedHistoryIsLeftAloneAndReported) {
    application();
    auto dir = scratch("damaged");
    const std::string junk(2048, 'j');
    {
        std::ofstream out(dir / "history.sqlite", std::ios::binary);
        out << junk;
    }
    BrindleApp::Options options;
    options.arguments = {"brindle"};
    options.historyFile = dir / "history.sqlite";
    options.modelsRoot = dir / "Models";
    options.defaults = std::make_shared<InMemoryUserDefaults>();
    BrindleApp app(options);
    ASSERT_TRUE(app.loadWindow());
    ASSERT_TRUE(app.chat().storedErrorBanner());
    EXPECT_NE(app.chat().storedErrorBanner()->find("not saved"), std::string::npos);
    EXPECT_FALSE(app.viewModel().readinessNotice().isEmpty()); // no model: the notice says why
    std::ifstream in(dir / "history.sqlite", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

TEST(Window, FirstLaunchWithoutAModelExplainsWhy) {
    application();
    auto dir = scratch("no-model");
    BrindleApp::Options options;
    options.arguments = {"brindle"};
    options.historyFile = dir / "history.sqlite";
    options.modelsRoot = dir / "Models";
    options.defaults = std::make_shared<InMemoryUserDefaults>();
    BrindleApp app(options);
    ASSERT_TRUE(app.loadWindow());
    EXPECT_EQ(app.chat().selectedModelID(), "apple-intelligence");
    EXPECT_EQ(app.context().conversations().size(), 2u);
    EXPECT_TRUE(app.viewModel().readinessNotice().contains("--model"));
    app.viewModel().selectConversation(0);
    app.viewModel().send("Hello?");
    ASSERT_TRUE(spinUntil([&] { return !app.chat().isStreaming(); }));
    EXPECT_TRUE(app.chat().storedErrorBanner()); // the on-device engine says why it cannot answer
    EXPECT_TRUE(app.chat().retryConversation());
    screenshot(qobject_cast<QQuickWindow*>(app.qml().rootObjects().value(0)), "window-no-model.png");
}

TEST(Window, SeededAttachmentGoesWithTheNextMessage) {
    application();
    auto dir = scratch("seeds");
    BrindleApp::Options options;
    options.arguments = {"brindle", "--seed-error-banner", "--seed-attachment", "--seed-q1-logic"};
    options.historyFile = dir / "history.sqlite";
    options.modelsRoot = dir / "Models";
    options.defaults = std::make_shared<InMemoryUserDefaults>();
    BrindleApp app(options);
    ASSERT_TRUE(app.loadWindow());
    EXPECT_EQ(app.context().conversations().size(), 1u); // a seed flag replaces the first-launch chats
    EXPECT_EQ(app.chat().storedErrorBanner(), "Seeded test banner: model failed to load.");
    EXPECT_EQ(app.viewModel().pendingFileName(), "notes.txt");
    ASSERT_TRUE(app.viewModel().selectedConversation()); // the seeded chat is on screen
    app.viewModel().send("  ");
    auto sent = app.viewModel().selectedConversation()->orderedMessages();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[2]->attachmentName, "notes.txt");
    EXPECT_EQ(sent[2]->attachmentText, "hello");
    EXPECT_FALSE(app.viewModel().hasPendingAttachment());
    ASSERT_TRUE(spinUntil([&] { return !app.chat().isStreaming(); }));
}

#endif
