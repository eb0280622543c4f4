// The processor's end of stream: settles everything still held exactly once.
#include "PellucorCommon/Tool/Parsers/StructuredTextScanner.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/ToolCallProcessor.h"

namespace pellucor {

namespace {
using Reason = RejectedToolCall::Reason;
constexpr const char* incompleteDetail = "Generation ended before the tool-call payload was complete.";

// Built with both quote characters, so a bracket inside either kind of string in an LFM2 list is
// not taken for structure.
const StructuredTextScanner& listScanner() {
  static const StructuredTextScanner scanner("'\"");
  return scanner;
}

// JSON strings open with the double quote only, so an apostrophe inside an argument must not start
// one.
const StructuredTextScanner& jsonListScanner() {
  static const StructuredTextScanner scanner("\"");
  return scanner;
}
} // namespace

std::vector<ToolCallProcessor::Output> ToolCallProcessor::processEOSOutputs() {
  std::vector<Output> out;
  processEOSOutputs(out);
  return out;
}

// Settles held input in a fixed order: cut character, recovery scanner, held attempt, then the
// tool-call buffer. Results gather in orderedOutputQueue_ and takeQueue hands them over last, so
// return values of the earlier steps go unused.
void ToolCallProcessor::processEOSOutputs(std::vector<Output>& into) {
  orderedOutputEnabled_ = true;
  // The bytes of a character that never came whole are text like any other.
  if (!cutCharacter_.empty()) processWholeCharacters(std::string(std::exchange(cutCharacter_, {})), into);
  if (recoveryScanner_) {
    recoveryFinished_ = true;
    processRecoveryOutputs(recoveryScanner_->finish());
  }
  decideHeldAttempt();
  // True means the format's own handler has emptied toolCallBuffer_ and settled it, so the native
  // path is skipped.
  bool salvaged = false;
  if (format_ == ToolCallFormat::lfm2) salvaged = processLFM2EOSOutputs();
  else if (format_ == ToolCallFormat::mistral) salvaged = processMistralEOSOutputs();
  if (!salvaged) {
    // processNativeEOS may record calls or a rejection itself. Its returned text is recorded only
    // when the queue did not grow, so the same input is not emitted twice.
    size_t before = orderedOutputQueue_.size();
    auto r = processNativeEOS(true);
    if (orderedOutputQueue_.size() == before && r) recordResponse(stripProtocolSpans(visiblePart(*r)));
  }
  takeQueue(into);
}

// Joins the text of each step in the order it was settled and returns nullopt instead of an empty
// string. The buffer goes straight to processNativeEOS, without the LFM2 and Mistral handlers.
std::optional<std::string> ToolCallProcessor::processEOS(bool returnBufferedText) {
  std::optional<std::string> first;
  if (!cutCharacter_.empty()) first = processWholeCharacters(std::string(std::exchange(cutCharacter_, {})));
  if (recoveryScanner_) {
    recoveryFinished_ = true;
    if (auto finished = processRecoveryOutputs(recoveryScanner_->finish())) first = first.value_or("") + *finished;
  }
  auto decided = decideHeldAttempt();
  auto second = processNativeEOS(returnBufferedText);
  std::string joined = first.value_or("") + decided.value_or("") + second.value_or("");
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Empties the held state. The parser is tried first, then recovery, then a rejection reason; only
// if all three yield nothing can the buffer come back as text.
std::optional<std::string> ToolCallProcessor::processNativeEOS(bool returnBufferedText) {
  if (state_ == State::normal) {
    if (inlineHeld_.empty()) return std::nullopt;
    std::string held = std::move(inlineHeld_);
    inlineHeld_.clear();
    return returnBufferedText ? std::optional<std::string>(held) : std::nullopt;
  }
  // Copied before the reset, because rejectionReasonForResidual judges the text by the state it
  // was collected in.
  State state = state_;
  bool marker = hasExplicitInlineMarker_;
  std::string text = std::move(toolCallBuffer_);
  toolCallBuffer_.clear();
  state_ = State::normal;
  hasExplicitInlineMarker_ = false;
  quarantineTail_.clear();
  // Input quarantined for its size leaves neither text nor a rejection here.
  if (state == State::quarantiningOversizedToolCall || text.empty()) return std::nullopt;
  auto calls = parser_->parseEOS(text, tools_ ? &*tools_ : nullptr);
  bool produced = !calls.empty();
  if (produced) {
    appendToolCalls(calls, text);
  } else if (recoveryScanner_) {
    auto recovered = recoveryScanner_->recoverEOSPayloads(text);
    collectRecoveryEvents(appendToolCalls(recovered, text));
    produced = !recovered.empty();
  }
  bool rejected = false;
  if (!produced) {
    if (auto reason = rejectionReasonForResidual(text, state, marker)) {
      recordRejection(*reason, std::nullopt, std::nullopt, text);
      rejected = true;
    }
  }
  if (returnBufferedText && !produced && !rejected) return text;
  return std::nullopt;
}

// Returns nullopt when the leftover text was no tool-call attempt. Otherwise the reason separates
// a payload that was cut off from one that arrived whole but could not be used.
std::optional<RejectedToolCall::Reason> ToolCallProcessor::rejectionReasonForResidual(std::string_view text, State state,
                                                                                      bool explicitMarker) const {
  const auto& S = parser_->startTag();
  const auto& E = parser_->endTag();
  auto objectRule = [&]() {
    if (!jsonObjectScanner_.splitLeadingObject(text)) return Reason::incompleteOutput;
    return classifyCompletePayload(text);
  };
  switch (state) {
  case State::potentialToolCall:
    if (S && protocolMarkerAttempt(text, *S))
      return partialMatch(text, *S) ? Reason::incompleteOutput : Reason::malformedSyntax;
    return std::nullopt;
  case State::collectingToolCall:
    if (S) {
      if (E && !E->empty() && text::contains(text, *E)) return classifyCompletePayload(text);
      return Reason::incompleteOutput;
    }
    // An explicit marker already proves intent. Without it, the check below lets ordinary JSON
    // stay text.
    if (explicitMarker) return objectRule();
    [[fallthrough]];
  case State::collectingJSONToolCall:
    if (!inspectJSONToolIntent(text)) return std::nullopt;
    return objectRule();
  default: return std::nullopt;
  }
}

// Cuts the text at the first start tag that is never closed; closed spans stay in for
// stripProtocolSpans to remove. With tags [T] and [/T], "x[T]y[/T]z[T]w" gives "x[T]y[/T]z".
std::string ToolCallProcessor::visiblePart(std::string_view t) const {
  const auto& S = parser_->startTag();
  const auto& E = parser_->endTag();
  if (!S || S->empty()) return std::string(t);
  size_t s = t.find(*S);
  while (s != std::string_view::npos) {
    if (!E || E->empty()) return std::string(t.substr(0, s));
    size_t e = t.find(*E, s + S->size());
    if (e == std::string_view::npos) return std::string(t.substr(0, s));
    s = t.find(*S, e + E->size());
  }
  return std::string(t);
}

// Splits leftover text around broken start tags: the text before each attempt is recorded first,
// then the attempt as a rejection, which keeps the stream order.
void ToolCallProcessor::recordEOSResidualOutputs(std::string_view t) {
  const auto& S = parser_->startTag();
  while (S && !S->empty()) {
    auto attempt = protocolMarkerAttempt(t, *S);
    if (!attempt) break;
    // The attempt must be a view into t, since its offset comes from subtracting the two data
    // pointers.
    size_t at = static_cast<size_t>(attempt->data() - t.data());
    recordResponse(stripProtocolSpans(visiblePart(t.substr(0, at))));
    recordRejection(Reason::malformedSyntax, std::nullopt, std::nullopt, *attempt,
                    "The tool-call payload could not be parsed.");
    t = t.substr(at + attempt->size());
  }
  if (!t.empty()) recordResponse(S ? stripProtocolSpans(visiblePart(t)) : std::string(t));
}

// Returns false, with nothing touched, unless a call is being held. Otherwise it takes the buffer
// and settles one marked call or list per round.
bool ToolCallProcessor::processMistralEOSOutputs() {
  bool holding = state_ == State::potentialToolCall || state_ == State::collectingToolCall ||
                 state_ == State::collectingJSONToolCall;
  if (!holding || toolCallBuffer_.empty()) return false;
  static constexpr std::string_view marker = "[TOOL_CALLS]";
  std::string buffer = std::move(toolCallBuffer_);
  toolCallBuffer_.clear();
  state_ = State::normal;
  std::string_view current = buffer, remainder;
  if (!text::startsWith(current, marker)) {
    remainder = current;
  } else {
    while (true) {
      // The earlier models' form: one JSON list of call objects right after the marker.
      size_t first = text::skipWhitespace(current, marker.size());
      if (first < current.size() && current[first] == '[') {
        auto close = jsonListScanner().endOfGroup(current, first);
        if (!close) {
          recordRejection(Reason::incompleteOutput, std::nullopt, std::nullopt, current, incompleteDetail);
          break;
        }
        // The closing index is inclusive and counts from the marker: in "[TOOL_CALLS][{}]" the
        // list closes at 15, so the payload is 16 characters long.
        auto payload = current.substr(0, *close + 1);
        auto calls = parser_->parseAll(payload, tools_ ? &*tools_ : nullptr);
        if (!calls.empty()) appendToolCalls(calls, payload);
        else recordRejection(classifyCompletePayload(payload), std::nullopt, std::nullopt, payload);
        current = current.substr(*close + 1);
        // Another round needs a marker directly after the payload; anything else becomes the
        // remainder.
        if (!text::startsWith(current, marker)) {
          remainder = current;
          break;
        }
        continue;
      }
      size_t brace = current.find('{');
      auto split = brace == std::string_view::npos ? std::nullopt
                                                   : jsonObjectScanner_.splitLeadingObject(current.substr(brace));
      if (!split) {
        recordRejection(Reason::incompleteOutput, std::nullopt, std::nullopt, current, incompleteDetail);
        break;
      }
      // The object is a view into current, so pointer arithmetic gives the end of marker, name and
      // object together.
      size_t end = static_cast<size_t>(split->object.data() + split->object.size() - current.data());
      auto payload = current.substr(0, end);
      if (auto call = parser_->parse(payload, tools_ ? &*tools_ : nullptr)) {
        appendToolCall(*call, payload);
      } else if (auto recovered = recoveryScanner_ ? recoveryScanner_->recoverCompletePayload(payload, false) : std::nullopt) {
        collectRecoveryEvents({appendToolCall(*recovered, payload)});
      } else {
        recordRejection(classifyCompletePayload(payload), std::nullopt, std::nullopt, payload);
      }
      current = current.substr(end);
      if (!text::startsWith(current, marker)) {
        remainder = current;
        break;
      }
    }
  }
  if (!remainder.empty()) recordEOSResidualOutputs(remainder);
  return true;
}

// Walks the buffer from start tag to start tag and returns false, leaving it alone, when no call
// is held or the parser has no start tag.
bool ToolCallProcessor::processLFM2EOSOutputs() {
  bool holding = state_ == State::potentialToolCall || state_ == State::collectingToolCall ||
                 state_ == State::collectingJSONToolCall;
  const auto& S = parser_->startTag();
  if (!holding || toolCallBuffer_.empty() || !S || S->empty()) return false;
  std::string buffer = std::move(toolCallBuffer_);
  toolCallBuffer_.clear();
  state_ = State::normal;
  std::string_view current = buffer, remainder;
  while (true) {
    size_t s = current.find(*S);
    if (s == std::string_view::npos) {
      remainder = current;
      break;
    }
    // Text ahead of the tag is recorded before the call, to keep the order of the stream.
    if (s > 0) recordEOSResidualOutputs(current.substr(0, s));
    auto after = current.substr(s + S->size());
    auto open = listScanner().firstTopLevelIndex('[', after);
    auto close = open ? listScanner().endOfGroup(after, *open) : std::nullopt;
    // Without a closed list no later boundary can be trusted, so everything from the tag onward
    // becomes one rejection.
    if (!close) {
      recordRejection(Reason::incompleteOutput, std::nullopt, std::nullopt, current.substr(s), incompleteDetail);
      break;
    }
    // The closing index counts from behind the tag: a 5-character tag and a close at 7 make a
    // payload of 13 characters.
    auto payload = current.substr(s, S->size() + *close + 1);
    auto calls = parser_->parseAll(payload, tools_ ? &*tools_ : nullptr);
    if (!calls.empty()) appendToolCalls(calls, payload);
    else recordRejection(classifyCompletePayload(payload), std::nullopt, std::nullopt, payload);
    current = after.substr(*close + 1);
  }
  if (!remainder.empty()) recordEOSResidualOutputs(remainder);
  return true;
}

} // namespace pellucor
