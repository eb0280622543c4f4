#include "App/Shell/BrindleApp.h"
#include "Engine/MLXEngine.h"
#include "Views/AttachmentImages.h"
#include "Views/EmojiText.h"
#include "Views/MessageViews.h"

#include <algorithm>
#include <cstdlib>

#include "App/HistoryLocation.h"
#include "App/LibraryModelStore.h"
#include "App/Shell/ChatFonts.h"
#include "App/Shell/QtUserDefaults.h"
#include "Support/DemoSeed.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace brindle {

namespace {

std::vector<std::string> toStrings(const QStringList& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s.toStdString());
    return out;
}

// Plain Escape anywhere in the window closes an open header panel, else stops a streaming reply (not
// while a sheet is up), else leaves a page over the chat (not while a text field, a menu or an open
// dropdown list has the keyboard); the key still reaches the focused control.
//
// The key counts when the window system delivers it to the window, whether or not Qt has seen the
// window activated: without a window manager, or after another program's window had the focus,
// keys arrive (typing and Return work) while Qt counts no window or another as focused. Such a
// key also asks for the activation, so that the menus' shortcuts work from the next key on.
class EscapeMonitor : public QObject {
public:
    EscapeMonitor(WindowShell& shell, QQmlApplicationEngine& qml) : shell_(shell), qml_(qml) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto roots = qml_.rootObjects();
        auto* window = roots.isEmpty() ? nullptr : qobject_cast<QWindow*>(roots.first());
        if (!window || watched != window) return false;
        if (QGuiApplication::focusWindow() != window) window->requestActivate();
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !key->isAutoRepeat()) {
            const bool sheetShown = window->property("sheetShown").toBool();
            const bool keptByFocus = focusKeepsEscape(window);
            QMetaObject::invokeMethod(
                &shell_, [this, sheetShown, keptByFocus] { shell_.dismissHeaderDropdown(sheetShown, keptByFocus); },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    // The keyboard is in a text field or text area, a menu or a dialog, or on a dropdown whose
    // list is open: the key is theirs.
    static bool focusKeepsEscape(QWindow* window) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        auto* item = quick ? quick->activeFocusItem() : nullptr;
        if (item && (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit"))) return true;
        for (; item; item = item->parentItem()) {
            if (item->inherits("QQuickPopupItem")) return true;
            auto* list = item->property("popup").value<QObject*>();
            if (list && list->property("visible").toBool()) return true;
        }
        return false;
    }

    WindowShell& shell_;
    QQmlApplicationEngine& qml_;
};

} // namespace

std::filesystem::path BrindleApp::defaultHistoryFile() { return HistoryLocation::file(std::getenv); }

std::filesystem::path BrindleApp::continuationHistoryFile(const std::filesystem::path& unusable) {
    auto name = unusable.stem().string() + ".continued" + unusable.extension().string();
    return unusable.parent_path() / name;
}

namespace {
// A reason as a sentence of the banner: it ends with a full stop, so that the next one can follow.
std::string sentence(std::string text) {
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
    return text;
}

// Paths in the home folder as the user knows them, from "~" ("~/.local/share/brindle/…"): a path
// starts the text or follows a space or an opening bracket or quote.
std::string fromHome(std::string text) {
    const char* home = std::getenv("HOME");
    std::string prefix = home && home[0] == '/' ? home : "";
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty()) return text;
    prefix += '/';
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '(' || text[at - 1] == '"' ||
                            (at >= 3 && text.compare(at - 3, 3, "\u201C") == 0);
        if (starts) text.replace(at, prefix.size(), "~/");
    }
    return text;
}

