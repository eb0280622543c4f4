/*
 * Edits an "lfm2" model directory in place so that its tensor names and configuration have the
 * expected form. normalizeIfNeeded reads the configuration first and returns early for other model
 * types, then goes through the shards, and opens the index only if a shard changed. Each rewrite
 * takes the same path: a bounded parse, a change in memory, a backup of the old bytes, then
 * writeAt. The backup has to come before the write, because writeAt overwrites the bytes where
 * they lie.
 */
#include "Models/ModelWeightNormalizer.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace brindle {

namespace fs = std::filesystem;
using json = nlohmann::json;  // keys iterate sorted, and dump() writes them sorted

namespace {

// The final dot is part of the prefix, so a key such as "language_model_x" is not matched.
const std::string kPrefix = "language_model.";

// Deeper than any configuration, header or index a model carries. What is read here is written
// back, and the JSON writer recurses once per level: a file nested a million levels deep would
// take it past the stack.
constexpr int kMaxDepth = 256;

// A type of its own, so that callers can turn excess nesting into their own message while ordinary
// syntax errors pass through unchanged.
struct TooDeep : std::runtime_error {
    TooDeep() : std::runtime_error("the JSON is nested too deeply") {}
};

// Parses like json::parse, refusing more than kMaxDepth levels of nesting.
json parseBounded(const std::string& text) {
    // The callback gets the number of containers already open: the outermost object arrives with
    // depth 0, the 256th level with 255, and a 257th with 256, which throws before it is built.
    return json::parse(text, [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth >= kMaxDepth)
            throw TooDeep();
        return true;
    });
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// Returns nothing both when the file can't be opened and when it holds more than `cap` bytes;
// exactly `cap` bytes still pass.
std::optional<std::string> readWhole(const fs::path& p, size_t cap) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s;
    char buf[65536];
    // The last, partial read sets the fail state but still delivers bytes, hence the gcount test.
    // A file of 70000 bytes gives 65536, then 4464 from a failed read, then 0, which ends the
    // loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        s.append(buf, static_cast<size_t>(in.gcount()));
        if (s.size() > cap) return std::nullopt;
    }
    return s;
}

// Writes `bytes` at `offset` of an existing file, optionally cutting it to `offset + size`, then
// flushes to storage.
void writeAt(const fs::path& p, const std::string& bytes, off_t offset, bool truncate) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throwErrno("open", p);
    size_t done = 0;
    while (done < bytes.size()) {
        // pwrite may store fewer bytes than asked, so both the source pointer and the file offset
        // move on by `done`.
        ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, so the write's own error is kept across it for throwErrno.
            int e = errno;
            ::close(fd);
            errno = e;
            throwErrno("write", p);
        }
        done += static_cast<size_t>(w);
    }
    // Cutting comes after the write, so a shorter text leaves no tail of the old one behind.
    if (truncate && ::ftruncate(fd, offset + static_cast<off_t>(bytes.size())) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        throwErrno("truncate", p);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        throwErrno("fsync", p);
    }
    if (::close(fd) != 0) throwErrno("close", p);
}

// Copies the bytes as they were before the first change into the backup folder. Later calls keep
// that copy, so it is never replaced by content that was already rewritten.
void preserveOriginal(const std::string& bytes, const std::string& name, const fs::path& directory) {
    fs::path folder = directory / ModelWeightNormalizer::backupFolderName;
    fs::create_directories(folder);
    fs::path target = folder / name;
    // symlink_status does not follow links, so even a dangling link under this name counts as an
    // existing backup.
    if (fs::exists(fs::symlink_status(target))) return;  // the first backup stays
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throwErrno("create backup", target);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            errno = e;
            throwErrno("write backup", target);
        }
        done += static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throwErrno("write backup", target);
}

// Takes the prefix off every key; true when anything changed.
bool normalizeKeys(json& object) {
    // The names are collected first because the loop below inserts into and erases from the
    // object, which would disturb a running iteration.
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    bool changed = false;
    for (const auto& key : keys) {
        if (key.rfind(kPrefix, 0) != 0) continue;
        std::string renamed = key.substr(kPrefix.size());
        // Two tensors must not end up under one name. The throw leaves the file as it was, since
        // callers write only after this function returns.
        if (object.contains(renamed)) throw WeightNormalizationError::keyCollision(renamed);
        object[renamed] = std::move(object[key]);
        object.erase(key);
        changed = true;
    }
    return changed;
}

