/*
 * Strips the frame from a text, then picks the reader by how the payload opens: function markup
 * goes to the shared scanner, a brace to the JSON parser.
 */
#include "PellucorCommon/Tool/Parsers/Qwen35ToolCallParser.h"

#include "PellucorCommon/Tool/Parsers/ParserUtilities.h"
#include "PellucorCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

std::optional<ToolCall> Qwen35ToolCallParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  auto payload = QwenXMLPayloadScanner::framedPayload(content, startTag_, endTag_);
  if (!payload) return std::nullopt;
  std::optional<ToolCall> call;
  // Any other opening leaves the call empty, so the result is none.
  if (text::startsWith(*payload, "<function=")) call = QwenXMLPayloadScanner::parseCanonical(*payload, tools, false);
  else if (text::startsWith(*payload, "{")) call = jsonParser_.parsePayload(*payload);
  if (call && !isDeclaredTool(call->function.name, tools)) return std::nullopt;
  return call;
}

} // namespace pellucor
