#pragma once

// The engine scheduler plus what the chat controller needs of the main thread: one-shot timers
// on a monotonic clock (flush loop, toast). The app maps it onto Qt; tests drive a manual one.

#include "Engine/EngineScheduler.h"

#include <chrono>
#include <functional>
#include <memory>

namespace brindle {

class AppScheduler : public EngineScheduler {
public:
    using Monotonic = std::chrono::steady_clock;

    // Calls `fire` once on the main thread after `delay`, unless the returned timer is destroyed first.
    virtual std::unique_ptr<Timer> scheduleAfter(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    virtual Monotonic::time_point monotonicNow() const = 0;
};

} // namespace brindle
