/*
 * Turns Harmony parse steps into the events a token stream consumer receives. A token passes
 * through the frame parser, whose steps the router maps to reasoning, answer, tool-call or error
 * events, and the adapter then delivers these through the emit callback. Text is streamed as it
 * decodes, whereas a tool call is judged as a whole when its frame closes. Answer text also runs
 * through a stop-string filter that may hold some of it back, so it has to be flushed before a
 * tool call and at the end. A false result anywhere along this path means decoding must stop.
 */
#include "PellucorCommon/Decoding/HarmonyStreamAdapter.h"

#include "PellucorCommon/Tool/JSONValue.h"
#include "PellucorCommon/Tool/ToolArgumentNormalization.h"
#include "PellucorCommon/Tool/ToolSchemaValidator.h"
#include "PellucorCommon/Utilities/UnicodeText.h"
#include "PellucorCommon/Utilities/Uuid.h"

namespace pellucor {

using Event = HarmonyOutputRouter::Event;

namespace {
Event textEvent(Event::Kind kind, std::string text) { return {kind, std::move(text), {}, {}}; }
} // namespace

// Members are initialised in declaration order, and this list depends on it: the allowed names are
// read from tools before tools is moved away, and tokenizer_ must be set before the detokenizers
// are made from it.
HarmonyOutputRouter::HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer,
                                         std::optional<ToolDeclarations> tools, const ToolCallPolicy& policy)
    : allowedToolNames_(allowedToolNames(tools)), tools_(std::move(tools)), validationPolicy_(policy.validation),
      tokenizer_(std::move(tokenizer)), reasoningDetokenizer_(tokenizer_->makeStreamingDetokenizer()),
      responseDetokenizer_(tokenizer_->makeStreamingDetokenizer()) {}

// Works from names alone. With no declarations in tools_, closedToolFrame passes a null pointer to
// normalization and validation.
HarmonyOutputRouter::HarmonyOutputRouter(std::shared_ptr<const Tokenizer> tokenizer,
                                         std::optional<std::set<std::string>> names)
    : allowedToolNames_(std::move(names)), tokenizer_(std::move(tokenizer)),
      reasoningDetokenizer_(tokenizer_->makeStreamingDetokenizer()),
      responseDetokenizer_(tokenizer_->makeStreamingDetokenizer()) {}

// Cloning the detokenizers lets both routers continue from the same partly decoded text without
// affecting each other. A new member has to be added to this list, or copies will silently lose
// its value.
HarmonyOutputRouter::HarmonyOutputRouter(const HarmonyOutputRouter& o)
    : allowedToolNames_(o.allowedToolNames_), tools_(o.tools_), validationPolicy_(o.validationPolicy_),
      hasEmittedToolCall_(o.hasEmittedToolCall_), tokenizer_(o.tokenizer_),
      reasoningDetokenizer_(o.reasoningDetokenizer_->clone()), responseDetokenizer_(o.responseDetokenizer_->clone()),
      endsInVisibleText_(o.endsInVisibleText_) {}

// Accepts the nested form {"function": {"name": "a"}} and the flat form {"name": "b"}; the nested
// name wins if an entry has both. Entries without a usable name are skipped, and if none remains
// the result is the same as for no tools.
std::optional<std::set<std::string>> HarmonyOutputRouter::allowedToolNames(const std::optional<ToolDeclarations>& tools) {
    if (!tools) return std::nullopt;
    std::set<std::string> names;
    for (const auto& d : *tools) {
        if (!d.is_object()) continue;
        auto f = d.find("function");
        if (f != d.end() && f->is_object()) {
            auto n = f->find("name");
            if (n != f->end() && n->is_string() && !n->get_ref<const std::string&>().empty()) {
                names.insert(n->get<std::string>());
                continue;
            }
        }
        auto n = d.find("name");
        if (n != d.end() && n->is_string() && !n->get_ref<const std::string&>().empty()) names.insert(n->get<std::string>());
    }
    if (names.empty()) return std::nullopt;
    return names;
}

