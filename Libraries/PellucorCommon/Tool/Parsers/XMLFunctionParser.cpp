/*
 * Strips the frame from a text and has the shared scanner read the one function element inside. A
 * payload with another opening, or without its closing function tag, gives none.
 */
#include "PellucorCommon/Tool/Parsers/XMLFunctionParser.h"

#include "PellucorCommon/Tool/Parsers/QwenXMLPayloadScanner.h"
#include "PellucorCommon/Tool/Text.h"

namespace pellucor {

std::optional<ToolCall> XMLFunctionParser::parse(std::string_view content, const ToolDeclarations* tools) const {
  auto payload = QwenXMLPayloadScanner::framedPayload(content, startTag_, endTag_);
  if (!payload || !text::startsWith(*payload, "<function=")) return std::nullopt;
  return QwenXMLPayloadScanner::parseCanonical(*payload, tools, false);
}

} // namespace pellucor
