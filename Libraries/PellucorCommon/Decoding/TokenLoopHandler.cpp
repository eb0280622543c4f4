/*
 * Chooses the decoder for a generation and translates its events into what the generation loop and
 * the consumer understand. Every token and the final flush go through drive, which wraps the
 * consumer's callback, tracks what kind of output has appeared and reduces the outcome to more,
 * stop or cancelled. The raw handler has no decoder and simply emits token ids.
 */
#include "PellucorCommon/Decoding/TokenLoopHandler.h"

#include "PellucorCommon/Decoding/ProcessorToolCallOutputs.h"
#include "PellucorCommon/Decoding/StandardTokenStreamDecoder.h"
#include "PellucorCommon/Decoding/ToolCallFormatDecoders.h"
#include "PellucorCommon/Utilities/Logger.h"

namespace pellucor {

std::unique_ptr<TokenStreamDecoder> makeTokenStreamDecoder(std::shared_ptr<const Tokenizer> tokenizer,
                                                           std::optional<ToolCallFormat> format,
                                                           std::optional<ToolDeclarations> tools,
                                                           const std::set<std::string>& stopStrings,
                                                           const ToolCallPolicy& policy,
                                                           const std::optional<ReasoningPair>& reasoning) {
    if (format) {
        // The tokenizer and the tools are copied, not moved, because a null result means the
        // standard decoder below still needs them.
        if (auto d = makeProtocolTokenStreamDecoder(*format, tokenizer, tools, stopStrings, policy)) return d;
    }
    // Without a format the processor is set up for json.
    auto processor = std::make_unique<ProcessorToolCallOutputs>(format.value_or(ToolCallFormat::json), std::move(tools), policy);
    return std::make_unique<StandardTokenStreamDecoder>(std::move(tokenizer), std::move(processor), stopStrings, reasoning);
}

TextToolTokenLoopHandler::TextToolTokenLoopHandler(std::shared_ptr<const Tokenizer> tokenizer,
                                                   const std::set<std::string>& stopStrings,
                                                   std::optional<ToolCallFormat> format,
                                                   std::optional<ToolDeclarations> tools, const ToolCallPolicy& policy,
                                                   const std::optional<ReasoningPair>& reasoning)
    : decoder_(makeTokenStreamDecoder(std::move(tokenizer), format, std::move(tools), stopStrings, policy, reasoning)) {}

TextToolTokenLoopHandler::TextToolTokenLoopHandler(std::unique_ptr<TokenStreamDecoder> decoder)
    : decoder_(std::move(decoder)) {}

bool TextToolTokenLoopHandler::canEndForSteering() const {
    // Needs some non-empty text first. A single tool call, rejection or protocol error turns
    // steering off for the rest of the generation, since the flags are never cleared.
    return hasOutput_ && !hasNonTextOutput_ && decoder_->canEndForSteering();
}

// The decoder reports only true or false, which can't tell a stop from a consumer that refused an
// event. So the callback records the disposition of the latest event in pending and returns false
// for anything but more, which makes the decoder return at once and leaves the reason in pending.
template <typename Run>
TokenLoopDisposition TextToolTokenLoopHandler::drive(const Emit& emit, Run&& run) {
    auto pending = TokenLoopDisposition::more;
    auto translate = [&](const TokenStreamEvent& e) -> bool {
        switch (e.kind) {
        case TokenStreamEvent::Kind::reasoning:
        case TokenStreamEvent::Kind::response: {
            // Empty text is still emitted but does not count as output.
            if (!e.text.empty()) hasOutput_ = true;
            bool ok = emit(e.kind == TokenStreamEvent::Kind::reasoning ? Generation::reasoningText(e.text)
                                                                        : Generation::chunk(e.text));
            pending = ok ? TokenLoopDisposition::more : TokenLoopDisposition::cancelled;
            break;
        }
        case TokenStreamEvent::Kind::toolCall:
            hasNonTextOutput_ = true;
            pending = emit(Generation::call(*e.toolCall)) ? TokenLoopDisposition::more : TokenLoopDisposition::cancelled;
            break;
        case TokenStreamEvent::Kind::rejectedToolCall:
            hasNonTextOutput_ = true;
            pending = emit(Generation::rejectedCall(*e.rejected)) ? TokenLoopDisposition::more
                                                                  : TokenLoopDisposition::cancelled;
            break;
        case TokenStreamEvent::Kind::protocolError:
            hasNonTextOutput_ = true;
            log::error("TokenStreamProtocol", e.text);
            // A protocol error is logged and not passed to the consumer, and decoding goes on.
            pending = TokenLoopDisposition::more;
            break;
        // Nothing is emitted for a stop; the consumer's side learns of it through the returned
        // disposition.
        case TokenStreamEvent::Kind::stop: pending = TokenLoopDisposition::stop; break;
        }
        return pending == TokenLoopDisposition::more;
    };
    bool go = run(translate);
    // The recorded reason outranks the bool. For a response "a" followed by a stop, pending goes
    // from more to stop, push returns false, and the result is stop, not cancelled. The line below
    // covers a decoder that returns false without such a reason.
    if (pending != TokenLoopDisposition::more) return pending;
    return go ? TokenLoopDisposition::more : TokenLoopDisposition::cancelled;
}

TokenLoopDisposition TextToolTokenLoopHandler::onToken(TokenId token, const Emit& emit) {
    return drive(emit, [&](const TokenStreamEmit& e) { return decoder_->push(token, e); });
}

TokenLoopDisposition TextToolTokenLoopHandler::onStopToken(TokenId token, const Emit& emit) {
    // A decoder that takes no stop tokens never sees this one, so its text can't leak into the
    // output. The answer is more, because nothing was refused.
    if (!decoder_->receivesStopTokens()) return TokenLoopDisposition::more;
    return onToken(token, emit);
}

TokenLoopDisposition TextToolTokenLoopHandler::onGenerationEnd(const Emit& emit) {
    auto d = drive(emit, [&](const TokenStreamEmit& e) { return decoder_->finish(e); });
    return d;
}

Generation TextToolTokenLoopHandler::infoEvent(const GenerateCompletionInfo& info) const {
    GenerateCompletionInfo copy = info;
    // These four fields replace whatever the passed info holds. The counts are read from the
    // decoder at this moment, so calls settled by the final flush are included only if
    // onGenerationEnd ran first.
    copy.cachedPromptTokenCount = cachedPromptTokenCount;
    copy.speculativeDecodingFallbackReason = speculativeDecodingFallbackReason;
    copy.rejectedToolCallCount = decoder_->rejectedToolCallCount();
    copy.recoveredToolCallCount = decoder_->recoveredToolCallCount();
    return Generation::completion(std::move(copy));
}

TokenLoopDisposition RawTokenLoopHandler::onToken(TokenId token, const Emit& emit) {
    // Ends only when the consumer refuses; this handler never reports stop.
    return emit({TokenGeneration::Kind::token, token, std::nullopt}) ? TokenLoopDisposition::more
                                                                     : TokenLoopDisposition::cancelled;
}

} // namespace pellucor
