#pragma once
// "[TOOL_CALLS]" name ["[CALL_ID]" id] "[ARGS]" {arguments}.
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class MistralToolCallParser : public TaggedToolCallParser {
public:
  MistralToolCallParser() : TaggedToolCallParser("[TOOL_CALLS]", std::nullopt) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;
};

/// A strict JSON arguments object as a map of dynamic values, or none.
std::optional<DynamicValue> argumentsObject(std::string_view text);

} // namespace pellucor
