#pragma once

// Steering: instructions added to a chat response while it is generated, and interrupts. Each
// streamed response owns one SteeringControl; the session owns one SessionSteering front.

#include "PellucorCommon/Utilities/Uuid.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

enum class SteeringPolicy { nextSafeBoundary, nextStepBoundary };

namespace SteeringLimits {
inline constexpr std::size_t maxPendingInstructions = 32;
inline constexpr std::int64_t maxPendingBytes = 65536;
} // namespace SteeringLimits

class SteeringError : public std::runtime_error {
public:
    enum class Kind { emptyInstruction, queueFull, noActiveResponse, responseEnded, notSteerable, emptyResponse, toolResultsRequired };
    explicit SteeringError(Kind kind);
    Kind kind() const noexcept { return kind_; }
    static const char* description(Kind kind);
    bool operator==(const SteeringError& o) const { return kind_ == o.kind_; }

private:
    Kind kind_;
};

struct SteeringFailure {
    std::vector<Uuid> ids;
    std::vector<std::string> instructions;
    SteeringError::Kind reason;
    bool operator==(const SteeringFailure&) const = default;
};

struct SteeringEvent {
    enum class Kind { applied, failed };
    Kind kind = Kind::applied;
    std::vector<Uuid> applied;                 // applied
    std::optional<SteeringFailure> failure;    // failed
    bool operator==(const SteeringEvent&) const = default;
};

// Identity of one streamed response.
struct ResponseID {
    Uuid rawValue = Uuid::random();
    bool operator==(const ResponseID&) const = default;
};

class SteeringControl {
public:
    struct Request {
        Uuid id;
        std::string text;
        bool operator==(const Request&) const = default;
    };
    // The response's task handle: cancelling it stops the response's work.
    using Worker = std::function<void()>;

    SteeringControl() = default;
    SteeringControl(const SteeringControl&) = delete;
    SteeringControl& operator=(const SteeringControl&) = delete;

    const ResponseID& responseID() const { return responseID_; }

    std::vector<Request> setSteerable(bool steerable);
    // Throws CancellationError when the response was cancelled.
    std::vector<Request> take(bool closeIfEmpty);
    std::vector<Request> closeAndTake();
    void setTask(Worker cancelTask);
    void cancel();
    void finish();

    // Flags read by the generation loop (each under the lock).
    bool early() const;
    bool interrupted() const;
    bool closed() const;
    bool cancelled() const;
    bool steerable() const;
    // Whether the loop may end the generation now: early or interrupted, and not closed.
    bool wantsEarlyEnd() const;

private:
    friend class SessionSteering;
    void clearQueue();

    ResponseID responseID_;
    mutable std::mutex lock_;
    std::vector<Request> pending_;
    std::int64_t pendingBytes_ = 0;
    bool early_ = false;
    bool interrupted_ = false;
    bool closed_ = false;
    bool cancelled_ = false;
    bool finished_ = false;
    bool steerable_ = true;
    Worker worker_;
};

class SessionSteering {
public:
    // Queues an instruction and returns its request id; throws SteeringError.
    Uuid steer(const std::string& text, SteeringPolicy policy, std::optional<ResponseID> response = std::nullopt);
    void interrupt(std::optional<ResponseID> response = std::nullopt);
    void registerControl(std::shared_ptr<SteeringControl> control);
    void start(const std::shared_ptr<SteeringControl>& control);
    void remove(const std::shared_ptr<SteeringControl>& control);
    std::optional<ResponseID> latestResponse() const;
    bool canSteer(std::optional<ResponseID> response = std::nullopt) const;

private:
    std::vector<std::shared_ptr<SteeringControl>> candidates(const std::optional<ResponseID>& response) const;

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<SteeringControl>> requests_;
    std::shared_ptr<SteeringControl> active_;
};

} // namespace pellucor