// What a recovery brought back and what it could not, as sentences of the banner (" 3
// conversations with 40 messages were recovered from it. 2 messages could not be recovered."),
// or nothing when the file gave and listed nothing.
std::string recoveredSentence(const ObjectContext::Recovery& r, bool forSession) {
    auto count = [](std::size_t n, const char* one, const char* many) {
        return n == 0 ? std::string("no ") + many : std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string out;
    if (r.conversations > 0)
        out += " " + count(r.conversations, "conversation", "conversations") + " with " +
               count(r.messages, "message", "messages") + (r.conversations == 1 ? " was" : " were") +
               " recovered from it" + (forSession ? " for this session." : ".");
    std::string lost;
    if (r.lostConversations > 0) lost = count(r.lostConversations, "conversation", "conversations");
    if (r.lostMessages > 0) lost += (lost.empty() ? "" : " and ") + count(r.lostMessages, "message", "messages");
    if (!lost.empty()) out += " " + lost + " could not be recovered" + (r.conversations > 0 ? "." : " from it.");
    return out;
}
} // namespace

ObjectContext::Recovery BrindleApp::recoverHistory(const std::filesystem::path& damaged, ObjectContext& into,
                                                   UserDefaults& defaults) {
    // Once per state of the damaged file: a conversation deleted after its recovery stays deleted.
    std::error_code ec;
    const auto size = std::filesystem::file_size(damaged, ec);
    if (ec) return {};
    const auto time = std::filesystem::last_write_time(damaged, ec);
    if (ec) return {};
    const std::string mark = damaged.string() + "|" + std::to_string(size) + "|" +
                             std::to_string(time.time_since_epoch().count());
    if (defaults.string(recoveredHistoryKey) == mark) return {};
    const auto recovered = into.recoverFrom(damaged);
    try {
        if (recovered.conversations > 0) into.save();
    } catch (const PersistenceError& e) {
        std::fprintf(stderr, "[brindle.persistence] error: couldn't save the recovered conversations: %s\n", e.what());
        return recovered; // they are on screen for this session; the next launch tries again
    }
    defaults.setValue(recoveredHistoryKey, mark);
    return recovered;
}

namespace {

// Puts the conversations of `from` that `into` lacks into it, with their messages; how many.
std::size_t copyMissingConversations(const ObjectContext& from, ObjectContext& into) {
    std::size_t copied = 0;
    for (const auto& c : from.conversations()) {
        if (into.conversation(c->id)) continue;
        into.insert(c);
        for (const auto& m : std::vector<ChatMessagePtr>(c->messages)) {
            if (m->imageData) (void)*m->imageData; // read now: the file it is kept in may close first
            into.insert(m, c);
        }
        ++copied;
    }
    return copied;
}

} // namespace

std::optional<std::string> BrindleApp::bringBackContinuedChats(const std::filesystem::path& history, ObjectContext& into) {
    const auto beside = continuationHistoryFile(history);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(beside, ec)) return std::nullopt;
    std::size_t brought = 0;
    {
        std::unique_ptr<ObjectContext> kept;
        try {
            kept = ObjectContext::open(beside);
        } catch (const PersistenceError& e) {
            return sentence(e.what()) + " The chats saved there while " + history.string() +
                   " could not be opened are still in that file.";
        }
        // The conversations this history lacks (a chat recovered from it earlier is here already).
        brought = copyMissingConversations(*kept, into);
        if (brought > 0) {
            try {
                into.save();
            } catch (const PersistenceError& e) {
                return std::to_string(brought) + (brought == 1 ? " chat" : " chats") + " saved in " + beside.string() +
                       " while the history could not be opened " + (brought == 1 ? "is" : "are") +
                       " shown, but couldn't be saved into it: " + sentence(e.what()) + " They stay in that file.";
            }
        }
    } // the file is closed (and its log folded in) before it is renamed
    auto merged = beside.parent_path() / (beside.stem().string() + ".merged" + beside.extension().string());
    for (int n = 2; std::filesystem::exists(merged, ec); ++n)
        merged = beside.parent_path() /
                 (beside.stem().string() + ".merged-" + std::to_string(n) + beside.extension().string());
    std::filesystem::rename(beside, merged, ec);
    if (ec) {
        std::fprintf(stderr, "[brindle.persistence] error: couldn't rename %s: %s\n", beside.c_str(), ec.message().c_str());
        return brought == 0 ? std::nullopt
                            : std::optional<std::string>(std::to_string(brought) + (brought == 1 ? " chat" : " chats") +
                                                         " saved in " + beside.string() +
                                                         " while the history could not be opened " +
                                                         (brought == 1 ? "is" : "are") + " back in it.");
    }
    if (brought == 0) return std::nullopt;
    return std::to_string(brought) + (brought == 1 ? " chat" : " chats") + " saved in " + beside.string() +
           " while the history could not be opened " + (brought == 1 ? "is" : "are") + " back in it; that file is now " +
           merged.filename().string() + ".";
}

