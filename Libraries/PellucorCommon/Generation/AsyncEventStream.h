#pragma once

// An unbounded event channel between one producer and one consumer. The producer never waits:
// `yield` queues the event and answers whether the consumer still listens. The consumer reads
// with `next()` until the stream is finished; when it cancels, or drops its end, the stream
// terminates and the termination handler runs once (a generation cancels itself there).
//
// A consumer that has a loop of its own (a window's timer) need not keep a thread waiting in
// `next()`: it takes what is queued with `takeAll()` and asks with `wakeOnNext()` to be woken
// by the next event only when it wants to hear of it at once. The end always wakes it. A
// consumer that only passes each event on can have the producer's thread run its handler
// (`consumeOnProducer`): then no thread wakes for each event at all.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pellucor {

template <typename T>
class AsyncEventStream {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> events;
        bool finished = false;   // the producer ended the stream
        bool terminated = false; // the consumer went away
        std::function<void()> onConsumerTermination;
        std::function<void()> waker; // runs on the producer's thread; cleared by cancel
        bool armed = false;          // the next event runs the waker
        std::function<bool(T&)>* direct = nullptr; // the consumer's handler, run by `yield`
        std::mutex delivery;                       // held while a handler runs

        // With `mutex` held: the consumer is gone; returns the termination handler to run.
        std::function<void()> terminate() {
            if (terminated) return nullptr;
            terminated = true;
            events.clear();
            waker = nullptr;
            armed = false;
            ready.notify_all();
            std::function<void()> handler;
            if (!finished) handler = std::move(onConsumerTermination);
            onConsumerTermination = nullptr;
            return handler;
        }
    };

