/*
 * Keeps the two stored settings within their lists of allowed values. The constructor does the
 * checking, current() sends what is stored through it, and normalise() writes the checked values
 * back.
 */
#include "Engine/StreamedMoERuntimeSettings.h"

namespace brindle {

StreamedMoERuntimeSettings::StreamedMoERuntimeSettings(std::int64_t context, std::int64_t slots) {
    // Values are matched, not rounded: 12000 becomes 4096, not the nearer 8192 or 16384.
    contextTokens = (context == 4096 || context == 8192 || context == 16384 || context == 32768) ? context : 4096;
    expertCacheSlots = (slots == 8 || slots == 16 || slots == 24 || slots == 32) ? slots : automaticExpertCacheSlots;
}

StreamedMoERuntimeSettings StreamedMoERuntimeSettings::current(const UserDefaults& defaults) {
    return StreamedMoERuntimeSettings(defaults.integer(contextTokensKey).value_or(4096),
                                      defaults.integer(expertCacheSlotsKey).value_or(automaticExpertCacheSlots));
}

bool StreamedMoERuntimeSettings::normalise(UserDefaults& defaults) {
    const auto settings = current(defaults);
    bool changed = false;
    auto write = [&](const char* key, std::int64_t value) {
        const auto stored = defaults.integer(key);
        if (stored == value) return;
        // A key that was absent is filled in but does not count as a change: a stored 5000 turns
        // into 4096 and gives true, a missing value turns into 4096 and gives false.
        changed |= stored.has_value();
        defaults.setValue(key, value);
    };
    write(contextTokensKey, settings.contextTokens);
    write(expertCacheSlotsKey, settings.expertCacheSlots);
    return changed;
}

} // namespace brindle
