#pragma once

// The stream of one chat response: an unbounded event channel that may end with the turn's
// failure. `next()` gives the events in order, then rethrows the failure (if any) at the end.
// Dropping or cancelling the stream cancels the response.

#include "PellucorCommon/Generation/AsyncEventStream.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pellucor {

template <typename T>
class ChatResponseStream {
    struct Failure {
        std::mutex mutex;
        std::exception_ptr error;
    };

public:
    class Continuation {
    public:
        // Queues an event; false once the consumer is gone.
        bool yield(T event) const { return events_.yield(std::move(event)); }
        // Ends the stream, with a failure the consumer receives after the queued events.
        void finish(std::exception_ptr error = nullptr) const {
            {
                std::lock_guard lock(failure_->mutex);
                failure_->error = error;
            }
            events_.finish();
        }
        bool isTerminated() const { return events_.isTerminated(); }
        void setOnTermination(std::function<void()> handler) const { events_.setOnTermination(std::move(handler)); }

    private:
        friend class ChatResponseStream;
        Continuation(typename AsyncEventStream<T>::Continuation events, std::shared_ptr<Failure> failure)
            : events_(std::move(events)), failure_(std::move(failure)) {}
        typename AsyncEventStream<T>::Continuation events_;
        std::shared_ptr<Failure> failure_;
    };

    static std::pair<ChatResponseStream, Continuation> make() {
        auto made = AsyncEventStream<T>::make();
        auto failure = std::make_shared<Failure>();
        return {ChatResponseStream(std::move(made.first), failure), Continuation(std::move(made.second), failure)};
    }

    ChatResponseStream(ChatResponseStream&& other) noexcept
        : events_(std::move(other.events_)), failure_(std::move(other.failure_)),
          cancelled_(other.cancelled_.load()) {}
    ChatResponseStream& operator=(ChatResponseStream&& other) noexcept {
        events_ = std::move(other.events_);
        failure_ = std::move(other.failure_);
        cancelled_ = other.cancelled_.load();
        return *this;
    }

    // The next event; absent at the end. Throws the response's failure once the events are read.
    std::optional<T> next() {
        auto event = events_.next();
        if (event || cancelled_) return event;
        std::exception_ptr error;
        {
            std::lock_guard lock(failure_->mutex);
            error = std::exchange(failure_->error, nullptr);
        }
        if (error) std::rethrow_exception(error);
        return std::nullopt;
    }

    // Reads the rest of the response with `handler`, which the response's own thread runs on each
    // event as it comes (see AsyncEventStream::consumeOnProducer). Returns when the response
    // ends (throwing its failure, as `next()` does), when the handler returns false, or when the
    // stream is cancelled.
    void consumeOnProducer(std::function<bool(T&)> handler) {
        if (!events_.consumeOnProducer(std::move(handler)) || cancelled_) return;
        std::exception_ptr error;
        {
            std::lock_guard lock(failure_->mutex);
            error = std::exchange(failure_->error, nullptr);
        }
        if (error) std::rethrow_exception(error);
    }

    // Stops reading and cancels the response; may be called from another thread while one waits
    // in next(), which then ends.
    void cancel() {
        cancelled_ = true;
        events_.cancel();
    }

private:
    ChatResponseStream(AsyncEventStream<T> events, std::shared_ptr<Failure> failure)
        : events_(std::move(events)), failure_(std::move(failure)) {}
    AsyncEventStream<T> events_;
    std::shared_ptr<Failure> failure_;
    std::atomic<bool> cancelled_{false};
};

} // namespace pellucor