public:
    // The producer's end.
    class Continuation {
    public:
        // Queues an event; false (and the event dropped) once the consumer is gone or the stream
        // was finished. A consumer reading with `consumeOnProducer` gets it now, on this thread.
        bool yield(T event) const {
            std::function<void()> wake;
            {
                std::unique_lock lock(shared_->mutex);
                if (shared_->finished || shared_->terminated) return false;
                if (shared_->direct) {
                    lock.unlock();
                    return deliver(event);
                }
                shared_->events.push_back(std::move(event));
                shared_->ready.notify_one();
                if (shared_->armed) {
                    shared_->armed = false;
                    wake = shared_->waker;
                }
            }
            if (wake) wake();
            return true;
        }
        // Ends the stream; the consumer reads what is queued, then the end.
        void finish() const {
            std::function<void()> wake;
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->finished) return;
                shared_->finished = true;
                shared_->ready.notify_all();
                if (!shared_->terminated) wake = std::move(shared_->waker);
                shared_->waker = nullptr;
            }
            if (wake) wake();
        }
        bool isTerminated() const {
            std::lock_guard lock(shared_->mutex);
            return shared_->terminated;
        }
        // Runs once when the consumer cancels or drops the stream (not when it is finished).
        // Runs at once when that has already happened.
        void setOnTermination(std::function<void()> handler) const {
            std::unique_lock lock(shared_->mutex);
            if (shared_->terminated && !shared_->finished) {
                lock.unlock();
                handler();
                return;
            }
            shared_->onConsumerTermination = std::move(handler);
        }

    private:
        friend class AsyncEventStream;
        explicit Continuation(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

        // Runs the consumer's handler on this thread (or queues the event, if the consumer
        // stopped handling meanwhile); a handler that wants no more ends the stream as a cancel does.
        bool deliver(T& event) const {
            std::function<void()> terminate;
            {
                std::lock_guard handing(shared_->delivery);
                std::unique_lock lock(shared_->mutex);
                if (shared_->finished || shared_->terminated) return false;
                auto* handler = shared_->direct;
                if (!handler) {
                    shared_->events.push_back(std::move(event));
                    shared_->ready.notify_one();
                    return true;
                }
                lock.unlock();
                if ((*handler)(event)) return true;
                lock.lock();
                terminate = shared_->terminate();
            }
            if (terminate) terminate();
            return false;
        }
        std::shared_ptr<Shared> shared_;
    };

    // A connected pair of consumer end and producer end.
    static std::pair<AsyncEventStream, Continuation> make() {
        auto shared = std::make_shared<Shared>();
        return {AsyncEventStream(shared), Continuation(shared)};
    }

    AsyncEventStream(AsyncEventStream&& other) noexcept = default;
    AsyncEventStream& operator=(AsyncEventStream&& other) noexcept {
        if (this != &other) {
            cancel();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    AsyncEventStream(const AsyncEventStream&) = delete;
    AsyncEventStream& operator=(const AsyncEventStream&) = delete;
    ~AsyncEventStream() { cancel(); }

    // The next event, waiting for it; absent at the end of the stream or after `cancel()`.
    std::optional<T> next() {
        if (!shared_) return std::nullopt;
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait(lock, [&] { return !shared_->events.empty() || shared_->finished || shared_->terminated; });
        if (shared_->terminated || shared_->events.empty()) return std::nullopt;
        T event = std::move(shared_->events.front());
        shared_->events.pop_front();
        return event;
    }

    // Takes every event queued now, without waiting. `ended` is set once the stream is finished
    // and nothing of it is left to read (or it was cancelled).
    std::deque<T> takeAll(bool& ended) {
        std::deque<T> taken;
        if (!shared_) {
            ended = true;
            return taken;
        }
        std::lock_guard lock(shared_->mutex);
        taken.swap(shared_->events);
        ended = shared_->finished || shared_->terminated;
        return taken;
    }

    // `wake` runs once on the producer's thread when the next event is queued (at once, on this
    // thread, when one is waiting already), and at the end of the stream. A later call replaces
    // it. Nothing runs after `cancel()`.
    void wakeOnNext(std::function<void()> wake) {
        if (!shared_) return;
        std::unique_lock lock(shared_->mutex);
        if (shared_->terminated) return;
        const bool now = !shared_->events.empty() || shared_->finished;
        shared_->waker = std::move(wake);
        shared_->armed = !now;
        if (!now) return;
        auto run = shared_->waker;
        if (shared_->finished) shared_->waker = nullptr;
        lock.unlock();
        run();
    }
    // Reads the rest of the stream by having the producer's thread run `handler` on each event
    // as it is yielded (the events queued before are handled first, on this thread): no thread
    // wakes for each event. Returns true at the end of the stream; false when the handler
    // returned false (the stream then ends as by `cancel()`) or the stream was cancelled. The
    // handler never runs after this returns.
    bool consumeOnProducer(std::function<bool(T&)> handler) {
        if (!shared_) return false;
        bool wanted = true;
        {
            std::lock_guard handing(shared_->delivery);
            std::deque<T> backlog;
            {
                std::lock_guard lock(shared_->mutex);
                backlog.swap(shared_->events);
                if (!shared_->terminated) shared_->direct = &handler;
            }
            for (auto& event : backlog)
                if (!handler(event)) {
                    wanted = false;
                    break;
                }
        }
        bool finished = false;
        if (wanted) {
            std::unique_lock lock(shared_->mutex);
            shared_->ready.wait(lock, [&] { return shared_->finished || shared_->terminated; });
            finished = !shared_->terminated;
        }
        {
            // A handler running now on the producer's thread ends before this returns.
            std::lock_guard handing(shared_->delivery);
            std::lock_guard lock(shared_->mutex);
            shared_->direct = nullptr;
            finished = finished && !shared_->terminated && shared_->events.empty();
        }
        if (!wanted) cancel();
        return finished;
    }

    // Stops reading: queued and later events are dropped and the producer is told.
    void cancel() {
        if (!shared_) return;
        std::function<void()> handler;
        {
            std::lock_guard lock(shared_->mutex);
            handler = shared_->terminate();
        }
        if (handler) handler();
    }

private:
    explicit AsyncEventStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

} // namespace pellucor
