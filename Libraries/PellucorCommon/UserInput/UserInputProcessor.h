#pragma once

// The input-processor interface of every model family, and the generic processors.

#include "PellucorCommon/Generation/LMInput.h"
#include "PellucorCommon/Tokenizer.h"
#include "PellucorCommon/UserInput/UserInput.h"

#include "Tensor/Array.h"

#include <memory>
#include <optional>
#include <vector>

namespace pellucor {

// Renders a request's prompt into chat-template message dictionaries.
class MessageGenerator {
public:
    virtual ~MessageGenerator() = default;
    virtual std::vector<nlohmann::json> generate(const std::vector<Chat::Message>& messages) const;
    // A text prompt becomes one user message, template messages pass unchanged, chat messages go
    // through generate(messages).
    virtual std::vector<nlohmann::json> generate(const UserInput& input) const;
};

using DefaultMessageGenerator = MessageGenerator;

class UserInputProcessor {
public:
    virtual ~UserInputProcessor() = default;
    virtual LMInput prepare(const UserInput& input) const = 0;
};

// Puts a message generator in front of another processor.
class MessageGeneratorUserInputProcessor final : public UserInputProcessor {
public:
    MessageGeneratorUserInputProcessor(std::shared_ptr<const UserInputProcessor> processor,
                                       std::shared_ptr<const MessageGenerator> messageGenerator,
                                       std::shared_ptr<const Tokenizer> tokenizer = nullptr)
        : processor_(std::move(processor)), messageGenerator_(std::move(messageGenerator)), tokenizer_(std::move(tokenizer)) {}
    LMInput prepare(const UserInput& input) const override;

private:
    std::shared_ptr<const UserInputProcessor> processor_;
    std::shared_ptr<const MessageGenerator> messageGenerator_;
    std::shared_ptr<const Tokenizer> tokenizer_;
};

// Always refuses with notImplemented.
class StandInUserInputProcessor final : public UserInputProcessor {
public:
    LMInput prepare(const UserInput& input) const override;
};

} // namespace pellucor
