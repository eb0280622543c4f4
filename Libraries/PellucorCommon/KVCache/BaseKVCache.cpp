/*
 * Supplies the fallback behaviour a cache class inherits until it overrides it, plus the helpers
 * that check texts and arrays read from a saved prompt cache. Misuse of a cache object ends in the
 * fatal macro, while bad file contents throw KVCacheError, so a caller can catch the latter. The
 * integer helpers build on one strict parser that reports failure as an empty optional.
 */
#include "PellucorCommon/KVCache/BaseKVCache.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCacheFatal.h"

#include <cerrno>
#include <cstdlib>

namespace pellucor {

KeyValues BaseKVCache::update(const tensor::Array&, const tensor::Array&) {
    PELLUCOR_KV_FATAL("update(keys:values:) must be implemented by subclass");
}

// An empty list is accepted, so a stateless cache can be given back its own state.
void BaseKVCache::setState(const std::vector<tensor::Array>& state) {
    if (!state.empty()) PELLUCOR_KV_FATAL("This cache has no state but a state was set.");
}

void BaseKVCache::setMetaState(const std::vector<std::string>& metaState) {
    if (metaState.size() != 1 || !metaState[0].empty())
        PELLUCOR_KV_FATAL("This cache has no meta_state but a meta_state was set.");
}

// Reads the position through the virtual offset(), so a subclass that overrides it also changes
// this mask.
MaskMode BaseKVCache::makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) const {
    return causalMaskMode(n, offset(), windowSize, returnArray);
}

KVCachePtr BaseKVCache::copy() const { PELLUCOR_KV_FATAL("copy() must be implemented by subclass"); }

KVCachePtr BaseKVCache::restoreUnsupported(const std::string& typeName) {
    throw KVCacheError(typeName + " cannot be restored from a prompt cache file");
}

// One cache that refuses makes the whole set untrimmable; an empty set counts as trimmable.
bool canTrimPromptCache(const std::vector<KVCachePtr>& cache) {
    for (const auto& c : cache)
        if (!c->isTrimmable()) return false;
    return true;
}

// The whole text must be an optional sign and digits: "+7" and "007" parse, while "", "-", " 7"
// and "7x" give nullopt.
std::optional<int64_t> parseDecimalInteger(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char ch = text[i];
        if (ch < '0' || ch > '9') return std::nullopt;
        int digit = ch - '0';
        // Tests before multiplying, since signed overflow is undefined. With value at
        // -922337203685477580, digit 8 still fits and gives INT64_MIN, but digit 9 is refused.
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so this text is one too large without its minus
        // sign.
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

int64_t promptCacheInteger(const std::string& value, const std::string& className) {
    auto parsed = parseDecimalInteger(value);
    if (!parsed)
        throw KVCacheError("Corrupt prompt cache: " + className + " metadata must contain integers.");
    return *parsed;
}

void requirePromptCacheFloatingArrays(const std::vector<tensor::Array>& arrays, const std::string& className) {
    for (const auto& a : arrays)
        if (!tensor::isFloating(a.dtype()))
            throw KVCacheError("Corrupt prompt cache: " + className + " keys and values must be floating point.");
}

std::vector<int64_t> promptCacheIntegers(const std::vector<std::string>& values,
                                         const std::string& className) {
    std::vector<int64_t> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(promptCacheInteger(v, className));
    return out;
}

} // namespace pellucor
