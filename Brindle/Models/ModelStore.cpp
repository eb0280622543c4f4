/*
 * Keeps the state of local models: which are on disk, which are downloading, which stopped half
 * way, and what may be offered for use. A download or install runs on a worker thread made by
 * spawn, while the maps that describe it belong to the main thread and carry no lock, so a worker
 * changes them only by posting through the scheduler. Each attempt gets a numbered token; a posted
 * report or finishing step whose token is no longer the active one leaves the newer state alone.
 * Cancelling moves the task to the dying maps, where the next attempt for the same id waits for it
 * to end. Settings are kept as JSON text in env_.defaults and read back once, in start, whose
 * steps depend on their order.
 */
#include "Models/ModelStore.h"

#include "Engine/ChatEngine.h"
#include "Models/CatalogModelJSON.h"
#include "Models/MLXStreamedInstall.h"
#include "Models/ModelCatalog.h"
#include "Models/ModelSupport.h"
#include "Models/StreamedInstallValidation.h"
#include "Models/StreamedMoEInstall.h"
#include "Models/Trash.h"

#include "Hub/HttpClient.h"
#include "Hub/HubClient.h"
#include "PellucorCommon/Tool/Text.h"
#include "Hub/HubError.h"
#include "Hub/RepoID.h"
#include "Hub/SnapshotDownloader.h"
#include "Models/HubModelDownload.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <fstream>

namespace brindle {

namespace fs = std::filesystem;

namespace {

// Why the disk refused, in the middle of a sentence.
std::string refusalReason(const std::error_code& code) {
    // The texts continue a sentence, so they start in lower case and carry no full stop; the
    // callers add the punctuation.
    switch (code.value()) {
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case EROFS: return "the disk is read-only";
    case EACCES:
    case EPERM: return "you may not write there";
    case ENOTDIR:
    case EEXIST: return "a file is where a folder should be";
    default: break;
    }
    std::string reason = code.message();
    // The system's text starts with a capital, so only its first letter is lowered: "Input/output
    // error" becomes "input/output error". The range test leaves a first byte outside A to Z as it
    // is.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
    return reason;
}

// A download that the disk refused (a read-only disk, a folder we may not write, a file where a
// folder belongs): what happened, where, and what to do, for the download's card.
std::string unwritableSentence(const std::string& name, const fs::filesystem_error& e, bool hubCache) {
    // The failing path often does not exist yet, so the loop climbs to the nearest ancestor that
    // does: when only "/a" exists, "/a/b/c" is reported as "/a". It ends at the root, which has no
    // relative part, and the error_code overload keeps a failing lookup from throwing inside the
    // error handler.
    fs::path folder = e.path1();
    std::error_code ec;
    while (folder.has_relative_path() && !fs::exists(folder, ec)) folder = folder.parent_path();
    std::string todo;
    switch (e.code().value()) {
    case ENOSPC:
    case EDQUOT: todo = "Free some space, then try again."; break;
    case ENOTDIR:
    case EEXIST: todo = "Move that file away, then try again."; break;
    default:
        // HF_HUB_CACHE moves only the hub cache, so the hint is given just when the download was
        // going there and not into a plain folder.
        todo = hubCache ? "Make that folder writable, or set HF_HUB_CACHE to a folder you can write to, then try again."
                        : "Make that folder writable, then try again.";
        break;
    }
    return "Couldn't save " + name + " in " + folder.string() + ": " + refusalReason(e.code()) + ". " + todo;
}

// The Trash refused an item: why, and where.
std::string trashRefusal(const std::exception& e) {
    // Only a file-system error carries a code and a path; any other exception is shown with its
    // own text, without the added full stop.
    if (auto* fsError = dynamic_cast<const fs::filesystem_error*>(&e))
        return refusalReason(fsError->code()) + " (" + fsError->path1().string() + ").";
    return e.what();
}

} // namespace

namespace {

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, and a plain char above 127 may
    // be negative, hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}


} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and start-up

std::shared_ptr<ModelStore> ModelStore::create(Environment environment) {
    // start runs only once a shared_ptr owns the object: it begins a storage measurement that
    // takes weak_from_this, which would be empty inside the constructor, and the result would then
    // never reach the store.
    std::shared_ptr<ModelStore> store(new ModelStore(std::move(environment)));
    store->start();
    return store;
}

namespace {

ModelStore::Environment withHubEnvironment(ModelStore::Environment env) {
    // A hub environment, when given, overrides the separately set endpoint and token, so that
    // metadata requests, downloads and the client built in hubClient agree on one source.
    if (env.hubEnvironment) {
        env.hubEndpoint = env.hubEnvironment->endpoint;
        env.hubToken = env.hubEnvironment->token;
    }
    return env;
}

} // namespace

// Members are initialised in the order the class declares them, not the order written here. env_
// has to come before directories_, which reads it, and directories_ before availabilityCache_,
// whose probe copies it.
ModelStore::ModelStore(Environment environment)
    : env_(withHubEnvironment(std::move(environment))),
      directories_{env_.modelsRoot, env_.hubEnvironment ? env_.hubEnvironment->cacheDirectory : fs::path()},
      mainThread_(std::this_thread::get_id()),
      availabilityCache_([directories = directories_](const std::string& id) {
          // The probe holds its own copy of the directories, so the cache does not refer back to
          // the store.
          return directories.localMLXModelDirectory(id);
      }) {
    // From here on env_.defaults is non-null, which the methods below rely on when they read or
    // write settings without a check.
    if (!env_.defaults) env_.defaults = std::make_shared<InMemoryUserDefaults>();
}

// Shutdown asks all running work to stop before it joins anything; joining first would wait for
// whole downloads to complete. The threads are moved into a local vector, so they are joined when
// the body ends, while the members are still alive. Steps already posted to the main thread find
// their weak pointer expired and do nothing.
ModelStore::~ModelStore() {
    std::vector<std::jthread> workers;
    {
        std::lock_guard lock(workersMutex_);
        workers.swap(workers_);
    }
    for (auto& [id, task] : downloadTasks_) task->stop.request_stop();
    // Cancelled tasks may still be winding down on their threads, and those threads are joined
    // below as well.
    for (auto& [id, task] : dyingDownloadTasks_) task->stop.request_stop();
    for (auto& [id, task] : streamedInstallTasks_) task->stop.request_stop();
    for (auto& [id, installer] : streamedInstallers_) installer->cancel();
    if (storageStatsTask_) storageStatsTask_->request_stop();
    for (auto& w : workers) w.request_stop();
    // jthread joins here.
}

// The order matters. Imported models, enabled variants and registered directories must be in place
// before restoreUnfinishedDownloads, which asks model and isAvailable about every stored id.
// External directories are restored before managed ones, so a folder the user chose wins over the
// managed one.
void ModelStore::start() {
    // Imported models: an unreadable stored list starts empty and is left as stored.
    if (auto stored = env_.defaults->string(customModelsKey)) {
        try {
            auto decoded = CatalogModelJSON::decodeList(*stored);
            std::vector<CatalogModel> cleaned;
            for (const auto& m : decoded) {
                // An imported model that the catalog has since taken up is dropped here, because
                // the catalog's entry would win every lookup and the model would be listed twice.
                if (ModelCatalog::modelsByID().count(m.id)) continue;
                cleaned.push_back(ModelCatalog::applyingKnownCapabilities(m, std::nullopt));
            }
            customModels_ = cleaned;
            // Written back only when the clean-up changed something, so an unchanged list is not
            // stored again.
            if (cleaned != decoded) persistCustomModels();
        } catch (const CatalogDecodingError&) {
            customModels_.clear();
        }
    }
    for (const auto& m : customModels_) customModelsByID_.emplace(m.id, m);

    if (auto stored = env_.defaults->string(enabledMLXStreamedKey)) {
        // With exceptions switched off, text that is not JSON gives a discarded value, which fails
        // is_array. A list holding anything but strings is ignored as a whole, and ids without a
        // known variant are left out one by one.
        auto json = nlohmann::json::parse(*stored, nullptr, false);
        if (json.is_array() && std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); }))
            for (const auto& v : json)
                if (MLXStreamedInstall::variant(v.template get<std::string>()))
                    enabledMLXStreamed_.insert(v.template get<std::string>());
    }

    restoreStreamedModelDirectories();
    restoreManagedStreamedModelDirectory();
    std::error_code ec;
    // Creating the cache folder is only an attempt: the error is dropped so that a read-only disk
    // does not prevent start-up, and a later download reports the refusal itself.
    fs::create_directories(directories_.hubCacheDirectory(), ec);
    restoreUnfinishedDownloads();
    refreshStorageStats();
}

// Stored as {"<id>": {"failure": text or null, "fraction": done, "done": bytes, "total": bytes}};
// an entry that
// cannot be read counts as a stopped download of its id.
void ModelStore::restoreUnfinishedDownloads() {
    // Collects the stored entries first and filters them afterwards, so that the two maps can be
    // compared at the end to see whether the stored list needs rewriting.
    std::map<std::string, UnfinishedDownload> stored;
    if (auto text = env_.defaults->string(unfinishedDownloadsKey)) {
        auto json = nlohmann::json::parse(*text, nullptr, false);
        if (json.is_object())
            for (auto it = json.begin(); it != json.end(); ++it) {
                UnfinishedDownload entry;
                const auto& v = it.value();
                if (v.is_object()) {
                    // Each key is tested with contains before it is read, because operator[] on a
                    // const JSON object requires the key to exist. A field of the wrong type keeps
                    // its default, and the rest of the entry still counts.
                    if (v.contains("failure") && v["failure"].is_string()) entry.failure = v["failure"].get<std::string>();
                    if (v.contains("fraction") && v["fraction"].is_number())
                        entry.fraction = std::clamp(v["fraction"].get<double>(), 0.0, 1.0);
                    if (v.contains("done") && v["done"].is_number_integer()) entry.bytes.done = v["done"].get<std::int64_t>();
                    if (v.contains("total") && v["total"].is_number_integer()) entry.bytes.total = v["total"].get<std::int64_t>();
                    // Counts edited by hand stay within 0 and the total (a negative one read as
                    // exabytes on the downloads card).
                    entry.bytes.total = std::max<std::int64_t>(entry.bytes.total, 0);
                    // The total is made non-negative first, since clamp requires its lower bound
                    // not to exceed the upper one. Stored counts of done 500 and total 300 come
                    // back as 300 of 300; a total of -5 gives 0 of 0.
                    entry.bytes.done = std::clamp<std::int64_t>(entry.bytes.done, 0, entry.bytes.total);
                }
                stored[it.key()] = entry;
            }
    }
    // Only models still known and still not on disk (another program may have finished one).
    for (auto& [id, entry] : stored)
        if (model(id) && !isAvailable(id)) unfinished_[id] = entry;
    // An imported model that is neither on disk nor listed as unfinished gets an empty entry, so
    // it can still be offered for download, for instance after the program ended in the middle of
    // its first one.
    for (const auto& m : customModels_)
        if (!unfinished_.count(m.id) && !isAvailable(m.id)) unfinished_[m.id] = {};
    // The empty id only stores the list. It is skipped when filtering changed nothing.
    if (unfinished_ != stored) setUnfinished({}, std::nullopt);
}

