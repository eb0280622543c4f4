#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

namespace pellucor {

// A first-come-first-served lock: waiters acquire it in the order in which they called lock(),
// and a newcomer never overtakes a waiter. The lock may be held across blocking work.
class AsyncMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = nextTicket_++;
        ready_.wait(guard, [&] { return serving_ == ticket; });
    }

    void unlock() {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
        }
        ready_.notify_all();
    }

    // Runs body under the lock; the lock is released whether body returns or throws.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        lock();
        struct Release {
            AsyncMutex* m;
            ~Release() { m->unlock(); }
        } release{this};
        return std::forward<Body>(body)();
    }

    // Number of callers holding or waiting for the lock.
    std::uint64_t queueLength() const {
        std::lock_guard guard(mutex_);
        return nextTicket_ - serving_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
};

} // namespace pellucor
