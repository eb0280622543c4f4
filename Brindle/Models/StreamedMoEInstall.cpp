/*
 * Holds the fixed tables of SSD-streamed models, the lookups over them, and the paths of the files
 * that lie beside an install. Both tables are function-local statics, built on first use and
 * unchanged afterwards, so the pointers that the lookups return stay valid while the program runs.
 * Lookups by model id are exact, while those by source repository ignore letter case; both give
 * null when nothing matches. The lock file is handled apart from the other artifacts, because an
 * install may still be holding it.
 */
#include "Models/StreamedMoEInstall.h"

#include "Models/MLXStreamedInstall.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brindle {

namespace {
// Comparing sizes first rules out a match on a mere prefix, which strncasecmp alone would accept.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}
} // namespace

const char* streamedMoEArchitectureText(StreamedMoEArchitecture a) {
    switch (a) {
    case StreamedMoEArchitecture::gemma4: return "gemma4";
    case StreamedMoEArchitecture::qwen36: return "qwen36";
    case StreamedMoEArchitecture::lfm2moe: return "lfm2moe";
    case StreamedMoEArchitecture::flint: return "flint";
    }
    // Reached only by a value outside the enumerators.
    return "gemma4";
}

// Turns text back into an architecture by trying the names above, so each spelling is written in
// one place. The match is exact: "Gemma4" gives nothing. A new enumerator must be added to this
// list as well as to the switch.
std::optional<StreamedMoEArchitecture> streamedMoEArchitecture(const std::string& text) {
    for (auto a : {StreamedMoEArchitecture::gemma4, StreamedMoEArchitecture::qwen36, StreamedMoEArchitecture::lfm2moe,
                   StreamedMoEArchitecture::flint})
        if (text == streamedMoEArchitectureText(a)) return a;
    return std::nullopt;
}

// The rows are filled by position, so the order of the fields in StreamedMoEVariant must not
// change without changing them here. Two rows may share an architecture, but model ids must
// differ, since a lookup stops at the first match.
const std::vector<StreamedMoEVariant>& StreamedMoEInstall::variants() {
    // The revisions and index digests are the repacker's pins of the same model names (both are
    // empty until the sources are pinned).
    static const std::vector<StreamedMoEVariant> rows = {
        {"streamed-moe/gemma-4-26b-a4b-it-4bit", "mlx-community/gemma-4-26b-a4b-it-4bit", "", "", "Gemma 4 26B A4B",
         "4-bit · SSD", "gemma4", "Gemma4-26B-A4B.tarnel", 14620479420ull, StreamedMoEArchitecture::gemma4},
        {"streamed-moe/gemma-4-26b-a4b-it-qat-4bit", "mlx-community/gemma-4-26B-A4B-it-qat-4bit", "", "",
         "Gemma 4 26B A4B QAT", "QAT 4-bit · SSD", "gemma4-qat", "Gemma4-26B-A4B-QAT.tarnel", 14952958284ull,
         StreamedMoEArchitecture::gemma4},
        {"streamed-moe/qwen3.6-35b-a3b-4bit", "mlx-community/Qwen3.6-35B-A3B-4bit", "", "", "Qwen3.6 35B A3B",
         "4-bit · SSD", "qwen36", "Qwen3.6-35B-A3B.tarnel", 19529025048ull, StreamedMoEArchitecture::qwen36},
        {"streamed-moe/quenby-1.5-35b-a3b-4bit", "quenby-ai/Quenby-1.5-35B-A3B-MLX-4bit", "", "", "Quenby 1.5 35B A3B",
         "4-bit · SSD", "quenby15", "Quenby-1.5-35B-A3B.tarnel", 19528808680ull, StreamedMoEArchitecture::qwen36},
        {"streamed-moe/lfm2.5-24b-a2b-4bit", "LiquidAI/LFM2.5-24B-A2B-MLX-4bit", "", "", "LFM2.5 24B A2B",
         "4-bit · SSD", "lfm25", "LFM2.5-24B-A2B.tarnel", 13585182789ull, StreamedMoEArchitecture::lfm2moe},
        {"streamed-moe/flint-40b-a2.5b-4bit", "RecursiveSI/flint-int4", "", "", "Flint 40B A2.5B", "4-bit · SSD",
         "flint", "Flint-40B-A2.5B.tarnel", 22579791728ull, StreamedMoEArchitecture::flint},
    };
    return rows;
}

