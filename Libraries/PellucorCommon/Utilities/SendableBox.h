#pragma once

#include "PellucorCommon/Utilities/CancellationError.h"

#include <mutex>
#include <optional>
#include <utility>

namespace pellucor {

// Hands a value from one task to another exactly once.
template <typename Value>
class SendableBox {
public:
    explicit SendableBox(Value value) : value_(std::move(value)) {}

    // Returns the value and leaves the box empty; a second call stops the process.
    Value consume() {
        std::lock_guard guard(mutex_);
        if (!value_) fatalError("value already consumed");
        Value out = std::move(*value_);
        value_.reset();
        return out;
    }

private:
    std::mutex mutex_;
    std::optional<Value> value_;
};

} // namespace pellucor
