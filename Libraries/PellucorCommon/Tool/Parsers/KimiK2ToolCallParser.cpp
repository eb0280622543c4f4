/*
 * Splits a section into calls at the call-begin marker and reads each piece on its own. A piece is
 * a header, the argument marker and the arguments; the function name is taken out of the header.
 * parse runs the whole section through parseAll and keeps the first call that could be read.
 */
#include "PellucorCommon/Tool/Parsers/KimiK2ToolCallParser.h"

#include "PellucorCommon/Tool/Parsers/MistralToolCallParser.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

namespace {
constexpr std::string_view callBegin = "<|tool_call_begin|>", callEnd = "<|tool_call_end|>",
                           argumentBegin = "<|tool_call_argument_begin|>";
}

std::optional<ToolCall> KimiK2ToolCallParser::parseOne(std::string_view call) {
  std::string cleaned = text::removingAll(text::removingAll(call, callBegin), callEnd);
  // The views below point into cleaned, so it must outlive them; the name is copied on return.
  auto t = text::trim(cleaned);
  size_t a = t.find(argumentBegin);
  if (a == std::string_view::npos) return std::nullopt;
  auto header = text::trim(t.substr(0, a));
  // The last colon cuts off the trailing index, which is not kept: "functions.get_weather:0" gives
  // get_weather.
  size_t colon = header.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto identifier = text::trim(header.substr(0, colon));
  std::string_view name = identifier;
  if (text::startsWith(identifier, "functions.")) name = identifier.substr(10);
  else if (size_t dot = identifier.find('.'); dot != std::string_view::npos) name = identifier.substr(dot + 1);
  if (name.empty()) return std::nullopt;
  auto args = argumentsObject(text::trim(t.substr(a + argumentBegin.size())));
  if (!args) return std::nullopt;
  return ToolCall(ToolCall::Function::fromDynamic(std::string(name), *args));
}

std::vector<ToolCall> KimiK2ToolCallParser::parseAll(std::string_view content, const ToolDeclarations*) const {
  std::string section(content);
  if (startTag_) section = text::removingAll(section, *startTag_);
  if (endTag_) section = text::removingAll(section, *endTag_);
  std::vector<ToolCall> calls;
  std::string_view s = section;
  // Each call runs from one call-begin marker to the next (or to the end); a section without
  // call-begin markers is one call.
  auto pieces = splitAtTag(s, callBegin);
  for (auto piece : pieces) {
    if (text::trim(piece).empty()) continue;
    // A piece that cannot be read is skipped without losing the calls around it.
    if (auto c = parseOne(piece)) calls.push_back(std::move(*c));
  }
  return calls;
}

std::optional<ToolCall> KimiK2ToolCallParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  auto calls = parseAll(content, tools);
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

} // namespace pellucor
