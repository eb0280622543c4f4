/*
 * Carries a failed setting as data as well as text: a case tag, two integers and a string, next to
 * the message held by std::runtime_error. The constructor is private, so other code gets a new
 * error through one of the named static factories, which pairs the case with its payload and
 * description. A handler can branch on errorCase() and then read the payload accessors that matter
 * for that case. The strategy identifier is declared here because the layer errors take it as an
 * argument.
 */
#pragma once
// The one error of cache configuration, plans and their application: a case with its payload,
// whose what() is the user-readable description.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellucor {

/// The name of a storage strategy: "full-precision", "affine", "turbo-quant",
/// "variance-normalized".
struct KVCacheStrategyIdentifier {
    // Any string fits here, so an identifier is not limited to the four named below; comparison is
    // by exact text.
    std::string rawValue;
    static KVCacheStrategyIdentifier fullPrecision() { return {"full-precision"}; }
    static KVCacheStrategyIdentifier affine() { return {"affine"}; }
    static KVCacheStrategyIdentifier turboQuant() { return {"turbo-quant"}; }
    static KVCacheStrategyIdentifier varianceNormalized() { return {"variance-normalized"}; }
    const std::string& description() const { return rawValue; }
    bool operator==(const KVCacheStrategyIdentifier&) const = default;
    // Order is that of the strings, so "affine" sorts before "full-precision"; it lets the type
    // serve as a key in ordered containers.
    auto operator<=>(const KVCacheStrategyIdentifier&) const = default;
};

class KVCacheConfigurationError : public std::runtime_error {
public:
    enum class Case {
        invalidCapacity,
        invalidRewindCapacity,
        incompatibleRewindCapacity,
        invalidSlidingWindow,
        invalidPreservedPrefix,
        invalidAffineBits,
        invalidGroupSize,
        invalidTileSize,
        invalidSinkhornIterations,
        invalidCompressionStart,
        unsupportedLegacyScheme,
        incompatibleCapacity,
        noCompatibleLayers,
        incompatibleLayers,
        conflictingLegacyConfiguration,
    };

    static KVCacheConfigurationError invalidCapacity(int64_t n);
    static KVCacheConfigurationError invalidRewindCapacity(int64_t n);
    static KVCacheConfigurationError incompatibleRewindCapacity(int64_t expected, int64_t count);
    static KVCacheConfigurationError invalidSlidingWindow(int64_t n);
    static KVCacheConfigurationError invalidPreservedPrefix(int64_t n, int64_t capacity);
    static KVCacheConfigurationError invalidAffineBits(int64_t n);
    static KVCacheConfigurationError invalidGroupSize(int64_t n);
    static KVCacheConfigurationError invalidTileSize(int64_t n);
    static KVCacheConfigurationError invalidSinkhornIterations(int64_t n);
    static KVCacheConfigurationError invalidCompressionStart(int64_t n);
    static KVCacheConfigurationError unsupportedLegacyScheme(const std::string& scheme);
    static KVCacheConfigurationError incompatibleCapacity(int64_t expected, int64_t count);
    static KVCacheConfigurationError noCompatibleLayers(const KVCacheStrategyIdentifier& strategy);
    static KVCacheConfigurationError incompatibleLayers(const KVCacheStrategyIdentifier& strategy, int64_t count);
    static KVCacheConfigurationError conflictingLegacyConfiguration();

    Case errorCase() const { return case_; }
    int64_t first() const { return first_; }
    int64_t second() const { return second_; }
    const std::string& text() const { return text_; }
    // The message is left out of the comparison: two errors are equal when case and payload match,
    // whatever what() says.
    bool operator==(const KVCacheConfigurationError& o) const {
        return case_ == o.case_ && first_ == o.first_ && second_ == o.second_ && text_ == o.text_;
    }

private:
    // A payload value that is not passed stays 0 or empty, so a 0 from first() means something
    // only once errorCase() is known.
    KVCacheConfigurationError(Case c, std::string description, int64_t first = 0, int64_t second = 0,
                              std::string text = {})
        : std::runtime_error(std::move(description)), case_(c), first_(first), second_(second), text_(std::move(text)) {}
    Case case_;
    int64_t first_, second_;
    std::string text_;
};

} // namespace pellucor
