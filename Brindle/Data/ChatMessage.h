#pragma once

// One stored message of a conversation, written by the user or by the assistant. Records have
// reference identity: the store, the chat controller and the views share the live record.

#include "PellucorCommon/Utilities/Uuid.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

class Conversation;

class ChatMessage {
public:
    using Clock = std::chrono::system_clock;

    ChatMessage(std::string role, std::string content, std::int64_t sortIndex,
                std::optional<std::string> modelID = std::nullopt,
                std::optional<std::vector<std::uint8_t>> imageData = std::nullopt,
                std::optional<std::string> attachmentName = std::nullopt,
                std::optional<std::string> attachmentText = std::nullopt);

    pellucor::Uuid id;
    std::string role; // "user" or "assistant"
    std::string content;
    std::optional<std::string> thinking;
    std::optional<double> thinkingSeconds;
    Clock::time_point createdAt;
    std::int64_t sortIndex = 0;
    std::optional<double> tokensPerSecond;
    std::optional<std::string> modelID;
    // Kept apart from the message's main row; absent (not empty) without an image.
    std::optional<std::vector<std::uint8_t>> imageData;
    std::optional<std::string> attachmentName;
    std::optional<std::string> attachmentText;
    // An answer still being written. Saved as it grows, so a reply whose flag is still set when the
    // history is read again was cut off when the app stopped (it was not finished or stopped).
    bool inProgress = false;
    // The user stopped the answer before the model had finished it.
    bool stopped = false;
    // The owning conversation (not owned here).
    std::weak_ptr<Conversation> conversation;
};

using ChatMessagePtr = std::shared_ptr<ChatMessage>;

} // namespace brindle
