#include "PellucorCommon/KVCache/LMOutputState.h"

namespace pellucor {

LMOutputState::LMOutputState(const std::map<std::string, tensor::Array>& serializedArrays) {
    for (const auto& [key, array] : serializedArrays) entries_[key] = array;
}

std::map<std::string, tensor::Array> LMOutputState::serializedArrays() const {
    std::map<std::string, tensor::Array> out;
    for (const auto& [key, value] : entries_) {
        if (auto* a = std::get_if<tensor::Array>(&value)) out[key] = *a;
        else throw LMOutputStateSerializationError(key, std::get<OpaqueValue>(value).typeName);
    }
    return out;
}

} // namespace pellucor
