#pragma once

// One chat as listed in the sidebar. It owns its messages: deleting it deletes them.

#include "Data/ChatMessage.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brindle {

class Conversation {
public:
    using Clock = std::chrono::system_clock;

    explicit Conversation(std::string title);

    pellucor::Uuid id;
    std::string title;
    Clock::time_point createdAt;
    Clock::time_point updatedAt;
    // Unordered as far as readers are concerned; `orderedMessages` gives the transcript order.
    std::vector<ChatMessagePtr> messages;

    // The messages by `sortIndex`, ascending; equal indices keep their relationship order.
    std::vector<ChatMessagePtr> orderedMessages() const;
};

using ConversationPtr = std::shared_ptr<Conversation>;

} // namespace brindle
