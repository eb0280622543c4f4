/*
 * Queues instructions for a running response and carries interrupts and cancellation to the loop
 * that generates it. SessionSteering picks a control and sets its pending requests and flags; the
 * loop polls those flags and drains the queue through take or closeAndTake. Closing is one-way:
 * once closed, a control accepts no more instructions. The session's lock guards the list of
 * controls, each control's lock guards that control's state, and no function here holds both at
 * once.
 */
#include "PellucorCommon/Generation/Steering.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "PellucorCommon/Utilities/UnicodeText.h"

namespace pellucor {

const char* SteeringError::description(Kind kind) {
    switch (kind) {
    case Kind::emptyInstruction: return "A steering instruction must contain text.";
    case Kind::queueFull: return "The pending steering queue is full.";
    case Kind::noActiveResponse: return "This session has no response accepting steering.";
    case Kind::responseEnded: return "The response ended before this instruction was applied.";
    case Kind::notSteerable: return "Steering requires a structured conversation history.";
    case Kind::emptyResponse: return "The model produced no assistant output to continue from.";
    case Kind::toolResultsRequired: return "Configure toolDispatch to continue tool calls within this response.";
    }
    return "";
}

SteeringError::SteeringError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}

// The caller must hold lock_. This also runs after pending_ was moved out, since a moved-from
// vector has no guaranteed content and the byte count and early_ must match an empty queue.
void SteeringControl::clearQueue() {
    pending_.clear();
    pendingBytes_ = 0;
    early_ = false;
}

std::vector<SteeringControl::Request> SteeringControl::setSteerable(bool steerable) {
    std::lock_guard guard(lock_);
    steerable_ = steerable;
    if (steerable) return {};
    auto out = std::move(pending_);
    clearQueue();
    return out;
}

std::vector<SteeringControl::Request> SteeringControl::take(bool closeIfEmpty) {
    std::lock_guard guard(lock_);
    if (cancelled_) throw CancellationError();
    // After an interrupt the queue stays as it is, even with closeIfEmpty, so closeAndTake can
    // still return the requests.
    if (interrupted_) return {};
    auto out = std::move(pending_);
    clearQueue();
    // The emptiness test and the close share one lock hold, so no instruction can be queued
    // between them and then be lost.
    if (closeIfEmpty && out.empty()) closed_ = true;
    return out;
}

std::vector<SteeringControl::Request> SteeringControl::closeAndTake() {
    std::lock_guard guard(lock_);
    if (cancelled_) throw CancellationError();
    closed_ = true;
    auto out = std::move(pending_);
    clearQueue();
    return out;
}

void SteeringControl::setTask(Worker cancelTask) {
    Worker toCancel;
    {
        std::lock_guard guard(lock_);
        // A response cancelled before its task was handed over still stops that task, even
        // when the response has already been wound up.
        if (cancelled_) toCancel = std::move(cancelTask);
        else if (!finished_) worker_ = std::move(cancelTask);
    }
    // Called after the lock is released: lock_ is not recursive, so a callback that reads this
    // control would otherwise deadlock.
    if (toCancel) toCancel();
}

void SteeringControl::cancel() {
    Worker toCancel;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        cancelled_ = true;
        closed_ = true;
        clearQueue();
        toCancel = std::move(worker_);
        // A moved-from std::function is in an unspecified state, so it is emptied explicitly.
        worker_ = nullptr;
    }
    if (toCancel) toCancel();
}

void SteeringControl::finish() {
    std::lock_guard guard(lock_);
    closed_ = true;
    finished_ = true;
    clearQueue();
    worker_ = nullptr;
}

bool SteeringControl::early() const { std::lock_guard g(lock_); return early_; }
bool SteeringControl::interrupted() const { std::lock_guard g(lock_); return interrupted_; }
bool SteeringControl::closed() const { std::lock_guard g(lock_); return closed_; }
bool SteeringControl::cancelled() const { std::lock_guard g(lock_); return cancelled_; }
bool SteeringControl::steerable() const { std::lock_guard g(lock_); return steerable_; }
bool SteeringControl::wantsEarlyEnd() const {
    std::lock_guard g(lock_);
    return (early_ || interrupted_) && !closed_;
}

// Without an id the active control comes first, then the others in registration order; with an id
// only registered controls match. The shared pointers keep the controls alive after lock_ is
// released.
std::vector<std::shared_ptr<SteeringControl>> SessionSteering::candidates(const std::optional<ResponseID>& response) const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<SteeringControl>> out;
    if (!response) {
        if (active_) out.push_back(active_);
        for (const auto& c : requests_)
            if (c != active_) out.push_back(c);
    } else {
        for (const auto& c : requests_)
            if (c->responseID() == *response) out.push_back(c);
    }
    return out;
}

Uuid SessionSteering::steer(const std::string& text, SteeringPolicy policy, std::optional<ResponseID> response) {
    if (unicode::trimWhitespace(text).empty()) throw SteeringError(SteeringError::Kind::emptyInstruction);
    auto list = candidates(response);
    if (list.empty()) throw SteeringError(SteeringError::Kind::noActiveResponse);
    const auto n = static_cast<std::int64_t>(text.size());
    for (const auto& c : list) {
        std::lock_guard guard(c->lock_);
        if (c->closed_ || c->interrupted_) continue;
        // The first open, uninterrupted control decides: if it refuses steering or is full, the
        // call throws instead of trying the next one.
        if (!c->steerable_) throw SteeringError(SteeringError::Kind::notSteerable);
        // The size is in bytes and compared with the room left: with 65000 bytes pending, 536 more
        // fit and 537 give queueFull.
        if (c->pending_.size() < SteeringLimits::maxPendingInstructions &&
            n <= SteeringLimits::maxPendingBytes - c->pendingBytes_) {
            Uuid id = Uuid::random();
            c->pending_.push_back({id, text});
            c->pendingBytes_ += n;
            // early_ then stays set until the queue is cleared; the other policy leaves it as it
            // is.
            if (policy == SteeringPolicy::nextSafeBoundary) c->early_ = true;
            return id;
        }
        throw SteeringError(SteeringError::Kind::queueFull);
    }
    throw SteeringError(SteeringError::Kind::responseEnded);
}

void SessionSteering::interrupt(std::optional<ResponseID> response) {
    auto list = candidates(response);
    if (list.empty()) throw SteeringError(SteeringError::Kind::noActiveResponse);
    for (const auto& c : list) {
        std::lock_guard guard(c->lock_);
        if (c->closed_) continue;
        c->interrupted_ = true;
        return;
    }
    throw SteeringError(SteeringError::Kind::responseEnded);
}

void SessionSteering::registerControl(std::shared_ptr<SteeringControl> control) {
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(control));
}

void SessionSteering::start(const std::shared_ptr<SteeringControl>& control) {
    std::lock_guard guard(lock_);
    active_ = control;
}

void SessionSteering::remove(const std::shared_ptr<SteeringControl>& control) {
    std::lock_guard guard(lock_);
    std::erase(requests_, control);
    // Removing an older control must not clear a newer active one.
    if (active_ == control) active_.reset();
}

std::optional<ResponseID> SessionSteering::latestResponse() const {
    std::lock_guard guard(lock_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back()->responseID();
}

// The answer is a snapshot: queue space is not checked, and the control may close before steer is
// called, so steer can still throw.
bool SessionSteering::canSteer(std::optional<ResponseID> response) const {
    for (const auto& c : candidates(response)) {
        std::lock_guard guard(c->lock_);
        if (c->closed_) continue;
        return c->steerable_ && !c->closed_ && !c->interrupted_;
    }
    return false;
}

} // namespace pellucor
