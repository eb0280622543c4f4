/*
 * Maps saved class names to the functions that rebuild caches, for both saving and loading prompt
 * caches. Saving asks for a cache's name, which checks that the name belongs to its class and adds
 * an entry if there is none; loading looks the name up and runs the stored restore function. One
 * mutex guards the table and the warning sink, and it is released before outside callbacks such as
 * matches, restore and the sink are run.
 */
#include "PellucorCommon/KVCache/KVCacheTypeRegistry.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/BaseKVCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/ChunkedKVCache.h"
#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/KVCache/TurboQuantKVCache.h"
#include "PellucorCommon/KVCache/VarianceNormalizedKVCache.h"

#include <cstdio>

namespace pellucor {


KVCacheTypeRegistry::KVCacheTypeRegistry() {
    try {
        // The alias lets a file that names this class "KVCacheSimple" load through the same entry
        // as one with its serialized name.
        registerType(KVCacheType::of<KVCacheSimple>(), {"KVCacheSimple"});
        registerType(KVCacheType::of<RotatingKVCache>());
        registerType(KVCacheType::of<QuantizedKVCache>());
        registerType(KVCacheType::of<VarianceNormalizedKVCache>());
        registerType(KVCacheType::of<ChunkedKVCache>());
        registerType(KVCacheType::of<ArraysCache>());
        registerType(KVCacheType::of<MambaCache>());
        registerType(KVCacheType::of<RewindableConvolutionCache>());
        registerType(KVCacheType::of<TurboQuantKVCache>());
        registerType(KVCacheType::of<CacheList>());
    } catch (const std::exception& e) {
        PELLUCOR_KV_FATAL(std::string("Built-in cache registration failed: ") + e.what());
    }
}

// The function-local static is built once, on the first call, even when several threads arrive
// together.
KVCacheTypeRegistry& KVCacheTypeRegistry::shared() {
    static KVCacheTypeRegistry registry;
    return registry;
}

void KVCacheTypeRegistry::registerType(const KVCacheType& type, const std::vector<std::string>& aliases) {
    if (!type.serializedClassName) throw KVCacheError(type.typeName + " has no serializedClassName");
    std::lock_guard<std::mutex> guard(lock_);
    registerLocked(type, aliases);
}

// The caller must hold lock_, which is not recursive, so this must not call the public methods
// that take it. Registering the same class again under a name it already owns changes nothing.
void KVCacheTypeRegistry::registerLocked(const KVCacheType& type, const std::vector<std::string>& aliases) {
    std::vector<std::string> keys = {*type.serializedClassName};
    keys.insert(keys.end(), aliases.begin(), aliases.end());
    for (const auto& key : keys) {
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            entries_[key] = {type, false};
        } else if (it->second.placeholder && it->second.type.id == type.id) {
            // The class was saved before it registered itself; its own entry can restore it.
            it->second = {type, false};
        } else if (it->second.type.id != type.id) {
            throw KVCacheError("Cache class name " + key + " is already registered to " + it->second.type.typeName);
        }
    }
}

// Returns a copy, so the caller can go on using it after the lock is released, even if the entry
// is replaced meanwhile.
std::optional<KVCacheType> KVCacheTypeRegistry::type(const std::string& named) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(named);
    if (it == entries_.end()) return std::nullopt;
    return it->second.type;
}

// An empty function brings back the stderr output.
void KVCacheTypeRegistry::setWarningSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> guard(lock_);
    warningSink_ = std::move(sink);
}

std::string KVCacheTypeRegistry::serializedClassName(const KVCache& cache) {
    auto name = cache.serializedClassName();
    if (!name) throw KVCacheError(cache.typeName() + " has no serializedClassName, so it cannot be saved");
    std::optional<KVCacheType> existing;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = entries_.find(*name);
        if (it != entries_.end()) existing = it->second.type;
    }
    if (existing) {
        // For built-in classes matches is a dynamic_cast, so a subclass that inherits its parent's
        // name passes here and is saved under that name.
        if (!existing->matches(cache))
            throw KVCacheError(cache.typeName() + " uses cache class name " + *name + ", which belongs to " +
                               existing->typeName);
    } else {
        // A class saved before it was registered is registered under its name. When the class
        // gives its own restorer the entry rebuilds it like a registered one; otherwise the
        // entry only recognises the name and stands in until the class registers itself.
        KVCacheType t;
        t.id = typeid(cache);
        t.typeName = cache.typeName();
        t.serializedClassName = name;
        const std::string typeName = cache.typeName();
        const KVCacheRestorer own = cache.restorer();
        // A restorer inherited from a parent class names the parent as owner. It would rebuild the
        // wrong class, so it is not used for this one.
        const bool rebuilds = own.restore && own.owner == t.id;
        if (rebuilds) {
            t.restore = own.restore;
        } else {
            // The entry outlives this call, so the lambda holds a copy of the type name and no
            // reference to the cache.
            t.restore = [typeName](const std::vector<tensor::Array>&, const std::vector<std::string>&) -> KVCachePtr {
                return BaseKVCache::restoreUnsupported(typeName);
            };
        }
        const std::type_index id = typeid(cache);
        // Here only the exact class matches, unlike KVCacheType::of, so a subclass that reports
        // the same name is refused.
        t.matches = [id](const KVCache& c) { return std::type_index(typeid(c)) == id; };
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The lock was released after the first lookup, so another thread may have taken the
            // name since. The same class keeps its existing entry; a different one is an error.
            auto it = entries_.find(*name);
            if (it == entries_.end()) entries_[*name] = {t, !rebuilds};
            else if (it->second.type.id != t.id)
                throw KVCacheError("Cache class name " + *name + " is already registered to " +
                                   it->second.type.typeName);
            // The sink is copied under the lock and called after it, so that it may use the
            // registry itself without a deadlock.
            sink = warningSink_;
        }
        const std::string message = "Registered " + typeName +
                                    " while saving a prompt cache. Call registerKVCacheType(_:) before loading it in "
                                    "a new process.";
        if (sink) sink(message);
        else std::fprintf(stderr, "[KVCacheTypeRegistry] %s\n", message.c_str());
    }
    // The children's names are not needed here; the calls check them and register unknown classes,
    // at any depth, before the list is saved.
    if (auto* list = dynamic_cast<const CacheList*>(&cache))
        for (const auto& child : list->children()) serializedClassName(*child);
    return *name;
}

KVCachePtr KVCacheTypeRegistry::restoreCacheFromMetaState(const std::string& className,
                                                         const std::vector<tensor::Array>& state,
                                                         const std::vector<std::string>& metaState) const {
    // type() has released the lock by the time restore runs, so a restore function may look up
    // further classes here.
    auto t = type(className);
    if (!t)
        throw KVCacheError("Unknown cache class: " + className +
                           ". Register custom cache types with registerKVCacheType(_:).");
    return t->restore(state, metaState);
}

void registerKVCacheType(const KVCacheType& type) { KVCacheTypeRegistry::shared().registerType(type, {}); }

} // namespace pellucor