std::vector<Event> HarmonyOutputRouter::route(const HarmonyParseStep& step) {
    // Reset for each step, so the flag is true only directly after a payload token that released
    // text ending in a visible character.
    endsInVisibleText_ = false;
    std::vector<Event> out;
    switch (step.kind) {
    case HarmonyParseStep::Kind::payload: {
        const auto& h = step.header;
        bool reasoning = h.channel == HarmonyChannel::analysis;
        // Commentary without a recipient is meant for the user and is shown as answer text. With a
        // recipient it is a tool call, whose tokens produce nothing here and are decoded together
        // when the frame closes.
        bool answer = h.channel == HarmonyChannel::final || (h.channel == HarmonyChannel::commentary && !h.recipient);
        if (!reasoning && !answer) break;
        auto& d = reasoning ? reasoningDetokenizer_ : responseDetokenizer_;
        d->append(step.token);
        // A token may complete no text yet, for instance when it ends in the middle of a
        // multi-byte character. The detokenizer then keeps it for a later step.
        if (auto text = d->next(); text && !text->empty()) {
            endsInVisibleText_ = unicode::endsInVisibleCharacter(*text);
            out.push_back(textEvent(reasoning ? Event::Kind::reasoning : Event::Kind::response, std::move(*text)));
        }
        break;
    }
    case HarmonyParseStep::Kind::closed: {
        const auto& h = step.frame.header;
        bool reasoning = h.channel == HarmonyChannel::analysis;
        bool answer = h.channel == HarmonyChannel::final || (h.channel == HarmonyChannel::commentary && !h.recipient);
        if (reasoning || answer) {
            auto& d = reasoning ? reasoningDetokenizer_ : responseDetokenizer_;
            auto text = d->finish();
            // A fresh detokenizer keeps the text of the next frame independent of this one.
            d = tokenizer_->makeStreamingDetokenizer();
            if (text) out.push_back(textEvent(reasoning ? Event::Kind::reasoning : Event::Kind::response, std::move(*text)));
        } else if (h.channel == HarmonyChannel::commentary && h.recipient) {
            if (auto e = closedToolFrame(step.frame)) out.push_back(std::move(*e));
        }
        break;
    }
    case HarmonyParseStep::Kind::protocolError:
        out.push_back(textEvent(Event::Kind::protocolError, step.message));
        break;
    case HarmonyParseStep::Kind::consumed: break;
    }
    return out;
}

// Requires header.recipient to be set, which route() checks. A recipient "functions.f" gives the
// name "f", a bare "functions." is rejected for its missing name, and any other recipient, such as
// "browser.search", produces no event.
std::optional<Event> HarmonyOutputRouter::closedToolFrame(const HarmonyFrame& frame) {
    std::string payload(unicode::trimWhitespace(tokenizer_->decode(frame.payloadTokenIds, false)));
    std::string recipient(unicode::trimWhitespace(*frame.header.recipient));
    std::optional<std::string> name;
    const std::string prefix = "functions.";
    if (recipient.rfind(prefix, 0) == 0 && recipient.size() > prefix.size()) name = recipient.substr(prefix.size());
    // Captures by reference, so a rejection carries the name and payload as they stand when it is
    // called.
    auto reject = [&](RejectedToolCall::Reason reason, std::string detail) -> Event {
        return {Event::Kind::rejectedToolCall, {}, {},
                RejectedToolCall(reason, ToolCallFormat::gptOSS, name, std::nullopt, payload, std::move(detail), 32768)};
    };
    if (!name) {
        if (recipient == prefix)
            return reject(RejectedToolCall::Reason::missingToolName, "The tool-call payload did not contain a function name.");
        return std::nullopt;
    }
    // Only a frame closed by the call token can become a call. The parser reports incomplete when
    // a body was cut off by another header, a stray message token or the end of the stream.
    switch (frame.terminator) {
    case HarmonyTerminator::incomplete:
        return reject(RejectedToolCall::Reason::incompleteOutput, "Generation ended before the tool-call payload was complete.");
    case HarmonyTerminator::end:
    case HarmonyTerminator::return_:
        return reject(RejectedToolCall::Reason::malformedSyntax, "The tool-call payload could not be parsed.");
    case HarmonyTerminator::call: break;
    }
    // Every call of a generation is delivered (a model may call several tools in a row).
    auto object = payload.empty() ? std::nullopt : readJSONObject(payload);
    if (!object || !object->is_object())
        return reject(RejectedToolCall::Reason::invalidArguments, "The function arguments were not a JSON object.");
    // Without a set of names every call is refused, so a missing tool list does not mean that all
    // tools are allowed.
    if (!allowedToolNames_ || !allowedToolNames_->count(*name))
        return reject(RejectedToolCall::Reason::undeclaredTool, "The function was not present in the supplied tool definitions.");
    ToolCall call(ToolCall::Function(*name, JSONValue::from(*object).asObject()));
    const ToolDeclarations* tools = tools_ ? &*tools_ : nullptr;
    // Normalization comes before validation, so the strict check sees the arguments in the form in
    // which they will be delivered.
    call = ToolArgumentNormalization::normalize(call, tools);
    // The same strict rule as the text processor: only arguments that break the schema are
    // refused; what the validator cannot evaluate lets the call through.
    if (validationPolicy_ == ToolCallValidationPolicy::strict) {
        if (auto detail = ToolSchemaValidator::strictRejectionDetail(call.function.arguments, *name, tools))
            return reject(RejectedToolCall::Reason::invalidArguments, std::move(*detail));
    }
    // Reached only after all checks have passed, so rejected calls neither set the flag nor
    // receive an id.
    hasEmittedToolCall_ = true;
    call.id = makeToolCallID();
    return Event{Event::Kind::toolCall, {}, std::move(call), {}};
}

