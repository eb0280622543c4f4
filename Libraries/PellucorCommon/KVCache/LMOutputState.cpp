/*
 * Converts the step state to and from a plain map of arrays, and names the offending type when a
 * value can't be converted.
 */
#include "PellucorCommon/KVCache/LMOutputState.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace pellucor {

std::string describeType(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. If it fails, the
    // raw name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

LMOutputState::LMOutputState(const std::map<std::string, tensor::Array>& serializedArrays) {
    for (const auto& [key, array] : serializedArrays) contents_[key] = array;
}

std::map<std::string, tensor::Array> LMOutputState::serializedArrays() const {
    std::map<std::string, tensor::Array> out;
    for (const auto& [key, value] : contents_) {
        // any_cast needs the exact stored type, so a value merely convertible to an array is
        // refused.
        if (const auto* a = std::any_cast<tensor::Array>(&value)) out[key] = *a;
        else if (const auto* opaque = std::any_cast<OpaqueValue>(&value))
            throw LMOutputStateSerializationError(key, opaque->typeName);
        else
            throw LMOutputStateSerializationError(key, describeType(value.type()));
    }
    return out;
}

} // namespace pellucor
