#pragma once
#include "Skerrow/Tokenization/JSONValue.h"

#include <set>
#include <string>
#include <string_view>

namespace skerrow {

/// Reads one tool call in the function/parameter tag syntax of ChatML models:
/// "<function=name>\n" then per argument "<parameter=key>\nvalue\n</parameter>\n", then
/// "</function>". Total: any text gives a call or a ToolCallParserError.
class QwenToolCallParser {
public:
  static constexpr size_t maximumBytes = 262144;

  static ParsedToolCall parse(std::string_view text, const std::set<std::string, std::less<>>& allowedTools,
                              const std::string& id);
};

}  // namespace skerrow