std::optional<std::filesystem::path> BrindleApp::modelArgument(const QStringList& arguments) {
    for (int i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "--model") return std::filesystem::path(arguments[i + 1].toStdString());
    for (auto& a : arguments)
        if (a.startsWith("--model=")) return std::filesystem::path(a.mid(8).toStdString());
    return std::nullopt;
}

void BrindleApp::openModelFolderFromLaunch(const std::filesystem::path& folder) {
    if (std::error_code ec; std::filesystem::symlink_status(folder, ec).type() == std::filesystem::file_type::not_found) {
        chat_->showBanner(DirectoryModelStore::noSuchFolderMessage(folder));
        return;
    }
    const QString why = modelManager_->openModelFolder(QString::fromStdString(folder.string()));
    if (!why.isEmpty()) chat_->showBanner(why.toStdString());
}

std::optional<std::filesystem::path> BrindleApp::modelDirectory(const QStringList& arguments,
                                                                const UserDefaults& defaults) {
    // "--model" and "--model=" name a folder; otherwise the folder of the last "--model".
    if (auto given = modelArgument(arguments)) return given;
    if (auto stored = defaults.string(DirectoryModelStore::directorySettingKey); stored && !stored->empty())
        return std::filesystem::path(*stored);
    return std::nullopt;
}

