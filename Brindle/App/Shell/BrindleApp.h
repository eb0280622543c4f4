#pragma once

// The application object: reads the launch arguments, opens the chat history, makes the chat
// controller over the model store and the engine runtime, and loads the window.

#include "App/ChatController.h"
#include "App/DirectoryModelStore.h"
#include "App/Shell/CursorBlinkPause.h"
#include "App/Shell/QtAppScheduler.h"
#include "App/Shell/UnfinishedWork.h"
#include "App/Shell/UpdateController.h"
#include "Data/ConversationStore.h"
#include "Data/ObjectContext.h"
#include "Hub/HubEnvironment.h"
#include "Views/ChatViewModel.h"
#include "Views/ModelManager.h"
#include "Views/WindowShell.h"

#include <QQmlApplicationEngine>
#include <QSize>
#include <QStringList>
#include <QTimer>

#include <filesystem>
#include <memory>

namespace brindle {

class BrindleApp {
public:
    struct Options {
        QStringList arguments;                        // the launch arguments
        std::filesystem::path historyFile;            // empty: the user's data folder
        std::shared_ptr<UserDefaults> defaults;       // none: the user's settings (QSettings)
        // How local engines are made, given the model store (which knows each model's folder).
        std::function<EngineRuntime::EngineMakers(const std::shared_ptr<ChatModelStore>&,
                                                  const std::shared_ptr<UserDefaults>&)>
            makeEngines;
        std::filesystem::path modelsRoot;             // empty: "Models" in the user's home
        // The hub (endpoint, cache folder, token); none: as the environment sets it when
        // `modelsRoot` is empty too, else the older cache "<modelsRoot>/hub".
        std::optional<hub::HubEnvironment> hubEnvironment;
        // The self-update settings; none: the build's (and the user's feed setting).
        std::optional<UpdateController::Config> updates;
        // Where the interface font is looked for; none: the installed places.
        std::optional<QStringList> fontFolders;
        // How long without input before the text cursor stops blinking.
        std::chrono::milliseconds cursorBlinkIdle = CursorBlinkPause::defaultIdleTime;
        // The D-Bus bus the desktop's portal is asked on: none, the user's session bus; an
        // empty address, no portal.
        std::optional<QString> desktopBus;
        // The platform theme shows the desktop's own file dialogs.
        bool nativeFileDialogs = false;
        // Said in the banner at start (the history could not be moved to its folder).
        std::optional<std::string> historyNotice;
        // The history was moved at start from the first folder to the second.
        std::optional<std::pair<std::filesystem::path, std::filesystem::path>> historyMoved;
    };

    explicit BrindleApp(Options options);
    ~BrindleApp();

    // Loads the window; false when QML failed to load.
    bool loadWindow();

    // "history.sqlite" in the user's data folder (HistoryLocation).
    static std::filesystem::path defaultHistoryFile();
    // Where chats go while the history file cannot be used: a second file beside it.
    static std::filesystem::path continuationHistoryFile(const std::filesystem::path& unusable);
    // Salvages what can be read of a damaged history into the one in use and saves it, once for
    // each state of the damaged file (remembered under `recoveredHistoryKey`); what came back
    // and what could not.
    static constexpr const char* recoveredHistoryKey = "history.recoveredFrom";
    static ObjectContext::Recovery recoverHistory(const std::filesystem::path& damaged, ObjectContext& into, UserDefaults& defaults);
    // Once the history file opens again, the chats kept beside it meanwhile (in the continuation
    // file) are brought into it and saved, and that file is renamed "….merged…" so that it is not
    // read twice; what happened, as a sentence of the banner, or nothing when there is no such file.
    static std::optional<std::string> bringBackContinuedChats(const std::filesystem::path& history, ObjectContext& into);
    // The model folder given with "--model <dir>", else the setting "model.directory".
    static std::optional<std::filesystem::path> modelDirectory(const QStringList& arguments, const UserDefaults& defaults);
    // The model folder given with "--model <dir>" or "--model=<dir>" alone.
    static std::optional<std::filesystem::path> modelArgument(const QStringList& arguments);
    // A model folder a later launch was given ("--model" while this window runs): opened and
    // chosen as a folder opened from the window is, or the banner says why it cannot be.
    void openModelFolderFromLaunch(const std::filesystem::path& folder);

    ChatController& chat() { return *chat_; }
    ChatViewModel& viewModel() { return *viewModel_; }
    WindowShell& shell() { return *shell_; }
    ModelManager& modelManager() { return *modelManager_; }
    UpdateController& updates() { return *updates_; }
    ObjectContext& context() { return *context_; }
    ConversationStore& store() { return *store_; }
    QQmlApplicationEngine& qml() { return qml_; }

private:
    Options options_;
    QtAppScheduler scheduler_;
    std::shared_ptr<UserDefaults> defaults_;
    std::unique_ptr<ObjectContext> context_;
    std::unique_ptr<ConversationStore> store_;
    std::unique_ptr<ChatController> chat_;
    std::unique_ptr<UnfinishedWork> unfinished_; // absent for a history kept in memory
    std::size_t unfinishedObserver_ = 0;
    std::unique_ptr<ChatViewModel> viewModel_;
    std::unique_ptr<DesktopPortal> portal_; // before the shell, which reads it
    QString portalConnection_;              // the bus connection made for it, by name
    std::unique_ptr<WindowShell> shell_;
    std::unique_ptr<ModelManager> modelManager_;
    std::shared_ptr<DirectoryModelStore> folderModels_;
    // Where the model store's change reports go once the views exist.
    std::shared_ptr<std::function<void(ModelStore::Change)>> modelChanges_ =
        std::make_shared<std::function<void(ModelStore::Change)>>();
    std::unique_ptr<QObject> escapeMonitor_;
    std::unique_ptr<CursorBlinkPause> cursorBlinkPause_;
    std::unique_ptr<UpdateController> updates_;
    std::unique_ptr<QTimer> modelFolderRefresh_;  // models on disk re-read after the app is active again
    QSize normalWindowSize_; // the window's last size while neither maximised, full-screen nor minimised
    QQmlApplicationEngine qml_;
};

} // namespace brindle
