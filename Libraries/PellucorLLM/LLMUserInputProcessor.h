#pragma once
// The text models' input processor: the message generator renders the request's prompt into
// chat messages, the tokenizer's chat template turns them into token ids. A tokenizer without a
// chat template falls back to the messages' text contents joined by blank lines (with a
// warning on standard output). Media of the request are not used.
#include "PellucorCommon/Loading/ModelConfiguration.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include <memory>

namespace pellucor {

class LLMUserInputProcessor final : public UserInputProcessor {
public:
  LLMUserInputProcessor(std::shared_ptr<const Tokenizer> tokenizer, ModelConfiguration configuration,
                        std::shared_ptr<const MessageGenerator> messageGenerator)
      : tokenizer(std::move(tokenizer)), configuration(std::move(configuration)),
        messageGenerator(std::move(messageGenerator)) {}

  LMInput prepare(const UserInput& input) const override;

  std::shared_ptr<const Tokenizer> tokenizer;
  ModelConfiguration configuration;
  std::shared_ptr<const MessageGenerator> messageGenerator;
};

} // namespace pellucor
