#pragma once
// "<|tool_calls_section_begin|>" holding calls "<|tool_call_begin|>functions.name:0
// <|tool_call_argument_begin|>{...}<|tool_call_end|>". Every call of a section is delivered.
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class KimiK2ToolCallParser : public TaggedToolCallParser {
public:
  KimiK2ToolCallParser() : TaggedToolCallParser("<|tool_calls_section_begin|>", "<|tool_calls_section_end|>") {}
  /// The first call of the section.
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;
  std::vector<ToolCall> parseAll(std::string_view content, const ToolDeclarations* tools) const override;

private:
  static std::optional<ToolCall> parseOne(std::string_view call);
};

} // namespace pellucor
