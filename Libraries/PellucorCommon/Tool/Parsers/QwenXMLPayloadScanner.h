#pragma once
// Function markup ("<function=name>" with "<parameter=...>" elements) and "<tool_call>" frames.
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/ToolCall.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellucor {

struct QwenXMLPayloadScanner {
  struct Payload {
    std::string name;
    std::vector<std::pair<std::string, std::string_view>> parameters;
    size_t end = 0;
    ToolCall toolCall(const ToolDeclarations* tools) const;
  };
  enum class Status { complete, malformed, needMore };
  struct ScanResult {
    Status status;
    Payload payload;
    size_t consumed = 0;
    /// For `needMore`: the text ends inside a parameter's value, so only a "</parameter>" can
    /// change the verdict.
    bool inParameterValue = false;
  };

  static ScanResult scan(std::string_view text, bool allowMissingFunctionClose);
  static std::optional<ToolCall> parseCanonical(std::string_view text, const ToolDeclarations* tools,
                                                bool allowMissingFunctionClose);
  /// Strips frame tags from a finished text; none when the end tag stands inside it.
  static std::optional<std::string_view> framedPayload(std::string_view text, const std::optional<std::string>& startTag,
                                                       const std::optional<std::string>& endTag);
};

struct ToolCallFrameScanner {
  /// Whether `marker` can have been completed by the last `appendedByteCount` bytes.
  static bool markerMayHaveArrived(std::string_view marker, std::string_view text, size_t appendedByteCount);
  /// Where a "<tool_call>" frame ends, ignoring end tags inside its JSON or function payload.
  static std::optional<size_t> frameEnd(std::string_view text);
};

} // namespace pellucor
