#pragma once
// The process-wide list of chat-convention resolvers. A query asks the resolvers newest first
// and takes the first answer; the lock only guards the list, so resolvers run outside it.
#include "PellucorCommon/Chat/ChatConventionsResolving.h"

#include <memory>
#include <mutex>
#include <vector>

namespace pellucor {

class ChatConventionsRegistry {
public:
  using ResolverPtr = std::shared_ptr<const ChatConventionsResolving>;

  /// A registry over `resolvers`, the first element the oldest.
  explicit ChatConventionsRegistry(std::vector<ResolverPtr> resolvers = {});

  /// Created on first use over [DeepSeekR1ConventionsResolver, LFM25ConventionsResolver].
  static ChatConventionsRegistry& shared();

  /// Appends a resolver; it is asked before every resolver registered earlier.
  void registerResolver(ResolverPtr resolver);

  std::optional<ToolCallFormat> toolCallFormat(const std::string& modelId, const std::string& modelType) const;
  std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId, const std::string& modelType) const;

private:
  std::vector<ResolverPtr> newestFirst() const;

  mutable std::mutex lock_;
  std::vector<ResolverPtr> resolvers_;
};

} // namespace pellucor
