// Delimiting and reading calls that a model wrote in another dialect.
#include "PellucorCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/TextToolCallRecoveryScanner.h"

namespace pellucor {

namespace {
constexpr std::string_view frameOpen = "<tool_call>", frameClose = "</tool_call>", gemmaClose = "<tool_call|>",
                           parameterClose = "</parameter>";

// Takes the name from the first function tag: in "<function=get_time>" the tag opening is 10
// characters and '>' is at 18, which leaves the 8 characters "get_time". An unfinished tag, or an
// empty name or one with white space, gives none.
std::optional<std::string> xmlFunctionName(std::string_view t) {
  size_t f = t.find("<function=");
  if (f == std::string_view::npos) return std::nullopt;
  size_t gt = t.find('>', f + 10);
  if (gt == std::string_view::npos) return std::nullopt;
  auto name = t.substr(f + 10, gt - f - 10);
  if (name.empty() || text::containsWhitespace(name)) return std::nullopt;
  return std::string(name);
}
} // namespace

// `t` is the buffer: object scans go on where the last one stopped while the candidate waits.
TextToolCallRecoveryScanner::Extent TextToolCallRecoveryScanner::candidateExtent(ExplicitKind k, std::string_view t) const {
  using EK = ExtentKind;
  // Gives up on a candidate whose body is already known to be bad: it waits until the closing
  // marker arrives, then reports everything through that marker as malformed.
  auto closeAfter = [&](size_t from, std::string_view marker) -> Extent {
    size_t f = t.find(marker, from);
    if (f == std::string_view::npos) return {EK::incomplete};
    return {EK::malformed, f + marker.size()};
  };
  // The candidate must start at offset 0 of `t`, and the end offsets returned count from there.
  // The frame case skips the length of the opening tag without checking that it is present.
  switch (k) {
  case ExplicitKind::toolCallFrame: {
    size_t p = text::skipWhitespace(t, frameOpen.size());
    if (p >= t.size()) return {EK::incomplete};
    if (t[p] == '{') {
      auto split = bufferObject(t, p);
      if (!split) return {EK::incomplete};
      // The subtraction yields an offset only because the split's parts are views into `t`; copies
      // would break it. In <tool_call>{"a":1}</tool_call> the object starts at 11, `after` is 18
      // and the complete extent ends at 30.
      size_t after = static_cast<size_t>(split->trailing.data() - t.data());
      size_t q = text::skipWhitespace(t, after);
      if (q >= t.size()) return {EK::incomplete};
      if (t.substr(q, frameClose.size()) == frameClose) return {EK::complete, q + frameClose.size()};
      // A tail such as "</tool" may still grow into the closing tag, so it waits. Any other text
      // after the object makes the call malformed.
      if (text::startsWith(frameClose, t.substr(q))) return {EK::incomplete};
      // Searching from the end of the object keeps a closing tag quoted inside one of its strings
      // from ending the call.
      return closeAfter(after, frameClose);
    }
    auto rest = t.substr(p);
    if (text::startsWith(rest, "<function=")) {
      auto scan = QwenXMLPayloadScanner::scan(rest, false);
      // The scan counts from `p`, so `p` is added back. At least one byte is consumed, so a
      // malformed extent is never empty.
      if (scan.status == QwenXMLPayloadScanner::Status::malformed) return {EK::malformed, p + std::max<size_t>(scan.consumed, 1)};
      // When the text breaks off inside a parameter value, the extent also names the parameter's
      // closing tag as the marker to wait for.
      if (scan.status == QwenXMLPayloadScanner::Status::needMore)
        return {EK::incomplete, 0, scan.inParameterValue ? parameterClose : std::string_view()};
      size_t q = text::skipWhitespace(t, p + scan.payload.end);
      if (q >= t.size()) return {EK::incomplete};
      if (t.substr(q, frameClose.size()) == frameClose) return {EK::complete, q + frameClose.size()};
      if (text::startsWith(frameClose, t.substr(q))) return {EK::incomplete};
      return closeAfter(p + scan.payload.end, frameClose);
    }
    // The body is still a beginning of the function tag, such as "<func", so it waits. A body that
    // fits neither form is malformed up to the closing tag.
    if (text::startsWith(std::string_view("<function="), rest)) return {EK::incomplete};
    return closeAfter(frameOpen.size(), frameClose);
  }
  case ExplicitKind::gemma4: {
    // Either verdict needs the end tag: until one has arrived the candidate waits.
    size_t first = t.find(gemmaClose);
    if (first == std::string_view::npos) return {EK::incomplete, 0, gemmaClose};
    // The arguments group is looked for before that first end tag only: a streamed call is
    // decided when the tag arrives, so text after it must not decide the same call otherwise
    // when it came in the same chunk.
    auto head = t.substr(0, first);
    auto open = gemmaScanner_->firstTopLevelIndex('{', head);
    auto close = open ? gemmaScanner_->endOfGroup(head, *open) : std::nullopt;
    // A missing brace and a group left open before the tag are treated alike, and the extent still
    // covers the tag.
    if (!close) return {EK::malformed, first + gemmaClose.size()};
    return {EK::complete, first + gemmaClose.size()};
  }
  case ExplicitKind::qwenFunction: {
    auto scan = QwenXMLPayloadScanner::scan(t, false);
    if (scan.status == QwenXMLPayloadScanner::Status::complete) return {EK::complete, scan.payload.end};
    if (scan.status == QwenXMLPayloadScanner::Status::malformed) return {EK::malformed, std::max<size_t>(scan.consumed, 1)};
    return {EK::incomplete, 0, scan.inParameterValue ? parameterClose : std::string_view()};
  }
  // This form has no closing tag, so the end of the balanced object ends the call: in
  // "[TOOL_CALLS]f[ARGS]{}" the brace is at 19 and the extent ends at 21. The name is not checked
  // here, and the verdict is never malformed.
  case ExplicitKind::mistral: {
    size_t brace = t.find('{');
    if (brace == std::string_view::npos) return {EK::incomplete};
    auto split = bufferObject(t, brace);
    if (!split) return {EK::incomplete};
    return {EK::complete, static_cast<size_t>(split->object.data() + split->object.size() - t.data())};
  }
  }
  return {EK::incomplete};
}

// Parses one delimited candidate with the parser of its dialect and drops calls to tools that are
// not allowed. Unlike `recoverCompletePayload`, it records no event.
std::optional<ToolCall> TextToolCallRecoveryScanner::recoverExplicit(std::string_view t, ExplicitKind k,
                                                                      bool allowMissingOuterEnd) const {
  std::optional<ToolCall> call;
  switch (k) {
  case ExplicitKind::toolCallFrame:
    if (allowMissingOuterEnd || text::contains(t, frameClose)) call = framedParser_->parse(t, tools());
    break;
  case ExplicitKind::gemma4:
    if (allowMissingOuterEnd || text::contains(t, gemmaClose)) call = gemmaParser_->parse(t, tools());
    break;
  case ExplicitKind::qwenFunction: call = QwenXMLPayloadScanner::parseCanonical(t, tools(), allowMissingOuterEnd); break;
  // There is no outer end tag to miss in this dialect, so `allowMissingOuterEnd` has no effect on
  // it.
  case ExplicitKind::mistral: call = parseMistralStyle(t, std::nullopt); break;
  }
  if (call && !text::containsCanonically(allowedToolNames_, call->function.name)) return std::nullopt;
  return call;
}

// Reports the name as written, without checking it against the allowed names, so it can name a
// call that `recoverExplicit` refuses.
std::optional<std::string> TextToolCallRecoveryScanner::extractToolName(std::string_view t, ExplicitKind k) const {
  std::optional<std::string> name;
  switch (k) {
  case ExplicitKind::toolCallFrame: {
    // The length test matters because `substr` throws when its start lies beyond the end.
    auto rest = text::trim(t.size() >= frameOpen.size() ? t.substr(frameOpen.size()) : std::string_view());
    if (text::startsWith(rest, "{")) {
      // The JSON form gives a name only once the whole object is closed and valid, and only if
      // "name" holds a string.
      if (auto split = jsonScanner_.splitLeadingObject(rest))
        if (auto o = readJSONObject(split->object))
          if (auto n = o->find("name"); n != o->end() && n->is_string()) name = n->get<std::string>();
    } else if (text::startsWith(rest, "<function=")) {
      name = xmlFunctionName(rest);
    }
    break;
  }
  case ExplicitKind::gemma4: {
    // The name lies between "call:" and the next brace: "call:add{" has its brace at 8, so 3
    // characters from 5 are taken.
    size_t c = t.find("call:");
    if (c == std::string_view::npos) break;
    size_t b = t.find('{', c + 5);
    if (b == std::string_view::npos) break;
    name = std::string(text::trim(t.substr(c + 5, b - c - 5)));
    break;
  }
  case ExplicitKind::qwenFunction: name = xmlFunctionName(t); break;
  case ExplicitKind::mistral: {
    auto s = text::trim(t);
    if (text::startsWith(s, "[TOOL_CALLS]")) s = text::trim(s.substr(12));
    // The name ends at the arguments marker, else at the first brace, else at the end of the text.
    // A call ID before that point is then cut off.
    size_t a = s.find("[ARGS]");
    if (a == std::string_view::npos) a = s.find('{');
    auto head = a == std::string_view::npos ? s : s.substr(0, a);
    if (size_t c = head.find("[CALL_ID]"); c != std::string_view::npos) head = head.substr(0, c);
    name = std::string(text::trim(head));
    break;
  }
  }
  if (name && name->empty()) return std::nullopt;
  return name;
}

// Reads a name, an optional call ID, an optional arguments marker and an object; the leading tag
// may be absent. For [TOOL_CALLS]add[CALL_ID]7[ARGS]{"a":1} the head is "add[CALL_ID]7[ARGS]",
// which gives ID "7" and name "add". `expected`, when set, must match byte for byte, while the
// allowed names are compared canonically.
std::optional<ToolCall> TextToolCallRecoveryScanner::parseMistralStyle(std::string_view t,
                                                                        const std::optional<std::string>& expected) const {
  auto s = text::trim(t);
  if (text::startsWith(s, "[TOOL_CALLS]")) s = text::trim(s.substr(12));
  size_t brace = s.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  auto head = text::trim(s.substr(0, brace));
  // This runs to the end of the text, and the strict reader accepts nothing after the object, so a
  // second call in the same text gives none.
  auto json = s.substr(brace);
  if (text::endsWith(head, "[ARGS]")) head = text::trim(head.substr(0, head.size() - 6));
  std::optional<std::string> id;
  std::string_view name = head;
  if (size_t c = head.find("[CALL_ID]"); c != std::string_view::npos) {
    auto i = text::trim(head.substr(c + 9));
    // A marker with nothing after it leaves the ID unset rather than empty.
    if (!i.empty()) id = std::string(i);
    name = text::trim(head.substr(0, c));
  }
  if (name.empty() || (expected && name != *expected) || !text::containsCanonically(allowedToolNames_, name)) return std::nullopt;
  auto args = readJSONObject(json);
  if (!args) return std::nullopt;
  return ToolCall(ToolCall::Function::fromDynamic(std::string(name), *args), std::move(id));
}

// Tries the dialects in a fixed order and returns the first accepted call, so at most one. A
// dialect whose marker is present but whose parse fails falls through to the next. Only the
// permissive policy lets a missing end tag pass.
std::optional<ToolCall> TextToolCallRecoveryScanner::recoverCompletePayload(std::string_view payload, bool atEOS) {
  if (policy_ == ToolCallRecoveryPolicy::disabled) return std::nullopt;
  bool permissive = policy_ == ToolCallRecoveryPolicy::permissive;
  auto accept = [&](std::optional<ToolCall> call, ToolCallRecoveryEvent::Dialect d) -> std::optional<ToolCall> {
    if (!call || !text::containsCanonically(allowedToolNames_, call->function.name)) return std::nullopt;
    // The event is recorded only after the name has passed, so failed attempts leave no trace.
    appendEvent(*call, d, ToolCallRecoveryEvent::Repair::alternateDialect, atEOS);
    return call;
  };
  using D = ToolCallRecoveryEvent::Dialect;
  if (text::contains(payload, frameOpen) && (permissive || text::contains(payload, frameClose)))
    if (auto c = accept(framedParser_->parse(payload, tools()), D::toolCallFrame)) return c;
  // The bar in this opening tag keeps it from matching the plain frame test above, so the two
  // dialects do not claim each other's tags.
  if (text::contains(payload, "<|tool_call>") && (permissive || text::contains(payload, gemmaClose)))
    if (auto c = accept(gemmaParser_->parse(payload, tools()), D::gemma4)) return c;
  if (text::contains(payload, "<function="))
    if (auto c = accept(QwenXMLPayloadScanner::parseCanonical(payload, tools(), permissive), D::qwenFunction)) return c;
  if (text::contains(payload, "[TOOL_CALLS]"))
    if (auto c = accept(parseMistralStyle(payload, std::nullopt), D::mistral)) return c;
  return std::nullopt;
}

std::vector<ToolCall> TextToolCallRecoveryScanner::recoverEOSPayloads(std::string_view t) {
  std::vector<ToolCall> calls;
  if (policy_ == ToolCallRecoveryPolicy::disabled) return calls;
  size_t first = t.find("[TOOL_CALLS]");
  // Once this marker occurs, text before it is dropped and the other dialects are not tried, even
  // if no piece yields a call.
  if (first != std::string_view::npos) {
    for (auto piece : splitAtTag(t.substr(first), "[TOOL_CALLS]")) {
      if (text::trim(piece).empty()) continue;
      // The joined string is a temporary that ends with this condition's initialisation; the call
      // outlives it because its name and ID are copied into strings of their own. A piece that
      // does not parse is skipped and later ones are still read.
      if (auto call = parseMistralStyle("[TOOL_CALLS]" + std::string(piece), std::nullopt)) {
        appendEvent(*call, ToolCallRecoveryEvent::Dialect::mistral, ToolCallRecoveryEvent::Repair::alternateDialect, true);
        calls.push_back(std::move(*call));
      }
    }
    return calls;
  }
  // The event for this call has already been recorded inside `recoverCompletePayload`; adding one
  // here would count it twice.
  if (auto c = recoverCompletePayload(t, true)) calls.push_back(std::move(*c));
  return calls;
}

} // namespace pellucor
