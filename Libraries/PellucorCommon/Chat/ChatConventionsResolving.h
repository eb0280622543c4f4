#pragma once
// A source of chat conventions (tool-call format, reasoning delimiters) for checkpoints whose
// model class alone cannot tell them: it decides by the model id and the configuration's
// model type. Both answers default to absent.
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"

#include <optional>
#include <string>

namespace pellucor {

class ChatConventionsResolving {
public:
  virtual ~ChatConventionsResolving() = default;
  virtual std::optional<ToolCallFormat> toolCallFormat(const std::string& /*modelId*/,
                                                       const std::string& /*modelType*/) const {
    return std::nullopt;
  }
  virtual std::optional<ReasoningConfig> reasoningConfig(const std::string& /*modelId*/,
                                                         const std::string& /*modelType*/) const {
    return std::nullopt;
  }
};

/// DeepSeek-R1 and its distilled models: always-on thinking when the lower-cased id contains
/// "deepseek-r1" or "r1-distill", whatever the model type.
class DeepSeekR1ConventionsResolver final : public ChatConventionsResolving {
public:
  std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId,
                                                 const std::string& modelType) const override;
};

/// The LFM2.5 thinking models: always-on thinking when the model type is "lfm2" or "lfm2_moe"
/// and the repository name (last non-empty piece of the id) begins with one of their prefixes.
class LFM25ConventionsResolver final : public ChatConventionsResolving {
public:
  std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId,
                                                 const std::string& modelType) const override;
};

} // namespace pellucor
