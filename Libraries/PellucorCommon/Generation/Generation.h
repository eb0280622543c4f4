#pragma once

// The events of a text generation and its completion record (the generation loop streams them).

#include "PellucorCommon/Generation/SpeculativeDecoding.h"
#include "PellucorCommon/Generation/Steering.h"
#include "PellucorCommon/Tokenizer.h"
#include "PellucorCommon/Tool/RejectedToolCall.h"
#include "PellucorCommon/Tool/ToolCall.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pellucor {

enum class GenerateStopReason { stop, length, steered, interrupted, cancelled };

struct GenerateCompletionInfo {
    std::int64_t promptTokenCount = 0;
    std::int64_t cachedPromptTokenCount = 0;
    std::int64_t generationTokenCount = 0;
    std::int64_t evictedTokenCount = 0;
    std::optional<std::int64_t> reasoningTokenCount;
    std::optional<std::int64_t> answerTokenCount;
    double promptTime = 0;
    double generateTime = 0;
    GenerateStopReason stopReason = GenerateStopReason::stop;
    std::optional<std::int64_t> proposedDraftTokens;
    std::optional<std::int64_t> acceptedDraftTokens;
    std::optional<std::string> passthroughReason;
    std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry;
    std::optional<SpeculativeDecodingFallbackReason> speculativeDecodingFallbackReason;
    std::int64_t rejectedToolCallCount = 0;
    std::int64_t recoveredToolCallCount = 0;
    bool operator==(const GenerateCompletionInfo&) const = default;
};

struct Generation {
    enum class Kind { chunk, reasoning, info, toolCall, rejectedToolCall, steering };
    Kind kind = Kind::chunk;
    std::string text;                           // chunk, reasoning
    std::optional<GenerateCompletionInfo> info; // info
    std::optional<ToolCall> toolCall;           // toolCall
    std::optional<RejectedToolCall> rejected;   // rejectedToolCall
    std::optional<SteeringEvent> steering;      // steering

    static Generation chunk(std::string t) { return {Kind::chunk, std::move(t), {}, {}, {}, {}}; }
    static Generation reasoningText(std::string t) { return {Kind::reasoning, std::move(t), {}, {}, {}, {}}; }
    static Generation completion(GenerateCompletionInfo i) { return {Kind::info, {}, std::move(i), {}, {}, {}}; }
    static Generation call(ToolCall c) { return {Kind::toolCall, {}, {}, std::move(c), {}, {}}; }
    static Generation rejectedCall(RejectedToolCall r) { return {Kind::rejectedToolCall, {}, {}, {}, std::move(r), {}}; }
    static Generation steeringEvent(SteeringEvent e) { return {Kind::steering, {}, {}, {}, {}, std::move(e)}; }
    bool operator==(const Generation&) const = default;
};

// The event of a raw-token generation.
struct TokenGeneration {
    enum class Kind { token, info };
    Kind kind = Kind::token;
    TokenId token = 0;
    std::optional<GenerateCompletionInfo> info;
    bool operator==(const TokenGeneration&) const = default;
};

} // namespace pellucor
