#pragma once

// The application's single source of truth about models: which catalog and imported models
// exist, which are on disk and runnable in this build, running downloads with their progress and
// errors, imports from the hub, removal to the Trash and disk accounting. Used on the main thread
// only (the thread that created it); transfers and measurements run on threads of their own and
// hand their results back through the scheduler's main-thread hop. Every download carries a
// token, and a report whose token is no longer the id's active token changes nothing.

#include "Engine/CatalogModel.h"
#include "Engine/EngineScheduler.h"
#include "Engine/ResolvedModel.h"
#include "Engine/UserDefaults.h"
#include "Hub/HubEnvironment.h"
#include "Models/ModelDirectories.h"
#include "Models/StreamedModelInstaller.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace hub {
class HubClient;
}

namespace brindle {

struct MLXStreamedVariant;

class ModelStore : public std::enable_shared_from_this<ModelStore> {
public:
    static constexpr const char* customModelsKey = "customModels";
    static constexpr const char* enabledMLXStreamedKey = "mlxStreamed.enabledModelIDs";

    // What views observe; `Environment::onChange` hears of each change.
    enum class Change { downloads, errors, customModels, enabledStreamed, lastError, availability, storage };

    // A hub snapshot download: (repository, subfolder, destination, fraction callback, stop).
    using DownloadHandler = std::function<void(const std::string&, const std::optional<std::string>&,
                                               const std::filesystem::path&, const std::function<void(double)>&,
                                               std::stop_token)>;
    struct FetchResult {
        long status = -1;
        std::string body;
    };
    // A hub GET for imports; throws on a transport failure (hub::CancellationError when stopped).
    using FetchHandler = std::function<FetchResult(const std::string& url, std::stop_token)>;
    // (used, available, total) bytes.
    struct StorageFigures {
        std::int64_t used = 0, available = 0, total = 0;
    };

    enum class StreamedManagedInstallState { absent, partial, installed };
    enum class StreamedModelRemovalKind { managed, external };
    // Replaces the repacker run of a managed install: (installer, variant, final directory,
    // companion only, progress, stop).
    using StreamedInstallHandler =
        std::function<void(StreamedModelInstaller&, const StreamedMoEVariant&, const std::filesystem::path&, bool,
                            const StreamedModelInstaller::Progress&, std::stop_token)>;

    struct Environment {
        std::filesystem::path modelsRoot;                // the app passes ModelDirectories::defaultModelsRoot()
        std::shared_ptr<UserDefaults> defaults;          // required
        std::shared_ptr<EngineScheduler> scheduler;      // required: the main-thread hop
        std::string hubEndpoint = "https://huggingface.co";
        std::optional<std::string> hubToken;             // for the hub cache client; never logged
        // The hub as the user's environment sets it (hub::HubEnvironment::read()): when present,
        // its endpoint, token, cache folder, offline switch and timeouts replace the two fields
        // above, and library models are downloaded into its cache. Absent: the cache is
        // "<models root>/hub".
        std::optional<hub::HubEnvironment> hubEnvironment;
        std::filesystem::path trashDirectory;            // empty: the desktop Trash
        std::function<void(Change)> onChange;            // observation (absent: nobody listens)
        // Model folders elsewhere on the computer that count in the storage figures (main thread).
        std::function<std::vector<std::filesystem::path>()> extraModelFolders;
        // Replacement points for tests (absent: the network, the disk).
        DownloadHandler mlxDownloadHandler;
        FetchHandler importFetchHandler;
        std::function<bool(const std::string&)> isAvailableOverride;
        std::function<void(const std::filesystem::path&)> moveToTrash;
        StreamedInstallHandler streamedInstallHandler;
        StreamedModelInstaller::Validator streamedInstallValidator;  // absent: the full install check
        std::optional<std::filesystem::path> repackerPath;           // absent: beside the executable
    };

    static std::shared_ptr<ModelStore> create(Environment environment);
    ~ModelStore();
    ModelStore(const ModelStore&) = delete;
    ModelStore& operator=(const ModelStore&) = delete;

