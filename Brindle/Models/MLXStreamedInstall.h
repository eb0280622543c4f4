#pragma once

// The SSD-streamed variants of library models: the in-memory engine over the ordinary snapshot
// of the source model, with its routed experts read from the disk.

#include <cstdint>
#include <string>
#include <vector>

namespace brindle {

struct MLXStreamedVariant {
    std::string modelID;
    std::string sourceModelID;
    std::string displayName;
    std::string quantLabel;
    std::uint64_t approximateDownloadBytes = 0;
    int expertCount = 0;
    int topK = 0;
    int coreStart = 0;
    int coreEnd = 0;
    std::vector<std::uint64_t> expertBytesPerLayer;
    bool operator==(const MLXStreamedVariant&) const = default;
};

struct MLXStreamedInstall {
    static const MLXStreamedVariant& zuruvod2Mini4Bit();
    static const std::vector<MLXStreamedVariant>& variants();
    // Exact match on the model id.
    static const MLXStreamedVariant* variant(const std::string& streamedModelID);
    // Match on the source model id, letter case ignored.
    static const MLXStreamedVariant* variantForSource(const std::string& sourceModelID);
    static bool supportsSSDStreaming(const std::string& sourceModelID) { return variantForSource(sourceModelID); }
};

} // namespace brindle
