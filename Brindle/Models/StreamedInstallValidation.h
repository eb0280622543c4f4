#pragma once

// Whether a directory holds a complete, verified install of one streamed mixture-of-experts
// variant, and when not, the one sentence the user sees. Reads only "manifest.json" and
// "verified-install.json" (under 4 MiB each) through the streamed engine's readers and hashes the
// manifest; writes nothing.

#include "Models/StreamedMoEInstall.h"

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skerrow {
struct ArchConfig;
}

namespace brindle {

struct StreamedInstallValidation {
    static constexpr std::uint64_t maxMetadataBytes = 4194304;

    // Nothing when the directory passes, else the first failure's message.
    static std::optional<std::string> validationError(const std::filesystem::path& directory,
                                                      const StreamedMoEVariant& variant);
    // The same against a given architecture in place of the variant's baseline.
    static std::optional<std::string> validationErrorExpecting(const std::filesystem::path& directory,
                                                      const StreamedMoEVariant& variant,
                                                      const skerrow::ArchConfig& expecting);
    // The built-in architecture a variant's pack must match.
    static const skerrow::ArchConfig& baseline(StreamedMoEArchitecture architecture);
    // The paths, in order, of which nothing exists below the directory.
    static std::vector<std::string> missingRelativePaths(const std::vector<std::string>& paths,
                                                         const std::filesystem::path& directory);
};

} // namespace brindle
