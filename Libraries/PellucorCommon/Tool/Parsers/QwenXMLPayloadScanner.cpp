/*
 * Reads function markup in one forward pass and finds where the tagged frame around it ends. The
 * scan tells a payload that is merely cut off from one that is wrong, so it suits growing text as
 * well as finished text; the parsing and frame-end methods both build on it. Parameter values are
 * views into the scanned text, which must stay alive until they have been turned into arguments.
 */
#include "PellucorCommon/Tool/Parsers/QwenXMLPayloadScanner.h"

#include "PellucorCommon/Tool/JSONLeadingObjectScanner.h"
#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

namespace {
enum class Match { full, partial, differs };

// Whether a character begins at `p`: nothing before it joins it into one cluster.
bool beginsCharacter(std::string_view s, size_t p) {
  if (p == 0 || p >= s.size()) return true;
  // Steps back over UTF-8 continuation bytes to the lead byte of the preceding code point. With
  // "=" at 9 and a two-byte combining mark at 10, q is 9 and the character ends at 12, so none
  // begins at 10.
  size_t q = p - 1;
  while (q > 0 && (static_cast<unsigned char>(s[q]) & 0xC0) == 0x80) --q;
  return text::nextCharacter(s, q) <= p;
}

// Whether the n bytes at `p` are whole characters: a character begins at each end.
bool wholeCharacters(std::string_view s, size_t p, size_t n) {
  return beginsCharacter(s, p) && beginsCharacter(s, p + n);
}

// Compares `literal` with the text at `p` character by character: the whole literal, a proper
// prefix cut by the end of the text, or a difference. "=" followed by a combining mark is
// another character than "=".
Match matchAt(std::string_view s, size_t p, std::string_view literal) {
  // At the end of the text n is 0, which compares equal and gives partial: nothing contradicts the
  // literal yet. "</fun" against "</function>" gives n = 5, also partial.
  size_t n = std::min(literal.size(), s.size() - std::min(p, s.size()));
  if (s.compare(p, n, literal.substr(0, n)) != 0 || !wholeCharacters(s, p, n)) return Match::differs;
  return n == literal.size() ? Match::full : Match::partial;
}

// The first place at or after `from` where `literal` stands as whole characters.
size_t findCharacters(std::string_view s, std::string_view literal, size_t from) {
  for (size_t at = s.find(literal, from); at != std::string_view::npos; at = s.find(literal, at + 1))
    if (wholeCharacters(s, at, literal.size())) return at;
  return std::string_view::npos;
}
} // namespace

QwenXMLPayloadScanner::ScanResult QwenXMLPayloadScanner::scan(std::string_view s, bool allowMissingClose) {
  static constexpr std::string_view fn = "<function=", param = "<parameter=", paramEnd = "</parameter>",
                                    fnEnd = "</function>";
  ScanResult r{Status::needMore, {}, 0};
  auto m = matchAt(s, 0, fn);
  if (m == Match::partial) return r;
  if (m == Match::differs) return {Status::malformed, {}, 0};
  // For "<function=f>" the bracket is at 11 and the name is the one byte at 10.
  size_t gt = findCharacters(s, ">", fn.size());
  if (gt == std::string_view::npos) return r;
  auto name = s.substr(fn.size(), gt - fn.size());
  if (name.empty() || text::containsWhitespace(name)) return {Status::malformed, {}, gt + 1};
  r.payload.name = std::string(name);
  size_t p = gt + 1;
  while (true) {
    p = text::skipWhitespace(s, p);
    // Between elements the end of the text is a valid stop only if the caller allows a missing
    // "</function>"; otherwise more text is needed.
    if (p >= s.size()) {
      if (allowMissingClose) {
        r.status = Status::complete;
        r.payload.end = s.size();
      }
      return r;
    }
    // Both tags begin with "<", so a lone "<" at the end is a partial match here and asks for more
    // text instead of being called malformed.
    auto close = matchAt(s, p, fnEnd);
    if (close == Match::full) {
      r.status = Status::complete;
      r.payload.end = p + fnEnd.size();
      return r;
    }
    if (close == Match::partial) return r;
    auto open = matchAt(s, p, param);
    if (open == Match::partial) return r;
    if (open == Match::differs) return {Status::malformed, {}, p};
    size_t pgt = findCharacters(s, ">", p + param.size());
    if (pgt == std::string_view::npos) return r;
    auto pname = s.substr(p + param.size(), pgt - p - param.size());
    if (pname.empty() || text::containsWhitespace(pname)) return {Status::malformed, {}, pgt + 1};
    size_t vend = findCharacters(s, paramEnd, pgt + 1);
    if (vend == std::string_view::npos) {
      r.inParameterValue = true;
      return r;
    }
    r.payload.parameters.emplace_back(std::string(pname), s.substr(pgt + 1, vend - pgt - 1));
    p = vend + paramEnd.size();
  }
}

