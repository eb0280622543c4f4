#include "Models/HubModelDownload.h"

#include "Hub/HubClient.h"
#include "Hub/HubError.h"
#include "Hub/SnapshotDownloader.h"
#include "Models/ModelDirectories.h"
#include "Models/ModelSupport.h"

#include <set>

namespace brindle {

namespace fs = std::filesystem;

namespace {

void refuseUnsupported(const fs::path& snapshot) {
    auto config = ModelDirectories::readConfig(snapshot);
    if (!config) throw hub::HubError(HubModelDownload::noConfigText);
    if (auto reason = ModelSupport::unsupportedReason(*config)) throw UnsupportedModelError(*reason);
}

} // namespace

bool HubModelDownload::isModelFile(const std::string& path) {
    return hub::SnapshotDownloader::localPath(path, std::nullopt).has_value();
}

fs::path HubModelDownload::run(const hub::HubClient& client, const std::string& repoID,
                               const std::optional<std::string>& revision, const Progress& progress,
                               std::stop_token stop) {
    hub::SnapshotRequest request;
    request.repoID = repoID;
    request.revision = revision.value_or("main");
    if (client.options().offline) {
        request.localFilesOnly = true;
        fs::path snapshot = client.snapshot(request);
        refuseUnsupported(snapshot);
        if (!ModelDirectories::directoryHasWeights(snapshot))
            throw hub::HubError("The model " + repoID + " is not complete in the local hub cache.");
        return snapshot;
    }
    request.patterns = {"config.json"};
    request.maxConcurrentDownloads = 1;
    // A repository this attempt brought into the cache goes again when its configuration is
    // refused: a folder holding only "config.json" would pass for a model that failed to finish.
    // The cache is shared: of the repository's lock folder only the lock files this attempt made
    // go, and the folder only when it made that too.
    const auto repoDir = client.repoDirectory(repoID);
    std::error_code ec;
    const bool wasCached = repoDir && fs::exists(*repoDir, ec);
    const fs::path locks = repoDir ? client.options().cacheDirectory / ".locks" / repoDir->filename() : fs::path();
    std::set<fs::path> earlierLocks;
    if (repoDir && !wasCached)
        for (fs::directory_iterator it(locks, ec), end; !ec && it != end; it.increment(ec)) earlierLocks.insert(it->path());
    try {
        refuseUnsupported(client.snapshot(request, {}, stop));
    } catch (...) {
        if (repoDir && !wasCached) {
            fs::remove_all(*repoDir, ec);
            for (fs::directory_iterator it(locks, ec), end; !ec && it != end; it.increment(ec))
                if (!earlierLocks.count(it->path())) fs::remove(it->path(), ec);
            fs::remove(locks, ec);  // only when nothing is left in it
        }
        throw;
    }

    request.patterns.clear();
    request.maxConcurrentDownloads = 8;
    fs::path snapshot = client.snapshot(request, progress, stop, isModelFile);
    if (!ModelDirectories::directoryHasWeights(snapshot)) throw hub::HubError(noWeightsText);
    return snapshot;
}

} // namespace brindle
