#pragma once

// What a tool-call format binds to the rest of the runtime: the token-level decoder of the two
// frame-protocol formats ("zori", "gpt_oss"), the prompt-cache reuse rules after their tool calls
// and the number of structured tool calls of a conversation that those rules compare against.
// The standard decoder of every other format is made by makeTokenStreamDecoder (TokenLoopHandler.h),
// which asks for the frame-protocol decoder first.

#include "PellucorCommon/Decoding/TokenStreamDecoder.h"
#include "PellucorCommon/Generation/PromptCacheReusePolicy.h"
#include "PellucorCommon/Tool/DynamicValue.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"
#include "PellucorCommon/Tool/ToolCallPolicy.h"
#include "PellucorCommon/UserInput/UserInput.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellucor {

/// The frame decoder of "zori" or "gpt_oss"; nullptr for every other format and for a tokenizer
/// that lacks a control token of the protocol (the text decoder with the format's parser is used
/// then). Only the validation half of the policy applies: frames are never recovered.
std::unique_ptr<TokenStreamDecoder> makeProtocolTokenStreamDecoder(ToolCallFormat format,
                                                                   std::shared_ptr<const Tokenizer> tokenizer,
                                                                   std::optional<ToolDeclarations> tools,
                                                                   const std::set<std::string>& stopStrings,
                                                                   const ToolCallPolicy& policy);

/// The format's rules for reusing a cached prompt after tool calls, to be placed before the
/// standard rules; empty for text formats and for a tokenizer without the protocol's tokens.
std::vector<std::shared_ptr<const PromptCacheReuseRule>> promptCacheReuseRules(
    ToolCallFormat format, const std::shared_ptr<const Tokenizer>& tokenizer);

/// The structured tool calls of a conversation as the format's restart rule counts them: "zori"
/// every call of the assistant messages, "gpt_oss" the assistant messages that carry at least one
/// call, any other format 0. A tool-result attachment carries no calls.
std::int64_t promptCacheStructuredToolCallCount(ToolCallFormat format, const std::vector<Chat::Message>& messages);

} // namespace pellucor
