#pragma once
// What a format needs from the token-stream decoders and the chat session: the frame-protocol
// control tokens, the extra stop tokens, the prompt-cache reuse rules and the count of structured
// tool calls in a conversation. The decoders themselves live with the token-stream decoding code,
// which builds them from these facts (the standard decoder owns a ToolCallProcessor).
#include "PellucorCommon/Tool/ToolCall.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace pellucor {

/// The one tokenizer service the tool-call layer needs: a token's text to its id.
class ToolCallTokenLookup {
public:
  virtual ~ToolCallTokenLookup() = default;
  virtual std::optional<int32_t> convertTokenToId(std::string_view token) const = 0;
};

/// The control tokens of a frame protocol, when the tokenizer has all of them (distinct).
struct FrameProtocolTokens {
  std::vector<int32_t> controlTokens; // in the protocol's order
  std::set<int32_t> additionalStopTokenIDs;
  /// The Harmony "<|call|>" token (gptOSS only), the prompt-cache restart rule's token.
  std::optional<int32_t> callToken;
};

/// None for formats decoded from text, and for a tokenizer that lacks a control token; the
/// standard decoder with the format's text parser is used then.
std::optional<FrameProtocolTokens> frameProtocolTokens(ToolCallFormat format, const ToolCallTokenLookup& tokenizer);

/// Prompt-cache reuse rules after tool calls.
struct PromptCacheReuseRule {
  enum class Kind { duvoToolRestart, harmonyToolRestart };
  Kind kind;
  std::vector<int32_t> tokens; // the control tokens the rule needs (Harmony: the call token)
};
std::vector<PromptCacheReuseRule> promptCacheReuseRules(ToolCallFormat format, const ToolCallTokenLookup& tokenizer);

/// What the count reads of a conversation message.
struct ToolCallMessageSummary {
  enum class Role { user, assistant, system, tool };
  Role role = Role::user;
  /// The calls of the message's tool attachment when it is a list of calls; none for a tool
  /// result or no attachment.
  std::optional<std::vector<ToolCall>> calls;
};
int64_t promptCacheStructuredToolCallCount(ToolCallFormat format, const std::vector<ToolCallMessageSummary>& messages);

} // namespace pellucor