// Drains text left by payload steps whose frame was not closed, reasoning first. In the adapter
// the parser's finish() closes an open body beforehand, and routing that step has already drained
// and replaced its detokenizer.
std::vector<Event> HarmonyOutputRouter::finish() {
    std::vector<Event> out;
    if (auto t = reasoningDetokenizer_->finish(); t && !t->empty()) out.push_back(textEvent(Event::Kind::reasoning, *t));
    if (auto t = responseDetokenizer_->finish(); t && !t->empty()) out.push_back(textEvent(Event::Kind::response, *t));
    return out;
}

// MARK: - HarmonyStreamAdapter

std::unique_ptr<HarmonyStreamAdapter> HarmonyStreamAdapter::make(std::shared_ptr<const Tokenizer> tokenizer,
                                                                 std::optional<ToolDeclarations> tools,
                                                                 const std::set<std::string>& stopStrings,
                                                                 const ToolCallPolicy& policy) {
    auto parser = HarmonyFrameParser::make(tokenizer);
    if (!parser) return nullptr;
    HarmonyOutputRouter router(tokenizer, std::move(tools), policy);
    return std::make_unique<HarmonyStreamAdapter>(std::move(*parser), std::move(router), StopStringFilter(stopStrings));
}

// The stop tokens are read from the member parser_, as the parameter has been moved from by then.
// This needs parser_ to be declared before additionalStopTokenIDs_.
HarmonyStreamAdapter::HarmonyStreamAdapter(HarmonyFrameParser parser, HarmonyOutputRouter router, StopStringFilter filter)
    : parser_(std::move(parser)), router_(std::move(router)), stopStringFilter_(std::move(filter)),
      additionalStopTokenIDs_(parser_.semanticStopTokenIDs()) {}

// Besides ending in visible text, the answer must have nothing held back in the filter, or ending
// here would cut off text the consumer has not yet received.
bool HarmonyStreamAdapter::canEndForSteering() const {
    return router_.endsInVisibleText() && !stopStringFilter_.hasPendingText();
}

// Releases answer text held back as a possible start of a stop string, so that it reaches the
// consumer ahead of the tool call that follows it. Returns false only if emit does.
bool HarmonyStreamAdapter::flushFilter(const TokenStreamEmit& emit) {
    if (stopStringFilter_.hasStopStrings() && !stopStringFilter_.stopped() && stopStringFilter_.hasPendingText()) {
        auto text = stopStringFilter_.finish();
        if (text && !emit(TokenStreamEvent::response(*text))) return false;
    }
    return true;
}

// Returns false when decoding must stop.
bool HarmonyStreamAdapter::deliver(const Event& e, const TokenStreamEmit& emit) {
    switch (e.kind) {
    // Reasoning bypasses the filter, so a stop string appearing in it does not end the generation.
    case Event::Kind::reasoning: return emit(TokenStreamEvent::reasoning(e.text));
    case Event::Kind::response: {
        auto r = stopStringFilter_.process(e.text);
        // Text the filter releases goes out before the stop event, even when both come from the
        // same piece.
        if (r.text && !emit(TokenStreamEvent::response(*r.text))) return false;
        if (r.stopped) {
            emit(TokenStreamEvent::stop());
            return false;
        }
        return true;
    }
    case Event::Kind::toolCall:
        if (!flushFilter(emit)) return false;
        return emit(TokenStreamEvent::call(*e.toolCall));
    case Event::Kind::rejectedToolCall:
        // Counted before anything is emitted, so the rejection is included even if the consumer
        // stops at this event.
        ++rejectedToolCallCount_;
        if (!flushFilter(emit)) return false;
        return emit(TokenStreamEvent::rejectedCall(*e.rejected));
    case Event::Kind::protocolError: return emit(TokenStreamEvent::protocolError(e.text));
    }
    return true;
}

bool HarmonyStreamAdapter::push(TokenId token, const TokenStreamEmit& emit) {
    for (const auto& step : parser_.push(token)) {
        for (const auto& e : router_.route(step)) {
            // Stopping here discards the remaining events of this token, including those of a
            // second step.
            if (!deliver(e, emit)) return false;
        }
    }
    return true;
}

// The order matters: closing the open frame and draining the router can both still feed answer
// text into the filter, so the filter is finished last. If a delivery returns false, the later
// stages are skipped.
bool HarmonyStreamAdapter::finish(const TokenStreamEmit& emit) {
    for (const auto& step : parser_.finish()) {
        for (const auto& e : router_.route(step)) {
            if (!deliver(e, emit)) return false;
        }
    }
    for (const auto& e : router_.finish()) {
        if (!deliver(e, emit)) return false;
    }
    if (auto text = stopStringFilter_.finish()) return emit(TokenStreamEvent::response(*text));
    return true;
}

} // namespace pellucor
