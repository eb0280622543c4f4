#pragma once

// The user's settings for SSD-streamed models, each limited to its allowed values.

#include "Engine/UserDefaults.h"

#include <cstdint>

namespace brindle {

struct StreamedMoERuntimeSettings {
    static constexpr const char* contextTokensKey = "streamedModel.runtime.contextTokens";
    static constexpr const char* expertCacheSlotsKey = "streamedModel.runtime.expertCacheSlots";

    // The expert cache's "Auto" setting: sized when the model loads from the memory that is free,
    // up to every expert. A fixed count is the most it may take.
    static constexpr std::int64_t automaticExpertCacheSlots = 0;

    std::int64_t contextTokens = 4096;  // 4096, 8192, 16384 or 32768
    std::int64_t expertCacheSlots = automaticExpertCacheSlots;  // Auto, 8, 16, 24 or 32

    StreamedMoERuntimeSettings() = default;
    // Any other context becomes 4096, any other slot count Auto.
    StreamedMoERuntimeSettings(std::int64_t contextTokens, std::int64_t expertCacheSlots);

    static StreamedMoERuntimeSettings current(const UserDefaults& defaults);
    // Writes current() back under both keys. True when a stored value that current() read changed
    // (one outside the allowed list); a value that is not an integer already reads as the default,
    // so replacing it changes nothing a streamed engine would see.
    static bool normalise(UserDefaults& defaults);
    bool operator==(const StreamedMoERuntimeSettings&) const = default;
};

} // namespace brindle