    // ---- Lookup (13.101) ----
    // The catalog entry to show and run for an id, refined; nothing for an unknown id.
    std::optional<CatalogModel> model(const std::string& id) const;
    static std::optional<CatalogModel> lookupModel(const std::string& id,
                                                   const std::map<std::string, CatalogModel>& customModelsByID);
    // The id resolved in one lookup: the refined entry, the kind and place of its files and this
    // build's verdict on them (main thread, like the questions it answers).
    std::optional<ResolvedModel> resolve(const std::string& id);
    bool isUsableLocalSelection(const std::string& id);
    int localModelCount();
    const std::vector<CatalogModel>& customModels() const { return customModels_; }
    const std::set<std::string>& enabledMLXStreamedModelIDs() const { return enabledMLXStreamed_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    // The hub the store talks to ("https://huggingface.co", or the mirror HF_ENDPOINT names).
    const std::string& hubEndpoint() const { return env_.hubEndpoint; }
    std::int64_t availabilityRevision() const { return availabilityRevision_; }

    // ---- Local directories and availability (13.102) ----
    const ModelDirectories& directories() const { return directories_; }
    std::optional<std::filesystem::path> availableDirectory(const std::string& id);
    bool isAvailable(const std::string& id);
    std::optional<std::string> unsupportedReason(const std::string& id);
    // The shared hub cache client (for the in-memory engine's downloader), made on first use.
    std::shared_ptr<hub::HubClient> hubClient();

    // ---- Downloads (13.103) ----
    void download(const std::string& id);
    void cancelDownload(const std::string& id);
    // Blocks until the model is on disk, downloading it when needed; throws
    // EngineError::generationFailed with the failure text otherwise. Call off the main thread.
    void downloadAndWait(const std::string& id);
    bool isDownloading(const std::string& id) const;
    std::optional<std::string> downloadError(const std::string& id) const;
    const std::map<std::string, double>& downloadProgress() const { return downloadProgress_; }
    // Bytes fetched and bytes in all of a running download, once the hub's file list gave them.
    struct DownloadBytes {
        std::int64_t done = 0, total = 0;
        bool operator==(const DownloadBytes&) const = default;
    };
    std::optional<DownloadBytes> downloadBytes(const std::string& id) const;
    // How long a running download has gone without data from the server (since it began, when
    // none came yet); nothing when it is not running.
    std::optional<std::chrono::steady_clock::duration> downloadQuietFor(const std::string& id) const;
    // What a download row says once no data has come for `quiet`: that it still waits, and what
    // the person may do.
    static std::string downloadWaitingSentence(std::chrono::steady_clock::duration quiet);
    const std::map<std::string, std::string>& downloadErrors() const { return downloadErrors_; }
    // A download of a library model that stopped before the model was whole: cancelled (no
    // failure) or failed (the text shown). It stays listed, across launches too, until it is
    // resumed with `download`, completes, or its model is removed; an imported model that is
    // not on disk counts as one. A refusal (a model this build cannot run) is not one.
    struct UnfinishedDownload {
        std::optional<std::string> failure;
        double fraction = 0;  // done at the stop
        DownloadBytes bytes;  // at the stop; 0 of 0 when the file list never came
        bool operator==(const UnfinishedDownload&) const = default;
    };
    static constexpr const char* unfinishedDownloadsKey = "downloads.unfinished";
    const std::map<std::string, UnfinishedDownload>& unfinishedDownloads() const { return unfinished_; }

    // ---- SSD-streamed variants of library models ----
    void enableAndDownloadMLXStreamedModel(const std::string& id);
    void disableMLXStreamedModel(const std::string& id);

    // ---- Managed SSD-streamed installs ----
    std::filesystem::path managedDirectory(const StreamedMoEVariant& variant) const;
    std::vector<std::filesystem::path> managedInstallArtifacts(const StreamedMoEVariant& variant) const;
    bool needsVisionCompanion(const StreamedMoEVariant& variant) const;
    StreamedManagedInstallState managedStreamedInstallState(const std::string& id) const;
    // Starts, resumes or completes the managed install of a streamed variant.
    void installStreamedModel(const std::string& id);
    std::optional<StreamedInstallProgress> streamedInstallProgress(const std::string& id) const;
    std::optional<std::string> streamedInstallError(const std::string& id) const;
    std::optional<StreamedModelRemovalKind> streamedModelRemovalKind(const std::string& id) const;
    // (missing, isManaged) of a gemma4 variant's vision companion.
    std::pair<bool, bool> gemmaVisionPackMissing(const std::string& id);
    // Registers a ".tarnel" directory the user picked (remembered across launches); the message
    // when it is refused.
    std::optional<std::string> registerStreamedModelDirectory(const std::string& id, const std::filesystem::path& directory);
    // Forgets the registration (the files stay); the managed directory is then not registered
    // again at the next launch.
    void unregisterStreamedModel(const std::string& id);
    // Forgets every memo about the disk (the app calls it when it becomes active again).
    void noteExternalModelDirectoryMayHaveChanged();
    static constexpr const char* bookmarksKey = "streamedModelBookmarks";
    static constexpr const char* managedPreferencesKey = "streamedModel.managed.preferences";
    static constexpr const char* legacyManagedEnabledKey = "streamedModel.managed.enabled";
    std::int64_t streamedStorageRevision() const { return streamedStorageRevision_; }

    // ---- Imports (13.104) ----
    class ImportTask {
    public:
        // On the main thread: the repository id is free for another import at once.
        void cancel() {
            stop_.request_stop();
            if (auto release = std::exchange(release_, nullptr)) release();
        }
        bool isCancelled() const { return stop_.stop_requested(); }

    private:
        friend class ModelStore;
        std::stop_source stop_;
        std::function<void()> release_;
    };
    // Imports a repository; `completion` runs on the main thread with the message to show
    // (nothing on success and on cancellation).
    std::shared_ptr<ImportTask> importModel(const std::string& repoID,
                                            std::function<void(std::optional<std::string>)> completion);
    static std::optional<std::string> validateImportRepoID(const std::string& raw);
    bool containsModelCaseInsensitive(const std::string& id) const;
    std::optional<std::string> removeImported(const std::string& id);

    // ---- Deletion (13.105) ----
    std::optional<std::string> remove(const std::string& id);

    // ---- Storage (13.106) ----
    void refreshStorageStats();
    void refreshStorageStats(std::function<StorageFigures()> compute);
    // `compute` is asked to stop when a newer measurement replaces it or the store goes (a walk of
    // a large cache would otherwise hold up the quit).
    void refreshStorageStats(std::function<StorageFigures(std::stop_token)> compute);
    // The bytes of the files under `root`; what was counted until then once `stop` is requested.
    static std::int64_t diskUsageBytes(const std::filesystem::path& root, std::stop_token stop = {});
    StorageFigures storage() const { return storage_; }

private:
    struct Task {
        std::stop_source stop;
        std::promise<void> ended;
        std::shared_future<void> endedFuture;
        // When data last came (steady clock ticks), written by the download's thread.
        std::atomic<std::chrono::steady_clock::rep> lastDataAt{std::chrono::steady_clock::now().time_since_epoch().count()};
        void dataCame() { lastDataAt.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    };

    explicit ModelStore(Environment environment);
    void start();
    void notify(Change change) const;
    void setLastError(std::optional<std::string> text);
    void setDownloadError(const std::string& id, const std::string& text);
    void invalidateModelLookupCaches(const std::string& id);
    // The checkpoint folder of a library model or of a streamed variant's source.
    std::optional<std::filesystem::path> checkpointDirectory(const std::string& id, const MLXStreamedVariant* variant);
    std::optional<std::string> checkpointUnsupportedReason(const std::string& id);
    // The vision companion beside a registered Gemma 4 pack, when it is there.
    std::optional<std::filesystem::path> visionCompanion(const std::string& id, const StreamedMoEVariant* variant) const;
    void invalidateAvailability(const std::string& id);
    std::uint64_t issueDownloadToken(const std::string& id);
    void persistCustomModels();
    void releaseImportClaim(const std::string& key, std::uint64_t serial);
    void persistEnabledStreamed();
    void spawn(std::function<void()> work);
    // `failure`: the text to show, complete.
    // `refused`: the failure is a refusal, which leaves no unfinished download.
    void finishDownload(const std::string& id, std::uint64_t token, const std::optional<std::string>& failure,
                        bool refused = false);
    void setUnfinished(const std::string& id, std::optional<UnfinishedDownload> entry);
    // The id's download as it stands, stopped with `failure` (none: by the user).
    UnfinishedDownload unfinishedNow(const std::string& id, std::optional<std::string> failure) const;
    void restoreUnfinishedDownloads();
    std::optional<std::string> registerManagedStreamedModelDirectory(const std::filesystem::path& directory,
                                                                     const StreamedMoEVariant& variant,
                                                                     bool requiresValidation);
    void restoreStreamedModelDirectories();
    void restoreManagedStreamedModelDirectory();
    std::map<std::string, std::string> persistedBookmarks() const;
    void persistBookmarks(const std::map<std::string, std::string>& bookmarks);
    std::map<std::string, bool> persistedManagedPreferences() const;
    void persistManagedPreferences(const std::map<std::string, bool>& preferences);
    void startStreamedInstall(const StreamedMoEVariant& variant, bool companionOnly);
    void finishStreamedInstall(const std::string& id, std::uint64_t token, const std::optional<std::string>& failure,
                               bool succeeded, bool companionOnly);
    std::optional<std::string> removeStreamedModel(const StreamedMoEVariant& variant);
    bool cachedVisionPackPresent(const std::filesystem::path& directory);
    StreamedModelInstaller::Validator validator() const;
    std::function<void(const std::filesystem::path&)> trashMover() const;
    bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }

    Environment env_;
    ModelDirectories directories_;
    std::thread::id mainThread_;

    std::map<std::string, double> downloadProgress_;
    std::map<std::string, DownloadBytes> downloadBytes_;
    std::map<std::string, std::string> downloadErrors_;
    std::map<std::string, UnfinishedDownload> unfinished_;
    std::vector<CatalogModel> customModels_;
    std::set<std::string> enabledMLXStreamed_;
    std::optional<std::string> lastError_;
    std::map<std::string, std::shared_ptr<Task>> downloadTasks_;
    std::uint64_t nextDownloadToken_ = 0;
    std::map<std::string, std::uint64_t> activeDownloadTokens_;
    std::map<std::string, std::shared_ptr<Task>> dyingDownloadTasks_;
    std::map<std::string, std::uint64_t> dyingDownloadTokens_;
    std::map<std::string, std::filesystem::path> streamedModelRegistrations_;
    std::map<std::string, std::optional<std::string>> unsupportedReasonCache_;
    ModelAvailabilityCache availabilityCache_;
    std::int64_t availabilityRevision_ = 0;
    std::map<std::string, CatalogModel> customModelsByID_;
    // Lower-cased ids of the imports in flight, each with the serial number of the import that
    // holds it (a cancelled import's late end must not free the id for the next one).
    std::map<std::string, std::uint64_t> inFlightImportRepoIDs_;
    std::uint64_t nextImportSerial_ = 0;
    StorageFigures storage_;
    std::uint64_t storageStatsRevision_ = 0;
    std::shared_ptr<std::stop_source> storageStatsTask_;
    std::shared_ptr<hub::HubClient> hubClient_;
    std::map<std::string, std::shared_ptr<Task>> streamedInstallTasks_;
    std::map<std::string, std::shared_ptr<StreamedModelInstaller>> streamedInstallers_;
    std::map<std::string, StreamedInstallProgress> streamedInstallProgress_;
    std::map<std::string, std::string> streamedInstallErrors_;
    std::int64_t streamedStorageRevision_ = 0;
    std::map<std::string, bool> visionPackPresenceCache_;

    // Threads of transfers, imports and measurements; stopped and joined when the store goes.
    std::mutex workersMutex_;
    std::vector<std::jthread> workers_;
    std::vector<std::shared_ptr<std::atomic<bool>>> finishedFlags_;
};

} // namespace brindle
