#pragma once

// Where the files of library models live: a plain folder "<root>/<owner>/<name>" (with a
// ".partial" sibling while a download is unfinished) or a snapshot of the hub cache
// "<hub cache>/models--<owner>--<name>/snapshots/<commit>", and the test that a folder holds
// complete weights. The hub cache is the one Python's huggingface_hub uses (HF_HUB_CACHE, by
// default ~/.cache/huggingface/hub), where downloads go; the older cache "<root>/hub" of earlier
// versions is still searched, so that nothing downloaded there is lost. Pure file-system
// lookups, usable from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace brindle {

struct ModelDirectories {
    std::filesystem::path modelsRoot;
    std::filesystem::path hubCache; // empty: "<root>/hub"

    // $HOME (else the password database's home) followed by "Models".
    static std::filesystem::path defaultModelsRoot();

    std::filesystem::path hubCacheDirectory() const { return hubCache.empty() ? legacyHubCacheDirectory() : hubCache; }
    std::filesystem::path legacyHubCacheDirectory() const { return modelsRoot / "hub"; }
    // Exactly two non-empty pieces, neither "." nor "..", no NUL.
    std::optional<std::filesystem::path> plainDirectory(const std::string& id) const;
    std::optional<std::filesystem::path> hubRepoDirectory(const std::string& id) const;
    // The repository folder in the older cache under the models root, when that is not the hub
    // cache itself.
    std::optional<std::filesystem::path> legacyHubRepoDirectory(const std::string& id) const;
    std::optional<std::filesystem::path> snapshotsDirectory(const std::string& id) const;
    // The most recently modified snapshot folder; ties go to the one listed first.
    std::optional<std::filesystem::path> newestSnapshot(const std::string& id) const;
    // The plain folder when it holds weights, else the newest snapshot of the hub cache when it
    // does, else that of the older cache.
    std::optional<std::filesystem::path> localMLXModelDirectory(const std::string& id) const;

    // "<parent>/<last component>.partial".
    static std::filesystem::path partialSibling(const std::filesystem::path& directory);
    // "config.json", no partial sibling, and every weight file (the index's shards, or at least
    // one top-level ".safetensors") a regular file of positive size after following links.
    static bool directoryHasWeights(const std::filesystem::path& directory,
                                    const std::function<bool(const std::filesystem::path&)>& hasPositiveWeightFile = {});
    static bool isPositiveRegularFile(const std::filesystem::path& file);
    // The bytes of the folder's "config.json" (at most 4 MiB); nothing when it cannot be read.
    static std::optional<std::string> readConfig(const std::filesystem::path& directory);

    // A weight file shorter than its own header says it is (an interrupted copy or download).
    struct ShortWeightFile {
        std::string name;            // relative to the directory
        std::uintmax_t size = 0;     // bytes on disk
        std::uintmax_t expected = 0; // bytes its header accounts for; 0 when the header itself is cut
    };
    // The first such file among the directory's weights (the index's shards, else every top-level
    // ".safetensors"), reading only the headers. A header that cannot be parsed is not judged
    // here: the loader reports it.
    static std::optional<ShortWeightFile> shortWeightFile(const std::filesystem::path& directory);
};

// A memo of an id → directory lookup; absent answers are remembered too.
class ModelAvailabilityCache {
public:
    using Probe = std::function<std::optional<std::filesystem::path>(const std::string&)>;
    explicit ModelAvailabilityCache(Probe probe) : probe_(std::move(probe)) {}

    std::optional<std::filesystem::path> directory(const std::string& id);
    void forget(const std::string& id) { cachedDirectories_.erase(id); }
    void forgetAll() { cachedDirectories_.clear(); }
    const std::map<std::string, std::optional<std::filesystem::path>>& cachedDirectories() const { return cachedDirectories_; }

private:
    Probe probe_;
    std::map<std::string, std::optional<std::filesystem::path>> cachedDirectories_;
};

} // namespace brindle
