#pragma once

// What the model-management views read and call: the lists of the models page (overview, family
// pages, search), each row's availability state, the removal confirmation, the download-options
// sheet with the SSD-streamed runtime settings, the import sheet, the header's model picker and
// the download queue. A view model over the chat controller and the full model store; it runs no
// work itself: downloads, installs, imports and removals are the store's, and every change the
// store announces (`storeChanged`) redraws the views. Main thread only.

#include "App/ChatController.h"
#include "App/DirectoryModelStore.h"
#include "Engine/CatalogModel.h"
#include "Engine/UserDefaults.h"
#include "Models/ModelStore.h"

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brindle {

class ModelManager : public QObject {
    Q_OBJECT
    // Models page.
    Q_PROPERTY(QString familyID READ familyID WRITE setFamilyID NOTIFY pageChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY pageChanged)
    Q_PROPERTY(QString pageTitle READ pageTitle NOTIFY pageChanged)
    Q_PROPERTY(bool isFamilyPage READ isFamilyPage NOTIFY pageChanged)
    Q_PROPERTY(QString familyBlurb READ familyBlurb NOTIFY pageChanged)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY pageChanged)
    Q_PROPERTY(QVariantList searchResults READ searchResultRows NOTIFY changed)
    Q_PROPERTY(QVariantList familyMembers READ familyMemberRows NOTIFY changed)
    Q_PROPERTY(QVariantList streamedModels READ streamedModelRows NOTIFY changed)
    Q_PROPERTY(QVariantList localModels READ localModelRows NOTIFY changed)
    Q_PROPERTY(QVariantList familyCards READ familyCards NOTIFY changed)
    // Model folders opened on this computer, and the small catalogue model the welcome view offers.
    Q_PROPERTY(QVariantList folderModels READ folderModelRows NOTIFY changed)
    Q_PROPERTY(QVariantMap recommendedModel READ recommendedModel NOTIFY changed)
    Q_PROPERTY(bool showDownloadQueue READ showDownloadQueue NOTIFY changed)
    // The card floats over the other pages while a download runs or one has failed.
    Q_PROPERTY(bool showDownloadOverlay READ showDownloadOverlay NOTIFY changed)
    Q_PROPERTY(QVariantList downloads READ downloads NOTIFY changed)
    // The ids of `downloads`, which change only when a download starts, stops or goes.
    Q_PROPERTY(QStringList downloadIDs READ downloadIDs NOTIFY changed)
    // The row the page was asked to show (an import of a model already listed), for a moment.
    Q_PROPERTY(QString revealedID READ revealedID NOTIFY revealedChanged)
    Q_PROPERTY(QString removalError READ removalError NOTIFY removalErrorChanged)
    // Model picker.
    Q_PROPERTY(QVariantList pickerRows READ pickerRows NOTIFY changed)
    Q_PROPERTY(QString selectedModelName READ selectedModelName NOTIFY changed)
    Q_PROPERTY(bool selectedModelBusy READ selectedModelBusy NOTIFY changed)
    Q_PROPERTY(bool isStreaming READ isStreaming NOTIFY changed)
    Q_PROPERTY(bool onDeviceAvailable READ onDeviceAvailable NOTIFY changed)
    Q_PROPERTY(bool opensPickerAtLaunch READ opensPickerAtLaunch CONSTANT)
    // The hub's list of checkpoints this app runs, on the hub the store downloads from.
    Q_PROPERTY(QString hubBrowseURL READ hubBrowseURL CONSTANT)
    // Download-options sheet (one at a time; `sheet` is empty while none is up).
    Q_PROPERTY(QVariantMap sheet READ sheet NOTIFY sheetChanged)
    Q_PROPERTY(int contextTokens READ contextTokens WRITE setContextTokens NOTIFY sheetChanged)
    Q_PROPERTY(int expertCacheSlots READ expertCacheSlots WRITE setExpertCacheSlots NOTIFY sheetChanged)
    // Import sheet.
    Q_PROPERTY(bool importing READ importing NOTIFY importChanged)
    Q_PROPERTY(QString importError READ importError NOTIFY importChanged)

public:
    enum class Mode { mlx, ssdStreamed };
    // A row's availability control.
    enum class RowState { downloading, installed, downloadable, unavailable };

    ModelManager(ChatController& chat, ModelStore& store, UserDefaults& defaults, QObject* parent = nullptr);
    ~ModelManager() override;

    // ---- Lists (the pool is the built-in catalog followed by the imported models) ----
    std::vector<CatalogModel> pool() const;
    static std::string familyKey(const CatalogModel& model);
    bool isVisibleInModelManager(const CatalogModel& model) const;
    std::vector<CatalogModel> members(const std::string& familyID) const;
    std::vector<CatalogModel> searchResults() const;
    static std::vector<CatalogModel> deduplicatedSearchResults(const std::vector<CatalogModel>& matches,
                                                               const std::set<std::string>& visibleStreamedIDs);
    struct Overview {
        std::vector<CatalogModel> streamedModels, localModels;
        std::vector<std::string> visibleFamilies;
        std::map<std::string, int> memberCounts;
        bool showDownloadQueue = false;
    };
    Overview overview() const;
    // Localised-standard containment: case- and diacritic-insensitive substring.
    static bool standardContains(const std::string& haystack, const std::string& needle);

    // ---- Rows ----
    QVariantMap row(const CatalogModel& model) const;
    RowState rowState(const CatalogModel& model) const;
    // "4K ctx", "128K ctx".
    static QString contextText(std::int64_t tokens);
    // The sheet the row's download button opens ("" when it has none), and its mode.
    std::optional<Mode> downloadActionMode(const CatalogModel& model) const;
    bool hasStreamedForm(const std::string& id) const;

    // ---- Removal ----
    // {title, button, message} of the confirmation.
    Q_INVOKABLE QVariantMap removalConfirmation(const QString& id) const;
    // Runs the removal; the error text ("" on success) is also `removalError`.
    Q_INVOKABLE QString removeModel(const QString& id);
    Q_INVOKABLE void clearRemovalError();

    // ---- Page actions ----
    Q_INVOKABLE void download(const QString& id);        // the row's download button
    Q_INVOKABLE void cancelDownload(const QString& id);
    Q_INVOKABLE void addStreamed(const QString& id);     // opens the sheet in SSD-streamed mode
    Q_INVOKABLE void setupStreamed(const QString& id);   // a streamed entry: the sheet of its source
    QString hubBrowseURL() const;
    // The row's hub page on the store's hub; empty when it has none (or it is not on the web).
    QUrl modelPageURL(const QString& id) const;
    Q_INVOKABLE void openModelPage(const QString& id);
    // Opens a model's web page; none: handed to the desktop unchecked.
    std::function<void(const QUrl&)> openWebPage;   // the row's link: its hub page, or the streaming notes
    // The streaming engine's notes: the README beside the program's folder
    // (<prefix>/share/doc/brindle/README.md for <prefix>/bin, where an install puts it and a build
    // from source copies it), at its section on SSD streaming; empty when it isn't there.
    static QUrl streamingDocumentation(const QString& applicationDir);
    // The program's folder the notes are found from (the running program's by default).
    void setApplicationDirectory(QString directory) { applicationDirectory_ = std::move(directory); }

    // ---- Download-options sheet ----
    Q_INVOKABLE void openDownloadSheet(const QString& id, const QString& mode);
    Q_INVOKABLE void closeSheet();
    Q_INVOKABLE void selectSheetMode(const QString& mode);
    Q_INVOKABLE void confirmSheet();            // the primary button of the selected mode
    Q_INVOKABLE void cancelSheetDownload();
    // The existing-folder registration; the error text, "" on success (the sheet then closes).
    Q_INVOKABLE QString chooseExistingInstall(const QString& folder);
    QVariantMap sheet() const;
    int contextTokens() const;
    void setContextTokens(int value);
    int expertCacheSlots() const;
    void setExpertCacheSlots(int value);
    // "16 slots use about 1.6 GB of RAM for …"; empty for a model with no streamed form.
    static std::optional<std::uint64_t> expertCacheBytes(const std::string& sourceModelID, std::int64_t slotCount);

    // ---- Import sheet ----
    static std::string normalizeRepoID(const std::string& raw, const std::string& host = "huggingface.co");
    Q_INVOKABLE QString normalizedRepoID(const QString& raw) const;
    Q_INVOKABLE void runImport(const QString& input);
    Q_INVOKABLE void cancelImport();
    Q_INVOKABLE void resetImport();
    bool importing() const { return importing_; }
    QString importError() const;

    // ---- Model folders on this computer ----
    void setFolderModels(std::shared_ptr<DirectoryModelStore> folders) { folders_ = std::move(folders); }
    // Validates and lists a folder (a "file:" URL or a path) and selects its model; the reason it
    // was refused, "" on success.
    Q_INVOKABLE QString openModelFolder(const QString& folder);
    // Asks the window for the folder panel ("Open a model folder…").
    Q_INVOKABLE void requestModelFolder() { emit chooseModelFolder(); }
    // Takes a folder off the list (its files stay).
    Q_INVOKABLE void forgetModelFolder(const QString& id);
    QVariantList folderModelRows() const;

    // ---- Welcome view ----
    // The catalogue model offered to someone without a model: {id, name, sizeText, blurb, state
    // ("downloadable", "downloading", "installed"), percent, error}.
    static constexpr const char* recommendedModelID = "mlx-community/Qwen3.5-2B-4bit";
    QVariantMap recommendedModel() const;
    // One click: the download starts at once, without the download-options sheet (which only the
    // models page shows); the model is chosen when it is on disk. A second click cancels it.
    Q_INVOKABLE void downloadRecommended();

    // ---- Picker ----
    QVariantList pickerRows() const;
    QString selectedModelName() const;
    bool selectedModelBusy() const;
    bool isStreaming() const { return chat_.isStreaming(); }
    // The system's on-device model can be offered (never on Linux).
    bool onDeviceAvailable() const;
    Q_INVOKABLE void selectModel(const QString& id);
    // "--open-model-dropdown" among the launch arguments: the capsule opens the panel when shown.
    void setLaunchArguments(const QStringList& arguments) { opensPickerAtLaunch_ = arguments.contains("--open-model-dropdown"); }
    bool opensPickerAtLaunch() const { return opensPickerAtLaunch_; }
    Q_INVOKABLE void ejectResident();

    // ---- Queue ----
    // Running downloads and the unfinished ones, by id: {id, name, fraction, caption, state
    // ("running", "checking" once every byte is in and the files are checked, "stopped" or
    // "failed"), message (the failure, or that a running one waits for the server), waiting}.
    QVariantList downloads() const;
    QStringList downloadIDs() const;
    bool showDownloadOverlay() const;
    // Resume and Try Again of an unfinished download; Remove is `removeModel`.
    Q_INVOKABLE void resumeDownload(const QString& id);
    // How long a running download goes without data before its row says it waits for the server.
    void setQuietThreshold(std::chrono::milliseconds threshold);
    QString revealedID() const { return revealedID_; }

    // ---- Page state ----
    QString familyID() const;
    void setFamilyID(const QString& id);
    QString searchText() const;
    void setSearchText(const QString& text);
    QString pageTitle() const;
    bool isFamilyPage() const;
    QString familyBlurb() const;
    bool isSearching() const;
    QVariantList searchResultRows() const;
    QVariantList familyMemberRows() const;
    QVariantList streamedModelRows() const;
    QVariantList localModelRows() const;
    QVariantList familyCards() const;
    bool showDownloadQueue() const { return !store_.downloadProgress().empty() || !store_.unfinishedDownloads().empty(); }
    QString removalError() const;

    // The store announced a change (the app forwards `ModelStore::Environment::onChange`).
    void storeChanged();

signals:
    void pageChanged();
    void changed();
    void sheetChanged();
    void importChanged();
    void importSucceeded();
    void removalErrorChanged();
    // The page's sheet should show: "download" or "import".
    void presentSheet(const QString& kind);
    // The window should show the folder panel.
    void chooseModelFolder();
    void sheetClosed();
    // An import named a model already listed: the page shows its row (`revealedID`).
    void revealRequested(const QString& id);
    void revealedChanged();

private:
    QString applicationDirectory_;
    struct SheetState {
        CatalogModel model;
        Mode selectedMode = Mode::mlx;
        bool wasReady = false;
    };
    std::vector<Mode> availableModes(const CatalogModel& model) const;
    std::optional<std::string> streamedID(const CatalogModel& model) const;
    bool streamedReady(const SheetState& s) const;
    void select(const std::string& id);
    void checkReadiness();
    QVariantList rows(const std::vector<CatalogModel>& models) const;
    std::optional<CatalogModel> poolModel(const std::string& id) const;
    // The id of the built-in or imported model that `id` names, letter case aside.
    std::optional<std::string> listedModelID(const std::string& id) const;

    ChatController& chat_;
    ModelStore& store_;
    std::shared_ptr<DirectoryModelStore> folders_;
    UserDefaults& defaults_;
    std::string familyID_;
    std::string searchText_;
    std::optional<std::string> removalError_;
    QString revealedID_;
    std::optional<SheetState> sheet_;
    bool importing_ = false;
    bool opensPickerAtLaunch_ = false;
    std::optional<std::string> importError_;
    std::shared_ptr<ModelStore::ImportTask> importTask_;
    std::uint64_t importGeneration_ = 0;
    std::size_t chatObserver_ = 0, runtimeObserver_ = 0;
    // Ticks while downloads run, so that a row whose server went quiet says so as time passes.
    QTimer quietTimer_;
    std::chrono::milliseconds quietThreshold_{std::chrono::seconds(10)};
    bool anyDownloadQuiet() const;
};

} // namespace brindle
