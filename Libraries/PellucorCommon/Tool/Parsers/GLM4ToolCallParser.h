/*
 * Both tags are fixed at construction. The override tells callers that a call may also come
 * without tags, as a name followed by JSON, which parseNamedJSON reads for parse.
 */
#pragma once
// name "<arg_key>"k"</arg_key>" "<arg_value>"v"</arg_value>"..., or a declared name + JSON object.
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class GLM4ToolCallParser : public TaggedToolCallParser {
public:
  GLM4ToolCallParser() : TaggedToolCallParser("<tool_call>", "</tool_call>") {}
  bool supportsMarkerlessNamedJSON() const override { return true; }
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;

private:
  static std::optional<ToolCall> parseNamedJSON(std::string_view text, const ToolDeclarations* tools);
};

} // namespace pellucor
