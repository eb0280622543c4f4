#include "PellucorCommon/Tool/ToolCallFormatDecoding.h"

namespace pellucor {

namespace {
std::optional<std::vector<int32_t>> distinctIds(const ToolCallTokenLookup& tokenizer,
                                                std::initializer_list<std::string_view> tokens) {
  std::vector<int32_t> ids;
  std::set<int32_t> seen;
  for (auto t : tokens) {
    auto id = tokenizer.convertTokenToId(t);
    if (!id || !seen.insert(*id).second) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}
} // namespace

std::optional<FrameProtocolTokens> frameProtocolTokens(ToolCallFormat format, const ToolCallTokenLookup& tokenizer) {
  if (format == ToolCallFormat::zori) {
    auto ids = distinctIds(tokenizer, {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>"});
    if (!ids) return std::nullopt;
    FrameProtocolTokens t{*ids, {}, std::nullopt};
    for (auto stop : {"<|eot|>", "<|end_of_text|>"})
      if (auto id = tokenizer.convertTokenToId(stop)) t.additionalStopTokenIDs.insert(*id);
    return t;
  }
  if (format == ToolCallFormat::gptOSS) {
    auto ids = distinctIds(tokenizer, {"<|start|>", "<|channel|>", "<|message|>", "<|end|>", "<|call|>", "<|return|>",
                                       "<|constrain|>"});
    if (!ids) return std::nullopt;
    int32_t call = (*ids)[4], ret = (*ids)[5];
    return FrameProtocolTokens{*ids, {call, ret}, call};
  }
  return std::nullopt;
}

std::vector<PromptCacheReuseRule> promptCacheReuseRules(ToolCallFormat format, const ToolCallTokenLookup& tokenizer) {
  auto tokens = frameProtocolTokens(format, tokenizer);
  if (!tokens) return {};
  if (format == ToolCallFormat::zori) return {{PromptCacheReuseRule::Kind::duvoToolRestart, tokens->controlTokens}};
  return {{PromptCacheReuseRule::Kind::harmonyToolRestart, {*tokens->callToken}}};
}

int64_t promptCacheStructuredToolCallCount(ToolCallFormat format, const std::vector<ToolCallMessageSummary>& messages) {
  int64_t count = 0;
  for (const auto& m : messages) {
    if (m.role != ToolCallMessageSummary::Role::assistant || !m.calls) continue;
    if (format == ToolCallFormat::zori) count += static_cast<int64_t>(m.calls->size());
    else if (format == ToolCallFormat::gptOSS && !m.calls->empty()) ++count;
  }
  return count;
}

} // namespace pellucor
