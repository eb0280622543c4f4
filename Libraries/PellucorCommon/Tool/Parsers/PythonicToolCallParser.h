/*
 * Declares two parsers that turn model text into tool calls: one reads a bracketed list of calls,
 * the other works without tags. In the first, parseAll hands its arguments straight to
 * parseMultiple, so both give the same list.
 */
#pragma once
// [get_weather(city='Paris'), get_time(zone='UTC')], optionally between tags.
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class PythonicToolCallParser : public TaggedToolCallParser {
public:
  PythonicToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : TaggedToolCallParser(std::move(startTag), std::move(endTag)) {}
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;
  std::vector<ToolCall> parseAll(std::string_view content, const ToolDeclarations* tools) const override {
    return parseMultiple(content, tools);
  }
  std::vector<ToolCall> parseEOS(std::string_view text, const ToolDeclarations* tools) const override;
  std::vector<ToolCall> parseMultiple(std::string_view content, const ToolDeclarations* tools) const;
};

/// One JSON object naming the function (after "<|python_tag|>"), else the pythonic form.
class Llama3ToolCallParser : public ToolCallParser {
public:
  const std::optional<std::string>& startTag() const override { return none_; }
  const std::optional<std::string>& endTag() const override { return none_; }
  bool supportsBareJSON() const override { return true; }
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;
  std::vector<ToolCall> parseEOS(std::string_view text, const ToolDeclarations* tools) const override;

private:
  // Stays empty, since nothing in the class sets it. Both tag getters return a reference to it, so
  // that reference is good only as long as the parser lives.
  std::optional<std::string> none_;
};

} // namespace pellucor
