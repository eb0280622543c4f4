#pragma once

// What the window's QML reads and calls besides the chat: the page history of the detail pane,
// the header dropdowns and the prompt editor, the sidebar's width and state, the settings page's
// settings and figures, the appearance, the link policy of answers, the attachment pickers and
// the window's launch arguments. One per window; everything on the main thread.

#include "App/ChatController.h"
#include "App/EditPromptDraft.h"
#include "App/HeaderDropdown.h"
#include "App/LaunchArguments.h"
#include "App/WindowNavigation.h"
#include "App/WindowSettings.h"
#include "Data/ConversationStore.h"
#include "Models/ModelStore.h"
#include "Support/AttachmentPicker.h"
#include "Views/ChatViewModel.h"
#include "Views/DesktopPortal.h"

#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <thread>

class QWindow;

namespace brindle {

class WindowShell : public QObject {
    Q_OBJECT
    // Navigation.
    Q_PROPERTY(QString route READ route NOTIFY navigationChanged)
    Q_PROPERTY(QString routeKind READ routeKind NOTIFY navigationChanged)
    Q_PROPERTY(QString familyID READ familyID NOTIFY navigationChanged)
    Q_PROPERTY(QStringList path READ path NOTIFY navigationChanged)
    Q_PROPERTY(QStringList forwardStack READ forwardStack NOTIFY navigationChanged)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY navigationChanged)
    Q_PROPERTY(bool canGoForward READ canGoForward NOTIFY navigationChanged)
    // Header dropdowns and the prompt editor.
    Q_PROPERTY(QString dropdownOpen READ dropdownOpen NOTIFY dropdownChanged)
    Q_PROPERTY(bool dropdownHasPanel READ dropdownHasPanel NOTIFY dropdownChanged)
    Q_PROPERTY(double dropdownPanelX READ dropdownPanelX NOTIFY dropdownChanged)
    Q_PROPERTY(double dropdownPanelY READ dropdownPanelY NOTIFY dropdownChanged)
    Q_PROPERTY(double dropdownPanelWidth READ dropdownPanelWidth NOTIFY dropdownChanged)
    Q_PROPERTY(QString editingPrompt READ editingPrompt NOTIFY dropdownChanged)
    Q_PROPERTY(QString editorTitle READ editorTitle NOTIFY editorChanged)
    Q_PROPERTY(QString editorText READ editorText WRITE setEditorText NOTIFY editorChanged)
    Q_PROPERTY(double editorTemperature READ editorTemperature WRITE setEditorTemperature NOTIFY editorChanged)
    Q_PROPERTY(QString editorCountText READ editorCountText NOTIFY editorChanged)
    Q_PROPERTY(bool editorCanReset READ editorCanReset NOTIFY editorChanged)
    Q_PROPERTY(QString editorDescription READ editorDescription NOTIFY editorChanged)
    Q_PROPERTY(QVariantList temperatureChoices READ temperatureChoices CONSTANT)
    // Prompt presets.
    Q_PROPERTY(QVariantList presetRows READ presetRows NOTIFY presetsChanged)
    Q_PROPERTY(QString selectedPresetTitle READ selectedPresetTitle NOTIFY presetsChanged)
    Q_PROPERTY(QString selectedPresetSymbol READ selectedPresetSymbol NOTIFY presetsChanged)
    Q_PROPERTY(QString selectedPresetColour READ selectedPresetColour NOTIFY presetsChanged)
    // Window settings.
    Q_PROPERTY(QString appearance READ appearance WRITE setAppearance NOTIFY settingsChanged)
    Q_PROPERTY(bool isDark READ isDark NOTIFY settingsChanged)
    Q_PROPERTY(double sidebarWidth READ sidebarWidth NOTIFY settingsChanged)
    Q_PROPERTY(bool sidebarCollapsed READ sidebarCollapsed WRITE setSidebarCollapsed NOTIFY settingsChanged)
    // A window too narrow for the sidebar beside the chat (set by the window): the sidebar then
    // hides on its own and the toggle floats it over the chat instead of changing the setting.
    Q_PROPERTY(bool narrowWindow READ narrowWindow WRITE setNarrowWindow NOTIFY sidebarLayoutChanged)
    Q_PROPERTY(bool sidebarShown READ sidebarShown NOTIFY sidebarLayoutChanged)
    Q_PROPERTY(int autoUnloadMinutes READ autoUnloadMinutes WRITE setAutoUnloadMinutes NOTIFY settingsChanged)
    Q_PROPERTY(QVariantList autoUnloadChoices READ autoUnloadChoices CONSTANT)
    Q_PROPERTY(QVariantList appearanceChoices READ appearanceChoices CONSTANT)
    // Settings page figures.
    Q_PROPERTY(int localModelCount READ localModelCount NOTIFY figuresChanged)
    Q_PROPERTY(QString modelsFolder READ modelsFolder NOTIFY figuresChanged)
    Q_PROPERTY(QString earlierModelsFolder READ earlierModelsFolder NOTIFY figuresChanged)
    Q_PROPERTY(QString modelsFolderNote READ modelsFolderNote NOTIFY figuresChanged)
    Q_PROPERTY(QString localModelName READ localModelName CONSTANT)
    Q_PROPERTY(QString usedBytesText READ usedBytesText NOTIFY figuresChanged)
    Q_PROPERTY(QString availableBytesText READ availableBytesText NOTIFY figuresChanged)
    Q_PROPERTY(double usageFraction READ usageFraction NOTIFY figuresChanged)
    Q_PROPERTY(QString aiMessage READ aiMessage NOTIFY figuresChanged)
    Q_PROPERTY(bool aiSelected READ aiSelected NOTIFY figuresChanged)
    Q_PROPERTY(QString contextCaption READ contextCaption NOTIFY figuresChanged)
    // Sidebar and welcome view.
    Q_PROPERTY(bool hideHistory READ hideHistory CONSTANT)
    Q_PROPERTY(bool expandArtifacts READ expandArtifacts CONSTANT)
    Q_PROPERTY(qint64 now READ now NOTIFY minuteTick)
    Q_PROPERTY(QVariantList welcomeChips READ welcomeChips CONSTANT)
    Q_PROPERTY(QStringList imageNameFilters READ imageNameFilters CONSTANT)
    Q_PROPERTY(QStringList fileNameFilters READ fileNameFilters CONSTANT)
    // Where the file and folder panels open: the user's home folder.
    Q_PROPERTY(QUrl homeFolder READ homeFolder CONSTANT)
    // Which folder chooser "Open a model folder" shows: "portal" (the desktop's, through its
    // portal), "native" (the platform theme's) or "window" (the app's own).
    Q_PROPERTY(QString folderChooser READ folderChooser NOTIFY folderChooserChanged)
    Q_PROPERTY(bool nativeFileDialogs READ nativeFileDialogs CONSTANT)

public:
    struct Options {
        QStringList arguments;
        std::optional<std::filesystem::path> modelsFolder; // the folder the local model is read from
        bool seeded = false; // a demonstration conversation was inserted and selected at start
        bool nativeFileDialogs = false; // the platform theme shows the desktop's file dialogs
        // No history file could be opened at start: this session's chats live in memory only.
        bool historyInMemoryOnly = false;
        // For such a session: opens the history again (there may be room, or a writable folder,
        // by now) and saves this session's chats into it; true when they are saved.
        std::function<bool()> saveInMemoryHistory;
    };

