#pragma once

// What the standard decoder needs of the tool-call processor: answer text in, ordered outputs
// (plain text, accepted calls, rejected calls) out.

#include "PellucorCommon/Tool/RejectedToolCall.h"
#include "PellucorCommon/Tool/ToolCall.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

struct ToolCallOutput {
    enum class Kind { response, toolCall, rejectedToolCall };
    Kind kind = Kind::response;
    std::string text;
    std::optional<ToolCall> toolCall;
    std::optional<RejectedToolCall> rejected;
};

class ToolCallOutputProcessor {
public:
    virtual ~ToolCallOutputProcessor() = default;
    virtual std::vector<ToolCallOutput> processChunkOutputs(std::string_view chunk) = 0;
    virtual std::vector<ToolCallOutput> processEOSOutputs() = 0;
    virtual bool canEndForSteering() const = 0;
    virtual std::int64_t rejectedToolCallCount() const = 0;
    virtual std::int64_t recoveredToolCallCount() const = 0;
};

// Passes all text through as answer text: the processor of generations without tool calling.
class PlainTextOutputProcessor final : public ToolCallOutputProcessor {
public:
    std::vector<ToolCallOutput> processChunkOutputs(std::string_view chunk) override {
        if (chunk.empty()) return {};
        return {ToolCallOutput{ToolCallOutput::Kind::response, std::string(chunk), {}, {}}};
    }
    std::vector<ToolCallOutput> processEOSOutputs() override { return {}; }
    bool canEndForSteering() const override { return true; }
    std::int64_t rejectedToolCallCount() const override { return 0; }
    std::int64_t recoveredToolCallCount() const override { return 0; }
};

} // namespace pellucor
