/*
 * Turns generated tokens into stream events: reasoning, response text, tool calls, rejected calls
 * and protocol errors. A token goes through the frame parser, `route` makes at most one event of
 * the resulting step, and `deliver` hands it to the consumer, with response text passing the
 * stop-string filter on the way. A false result means that the consumer declined an event or a
 * stop string was met. `finish` comes last and drains the detokenizers, the parser and the filter
 * in that order.
 */
#include "PellucorCommon/Decoding/DuvoStreamAdapter.h"

#include "PellucorCommon/Tool/ToolArgumentNormalization.h"
#include "PellucorCommon/Tool/ToolSchemaValidator.h"
#include "PellucorCommon/Utilities/UnicodeText.h"
#include "PellucorCommon/Utilities/Uuid.h"

namespace pellucor {

DuvoProtocolDecoder::DuvoProtocolDecoder(DuvoFrameParser parser, std::shared_ptr<const Tokenizer> tokenizer,
                                         std::optional<ToolDeclarations> tools, ToolCallValidationPolicy validation)
    : parser_(std::move(parser)), tokenizer_(std::move(tokenizer)), tools_(std::move(tools)),
      validationPolicy_(validation), reasoningDetokenizer_(tokenizer_->makeStreamingDetokenizer()),
      responseDetokenizer_(tokenizer_->makeStreamingDetokenizer()) {}

// The detokenizers are cloned, not shared, so that a copy made in mid-stream goes on with its own
// partly decoded text.
DuvoProtocolDecoder::DuvoProtocolDecoder(const DuvoProtocolDecoder& o)
    : parser_(o.parser_), tokenizer_(o.tokenizer_), tools_(o.tools_), validationPolicy_(o.validationPolicy_),
      reasoningDetokenizer_(o.reasoningDetokenizer_->clone()), responseDetokenizer_(o.responseDetokenizer_->clone()),
      isInsideReasoning_(o.isInsideReasoning_), endsInVisibleText_(o.endsInVisibleText_) {}

std::vector<TokenStreamEvent> DuvoProtocolDecoder::flushText() {
    std::vector<TokenStreamEvent> out;
    if (auto t = reasoningDetokenizer_->finish()) out.push_back(TokenStreamEvent::reasoning(*t));
    if (auto t = responseDetokenizer_->finish()) out.push_back(TokenStreamEvent::response(*t));
    reasoningDetokenizer_ = tokenizer_->makeStreamingDetokenizer();
    responseDetokenizer_ = tokenizer_->makeStreamingDetokenizer();
    return out;
}

std::optional<TokenStreamEvent> DuvoProtocolDecoder::route(const DuvoParseStep& step) {
    // Reset on each step, so the flag holds only directly after a payload token whose text ends in
    // a visible character; the end of a frame clears it again.
    endsInVisibleText_ = false;
    using R = DuvoRecipient::Kind;
    switch (step.kind) {
    case DuvoParseStep::Kind::frameStarted:
        reasoningDetokenizer_ = tokenizer_->makeStreamingDetokenizer();
        responseDetokenizer_ = tokenizer_->makeStreamingDetokenizer();
        isInsideReasoning_ = step.recipient.kind == R::reasoning;
        return std::nullopt;
    case DuvoParseStep::Kind::payloadToken: {
        isInsideReasoning_ = step.recipient.kind == R::reasoning;
        // Tokens for a tool give no event here; the parser collects them and returns them with the
        // end of the frame.
        if (step.recipient.kind != R::reasoning && step.recipient.kind != R::user) return std::nullopt;
        auto& d = isInsideReasoning_ ? reasoningDetokenizer_ : responseDetokenizer_;
        d->append(step.token);
        auto text = d->next();
        // The detokenizer can hold text back, for instance while a character is split over several
        // tokens. Then there is no event yet.
        if (!text || text->empty()) return std::nullopt;
        endsInVisibleText_ = unicode::endsInVisibleCharacter(*text);
        return isInsideReasoning_ ? TokenStreamEvent::reasoning(std::move(*text))
                                  : TokenStreamEvent::response(std::move(*text));
    }
    case DuvoParseStep::Kind::frameEnded: {
        isInsideReasoning_ = false;
        switch (step.recipient.kind) {
        case R::reasoning:
        case R::user: {
            bool reasoning = step.recipient.kind == R::reasoning;
            auto& d = reasoning ? reasoningDetokenizer_ : responseDetokenizer_;
            // Fetches what the detokenizer still held back, which would otherwise be lost when it
            // is replaced.
            auto text = d->finish();
            d = tokenizer_->makeStreamingDetokenizer();
            if (!text) return std::nullopt;
            return reasoning ? TokenStreamEvent::reasoning(std::move(*text)) : TokenStreamEvent::response(std::move(*text));
        }
        // This is a header with "to=" and nothing after it.
        case R::unknown: return TokenStreamEvent::protocolError("Rejected Duvo frame with an empty recipient");
        case R::tool: {
            const std::string& name = step.recipient.toolName;
            std::string payload = tokenizer_->decode(step.payload, false);
            const ToolDeclarations* tools = tools_ ? &*tools_ : nullptr;
            auto call = toolParser_.parse(payload, tools);
            // The name in the payload must match the recipient in the header: a frame sent to `a`
            // whose payload calls `b` is refused. This is a protocol error, so it does not raise
            // the count of rejected calls.
            if (!call || call->function.name != name)
                return TokenStreamEvent::protocolError("Rejected Duvo tool frame for recipient " + name);
            // Normalized before the check, so the schema is applied to the arguments the consumer
            // would get. A rejected call carries the payload text as it was decoded.
            ToolCall normalized = ToolArgumentNormalization::normalize(*call, tools);
            // The same strict rule as the text processor: only arguments that break the schema are
            // refused; what the validator cannot evaluate lets the call through.
            if (validationPolicy_ == ToolCallValidationPolicy::strict) {
                if (auto detail = ToolSchemaValidator::strictRejectionDetail(normalized.function.arguments, name, tools)) {
                    return TokenStreamEvent::rejectedCall(RejectedToolCall(RejectedToolCall::Reason::invalidArguments,
                                                                           ToolCallFormat::zori, name, std::nullopt,
                                                                           payload, std::move(*detail), 32768));
                }
            }
            normalized.id = makeToolCallID();
            return TokenStreamEvent::call(std::move(normalized));
        }
        }
        return std::nullopt;
    }
    case DuvoParseStep::Kind::protocolError:
        isInsideReasoning_ = false;
        // Drops any text the detokenizers still hold, which is why `finish` has to call
        // `flushText` before it closes the parser.
        reasoningDetokenizer_ = tokenizer_->makeStreamingDetokenizer();
        responseDetokenizer_ = tokenizer_->makeStreamingDetokenizer();
        return TokenStreamEvent::protocolError(step.message);
    case DuvoParseStep::Kind::consumed:
        isInsideReasoning_ = false;
        return std::nullopt;
    }
    return std::nullopt;
}

std::unique_ptr<DuvoStreamAdapter> DuvoStreamAdapter::make(std::shared_ptr<const Tokenizer> tokenizer,
                                                           std::optional<ToolDeclarations> tools,
                                                           const std::set<std::string>& stopStrings,
                                                           const ToolCallPolicy& policy) {
    auto parser = DuvoFrameParser::make(tokenizer);
    // A tokenizer without four distinct control tokens gives null, which the caller has to handle.
    if (!parser) return nullptr;
    std::set<TokenId> stops;
    for (const char* t : {"<|eot|>", "<|end_of_text|>"}) {
        // The parser was built, so the first token is known to exist; the second is optional and
        // is skipped when the tokenizer lacks it.
        if (auto id = tokenizer->convertTokenToId(t)) stops.insert(*id);
    }
    DuvoProtocolDecoder decoder(std::move(*parser), tokenizer, std::move(tools), policy.validation);
    return std::make_unique<DuvoStreamAdapter>(std::move(decoder), StopStringFilter(stopStrings), std::move(stops));
}

DuvoStreamAdapter::DuvoStreamAdapter(DuvoProtocolDecoder decoder, StopStringFilter filter, std::set<TokenId> stops)
    : decoder_(std::move(decoder)), stopStringFilter_(std::move(filter)), additionalStopTokenIDs_(std::move(stops)) {}

bool DuvoStreamAdapter::canEndForSteering() const {
    // Text pending in the filter has not reached the consumer yet, so the response cannot end at
    // this point.
    return decoder_.endsInVisibleText() && !stopStringFilter_.hasPendingText();
}

// Sends the text the filter holds back, so that it reaches the consumer ahead of a tool call that
// follows it. With nothing held back the answer is true.
bool DuvoStreamAdapter::flushFilter(const TokenStreamEmit& emit) {
    if (auto text = stopStringFilter_.finish()) return emit(TokenStreamEvent::response(*text));
    return true;
}

bool DuvoStreamAdapter::deliver(const TokenStreamEvent& e, const TokenStreamEmit& emit) {
    switch (e.kind) {
    case TokenStreamEvent::Kind::response: {
        auto r = stopStringFilter_.process(e.text);
        bool answer = true;
        if (r.text) answer = emit(TokenStreamEvent::response(*r.text));
        // Text released by the filter goes out before the stop event. If the consumer declines
        // that text, no stop event follows.
        if (r.stopped && answer) {
            emit(TokenStreamEvent::stop());
            return false;
        }
        return answer;
    }
    case TokenStreamEvent::Kind::toolCall:
        if (!flushFilter(emit)) return false;
        return emit(e);
    case TokenStreamEvent::Kind::rejectedToolCall:
        // Counted before anything is emitted, so a call counts even when the consumer declines it.
        ++rejectedToolCallCount_;
        if (!flushFilter(emit)) return false;
        return emit(e);
    // Reasoning and protocol errors bypass the filter, so stop strings act on response text alone.
    default: return emit(e);
    }
}

bool DuvoStreamAdapter::push(TokenId token, const TokenStreamEmit& emit) {
    auto event = decoder_.route(decoder_.parser().push(token));
    // Many tokens give no event, such as those of a header; true lets the generation go on.
    if (!event) return true;
    return deliver(*event, emit);
}

bool DuvoStreamAdapter::finish(const TokenStreamEmit& emit) {
    // Text of a frame still open at the end is kept: flush it before the frame is reported as
    // incomplete.
    for (const auto& e : decoder_.flushText()) {
        if (!deliver(e, emit)) return false;
    }
    if (auto step = decoder_.parser().finish()) {
        if (auto event = decoder_.route(*step)) {
            if (!deliver(*event, emit)) return false;
        }
    }
    // Comes last because the text flushed above passes through the filter, which may have held
    // back its end.
    if (auto text = stopStringFilter_.finish()) return emit(TokenStreamEvent::response(*text));
    return true;
}

} // namespace pellucor
