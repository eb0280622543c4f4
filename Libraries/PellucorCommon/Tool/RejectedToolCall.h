#pragma once
// A payload that was meant as a tool call but could not become an acceptable one.
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellucor {

struct RejectedToolCall {
  enum class Reason {
    malformedSyntax, incompleteOutput, missingToolName, undeclaredTool, invalidArguments, resourceLimitExceeded
  };
  static constexpr int64_t defaultPreviewByteLimit = 32768;

  struct Preview {
    std::string text;
    int64_t byteCount = 0;
    bool truncated = false;
  };

  Reason reason = Reason::malformedSyntax;
  ToolCallFormat format = ToolCallFormat::json;
  std::optional<std::string> toolName;
  std::optional<std::string> callID;
  std::string rawTextPreview;
  int64_t rawTextByteCount = 0;
  bool isPreviewTruncated = false;
  std::optional<std::string> detail;

  RejectedToolCall() = default;
  RejectedToolCall(Reason reason, ToolCallFormat format, std::optional<std::string> toolName,
                   std::optional<std::string> callID, std::string_view rawText, std::optional<std::string> detail,
                   int64_t previewByteLimit = defaultPreviewByteLimit);

  /// Head and tail of whole characters within the byte limit.
  static Preview makePreview(std::string_view text, int64_t byteLimit);

  bool operator==(const RejectedToolCall&) const = default;
  size_t hash() const;
  DynamicValue encode() const;
  static std::optional<RejectedToolCall> decode(const DynamicValue& json);
};

inline constexpr std::array<RejectedToolCall::Reason, 6> allRejectionReasons = {
    RejectedToolCall::Reason::malformedSyntax,  RejectedToolCall::Reason::incompleteOutput,
    RejectedToolCall::Reason::missingToolName,  RejectedToolCall::Reason::undeclaredTool,
    RejectedToolCall::Reason::invalidArguments, RejectedToolCall::Reason::resourceLimitExceeded};

std::string_view rawValue(RejectedToolCall::Reason reason);
std::optional<RejectedToolCall::Reason> rejectionReason(std::string_view raw);
/// The reason's standard detail sentence.
std::string_view standardDetail(RejectedToolCall::Reason reason);

/// Error that carries a rejected call, for callers that fail on rejections.
class RejectedToolCallError : public std::runtime_error {
public:
  explicit RejectedToolCallError(RejectedToolCall rejection);
  const RejectedToolCall& rejection() const { return rejection_; }

private:
  RejectedToolCall rejection_;
};

} // namespace pellucor
