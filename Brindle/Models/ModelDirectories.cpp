/*
 * Turns a model id into a directory on disk that holds complete weights. The path builders only
 * check the id and join names, while directoryHasWeights and newestSnapshotIn look at the file
 * system. localMLXModelDirectory joins the two: the plain folder under modelsRoot, then the newest
 * snapshot in the hub cache, then the newest in the legacy cache. shortWeightFile is a separate
 * diagnosis that compares a weight file's size with what its own header declares.
 * ModelAvailabilityCache remembers the answer for each id, so repeated lookups skip the disk.
 */
#include "Models/ModelDirectories.h"

#include "Hub/RepoID.h"
#include "Tensor/io/SafetensorsHeader.h"

#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

namespace brindle {

namespace fs = std::filesystem;

fs::path ModelDirectories::defaultModelsRoot() {
    // $HOME first, like the rest of the app (settings and history follow it through XDG); the
    // password database only when it is unset.
    std::string home;
    // An empty HOME counts as unset; taken as it is, it would give the relative path "Models".
    if (const char* h = std::getenv("HOME"); h && h[0]) home = h;
    if (home.empty())
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0]) home = pw->pw_dir;
    if (home.empty()) home = "/tmp";
    return fs::path(home) / "Models";
}

// Accepts exactly one slash: "a/b" gives modelsRoot/a/b, while "b" and "a/b/c" give nothing. The
// folder need not exist.
std::optional<fs::path> ModelDirectories::plainDirectory(const std::string& id) const {
    size_t slash = id.find('/');
    if (slash == std::string::npos || id.find('/', slash + 1) != std::string::npos) return std::nullopt;
    std::string owner = id.substr(0, slash), name = id.substr(slash + 1);
    // "." and ".." would lead out of the two-level layout, and a NUL would cut the path short once
    // it reaches the system calls as a C string.
    for (const auto& piece : {owner, name})
        if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string::npos) return std::nullopt;
    return modelsRoot / owner / name;
}

namespace {

// The hub client's own parse, then the cache's safety rule: no piece may climb out.
std::optional<std::string> cacheFolderName(const std::string& id) {
    auto repo = hub::RepoID::parse(id);
    if (!repo || !hub::isCanonicalRelativePath(repo->owner) || !hub::isCanonicalRelativePath(repo->name))
        return std::nullopt;
    return repo->cacheFolderName();
}

// The most recently modified snapshot folder under `snapshots`; ties go to the one listed first.
std::optional<fs::path> newestSnapshotIn(const fs::path& snapshots);

} // namespace

std::optional<fs::path> ModelDirectories::hubRepoDirectory(const std::string& id) const {
    auto folder = cacheFolderName(id);
    if (!folder) return std::nullopt;
    return hubCacheDirectory() / *folder;
}

std::optional<fs::path> ModelDirectories::legacyHubRepoDirectory(const std::string& id) const {
    auto folder = cacheFolderName(id);
    // When both caches are the same folder there is no separate legacy place, and
    // localMLXModelDirectory would otherwise check the same snapshot twice.
    if (!folder || hubCacheDirectory() == legacyHubCacheDirectory()) return std::nullopt;
    return legacyHubCacheDirectory() / *folder;
}

std::optional<fs::path> ModelDirectories::snapshotsDirectory(const std::string& id) const {
    auto repo = hubRepoDirectory(id);
    if (!repo) return std::nullopt;
    return *repo / "snapshots";
}

std::optional<fs::path> ModelDirectories::newestSnapshot(const std::string& id) const {
    auto snapshots = snapshotsDirectory(id);
    if (!snapshots) return std::nullopt;
    return newestSnapshotIn(*snapshots);
}

namespace {

// With times 10, 30, 30 the second folder wins, because a later one must be strictly newer. A
// folder whose time can't be read is kept only until one with a readable time turns up. A missing
// or unreadable `snapshots` gives nothing.
std::optional<fs::path> newestSnapshotIn(const fs::path& snapshots) {
    std::error_code ec;
    fs::directory_iterator it(snapshots, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    std::optional<fs::file_time_type> bestTime;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (!it->is_directory(e2) || e2) continue;
        std::error_code e3;
        auto t = fs::last_write_time(it->path(), e3);
        std::optional<fs::file_time_type> time = e3 ? std::nullopt : std::optional<fs::file_time_type>(t);
        if (!best) {
            best = it->path();
            bestTime = time;
        } else if (time && (!bestTime || *time > *bestTime)) {
            best = it->path();
            bestTime = time;
        }
    }
    return best;
}

} // namespace

