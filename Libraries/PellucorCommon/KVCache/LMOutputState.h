#pragma once
// The least of the model's own step state that prompt-cache files need: a keyed collection of
// values carried between model calls, serialised as arrays by key.
#include "Tensor/Array.h"

#include <map>
#include <stdexcept>
#include <string>
#include <variant>

namespace pellucor {

class LMOutputStateSerializationError : public std::runtime_error {
public:
    LMOutputStateSerializationError(const std::string& key, const std::string& typeName)
        : std::runtime_error("LMOutput.State key '" + key + "' contains unsupported value type '" + typeName + "'") {}
};

class LMOutputState {
public:
    /// A value that is not an array, known only by its type name.
    struct OpaqueValue {
        std::string typeName;
    };
    using Value = std::variant<tensor::Array, OpaqueValue>;

    LMOutputState() = default;
    explicit LMOutputState(const std::map<std::string, tensor::Array>& serializedArrays);

    void set(const std::string& key, Value value) { entries_[key] = std::move(value); }
    const std::map<std::string, Value>& entries() const { return entries_; }
    /// The entries as arrays by key; fails when an entry is not an array.
    std::map<std::string, tensor::Array> serializedArrays() const;

private:
    std::map<std::string, Value> entries_;
};

} // namespace pellucor
