/*
 * Turns tokens into events through a chain of stages that may each hold text back: detokenizer,
 * stop-string filter, reasoning split, tool-call processor. An ordinary token runs down the chain
 * through processPiece and route, while a reasoning delimiter token goes to handleBoundary, which
 * first drains the upper stages. A false from emit travels back up through every bool return and
 * ends the work at once. finish empties the stages from top to bottom.
 */
#include "PellucorCommon/Decoding/StandardTokenStreamDecoder.h"

#include "PellucorCommon/Utilities/UnicodeText.h"

namespace pellucor {

// The detokenizer is made from tokenizer_, since the parameter has already been moved from. A null
// processor is replaced by the plain-text one, so later code uses processor_ without a null check.
StandardTokenStreamDecoder::StandardTokenStreamDecoder(std::shared_ptr<const Tokenizer> tokenizer,
                                                       std::unique_ptr<ToolCallOutputProcessor> processor,
                                                       const std::set<std::string>& stopStrings,
                                                       const std::optional<ReasoningPair>& reasoning)
    : tokenizer_(std::move(tokenizer)), detokenizer_(tokenizer_->makeStreamingDetokenizer()),
      processor_(processor ? std::move(processor) : std::make_unique<PlainTextOutputProcessor>()),
      stopStringFilter_(stopStrings) {
    if (reasoning) {
        reasoningTokens_ = ReasoningDelimiterTokens::make(reasoning->config, *tokenizer_);
        reasoningEmitter_.emplace(reasoning->config, reasoning->primedInside, reasoningTokens_);
        startDelimiter_ = reasoning->config.startDelimiter;
        endDelimiter_ = reasoning->config.endDelimiter;
    }
}

bool StandardTokenStreamDecoder::isInsideReasoning() const {
    return reasoningEmitter_ && (reasoningEmitter_->isInsideReasoning() || reasoningEmitter_->isReadingLabel());
}

bool StandardTokenStreamDecoder::canEndForSteering() const {
    // Steering may end the output only where no stage holds anything back: pending stop-string
    // text, a half-read delimiter or label, or held whitespace would otherwise be cut off. The
    // tool-call processor has the last word.
    if (!endsInVisibleText_ || stopStringFilter_.hasPendingText()) return false;
    if (reasoningEmitter_ && (reasoningEmitter_->isReadingLabel() || reasoningEmitter_->holdsPartialDelimiter() ||
                              reasoningEmitter_->holdsWhitespace()))
        return false;
    return processor_->canEndForSteering();
}

bool StandardTokenStreamDecoder::emitOutputs(const std::vector<ToolCallOutput>& outputs, const TokenStreamEmit& emit) {
    for (const auto& o : outputs) {
        bool go = true;
        switch (o.kind) {
        case ToolCallOutput::Kind::response: go = emit(TokenStreamEvent::response(o.text)); break;
        case ToolCallOutput::Kind::toolCall: go = emit(TokenStreamEvent::call(*o.toolCall)); break;
        case ToolCallOutput::Kind::rejectedToolCall: go = emit(TokenStreamEvent::rejectedCall(*o.rejected)); break;
        }
        if (!go) return false;
    }
    return true;
}

bool StandardTokenStreamDecoder::emitSegments(const std::vector<ReasoningEventEmitter::Segment>& segments,
                                              const TokenStreamEmit& emit) {
    for (const auto& s : segments) {
        // Reasoning text skips the tool-call processor, so call syntax inside reasoning is not
        // parsed as a call.
        if (s.kind == ReasoningEventEmitter::Segment::Kind::reasoning) {
            if (!emit(TokenStreamEvent::reasoning(s.text))) return false;
        } else if (!emitOutputs(processor_->processChunkOutputs(s.text), emit)) {
            return false;
        }
    }
    return true;
}

bool StandardTokenStreamDecoder::route(const std::string& text, const TokenStreamEmit& emit) {
    if (!reasoningEmitter_) return emitOutputs(processor_->processChunkOutputs(text), emit);
    return emitSegments(reasoningEmitter_->process(text), emit);
}

bool StandardTokenStreamDecoder::processPiece(const std::string& piece, const TokenStreamEmit& emit) {
    auto result = stopStringFilter_.process(piece);
    bool ok = true;
    if (result.text) ok = route(*result.text, emit);
    // A result can carry both text and a stop: with text "ok" and stopped set, "ok" is routed
    // first and the stop event follows. If the consumer refuses the text, no stop is sent. After a
    // stop the return is false whatever emit answered.
    if (result.stopped && ok) {
        emit(TokenStreamEvent::stop());
        return false;
    }
    return ok;
}

// The order matters: text decoded before the delimiter must reach the reasoning split before the
// boundary changes its state, or it would land on the wrong side. A fresh detokenizer then keeps
// text after the delimiter apart from what came before.
bool StandardTokenStreamDecoder::handleBoundary(const ReasoningBoundary& boundary, const TokenStreamEmit& emit) {
    if (auto piece = detokenizer_->finish()) {
        if (!processPiece(*piece, emit)) return false;
    }
    detokenizer_ = tokenizer_->makeStreamingDetokenizer();
    if (auto held = stopStringFilter_.finish()) {
        if (!route(*held, emit)) return false;
    }
    std::string text = boundary.kind == ReasoningBoundary::Kind::start ? startDelimiter_
                       : boundary.kind == ReasoningBoundary::Kind::end ? endDelimiter_
                                                                       : boundary.text;
    // The delimiter's text is run through the filter only to see whether it completes a stop
    // string; any text the filter returns is dropped, as a delimiter is not output.
    if (stopStringFilter_.process(text).stopped) {
        emit(TokenStreamEvent::stop());
        return false;
    }
    // Forgets what the filter kept of the delimiter. With stop string ">>" and a delimiter ending
    // in ">", a following ">" could otherwise complete a stop across the boundary.
    stopStringFilter_.clearBuffer();
    return emitSegments(reasoningEmitter_->process(boundary), emit);
}

bool StandardTokenStreamDecoder::push(TokenId token, const TokenStreamEmit& emit) {
    // Cleared first, so a boundary token or a token that yields no text yet leaves it false.
    endsInVisibleText_ = false;
    if (reasoningTokens_ && reasoningEmitter_) {
        if (auto boundary = reasoningTokens_->boundary(token)) {
            // An implicit end counts only if the emitter accepts it in its current state.
            // Otherwise the token falls through and is decoded as ordinary text.
            if (boundary->kind != ReasoningBoundary::Kind::implicitEnd || reasoningEmitter_->isBoundary(*boundary))
                return handleBoundary(*boundary, emit);
        }
    }
    detokenizer_->append(token);
    auto piece = detokenizer_->next();
    if (!piece) return true;
    // Judged on the piece before filtering; canEndForSteering asks the filter about held text
    // separately.
    endsInVisibleText_ = unicode::endsInVisibleCharacter(*piece);
    return processPiece(*piece, emit);
}

bool StandardTokenStreamDecoder::finish(const TokenStreamEmit& emit) {
    if (auto piece = detokenizer_->finish()) {
        if (!processPiece(*piece, emit)) return false;
    }
    if (auto held = stopStringFilter_.finish()) {
        if (!route(*held, emit)) return false;
    }
    if (reasoningEmitter_ && !emitSegments(reasoningEmitter_->finalize(), emit)) return false;
    // Must come last, because each flush above can still feed chunks to the processor.
    return emitOutputs(processor_->processEOSOutputs(), emit);
}

} // namespace pellucor