fs::path ModelDirectories::partialSibling(const fs::path& directory) {
    fs::path d = directory;
    // A path with a trailing slash has no filename: "m/x/" must first become "m/x" to give
    // "m/x.partial" and not "m/x/.partial".
    if (!d.has_filename()) d = d.parent_path();
    return d.parent_path() / (d.filename().string() + ".partial");
}

// stat follows symbolic links, so a link is judged by its target and a dangling one fails.
bool ModelDirectories::isPositiveRegularFile(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

namespace {

// A small file's bytes; nothing when it cannot be read or is longer than `cap`.
std::optional<std::string> readCapped(const fs::path& file, std::size_t cap) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char buf[65536];
    // The last, shorter chunk makes read() fail but still leaves a count, so testing gcount()
    // keeps the tail of the file. The cap is checked after each chunk, so at most one buffer is
    // held beyond it.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.append(buf, static_cast<size_t>(in.gcount()));
        if (bytes.size() > cap) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The shard files an index's "weight_map" names, or nothing when the index can't be read or names
// none.
std::optional<std::set<std::string>> indexShards(const fs::path& index) {
    auto bytes = readCapped(index, 64u << 20);
    if (!bytes) return std::nullopt;
    // An index is two levels deep. Reading stops at the first level past a few: a file of nested
    // brackets would otherwise become a value tree some forty times its size.
    constexpr int maxDepth = 8;
    nlohmann::json json;
    try {
        // The callback throws because returning false would only drop the value and go on parsing.
        // The root has depth 0, so eight levels pass and the ninth ends the parse in the catch
        // below.
        json = nlohmann::json::parse(*bytes, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
                depth >= maxDepth)
                throw std::length_error("nested too deeply");
            return true;
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!json.is_object() || !json.contains("weight_map") || !json["weight_map"].is_object())
        return std::nullopt;
    // Many tensors usually share a shard; the set reduces them to distinct file names, in sorted
    // order.
    std::set<std::string> shards;
    for (const auto& [name, file] : json["weight_map"].items()) {
        // One entry that isn't a string rejects the whole index, since the shard list could no
        // longer be taken as complete.
        if (!file.is_string()) return std::nullopt;
        shards.insert(file.get<std::string>());
    }
    if (shards.empty()) return std::nullopt;
    return shards;
}

// The suffix is 12 characters long, and the strict comparison refuses a file called just
// ".safetensors". Case matters.
bool isSafetensorsName(const std::string& name) {
    return name.size() > 12 && name.compare(name.size() - 12, 12, ".safetensors") == 0;
}

} // namespace

std::optional<std::string> ModelDirectories::readConfig(const fs::path& directory) {
    return readCapped(directory / "config.json", 4u << 20);
}

// Requires config.json, no ".partial" sibling, and weights. With an index, each shard it names
// must pass the predicate; without one, a single passing .safetensors file is enough. The
// predicate replaces only the test of weight files.
bool ModelDirectories::directoryHasWeights(const fs::path& directory, const std::function<bool(const fs::path&)>& predicate) {
    auto positive = predicate ? predicate : isPositiveRegularFile;
    std::error_code ec;
    if (!fs::exists(directory / "config.json", ec)) return false;
    // symlink_status doesn't follow links, so even a dangling ".partial" link marks the directory
    // as incomplete.
    if (fs::exists(fs::symlink_status(partialSibling(directory), ec))) return false;
    const fs::path index = directory / "model.safetensors.index.json";
    if (!fs::exists(index, ec)) {
        fs::directory_iterator it(directory, ec);
        if (ec) return false;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return false;
            std::string name = it->path().filename().string();
            if (isSafetensorsName(name) && positive(it->path()))
                return true;
        }
        return false;
    }
    const auto shards = indexShards(index);
    // An index that exists but can't be used means no; there is no falling back to loose files,
    // which could be just part of the set.
    if (!shards) return false;
    for (const auto& shard : *shards) {
        // A shard name from the index must stay inside the directory.
        if (!hub::isCanonicalRelativePath(shard)) return false;
        if (!positive(directory / shard)) return false;
    }
    return true;
}

