// How the processor judges payloads its parser refused, and how protocol text is kept out of the
// visible answer.
#include "PellucorCommon/Tool/Text.h"
#include "PellucorCommon/Tool/ToolCallProcessor.h"

#include <span>

namespace pellucor {

namespace {
constexpr std::string_view pythonTag = "<|python_tag|>";
using Reason = RejectedToolCall::Reason;

// "<function\s*=\s*>": a function element with an empty name (\s being Unicode white space).
bool hasEmptyFunctionElement(std::string_view s) {
  // The 9 is the length of "<function". `<function = >` matches, while `<function=f>` stops at the
  // "f" and the search goes on to the next element.
  for (size_t p = s.find("<function"); p != std::string_view::npos; p = s.find("<function", p + 1)) {
    size_t i = text::skipWhitespace(s, p + 9);
    if (i >= s.size() || s[i] != '=') continue;
    i = text::skipWhitespace(s, i + 1);
    if (i < s.size() && s[i] == '>') return true;
  }
  return false;
}

// Number of characters of `marker` that agree with the text at `p`.
size_t agreement(std::string_view s, size_t p, std::string_view marker) {
  size_t k = 0;
  size_t sp = p, mp = 0;
  // Whole characters are compared, not bytes, so a character that carries a combining mark in the
  // text ends the agreement.
  while (sp < s.size() && mp < marker.size()) {
    size_t sn = text::nextCharacter(s, sp), mn = text::nextCharacter(marker, mp);
    if (s.substr(sp, sn - sp) != marker.substr(mp, mn - mp)) break;
    ++k;
    sp = sn;
    mp = mn;
  }
  return k;
}

std::optional<std::string_view> attemptAt(std::string_view s, size_t p, std::string_view marker) {
  size_t n = text::characterCount(marker);
  // A longer marker may lack its last two characters: `<tool_call>` has 11, so the first 9 must
  // agree. `<tool_cal>` agrees on 9 and is an attempt; `<tool>` agrees on 5 and is not.
  size_t required = n >= 4 ? n - 2 : 1;
  if (agreement(s, p, marker) < required) return std::nullopt;
  // A "]" ends the attempt only when no ">" follows anywhere; with neither, it takes the rest of
  // the text. The result must stay a view into `s`, since `scanTaggedStart` computes an offset
  // from its data pointer.
  size_t end = s.find('>', p);
  if (end == std::string_view::npos) end = s.find(']', p);
  end = end == std::string_view::npos ? s.size() : end + 1;
  return s.substr(p, end - p);
}
} // namespace

std::optional<ToolCallProcessor::JSONToolIntent> ToolCallProcessor::inspectJSONToolIntent(std::string_view payload) const {
  std::string cleaned = text::removingAll(payload, pythonTag);
  std::string_view t = text::trim(cleaned);
  const auto& S = parser_->startTag();
  const auto& E = parser_->endTag();
  // The end tag is sought only in what follows the start tag, so one standing before it cannot cut
  // the payload short.
  if (S && !S->empty())
    if (size_t f = t.find(*S); f != std::string_view::npos) t = t.substr(f + S->size());
  if (E && !E->empty())
    if (size_t f = t.find(*E); f != std::string_view::npos) t = t.substr(0, f);
  t = text::trim(t);
  auto doc = readJSONValue(t);
  if (doc && doc->is_object()) {
    const DynamicValue* inner = &*doc;
    if (auto f = doc->find("function"); f != doc->end() && f->is_object()) inner = &*f;
    std::optional<std::string> name, id;
    if (auto n = inner->find("name"); n != inner->end() && n->is_string()) name = n->get<std::string>();
    if (auto i = doc->find("id"); i != doc->end() && i->is_string()) id = i->get<std::string>();
    else if (auto j = inner->find("id"); j != inner->end() && j->is_string()) id = j->get<std::string>();
    bool hasArguments = inner->contains("arguments"), hasParameters = inner->contains("parameters");
    // A name that is not a string leaves `name` unset, so `{"name": 5, "arguments": {}}` lacks a
    // name. `{"name": "f"}` alone is taken for plain data, yet an empty name is rejected even
    // without arguments, which is why that test comes before the next one.
    if ((hasArguments || hasParameters) && !name) return JSONToolIntent{Reason::missingToolName, std::nullopt, id};
    if (!hasArguments && !hasParameters && !name) return std::nullopt;
    if (name && name->empty()) return JSONToolIntent{Reason::missingToolName, std::nullopt, id};
    if (!hasArguments && !hasParameters) return std::nullopt;
    const DynamicValue& args = hasArguments ? (*inner)["arguments"] : (*inner)["parameters"];
    Reason reason = Reason::invalidArguments;
    // Arguments that are an object, directly or as JSON inside a string, have the right shape, so
    // the syntax is blamed. Null, an array or the string "[1]" leaves `invalidArguments`.
    if (args.is_object()) reason = Reason::malformedSyntax;
    else if (args.is_string()) {
      auto inside = readJSONValue(args.get_ref<const std::string&>());
      reason = inside && inside->is_object() ? Reason::malformedSyntax : Reason::invalidArguments;
    }
    return JSONToolIntent{reason, name, id};
  }
  // Truncated JSON such as `{"name": "f", "arguments": {` ends here: the quoted keys show the
  // intent, but no name or id can be reported.
  if (text::contains(t, "\"name\"") && (text::contains(t, "\"arguments\"") || text::contains(t, "\"parameters\"")))
    return JSONToolIntent{Reason::malformedSyntax, std::nullopt, std::nullopt};
  return std::nullopt;
}

RejectedToolCall::Reason ToolCallProcessor::classifyCompletePayload(std::string_view payload) const {
  if (auto intent = inspectJSONToolIntent(payload)) return intent->reason;
  if (hasEmptyFunctionElement(payload)) return Reason::missingToolName;
  return Reason::malformedSyntax;
}

std::optional<std::string_view> ToolCallProcessor::protocolMarkerAttempt(std::string_view s, std::string_view marker) {
  if (marker.empty()) return std::nullopt;
  size_t firstLen = text::nextCharacter(marker, 0);
  auto first = marker.substr(0, firstLen);
  for (size_t p = s.find(first); p != std::string_view::npos; p = s.find(first, p + 1)) {
    // A first character with a combining mark is another character and is skipped. The first one
    // standing alone decides; later ones are not tried.
    if (text::nextCharacter(s, p) != p + firstLen) continue; // not the character on its own
    return attemptAt(s, p, marker);
  }
  return std::nullopt;
}

bool ToolCallProcessor::partialMatch(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  return a.substr(0, n) == b.substr(0, n);
}

std::string ToolCallProcessor::stripProtocolSpans(std::string_view input) const {
  std::string_view markers[3];
  size_t markerCount = 0;
  const auto& S = parser_->startTag();
  const auto& E = parser_->endTag();
  // The start tag must come before the end tag: its pass removes the payload up to the end tag,
  // which would stay visible if the end tags were erased first.
  if (S && !S->empty()) markers[markerCount++] = *S;
  if (E && !E->empty()) markers[markerCount++] = *E;
  if (format_ == ToolCallFormat::llama3) markers[markerCount++] = pythonTag;
  // Text without the first byte of any marker (the common case) has nothing to strip.
  bool mayHoldMarker = false;
  for (size_t m = 0; m < markerCount && !mayHoldMarker; ++m)
    mayHoldMarker = input.find(markers[m][0]) != std::string_view::npos;
  if (!mayHoldMarker) return std::string(input);
  std::string t(input);
  for (std::string_view marker : std::span(markers, markerCount)) {
    if (t.find(marker[0]) == std::string::npos) continue;
    for (size_t f = t.find(marker); f != std::string::npos; f = t.find(marker, f)) {
      size_t end = f + marker.size();
      // "a<tool_call>x</tool_call>b" becomes "ab"; without a later end tag only the start tag goes
      // and "x" stays.
      if (S && marker == std::string_view(*S) && E && !E->empty()) {
        size_t e = t.find(*E, end);
        if (e != std::string::npos) end = e + E->size();
      }
      t.erase(f, end - f);
    }
    for (size_t p = 0; p < t.size();) {
      if (t[p] == marker[0]) {
        // This second pass removes misspelled markers. After an erase `p` stays put, because the
        // following text has moved to that position.
        if (auto attempt = attemptAt(t, p, marker)) {
          t.erase(p, attempt->size());
          continue;
        }
      }
      p = text::nextCharacter(t, p);
    }
  }
  return t;
}

} // namespace pellucor
