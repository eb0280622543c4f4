#pragma once

// Whether a directory holds a complete, verified install of one streamed mixture-of-experts
// variant, and when not, the one sentence the user sees. Reads only "manifest.json" and
// "verified-install.json" (under 4 MiB each) and hashes the manifest; writes nothing.

#include "Models/StreamedMoEInstall.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

struct StreamedInstallValidation {
    static constexpr std::uint64_t maxMetadataBytes = 4194304;

    // Nothing when the directory passes, else the first failure's message.
    static std::optional<std::string> validationError(const std::filesystem::path& directory,
                                                      const StreamedMoEVariant& variant);
    // The paths, in order, of which nothing exists below the directory.
    static std::vector<std::string> missingRelativePaths(const std::vector<std::string>& paths,
                                                         const std::filesystem::path& directory);
};

} // namespace brindle