    WindowShell(ChatController& chat, ChatViewModel& viewModel, ConversationStore& store, UserDefaults& defaults,
                Options options, QObject* parent = nullptr);
    ~WindowShell() override;

    QString route() const;
    QString routeKind() const;
    QString familyID() const;
    QStringList path() const;
    QStringList forwardStack() const;
    bool canGoBack() const { return navigation_.canGoBack(); }
    bool canGoForward() const { return navigation_.canGoForward(); }

    QString dropdownOpen() const;
    bool dropdownHasPanel() const;
    double dropdownPanelX() const;
    double dropdownPanelY() const;
    double dropdownPanelWidth() const;
    QString editingPrompt() const;
    QString editorTitle() const;
    QString editorText() const;
    void setEditorText(const QString& text);
    double editorTemperature() const;
    void setEditorTemperature(double value);
    QString editorCountText() const;
    bool editorCanReset() const;
    QString editorDescription() const;
    QVariantList temperatureChoices() const;

    QVariantList presetRows() const;
    QString selectedPresetTitle() const;
    QString selectedPresetSymbol() const;
    QString selectedPresetColour() const;

    QString appearance() const;
    void setAppearance(const QString& value);
    bool isDark() const;
    double sidebarWidth() const;
    bool sidebarCollapsed() const;
    void setSidebarCollapsed(bool collapsed);
    bool narrowWindow() const { return narrowWindow_; }
    void setNarrowWindow(bool narrow);
    bool sidebarShown() const { return narrowWindow_ ? sidebarFloats_ : !sidebarCollapsed(); }
    int autoUnloadMinutes() const;
    void setAutoUnloadMinutes(int minutes);
    QVariantList autoUnloadChoices() const;
    QVariantList appearanceChoices() const;

