/*
 * Turns the text of a tool-call block into ToolCall values by searching for literal invoke and
 * parameter markers, not by parsing XML. parseAll does the work: it removes the wrapper tags,
 * walks the invoke elements from left to right and types the text of each parameter by the schema
 * declared for that function. parse runs the same full pass and keeps the first call.
 */
#include "PellucorCommon/Tool/Parsers/MiniMaxM2ToolCallParser.h"

#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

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
    // The offsets are marker lengths: 13 for the opening invoke marker, 9 for its closing tag, 16
    // and 12 for the parameter pair.
    auto invoke = t.substr(open + 13, close - open - 13);
    // Moves on before the checks below, so that a skipped element is not found again and the loop
    // ends.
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
      auto value = text::trimSpaceSeparators(invoke.substr(pg + 1, pc - pg - 1));
      // At most one line feed goes at each end, so "\n\nx\n" becomes "\nx" and deliberate blank
      // lines survive.
      if (!value.empty() && value.front() == '\n') value.remove_prefix(1);
      if (text::endsWithLineFeed(value)) value.remove_suffix(1);
      const DynamicValue* schema = nullptr;
      if (auto it = properties.find(key); it != properties.end() && it->is_object()) schema = &*it;
      // A repeated parameter name overwrites the earlier value.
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
