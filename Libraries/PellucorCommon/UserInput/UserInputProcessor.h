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

// The orders of the typed parts of one message.
enum class MessageContentLayout { imagesThenVideosThenText, imagesThenText, textThenImages };

// Renders a request's prompt into chat-template message maps. Family generators override
// generate(message) (or generate(messages)) and build on the shared operations below.
class MessageGenerator {
public:
    virtual ~MessageGenerator() = default;
    // A text prompt becomes one user message (without the request's media), template messages
    // pass unchanged, chat messages go through generate(messages).
    virtual std::vector<nlohmann::json> generate(const UserInput& input) const;
    // generate(message) of each message, in order.
    virtual std::vector<nlohmann::json> generate(const std::vector<Chat::Message>& messages) const;
    // "role", "content" as plain text, then addReasoning and addToolMetadata.
    virtual nlohmann::json generate(const Chat::Message& message) const;

    // Sets "reasoning_content" when the message has reasoning (also empty reasoning).
    static void addReasoning(nlohmann::json& map, const Chat::Message& message);
    // Sets "tool_calls" for the calls case, "tool_call_id" and "name" for the result case.
    static void addToolMetadata(nlohmann::json& map, const Chat::Message& message);
    // The typed parts ({"type": "text", "text": ...}, {"type": "image"}, {"type": "video"}) of a
    // message in the layout's order; an image's label becomes a text part "[label]" before it,
    // unless it holds a character vision models build placeholders from (then left out, with a
    // warning).
    static std::vector<nlohmann::json> contentParts(const Chat::Message& message, MessageContentLayout layout);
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