    int localModelCount() const;
    // Where models go: the hub's cache (HF_HUB_CACHE, else HF_HOME's "hub", else
    // ~/.cache/huggingface/hub), shared with the hub's other tools; with the folder seam, the
    // folder the local model is read from.
    QString modelsFolder() const;
    // The models folder of earlier versions (~/Models), whose models are still found, while it
    // holds anything but the hub's cache; empty otherwise.
    QString earlierModelsFolder() const;
    // What sets the models folder and who shares it, under its path; empty with the folder seam.
    QString modelsFolderNote() const;
    QString localModelName() const;
    QString usedBytesText() const;
    QString availableBytesText() const;
    double usageFraction() const;
    QString aiMessage() const;
    bool aiSelected() const;
    QString contextCaption() const;

    bool hideHistory() const { return launch_.captureHideHistory; }
    bool expandArtifacts() const { return launch_.expandArtifacts; }
    qint64 now() const { return now_; }
    QVariantList welcomeChips() const;
    QStringList imageNameFilters() const;
    QStringList fileNameFilters() const;
    QUrl homeFolder() const;
    QString folderChooser() const;
    bool nativeFileDialogs() const { return options_.nativeFileDialogs; }
    // The folder a path typed into the window's folder chooser names ("~/models", a file URL), or
    // an empty URL when it names no folder.
    Q_INVOKABLE QUrl folderAt(const QString& typed) const;
    // A desktop file chooser just opened: it is fitted to the screen of the window (DesktopDialogSize).
    Q_INVOKABLE void fitDesktopFileChoosers() const;
    // Asked when the window is about to close: while the chat history cannot be written (a full
    // disk, or no history file could be opened at start), what quitting would lose, after one
    // more try at saving; empty when it is all on disk.
    Q_INVOKABLE QString unsavedHistoryAtQuit();

    WindowNavigation& navigation() { return navigation_; }
    HeaderDropdown& dropdown() { return dropdown_; }
    const std::optional<EditPromptDraft>& editorDraft() const { return draft_; }

    // Navigation.
    Q_INVOKABLE void push(const QString& route);
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void goForward();
    Q_INVOKABLE void goHome();
    Q_INVOKABLE void openSettings();
    // The menu's and sidebar's "New Chat": no selection, the chat in front.
    Q_INVOKABLE void newChat();
    // A sidebar row: selects it and brings the chat to the front.
    Q_INVOKABLE void chooseConversation(int row);
    Q_INVOKABLE void deleteConversation(int row);
    Q_INVOKABLE bool canRename(const QString& text) const;
    Q_INVOKABLE void renameConversation(int row, const QString& text);
    Q_INVOKABLE QString relativeTime(qint64 updatedAtMs) const;