BrindleApp::BrindleApp(Options options) : options_(std::move(options)) {
    defaults_ = options_.defaults ? options_.defaults : std::make_shared<QtUserDefaults>();
    ChatFonts::registerChatFonts(options_.fontFolders.value_or(ChatFonts::defaultFolders()));
    EmojiText::setFamily(EmojiText::installedFamily());
    const auto& args = options_.arguments;
    // Earlier builds wrote a scroll-bar key of another platform into the settings; it meant
    // nothing here and goes.
    defaults_->removeValue("AppleShowScrollBars");
    // A damaged history recovered before the move is known by its new path, so that it is not
    // recovered again (bringing back what was deleted since).
    if (options_.historyMoved)
        if (auto mark = defaults_->string(recoveredHistoryKey))
            if (auto moved = HistoryLocation::movedMark(*mark, options_.historyMoved->first, options_.historyMoved->second);
                moved != *mark)
                defaults_->setValue(recoveredHistoryKey, moved);

    // The history: in memory only for release-video capture; a file we cannot use is left as it
    // is, with the reason in the banner.
    std::optional<std::string> openError;
    bool historyInMemoryOnly = false;
    std::filesystem::path historyFile;
    if (args.contains("--capture-release-video")) {
        context_ = ObjectContext::inMemory();
    } else {
        auto file = options_.historyFile.empty() ? defaultHistoryFile() : options_.historyFile;
        historyFile = file;
        unfinished_ = std::make_unique<UnfinishedWork>(file.parent_path() / "unfinished-work");
        try {
            context_ = ObjectContext::open(file);
            openError = bringBackContinuedChats(file, *context_);
        } catch (const PersistenceError& e) {
            // The file we cannot use stays as it is; new chats go to a second file beside it, which
            // later launches open again while the first is still unusable.
            std::fprintf(stderr, "[brindle.persistence] error: %s\n", e.what());
            const auto beside = continuationHistoryFile(file);
            try {
                context_ = ObjectContext::open(beside);
                openError = sentence(e.what()) + " New chats are saved in " + beside.string() + ".";
                *openError += recoveredSentence(recoverHistory(file, *context_, *defaults_), false);
            } catch (const PersistenceError& second) {
                std::fprintf(stderr, "[brindle.persistence] error: %s\n", second.what());
                openError = sentence(e.what()) + " Nothing you do in this session will be saved";
                // The file beside it fails for its own reason, or (most often: a read-only home)
                // for the same one, which is said once.
                std::string again = second.what();
                if (auto at = again.find(beside.string()); at != std::string::npos)
                    again.replace(at, beside.string().size(), file.string());
                *openError += again == e.what() ? std::string(".") : ": " + sentence(second.what());
                context_ = ObjectContext::inMemory();
                historyInMemoryOnly = true;
                // What can be read is still shown, for this session only (nothing is remembered,
                // so a later launch with a usable file recovers it for good).
                *openError += recoveredSentence(context_->recoverFrom(file), true);
            }
        }
    }
    if (options_.historyNotice) openError = openError ? *openError + " " + *options_.historyNotice : *options_.historyNotice;
    store_ = std::make_unique<ConversationStore>(*context_);

    // The model folders opened on this computer; "--model <dir>" puts its folder first, selects
    // it and remembers it.
    auto directory = modelDirectory(args, *defaults_);
    auto folders = DirectoryModelStore::storedDirectories(*defaults_);
    bool modelGiven = std::any_of(args.begin(), args.end(), [](const QString& a) {
        return a == "--model" || a.startsWith("--model=");
    });
    // A "--model" that names nothing on this computer (a hub id, a mistyped path) is no folder
    // that was moved away: that is said, and it is neither listed nor remembered.
    if (std::error_code ec; modelGiven && directory &&
                            std::filesystem::symlink_status(*directory, ec).type() == std::filesystem::file_type::not_found) {
        const auto notice = DirectoryModelStore::noSuchFolderMessage(*directory);
        openError = openError ? *openError + " " + notice : notice;
        modelGiven = false;
        directory = modelDirectory({}, *defaults_);
    }
    if (modelGiven && directory) {
        folders.erase(std::remove(folders.begin(), folders.end(), *directory), folders.end());
        folders.insert(folders.begin(), *directory);
    }
    auto directoryModel = std::make_shared<DirectoryModelStore>(folders);
    if (auto given = directoryModel->localModel(); given && modelGiven && directory) {
        defaults_->setValue(ChatController::selectedModelKey, given->id);
        defaults_->setValue(DirectoryModelStore::directorySettingKey, directory->string());
        directoryModel->save(*defaults_);
    }
    // The catalog, imports and downloads under the models folder, behind the folder given above.
    ModelStore::Environment modelEnvironment;
    modelEnvironment.modelsRoot = options_.modelsRoot.empty() ? ModelDirectories::defaultModelsRoot() : options_.modelsRoot;
    modelEnvironment.defaults = defaults_;
    modelEnvironment.scheduler = std::shared_ptr<EngineScheduler>(std::shared_ptr<void>(), &scheduler_);
    if (const char* token = std::getenv("HF_TOKEN"); token && token[0]) modelEnvironment.hubToken = std::string(token);
    modelEnvironment.hubEnvironment = options_.hubEnvironment;
    if (!modelEnvironment.hubEnvironment && options_.modelsRoot.empty())
        modelEnvironment.hubEnvironment = hub::HubEnvironment::read();
    modelEnvironment.onChange = [changes = modelChanges_](ModelStore::Change change) {
        if (*changes) (*changes)(change);
    };
    modelEnvironment.extraModelFolders = [directoryModel] { return directoryModel->directories(); };
    auto models = std::make_shared<LibraryModelStore>(ModelStore::create(std::move(modelEnvironment)), directoryModel);

    auto makers = options_.makeEngines ? options_.makeEngines(models, defaults_) : EngineRuntime::EngineMakers{};
    chat_ = std::make_unique<ChatController>(models, *defaults_, scheduler_, std::move(makers));
    chat_->setConversationStore(store_.get());
    if (auto* settings = dynamic_cast<QtUserDefaults*>(defaults_.get())) {
        if (settings->damageNotice())
            openError = openError ? *openError + " " + *settings->damageNotice() : *settings->damageNotice();
        // A change that the settings file does not take is said, and unsaid once one is taken.
        settings->onWriteFailure = [chat = chat_.get()](const std::string& why) { chat->showBanner(fromHome(why)); };
        settings->onWriteRecovered = [chat = chat_.get()] {
            if (auto banner = chat->storedErrorBanner(); banner && banner->rfind(QtUserDefaults::writeFailurePrefix, 0) == 0)
                chat->dismissBanner();
        };
    }
    if (unfinished_) {
        if (auto leftover = unfinished_->takeLeftover(MLXEngine::systemPhysicalMemory()))
            openError = openError ? *openError + " " + *leftover : *leftover;
        unfinishedObserver_ = chat_->runtime().addObserver([this] {
            const auto& state = chat_->runtime().state();
            if (state.kind == EngineRuntime::EngineState::Kind::loading) unfinished_->loading(chat_->modelDisplayName(state.id));
            else if (state.kind == EngineRuntime::EngineState::Kind::generating)
                unfinished_->answering(chat_->modelDisplayName(state.id));
            else unfinished_->idle();
        });
    }
    if (openError) chat_->showBanner(fromHome(*openError));

    // Ready-made conversations only when a seed flag asks for one (demonstrations, checks).
    auto seeded = DemoSeed::seedFromLaunchArguments(*store_, toStrings(args));

    viewModel_ = std::make_unique<ChatViewModel>(*chat_, *store_, *defaults_, args);
    if (seeded) {
        auto* list = static_cast<ConversationListModel*>(viewModel_->conversations());
        if (auto c = context_->conversation(*seeded); c && list->rowOf(c) >= 0) viewModel_->selectSeeded(c);
    }
    WindowShell::Options shellOptions;
    shellOptions.arguments = args;
    shellOptions.modelsFolder = directory;
    shellOptions.seeded = seeded.has_value();
    shellOptions.nativeFileDialogs = options_.nativeFileDialogs;
    shellOptions.historyInMemoryOnly = historyInMemoryOnly;
    // A session kept in memory because no history could be opened (a full disk, a read-only
    // folder) is saved at quit once one can be: the history itself, else the file beside it.
    if (historyInMemoryOnly)
        shellOptions.saveInMemoryHistory = [this, historyFile] {
            for (const auto& target : {historyFile, continuationHistoryFile(historyFile)}) {
                std::unique_ptr<ObjectContext> into;
                try {
                    into = ObjectContext::open(target);
                } catch (const PersistenceError&) {
                    continue;
                }
                copyMissingConversations(*context_, *into);
                try {
                    into->save();
                    return true;
                } catch (const PersistenceError& e) {
                    std::fprintf(stderr, "[brindle.persistence] error: %s\n", e.what());
                    return false;
                }
            }
            return false;
        };
    shell_ = std::make_unique<WindowShell>(*chat_, *viewModel_, *store_, *defaults_, std::move(shellOptions));
    if (!options_.desktopBus) {
        portal_ = std::make_unique<DesktopPortal>(QDBusConnection::sessionBus());
    } else if (!options_.desktopBus->isEmpty()) {
        static int connections = 0;
        portalConnection_ = QString("brindle-desktop-%1").arg(++connections);
        portal_ = std::make_unique<DesktopPortal>(QDBusConnection::connectToBus(*options_.desktopBus, portalConnection_));
    }
    if (portal_) shell_->setDesktopPortal(portal_.get());
    modelManager_ = std::make_unique<ModelManager>(*chat_, models->store(), *defaults_);
    modelManager_->setLaunchArguments(args);
    modelManager_->setFolderModels(directoryModel);
    modelManager_->openWebPage = [shell = shell_.get()](const QUrl& page) { shell->openPage(page.toString()); };
    // An opened or forgotten folder: remembered, counted in the storage figures, shown.
    directoryModel->onChange = [defaults = defaults_, directoryModel = std::weak_ptr<DirectoryModelStore>(directoryModel),
                                models, changes = modelChanges_] {
        if (auto d = directoryModel.lock()) d->save(*defaults);
        models->store().refreshStorageStats();
        if (*changes) (*changes)(ModelStore::Change::customModels);
    };
    folderModels_ = directoryModel;
    shell_->openModelFolder = [manager = modelManager_.get()](const QString& folder) {
        return manager->openModelFolder(folder);
    };
    shell_->attachModelStore(&models->store());
    *modelChanges_ = [manager = modelManager_.get(), shell = shell_.get(), view = viewModel_.get()](ModelStore::Change) {
        manager->storeChanged();
        shell->modelStoreChanged();
        view->modelStoreChanged(); // the composer's download row
    };
    // The remembered model loads once the window is on screen (loadWindow).
    // Self-update: no updater while recording a release video or under a test runner.
    UpdateController::Config updates = options_.updates.value_or(
        UpdateController::Config{BRINDLE_UPDATE_FEED_URL, BRINDLE_UPDATE_PUBLIC_KEY, BRINDLE_VERSION, false, {}, std::nullopt,
                                 std::nullopt});
    updates.suppressed = updates.suppressed || args.contains("--capture-release-video") ||
                         qEnvironmentVariableIsSet("XCTestConfigurationFilePath");
    updates_ = std::make_unique<UpdateController>(std::move(updates), *defaults_);
    if (auto* app = QCoreApplication::instance()) {
        escapeMonitor_ = std::make_unique<EscapeMonitor>(*shell_, qml_);
        app->installEventFilter(escapeMonitor_.get());
    }
    // Model folders may change while the app is in the background: forget what is known of the
    // disk once it is active again (one refresh 0.3 s after the last activation).
    modelFolderRefresh_ = std::make_unique<QTimer>();
    modelFolderRefresh_->setSingleShot(true);
    modelFolderRefresh_->setInterval(300);
    QObject::connect(modelFolderRefresh_.get(), &QTimer::timeout, [models] {
        models->store().noteExternalModelDirectoryMayHaveChanged();
    });
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QObject::connect(gui, &QGuiApplication::applicationStateChanged, modelFolderRefresh_.get(),
                         [timer = modelFolderRefresh_.get()](Qt::ApplicationState state) {
                             if (state == Qt::ApplicationActive) timer->start();
                         });
}

