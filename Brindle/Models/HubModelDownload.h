#pragma once

// A library model fetched into the hub cache the way a user asks for it, by repository id: the
// repository's "config.json" comes first, so that a model this build cannot run is refused with
// the reason before any weights are fetched; then the files a model needs (top-level
// ".safetensors" weights, ".json" and ".jinja" files), each checked for size and, for large files,
// SHA-256, resuming what an earlier attempt left unfinished. Used by the model store's downloads
// and by "brindle --download".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace hub {
class HubClient;
}

namespace brindle {

// The model was refused before its download; `what()` is the reason shown to the user.
class UnsupportedModelError : public std::runtime_error {
public:
    explicit UnsupportedModelError(const std::string& reason) : std::runtime_error(reason) {}
};

struct HubModelDownload {
    static constexpr const char* noConfigText =
        "Repository has no readable config.json \u2014 it doesn't look like a model checkpoint.";
    static constexpr const char* noWeightsText = "No downloadable model files were found in the repository.";

    // (bytes done, bytes in all) while the files are fetched; called from download threads.
    using Progress = std::function<void(std::int64_t, std::int64_t)>;

    // The snapshot folder that holds the model. Throws UnsupportedModelError (refused: nothing
    // but the configuration was fetched), hub::HubError, hub::DownloadError, hub::TransportError,
    // hub::CancellationError. With an offline client, answers the cached snapshot only.
    static std::filesystem::path run(const hub::HubClient& client, const std::string& repoID,
                                     const std::optional<std::string>& revision, const Progress& progress,
                                     std::stop_token stop = {});

    // Whether a repository path is one of the files a model needs.
    static bool isModelFile(const std::string& path);
};

} // namespace brindle