ToolCall QwenXMLPayloadScanner::Payload::toolCall(const ToolDeclarations* tools) const {
  DynamicValue args = DynamicValue::object();
  for (const auto& [pname, raw] : parameters) {
    std::string_view v = raw;
    // At most one line feed is taken off each end, as layout around the value; further ones and
    // indentation are kept, so "\n  x\n\n" becomes "  x\n". A parameter name given twice keeps its
    // last value.
    if (!v.empty() && v.front() == '\n') v.remove_prefix(1);
    if (text::endsWithLineFeed(v)) v.remove_suffix(1);
    args[pname] = convertParameterValue(v, pname, name, tools);
  }
  return ToolCall(ToolCall::Function::fromDynamic(name, args));
}

std::optional<ToolCall> QwenXMLPayloadScanner::parseCanonical(std::string_view s, const ToolDeclarations* tools,
                                                              bool allowMissingClose) {
  auto r = scan(s, allowMissingClose);
  if (r.status != Status::complete) return std::nullopt;
  // Only whitespace may follow the element; a second function or stray text makes the whole text
  // no call.
  if (text::skipWhitespace(s, r.payload.end) != s.size()) return std::nullopt;
  return r.payload.toolCall(tools);
}

std::optional<std::string_view> QwenXMLPayloadScanner::framedPayload(std::string_view s,
                                                                     const std::optional<std::string>& startTag,
                                                                     const std::optional<std::string>& endTag) {
  s = text::trim(s);
  if (startTag && !startTag->empty() && matchAt(s, 0, *startTag) == Match::full)
    s = text::trim(s.substr(startTag->size()));
  if (endTag && !endTag->empty()) {
    // Only the last end tag is cut, and an earlier one stays in the payload. If the text does not
    // finish with the tag but holds it elsewhere, something follows the frame and the result is
    // none. Missing tags are accepted.
    if (s.size() >= endTag->size() && matchAt(s, s.size() - endTag->size(), *endTag) == Match::full)
      return text::trim(s.substr(0, s.size() - endTag->size()));
    if (findCharacters(s, *endTag, 0) != std::string_view::npos) return std::nullopt;
  }
  return s;
}

bool ToolCallFrameScanner::markerMayHaveArrived(std::string_view marker, std::string_view s, size_t appended) {
  if (appended == 0 || marker.empty()) return false;
  // A marker completed just now can start at most its own length less one before the new bytes.
  // For "</tool_call>" (12 bytes) and 3 new bytes, the last 14 bytes are searched.
  size_t window = appended + marker.size() - 1;
  auto w = window >= s.size() ? s : s.substr(s.size() - window);
  return text::contains(w, marker);
}

std::optional<size_t> ToolCallFrameScanner::frameEnd(std::string_view s) {
  static constexpr std::string_view open = "<tool_call>", close = "</tool_call>", fn = "<function=";
  if (matchAt(s, 0, open) != Match::full) return std::nullopt;
  size_t p = text::skipWhitespace(s, open.size());
  if (p >= s.size()) return std::nullopt;
  if (text::characterIs(s, p, '{') && beginsCharacter(s, p)) {
    auto split = JSONLeadingObjectScanner{}.splitLeadingObject(s.substr(p));
    if (!split) return std::nullopt;
    // The trailing view must point into s for this pointer difference to be an offset.
    size_t after = static_cast<size_t>(split->trailing.data() - s.data());
    after = text::skipWhitespace(s, after);
    if (matchAt(s, after, close) == Match::full) return after + close.size();
    return std::nullopt;
  }
  auto m = matchAt(s, p, fn);
  if (m == Match::full) {
    auto r = QwenXMLPayloadScanner::scan(s.substr(p), false);
    if (r.status != QwenXMLPayloadScanner::Status::complete) return std::nullopt;
    // The scan ran on the text from p, so its end is shifted back by p before looking for the
    // frame's close.
    size_t after = text::skipWhitespace(s, p + r.payload.end);
    if (matchAt(s, after, close) == Match::full) return after + close.size();
    return std::nullopt;
  }
  if (m == Match::partial) return std::nullopt;
  // A payload that is neither JSON nor function markup has no structure to follow, so the first
  // end tag closes the frame.
  size_t f = findCharacters(s, close, 0);
  if (f == std::string_view::npos) return std::nullopt;
  return f + close.size();
}

} // namespace pellucor
