#pragma once
// Function markup or a JSON call object inside "<tool_call>" frames; only declared tools.
#include "PellucorCommon/Tool/Parsers/JSONToolCallParser.h"

namespace pellucor {

class Qwen35ToolCallParser : public TaggedToolCallParser {
public:
  Qwen35ToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : TaggedToolCallParser(startTag, endTag), jsonParser_(startTag, endTag, false) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;

private:
  JSONToolCallParser jsonParser_;
};

} // namespace pellucor
