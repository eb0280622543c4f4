#pragma once

// Where the engine runtime's work runs and how it tells time. The app maps it onto Qt's main
// thread, a worker pool and QTimer; tests drive a manual one without sleeping.

#include <chrono>
#include <functional>
#include <memory>

namespace brindle {

class EngineScheduler {
public:
    using Clock = std::chrono::system_clock;

    // Cancels its timer when destroyed.
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    virtual ~EngineScheduler() = default;
    // Runs the task later on the main thread, in posting order. May be called from any thread.
    virtual void postToMain(std::function<void()> task) = 0;
    // Runs blocking work off the main thread (the runtime calls this on the main thread).
    virtual void runInBackground(std::function<void()> work) = 0;
    // The current time.
    virtual Clock::time_point now() const = 0;
    // Calls `tick` on the main thread every `interval` until the returned timer is destroyed.
    virtual std::unique_ptr<Timer> scheduleRepeating(std::chrono::seconds interval, std::function<void()> tick) = 0;
};

} // namespace brindle
