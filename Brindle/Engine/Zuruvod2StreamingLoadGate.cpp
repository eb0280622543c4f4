/*
 * Serialises model construction with a ticket queue. A Passage enters in its constructor and
 * publishes the configuration; its destructor clears that and hands the gate to the oldest waiter.
 */
#include "Engine/Zuruvod2StreamingLoadGate.h"

namespace brindle {

namespace {
std::mutex configLock;
std::optional<Zuruvod2StreamingConfig> activeStreamingConfig;
} // namespace

Zuruvod2StreamingLoadGate& Zuruvod2StreamingLoadGate::shared() {
    static Zuruvod2StreamingLoadGate gate;
    return gate;
}

std::optional<Zuruvod2StreamingConfig> Zuruvod2StreamingLoadGate::activeConfig() {
    std::lock_guard lock(configLock);
    return activeStreamingConfig;
}

Zuruvod2StreamingLoadGate::Passage::Passage(Zuruvod2StreamingLoadGate& gate,
                                            const std::optional<Zuruvod2StreamingConfig>& config)
    : gate_(gate) {
    std::unique_lock lock(gate.mutex_);
    if (gate.busy_) {
        const auto ticket = gate.nextTicket_++;
        gate.waiters_.push_back(ticket);
        // The leaving caller hands the gate over to the first waiter: it stays busy meanwhile.
        gate.turn_.wait(lock, [&] { return gate.handedTo_ == ticket; });
        // busy_ stayed true during the handover, so a caller arriving before this one woke has
        // queued behind it instead of overtaking.
        gate.handedTo_.reset();
    }
    gate.busy_ = true;
    std::lock_guard configGuard(configLock);
    activeStreamingConfig = config;
}

Zuruvod2StreamingLoadGate::Passage::~Passage() {
    {
        // Clearing must come before the handover, or it could wipe the configuration the next
        // caller has just published.
        std::lock_guard configGuard(configLock);
        activeStreamingConfig.reset();
    }
    std::lock_guard lock(gate_.mutex_);
    if (!gate_.waiters_.empty()) {
        gate_.handedTo_ = gate_.waiters_.front();
        gate_.waiters_.pop_front();
        gate_.turn_.notify_all();
    } else {
        gate_.busy_ = false;
    }
}

} // namespace brindle
