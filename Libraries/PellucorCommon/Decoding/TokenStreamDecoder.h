#pragma once

// The events of a token-stream decoder and the interface every decoder implements (standard,
// Harmony, frame protocol). Decoders never throw on malformed model output.

#include "PellucorCommon/Tokenizer.h"
#include "PellucorCommon/Tool/RejectedToolCall.h"
#include "PellucorCommon/Tool/ToolCall.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pellucor {

struct TokenStreamEvent {
    enum class Kind { reasoning, response, toolCall, protocolError, rejectedToolCall, stop };
    Kind kind = Kind::stop;
    std::string text;                          // reasoning, response, protocolError
    std::optional<ToolCall> toolCall;          // toolCall
    std::optional<RejectedToolCall> rejected;  // rejectedToolCall

    static TokenStreamEvent reasoning(std::string t) { return {Kind::reasoning, std::move(t), {}, {}}; }
    static TokenStreamEvent response(std::string t) { return {Kind::response, std::move(t), {}, {}}; }
    static TokenStreamEvent call(ToolCall c) { return {Kind::toolCall, {}, std::move(c), {}}; }
    static TokenStreamEvent protocolError(std::string t) { return {Kind::protocolError, std::move(t), {}, {}}; }
    static TokenStreamEvent rejectedCall(RejectedToolCall r) { return {Kind::rejectedToolCall, {}, {}, std::move(r)}; }
    static TokenStreamEvent stop() { return {}; }
    bool operator==(const TokenStreamEvent&) const = default;
};

// Takes one event; returns false when the consumer wants no more.
using TokenStreamEmit = std::function<bool(const TokenStreamEvent&)>;

class TokenStreamDecoder {
public:
    virtual ~TokenStreamDecoder() = default;
    virtual std::set<TokenId> additionalStopTokenIDs() const { return {}; }
    virtual bool receivesStopTokens() const { return false; }
    virtual bool isInsideReasoning() const { return false; }
    virtual std::int64_t rejectedToolCallCount() const { return 0; }
    virtual std::int64_t recoveredToolCallCount() const { return 0; }
    virtual bool canEndForSteering() const { return false; }
    // Returns false as soon as an emit returned false or after a stop was emitted.
    virtual bool push(TokenId token, const TokenStreamEmit& emit) = 0;
    // Flushes everything held back; returns whether all events were taken.
    virtual bool finish(const TokenStreamEmit& emit) = 0;
};

} // namespace pellucor
