#pragma once
// What the chat session's prompt-cache rules need to know of a conversation: the number of
// structured tool calls as the format's tool-restart rule counts them. The frame-protocol
// decoders and the reuse rules themselves live with the token-stream decoding code
// (PellucorCommon/Decoding/ToolCallFormatDecoders.h), which maps chat messages onto this summary.
#include "PellucorCommon/Tool/ToolCallFormat.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pellucor {

/// What the count reads of a conversation message.
struct ToolCallMessageSummary {
  enum class Role { user, assistant, system, tool };
  Role role = Role::user;
  /// The number of calls of the message's tool attachment when it is a list of calls; none for a
  /// tool result or no attachment.
  std::optional<size_t> callCount;
};

/// "zori": every call of the assistant messages; "gpt_oss": the assistant messages with at least
/// one call; every other format: 0.
int64_t promptCacheStructuredToolCallCount(ToolCallFormat format, const std::vector<ToolCallMessageSummary>& messages);

} // namespace pellucor
