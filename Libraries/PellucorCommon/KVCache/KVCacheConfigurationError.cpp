/*
 * Builds the configuration errors, pairing a case tag with a finished message. Factories that
 * receive numbers or a name also store them beside the text, so a handler can read them without
 * parsing the message. They return the error by value, and throwing it is left to the caller.
 */
#include "PellucorCommon/KVCache/KVCacheConfigurationError.h"

namespace pellucor {

using E = KVCacheConfigurationError;
static std::string s(int64_t n) { return std::to_string(n); }

E E::invalidCapacity(int64_t n) {
    return {Case::invalidCapacity, "KV-cache capacity must be positive; received " + s(n) + ".", n};
}
// Serves two failures: Rewind::make refusing a count below 1, and Rewind::validate finding that
// window and rewind together exceed the integer range. The number is the rewind count in both, not
// the window.
E E::invalidRewindCapacity(int64_t n) {
    return {Case::invalidRewindCapacity,
            "Rewind capacity must be positive and fit alongside the attention window; received " + s(n) + ".", n};
}
// The requested capacity is stored first and the layer count second, in the order the message
// names them.
E E::incompatibleRewindCapacity(int64_t expected, int64_t count) {
    return {Case::incompatibleRewindCapacity,
            "Rewind capacity " + s(expected) + " is not realized by " + s(count) + " rotating layer(s).", expected, count};
}
E E::invalidSlidingWindow(int64_t n) {
    return {Case::invalidSlidingWindow, "Model sliding-window size must be positive; received " + s(n) + ".", n};
}
// The rejected prefix comes first and the capacity it was measured against second.
E E::invalidPreservedPrefix(int64_t n, int64_t capacity) {
    return {Case::invalidPreservedPrefix,
            "Preserved prefix " + s(n) + " must be non-negative and smaller than capacity " + s(capacity) + ".", n,
            capacity};
}
// Also raised for variance-normalised key and value widths, which accept the same list.
E E::invalidAffineBits(int64_t n) {
    return {Case::invalidAffineBits,
            "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received " + s(n) + ".", n};
}
E E::invalidGroupSize(int64_t n) {
    return {Case::invalidGroupSize, "KV-cache group size must be positive; received " + s(n) + ".", n};
}
E E::invalidTileSize(int64_t n) {
    return {Case::invalidTileSize, "Variance-normalized KV-cache tile size must be 32, 64, or 128; received " + s(n) + ".",
            n};
}
E E::invalidSinkhornIterations(int64_t n) {
    return {Case::invalidSinkhornIterations,
            "Variance-normalized Sinkhorn iterations must be positive; received " + s(n) + ".", n};
}
E E::invalidCompressionStart(int64_t n) {
    return {Case::invalidCompressionStart, "KV-cache compression start must be non-negative; received " + s(n) + ".", n};
}
// The two zeros only fill the number slots so that the scheme name reaches the text slot behind
// them.
E E::unsupportedLegacyScheme(const std::string& scheme) {
    return {Case::unsupportedLegacyScheme, "Unsupported legacy KV-cache scheme: " + scheme + ".", 0, 0, scheme};
}
E E::incompatibleCapacity(int64_t expected, int64_t count) {
    return {Case::incompatibleCapacity,
            "KV-cache capacity " + s(expected) + " is not realized by " + s(count) + " attention layer(s).", expected,
            count};
}
// The strategy name is the only detail; both number slots stay 0.
E E::noCompatibleLayers(const KVCacheStrategyIdentifier& strategy) {
    return {Case::noCompatibleLayers,
            "KV-cache strategy " + strategy.rawValue + " is not supported by any attention layer.", 0, 0,
            strategy.rawValue};
}
// The layer count takes the first number slot here, whereas incompatibleCapacity puts its count in
// the second.
E E::incompatibleLayers(const KVCacheStrategyIdentifier& strategy, int64_t count) {
    return {Case::incompatibleLayers,
            "KV-cache strategy " + strategy.rawValue + " is unsupported by " + s(count) + " attention layer(s).", count,
            0, strategy.rawValue};
}
// Concerns a combination of fields rather than one value, so it gives only the case and the
// message and leaves the other details at their defaults.
E E::conflictingLegacyConfiguration() {
    return {Case::conflictingLegacyConfiguration,
            "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both."};
}

} // namespace pellucor
