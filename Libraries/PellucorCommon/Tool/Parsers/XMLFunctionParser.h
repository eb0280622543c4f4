/*
 * Declares a tagged parser that adds no fields of its own: the constructor passes both tags to the
 * base class, and only parse is overridden.
 */
#pragma once
// Function markup inside "<tool_call>" frames.
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class XMLFunctionParser : public TaggedToolCallParser {
public:
  XMLFunctionParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : TaggedToolCallParser(std::move(startTag), std::move(endTag)) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;
};

} // namespace pellucor
