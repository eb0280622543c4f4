/*
 * Translates a download call of the model runtime into a snapshot request to the hub client,
 * refusing a malformed id before the client is called.
 */
#include "Models/HubDownloader.h"

#include "Hub/HubClient.h"
#include "Hub/RepoID.h"

namespace brindle {

std::string HubDownloader::download(const std::string& id, const std::optional<std::string>& revision,
                                    const std::vector<std::string>& matching, bool /*useLatest*/,
                                    const pellucor::ProgressHandler& progressHandler) {
    if (!hub::RepoID::parse(id)) throw HuggingFaceDownloaderError::invalidRepositoryID(id);
    hub::SnapshotRequest request;
    request.repoID = id;
    request.revision = revision.value_or("main");
    request.patterns = matching;
    request.maxConcurrentDownloads = maxConcurrentDownloads;
    request.localFilesOnly = false;
    hub::HubClient::Progress progress;
    // Without a handler the hub callback stays empty. The two sides order their numbers
    // differently: the hub gives done first, Progress takes the total first.
    if (progressHandler)
        progress = [&](std::int64_t done, std::int64_t total) { progressHandler(pellucor::Progress{total, done}); };
    return upstream_->snapshot(request, progress).string();
}

} // namespace brindle
