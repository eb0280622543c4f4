#pragma once
#include <stdexcept>
#include <string>

namespace skerrow {

/// The one error of tool-call parsing, argument rendering and the structured decoder.
class ToolCallParserError : public std::runtime_error {
public:
  enum class Kind { unknownTool, malformed, oversized };

  static ToolCallParserError unknownTool(std::string name) {
    return ToolCallParserError(Kind::unknownTool, "unknown tool: " + name, std::move(name));
  }
  static ToolCallParserError malformed() { return ToolCallParserError(Kind::malformed, "malformed tool call", {}); }
  static ToolCallParserError oversized() { return ToolCallParserError(Kind::oversized, "tool call is too large", {}); }

  Kind kind() const { return k; }
  /// The tool's name for `unknownTool`, empty otherwise.
  const std::string& name() const { return toolName; }
  bool operator==(const ToolCallParserError& o) const { return k == o.k && toolName == o.toolName; }

private:
  ToolCallParserError(Kind kind, const std::string& text, std::string name)
      : std::runtime_error(text), k(kind), toolName(std::move(name)) {}
  Kind k;
  std::string toolName;
};

}  // namespace skerrow
