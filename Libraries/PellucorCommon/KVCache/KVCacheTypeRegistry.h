#pragma once
// The table between the class names written into prompt-cache files and the cache classes that
// restore themselves from them. One registry per process, created on first use with the
// built-in classes; application classes are added with registerKVCacheType.
#include "PellucorCommon/KVCache/KVCache.h"

#include <map>
#include <mutex>
#include <typeindex>

namespace pellucor {

/// A cache class as the registry sees it.
struct KVCacheType {
    std::type_index id = typeid(void);
    std::string typeName;
    std::optional<std::string> serializedClassName;
    std::function<KVCachePtr(const std::vector<tensor::Array>&, const std::vector<std::string>&)> restore;
    /// True for an instance of the class or of a subclass.
    std::function<bool(const KVCache&)> matches;

    /// The description of class T (which provides staticTypeName, staticSerializedClassName()
    /// and restore(state, metaState)).
    template <typename T> static KVCacheType of() {
        KVCacheType t;
        t.id = typeid(T);
        t.typeName = T::staticTypeName;
        t.serializedClassName = T::staticSerializedClassName();
        t.restore = [](const std::vector<tensor::Array>& s, const std::vector<std::string>& m) {
            return T::restore(s, m);
        };
        t.matches = [](const KVCache& c) { return dynamic_cast<const T*>(&c) != nullptr; };
        return t;
    }
};

class KVCacheTypeRegistry {
public:
    KVCacheTypeRegistry();
    static KVCacheTypeRegistry& shared();

    /// Registers a class under its serialized name and the aliases. A name held by another class
    /// fails; names handled before it stay registered. The stand-in recorded when a class was
    /// saved before registering is replaced by that class.
    void registerType(const KVCacheType& type, const std::vector<std::string>& aliases = {});
    std::optional<KVCacheType> type(const std::string& named) const;
    /// The name a cache is saved under; registers an unknown class on the way (with a warning).
    std::string serializedClassName(const KVCache& cache);
    KVCachePtr restoreCacheFromMetaState(const std::string& className, const std::vector<tensor::Array>& state,
                                         const std::vector<std::string>& metaState) const;

    /// Where warnings go (stderr by default).
    void setWarningSink(std::function<void(const std::string&)> sink);

private:
    struct Entry {
        KVCacheType type;
        bool placeholder = false;
    };
    void registerLocked(const KVCacheType& type, const std::vector<std::string>& aliases);

    mutable std::mutex lock_;
    std::map<std::string, Entry> entries_;
    std::function<void(const std::string&)> warningSink_;
};

/// shared().registerType(type): the entry point for application cache classes.
void registerKVCacheType(const KVCacheType& type);
template <typename T> void registerKVCacheType() { registerKVCacheType(KVCacheType::of<T>()); }

} // namespace pellucor