BrindleApp::~BrindleApp() {
    // A quit during a load or an answer is a clean end.
    if (unfinished_) {
        chat_->runtime().removeObserver(unfinishedObserver_);
        unfinished_->idle();
    }
    *modelChanges_ = nullptr; // the store may outlive the views
    if (auto* settings = dynamic_cast<QtUserDefaults*>(defaults_.get())) {
        settings->onWriteFailure = nullptr;
        settings->onWriteRecovered = nullptr;
    }
    if (folderModels_) folderModels_->onChange = nullptr;
    // The next launch opens the window at the size it has now, or maximised again with the size it
    // had before.
    if (auto* window = qml_.rootObjects().isEmpty() ? nullptr : qobject_cast<QWindow*>(qml_.rootObjects().first());
        window && !options_.arguments.contains("--capture-release-video")) {
        const auto states = window->windowStates();
        const QSize size = states & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)
                               ? normalWindowSize_ : window->size();
        WindowSettings settings(*defaults_);
        if (size.isValid()) settings.setWindowSize(size.width(), size.height());
        settings.setWindowMaximized(states & Qt::WindowMaximized);
    }
    // The window goes first, while the objects its bindings read still exist.
    const auto roots = qml_.rootObjects();
    for (auto* root : roots) delete root;
    shell_->setDesktopPortal(nullptr);
    portal_.reset();
    if (!portalConnection_.isEmpty()) QDBusConnection::disconnectFromBus(portalConnection_);
}