    // Header dropdowns.
    Q_INVOKABLE void toggleDropdown(const QString& kind);
    Q_INVOKABLE void closeDropdown();
    Q_INVOKABLE void setAnchor(const QString& kind, double x, double y, double width, double height);
    // Escape without modifiers: closes an open panel, else (unless a sheet, `sheetShown`, is up)
    // stops a streaming reply, else goes back one step from the settings or models pages, as Back
    // does (not while a text field, a menu or an open dropdown list has the keyboard,
    // `keptByFocus`: the key is theirs). True when it acted.
    Q_INVOKABLE bool dismissHeaderDropdown(bool sheetShown = false, bool keptByFocus = false);

    // Prompt presets and the editor.
    Q_INVOKABLE void choosePreset(const QString& raw);
    Q_INVOKABLE void editSelectedPrompt();
    Q_INVOKABLE void resetEditor();
    Q_INVOKABLE void saveEditor();
    Q_INVOKABLE void cancelEditor();

    // Sidebar width and state.
    Q_INVOKABLE void toggleSidebar();
    Q_INVOKABLE void dragSidebar(double translation);
    Q_INVOKABLE void endSidebarDrag();

    // Settings page.
    Q_INVOKABLE void selectAppleIntelligence();
    Q_INVOKABLE void refreshStorageStats();
    // Opens the model folder in the file manager (made first when missing); empty on success,
    // else why it could not be opened.
    // Hands the models folder to the desktop's file manager (xdg-open); the reason it could not,
    // with where the folder is, at once or through modelsFolderNotOpened.
    Q_INVOKABLE QString revealModelsFolder();
    // The same for the models folder of earlier versions.
    Q_INVOKABLE QString revealEarlierModelsFolder();
    Q_INVOKABLE void copyText(const QString& text);

    // Links from answers and artifact previews: "allow", "openInBrowser" or "cancel".
    Q_INVOKABLE QString linkDecision(const QString& url, bool isLinkActivated) const;
    // A clicked link: opened in the browser when the policy says so. True when it was.
    // A link of an answer that may open outside (web and mail); when no program takes it, the
    // banner says so and the link is copied.
    Q_INVOKABLE bool openLink(const QString& url);
    // A web page the window offers (a model's hub page, the hub's list of models); when no
    // browser takes it, `pageNotOpened` says so (the page may be over the chat) and the link is
    // copied.
    Q_INVOKABLE bool openPage(const QString& url);

    // The composer's pickers: a chosen file (a "file:" URL, empty when cancelled). The file is read
    // off the window's thread and becomes pending when it is ready; a failure then goes to the
    // error banner. The result is what failed at once ("" when the reading started or the panel
    // was cancelled).
    Q_INVOKABLE QString attachImage(const QString& fileUrl);
    Q_INVOKABLE QString attachFile(const QString& fileUrl);
    // Ctrl+V in the draft: files copied in a file manager are attached as dropped ones are; a
    // picture on the clipboard (and no text) is attached as a picked image is, or the banner says
    // why it can't be. False when there is text or no picture to paste: the field pastes as usual.
    Q_INVOKABLE bool pasteAttachments();
    // Files and folders dropped on the window: a folder is opened as a model folder, an image and
    // a file are attached; what fails goes to the error banner.
    Q_INVOKABLE void dropUrls(const QList<QUrl>& urls);
    // Opens a model folder (set by the app to the model manager's); the reason it failed or "".
    std::function<QString(const QString&)> openModelFolder;
    // Waits until the attachments being read have come back (tests).
    void waitForAttachments() { attachmentPool_.waitForDone(); }

    // The desktop's portal: "Auto" follows its colour scheme, and its folder chooser is used.
    void setDesktopPortal(DesktopPortal* portal);
    // Shows the portal's folder chooser and opens the folder chosen as a model folder; a refusal
    // or a portal that could not show one is signalled.
    Q_INVOKABLE void chooseModelFolderWithPortal();

