#pragma once

// The model runtime's download seam over the hub cache client: a hub id becomes the snapshot
// folder of the model store's hub cache.

#include "PellucorCommon/Loading/Downloader.h"

#include <memory>
#include <stdexcept>

namespace hub {
class HubClient;
}

namespace brindle {

class HuggingFaceDownloaderError : public std::runtime_error {
public:
    static HuggingFaceDownloaderError invalidRepositoryID(const std::string& id) {
        return HuggingFaceDownloaderError("Invalid Hugging Face repository ID: '" + id +
                                          "'. Expected format 'namespace/name'.");
    }

private:
    explicit HuggingFaceDownloaderError(const std::string& text) : std::runtime_error(text) {}
};

class HubDownloader final : public pellucor::Downloader {
public:
    static constexpr int maxConcurrentDownloads = 8;

    explicit HubDownloader(std::shared_ptr<hub::HubClient> upstream) : upstream_(std::move(upstream)) {}

    // The snapshot of `id` at `revision` ("main" when absent) with the files matching `matching`;
    // `useLatest` changes nothing (the hub is always asked). Progress reports bytes.
    std::string download(const std::string& id, const std::optional<std::string>& revision,
                         const std::vector<std::string>& matching, bool useLatest,
                         const pellucor::ProgressHandler& progressHandler) override;

private:
    std::shared_ptr<hub::HubClient> upstream_;
};

} // namespace brindle
