#pragma once

#include "PellucorCommon/Utilities/AsyncMutex.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace pellucor {

// Raised when a body of read() or update() accesses the same container again: that access would
// wait for itself forever.
class SerialAccessError : public std::logic_error {
public:
    SerialAccessError()
        : std::logic_error("A serial access container was accessed again from inside its own access.") {}
};

// Guards one value so that callers use it one at a time, in the order they asked.
template <typename Value>
class SerialAccessContainer {
public:
    explicit SerialAccessContainer(Value value) : value_(std::move(value)) {}
    SerialAccessContainer(const SerialAccessContainer&) = delete;
    SerialAccessContainer& operator=(const SerialAccessContainer&) = delete;

    // Passes a copy of the value to body; changes to the copy are not stored.
    template <typename Body>
    decltype(auto) read(Body&& body) {
        return access([&]() -> decltype(auto) {
            Value copy = value_;
            return std::forward<Body>(body)(copy);
        });
    }

    // Passes the stored value to body for change in place. When body throws, the changes it
    // made before throwing stay in the value (a chat turn that fails writes its state back
    // first), and the lock is released.
    template <typename Body>
    decltype(auto) update(Body&& body) {
        return access([&]() -> decltype(auto) { return std::forward<Body>(body)(value_); });
    }
    /// Callers holding or waiting for the container, in the order they will be served.
    std::uint64_t queueLength() const { return lock_.queueLength(); }

private:
    template <typename F>
    decltype(auto) access(F&& f) {
        if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) throw SerialAccessError();
        return lock_.withLock([&]() -> decltype(auto) {
            owner_.store(std::this_thread::get_id(), std::memory_order_release);
            struct Clear {
                std::atomic<std::thread::id>* owner;
                ~Clear() { owner->store(std::thread::id(), std::memory_order_release); }
            } clear{&owner_};
            return std::forward<F>(f)();
        });
    }

    Value value_;
    AsyncMutex lock_;
    std::atomic<std::thread::id> owner_{};
};

} // namespace pellucor
