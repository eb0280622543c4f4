#pragma once
// <function name="f"><param name="k">value or CDATA</param></function>
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class MiniCPM5ToolCallParser : public TaggedToolCallParser {
public:
  MiniCPM5ToolCallParser() : TaggedToolCallParser("<function name=\"", "</function>") {}
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;
  /// Every function element of the collected text; the start tag is part of each element, so
  /// the pieces keep it (the default split would remove it).
  std::vector<ToolCall> parseEOS(std::string_view text, const ToolDeclarations* tools) const override;
};

} // namespace pellucor
