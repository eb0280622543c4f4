#pragma once
// The model's own step state: an open-ended bag of typed values carried from one model call to
// the next under text keys. A state of arrays only can be written to a prompt-cache file and
// read back.
#include "Tensor/Array.h"

#include <any>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace pellucor {

class LMOutputStateSerializationError : public std::runtime_error {
public:
    LMOutputStateSerializationError(const std::string& key, const std::string& typeName)
        : std::runtime_error("LMOutput.State key '" + key + "' contains unsupported value type '" + typeName + "'"),
          key(key), type(typeName) {}
    std::string key;
    std::string type;
};

/// A typed key: two keys with the same id address the same entry whatever their value type.
template <typename T> struct LMOutputKey {
    std::string id;
    explicit LMOutputKey(std::string id) : id(std::move(id)) {}
    bool operator==(const LMOutputKey&) const = default;
};

/// The readable name of a value's dynamic type.
std::string describeType(const std::type_info& type);

class LMOutputState {
public:
    /// A value known only by the description of its type (as read from elsewhere).
    struct OpaqueValue {
        std::string typeName;
    };

    LMOutputState() = default;
    explicit LMOutputState(const std::map<std::string, tensor::Array>& serializedArrays);

    bool isEmpty() const { return contents_.empty(); }
    const std::map<std::string, std::any>& contents() const { return contents_; }
    bool contains(const std::string& id) const { return contents_.count(id) != 0; }

    /// The entry under the key's id when it holds a T; otherwise absent (never an error).
    template <typename T> std::optional<T> get(const LMOutputKey<T>& key) const {
        auto it = contents_.find(key.id);
        if (it == contents_.end()) return std::nullopt;
        if (const T* value = std::any_cast<T>(&it->second)) return *value;
        return std::nullopt;
    }
    /// Stores the value under the key's id; absent removes the entry.
    template <typename T> void set(const LMOutputKey<T>& key, std::optional<T> value) {
        if (value) contents_[key.id] = std::move(*value);
        else contents_.erase(key.id);
    }
    template <typename T> void set(const LMOutputKey<T>& key, T value) { contents_[key.id] = std::move(value); }
    /// Reads, lets `change` alter the value, writes it back (absent in, absent out unless set).
    template <typename T, typename F> void modify(const LMOutputKey<T>& key, F&& change) {
        std::optional<T> value = get(key);
        change(value);
        set(key, std::move(value));
    }
    /// Untyped forms by id.
    template <typename T> void set(const std::string& id, T value) { contents_[id] = std::move(value); }
    void remove(const std::string& id) { contents_.erase(id); }

    /// The entries as arrays by id; fails on the first entry that is not an array.
    std::map<std::string, tensor::Array> serializedArrays() const;

private:
    std::map<std::string, std::any> contents_;
};

} // namespace pellucor