// Rewrites the header of one shard and returns whether it did. A safetensors file starts with an
// 8-byte length n, then n bytes of JSON, then the tensor data, so n itself must not change.
bool normalizeSafetensorsFile(const fs::path& file) {
    const std::string name = file.filename().string();
    std::ifstream in(file, std::ios::binary);
    if (!in) throwErrno("open", file);
    unsigned char lengthBytes[8];
    in.read(reinterpret_cast<char*>(lengthBytes), 8);
    if (in.gcount() < 8) throw WeightNormalizationError::malformedHeader(name);
    std::uint64_t n = 0;
    // The length is little-endian, so the highest byte goes in first: 10 02 00 00 00 00 00 00
    // gives 0x210, or 528.
    for (int i = 7; i >= 0; --i) n = (n << 8) | lengthBytes[i];
    // Checked before the allocation below, so a damaged length can't ask for more than
    // maxHeaderBytes.
    if (n == 0 || n > ModelWeightNormalizer::maxHeaderBytes) throw WeightNormalizationError::malformedHeader(name);
    std::string header(static_cast<size_t>(n), '\0');
    in.read(header.data(), static_cast<std::streamsize>(n));
    // A file that ends inside its header is left untouched and counts as unchanged.
    if (static_cast<std::uint64_t>(in.gcount()) < n) return false;
    in.close();
    json object;
    try {
        object = parseBounded(header);
    } catch (const TooDeep&) {
        throw WeightNormalizationError::malformedHeader(name);
    }
    if (!object.is_object()) throw WeightNormalizationError::malformedHeader(name);
    if (!normalizeKeys(object)) return false;
    std::string rewritten = object.dump(-1, ' ', false, json::error_handler_t::strict);
    if (rewritten.size() > n) throw WeightNormalizationError::enlargedHeader(name);
    // The backup holds the length bytes as well as the header, so it is an exact copy of the
    // file's first n + 8 bytes.
    preserveOriginal(std::string(reinterpret_cast<char*>(lengthBytes), 8) + header, name + ".header", file.parent_path());
    // With n = 1000 and 940 bytes of new JSON, 60 spaces follow and the tensor data still begins
    // at byte 1008.
    rewritten.append(static_cast<size_t>(n) - rewritten.size(), ' ');
    writeAt(file, rewritten, 8, false);
    return true;
}

// Renames the keys of "weight_map" to agree with the shard headers. An index that is absent, or
// has no such object, is left alone.
void normalizeIndexIfPresent(const fs::path& directory) {
    const fs::path index = directory / "model.safetensors.index.json";
    if (!fs::exists(index)) return;
    auto bytes = readWhole(index, 64u << 20);
    if (!bytes) throwErrno("read", index);
    json object;
    try {
        object = parseBounded(*bytes);
    } catch (const TooDeep&) {
        throw std::runtime_error("Couldn't read model.safetensors.index.json: it is nested too deeply.");
    }
    if (!object.is_object() || !object.contains("weight_map") || !object["weight_map"].is_object()) return;
    if (!normalizeKeys(object["weight_map"])) return;
    std::string rewritten = object.dump();
    if (rewritten.size() > bytes->size()) throw WeightNormalizationError::enlargedHeader("model.safetensors.index.json");
    preserveOriginal(*bytes, "model.safetensors.index.json", directory);
    // Whitespace after the closing brace is valid JSON, so the file can keep its length without
    // being cut.
    rewritten.append(bytes->size() - rewritten.size(), ' ');
    writeAt(index, rewritten, 0, false);
}

} // namespace

void ModelWeightNormalizer::normalizeIfNeeded(const fs::path& directory) {
    auto configBytes = readWhole(directory / "config.json", 4u << 20);
    if (!configBytes) return;
    json config;
    try {
        config = parseBounded(*configBytes);
    } catch (const std::exception&) {
        return;  // not JSON, or nested too deeply to be a configuration: nothing to do
    }
    if (!config.is_object()) return;
    if (!config.contains("model_type") || !config["model_type"].is_string()) return;
    std::string type = config["model_type"].get<std::string>();
    // Lower-cased for the comparison only, so "LFM2" matches too; the configuration keeps its
    // spelling.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (type != "lfm2") return;

    // Once the key has been added this test fails, so a second run does not write the
    // configuration again.
    if (!config.contains("block_ff_dim") && config.contains("intermediate_size") && config["intermediate_size"].is_number()) {
        config["block_ff_dim"] = config["intermediate_size"];
        std::string rewritten = config.dump();
        preserveOriginal(*configBytes, "config.json", directory);
        // The added key can make the text longer and compact output can make it shorter, so this
        // file is cut to its new size instead of being padded.
        writeAt(directory / "config.json", rewritten, 0, true);
    }

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the order of rewrites, and which shard fails
    // first, repeatable.
    std::sort(files.begin(), files.end());
    bool changed = false;
    // The call stands left of ||, otherwise the first changed shard would stop the rest from being
    // processed.
    for (const auto& f : files) changed = normalizeSafetensorsFile(f) || changed;
    if (changed) normalizeIndexIfPresent(directory);
}

} // namespace brindle
