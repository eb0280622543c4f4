#pragma once

// The fixed tables of SSD-streamed models: the six streamed mixture-of-experts variants that the
// repacker builds into ".tarnel" directories, and the working files of one repacker output.

#include "Engine/StreamedMoEArchitecture.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

// "gemma4", "qwen36", "lfm2moe", "flint".
const char* streamedMoEArchitectureText(StreamedMoEArchitecture architecture);
std::optional<StreamedMoEArchitecture> streamedMoEArchitecture(const std::string& text);

struct StreamedMoEVariant {
    std::string modelID;             // "streamed-moe/..."
    std::string sourceRepoID;        // the pinned source checkpoint
    std::string sourceRevision;      // its pinned commit (empty until pinned)
    std::string sourceIndexSHA256;   // digest of its weight index (empty until pinned)
    std::string displayName;
    std::string quantLabel;
    std::string helperModelArgument; // the repacker's --model value
    std::string managedDirectoryName;
    std::uint64_t approximateDownloadBytes = 0;
    StreamedMoEArchitecture architecture = StreamedMoEArchitecture::gemma4;
    bool operator==(const StreamedMoEVariant&) const = default;
};

struct StreamedMoEInstall {
    static const std::vector<StreamedMoEVariant>& variants();
    // "tokenizer/config.json", "tokenizer/tokenizer.json", "tokenizer/tokenizer_config.json".
    static const std::vector<std::string>& requiredTokenizerPaths();
    // Exact match on the model id.
    static const StreamedMoEVariant* variant(const std::string& streamedModelID);
    // Match on the source repository, letter case ignored.
    static const StreamedMoEVariant* variantForSource(const std::string& sourceModelID);
    static bool supportsSSDStreaming(const std::string& sourceModelID) { return variantForSource(sourceModelID); }
};

// The repacker's working files beside an output directory.
struct StreamedModelInstallPaths {
    std::filesystem::path finalDirectory;
    // "<final>.resume.json", "<final>.partial", the final directory, in that order.
    std::vector<std::filesystem::path> removableArtifacts() const;
    // "<final>.install.lock", which the repacker makes and never removes.
    std::filesystem::path lockFile() const;
    // Deletes the lock file when no install holds it (one that runs keeps it); true when it is gone.
    bool removeLockUnlessHeld() const;
    bool operator==(const StreamedModelInstallPaths&) const = default;
};

} // namespace brindle
