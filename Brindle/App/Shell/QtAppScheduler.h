#pragma once

// The app scheduler over Qt: the main thread is the GUI thread's event loop, background work runs
// on a thread pool of its own (an engine's event reader may wait there for a whole reply), and
// timers are QTimers.

#include "App/AppScheduler.h"

#include <QThreadPool>

namespace brindle {

class QtAppScheduler : public AppScheduler {
public:
    QtAppScheduler();
    ~QtAppScheduler() override;

    void postToMain(std::function<void()> task) override;
    void runInBackground(std::function<void()> work) override;
    Clock::time_point now() const override { return Clock::now(); }
    std::unique_ptr<Timer> scheduleRepeating(std::chrono::seconds interval, std::function<void()> tick) override;
    std::unique_ptr<Timer> scheduleAfter(std::chrono::milliseconds delay, std::function<void()> fire) override;
    Monotonic::time_point monotonicNow() const override { return Monotonic::now(); }

private:
    QThreadPool pool_;
};

} // namespace brindle
