/*
 * Carries a turn's events from the engine to its reader, a failure travelling as a queued element
 * behind the events sent before it, so those are still delivered. next() waits and rethrows the
 * failure, while take() drains the queue and hands the failure back as a value. Both set ended_,
 * after which neither reads the inner stream again.
 */
#include "Engine/ChatEngine.h"

namespace brindle {

std::optional<EngineEvent> EngineEventStream::next() {
    if (ended_) return std::nullopt;
    auto element = inner_.next();
    if (!element) {
        ended_ = true;
        return std::nullopt;
    }
    if (auto* error = std::get_if<std::exception_ptr>(&element->item)) {
        ended_ = true;
        inner_.cancel();
        std::rethrow_exception(*error);
    }
    return std::get<EngineEvent>(std::move(element->item));
}

EngineEventStream::Taken EngineEventStream::take() {
    Taken taken;
    if (ended_) {
        taken.ended = true;
        return taken;
    }
    bool over = false;
    for (auto& element : inner_.takeAll(over)) {
        if (auto* error = std::get_if<std::exception_ptr>(&element.item)) {
            taken.failure = *error;
            over = true;
            break;
        }
        taken.events.push_back({std::get<EngineEvent>(std::move(element.item)), element.arrivedAt});
    }
    if (taken.failure) inner_.cancel();
    if (over) ended_ = true;
    taken.ended = over;
    return taken;
}

// Both ends share one clock, so a clock the reader sets also stamps what the sink queues.
std::pair<EngineEventStream, EngineEventSink> makeEngineEventStream() {
    auto [stream, continuation] = pellucor::AsyncEventStream<EngineEventStream::Element>::make();
    auto clock = std::make_shared<EngineEventStream::ArrivalClock>();
    return {EngineEventStream(std::move(stream), clock), EngineEventSink(std::move(continuation), clock)};
}

} // namespace brindle
