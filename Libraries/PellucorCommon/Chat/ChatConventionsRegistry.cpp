/*
 * Answers chat-convention questions from a model id and model type, and implements the two
 * resolvers that the shared registry starts with. Each query walks a snapshot of the list, so a
 * resolver registered during a query counts from the next one on. A resolver without an answer
 * passes the question to the next older one.
 */
#include "PellucorCommon/Chat/ChatConventionsRegistry.h"

#include <algorithm>
#include <array>

namespace pellucor {

namespace {

// Changes only ASCII A to Z, so the result does not depend on the locale.
std::string lowercased(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

} // namespace

std::optional<ReasoningConfig> DeepSeekR1ConventionsResolver::reasoningConfig(const std::string& modelId,
                                                                              const std::string&) const {
  const std::string id = lowercased(modelId);
  if (id.find("deepseek-r1") != std::string::npos || id.find("r1-distill") != std::string::npos)
    return ReasoningConfig::alwaysOnThinking();
  return std::nullopt;
}

std::optional<ReasoningConfig> LFM25ConventionsResolver::reasoningConfig(const std::string& modelId,
                                                                         const std::string& modelType) const {
  // The last non-empty piece between slashes.
  std::string name;
  // Trailing slashes are skipped first: "org/LFM2.5-8B-A1B/" gives begin 4 and the name
  // "lfm2.5-8b-a1b". An id that is empty or all slashes leaves the name empty, which matches no
  // prefix.
  size_t end = modelId.size();
  while (end > 0 && modelId[end - 1] == '/') --end;
  if (end > 0) {
    size_t begin = modelId.rfind('/', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    name = lowercased(modelId.substr(begin, end - begin));
  }
  const std::string type = lowercased(modelType);
  if (type != "lfm2" && type != "lfm2_moe") return std::nullopt;
  // Being prefixes, they accept longer names: "lfm2.5-1.2b-thinking-4bit" matches,
  // "lfm2.5-1.2b-instruct" does not.
  static const std::array<const char*, 3> prefixes = {"lfm2.5-2.6b", "lfm2.5-8b-a1b", "lfm2.5-1.2b-thinking"};
  for (const char* prefix : prefixes)
    if (name.starts_with(prefix)) return ReasoningConfig::alwaysOnThinking();
  return std::nullopt;
}

ChatConventionsRegistry::ChatConventionsRegistry(std::vector<ResolverPtr> resolvers)
    : resolvers_(std::move(resolvers)) {}

ChatConventionsRegistry& ChatConventionsRegistry::shared() {
  static ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>(),
                                           std::make_shared<LFM25ConventionsResolver>()});
  return registry;
}

void ChatConventionsRegistry::registerResolver(ResolverPtr resolver) {
  std::lock_guard lock(lock_);
  resolvers_.push_back(std::move(resolver));
}

std::vector<ChatConventionsRegistry::ResolverPtr> ChatConventionsRegistry::newestFirst() const {
  std::lock_guard lock(lock_);
  // The copied shared pointers keep the resolvers alive while the caller uses them without the
  // lock.
  return {resolvers_.rbegin(), resolvers_.rend()};
}

std::optional<ToolCallFormat> ChatConventionsRegistry::toolCallFormat(const std::string& modelId,
                                                                      const std::string& modelType) const {
  for (const auto& resolver : newestFirst())
    if (auto answer = resolver->toolCallFormat(modelId, modelType)) return answer;
  return std::nullopt;
}

std::optional<ReasoningConfig> ChatConventionsRegistry::reasoningConfig(const std::string& modelId,
                                                                        const std::string& modelType) const {
  for (const auto& resolver : newestFirst())
    if (auto answer = resolver->reasoningConfig(modelId, modelType)) return answer;
  return std::nullopt;
}

} // namespace pellucor
