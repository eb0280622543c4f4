#pragma once
// The per-layer cache interface every attention or state layer works through. Keys and values
// are [B, Hkv, S, D] arrays with positions on axis 2; caches grow, cut and concatenate along
// axis 2 only. Caches are shared objects (std::shared_ptr); copy() is the only way to get an
// independent one. They are not locked: one model step uses a cache at a time.
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "Tensor/Array.h"
#include "Tensor/Fast.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace pellucor {

/// The scaled-dot-product mask mode: none, causal, one explicit array or a list of arrays.
/// Boolean mask arrays are true where a query may see a key.
using MaskMode = tensor::fast::AttentionMask;

/// Where rotary position embedding starts for the new positions: one offset for every row, or
/// one per batch row.
struct RoPEOffset {
    std::variant<int64_t, tensor::Array> value;
    static RoPEOffset scalar(int64_t offset) { return {offset}; }
    static RoPEOffset batch(tensor::Array offsets) { return {std::move(offsets)}; }
    bool isScalar() const { return std::holds_alternative<int64_t>(value); }
};

using KeyValues = std::pair<tensor::Array, tensor::Array>;

class KVCache;
using KVCachePtr = std::shared_ptr<KVCache>;

/// How a cache class rebuilds itself from a prompt-cache file, and which class that is.
struct KVCacheRestorer {
    std::type_index owner = typeid(void);
    KVCachePtr (*restore)(const std::vector<tensor::Array>&, const std::vector<std::string>&) = nullptr;

    /// The restorer of class T (which provides restore(state, metaState)).
    template <typename T> static KVCacheRestorer of() {
        return {typeid(T), [](const std::vector<tensor::Array>& s, const std::vector<std::string>& m) -> KVCachePtr {
                    return T::restore(s, m);
                }};
    }
};

class KVCache : public std::enable_shared_from_this<KVCache> {
public:
    virtual ~KVCache() = default;

    /// Positions taken in since the cache was made: the absolute position of the next token.
    virtual int64_t offset() const = 0;
    virtual RoPEOffset ropeOffset() const { return RoPEOffset::scalar(offset()); }
    virtual std::optional<int64_t> maxSize() const = 0;
    virtual int64_t evictedTokenCount() const { return 0; }

    /// The arrays the cache currently holds (what evaluating the cache must compute).
    virtual std::vector<tensor::Array> innerState() const = 0;

    /// Appends keys [B, Hkv, L, Dk] and values [B, Hkv, L, Dv]; returns what attention runs over.
    virtual KeyValues update(const tensor::Array& keys, const tensor::Array& values) = 0;

    /// The arrays a prompt-cache file stores for this cache, and the texts that go with them.
    virtual std::vector<tensor::Array> state() const = 0;
    virtual void setState(const std::vector<tensor::Array>& state) = 0;
    virtual std::vector<std::string> metaState() const = 0;
    virtual void setMetaState(const std::vector<std::string>& metaState) = 0;

    /// The keys and values valid right now, without appending.
    virtual std::optional<KeyValues> currentKeyValues() const { return std::nullopt; }

    /// The class name written into prompt-cache files (absent: the cache cannot be saved).
    virtual std::optional<std::string> serializedClassName() const { return std::nullopt; }
    /// The plain name of the concrete class, for messages.
    virtual std::string typeName() const = 0;
    /// How this class rebuilds itself (`return KVCacheRestorer::of<MyCache>();`). A class that
    /// gives it can be saved before it is registered and still be restored by name in this
    /// process; an inherited restorer belongs to the base, so it is not used for the subclass.
    virtual KVCacheRestorer restorer() const { return {}; }

    virtual bool isTrimmable() const = 0;
    virtual int64_t maxTrimCount() const { return isTrimmable() ? offset() : 0; }
    virtual bool isTrimmable(int64_t after) const {
        (void)after;
        return isTrimmable();
    }
    /// Removes up to n of the newest positions; returns how many were removed.
    virtual int64_t trim(int64_t n) = 0;

    virtual MaskMode makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) const = 0;

    virtual KVCachePtr copy() const = 0;

    virtual void prepare(const std::optional<std::vector<int64_t>>& lengths) { (void)lengths; }
    virtual void prepare(const std::optional<tensor::Array>& lengths) { (void)lengths; }
    virtual void finalize() {}
};

/// Marker for caches the tree walks and the configuration conversions pass over.
class AuxiliaryKVCache {
public:
    virtual ~AuxiliaryKVCache() = default;
};

/// Runs body between prepare(lengths) and finalize() on every cache (finalize also on failure).
template <typename Body>
auto withPreparedCache(const std::vector<KVCachePtr>& cache,
                       const std::optional<std::vector<int64_t>>& lengths, Body&& body)
    -> decltype(body()) {
    if (!lengths || cache.empty()) return body();
    for (const auto& c : cache) c->prepare(lengths);
    struct Finalizer {
        const std::vector<KVCachePtr>& caches;
        ~Finalizer() {
            for (const auto& c : caches) c->finalize();
        }
    } finalizer{cache};
    return body();
}

/// True when every cache is trimmable (true for an empty list).
bool canTrimPromptCache(const std::vector<KVCachePtr>& cache);

/// Parses prompt-cache metadata integers: base-10, optional leading sign, signed 64-bit range.
/// Fails with "Corrupt prompt cache: <className> metadata must contain integers.".
std::vector<int64_t> promptCacheIntegers(const std::vector<std::string>& values,
                                         const std::string& className);
int64_t promptCacheInteger(const std::string& value, const std::string& className);
/// Keys and values read from a prompt-cache file must be floating point: an integer or Boolean
/// array would take the model's keys by conversion and attention would run on garbage. Fails
/// with "Corrupt prompt cache: <className> keys and values must be floating point.".
void requirePromptCacheFloatingArrays(const std::vector<tensor::Array>& arrays, const std::string& className);
/// The same rule without an error: absent when the text is not such an integer.
std::optional<int64_t> parseDecimalInteger(const std::string& text);

/// The array's size along axis 2 (positions).
inline int64_t positions(const tensor::Array& a) { return a.shape(2); }

} // namespace pellucor
