/*
 * Lets callers tell the session's failures apart by kind instead of message text; the constructor
 * is private, so new errors come from the static factories.
 */
#pragma once

// The chat session's own failures.

#include "PellucorCommon/KVCache/KVCachePlan.h"

#include <optional>
#include <stdexcept>

namespace pellucor {

class ChatSessionError : public std::runtime_error {
public:
    enum class Kind { kvCacheConfigurationChanged, noCacheAvailable, emptyPreparedInput };

    static ChatSessionError kvCacheConfigurationChanged(KVCachePlan previous, KVCachePlan requested);
    static ChatSessionError noCacheAvailable();
    static ChatSessionError emptyPreparedInput();

    Kind kind() const noexcept { return kind_; }
    // The plans of kvCacheConfigurationChanged.
    const std::optional<KVCachePlan>& previous() const { return previous_; }
    const std::optional<KVCachePlan>& requested() const { return requested_; }

private:
    // `message` must not be null, since std::runtime_error builds its string from it. Both plans
    // start empty.
    ChatSessionError(Kind kind, const char* message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
    std::optional<KVCachePlan> previous_;
    std::optional<KVCachePlan> requested_;
};

} // namespace pellucor
