#pragma once
// "[TOOL_CALLS]" name ["[CALL_ID]" id] "[ARGS]" {arguments}; the earlier models' form
// "[TOOL_CALLS]" [{"name", "arguments", "id"}, ...] is read too.
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class MistralToolCallParser : public TaggedToolCallParser {
public:
  MistralToolCallParser() : TaggedToolCallParser("[TOOL_CALLS]", std::nullopt) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;
  std::vector<ToolCall> parseAll(std::string_view content, const ToolDeclarations* tools) const override;

private:
  /// The calls of a JSON list after the marker; none when the text is no such list or one of
  /// its elements is no call.
  std::optional<std::vector<ToolCall>> parseCallList(std::string_view content) const;
};

/// A strict JSON arguments object as a map of dynamic values, or none.
std::optional<DynamicValue> argumentsObject(std::string_view text);

} // namespace pellucor