bool BrindleApp::loadWindow() {
    qml_.rootContext()->setContextProperty("chat", viewModel_.get());
    qml_.rootContext()->setContextProperty("shell", shell_.get());
    qml_.rootContext()->setContextProperty("models", modelManager_.get());
    qml_.rootContext()->setContextProperty("updates", updates_.get());
    installMessageViews(qml_);
    qml_.addImageProvider("attachments", new AttachmentImageProvider(*viewModel_));
    qml_.load(QUrl(QStringLiteral("qrc:/brindle/qml/Main.qml")));
    if (qml_.rootObjects().isEmpty()) return false;
    cursorBlinkPause_ = std::make_unique<CursorBlinkPause>(options_.cursorBlinkIdle);
    // A window left outside every screen (a display was disconnected) comes back: at start, when
    // it becomes active and when a screen goes away.
    if (auto* window = qobject_cast<QWindow*>(qml_.rootObjects().first())) {
        const bool capture = options_.arguments.contains("--capture-release-video");
        WindowSettings settings(*defaults_);
        // The size the window had when it last closed, within what it takes and what the screen holds.
        if (auto size = settings.windowSize(); size && !capture)
            window->resize(int(std::clamp<std::int64_t>(size->first, window->minimumWidth(), 1 << 15)),
                           int(std::clamp<std::int64_t>(size->second, window->minimumHeight(), 1 << 15)));
        if (capture) WindowShell::placeForReleaseCapture(window);
        else WindowShell::fitFirstFrame(window);
        WindowShell::nudgeOnScreen(window);
        const auto noteSize = [this, window] {
            if (!(window->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)))
                normalWindowSize_ = window->size();
        };
        noteSize();
        QObject::connect(window, &QWindow::widthChanged, window, noteSize);
        QObject::connect(window, &QWindow::heightChanged, window, noteSize);
        if (settings.windowMaximized() && !capture) window->setWindowStates(Qt::WindowMaximized);
        QObject::connect(window, &QWindow::activeChanged, window, [window] {
            if (window->isActive()) WindowShell::nudgeOnScreen(window);
        });
        QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, window, [window] {
            QTimer::singleShot(0, window, [window] { WindowShell::nudgeOnScreen(window); });
        });
    }
    shell_->applyLaunchArguments();
    // The window first, then the model: the remembered model starts loading after the first frame
    // is on screen (or after a second, for a window that is never drawn), so the load's reading
    // and its engine's set-up do not hold the window back.
    if (auto* window = qobject_cast<QQuickWindow*>(qml_.rootObjects().first()); window) {
        auto started = std::make_shared<bool>(false);
        auto preload = [started, chat = chat_.get()] {
            if (*started) return;
            *started = true;
            // Not under the platform's test runner: a test loads what it needs itself.
            if (qEnvironmentVariableIsSet("XCTestConfigurationFilePath")) return;
            chat->preloadSelectedModelIfAvailable();
        };
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = QObject::connect(window, &QQuickWindow::frameSwapped, modelManager_.get(), [once, preload, manager = modelManager_.get()] {
            QObject::disconnect(*once);
            QTimer::singleShot(0, manager, preload);
        });
        QTimer::singleShot(1000, modelManager_.get(), preload);
    }
    // "--open-model-folder": the folder chooser comes up once the window has been drawn (a
    // desktop dialog needs its parent on screen).
    if (auto* window = qobject_cast<QQuickWindow*>(qml_.rootObjects().first());
        window && options_.arguments.contains("--open-model-folder")) {
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = QObject::connect(window, &QQuickWindow::frameSwapped, modelManager_.get(), [once, manager = modelManager_.get()] {
            QObject::disconnect(*once);
            QTimer::singleShot(100, manager, [manager] { manager->requestModelFolder(); });
        });
    }
    updates_->checkInBackground();
    return true;
}

} // namespace brindle
