/*
 * Reads function elements whose parameter values may be wrapped in CDATA. parse takes a single
 * element from the very start of its input, finds the closing tag outside any CDATA, and walks the
 * parameters inside. parseEOS steps through a longer text from start tag to start tag and hands
 * each position to parse. Both rely on findOutsideCDATA, so that tags quoted in a value do not end
 * the element early.
 */
#include "PellucorCommon/Tool/Parsers/MiniCPM5ToolCallParser.h"

#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

namespace {
constexpr std::string_view cdataOpen = "<![CDATA[", cdataClose = "]]>";

// The first `closer` at or after `pos` that does not stand inside a CDATA section.
std::optional<size_t> findOutsideCDATA(std::string_view s, size_t pos, std::string_view closer) {
  while (true) {
    size_t c = s.find(closer, pos);
    if (c == std::string_view::npos) return std::nullopt;
    size_t d = s.find(cdataOpen, pos);
    // A section opening after the closer has no bearing on it. One that opens before it is skipped
    // whole, and the search resumes behind its end.
    if (d == std::string_view::npos || d >= c) return c;
    size_t e = s.find(cdataClose, d + cdataOpen.size());
    // An unclosed section swallows the rest, so no closer counts.
    if (e == std::string_view::npos) return std::nullopt;
    pos = e + cdataClose.size();
  }
}
} // namespace

std::optional<ToolCall> MiniCPM5ToolCallParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  static constexpr std::string_view attrClose = "\">", paramOpen = "<param name=\"", paramClose = "</param>";
  // No text or whitespace may stand before the start tag.
  if (!startTag_ || startTag_->empty() || !text::startsWith(content, *startTag_)) return std::nullopt;
  size_t nameStart = startTag_->size();
  size_t ac = content.find(attrClose, nameStart);
  if (ac == std::string_view::npos) return std::nullopt;
  std::string name(content.substr(nameStart, ac - nameStart));
  if (name.empty()) return std::nullopt;
  size_t bodyStart = ac + attrClose.size();
  auto fnClose = findOutsideCDATA(content, bodyStart, "</function>");
  if (!fnClose) return std::nullopt;
  auto body = content.substr(bodyStart, *fnClose - bodyStart);
  DynamicValue properties = getParameterConfig(name, tools);
  DynamicValue args = DynamicValue::object();
  size_t pos = 0;
  while (true) {
    size_t opener = body.find(paramOpen, pos);
    if (opener == std::string_view::npos) break;
    // A section lying before the next opener is jumped over, so a parameter tag quoted in it is
    // not read as real.
    size_t d = body.find(cdataOpen, pos);
    if (d != std::string_view::npos && d < opener) {
      size_t e = body.find(cdataClose, d + cdataOpen.size());
      // Parameters collected so far are kept here, whereas a parameter that lacks its own closing
      // parts fails the whole call below.
      if (e == std::string_view::npos) break;
      pos = e + cdataClose.size();
      continue;
    }
    size_t keyStart = opener + paramOpen.size();
    size_t kc = body.find(attrClose, keyStart);
    if (kc == std::string_view::npos) return std::nullopt;
    std::string key(body.substr(keyStart, kc - keyStart));
    size_t valueStart = kc + attrClose.size();
    auto pc = findOutsideCDATA(body, valueStart, paramClose);
    if (!pc) return std::nullopt;
    auto raw = body.substr(valueStart, *pc - valueStart);
    std::string_view value;
    // CDATA content is kept to the letter and plain text is trimmed: "<![CDATA[ a ]]>" gives " a "
    // with its spaces, but " a " alone gives "a".
    if (text::startsWith(raw, cdataOpen) && text::endsWith(raw, cdataClose) &&
        raw.size() >= cdataOpen.size() + cdataClose.size())
      value = raw.substr(cdataOpen.size(), raw.size() - cdataOpen.size() - cdataClose.size());
    else value = text::trim(raw);
    // Stays null for an undeclared parameter. Otherwise it points into properties, which lives
    // through the loop.
    const DynamicValue* schema = nullptr;
    if (auto it = properties.find(key); it != properties.end() && it->is_object()) schema = &*it;
    args[key] = normalizedStringValue(value, schema);
    pos = *pc + paramClose.size();
  }
  return ToolCall(ToolCall::Function::fromDynamic(std::move(name), args));
}

std::vector<ToolCall> MiniCPM5ToolCallParser::parseEOS(std::string_view s, const ToolDeclarations* tools) const {
  std::vector<ToolCall> calls;
  // The constructor always sets this tag, and it is not empty, so each search moves forward.
  const std::string& tag = *startTag_;
  size_t p = s.find(tag);
  while (p != std::string_view::npos) {
    // An element may hold the start tag inside a CDATA value: take the element through its own
    // closing tag when it has one, else up to the next start tag.
    auto piece = s.substr(p);
    // This stays in force when parse fails, so a broken element does not hide the ones after it.
    size_t next = s.find(tag, p + tag.size());
    if (auto call = parse(piece, tools)) {
      calls.push_back(std::move(*call));
      size_t ac = piece.find("\">", tag.size());
      auto close = ac == std::string_view::npos ? std::nullopt : findOutsideCDATA(piece, ac + 2, "</function>");
      // close counts from the start of the piece, so p is added to get a position in s.
      if (close) next = s.find(tag, p + *close);
    }
    p = next;
  }
  return calls;
}

} // namespace pellucor
