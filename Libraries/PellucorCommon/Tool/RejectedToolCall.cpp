/*
 * Builds the record of a refused tool call, with a bounded excerpt of its raw text, and converts
 * it to and from JSON. The main constructor runs makePreview once, so excerpt, byte count and
 * truncation flag describe the same text. One table ties each reason to its wire name and its
 * sentence: encode and hash read it through rawValue, and decode goes back through
 * rejectionReason.
 */
#include "PellucorCommon/Tool/RejectedToolCall.h"

#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

namespace {
// Rows follow the order of the Reason enumerators, since an enumerator's value serves as the row
// index in both directions. Moving a row alone would change names without a compile error.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> reasonTable = {{
    {"malformed_syntax", "The tool-call payload could not be parsed."},
    {"incomplete_output", "Generation ended before the tool-call payload was complete."},
    {"missing_tool_name", "The tool-call payload did not contain a function name."},
    {"undeclared_tool", "The function was not present in the supplied tool definitions."},
    {"invalid_arguments", "The function arguments were not a JSON object."},
    {"resource_limit_exceeded", "The tool-call payload exceeded the parser's safety limit."}}};
} // namespace

std::string_view rawValue(RejectedToolCall::Reason r) { return reasonTable[static_cast<size_t>(r)].first; }
std::string_view standardDetail(RejectedToolCall::Reason r) { return reasonTable[static_cast<size_t>(r)].second; }
std::optional<RejectedToolCall::Reason> rejectionReason(std::string_view raw) {
  for (size_t i = 0; i < reasonTable.size(); ++i)
    if (reasonTable[i].first == raw) return static_cast<RejectedToolCall::Reason>(i);
  return std::nullopt;
}

RejectedToolCall::Preview RejectedToolCall::makePreview(std::string_view text, int64_t limit) {
  Preview p;
  p.byteCount = static_cast<int64_t>(text.size());
  // A negative limit keeps no text, yet an empty input still counts as complete.
  if (limit < 0) {
    if (text.empty()) return p;
    p.truncated = true;
    return p;
  }
  if (limit >= p.byteCount) {
    p.text = std::string(text);
    return p;
  }
  p.truncated = true;
  if (limit == 0) return p;
  // An odd byte goes to the tail: limit 5 gives the head 2 bytes and the tail 3, so "abcdefgh"
  // becomes "abfgh".
  size_t headBudget = static_cast<size_t>(limit / 2);
  size_t tailBudget = static_cast<size_t>(limit) - headBudget;
  size_t head = 0;
  while (head < text.size()) {
    size_t next = text::nextCharacter(text, head);
    // A cluster that would cross the budget is left out whole, so the excerpt can be shorter than
    // the limit.
    if (next > headBudget) break;
    head = next;
  }
  size_t tail = text.size();
  while (tail > head) {
    size_t prev = text::previousCharacter(text, tail);
    if (text.size() - prev > tailBudget) break;
    tail = prev;
  }
  p.text = std::string(text.substr(0, head));
  p.text.append(text.substr(tail));
  return p;
}

// Inside the initialisers the parenthesised names mean the parameters, which hide the members of
// the same name.
RejectedToolCall::RejectedToolCall(Reason reason, ToolCallFormat format, std::optional<std::string> toolName,
                                   std::optional<std::string> callID, std::string_view rawText,
                                   std::optional<std::string> detail, int64_t previewByteLimit)
    : reason(reason), format(format), toolName(std::move(toolName)), callID(std::move(callID)),
      detail(std::move(detail)) {
  auto preview = makePreview(rawText, previewByteLimit);
  rawTextPreview = std::move(preview.text);
  rawTextByteCount = preview.byteCount;
  isPreviewTruncated = preview.truncated;
}

// Mixes the same fields that the defaulted equality compares, so equal records hash alike; a new
// field that is hashed must also be compared.
size_t RejectedToolCall::hash() const {
  std::hash<std::string_view> h;
  size_t v = h(rawValue(reason));
  auto mix = [&](size_t x) { v ^= x + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2); };
  mix(h(pellucor::rawValue(format)));
  for (const auto* o : {&toolName, &callID}) {
    // Presence is mixed in before the value, which keeps an absent name apart from an empty one.
    mix(o->has_value());
    if (*o) mix(h(**o));
  }
  mix(h(rawTextPreview));
  mix(std::hash<int64_t>()(rawTextByteCount));
  mix(isPreviewTruncated);
  mix(detail.has_value());
  if (detail) mix(h(*detail));
  return v;
}

// Absent optionals leave their key out. Broken bytes in the strings are replaced, so a decoded
// copy can differ from the original, while the byte count still refers to the raw text.
DynamicValue RejectedToolCall::encode() const {
  DynamicValue j = DynamicValue::object();
  j["reason"] = rawValue(reason);
  j["format"] = pellucor::rawValue(format);
  if (toolName) j["toolName"] = text::validUTF8(*toolName);
  if (callID) j["callID"] = text::validUTF8(*callID);
  j["rawTextPreview"] = text::validUTF8(rawTextPreview);
  j["rawTextByteCount"] = rawTextByteCount;
  j["isPreviewTruncated"] = isPreviewTruncated;
  if (detail) j["detail"] = text::validUTF8(*detail);
  return j;
}

std::optional<RejectedToolCall> RejectedToolCall::decode(const DynamicValue& j) {
  if (!j.is_object()) return std::nullopt;
  auto str = [&](const char* key) -> const DynamicValue* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  auto r = str("reason"), f = str("format"), p = str("rawTextPreview"), c = str("rawTextByteCount"),
       t = str("isPreviewTruncated");
  // These five keys must be present with the right type; other keys are not looked at, apart from
  // the three optional ones below.
  if (!r || !r->is_string() || !f || !f->is_string() || !p || !p->is_string() || !c || !c->is_number_integer() ||
      !t || !t->is_boolean())
    return std::nullopt;
  // The count is a signed 64-bit integer: a larger number does not fit and is refused.
  if (c->is_number_unsigned() && c->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  auto reason = rejectionReason(r->get<std::string>());
  auto format = toolCallFormat(f->get<std::string>());
  if (!reason || !format) return std::nullopt;
  RejectedToolCall rc;
  rc.reason = *reason;
  rc.format = *format;
  rc.rawTextPreview = p->get<std::string>();
  rc.rawTextByteCount = c->get<int64_t>();
  rc.isPreviewTruncated = t->get<bool>();
  // For the optional keys null means absent, but a value of another type refuses the whole record.
  for (auto [key, field] : {std::pair{"toolName", &rc.toolName}, std::pair{"callID", &rc.callID},
                            std::pair{"detail", &rc.detail}}) {
    auto v = str(key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *field = v->get<std::string>();
  }
  return rc;
}

namespace {
std::string errorMessage(const RejectedToolCall& r) {
  std::string m = "The model produced a rejected tool call (" + std::string(rawValue(r.reason)) + ")";
  if (r.detail) m += ": " + *r.detail;
  else m += ".";
  return m;
}
} // namespace

// The base class is initialised first, so the message is built before the record is moved into the
// member.
RejectedToolCallError::RejectedToolCallError(RejectedToolCall rejection)
    : std::runtime_error(errorMessage(rejection)), rejection_(std::move(rejection)) {}

} // namespace pellucor
