/*
 * Declares a parser for calls framed by a pair of `<zori:function_calls>` tags. The constructor
 * hands both tags to the tagged base class, and this class overrides the two parsing functions,
 * one of them for the end of the text.
 */
#pragma once
// <zori:function_calls><zori:invoke name="f"><zori:parameter name="k">raw</zori:parameter>
// </zori:invoke></zori:function_calls>: strict and schema-driven.
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class ZORIToolCallParser : public TaggedToolCallParser {
public:
  ZORIToolCallParser() : TaggedToolCallParser("<zori:function_calls>", "</zori:function_calls>") {}
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;
  std::vector<ToolCall> parseEOS(std::string_view text, const ToolDeclarations* tools) const override;
};

} // namespace pellucor
