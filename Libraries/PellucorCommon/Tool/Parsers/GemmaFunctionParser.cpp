/*
 * Reads one "call:name{...}" into a tool call. The text is narrowed to what lies between the tags,
 * the brace group after the name is cut at top-level commas, and each piece is split at its first
 * top-level colon. A value then takes one of three routes, depending on whether it opens with the
 * escape marker, has a declared type, or has neither.
 */
#include "PellucorCommon/Tool/Parsers/GemmaFunctionParser.h"

#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Text.h"

#include <cstdio>

namespace pellucor {

std::string GemmaFunctionParser::jsonStringLiteral(std::string_view t) {
  std::string out = "\"";
  for (size_t p = 0; p < t.size();) {
    size_t l = 0;
    char32_t c = text::decode(t, p, l);
    switch (c) {
    case 0x08: out += "\\b"; break;
    case 0x09: out += "\\t"; break;
    case 0x0A: out += "\\n"; break;
    case 0x0C: out += "\\f"; break;
    case 0x0D: out += "\\r"; break;
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    default:
      if (c < 0x20) {
        // Six characters and the terminator fit, since c is below 0x20 here.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
        out += buf;
      } else {
        text::appendUTF8(out, c);
      }
    }
    p += l;
  }
  return out + "\"";
}

// Both ends must carry their own marker: a text that is a single marker is returned whole, not
// counted as opening and closing at once.
std::string_view GemmaFunctionParser::unmarked(std::string_view t, const std::string& marker) {
  if (text::characterCount(t) >= 2 * text::characterCount(marker) && text::startsWith(t, marker) &&
      text::endsWith(t, marker) && t.size() >= 2 * marker.size())
    return t.substr(marker.size(), t.size() - 2 * marker.size());
  return t;
}

// The prefix match lets forms such as "dict[str, int]" count as structured.
bool GemmaFunctionParser::isStructured(std::string_view type) {
  std::string l = text::lowercased(type);
  return l == "object" || l == "array" || text::startsWith(l, "dict") || text::startsWith(l, "list");
}

// The text is tried as it stands first. If that fails, each marked stretch is replaced by a JSON
// string literal: with M as the marker, {a:MhiM} becomes {a:"hi"}, and the bare key parser then
// quotes a.
std::optional<DynamicValue> GemmaFunctionParser::parseStructured(std::string_view t, const std::string& marker) const {
  if (auto v = structuredValues_.parse(t)) return v;
  if (!text::contains(t, marker)) return std::nullopt;
  std::string rebuilt;
  size_t p = 0;
  while (true) {
    size_t open = t.find(marker, p);
    if (open == std::string_view::npos) {
      rebuilt.append(t.substr(p));
      break;
    }
    size_t close = t.find(marker, open + marker.size());
    // A marker without a partner is copied as it is, with all that follows it.
    if (close == std::string_view::npos) {
      rebuilt.append(t.substr(p));
      break;
    }
    rebuilt.append(t.substr(p, open - p));
    rebuilt += jsonStringLiteral(t.substr(open + marker.size(), close - open - marker.size()));
    p = close + marker.size();
  }
  return structuredValues_.parse(rebuilt);
}

std::optional<ToolCall> GemmaFunctionParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  // An empty end tag would be found at index 0 and cut the text to nothing.
  if (!startTag_ || !endTag_ || !escapeMarker_ || startTag_->empty() || endTag_->empty()) return std::nullopt;
  const std::string& marker = *escapeMarker_;
  std::string_view t = content;
  if (size_t s = t.find(*startTag_); s != std::string_view::npos) t = t.substr(s + startTag_->size());
  if (size_t e = t.find(*endTag_); e != std::string_view::npos) t = t.substr(0, e);
  size_t call = t.find("call:");
  if (call == std::string_view::npos) return std::nullopt;
  t = t.substr(call + 5);
  auto brace = scanner_.firstTopLevelIndex('{', t);
  if (!brace) return std::nullopt;
  auto close = scanner_.endOfGroup(t, *brace);
  if (!close) return std::nullopt;
  std::string name(t.substr(0, *brace));
  if (name.empty()) return std::nullopt;
  auto body = t.substr(*brace + 1, *close - *brace - 1);
  DynamicValue args = DynamicValue::object();
  for (auto piece : scanner_.splitTopLevel(body, ',')) {
    auto colon = scanner_.firstTopLevelIndex(':', piece);
    // A piece without a colon or with an empty key is dropped; the rest of the call still counts.
    if (!colon) continue;
    std::string key(unmarked(text::trim(piece.substr(0, *colon)), marker));
    if (key.empty()) continue;
    auto raw = text::trim(piece.substr(*colon + 1));
    DynamicValue value;
    // The value runs to the next marker, or to the end of the piece if there is none.
    if (!marker.empty() && text::startsWith(raw, marker)) {
      auto inner = raw.substr(marker.size());
      size_t end = inner.find(marker);
      if (end != std::string_view::npos) inner = inner.substr(0, end);
      value = convertParameterValue(inner, key, name, tools);
    } else if (auto type = getParameterType(name, key, tools)) {
      std::optional<DynamicValue> structured;
      if (isStructured(*type)) structured = parseStructured(raw, marker);
      value = structured ? *structured : convertParameterValue(raw, key, name, tools);
    } else {
      // With no declared type, whatever reads as a structured value is taken as such, and the rest
      // stays raw text.
      auto structured = parseStructured(raw, marker);
      value = structured ? *structured : DynamicValue(std::string(raw));
    }
    args[key] = std::move(value);
  }
  return ToolCall(ToolCall::Function::fromDynamic(std::move(name), args));
}

} // namespace pellucor
