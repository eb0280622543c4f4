/*
 * Builds the session's errors, each pairing a kind with a fixed message; only the
 * changed-configuration error also carries the two plans that disagree.
 */
#include "PellucorCommon/ChatSession/ChatSessionError.h"

namespace pellucor {

ChatSessionError ChatSessionError::kvCacheConfigurationChanged(KVCachePlan previous, KVCachePlan requested) {
    ChatSessionError error(Kind::kvCacheConfigurationChanged,
                           "KV-cache configuration changed after the session cache was realized. Clear the session or "
                           "respond() to rebuild the cache from its retained transcript.");
    // The constructor takes just a kind and a message, so the plans are moved in afterwards; the
    // other factories leave both optionals empty.
    error.previous_ = std::move(previous);
    error.requested_ = std::move(requested);
    return error;
}

ChatSessionError ChatSessionError::noCacheAvailable() {
    return {Kind::noCacheAvailable, "No KV cache is available. Call respond() or streamResponse() before saveCache(to:)."};
}

ChatSessionError ChatSessionError::emptyPreparedInput() {
    return {Kind::emptyPreparedInput, "The chat template produced no uncached tokens for generation."};
}

} // namespace pellucor