const std::vector<std::string>& StreamedMoEInstall::requiredTokenizerPaths() {
    static const std::vector<std::string> paths = {"tokenizer/config.json", "tokenizer/tokenizer.json",
                                                   "tokenizer/tokenizer_config.json"};
    return paths;
}

const StreamedMoEVariant* StreamedMoEInstall::variant(const std::string& id) {
    for (const auto& v : variants())
        if (v.modelID == id) return &v;
    return nullptr;
}

// A repository typed as "liquidai/lfm2.5-24b-a2b-mlx-4bit" still finds its row.
const StreamedMoEVariant* StreamedMoEInstall::variantForSource(const std::string& id) {
    for (const auto& v : variants())
        if (equalsIgnoringCase(v.sourceRepoID, id)) return &v;
    return nullptr;
}

// The suffixes are added to the text of the path, which makes siblings of the directory, not
// entries inside it: "/m/A.tarnel" gives "/m/A.tarnel.partial". The path must therefore not end in
// a slash.
std::vector<std::filesystem::path> StreamedModelInstallPaths::removableArtifacts() const {
    std::string p = finalDirectory.string();
    return {std::filesystem::path(p + ".resume.json"), std::filesystem::path(p + ".partial"), finalDirectory};
}

std::filesystem::path StreamedModelInstallPaths::lockFile() const {
    return std::filesystem::path(finalDirectory.string() + ".install.lock");
}

bool StreamedModelInstallPaths::removeLockUnlessHeld() const {
    const auto path = lockFile();
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, so the lock is never taken
    // on the link's target.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A lock that does not exist counts as gone; failing to open it for another reason does not.
    if (fd < 0) return errno == ENOENT;
    // Taken here, the lock is nobody's: it is deleted while held, so an install that opens the
    // file after this makes a new one.
    bool removed = false;
    // LOCK_NB returns at once instead of waiting for a running install to end; in that case the
    // file stays and the result is false.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat opened {}, named {};
        // Between open and flock, another process may have deleted the file and made a new one
        // under the same name. Comparing device and inode makes sure that the name still refers to
        // the locked file, so another install's lock is not unlinked.
        removed = ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
                  opened.st_ino == named.st_ino && ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

const MLXStreamedVariant& MLXStreamedInstall::zuruvod2Mini4Bit() {
    // The lambda runs once, on first use, because the per-layer list is filled by a loop.
    static const MLXStreamedVariant row = [] {
        MLXStreamedVariant v{"mlx-streamed/dazovoz-2-mini-4bit", "mlx-community/Dazovoz-2-Mini-4bit",
                             "Dazovoz 2 Mini 4-bit", "4-bit · SSD", 17310000000ull, 128, 8, 6, 18, {}};
        // Layers 0 to 19 get 4478976 bytes and layers 20 to 23 get 8211456, which comes to
        // 122425344 over the 24 entries.
        for (int layer = 0; layer < 24; ++layer) v.expertBytesPerLayer.push_back(layer < 20 ? 4478976u : 8211456u);
        return v;
    }();
    return row;
}

const std::vector<MLXStreamedVariant>& MLXStreamedInstall::variants() {
    // The table holds a copy of the row, so its address differs from that of the row above;
    // compare rows by model id, not by pointer.
    static const std::vector<MLXStreamedVariant> rows = {zuruvod2Mini4Bit()};
    return rows;
}

const MLXStreamedVariant* MLXStreamedInstall::variant(const std::string& id) {
    for (const auto& v : variants())
        if (v.modelID == id) return &v;
    return nullptr;
}

const MLXStreamedVariant* MLXStreamedInstall::variantForSource(const std::string& id) {
    for (const auto& v : variants())
        if (equalsIgnoringCase(v.sourceModelID, id)) return &v;
    return nullptr;
}

} // namespace brindle
