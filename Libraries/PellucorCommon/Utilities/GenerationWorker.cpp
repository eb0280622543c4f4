/*
 * Runs queued items on one thread in the order they arrive, sharing the queue with submitters
 * under a mutex.
 */
#include "PellucorCommon/Utilities/GenerationWorker.h"

#include <pthread.h>

namespace pellucor {

GenerationWorker::GenerationWorker() {
    thread_ = std::jthread([this](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "pellucor.gen");
        while (true) {
            std::function<void()> item;
            {
                std::unique_lock guard(mutex_);
                wake_.wait(guard, [&] { return stop.stop_requested() || !items_.empty(); });
                if (items_.empty()) return; // stopping and drained
                item = std::move(items_.front());
                items_.pop_front();
            }
            // Runs with the mutex released, so an item may itself enqueue more work.
            item();
        }
    });
}

GenerationWorker::~GenerationWorker() {
    {
        std::lock_guard guard(mutex_);
        // Requested under the mutex, so the worker cannot miss the wake-up between testing its
        // condition and going to sleep.
        thread_.request_stop();
    }
    wake_.notify_all();
    // jthread joins after the queue has drained.
}

void GenerationWorker::enqueue(std::function<void()> item) {
    {
        std::lock_guard guard(mutex_);
        items_.push_back(std::move(item));
    }
    wake_.notify_one();
}

} // namespace pellucor
