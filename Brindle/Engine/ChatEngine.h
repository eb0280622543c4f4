#pragma once

// The seam between the chat controller and the engines that answer a chat turn: the history
// handed to an engine, the events it streams back, the errors it classifies, and the engine
// interface itself.

#include "PellucorCommon/Generation/AsyncEventStream.h"
#include "PellucorCommon/Utilities/Uuid.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brindle {

// One message of the history handed to an engine. There is no system role: the system prompt is
// a separate argument of `ChatEngine::stream`.
struct EngineMessage {
    enum class Role { user, assistant };

    Role role = Role::user;
    // The text as the model is to read it (an attached file's text already appended).
    std::string text;
    // Encoded image files (JPEG); only on the last user message of a model that accepts images.
    std::vector<std::vector<std::uint8_t>> images;

    static EngineMessage user(std::string text) { return {Role::user, std::move(text), {}}; }
    static EngineMessage assistant(std::string text) { return {Role::assistant, std::move(text), {}}; }
    bool operator==(const EngineMessage&) const = default;
};

// What an engine reports while it answers a turn.
struct EngineEvent {
    // Prompt processing has reached `done` of `total` prompt tokens (shown only when total > 0);
    // for `image`, the encoding of the message's picture has run `done` of `total` operations.
    struct Prefill {
        std::int64_t done = 0;
        std::int64_t total = 0;
        bool image = false;
        bool operator==(const Prefill&) const = default;
    };
    // The next piece of answer text, appended unchanged.
    struct Delta {
        std::string text;
        bool operator==(const Delta&) const = default;
    };
    // The next piece of reasoning text.
    struct ThinkingDelta {
        std::string text;
        bool operator==(const ThinkingDelta&) const = default;
    };
    // Generation ended normally; the decoding speed when the engine measures it.
    struct Completed {
        std::optional<double> tokensPerSecond;
        bool operator==(const Completed&) const = default;
    };
    // The thinking text sent so far in this turn was answer text and was just re-sent in the
    // preceding delta: the receiver drops the thinking it collected for the turn.
    struct ThinkingReclassified {
        bool operator==(const ThinkingReclassified&) const = default;
    };

    using Payload = std::variant<Prefill, Delta, ThinkingDelta, Completed, ThinkingReclassified>;
    Payload payload;

    static EngineEvent prefill(std::int64_t done, std::int64_t total) { return {Prefill{done, total}}; }
    static EngineEvent imageEncoding(std::int64_t done, std::int64_t total) { return {Prefill{done, total, true}}; }
    static EngineEvent delta(std::string text) { return {Delta{std::move(text)}}; }
    static EngineEvent thinkingDelta(std::string text) { return {ThinkingDelta{std::move(text)}}; }
    static EngineEvent completed(std::optional<double> tokensPerSecond = std::nullopt) {
        return {Completed{tokensPerSecond}};
    }
    static EngineEvent thinkingReclassified() { return {ThinkingReclassified{}}; }

    template <typename T> bool is() const { return std::holds_alternative<T>(payload); }
    template <typename T> const T* as() const { return std::get_if<T>(&payload); }
    bool operator==(const EngineEvent&) const = default;
};

// A failure an engine can classify. Its description (`what()`) is its message, unchanged.
class EngineError : public std::runtime_error {
public:
    enum class Kind { unavailable, contextExceeded, generationFailed };

    EngineError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    // The model cannot be used now or on this machine.
    static EngineError unavailable(const std::string& message) { return {Kind::unavailable, message}; }
    // The conversation does not fit the model's context window.
    static EngineError contextExceeded(const std::string& message) { return {Kind::contextExceeded, message}; }
    // Every other failure before or during generation.
    static EngineError generationFailed(const std::string& message) { return {Kind::generationFailed, message}; }

    Kind kind() const { return kind_; }
    std::string message() const { return what(); }

private:
    Kind kind_;
};

// The consumer's end of a turn's events. The stream buffers without limit; it ends normally
// (`next()` gives nothing) or with a failure (`next()` throws it, an `EngineError` wherever the
// engine could classify it). Cancelling or dropping it cancels the engine's work for the turn.
class EngineEventStream {
public:
    using Clock = std::chrono::steady_clock;
    // What the engine queued, and when it queued it.
    struct Element {
        std::variant<EngineEvent, std::exception_ptr> item;
        Clock::time_point arrivedAt;
    };
    // The clock that stamps each event as the engine queues it, shared by both ends.
    class ArrivalClock {
    public:
        void set(std::function<Clock::time_point()> now) {
            std::lock_guard lock(mutex_);
            now_ = std::move(now);
        }
        Clock::time_point now() const {
            std::lock_guard lock(mutex_);
            return now_ ? now_() : Clock::now();
        }

    private:
        mutable std::mutex mutex_;
        std::function<Clock::time_point()> now_;
    };

