/*
 * Runs posted work in order on one detached thread, which shares ownership of the queue with the
 * TurnThread object so that either may end first.
 */
#include "Engine/TurnThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

namespace brindle {

struct TurnThread::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool ownerGone = false;

    void loop() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex);
                // The condition is tested under the lock, so work posted before the wait starts is
                // not missed.
                wake.wait(lock, [&] { return ownerGone || !queue.empty(); });
                if (queue.empty()) return; // the owner is gone and nothing is left
                work = std::move(queue.front());
                queue.pop_front();
            }
            // Runs with the lock released, so the work may itself call post without a deadlock.
            work();
        }
    }
};

TurnThread::TurnThread(const char* name) : state_(std::make_shared<State>()) {
    std::thread([state = state_, name = std::string(name)] {
        // Linux refuses thread names longer than 15 characters.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        state->loop();
    }).detach();
}

TurnThread::~TurnThread() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ownerGone = true;
    }
    state_->wake.notify_one();
}

void TurnThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

} // namespace brindle
