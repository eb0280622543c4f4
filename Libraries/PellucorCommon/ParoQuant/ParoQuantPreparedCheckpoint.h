#pragma once
// The converted tensors of a rotation-quantized checkpoint, kept as one safetensors file
// ("prepared_checkpoint.safetensors") inside the model directory with a manifest of the source
// files it was made from (names, sizes, modification times). A later load whose sources are
// unchanged reads that file instead of converting again; a stale or unreadable file is deleted.
#include "Tensor/nn/Module.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace pellucor {

namespace ParoQuantPreparedCheckpoint {

inline constexpr const char* fileName = "prepared_checkpoint.safetensors";
inline constexpr const char* temporaryFileName = "prepared_checkpoint.incomplete.safetensors";
inline constexpr const char* manifestKey = "paroquant.prepared_checkpoint.manifest";

struct Source {
    std::string name;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Source&) const = default;
};

struct Manifest {
    int64_t formatVersion = 1;
    std::vector<Source> sources;
    bool operator==(const Manifest&) const = default;
    std::string toJson() const;
    /// Absent when the text is not a manifest.
    static std::optional<Manifest> fromJson(const std::string& text);
};

/// File names never counted as sources.
bool isExcludedFileName(const std::string& name);
/// The directory's safetensors files (not hidden, not excluded), sorted by name.
std::vector<std::filesystem::path> sourceURLs(const std::filesystem::path& directory);
/// The manifest of the current sources plus "config.json"; throws when a file cannot be read.
Manifest currentManifest(const std::filesystem::path& directory);
/// The prepared tensors when the file exists and matches `manifest`; a stale or unreadable file
/// is deleted. Never throws.
std::optional<tensor::nn::ArrayMap> load(const std::filesystem::path& directory, const Manifest& manifest);
/// Writes the tensors (through a temporary file, then an atomic rename). Never throws; skipped
/// when the volume has less than twice the estimated size free. `freeSpace` replaces the
/// file-system query (for tests).
void write(const tensor::nn::ArrayMap& weights, const Manifest& manifest, const std::filesystem::path& directory,
           std::optional<std::function<std::optional<int64_t>()>> freeSpace = std::nullopt);

} // namespace ParoQuantPreparedCheckpoint

/// The "paroquant" log: information and warning lines (standard error by default).
enum class ParoQuantLogLevel { info, warning };
void paroQuantLog(ParoQuantLogLevel level, const std::string& message);
void setParoQuantLogSink(std::function<void(ParoQuantLogLevel, const std::string&)> sink);

} // namespace pellucor
