#pragma once
// <minimax:tool_call><invoke name="f"><parameter name="k">v</parameter></invoke>...</minimax:tool_call>
// Every invoke element of a block is delivered.
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class MiniMaxM2ToolCallParser : public TaggedToolCallParser {
public:
  MiniMaxM2ToolCallParser() : TaggedToolCallParser("<minimax:tool_call>", "</minimax:tool_call>") {}
  /// The first invoke element's call.
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;
  std::vector<ToolCall> parseAll(std::string_view content, const ToolDeclarations* tools) const override;
};

} // namespace pellucor