    // The launch switches, run once the window is shown.
    Q_INVOKABLE void applyLaunchArguments();
    // The appearance the system would give (palette lightness), re-read on a palette change.
    Q_INVOKABLE void refreshSystemAppearance();

    // The full model store: the settings page's count, folder and storage figures then come from
    // it (without one, from the chat's model seam and the "--model" folder).
    void attachModelStore(ModelStore* store);
    // The model store announced a change.
    void modelStoreChanged();

    // Brings the window onto a screen when it is outside all of them.
    static void nudgeOnScreen(QWindow* window);
    // Shrinks a window that opens larger than its screen's visible area (a small screen, a
    // laptop with a panel) to fit it, centred.
    static void fitFirstFrame(QWindow* window);
    // Puts the window where a release video records it, frontmost and active.
    static void placeForReleaseCapture(QWindow* window);

signals:
    void pageNotOpened(const QString& text);
    void navigationChanged();
    void dropdownChanged();
    void editorChanged();
    void settingsChanged();
    // Where the sidebar is: beside the chat, floating over it or hidden (settings changes too).
    void sidebarLayoutChanged();
    void presetsChanged();
    void figuresChanged();
    void minuteTick();
    // The chat's composer should take (or give up) keyboard focus.
    void focusComposer();
    void resignComposerFocus();
    void folderChooserChanged();
    // The folder chosen in the portal's chooser is not a model the app can run.
    void modelFolderRefused(const QString& reason);
    // The portal could not show its chooser: the window's own is shown instead.
    void portalFolderChooserFailed();
    void modelsFolderNotOpened(const QString& reason);

private:
    void navigationDidChange();
    void readAttachment(const std::filesystem::path& path, bool asImage);
    // Reads an attachment named `name` off the window's thread with `read` (which yields the
    // image's or the file's result, as `asImage` says); it becomes pending when it is ready.
    void readAttachment(const QString& name, bool asImage,
                        std::function<std::pair<AttachmentPicker::ImageResult, AttachmentPicker::FileResult>()> read);
    // Why the selected model takes no image (`what`: which image), and which models would.
    QString imageRefusal(const QString& what) const;
    void closeFloatingSidebar();
    void setStorageFigures(std::int64_t used, std::int64_t available, std::int64_t total, std::uint64_t generation);

    ChatController& chat_;
    ModelStore* modelStore_ = nullptr;
    // Makes `folder` if need be and hands it to the desktop's file manager (see revealModelsFolder).
    QString revealFolder(const QString& folder);
    bool openOutside(const QString& url, std::function<void()> failed);
    QString notOpened(const QString& url);
    DesktopPortal* portal_ = nullptr;
    ChatViewModel& viewModel_;
    ConversationStore& store_;
    UserDefaults& defaults_;
    WindowSettings settings_;
    LaunchArguments launch_;
    Options options_;
    WindowNavigation navigation_;
    HeaderDropdown dropdown_;
    std::optional<EditPromptDraft> draft_;
    std::optional<double> dragBaseWidth_;
    bool systemDark_ = false;
    bool launchApplied_ = false;
    bool narrowWindow_ = false;
    bool sidebarFloats_ = false; // in a narrow window: the sidebar floats over the chat
    qint64 now_ = 0;
    QTimer minuteTimer_;
    std::int64_t usedBytes_ = 0, availableBytes_ = 0, totalBytes_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> storageGeneration_;
    std::thread storageThread_; // the running storage walk; stopped and joined before a new one
    std::size_t observer_ = 0;
    QThreadPool attachmentPool_; // reads attachments, one at a time
    std::uint64_t imageGeneration_ = 0, fileGeneration_ = 0;
    std::string attachmentError_; // the banner of the last attachment that could not be read
    std::string observedKey_; // what the settings page shows of the chat: the model, streaming
};

} // namespace brindle