// Reads the live progress maps, so it must be called before they are erased for this id. Without
// progress the fraction and byte counts stay at their defaults.
ModelStore::UnfinishedDownload ModelStore::unfinishedNow(const std::string& id, std::optional<std::string> failure) const {
    UnfinishedDownload entry{std::move(failure)};
    if (auto it = downloadProgress_.find(id); it != downloadProgress_.end()) entry.fraction = it->second;
    if (auto it = downloadBytes_.find(id); it != downloadBytes_.end()) entry.bytes = it->second;
    return entry;
}

// Sets (or, with nothing, drops) the id's entry and stores the list; an empty id only stores it.
void ModelStore::setUnfinished(const std::string& id, std::optional<UnfinishedDownload> entry) {
    if (!id.empty()) {
        auto it = unfinished_.find(id);
        // Dropping an absent entry or setting an equal one returns early, which spares listeners a
        // notification and the settings a write.
        if (!entry && it == unfinished_.end()) return;
        if (entry && it != unfinished_.end() && it->second == *entry) return;
        if (entry) unfinished_[id] = *entry;
        else unfinished_.erase(it);
        notify(Change::downloads);
    }
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : unfinished_)
        json[key] = {{"failure", value.failure ? nlohmann::json(*value.failure) : nlohmann::json()},
                     {"fraction", value.fraction},
                     {"done", value.bytes.done},
                     {"total", value.bytes.total}};
    // A failure text may name a folder whose name is not UTF-8: stored with U+FFFD in its place.
    env_.defaults->setValue(unfinishedDownloadsKey, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ModelStore::notify(Change change) const {
    if (env_.onChange) env_.onChange(change);
}

void ModelStore::setLastError(std::optional<std::string> text) {
    // Listeners hear only of real changes, so the many callers that clear the error on success may
    // do so without checking first.
    if (lastError_ == text) return;
    lastError_ = std::move(text);
    notify(Change::lastError);
}

// The per-id error is for that model's card and the last error for the window as a whole, so both
// are set. Errors is announced even when the text repeats, while lastError is announced only when
// it differs.
void ModelStore::setDownloadError(const std::string& id, const std::string& text) {
    downloadErrors_[id] = text;
    notify(Change::errors);
    setLastError(text);
}

// Starts a thread for work and keeps it until it can be joined. The closure must not let an
// exception out: one leaving a thread function ends the program, which is why the download and
// install workers catch everything.
void ModelStore::spawn(std::function<void()> work) {
    std::lock_guard lock(workersMutex_);
    // Threads that have ended are joined here, so finished workers do not pile up.
    for (size_t i = 0; i < workers_.size();) {
        // workers_ and finishedFlags_ are parallel: index i of one belongs to index i of the
        // other, so both are erased together. The index does not advance after an erase, as the
        // next thread has moved into that place. A set flag means the work is over, so this join
        // waits for little more than the thread's exit.
        if (finishedFlags_[i]->load()) {
            workers_[i].join();
            workers_.erase(workers_.begin() + static_cast<long>(i));
            finishedFlags_.erase(finishedFlags_.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    // Shared with the thread, because the vector may move its elements while the thread still has
    // to set its flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    finishedFlags_.push_back(done);
    workers_.emplace_back([work = std::move(work), done] {
        work();
        done->store(true);
    });
}

// ---------------------------------------------------------------------------------------------
// Lookup

std::optional<CatalogModel> ModelStore::lookupModel(const std::string& id,
                                                    const std::map<std::string, CatalogModel>& customModelsByID) {
    // The catalog is searched before the imported models, so an imported entry cannot change what
    // a catalog id means.
    if (auto it = ModelCatalog::modelsByID().find(id); it != ModelCatalog::modelsByID().end()) return it->second;
    if (auto it = customModelsByID.find(id); it != customModelsByID.end()) return it->second;
    return std::nullopt;
}

std::optional<CatalogModel> ModelStore::model(const std::string& id) const {
    auto m = lookupModel(id, customModelsByID_);
    if (!m) return std::nullopt;
    CatalogModel refined = ModelCatalog::applyingKnownCapabilities(*m, std::nullopt);
    // Vision is switched on for a streamed model only while its companion pack is on disk; the
    // same model loses the flag again when the pack goes.
    if (visionCompanion(id, StreamedMoEInstall::variant(id))) refined.supportsVision = true;
    return refined;
}

std::optional<fs::path> ModelStore::visionCompanion(const std::string& id, const StreamedMoEVariant* variant) const {
    if (!variant || variant->architecture != StreamedMoEArchitecture::gemma4) return std::nullopt;
    // Only a registered directory is looked at. A pack lying in the managed folder but not
    // registered does not count as usable.
    auto it = streamedModelRegistrations_.find(id);
    if (it == streamedModelRegistrations_.end() || !StreamedModelInstaller::companionLooksPresent(it->second))
        return std::nullopt;
    return StreamedModelInstaller::companionDirectory(it->second);
}

// Gathers what a loader needs into one answer: the entry, the kind of files, their location and
// any reason the model cannot run. An id in neither list gives nothing, while a known model that
// is not on disk gives an entry without a location.
std::optional<ResolvedModel> ModelStore::resolve(const std::string& id) {
    auto entry = lookupModel(id, customModelsByID_);
    if (!entry) return std::nullopt;
    ResolvedModel resolved(ModelCatalog::applyingKnownCapabilities(*entry, std::nullopt));
    if (auto* variant = StreamedMoEInstall::variant(id)) {
        resolved.kind = ResolvedModel::Kind::tarnelPack;
        resolved.streamedVariant = variant;
        if (auto it = streamedModelRegistrations_.find(id); it != streamedModelRegistrations_.end())
            resolved.location = it->second;
        resolved.visionCompanion = visionCompanion(id, variant);
        if (resolved.visionCompanion) resolved.model.supportsVision = true;
    } else {
        auto* streamed = MLXStreamedInstall::variant(id);
        // A streamed variant has no files of its own: it runs from the checkpoint of its source
        // model, so paths and the support check go by the source's id.
        const std::string key = streamed ? streamed->sourceModelID : id;
        if (streamed) resolved.sourceModelID = key;
        // For a variant this is empty until the user has enabled it, even when the source
        // checkpoint is already there.
        resolved.location = checkpointDirectory(id, streamed);
        // A checkpoint not yet downloaded goes to the hub cache, unless it is kept in a subfolder
        // of its repository.
        const bool plain = resolved.location ? resolved.location == directories_.plainDirectory(key)
                                             : resolved.model.sourceSubfolder.has_value();
        resolved.kind = plain ? ResolvedModel::Kind::plainFolder : ResolvedModel::Kind::hubSnapshot;
    }
    // The override decides availability alone, so a model can be reported available while its
    // location is empty.
    resolved.isAvailable = env_.isAvailableOverride ? env_.isAvailableOverride(id) : resolved.location.has_value();
    if (resolved.isAvailable && resolved.kind != ResolvedModel::Kind::tarnelPack)
        resolved.unsupportedReason = checkpointUnsupportedReason(resolved.sourceModelID.value_or(id));
    return resolved;
}

bool ModelStore::isUsableLocalSelection(const std::string& id) {
    if (!isAvailable(id)) return false;
    // A streamed pack is validated when it is registered and has no checkpoint configuration to
    // check, so availability is enough for it.
    if (StreamedMoEInstall::variant(id)) return true;
    return !unsupportedReason(id);
}

int ModelStore::localModelCount() {
    int count = 0;
    for (const auto& m : ModelCatalog::models())
        if (isAvailable(m.id)) ++count;
    // Walks a copy, so that a change to the list made through the availability override cannot
    // invalidate the loop.
    for (const auto& m : std::vector<CatalogModel>(customModels_))
        if (isAvailable(m.id)) ++count;
    return count;
}

// To be called whenever the files of a checkpoint may have changed. A source model and its
// streamed variant share one checkpoint, so the variant's remembered answers go too; without that
// the variant could keep showing an old refusal.
void ModelStore::invalidateModelLookupCaches(const std::string& id) {
    unsupportedReasonCache_.erase(id);
    if (auto* variant = MLXStreamedInstall::variantForSource(id)) {
        unsupportedReasonCache_.erase(variant->modelID);
        availabilityCache_.forget(variant->modelID);
    }
    invalidateAvailability(id);
}

void ModelStore::invalidateAvailability(const std::string& id) {
    availabilityCache_.forget(id);
    visionPackPresenceCache_.clear();
    // The revision goes up before listeners are told, so that one comparing revisions inside its
    // callback already sees the new number.
    ++availabilityRevision_;
    notify(Change::availability);
}

// ---------------------------------------------------------------------------------------------
// Local directories and availability

std::optional<fs::path> ModelStore::availableDirectory(const std::string& id) {
    // A streamed pack counts as present only when registered, and registration involves
    // validation; other models are looked up on disk through the cache.
    if (StreamedMoEInstall::variant(id)) {
        auto it = streamedModelRegistrations_.find(id);
        if (it == streamedModelRegistrations_.end()) return std::nullopt;
        return it->second;
    }
    return checkpointDirectory(id, MLXStreamedInstall::variant(id));
}

std::optional<fs::path> ModelStore::checkpointDirectory(const std::string& id, const MLXStreamedVariant* variant) {
    if (variant) {
        if (!enabledMLXStreamed_.count(id)) return std::nullopt;
        // Looked up under the source's id, so the variant and its source share one cached answer.
        return availabilityCache_.directory(variant->sourceModelID);
    }
    return availabilityCache_.directory(id);
}

bool ModelStore::isAvailable(const std::string& id) {
    // The override goes first and replaces the lookup completely, including the rule that a
    // variant must be enabled.
    if (env_.isAvailableOverride) return env_.isAvailableOverride(id);
    return availableDirectory(id).has_value();
}

std::optional<std::string> ModelStore::unsupportedReason(const std::string& id) {
    if (StreamedMoEInstall::variant(id)) return std::nullopt;
    if (auto* variant = MLXStreamedInstall::variant(id)) return checkpointUnsupportedReason(variant->sourceModelID);
    return checkpointUnsupportedReason(id);
}

// The answer is remembered for each checkpoint, including "no objection" and the case of no
// directory at all. After a download or a removal the entry must therefore be dropped through
// invalidateModelLookupCaches, or the old answer stays.
std::optional<std::string> ModelStore::checkpointUnsupportedReason(const std::string& id) {
    if (auto it = unsupportedReasonCache_.find(id); it != unsupportedReasonCache_.end()) return it->second;
    std::optional<std::string> answer;
    if (auto directory = directories_.localMLXModelDirectory(id)) {
        auto config = ModelDirectories::readConfig(*directory);
        // A model whose configuration cannot be read is reported as unsupported, so it is not
        // offered and then refused by the loader.
        answer = config ? ModelSupport::unsupportedReason(*config) : std::optional<std::string>("Couldn't read the model config.");
    }
    unsupportedReasonCache_[id] = answer;
    return answer;
}

// Made at first use and then shared, so endpoint, token and cache folder are fixed from that
// moment. Workers hold their own shared pointer, which keeps the client alive for as long as a
// transfer needs it.
std::shared_ptr<hub::HubClient> ModelStore::hubClient() {
    if (!hubClient_) {
        hub::HubClient::Options o = env_.hubEnvironment ? env_.hubEnvironment->clientOptions() : hub::HubClient::Options();
        o.endpoint = env_.hubEndpoint;
        o.cacheDirectory = directories_.hubCacheDirectory();
        o.token = env_.hubToken;
        hubClient_ = std::make_shared<hub::HubClient>(o);
    }
    return hubClient_;
}

// ---------------------------------------------------------------------------------------------
// Downloads

std::uint64_t ModelStore::issueDownloadToken(const std::string& id) {
    // The counter only grows and serves all ids, so no two attempts share a token. Storing the new
    // one outdates whatever an earlier attempt for this id still posts.
    ++nextDownloadToken_;
    activeDownloadTokens_[id] = nextDownloadToken_;
    return nextDownloadToken_;
}

// Starts a download on the main thread and returns at once; the outcome arrives through
// finishDownload. Streamed variants and managed packs branch off to their own paths. A second call
// for an id that is already downloading does nothing, while one for an id that was just cancelled
// queues behind the old transfer.
void ModelStore::download(const std::string& id) {
    if (MLXStreamedInstall::variant(id)) return enableAndDownloadMLXStreamedModel(id);
    if (downloadTasks_.count(id)) return;
    if (StreamedMoEInstall::variant(id)) return installStreamedModel(id);
    auto entry = model(id);
    if (entry && entry->installRestriction) {
        setDownloadError(id, *entry->installRestriction);
        return;
    }
    // An id that does not form a plain directory is refused here, before any state is changed,
    // even if the files would go to the hub cache.
    auto destination = directories_.plainDirectory(id);
    if (!destination) {
        setDownloadError(id, "Invalid model id: " + id);
        return;
    }
    if (downloadErrors_.erase(id)) notify(Change::errors);
    setLastError(std::nullopt);
    // A resumed download starts from what the last attempt wrote.
    const UnfinishedDownload resumed = unfinished_.count(id) ? unfinished_.at(id) : UnfinishedDownload{};
    setUnfinished(id, std::nullopt);
    // The presence of this entry is what isDownloading tests, so it is set even when the fraction
    // is 0.
    downloadProgress_[id] = resumed.fraction;
    downloadBytes_.erase(id);
    if (resumed.bytes.total > 0) downloadBytes_[id] = resumed.bytes;
    notify(Change::downloads);

    std::string repository = entry ? entry->sourceRepoID.value_or(entry->id) : id;
    std::string displayName = entry ? entry->displayName : id;
    std::optional<std::string> subfolder = entry ? entry->sourceSubfolder : std::nullopt;
    const std::uint64_t token = issueDownloadToken(id);
    std::shared_ptr<Task> previous;
    // A cancelled transfer may still be writing the same files; the new worker waits for it before
    // it touches them.
    if (auto it = dyingDownloadTasks_.find(id); it != dyingDownloadTasks_.end()) previous = it->second;

    auto task = std::make_shared<Task>();
    task->endedFuture = task->ended.get_future().share();
    // Recorded before the thread starts, so that a cancel or downloadAndWait directly afterwards
    // finds the task.
    downloadTasks_[id] = task;

    // The worker holds only a weak reference. With a strong one the last owner could be the worker
    // itself, and the destructor would then try to join the thread it runs on.
    std::weak_ptr<ModelStore> weak = weak_from_this();
    auto scheduler = env_.scheduler;
    DownloadHandler handler = env_.mlxDownloadHandler;
    hub::SnapshotSettings settings;
    settings.endpoint = env_.hubEndpoint;
    // A whole repository goes into the hub cache, where other tools find it too; a model kept in
    // a subfolder of its repository keeps its own plain folder.
    std::shared_ptr<hub::HubClient> cacheClient;
    // A supplied handler does the transfer itself and needs no client. Without a client and
    // without a handler the worker uses SnapshotDownloader, which is the case for a model in a
    // subfolder.
    if (!handler && !subfolder) cacheClient = hubClient();
    spawn([=, dest = *destination] {
        std::optional<std::string> failure;
        bool cancelled = false, refused = false;
        try {
            if (previous) previous->endedFuture.wait();
            std::stop_token stop = task->stop.get_token();
            // The user may have cancelled during the wait above; this ends the attempt before any
            // request is made.
            if (stop.stop_requested()) throw hub::CancellationError();
            auto report = [weak, scheduler, id, token](double fraction, std::optional<DownloadBytes> bytes) {
                scheduler->postToMain([weak, id, token, fraction, bytes] {
                    auto store = weak.lock();
                    if (!store) return;
                    auto active = store->activeDownloadTokens_.find(id);
                    // The token is compared on the main thread at the time the report runs, so one
                    // posted before a cancel cannot bring back the progress entry that the cancel
                    // erased.
                    if (active == store->activeDownloadTokens_.end() || active->second != token) return;
                    store->downloadProgress_[id] = fraction;
                    if (bytes) store->downloadBytes_[id] = *bytes;
                    store->notify(Change::downloads);
                });
            };
            // Progress may be told again without new data: only a step forward counts as data.
            auto progress = [report, task, last = std::make_shared<double>(-1)](double fraction) {
                // The task keeps the time of the last data for downloadQuietFor, and a repeated
                // fraction must not renew it. Starting from -1 makes a first report of 0 count.
                if (fraction > *last) task->dataCame();
                *last = std::max(*last, fraction);
                report(fraction, std::nullopt);
            };
            if (handler) {
                handler(repository, subfolder, dest, progress, stop);
            } else if (cacheClient) {
                // Fractions in whole thousandths, so a large download costs a bounded number of
                // main-thread hops.
                auto reported = std::make_shared<std::int64_t>(-1);
                auto received = std::make_shared<std::int64_t>(-1);
                HubModelDownload::run(*cacheClient, repository, std::nullopt,
                                      [report, reported, received, task](std::int64_t done, std::int64_t total) {
                                          // Compared by bytes and before the thousandths test
                                          // below, so a slow transfer counts as alive even while
                                          // its visible fraction stands still.
                                          if (done > *received) task->dataCame();
                                          *received = std::max(*received, done);
                                          if (total <= 0) return;
                                          // Whole thousandths: 2,500 of 10,000 bytes gives step
                                          // 250, told as 0.25, and 2,505 bytes gives 250 again and
                                          // is not posted. Reaching or passing the total gives
                                          // 1000, so the fraction does not exceed 1. A total of 0
                                          // has returned already, which also avoids a division by
                                          // zero.
                                          const std::int64_t step = done >= total ? 1000 : done * 1000 / total;
                                          if (step == *reported) return;
                                          *reported = step;
                                          report(static_cast<double>(step) / 1000.0, DownloadBytes{done, total});
                                      },
                                      stop);
            } else {
                hub::SnapshotDownloader::download(repository, subfolder, dest, progress, stop, settings);
            }
            // A transfer may return normally after it was asked to stop, without throwing; that is
            // still a cancellation and not a finished download.
            if (stop.stop_requested()) cancelled = true;
        } catch (const hub::CancellationError&) {
            cancelled = true;
        } catch (const UnsupportedModelError& e) {
            failure = e.what();
            // A refused model would be refused again on the next try, so finishDownload shows the
            // error but records no unfinished download for it.
            refused = true;
        } catch (const hub::DiskFullError& e) {
            failure = hub::DiskFullError::sentence(displayName, e.needed(), e.available(), e.folder());
        } catch (const fs::filesystem_error& e) {
            failure = unwritableSentence(displayName, e, cacheClient != nullptr);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        // Every failure but a cancellation reads as one, whatever its cause.
        if (failure) failure = "Download failed: " + *failure;
        // An error that surfaces while a cancel is under way is not shown, as the user asked for
        // the end of the transfer.
        if (cancelled) failure.reset();
        // The finishing step runs on the main thread before anyone waiting for the task goes on.
        scheduler->postToMain([weak, id, token, failure, refused] {
            if (auto store = weak.lock()) store->finishDownload(id, token, failure, refused);
        });
        // Set after the finishing step has been posted and on every path, since the catch clauses
        // let nothing through. The next attempt, and any thread in downloadAndWait, would wait
        // without end if it were left out.
        task->ended.set_value();
    });
}

// Runs on the main thread at the end of every attempt. An attempt that still owns its token
// reports its result and clears the live state; a cancelled one only leaves the dying maps,
// because cancelDownload has already cleared the rest and a newer attempt may have begun.
void ModelStore::finishDownload(const std::string& id, std::uint64_t token, const std::optional<std::string>& failure,
                                bool refused) {
    auto active = activeDownloadTokens_.find(id);
    bool owns = active != activeDownloadTokens_.end() && active->second == token;
    if (failure && owns) setDownloadError(id, *failure);
    if (owns) {
        std::optional<UnfinishedDownload> left;
        // Must come before the progress maps are erased below, as unfinishedNow reads the fraction
        // and bytes from them. Success and refusal leave nothing, which drops any stored entry.
        if (failure && !refused) left = unfinishedNow(id, failure);
        setUnfinished(id, left);
    }
    bool wasDying = false;
    // The token is compared here too: if a second attempt was cancelled as well, the entry belongs
    // to that one, and the first must not remove it.
    if (auto it = dyingDownloadTokens_.find(id); it != dyingDownloadTokens_.end() && it->second == token) {
        dyingDownloadTokens_.erase(id);
        dyingDownloadTasks_.erase(id);
        wasDying = true;
    }
    // A stopped transfer leaves its files for the next one: the disk figures take them in.
    if (wasDying && !owns) refreshStorageStats();
    if (owns) {
        activeDownloadTokens_.erase(id);
        downloadProgress_.erase(id);
        downloadBytes_.erase(id);
        downloadTasks_.erase(id);
        notify(Change::downloads);
        // The absence of the files was probably remembered before the download, so the cached
        // answers are dropped; otherwise the finished model would still count as missing.
        invalidateModelLookupCaches(id);
        refreshStorageStats();
    }
}

// Gives up the attempt without waiting for its thread. The token goes first, which makes reports
// already on their way ineffective; the task then moves to the dying maps so that a following
// attempt can wait for it. An id with nothing running passes through with little effect.
void ModelStore::cancelDownload(const std::string& id) {
    std::string key = id;
    // A variant's transfer runs under its source's id, so cancelling the variant stops the
    // download of the source.
    if (auto* variant = MLXStreamedInstall::variant(id)) key = variant->sourceModelID;
    std::optional<std::uint64_t> token;
    if (auto it = activeDownloadTokens_.find(key); it != activeDownloadTokens_.end()) {
        token = it->second;
        activeDownloadTokens_.erase(it);
    }
    if (StreamedMoEInstall::variant(id)) {
        if (auto it = streamedInstallTasks_.find(id); it != streamedInstallTasks_.end()) {
            auto task = it->second;
            streamedInstallTasks_.erase(it);
            task->stop.request_stop();
            if (token) {
                // Kept until the worker's finishing step arrives. Until then removeStreamedModel
                // refuses to move the files away.
                dyingDownloadTasks_[id] = task;
                dyingDownloadTokens_[id] = *token;
            }
        }
        if (auto it = streamedInstallers_.find(id); it != streamedInstallers_.end()) {
            // The stop request reaches the worker through its token, while this call tells the
            // installer itself. The worker has its own shared pointer, so erasing the entry does
            // not destroy an installer in use.
            it->second->cancel();
            streamedInstallers_.erase(it);
        }
        streamedInstallProgress_.erase(id);
    }
    if (auto it = downloadTasks_.find(key); it != downloadTasks_.end()) {
        auto task = it->second;
        downloadTasks_.erase(it);
        task->stop.request_stop();
        if (token) {
            dyingDownloadTasks_[key] = task;
            dyingDownloadTokens_[key] = *token;
        }
        // Saves how far the transfer came, before the two maps it is read from are cleared below.
        // No failure text is given, so the entry reads as stopped and not as failed.
        setUnfinished(key, unfinishedNow(key, std::nullopt));
    }
    downloadBytes_.erase(key);
    if (downloadProgress_.erase(key)) notify(Change::downloads);
}

std::optional<ModelStore::DownloadBytes> ModelStore::downloadBytes(const std::string& id) const {
    if (auto it = downloadBytes_.find(id); it != downloadBytes_.end()) return it->second;
    return std::nullopt;
}

// Gives the time since the last new data, or nothing when no checkpoint download is running under
// this id. The time is stored as a plain steady-clock count, because the worker writes it while
// the main thread reads it.
std::optional<std::chrono::steady_clock::duration> ModelStore::downloadQuietFor(const std::string& id) const {
    auto it = downloadTasks_.find(id);
    if (it == downloadTasks_.end() || !downloadProgress_.count(id)) return std::nullopt;
    const std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(it->second->lastDataAt.load())};
    return std::chrono::steady_clock::now() - last;
}

std::string ModelStore::downloadWaitingSentence(std::chrono::steady_clock::duration quiet) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
    // Minutes are whole and rounded down, and begin at two so that the change of unit does not
    // lose much: 119 seconds reads "119 s", 120 reads "2 min" and 179 still "2 min".
    const std::string span = seconds < 120 ? std::to_string(seconds) + " s" : std::to_string(seconds / 60) + " min";
    return "Nothing has come from the server for " + span +
           ": still waiting. Cancel stops it; downloading again later goes on where it stopped.";
}

bool ModelStore::isDownloading(const std::string& id) const {
    // The source's progress counts for the variant only if the variant is enabled; otherwise
    // downloading the plain model would make its streamed version look busy too.
    if (auto* variant = MLXStreamedInstall::variant(id))
        return enabledMLXStreamed_.count(id) && downloadProgress_.count(variant->sourceModelID);
    return downloadProgress_.count(id) > 0;
}

std::optional<std::string> ModelStore::downloadError(const std::string& id) const {
    std::string key = id;
    if (auto* variant = MLXStreamedInstall::variant(id)) key = variant->sourceModelID;
    else if (auto it = streamedInstallErrors_.find(id); it != streamedInstallErrors_.end()) return it->second;
    if (auto it = downloadErrors_.find(key); it != downloadErrors_.end()) return it->second;
    return std::nullopt;
}

// Blocks the calling thread until the model is there, or throws EngineError with the best text
// available. It is meant for threads other than the main one: there, a download that has to be
// waited for ends in an error at once.
void ModelStore::downloadAndWait(const std::string& id) {
    // The main-thread part runs through the scheduler; this thread only waits.
    auto onMain = [this](std::function<void()> fn) {
        // Called on the main thread, the closure runs directly; posting it and waiting would block
        // the very thread that has to run it. Elsewhere the references it captures stay valid
        // because this call returns only after it has run.
        if (onMainThread()) return fn();
        std::promise<void> done;
        env_.scheduler->postToMain([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    };
    bool available = false;
    std::shared_ptr<Task> task;
    onMain([&] {
        available = isAvailable(id);
        if (available) return;
        download(id);
        std::string key = id;
        if (auto* variant = MLXStreamedInstall::variant(id)) key = variant->sourceModelID;
        if (auto it = downloadTasks_.find(key); it != downloadTasks_.end()) task = it->second;
        else if (auto st = streamedInstallTasks_.find(id); st != streamedInstallTasks_.end()) task = st->second;
    });
    if (available) return;
    if (task) {
        // Waiting here would block the main thread, on which the finishing step has to run.
        if (onMainThread()) throw EngineError::generationFailed("Download failed.");
        task->endedFuture.wait();
    }
    std::optional<std::string> failure;
    // Relies on the scheduler running posts in order: the worker posted its finishing step before
    // it ended, so the model is already registered or its error recorded. Availability is asked
    // first, so an old error does not fail a model that is present.
    onMain([&] {
        if (isAvailable(id)) return;
        failure = downloadError(id);
        if (!failure) failure = lastError_;
        if (!failure) failure = "Download failed.";
    });
    if (failure) throw EngineError::generationFailed(*failure);
}

// ---------------------------------------------------------------------------------------------
// SSD-streamed variants of library models

void ModelStore::persistEnabledStreamed() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : enabledMLXStreamed_) list.push_back(id);
    env_.defaults->setValue(enabledMLXStreamedKey, list.dump());
}

void ModelStore::enableAndDownloadMLXStreamedModel(const std::string& id) {
    auto* variant = MLXStreamedInstall::variant(id);
    if (!variant) return;
    // Enabling is stored before the download begins, so the choice outlasts a failed or
    // interrupted transfer.
    if (enabledMLXStreamed_.insert(id).second) {
        persistEnabledStreamed();
        notify(Change::enabledStreamed);
    }
    invalidateModelLookupCaches(id);
    // The checkpoint is fetched only if it is neither on disk nor on its way; for a source already
    // downloaded, enabling is all that happens.
    if (!availabilityCache_.directory(variant->sourceModelID) && !downloadTasks_.count(variant->sourceModelID))
        download(variant->sourceModelID);
}

// Only the choice is withdrawn. The checkpoint stays on disk, since the source model uses it too.
void ModelStore::disableMLXStreamedModel(const std::string& id) {
    if (enabledMLXStreamed_.erase(id)) {
        persistEnabledStreamed();
        notify(Change::enabledStreamed);
    }
    unsupportedReasonCache_.erase(id);
    invalidateAvailability(id);
}

// ---------------------------------------------------------------------------------------------
// Managed SSD-streamed installs

StreamedModelInstaller::Validator ModelStore::validator() const {
    // The supplied validator is used for registering as well as for installing, so that both judge
    // a pack by the same rule. A validator returns a message for a bad pack and nothing for a good
    // one.
    if (env_.streamedInstallValidator) return env_.streamedInstallValidator;
    return StreamedInstallValidation::validationError;
}

fs::path ModelStore::managedDirectory(const StreamedMoEVariant& variant) const {
    return directories_.modelsRoot / variant.managedDirectoryName;
}

// Lists what removal has to move away. For a pack with a vision companion the side files of both
// come first and the two finished folders last.
std::vector<fs::path> ModelStore::managedInstallArtifacts(const StreamedMoEVariant& variant) const {
    const fs::path final = managedDirectory(variant);
    auto text = StreamedModelInstallPaths{final}.removableArtifacts();
    if (variant.architecture != StreamedMoEArchitecture::gemma4) return text;
    auto companion = StreamedModelInstaller::companionDirectory(final);
    if (!companion) return text;
    auto vision = StreamedModelInstallPaths{*companion}.removableArtifacts();
    return {text[0], text[1], vision[0], vision[1], final, *companion};
}

bool ModelStore::needsVisionCompanion(const StreamedMoEVariant& variant) const {
    return variant.architecture == StreamedMoEArchitecture::gemma4 &&
           !StreamedModelInstaller::companionLooksPresent(managedDirectory(variant));
}

ModelStore::StreamedManagedInstallState ModelStore::managedStreamedInstallState(const std::string& id) const {
    auto* variant = StreamedMoEInstall::variant(id);
    if (!variant) return StreamedManagedInstallState::absent;
    const fs::path final = managedDirectory(*variant);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // installed and can be removed. Finished files win over left-over partial ones, and a lone
    // resume file is enough for the partial state.
    if (fs::exists(fs::symlink_status(final, ec))) return StreamedManagedInstallState::installed;
    if (fs::exists(fs::symlink_status(final.string() + ".partial", ec)) ||
        fs::exists(fs::symlink_status(final.string() + ".resume.json", ec)))
        return StreamedManagedInstallState::partial;
    return StreamedManagedInstallState::absent;
}

std::optional<StreamedInstallProgress> ModelStore::streamedInstallProgress(const std::string& id) const {
    if (auto it = streamedInstallProgress_.find(id); it != streamedInstallProgress_.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> ModelStore::streamedInstallError(const std::string& id) const {
    if (auto it = streamedInstallErrors_.find(id); it != streamedInstallErrors_.end()) return it->second;
    return std::nullopt;
}

// Decides whether removal may move files: managed means the store's own folder, external one the
// user chose, which is only forgotten. An unregistered model is managed if anything of an install
// is on disk, and otherwise there is nothing to remove.
std::optional<ModelStore::StreamedModelRemovalKind> ModelStore::streamedModelRemovalKind(const std::string& id) const {
    auto* variant = StreamedMoEInstall::variant(id);
    if (!variant) return std::nullopt;
    auto it = streamedModelRegistrations_.find(id);
    if (it == streamedModelRegistrations_.end()) {
        if (managedStreamedInstallState(id) != StreamedManagedInstallState::absent) return StreamedModelRemovalKind::managed;
        return std::nullopt;
    }
    // Both sides are made absolute and normal before comparing, so "/m/x/../pack" and "/m/pack"
    // count as the same folder. Links are not resolved.
    auto standard = [](const fs::path& p) { return fs::absolute(p).lexically_normal(); };
    return standard(it->second) == standard(managedDirectory(*variant)) ? StreamedModelRemovalKind::managed
                                                                         : StreamedModelRemovalKind::external;
}

bool ModelStore::cachedVisionPackPresent(const fs::path& directory) {
    // The normalised path is the key, so different spellings of one folder share an answer. The
    // whole cache is emptied by invalidateAvailability, not just the entry of one model.
    std::string key = fs::absolute(directory).lexically_normal().string();
    if (auto it = visionPackPresenceCache_.find(key); it != visionPackPresenceCache_.end()) return it->second;
    bool present = StreamedModelInstaller::companionLooksPresent(directory);
    visionPackPresenceCache_[key] = present;
    return present;
}

// The first value says that the vision pack is missing, the second that the folder concerned is
// the managed one. A model that is of another architecture or not installed gives false for both,
// so no missing pack is reported for it.
std::pair<bool, bool> ModelStore::gemmaVisionPackMissing(const std::string& id) {
    auto* variant = StreamedMoEInstall::variant(id);
    if (!variant || variant->architecture != StreamedMoEArchitecture::gemma4) return {false, false};
    const fs::path managed = managedDirectory(*variant);
    auto standard = [](const fs::path& p) { return fs::absolute(p).lexically_normal(); };
    if (auto dir = availableDirectory(id)) return {!cachedVisionPackPresent(*dir), standard(*dir) == standard(managed)};
    if (managedStreamedInstallState(id) == StreamedManagedInstallState::installed)
        return {!cachedVisionPackPresent(managed), true};
    return {false, false};
}

namespace {

// On this platform a remembered directory is its absolute path, kept as base64 text.
std::string base64Encode(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes become four characters of six bits each; the one or two bytes left over are
    // handled after the loop and padded with "=".
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < bytes.size()) {
        // Example: the two bytes of "/a" (0x2F, 0x61) give v = 0x2F6100, whose six-bit groups 11,
        // 54 and 4 are written as "L2E", followed by one "=". With a single byte left the third
        // character is "=" as well.
        unsigned v = (unsigned char)bytes[i] << 16 | (i + 1 < bytes.size() ? (unsigned char)bytes[i + 1] << 8 : 0);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Strict: padding is required, and line breaks or spaces make the text invalid. Empty text
    // decodes to an empty string, which the caller rejects on its own.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // "=" is accepted only as the third or fourth character of the last group. Once one
            // has been seen a data character is refused, so "L2=E" gives nothing.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if ((v[k] = value(c)) < 0 || pad) {
                return std::nullopt;
            }
        }
        unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        // n holds 24 bits, so the shift leaves one byte. For "L2E=" n is 0x2F6100 and pad is 1:
        // 0x2F and 0x61 are written and the last byte is dropped, which gives "/a" again.
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 255);
        if (pad < 1) out += static_cast<char>(n & 255);
    }
    return out;
}

fs::path standardized(const fs::path& p) {
    fs::path s = fs::absolute(p).lexically_normal();
    // Normalising keeps a trailing slash, and "/m/pack/" would then differ from "/m/pack". The
    // slash is removed through parent_path, except for the root, which stays "/".
    if (!s.has_filename() && s.has_parent_path() && s != s.root_path()) s = s.parent_path();
    return s;
}

const char* const kFirstGemma = "streamed-moe/gemma-4-26b-a4b-it-4bit";
const char* const kLegacyGemma = "mlx-community/gemma-4-26b-a4b-it-4bit";

} // namespace

std::map<std::string, std::string> ModelStore::persistedBookmarks() const {
    std::map<std::string, std::string> out;
    auto stored = env_.defaults->string(bookmarksKey);
    if (!stored) return out;
    auto json = nlohmann::json::parse(*stored, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return out;
    for (const auto& [id, value] : json.items()) {
        // One entry of the wrong type discards the whole list, unlike in
        // restoreUnfinishedDownloads, where entries are judged one by one.
        if (!value.is_string()) return {};
        out[id] = value.get<std::string>();
    }
    return out;
}

void ModelStore::persistBookmarks(const std::map<std::string, std::string>& bookmarks) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [id, value] : bookmarks) json[id] = value;
    env_.defaults->setValue(bookmarksKey, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// One yes or no for each managed pack: false means the user removed or unregistered it, and
// start-up must not pick it up again. An id that is absent has no decision yet and may be
// registered.
std::map<std::string, bool> ModelStore::persistedManagedPreferences() const {
    std::map<std::string, bool> out;
    auto stored = env_.defaults->string(managedPreferencesKey);
    if (!stored) return out;
    auto json = nlohmann::json::parse(*stored, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return out;
    for (const auto& [id, value] : json.items()) {
        if (!value.is_boolean()) return {};
        out[id] = value.get<bool>();
    }
    return out;
}

void ModelStore::persistManagedPreferences(const std::map<std::string, bool>& preferences) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [id, value] : preferences) json[id] = value;
    env_.defaults->setValue(managedPreferencesKey, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Takes a folder the user chose for a pack. Returns a message and changes nothing if it does not
// validate; nothing is returned on success.
std::optional<std::string> ModelStore::registerStreamedModelDirectory(const std::string& id, const fs::path& directory) {
    auto* variant = StreamedMoEInstall::variant(id);
    if (!variant) return "This model does not use an SSD-streamed install.";
    const fs::path chosen = standardized(directory);
    // Choosing the managed folder by hand is recorded as a managed install and not as a bookmark;
    // otherwise removal would treat the store's own files as someone else's.
    if (chosen == standardized(managedDirectory(*variant)))
        return registerManagedStreamedModelDirectory(chosen, *variant, true);
    if (auto message = validator()(chosen, *variant)) return message;
    streamedModelRegistrations_[id] = chosen;
    auto bookmarks = persistedBookmarks();
    bookmarks[id] = base64Encode(chosen.string());
    persistBookmarks(bookmarks);
    invalidateModelLookupCaches(id);
    setLastError(std::nullopt);
    streamedInstallErrors_.erase(id);
    downloadErrors_.erase(id);
    notify(Change::errors);
    return std::nullopt;
}

// Records the store's own folder as the pack's location. A finished install passes false for
// requiresValidation, since its installer was given the validator; a folder merely found on disk
// is checked.
std::optional<std::string> ModelStore::registerManagedStreamedModelDirectory(const fs::path& directory,
                                                                             const StreamedMoEVariant& variant,
                                                                             bool requiresValidation) {
    const fs::path dir = standardized(directory);
    if (requiresValidation)
        if (auto message = validator()(dir, variant)) return message;
    const std::string& id = variant.modelID;
    streamedModelRegistrations_[id] = dir;
    auto bookmarks = persistedBookmarks();
    // A pack has either a bookmark or the managed preference. A bookmark left behind would be
    // restored first at the next start and take the place of the managed folder.
    if (bookmarks.erase(id)) persistBookmarks(bookmarks);
    auto preferences = persistedManagedPreferences();
    preferences[id] = true;
    persistManagedPreferences(preferences);
    streamedInstallProgress_[id] = StreamedInstallProgress{StreamedInstallProgress::Phase::ready, 1.0,
                                                           variant.approximateDownloadBytes,
                                                           variant.approximateDownloadBytes, false};
    streamedInstallErrors_.erase(id);
    downloadErrors_.erase(id);
    invalidateModelLookupCaches(id);
    notify(Change::downloads);
    return std::nullopt;
}

// Forgets where a pack lies and leaves its files alone. For the managed folder the refusal is
// stored too, because restoreManagedStreamedModelDirectory would otherwise find it at the next
// start and register it again.
void ModelStore::unregisterStreamedModel(const std::string& id) {
    if (auto* variant = StreamedMoEInstall::variant(id)) {
        auto it = streamedModelRegistrations_.find(id);
        if (it != streamedModelRegistrations_.end() && standardized(it->second) == standardized(managedDirectory(*variant))) {
            auto preferences = persistedManagedPreferences();
            preferences[id] = false;
            persistManagedPreferences(preferences);
        }
    }
    streamedModelRegistrations_.erase(id);
    auto bookmarks = persistedBookmarks();
    if (bookmarks.erase(id)) persistBookmarks(bookmarks);
    invalidateModelLookupCaches(id);
}

void ModelStore::restoreStreamedModelDirectories() {
    auto bookmarks = persistedBookmarks();
    // Moves a bookmark kept under the older id to the current one, unless the current id already
    // has its own. The stored list is rewritten at once, so this happens a single time.
    if (!bookmarks.count(kFirstGemma)) {
        if (auto legacy = bookmarks.find(kLegacyGemma); legacy != bookmarks.end()) {
            bookmarks[kFirstGemma] = legacy->second;
            bookmarks.erase(legacy);
            persistBookmarks(bookmarks);
        }
    }
    for (const auto& [id, bytes] : bookmarks) {
        auto* variant = StreamedMoEInstall::variant(id);
        if (!variant) continue;
        auto path = base64Decode(bytes);
        // A bookmark must decode to an absolute path without a NUL, which would cut the path short
        // in system calls, and the folder must still pass validation. The cheap tests come first,
        // so the validator is not run on a malformed path.
        bool usable = path && !path->empty() && path->front() == '/' && path->find('\0') == std::string::npos &&
                      !validator()(fs::path(*path), *variant);
        if (!usable) {
            // Read again for each bad entry, so that entries dropped earlier in the loop stay
            // dropped. The map being walked is not changed.
            auto fresh = persistedBookmarks();
            fresh.erase(id);
            persistBookmarks(fresh);
            continue;
        }
        streamedModelRegistrations_[id] = standardized(*path);
    }
}

void ModelStore::restoreManagedStreamedModelDirectory() {
    auto preferences = persistedManagedPreferences();
    if (!preferences.count(kFirstGemma)) {
        // Takes over the older single switch, which knew one pack only, as long as the newer map
        // says nothing about that pack.
        if (auto legacy = env_.defaults->boolean(legacyManagedEnabledKey)) {
            preferences[kFirstGemma] = *legacy;
            persistManagedPreferences(preferences);
        }
    }
    for (const auto& variant : StreamedMoEInstall::variants()) {
        // A folder restored from a bookmark goes first, and a stored false keeps the pack out.
        // What remains is registered only if the folder exists and validates.
        if (streamedModelRegistrations_.count(variant.modelID)) continue;
        if (auto it = preferences.find(variant.modelID); it != preferences.end() && !it->second) continue;
        const fs::path managed = managedDirectory(variant);
        std::error_code ec;
        if (!fs::exists(managed, ec) || validator()(managed, variant)) continue;
        streamedModelRegistrations_[variant.modelID] = standardized(managed);
        auto fresh = persistedManagedPreferences();
        fresh[variant.modelID] = true;
        persistManagedPreferences(fresh);
    }
}

// For changes made outside the store. It cannot tell which model is affected, so every remembered
// answer goes and the disk is measured again.
void ModelStore::noteExternalModelDirectoryMayHaveChanged() {
    availabilityCache_.forgetAll();
    visionPackPresenceCache_.clear();
    unsupportedReasonCache_.clear();
    ++availabilityRevision_;
    ++streamedStorageRevision_;
    notify(Change::availability);
    refreshStorageStats();
}

void ModelStore::installStreamedModel(const std::string& id) {
    auto* variant = StreamedMoEInstall::variant(id);
    if (!variant || streamedInstallTasks_.count(id)) return;
    const fs::path final = managedDirectory(*variant);
    // Looks at the managed folder itself, whether it is registered or not. That separates a full
    // install, a missing vision companion and a pack that only needs registering.
    const bool valid = !validator()(final, *variant);
    const StreamedInstallProgress textReady{StreamedInstallProgress::Phase::ready, 1.0, variant->approximateDownloadBytes,
                                            variant->approximateDownloadBytes, false};
    if (!valid) {
        // The managed folder is not valid but the model is available, so it is registered
        // elsewhere; it is shown as ready, with no second copy downloaded.
        if (isAvailable(id)) {
            streamedInstallProgress_[id] = textReady;
            notify(Change::downloads);
        } else {
            startStreamedInstall(*variant, false);
        }
        return;
    }
    // The text part is complete, so only the companion is fetched.
    if (variant->architecture == StreamedMoEArchitecture::gemma4 && needsVisionCompanion(*variant))
        return startStreamedInstall(*variant, true);
    if (isAvailable(id)) {
        streamedInstallProgress_[id] = textReady;
        notify(Change::downloads);
        return;
    }
    registerManagedStreamedModelDirectory(final, *variant, true);
}

namespace {

// The repacker's lock files of a pack (and of its vision companion) that no install holds.
void removeUnheldInstallLocks(const fs::path& final) {
    StreamedModelInstallPaths{final}.removeLockUnlessHeld();
    if (auto companion = StreamedModelInstaller::companionDirectory(final))
        StreamedModelInstallPaths{*companion}.removeLockUnlessHeld();
}

} // namespace

void ModelStore::startStreamedInstall(const StreamedMoEVariant& variant, bool companionOnly) {
    const std::string id = variant.modelID;
    streamedInstallErrors_.erase(id);
    setLastError(std::nullopt);
    // A small fraction instead of 0, so that the bar shows at once that something has begun;
    // reports without a fraction fall back to the same value.
    downloadProgress_[id] = 0.01;
    streamedInstallProgress_[id] = StreamedInstallProgress{
        StreamedInstallProgress::Phase::preparing, std::nullopt, std::nullopt,
        companionOnly ? std::optional<std::uint64_t>(StreamedModelInstaller::visionCompanionBytes) : std::nullopt,
        companionOnly};
    notify(Change::downloads);
    auto installer = std::make_shared<StreamedModelInstaller>(
        env_.repackerPath ? env_.repackerPath : StreamedModelInstaller::defaultHelperPath(), validator());
    streamedInstallers_[id] = installer;
    const std::uint64_t token = issueDownloadToken(id);
    std::shared_ptr<Task> previous;
    if (auto it = dyingDownloadTasks_.find(id); it != dyingDownloadTasks_.end()) previous = it->second;
    auto task = std::make_shared<Task>();
    // The shared future lets several waiters, such as the next install and downloadAndWait, wait
    // for the same end.
    task->endedFuture = task->ended.get_future().share();
    streamedInstallTasks_[id] = task;

    std::weak_ptr<ModelStore> weak = weak_from_this();
    auto scheduler = env_.scheduler;
    StreamedInstallHandler handler = env_.streamedInstallHandler;
    const fs::path final = managedDirectory(variant);
    StreamedMoEVariant row = variant;
    spawn([=] {
        std::optional<std::string> failure;
        bool succeeded = false;
        try {
            // Two installs of one pack would write into the same folder, so this one waits until
            // the cancelled one has ended.
            if (previous) previous->endedFuture.wait();
            std::stop_token stop = task->stop.get_token();
            if (stop.stop_requested()) throw hub::CancellationError();
            StreamedModelInstaller::Progress progress = [weak, scheduler, id, token](const StreamedInstallProgress& report) {
                scheduler->postToMain([weak, id, token, report] {
                    auto store = weak.lock();
                    if (!store) return;
                    auto active = store->activeDownloadTokens_.find(id);
                    // As in download, a report from an attempt that has been cancelled or replaced
                    // is dropped here.
                    if (active == store->activeDownloadTokens_.end() || active->second != token) return;
                    store->streamedInstallProgress_[id] = report;
                    store->downloadProgress_[id] = report.fraction.value_or(0.01);
                    store->notify(Change::downloads);
                });
            };
            if (handler)
                handler(*installer, row, final, companionOnly, progress, stop);
            else
                installer->install(row, final, companionOnly, progress, stop);
            // An installer may return normally after a stop; that must not register a folder which
            // may be incomplete.
            succeeded = !stop.stop_requested();
        } catch (const hub::CancellationError&) {
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "The SSD model download failed.";
        }
        // However it ended, the repacker is done with its lock: none is left in the models folder.
        removeUnheldInstallLocks(final);
        scheduler->postToMain([weak, id, token, failure, succeeded, companionOnly] {
            if (auto store = weak.lock()) store->finishStreamedInstall(id, token, failure, succeeded, companionOnly);
        });
        // Set after the locks were cleared, so a waiting install does not start while this one is
        // still removing lock files in the same folder.
        task->ended.set_value();
    });
}

// Runs on the main thread after each install attempt. Only the attempt that owns its token records
// an error or registers the pack; the storage figures are refreshed in either case, as a cancelled
// one may leave files behind.
void ModelStore::finishStreamedInstall(const std::string& id, std::uint64_t token, const std::optional<std::string>& failure,
                                       bool succeeded, bool companionOnly) {
    auto active = activeDownloadTokens_.find(id);
    const bool owns = active != activeDownloadTokens_.end() && active->second == token;
    if (owns && failure) {
        streamedInstallErrors_[id] = *failure;
        notify(Change::errors);
        setLastError(*failure);
    }
    if (owns && succeeded) {
        if (auto* variant = StreamedMoEInstall::variant(id)) {
            // Has to come before the companion's progress is set below, because registering writes
            // the figures of the whole pack into the same entry.
            registerManagedStreamedModelDirectory(managedDirectory(*variant), *variant, false);
            if (companionOnly)
                streamedInstallProgress_[id] = StreamedInstallProgress{
                    StreamedInstallProgress::Phase::ready, 1.0, StreamedModelInstaller::visionCompanionBytes,
                    StreamedModelInstaller::visionCompanionBytes, true};
        }
    }
    if (auto it = dyingDownloadTokens_.find(id); it != dyingDownloadTokens_.end() && it->second == token) {
        dyingDownloadTokens_.erase(id);
        dyingDownloadTasks_.erase(id);
    }
    if (owns) {
        activeDownloadTokens_.erase(id);
        downloadProgress_.erase(id);
        streamedInstallTasks_.erase(id);
        streamedInstallers_.erase(id);
        notify(Change::downloads);
    }
    ++streamedStorageRevision_;
    refreshStorageStats();
}

// Moves a managed pack to the Trash, or only forgets one that lies elsewhere. Returns a message if
// the files could not be moved, and the registration is then kept.
std::optional<std::string> ModelStore::removeStreamedModel(const StreamedMoEVariant& variant) {
    const std::string& id = variant.modelID;
    auto kind = streamedModelRemovalKind(id);
    if (kind != StreamedModelRemovalKind::managed) {
        unregisterStreamedModel(id);
        setLastError(std::nullopt);
        return std::nullopt;
    }
    // Moving folders while an install still writes would leave a part behind, so a cancelled
    // install counts until its worker has reported its end.
    if (streamedInstallTasks_.count(id) || dyingDownloadTasks_.count(id))
        return "Wait for the SSD model download to stop, then remove it again.";
    auto mover = trashMover();
    for (const auto& location : managedInstallArtifacts(variant)) {
        std::error_code ec;
        // Most packs lack some of these files, so absent ones are passed over. A link is moved
        // even when its target is gone.
        if (!fs::exists(fs::symlink_status(location, ec))) continue;
        try {
            mover(location);
        } catch (const std::exception& e) {
            // Items before the failing one have already been moved, so the caches are dropped
            // although the removal failed.
            invalidateAvailability(id);
            ++streamedStorageRevision_;
            std::string text = "Could not move " + variant.displayName + " to Trash: " + trashRefusal(e);
            setLastError(text);
            return text;
        }
    }
    removeUnheldInstallLocks(managedDirectory(variant));
    // The user removed it: the next launch does not register the managed directory again, even
    // when it was never registered now (an incomplete pack) and its files come back.
    auto preferences = persistedManagedPreferences();
    preferences[id] = false;
    persistManagedPreferences(preferences);
    unregisterStreamedModel(id);
    streamedInstallProgress_.erase(id);
    streamedInstallErrors_.erase(id);
    invalidateModelLookupCaches(id);
    ++streamedStorageRevision_;
    setLastError(std::nullopt);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Imports

std::optional<std::string> ModelStore::validateImportRepoID(const std::string& raw) {
    // Accepts exactly one slash with a valid piece on each side, after trimming: " owner/name "
    // gives "owner/name", while "owner", "a/b/c" and "owner/.." give nothing.
    const std::string text(pellucor::text::trim(raw));
    size_t slash = text.find('/');
    if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return std::nullopt;
    std::string owner = text.substr(0, slash), name = text.substr(slash + 1);
    for (const auto& piece : {owner, name}) {
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        for (unsigned char c : piece)
            if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.' && c != '_') return std::nullopt;
    }
    if (!hub::RepoID::parse(text)) return std::nullopt;
    return text;
}

bool ModelStore::containsModelCaseInsensitive(const std::string& id) const {
    std::string wanted = lower(id);
    for (const auto& m : ModelCatalog::models())
        if (lower(m.id) == wanted) return true;
    for (const auto& m : customModels_)
        if (lower(m.id) == wanted) return true;
    return false;
}

void ModelStore::persistCustomModels() {
    env_.defaults->setValue(customModelsKey, CatalogModelJSON::encodeList(customModels_));
}

// Checks a repository and adds it to the imported models, then starts its download. Simple
// refusals call completion before this returns; otherwise completion runs on the main thread after
// two or three requests. Nothing as its argument means that the model was added or the import was
// cancelled.
std::shared_ptr<ModelStore::ImportTask> ModelStore::importModel(const std::string& raw,
                                                                std::function<void(std::optional<std::string>)> completion) {
    auto handle = std::make_shared<ImportTask>();
    auto finish = [&](std::optional<std::string> text) {
        if (completion) completion(std::move(text));
        return handle;
    };
    const std::string invalid = "Enter a repo id like ModelAuthor/ModelName.";
    auto repo = validateImportRepoID(raw);
    if (!repo) return finish(invalid);
    // The claim uses the lower-case id, so "Owner/Name" and "owner/name" cannot be imported at the
    // same time. containsModelCaseInsensitive applies the same rule to the finished list.
    const std::string key = lower(*repo);
    if (containsModelCaseInsensitive(*repo) || inFlightImportRepoIDs_.count(key))
        return finish("This model is already in the list.");
    std::string base = env_.hubEndpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Slashes at the end were removed so that the paths below do not begin with two; an endpoint
    // that is not http or https is refused before any request.
    if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) return finish(invalid);
    const std::string metadataURL = base + "/api/models/" + hub::percentEncodePath(*repo);
    const std::string configURL = base + "/" + hub::percentEncodePath(*repo) + "/raw/main/config.json";
    // Mirrors and caches of the hub may serve files only through "resolve", as the hub's own
    // clients fetch them.
    const std::string resolvedConfigURL = base + "/" + hub::percentEncodePath(*repo) + "/resolve/main/config.json";
    const std::uint64_t serial = ++nextImportSerial_;
    // The serial marks whose claim it is. If this import is cancelled and the same id entered
    // again, the late release of the first must not remove the claim of the second.
    inFlightImportRepoIDs_[key] = serial;
    std::weak_ptr<ModelStore> owner = weak_from_this();
    handle->release_ = [owner, key, serial] {
        if (auto store = owner.lock()) store->releaseImportClaim(key, serial);
    };

    FetchHandler fetch = env_.importFetchHandler;
    if (!fetch)
        fetch = [](const std::string& url, std::stop_token stop) {
            hub::HttpClient http;
            auto r = http.get(url, 32u << 20, stop);
            return FetchResult{r.status, std::move(r.body)};
        };
    std::weak_ptr<ModelStore> weak = weak_from_this();
    auto scheduler = env_.scheduler;
    std::stop_token stop = handle->stop_.get_token();
    std::string repoID = *repo;
    spawn([=] {
        // Worker part: the two requests and the checks of the configuration.
        struct Outcome {
            std::optional<std::string> message;
            bool cancelled = false;
            std::optional<std::string> config;
            bool vision = false;
        } outcome;
        // The same test serves both catch clauses. A stop request also counts as a cancellation,
        // since a cut connection may surface as an ordinary network error.
        auto isCancel = [](const std::exception& e) { return dynamic_cast<const hub::CancellationError*>(&e) != nullptr; };
        try {
            FetchResult meta = fetch(metadataURL, stop);
            // A server error, a limit on requests, a refusal of access or a network's sign-in page
            // is not a missing repository: those say what happened. Any other client error is one
            // (the hub answers 401 for a name it does not know).
            const bool notFound = meta.status >= 400 && meta.status <= 499 && meta.status != 403 && meta.status != 408 &&
                                  meta.status != 429;
            if (notFound) {
                outcome.message = "Repository not found on Hugging Face.";
            } else if (meta.status != 200) {
                outcome.message = hub::HubError::statusSentence(repoID, meta.status);
            } else if (hub::HubError::isWebPage(meta.body)) {
                // A sign-in page can arrive with status 200, so the body is examined before the
                // answer is taken as proof that the repository exists.
                outcome.message = hub::HubError::webPageSentence(repoID);
            } else {
                try {
                    FetchResult config = fetch(configURL, stop);
                    if (config.status != 200) {
                        // The first answer stands when the second request cannot be made.
                        try {
                            config = fetch(resolvedConfigURL, stop);
                        } catch (const std::exception& e) {
                            // Only a cancellation leaves this inner handler. Any other failure
                            // keeps the first answer, whose status is not 200, so the import ends
                            // with the text for a missing configuration.
                            if (isCancel(e) || stop.stop_requested()) throw;
                        }
                    }
                    if (config.status != 200) {
                        // The model is judged from its configuration before anything is added to
                        // the list, so an unsupported one costs no download.
                        outcome.message = HubModelDownload::noConfigText;
                    } else if (auto reason = ModelSupport::unsupportedReason(config.body)) {
                        outcome.message = reason;
                    } else {
                        outcome.vision = ModelSupport::visionCapable(config.body);
                        outcome.config = std::move(config.body);
                    }
                } catch (const std::exception& e) {
                    if (isCancel(e) || stop.stop_requested())
                        outcome.cancelled = true;
                    else
                        outcome.message = std::string("Could not verify the model config: ") + e.what();
                }
            }
        } catch (const std::exception& e) {
            if (isCancel(e) || stop.stop_requested())
                outcome.cancelled = true;
            else
                outcome.message = std::string("Could not reach Hugging Face: ") + e.what();
        }
        scheduler->postToMain([weak, key, serial, repoID, outcome, completion, stop] {
            auto store = weak.lock();
            if (!store) return;
            // Released before the outcome is looked at, so that every ending frees the id for
            // another try.
            store->releaseImportClaim(key, serial);
            auto done = [&](std::optional<std::string> text) {
                if (completion) completion(std::move(text));
            };
            if (outcome.cancelled || stop.stop_requested()) return done(std::nullopt);
            if (outcome.message) return done(outcome.message);
            // The list may have changed while the requests ran, and a cancelled import gives up
            // its claim early, so the duplicate test is repeated.
            if (store->containsModelCaseInsensitive(repoID)) return done("This model is already in the list.");
            CatalogModel entry = ModelCatalog::importedModel(repoID, outcome.vision, outcome.config);
            store->customModels_.push_back(entry);
            // The list keeps the order and the map serves lookups by id; both must hold the same
            // entries, as removeImported assumes when it erases from each.
            store->customModelsByID_.emplace(entry.id, entry);
            store->persistCustomModels();
            store->notify(Change::customModels);
            // Comes after the entry is in the map, because download asks model for the repository
            // and the display name. A download that fails later is reported on its own; the model
            // stays in the list.
            store->download(repoID);
            done(std::nullopt);
        });
    });
    return handle;
}

void ModelStore::releaseImportClaim(const std::string& key, std::uint64_t serial) {
    if (auto it = inFlightImportRepoIDs_.find(key); it != inFlightImportRepoIDs_.end() && it->second == serial)
        inFlightImportRepoIDs_.erase(it);
}

std::optional<std::string> ModelStore::removeImported(const std::string& id) {
    // The files go first. If they cannot be moved the entry stays, so the user still sees the
    // model and can try again.
    if (auto message = remove(id)) return message;
    std::erase_if(customModels_, [&](const CatalogModel& m) { return m.id == id; });
    customModelsByID_.erase(id);
    persistCustomModels();
    notify(Change::customModels);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Deletion

std::function<void(const fs::path&)> ModelStore::trashMover() const {
    if (env_.moveToTrash) return env_.moveToTrash;
    fs::path trash = env_.trashDirectory.empty() ? Trash::defaultDirectory() : env_.trashDirectory;
    return [trash](const fs::path& item) { Trash::moveToTrash(item, trash); };
}

// Sends everything of a model to the Trash: its plain folder, the partial download next to it and
// its hub cache folders. A streamed variant is only switched off, and a managed pack has its own
// path. Returns a message when an item could not be moved.
std::optional<std::string> ModelStore::remove(const std::string& id) {
    if (MLXStreamedInstall::variant(id)) {
        disableMLXStreamedModel(id);
        setLastError(std::nullopt);
        refreshStorageStats();
        return std::nullopt;
    }
    if (auto* variant = StreamedMoEInstall::variant(id)) {
        auto message = removeStreamedModel(*variant);
        refreshStorageStats();
        return message;
    }
    // Cancelling records an unfinished download, which would offer the removed model for resuming;
    // that entry is dropped again once the files are gone.
    if (downloadTasks_.count(id)) cancelDownload(id);
    std::vector<fs::path> targets;
    if (auto plain = directories_.plainDirectory(id)) {
        targets.push_back(*plain);
        targets.push_back(ModelDirectories::partialSibling(*plain));
    }
    // An entry kept in a subfolder of its repository is only ever downloaded into its plain
    // folder; the shared hub cache's copy of that repository is another program's.
    const auto entry = model(id);
    if (auto repo = directories_.hubRepoDirectory(id); repo && !(entry && entry->sourceSubfolder))
        targets.push_back(*repo);
    if (auto legacy = directories_.legacyHubRepoDirectory(id)) targets.push_back(*legacy);
    auto mover = trashMover();
    for (const auto& target : targets) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(target, ec))) continue;
        try {
            mover(target);
        } catch (const std::exception& e) {
            // Earlier targets may have been moved already, so the remembered answers and the disk
            // figures are renewed in this case too.
            invalidateModelLookupCaches(id);
            refreshStorageStats();
            std::string name = entry ? entry->displayName : id;
            std::string text = "Could not move " + name + " to Trash: " + trashRefusal(e);
            setLastError(text);
            return text;
        }
    }
    // The variant ran from the checkpoint that has just been moved, so it cannot stay enabled.
    if (auto* variant = MLXStreamedInstall::variantForSource(id)) disableMLXStreamedModel(variant->modelID);
    invalidateModelLookupCaches(id);
    refreshStorageStats();
    if (downloadErrors_.erase(id)) notify(Change::errors);
    setUnfinished(id, std::nullopt);
    setLastError(std::nullopt);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Storage

// Each folder is opened relative to the one that holds it, so no path grows past the system's
// limit, and a folder that cannot be opened (or vanishes while it is walked: a download that
// publishes, a move to the Trash) is skipped on its own instead of ending the walk.
std::int64_t ModelStore::diskUsageBytes(const fs::path& root, std::stop_token stop) {
    // Every level keeps a folder open, so the limit also bounds the number of descriptors in use.
    // Folders below it are not counted.
    constexpr std::size_t maxDepth = 256;  // one open folder per level
    const std::string trashName = ".Trash-" + std::to_string(::getuid());
    // O_NOFOLLOW is absent here and present for the folders below: the root may itself be a link,
    // while links inside it are not followed.
    const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return 0;
    // On success the stream owns the descriptor and closedir closes both; only after a failure
    // does the descriptor have to be closed by hand.
    DIR* first = ::fdopendir(top);
    if (!first) {
        ::close(top);
        return 0;
    }
    std::int64_t total = 0;
    std::vector<DIR*> open{first};
    while (!open.empty()) {
        DIR* dir = open.back();
        if (stop.stop_requested()) {
            // Every open level is closed on a stop. The sum is then incomplete, and
            // refreshStorageStats drops it because the stop was requested.
            for (DIR* d : open) ::closedir(d);
            break;
        }
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            ::closedir(dir);
            // The end of a folder, or an error while reading it, closes this level and goes on
            // with its parent where that left off.
            open.pop_back();
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A folder at the top of its disk holds that disk's Trash: removed models are not in use.
        if (open.size() == 1 && (name == ".Trash" || name == trashName)) continue;
        struct stat st {};
        // Links are looked at and not followed. A hub cache snapshot links to files stored
        // elsewhere in the cache, and those would otherwise be counted twice; a link loop cannot
        // trap the walk either.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            // Adds the file's length and not the blocks it occupies, so a sparse file counts in
            // full.
            total += static_cast<std::int64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode) && open.size() < maxDepth) {
            const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (DIR* child = ::fdopendir(fd)) open.push_back(child);
            else ::close(fd);
        }
    }
    return total;
}

