#pragma once
#include "Skerrow/Tokenization/JSONValue.h"

#include <set>
#include <string>
#include <string_view>

namespace skerrow {

/// Reads one Gemma tool call ("call:name{key:value,...}") into a ParsedToolCall. Values are
/// JSON-like; strings are JSON strings or bounded by the delimiter <|"|>. Total: any text gives
/// a call or a ToolCallParserError; input and nesting are capped.
class GemmaToolCallParser {
public:
  static constexpr size_t maximumBytes = 262144;
  /// Deepest nesting of objects and arrays accepted.
  static constexpr int maximumDepth = 128;

  static ParsedToolCall parse(std::string_view text, const std::set<std::string, std::less<>>& allowedTools,
                              const std::string& id);
  /// Whether `key` is a bare key: non-empty letters, numbers, "_", "-", "." and "$".
  static bool isRepresentableObjectKey(std::string_view key);
};

}  // namespace skerrow
