#pragma once
// The interface every text model of the zoo adopts: a language model with the shared chunked
// prompt prefill and a message generator for chat requests.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include <memory>

namespace pellucor {

class LLMModel : public LanguageModel {
public:
  /// The generator that turns a chat request into template messages. Default: the plain one.
  virtual std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const;

  /// Runs the prompt through the model in windows (512 tokens unless `prefill.stepSize` says
  /// otherwise), filling the caches, and returns the tail the generation loop runs itself.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>& state,
                        const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  using LanguageModel::prepare;
};

} // namespace pellucor
