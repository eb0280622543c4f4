#pragma once
// One JSON object naming the function and its arguments, usually inside "<tool_call>" tags.
#include "PellucorCommon/Tool/JSONLeadingObjectScanner.h"
#include "PellucorCommon/Tool/ToolCallParser.h"

namespace pellucor {

class JSONToolCallParser : public TaggedToolCallParser {
public:
  JSONToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag, bool supportsBareJSON)
      : TaggedToolCallParser(std::move(startTag), std::move(endTag)), supportsBareJSON_(supportsBareJSON) {}
  bool supportsBareJSON() const override { return supportsBareJSON_; }
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations* tools) const override;
  /// The JSON payload with the markers already removed.
  std::optional<ToolCall> parsePayload(std::string_view payload) const;
  /// One JSON document that is a call object, or none.
  static std::optional<ToolCall> parseToolCall(std::string_view json);

private:
  std::optional<ToolCall> parseRedundantOuterBraces(std::string_view text) const;

  bool supportsBareJSON_;
  JSONLeadingObjectScanner jsonObjectScanner_{'{'};
};

} // namespace pellucor
