/*
 * Declares the two layers that turn tokens into stream events. The inner decoder owns the frame
 * parser, the tool-call parser and separate detokenizers for reasoning and answer text, and maps a
 * parse step to at most one event. The outer adapter implements the TokenStreamDecoder interface
 * on top of it and adds the stop-string filter and the count of rejected tool calls.
 */
#pragma once

// The token-stream decoder of the "zori" frame protocol: frames addressed to the model itself
// (reasoning), to the user (answer) or to a tool (a tool call).

#include "PellucorCommon/Decoding/DuvoFrameParser.h"
#include "PellucorCommon/Decoding/TokenStreamDecoder.h"
#include "PellucorCommon/StopStringFilter.h"
#include "PellucorCommon/StreamingDetokenizer.h"
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/Parsers/ZORIToolCallParser.h"
#include "PellucorCommon/Tool/ToolCallPolicy.h"

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace pellucor {

class DuvoProtocolDecoder {
public:
    DuvoProtocolDecoder(DuvoFrameParser parser, std::shared_ptr<const Tokenizer> tokenizer,
                        std::optional<ToolDeclarations> tools, ToolCallValidationPolicy validation);
    // Written out because the unique_ptr detokenizers rule out an implicit copy. Declaring it also
    // suppresses the implicit move constructor, so moving a decoder runs this copy as well.
    DuvoProtocolDecoder(const DuvoProtocolDecoder& other);

    std::optional<TokenStreamEvent> route(const DuvoParseStep& step);
    // The text still held by the detokenizers of an open frame (reasoning first).
    std::vector<TokenStreamEvent> flushText();

    // Hands out the decoder's own parser, so tokens pushed through this reference advance the
    // state that later steps come from.
    DuvoFrameParser& parser() { return parser_; }
    bool isInsideReasoning() const { return isInsideReasoning_; }
    bool endsInVisibleText() const { return endsInVisibleText_; }

private:
    DuvoFrameParser parser_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    ZORIToolCallParser toolParser_;
    std::optional<ToolDeclarations> tools_;
    ToolCallValidationPolicy validationPolicy_;
    // Reasoning and answer text have separate detokenizers, so a partly decoded character of one
    // cannot run into the other.
    std::unique_ptr<StreamingDetokenizer> reasoningDetokenizer_;
    std::unique_ptr<StreamingDetokenizer> responseDetokenizer_;
    bool isInsideReasoning_ = false;
    bool endsInVisibleText_ = false;
};

class DuvoStreamAdapter final : public TokenStreamDecoder {
public:
    // Nothing when the tokenizer lacks the control tokens.
    static std::unique_ptr<DuvoStreamAdapter> make(std::shared_ptr<const Tokenizer> tokenizer,
                                                   std::optional<ToolDeclarations> tools,
                                                   const std::set<std::string>& stopStrings, const ToolCallPolicy& policy);
    DuvoStreamAdapter(DuvoProtocolDecoder decoder, StopStringFilter filter, std::set<TokenId> additionalStopTokenIDs);

    std::set<TokenId> additionalStopTokenIDs() const override { return additionalStopTokenIDs_; }
    // Stop tokens must reach push() too, since in a frame protocol they can also be what closes a
    // frame.
    bool receivesStopTokens() const override { return true; }
    bool isInsideReasoning() const override { return decoder_.isInsideReasoning(); }
    std::int64_t rejectedToolCallCount() const override { return rejectedToolCallCount_; }
    bool canEndForSteering() const override;
    bool push(TokenId token, const TokenStreamEmit& emit) override;
    bool finish(const TokenStreamEmit& emit) override;

private:
    bool deliver(const TokenStreamEvent& event, const TokenStreamEmit& emit);
    bool flushFilter(const TokenStreamEmit& emit);

    DuvoProtocolDecoder decoder_;
    StopStringFilter stopStringFilter_;
    std::int64_t rejectedToolCallCount_ = 0;
    std::set<TokenId> additionalStopTokenIDs_;
};

} // namespace pellucor
