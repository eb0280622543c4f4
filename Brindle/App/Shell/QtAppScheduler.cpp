/*
 * Maps the scheduler's calls onto Qt: main-thread tasks are queued to the application object,
 * background work goes to the pool, and each timer is an object the caller owns.
 */
#include "App/Shell/QtAppScheduler.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

namespace brindle {

namespace {

// Owns its QTimer, so destroying this object stops the firing. It must be made on a thread with a
// Qt event loop, or the timeout never comes.
class QtTimer : public EngineScheduler::Timer {
public:
    QtTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire) {
        timer_.setSingleShot(!repeating);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
        // QTimer is given an int of milliseconds here, so intervals must stay below about 24 days.
        timer_.start(int(interval.count()));
    }

private:
    QTimer timer_;
};

} // namespace

QtAppScheduler::QtAppScheduler() {
    // Loads and downloads run here.
    pool_.setMaxThreadCount(8);
}

QtAppScheduler::~QtAppScheduler() { pool_.waitForDone(3000); }

void QtAppScheduler::postToMain(std::function<void()> task) {
    auto* app = QCoreApplication::instance();
    // Without an application object there is no loop to queue to, and the task is dropped.
    if (!app) return;
    // Queued even when called on the main thread, so the task never runs inside the caller.
    QMetaObject::invokeMethod(app, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

void QtAppScheduler::runInBackground(std::function<void()> work) {
    // Work beyond the pool's thread limit waits in its queue until a thread is free.
    pool_.start([work = std::move(work)] { work(); });
}

std::unique_ptr<EngineScheduler::Timer> QtAppScheduler::scheduleRepeating(std::chrono::seconds interval,
                                                                          std::function<void()> tick) {
    return std::make_unique<QtTimer>(std::chrono::duration_cast<std::chrono::milliseconds>(interval), true,
                                     std::move(tick));
}

std::unique_ptr<EngineScheduler::Timer> QtAppScheduler::scheduleAfter(std::chrono::milliseconds delay,
                                                                      std::function<void()> fire) {
    return std::make_unique<QtTimer>(delay, false, std::move(fire));
}

} // namespace brindle