// Returns the first file found too short, with its actual and expected sizes; an expected size of
// 0 means the header itself is cut off, so the full length is unknown. Files that are missing or
// whose header can't be parsed are passed over, so an empty result doesn't prove the weights
// complete.
std::optional<ModelDirectories::ShortWeightFile> ModelDirectories::shortWeightFile(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code ec;
    if (auto shards = indexShards(directory / "model.safetensors.index.json")) {
        for (const auto& shard : *shards)
            if (hub::isCanonicalRelativePath(shard)) names.push_back(shard);
    } else {
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
            if (isSafetensorsName(it->path().filename().string())) names.push_back(it->path().filename().string());
        // Directory order is unspecified; sorting makes the reported file the same on each run.
        std::sort(names.begin(), names.end());
    }
    for (const auto& name : names) {
        const auto file = directory / name;
        const auto size = fs::file_size(file, ec);
        if (ec) continue;
        std::ifstream in(file, std::ios::binary);
        unsigned char prefix[8] = {};
        if (!in.read(reinterpret_cast<char*>(prefix), 8)) {
            if (size > 0) return ShortWeightFile{name, size, 0};
            continue; // an empty file is refused elsewhere
        }
        std::uint64_t length = 0;
        // The length is little-endian, so the highest byte goes in first: bytes 10 02 followed by
        // six zeros give 0x0210, or 528.
        for (int i = 7; i >= 0; --i) length = length << 8 | prefix[i];
        if (length > tensor::maxSafetensorsHeaderLength) continue; // not a header at all
        // Eight bytes were just read, so the subtraction doesn't wrap. A length of 528 in a
        // 400-byte file exceeds the 392 bytes left.
        if (length > size - 8) return ShortWeightFile{name, size, 0};
        std::string json(static_cast<std::size_t>(length), '\0');
        if (!in.read(json.data(), std::streamsize(length))) continue;
        try {
            // Parsed as if the file were as long as it needs to be; the spans then say how long.
            const auto header = tensor::detail::parseSafetensorsHeaderJson(json.data(), length, UINT64_MAX, name);
            std::uint64_t expected = header.dataOffset;
            // Entries needn't be in file order, so the furthest end counts. With dataOffset 536
            // and ends 1536 and 1036, 1536 bytes are expected, and a 1200-byte file is short.
            for (const auto& entry : header.entries) expected = std::max(expected, entry.end);
            if (size < expected) return ShortWeightFile{name, size, expected};
        } catch (const std::exception&) {
            continue;
        }
    }
    return std::nullopt;
}

// An incomplete candidate falls through to the next place. Only the newest snapshot of each cache
// is tried, even if an older one is complete.
std::optional<fs::path> ModelDirectories::localMLXModelDirectory(const std::string& id) const {
    if (auto plain = plainDirectory(id); plain && directoryHasWeights(*plain)) return plain;
    if (auto snapshot = newestSnapshot(id); snapshot && directoryHasWeights(*snapshot)) return snapshot;
    if (auto legacy = legacyHubRepoDirectory(id))
        if (auto snapshot = newestSnapshotIn(*legacy / "snapshots"); snapshot && directoryHasWeights(*snapshot))
            return snapshot;
    return std::nullopt;
}

// Misses are stored too: an id found absent keeps that answer while its entry remains, even if the
// model arrives later. Testing the iterator, not the value, tells a remembered miss from an id not
// yet probed.
std::optional<fs::path> ModelAvailabilityCache::directory(const std::string& id) {
    if (auto it = cachedDirectories_.find(id); it != cachedDirectories_.end()) return it->second;
    auto found = probe_(id);
    cachedDirectories_[id] = found;
    return found;
}

} // namespace brindle
