#include "PellucorCommon/Tool/Parsers/GLM4ToolCallParser.h"

#include "PellucorCommon/Tool/Parsers/MiniCPM5ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/MiniMaxM2ToolCallParser.h"
#include "PellucorCommon/Tool/Parsers/NamedJSONCallScanner.h"
#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

std::optional<ToolCall> GLM4ToolCallParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  auto t = text::trim(content);
  if (startTag_ && !startTag_->empty() && text::startsWith(t, *startTag_)) t = text::trim(t.substr(startTag_->size()));
  if (endTag_ && !endTag_->empty() && text::endsWith(t, *endTag_)) t = text::trim(t.substr(0, t.size() - endTag_->size()));
  size_t first = t.find("<arg_key>");
  if (first == std::string_view::npos) return parseNamedJSON(t, tools);
  auto name = std::string(text::trim(t.substr(0, first)));
  if (name.empty()) return std::nullopt;
  DynamicValue args = DynamicValue::object();
  size_t pos = 0;
  while (true) {
    size_t k = t.find("<arg_key>", pos);
    if (k == std::string_view::npos) break;
    size_t ke = t.find("</arg_key>", k + 9);
    if (ke == std::string_view::npos) break;
    size_t v = t.find("<arg_value>", ke + 10);
    if (v == std::string_view::npos) break;
    size_t ve = t.find("</arg_value>", v + 11);
    if (ve == std::string_view::npos) break;
    std::string key(text::trim(t.substr(k + 9, ke - k - 9)));
    auto value = text::trim(t.substr(v + 11, ve - v - 11));
    pos = ve + 12;
    auto type = getParameterType(name, key, tools);
    if (type && *type == "string") args[key] = std::string(value);
    else if (auto j = readJSONDocument(value)) args[key] = std::move(*j);
    else args[key] = std::string(value);
  }
  return ToolCall(ToolCall::Function::fromDynamic(std::move(name), args));
}

std::optional<ToolCall> GLM4ToolCallParser::parseNamedJSON(std::string_view t, const ToolDeclarations* tools) {
  auto split = NamedJSONCallScanner::split(t);
  if (!split || !isDeclaredTool(split->name, tools)) return std::nullopt;
  auto args = readJSONObject(split->arguments);
  if (!args) return std::nullopt;
  return ToolCall(ToolCall::Function::fromDynamic(std::string(split->name), *args));
}

namespace {
constexpr std::string_view cdataOpen = "<![CDATA[", cdataClose = "]]>";

// The first `closer` at or after `pos` that does not stand inside a CDATA section.
std::optional<size_t> findOutsideCDATA(std::string_view s, size_t pos, std::string_view closer) {
  while (true) {
    size_t c = s.find(closer, pos);
    if (c == std::string_view::npos) return std::nullopt;
    size_t d = s.find(cdataOpen, pos);
    if (d == std::string_view::npos || d >= c) return c;
    size_t e = s.find(cdataClose, d + cdataOpen.size());
    if (e == std::string_view::npos) return std::nullopt;
    pos = e + cdataClose.size();
  }
}
} // namespace

std::optional<ToolCall> MiniCPM5ToolCallParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  static constexpr std::string_view attrClose = "\">", paramOpen = "<param name=\"", paramClose = "</param>";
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
    size_t d = body.find(cdataOpen, pos);
    if (d != std::string_view::npos && d < opener) {
      size_t e = body.find(cdataClose, d + cdataOpen.size());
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
    if (text::startsWith(raw, cdataOpen) && text::endsWith(raw, cdataClose) &&
        raw.size() >= cdataOpen.size() + cdataClose.size())
      value = raw.substr(cdataOpen.size(), raw.size() - cdataOpen.size() - cdataClose.size());
    else value = text::trim(raw);
    const DynamicValue* schema = nullptr;
    if (auto it = properties.find(key); it != properties.end() && it->is_object()) schema = &*it;
    args[key] = normalizedStringValue(value, schema);
    pos = *pc + paramClose.size();
  }
  return ToolCall(ToolCall::Function::fromDynamic(std::move(name), args));
}

std::vector<ToolCall> MiniCPM5ToolCallParser::parseEOS(std::string_view s, const ToolDeclarations* tools) const {
  std::vector<ToolCall> calls;
  const std::string& tag = *startTag_;
  size_t p = s.find(tag);
  while (p != std::string_view::npos) {
    // An element may hold the start tag inside a CDATA value: take the element through its own
    // closing tag when it has one, else up to the next start tag.
    auto piece = s.substr(p);
    size_t next = s.find(tag, p + tag.size());
    if (auto call = parse(piece, tools)) {
      calls.push_back(std::move(*call));
      size_t ac = piece.find("\">", tag.size());
      auto close = ac == std::string_view::npos ? std::nullopt : findOutsideCDATA(piece, ac + 2, "</function>");
      if (close) next = s.find(tag, p + *close);
    }
    p = next;
  }
  return calls;
}

std::vector<ToolCall> MiniMaxM2ToolCallParser::parseAll(std::string_view content, const ToolDeclarations* tools) const {
  std::string cleaned(content);
  if (startTag_) cleaned = text::removingAll(cleaned, *startTag_);
  if (endTag_) cleaned = text::removingAll(cleaned, *endTag_);
  std::string_view t = text::trim(cleaned);
  std::vector<ToolCall> calls;
  size_t pos = 0;
  while (true) {
    size_t open = t.find("<invoke name=", pos);
    if (open == std::string_view::npos) break;
    size_t close = t.find("</invoke>", open);
    if (close == std::string_view::npos) break;
    auto invoke = t.substr(open + 13, close - open - 13);
    pos = close + 9;
    size_t gt = invoke.find('>');
    if (gt == std::string_view::npos) continue;
    std::string name = extractName(invoke.substr(0, gt));
    if (name.empty()) continue;
    DynamicValue properties = getParameterConfig(name, tools);
    DynamicValue args = DynamicValue::object();
    size_t p = gt + 1;
    while (true) {
      size_t po = invoke.find("<parameter name=", p);
      if (po == std::string_view::npos) break;
      size_t pg = invoke.find('>', po + 16);
      if (pg == std::string_view::npos) break;
      size_t pc = invoke.find("</parameter>", pg + 1);
      if (pc == std::string_view::npos) break;
      std::string key = extractName(invoke.substr(po + 16, pg - po - 16));
      auto value = text::trimBlanks(invoke.substr(pg + 1, pc - pg - 1));
      if (!value.empty() && value.front() == '\n') value.remove_prefix(1);
      if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
      const DynamicValue* schema = nullptr;
      if (auto it = properties.find(key); it != properties.end() && it->is_object()) schema = &*it;
      args[key] = normalizedStringValue(value, schema);
      p = pc + 12;
    }
    calls.emplace_back(ToolCall::Function::fromDynamic(std::move(name), args));
  }
  return calls;
}

std::optional<ToolCall> MiniMaxM2ToolCallParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  auto calls = parseAll(content, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

} // namespace pellucor
