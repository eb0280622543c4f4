/*
 * Declares the two stages between sampled Harmony tokens and a TokenStreamEmit callback. The
 * router takes one HarmonyParseStep at a time and returns its events as plain values, so it knows
 * nothing of the callback. The adapter holds the parser, the router and the stop-string filter,
 * and passes the events on through the bool-returning emit. Both stages carry state from token to
 * token and declare no reset, so an instance belongs to one generation, with finish after the last
 * push.
 */
#pragma once

// Routes Harmony frames to reasoning, answer text and tool calls, and the token-stream decoder of
// the "gpt_oss" format built on it.

#include "PellucorCommon/Decoding/HarmonyFrameParser.h"
#include "PellucorCommon/Decoding/TokenStreamDecoder.h"
#include "PellucorCommon/StopStringFilter.h"
#include "PellucorCommon/StreamingDetokenizer.h"
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/ToolCallPolicy.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellucor {

class HarmonyOutputRouter {
public:
    // The kind tells which payload to read. It has no default value, so set it when the event is
    // built. Equality compares the unused payloads too.
    struct Event {
        enum class Kind { reasoning, response, toolCall, rejectedToolCall, protocolError };
        Kind kind;
        std::string text;
        std::optional<ToolCall> toolCall;
        std::optional<RejectedToolCall> rejected;
        bool operator==(const Event&) const = default;
    };

    HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer, std::optional<ToolDeclarations> tools,
                        const ToolCallPolicy& policy);
    HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer, std::optional<std::set<std::string>> allowedToolNames);
    // Written by hand because the unique_ptr detokenizers rule out an implicit copy constructor.
    // Declaring it also suppresses the implicit move constructor, so moving a router runs this
    // copy.
    HarmonyOutputRouter(const HarmonyOutputRouter& other);

    static std::optional<std::set<std::string>> allowedToolNames(const std::optional<ToolDeclarations>& tools);

    std::vector<Event> route(const HarmonyParseStep& step);
    std::vector<Event> finish();
    bool endsInVisibleText() const { return endsInVisibleText_; }
    bool hasEmittedToolCall() const { return hasEmittedToolCall_; }

private:
    std::optional<Event> closedToolFrame(const HarmonyFrame& frame);

    std::optional<std::set<std::string>> allowedToolNames_;
    std::optional<ToolDeclarations> tools_;
    ToolCallValidationPolicy validationPolicy_ = ToolCallValidationPolicy::permissive;
    bool hasEmittedToolCall_ = false;
    std::shared_ptr<const Tokenizer> tokenizer_;
    // Reasoning and answer each have their own detokenizer, so the decoding state of one never
    // mixes with the other.
    std::unique_ptr<StreamingDetokenizer> reasoningDetokenizer_;
    std::unique_ptr<StreamingDetokenizer> responseDetokenizer_;
    bool endsInVisibleText_ = false;
};

class HarmonyStreamAdapter final : public TokenStreamDecoder {
public:
    // Nothing when the tokenizer lacks the Harmony control tokens.
    static std::unique_ptr<HarmonyStreamAdapter> make(std::shared_ptr<const Tokenizer> tokenizer,
                                                      std::optional<ToolDeclarations> tools,
                                                      const std::set<std::string>& stopStrings,
                                                      const ToolCallPolicy& policy);
    HarmonyStreamAdapter(HarmonyFrameParser parser, HarmonyOutputRouter router, StopStringFilter filter);

    std::set<TokenId> additionalStopTokenIDs() const override { return additionalStopTokenIDs_; }
    // With false here, TextToolTokenLoopHandler::onStopToken would drop the stop token before push
    // could see it.
    bool receivesStopTokens() const override { return true; }
    bool isInsideReasoning() const override { return parser_.isInsideReasoning(); }
    // Only rejections are counted here. The recovered count keeps the base class's 0.
    std::int64_t rejectedToolCallCount() const override { return rejectedToolCallCount_; }
    bool canEndForSteering() const override;
    bool push(TokenId token, const TokenStreamEmit& emit) override;
    bool finish(const TokenStreamEmit& emit) override;

private:
    bool deliver(const HarmonyOutputRouter::Event& event, const TokenStreamEmit& emit);
    bool flushFilter(const TokenStreamEmit& emit);

    HarmonyFrameParser parser_;
    HarmonyOutputRouter router_;
    StopStringFilter stopStringFilter_;
    std::int64_t rejectedToolCallCount_ = 0;
    std::set<TokenId> additionalStopTokenIDs_;
};

} // namespace pellucor
