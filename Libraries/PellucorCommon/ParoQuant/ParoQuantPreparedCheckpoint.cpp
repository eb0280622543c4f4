/*
 * Keeps converted weights in one safetensors file beside their sources, with a manifest of source
 * names, sizes and modification times in its metadata. The loader calls currentManifest first,
 * then load, which returns the weights only if the stored manifest matches; otherwise it removes
 * the file and the caller converts again. write saves under a temporary name and renames, holding
 * a lock for the directory. Unreadable prepared files and failed saves are logged, not thrown,
 * because the sources can be converted again. Messages go through a replaceable sink guarded by
 * its own mutex.
 */
#include "PellucorCommon/ParoQuant/ParoQuantPreparedCheckpoint.h"

#include "Tensor/io/Safetensors.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>

namespace pellucor {

namespace fs = std::filesystem;

namespace {

std::mutex& logLock() {
    static std::mutex m;
    return m;
}
// Read or replace the sink only while holding logLock().
std::function<void(ParoQuantLogLevel, const std::string&)>& logSink() {
    static std::function<void(ParoQuantLogLevel, const std::string&)> sink;
    return sink;
}

/// Writers of one directory are serialised, so two loads never share the temporary file.
std::mutex& directoryLock(const fs::path& directory) {
    // mapLock covers just the lookup, so writers of different directories do not wait for each
    // other. Entries are never erased, which keeps the returned reference valid after the guard is
    // released.
    static std::mutex mapLock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> guard(mapLock);
    // Normalising gives different spellings one lock: "/m/a/../b" and "/m/b" share an entry.
    auto& slot = locks[fs::absolute(directory).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// The error_code overload reports failure without throwing, so this can run inside a catch block;
// a file that does not exist is not an error.
void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

} // namespace

// The sink is copied under the lock and called after its release, so a sink may itself log or
// install another sink without deadlocking. It can be called from several threads at once,
// including the background writer.
void paroQuantLog(ParoQuantLogLevel level, const std::string& message) {
    std::function<void(ParoQuantLogLevel, const std::string&)> sink;
    {
        std::lock_guard<std::mutex> guard(logLock());
        sink = logSink();
    }
    if (sink) return sink(level, message);
    std::fprintf(stderr, "[paroquant] %s%s\n", level == ParoQuantLogLevel::warning ? "warning: " : "", message.c_str());
}

// An empty function brings back the output to stderr.
void setParoQuantLogSink(std::function<void(ParoQuantLogLevel, const std::string&)> sink) {
    std::lock_guard<std::mutex> guard(logLock());
    logSink() = std::move(sink);
}

namespace ParoQuantPreparedCheckpoint {

std::string Manifest::toJson() const {
    nlohmann::ordered_json j;
    j["formatVersion"] = formatVersion;
    j["sources"] = nlohmann::ordered_json::array();
    for (const auto& s : sources) {
        nlohmann::ordered_json e;
        e["name"] = s.name;
        e["size"] = s.size;
        e["mtimeNs"] = s.mtimeNs;
        j["sources"].push_back(e);
    }
    return j.dump();
}

// One missing or mistyped field rejects the whole manifest, which load then treats as stale. The
// version is only read here; load compares it.
std::optional<Manifest> Manifest::fromJson(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto version = j.find("formatVersion");
    auto sources = j.find("sources");
    if (version == j.end() || !version->is_number_integer() || sources == j.end() || !sources->is_array())
        return std::nullopt;
    Manifest m;
    m.formatVersion = version->get<int64_t>();
    for (const auto& e : *sources) {
        if (!e.is_object()) return std::nullopt;
        auto name = e.find("name"), size = e.find("size"), mtime = e.find("mtimeNs");
        if (name == e.end() || !name->is_string() || size == e.end() || !size->is_number_integer() ||
            mtime == e.end() || !mtime->is_number_integer())
            return std::nullopt;
        m.sources.push_back({name->get<std::string>(), size->get<int64_t>(), mtime->get<int64_t>()});
    }
    return m;
}

// Keeps the prepared file out of its own sources. If it were counted, writing it would change the
// manifest and the next load would find it stale.
bool isExcludedFileName(const std::string& name) {
    return name == fileName || name == temporaryFileName || name == "prerotated_cache.safetensors";
}

std::vector<fs::path> sourceURLs(const fs::path& directory) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        if (entry.path().extension() != ".safetensors" || isExcludedFileName(name)) continue;
        out.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting fixes the order in which the loader merges
    // files.
    std::sort(out.begin(), out.end());
    return out;
}

Manifest currentManifest(const fs::path& directory) {
    auto urls = sourceURLs(directory);
    // config.json counts as a source, so editing the settings also invalidates the prepared file.
    urls.push_back(directory / "config.json");
    Manifest m;
    for (const auto& url : urls) {
        struct stat st {};
        if (::stat(url.c_str(), &st) != 0)
            throw fs::filesystem_error("cannot read the attributes of", url,
                                       std::error_code(errno, std::generic_category()));
        Source s;
        s.name = url.filename().string();
        s.size = int64_t(st.st_size);
        // Nanoseconds since 1970, clamped to the signed 64-bit range.
        const __int128 ns = __int128(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        // The product is formed in 128 bits so that it cannot overflow first: 10,000,000,000
        // seconds gives 10^19 ns, above the 64-bit maximum of about 9.22 × 10^18, and is clamped
        // to that maximum.
        s.mtimeNs = int64_t(std::clamp<__int128>(ns, std::numeric_limits<int64_t>::min(),
                                                 std::numeric_limits<int64_t>::max()));
        m.sources.push_back(s);
    }
    // load compares the lists element by element, so order matters: config.json, appended last,
    // moves ahead of model.safetensors.
    std::stable_sort(m.sources.begin(), m.sources.end(), [](const Source& a, const Source& b) { return a.name < b.name; });
    return m;
}

std::optional<tensor::nn::ArrayMap> load(const fs::path& directory, const Manifest& manifest) {
    const fs::path file = directory / fileName;
    std::error_code ec;
    // An error while checking counts as no file.
    if (!fs::exists(file, ec)) return std::nullopt;
    tensor::SafetensorsContents contents;
    try {
        contents = tensor::loadSafetensors(file.string());
    } catch (const std::exception& e) {
        paroQuantLog(ParoQuantLogLevel::warning,
                     std::string("Prepared Checkpoint unreadable (") + e.what() + ") — re-converting");
        removeQuietly(file);
        return std::nullopt;
    }
    auto text = contents.metadata.find(manifestKey);
    if (text != contents.metadata.end()) {
        auto stored = Manifest::fromJson(text->second);
        // Both the version and every source entry must match; one changed size or time is enough
        // to convert again.
        if (stored && stored->formatVersion == manifest.formatVersion && stored->sources == manifest.sources)
            return std::move(contents.arrays);
    }
    paroQuantLog(ParoQuantLogLevel::info, "Prepared Checkpoint is stale — re-converting");
    removeQuietly(file);
    return std::nullopt;
}

// Without freeSpace the file system is asked. A callback that returns an empty value means the
// space is unknown, and the check is skipped.
void write(const tensor::nn::ArrayMap& weights, const Manifest& manifest, const fs::path& directory,
           std::optional<std::function<std::optional<int64_t>()>> freeSpace) {
    std::lock_guard<std::mutex> guard(directoryLock(directory));
    const auto start = std::chrono::steady_clock::now();
    int64_t estimate = 0;
    for (const auto& [name, a] : weights) estimate += int64_t(a.nbytes());
    std::optional<int64_t> free;
    if (freeSpace) {
        free = (*freeSpace)();
    } else {
        std::error_code ec;
        auto info = fs::space(directory, ec);
        // Both -1 and 0 are taken as unknown, and larger values are capped before the cast to a
        // signed type.
        if (!ec && info.available != static_cast<std::uintmax_t>(-1) && info.available >= 1)
            free = int64_t(std::min<std::uintmax_t>(info.available, std::numeric_limits<int64_t>::max()));
    }
    // Halving the free space avoids overflow from doubling the estimate. With an estimate of 6
    // bytes, 11 free gives 5 and skips the write, while 12 gives 6 and goes ahead.
    if (free && *free / 2 < estimate) {
        paroQuantLog(ParoQuantLogLevel::info, "Prepared Checkpoint write skipped — free space " + std::to_string(*free) +
                                                  "B < 2× estimated " + std::to_string(estimate) + "B");
        return;
    }
    // In the same directory as the final file, so the rename stays within one file system.
    const fs::path temporary = directory / temporaryFileName;
    try {
        const std::string text = manifest.toJson();
        // Clears what an interrupted earlier write may have left.
        removeQuietly(temporary);
        tensor::saveSafetensors(temporary.string(), weights, {{manifestKey, text}});
        fs::rename(temporary, directory / fileName);  // replaces an older file atomically
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
        paroQuantLog(ParoQuantLogLevel::info,
                     "Prepared Checkpoint written: " + std::to_string(estimate) + "B in " + buffer + "s");
    } catch (const std::exception& e) {
        paroQuantLog(ParoQuantLogLevel::warning,
                     std::string("Prepared Checkpoint write failed (") + e.what() + ") — next load converts again");
        // Only the temporary file is removed; a prepared file already in place stays.
        removeQuietly(temporary);
    }
}

} // namespace ParoQuantPreparedCheckpoint

} // namespace pellucor