    EngineEventStream(pellucor::AsyncEventStream<Element> inner, std::shared_ptr<ArrivalClock> clock)
        : inner_(std::move(inner)), clock_(std::move(clock)) {}
    EngineEventStream(EngineEventStream&&) = default;
    EngineEventStream& operator=(EngineEventStream&&) = delete;
    // The engine may queue on after the reader is gone: from here on it stamps by the steady
    // clock, never by the reader's clock, which may be gone too.
    ~EngineEventStream() {
        if (clock_) clock_->set(nullptr);
    }

    // The next event, waiting for it; nothing at the normal end; throws the failure that ended
    // the stream.
    std::optional<EngineEvent> next();
    // Stops reading: the engine is told and its later events are dropped.
    void cancel() { inner_.cancel(); }

    // What is queued now, taken without waiting: the events, and whether the stream is over
    // (with the failure that ended it, if one did).
    struct Arrived {
        EngineEvent event;
        Clock::time_point at;
    };
    struct Taken {
        std::vector<Arrived> events;
        bool ended = false;
        std::exception_ptr failure;
    };
    Taken take();
    // `wake` runs once, on the engine's thread, when the next event comes (at once when one is
    // queued), and again at the end of the stream; never after `cancel()`. A reader with a loop
    // of its own takes the events there instead of keeping a thread waiting for each.
    void wakeOnNext(std::function<void()> wake) { inner_.wakeOnNext(std::move(wake)); }
    // Events queued from now on are stamped by `now` (the steady clock until this is called), so
    // a reader that takes them later still knows when each came.
    void timeArrivalsBy(std::function<Clock::time_point()> now) { clock_->set(std::move(now)); }

private:
    pellucor::AsyncEventStream<Element> inner_;
    std::shared_ptr<ArrivalClock> clock_;
    bool ended_ = false;
};

// The engine's end of a turn's events.
class EngineEventSink {
public:
    EngineEventSink(pellucor::AsyncEventStream<EngineEventStream::Element>::Continuation c,
                    std::shared_ptr<EngineEventStream::ArrivalClock> clock)
        : continuation_(std::move(c)), clock_(std::move(clock)) {}

    // Queues an event; false once the receiver is gone.
    bool send(EngineEvent event) const { return continuation_.yield({std::move(event), clock_->now()}); }
    // Ends the stream normally.
    void finish() const { continuation_.finish(); }
    // Ends the stream with a failure (no `completed`).
    void fail(std::exception_ptr error) const {
        continuation_.yield({std::move(error), clock_->now()});
        continuation_.finish();
    }
    // Whether the receiver cancelled or dropped the stream.
    bool isTerminated() const { return continuation_.isTerminated(); }
    // Runs once when the receiver cancels or drops the stream (at once if it already has).
    void setOnTermination(std::function<void()> handler) const {
        continuation_.setOnTermination(std::move(handler));
    }

private:
    pellucor::AsyncEventStream<EngineEventStream::Element>::Continuation continuation_;
    std::shared_ptr<EngineEventStream::ArrivalClock> clock_;
};

// A connected consumer end and producer end.
std::pair<EngineEventStream, EngineEventSink> makeEngineEventStream();

// Load progress, a fraction from 0.0 to 1.0; may be called from any thread.
using LoadProgress = std::function<void(double)>;

// The number of tokens a model's tokenizer makes of a text; callable from any thread.
using TokenCounter = std::function<std::int64_t(std::string_view)>;

// An engine that answers chat turns for one model. Engines have identity: the runtime keeps and
// compares instances (through shared pointers) and never copies them.
class ChatEngine {
public:
    virtual ~ChatEngine() = default;

    // The model id the engine serves.
    virtual std::string id() const = 0;
    // Whether the model is resident and ready for `stream`.
    virtual bool isLoaded() const = 0;
    // Brings the model into memory. Blocks until the load ends and throws on failure; the
    // runtime calls it off the main thread. A call while an earlier load is still running waits
    // for that same load instead of starting another.
    virtual void load(const LoadProgress& progress) = 0;
    // Releases the model and all that the engine holds for it; a load that is running when this
    // is called does not leave the model resident.
    virtual void unload() = 0;
    // Starts answering the last (user) message of `history` at once, in a task of the engine's
    // own, and returns the turn's events. A cancelled turn is no failure: it ends with
    // `completed` without a speed, then the stream ends normally.
    virtual EngineEventStream stream(std::vector<EngineMessage> history, std::string systemPrompt,
                                     double temperature, pellucor::Uuid conversationID) = 0;
    // Counts a text's tokens as the loaded model's tokenizer makes them; empty while no model is
    // loaded, or for an engine that cannot tell.
    virtual TokenCounter tokenCounter() const { return {}; }
};

} // namespace brindle
