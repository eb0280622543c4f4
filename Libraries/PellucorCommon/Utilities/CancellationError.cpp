/*
 * Keeps a thread-local pointer to the innermost scope's stop token, which the cancellation query
 * reads, and ends the process on fatal errors.
 */
#include "PellucorCommon/Utilities/CancellationError.h"

#include <cstdio>
#include <cstdlib>

namespace pellucor {

namespace {
thread_local const std::stop_token* currentCancellation = nullptr;
} // namespace

TaskCancellationScope::TaskCancellationScope(std::stop_token stop)
    : stop_(std::move(stop)), previous_(currentCancellation) {
    // Points into this object, so scopes must close on their own thread, innermost first.
    currentCancellation = &stop_;
}

TaskCancellationScope::~TaskCancellationScope() { currentCancellation = previous_; }

bool currentTaskIsCancelled() { return currentCancellation && currentCancellation->stop_requested(); }

void fatalError(const char* message) {
    std::fprintf(stderr, "pellucor: fatal error: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

} // namespace pellucor