void ModelStore::refreshStorageStats() {
    // Everything the worker needs is copied or asked for here on the main thread; the closure does
    // not touch the store.
    fs::path root = directories_.modelsRoot;
    std::vector<fs::path> extra;
    if (env_.extraModelFolders) extra = env_.extraModelFolders();
    extra.push_back(directories_.hubCacheDirectory());
    refreshStorageStats([root, extra](std::stop_token stop) {
        StorageFigures f;
        // Each file once: a folder that lies inside another one measured here (or is named twice)
        // is not walked again.
        std::error_code ec;
        std::vector<fs::path> folders;
        for (const auto& folder : extra) folders.push_back(fs::weakly_canonical(folder, ec).lexically_normal());
        folders.push_back(fs::weakly_canonical(root, ec).lexically_normal());
        auto within = [](const fs::path& inner, const fs::path& outer) {
            const auto rel = inner.lexically_relative(outer);
            // For "/m/hub" within "/m" the relative path is "hub", for equal folders ".", and both
            // count as inside. A sibling such as "/n" gives "../n" and does not.
            return !rel.empty() && *rel.begin() != "..";
        };
        for (size_t i = 0; i < folders.size(); ++i) {
            // Of equal folders only the first is walked, hence j < i; without that test each would
            // rule out the other and neither would be counted. With "/m/hub" and "/m" only "/m" is
            // walked, which includes the hub folder.
            bool nested = false;
            for (size_t j = 0; j < folders.size() && !nested; ++j)
                if (j != i && within(folders[i], folders[j]) && (folders[i] != folders[j] || j < i)) nested = true;
            if (!nested) f.used += diskUsageBytes(folders[i], stop);
        }
        // The folder may not be made yet (nothing downloaded): the disk it will be on is the
        // disk of its nearest existing parent.
        fs::path measured = root;
        while (!measured.empty() && !fs::exists(measured, ec) && measured.has_relative_path())
            measured = measured.parent_path();
        struct statvfs vfs {};
        if (::statvfs(measured.c_str(), &vfs) == 0) {
            // f_bavail is the space an ordinary user may fill, without the part reserved for the
            // system, and is counted in units of f_frsize: 1,000 units of 4,096 bytes are
            // 4,096,000 bytes. If statvfs fails the figures keep their defaults.
            f.available = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
            f.total = static_cast<std::int64_t>(vfs.f_blocks) * static_cast<std::int64_t>(vfs.f_frsize);
        }
        return f;
    });
}

