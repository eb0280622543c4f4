/*
 * Declares a decoder whose members form one pipeline, with an optional reasoning stage in the
 * middle. All of them keep state between push calls, so tokens must arrive in order and finish
 * must follow the last one.
 */
#pragma once

// The decoder of every model without a framed output protocol: streaming detokenizer, stop-string
// filter, reasoning split and tool-call processor, per token. Reasoning delimiters that are
// single tokens bypass the detokenizer and reach the reasoning split as boundaries.

#include "PellucorCommon/Decoding/TokenStreamDecoder.h"
#include "PellucorCommon/Decoding/ToolCallOutputProcessor.h"
#include "PellucorCommon/Reasoning/ReasoningEventEmitter.h"
#include "PellucorCommon/StopStringFilter.h"
#include "PellucorCommon/StreamingDetokenizer.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pellucor {

// Passed as an optional: without a pair the decoder has no reasoning stage, and all text goes
// straight to the tool-call processor.
struct ReasoningPair {
    ReasoningConfig config;
    bool primedInside = false;
};

class StandardTokenStreamDecoder final : public TokenStreamDecoder {
public:
    StandardTokenStreamDecoder(std::shared_ptr<const Tokenizer> tokenizer,
                               std::unique_ptr<ToolCallOutputProcessor> toolCallProcessor,
                               const std::set<std::string>& stopStrings,
                               const std::optional<ReasoningPair>& reasoning = std::nullopt);

    bool isInsideReasoning() const override;
    std::int64_t rejectedToolCallCount() const override { return processor_->rejectedToolCallCount(); }
    std::int64_t recoveredToolCallCount() const override { return processor_->recoveredToolCallCount(); }
    bool canEndForSteering() const override;
    bool push(TokenId token, const TokenStreamEmit& emit) override;
    bool finish(const TokenStreamEmit& emit) override;

private:
    bool route(const std::string& text, const TokenStreamEmit& emit);
    bool emitSegments(const std::vector<ReasoningEventEmitter::Segment>& segments, const TokenStreamEmit& emit);
    bool emitOutputs(const std::vector<ToolCallOutput>& outputs, const TokenStreamEmit& emit);
    bool processPiece(const std::string& piece, const TokenStreamEmit& emit);
    bool handleBoundary(const ReasoningBoundary& boundary, const TokenStreamEmit& emit);

    // Must stay declared before detokenizer_, because members are initialised in declaration order
    // and the detokenizer is made from it.
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::unique_ptr<StreamingDetokenizer> detokenizer_;
    std::unique_ptr<ToolCallOutputProcessor> processor_;
    StopStringFilter stopStringFilter_;
    // Describes the latest push only: true when that token produced a piece ending in a visible
    // character.
    bool endsInVisibleText_ = false;
    std::optional<ReasoningEventEmitter> reasoningEmitter_;
    // When empty, push looks for no boundary tokens and delimiters reach the emitter as text.
    std::optional<ReasoningDelimiterTokens> reasoningTokens_;
    // Stand in for the text of a start or end token, which never passes the detokenizer, when stop
    // strings are checked.
    std::string startDelimiter_, endDelimiter_;
};

} // namespace pellucor
