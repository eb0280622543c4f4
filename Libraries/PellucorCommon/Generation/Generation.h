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
#include <vector>

namespace pellucor {

enum class GenerateStopReason { stop, length, steered, interrupted, cancelled };

// The answer of a synchronous generation's per-token callback.
enum class GenerateDisposition { more, stop };

// A rate or a time as the summaries write it: a decimal number of at most six significant digits
// in the C library's current locale (its decimal point and digit grouping), never in exponent
// notation; infinity and not-a-number as the standard library writes them.
std::string summaryDecimal(double value);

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

    std::int64_t totalPromptTokenCount() const { return promptTokenCount + cachedPromptTokenCount; }
    // The share of the prompt that came from a reused cache, 0 ... 1.
    double cacheEfficiency() const {
        const auto total = totalPromptTokenCount();
        return total > 0 ? double(cachedPromptTokenCount) / double(total) : 0.0;
    }
    double promptTokensPerSecond() const { return double(promptTokenCount) / promptTime; }
    double tokensPerSecond() const { return double(generationTokenCount) / generateTime; }
    // Two to five lines: prompt, generation, cache reuse, dropped context, reasoning.
    std::string summary() const;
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

    static std::vector<Generation> collect(std::optional<std::vector<Generation>> accumulated, Generation event) {
        auto list = accumulated ? std::move(*accumulated) : std::vector<Generation>{};
        list.push_back(std::move(event));
        return list;
    }
};

// The event of a raw-token generation.
struct TokenGeneration {
    enum class Kind { token, info };
    Kind kind = Kind::token;
    TokenId token = 0;
    std::optional<GenerateCompletionInfo> info;
    bool operator==(const TokenGeneration&) const = default;

    static std::vector<TokenGeneration> collect(std::optional<std::vector<TokenGeneration>> accumulated,
                                                TokenGeneration event) {
        auto list = accumulated ? std::move(*accumulated) : std::vector<TokenGeneration>{};
        list.push_back(std::move(event));
        return list;
    }
};

} // namespace pellucor