void ModelStore::refreshStorageStats(std::function<StorageFigures()> compute) {
    refreshStorageStats([compute = std::move(compute)](std::stop_token) { return compute(); });
}

void ModelStore::refreshStorageStats(std::function<StorageFigures(std::stop_token)> compute) {
    // A new measurement replaces the one under way: the old one is asked to stop, and its result
    // is ignored even if it had already been posted.
    if (storageStatsTask_) storageStatsTask_->request_stop();
    const std::uint64_t revision = ++storageStatsRevision_;
    auto stop = std::make_shared<std::stop_source>();
    storageStatsTask_ = stop;
    std::weak_ptr<ModelStore> weak = weak_from_this();
    auto scheduler = env_.scheduler;
    spawn([=] {
        StorageFigures figures = compute(stop->get_token());
        scheduler->postToMain([weak, revision, figures, stop] {
            auto store = weak.lock();
            // Checked on the main thread just before use: the stop flag covers a replaced
            // measurement, and the revision lets only the latest one through. Measurements may
            // finish in a different order from the one they were started in.
            if (!store || stop->stop_requested() || store->storageStatsRevision_ != revision) return;
            auto& s = store->storage_;
            // Unchanged figures are not announced, since a refresh follows many operations that
            // leave the disk as it was.
            if (s.used == figures.used && s.available == figures.available && s.total == figures.total) return;
            s = figures;
            store->notify(Change::storage);
        });
    });
}

} // namespace brindle
