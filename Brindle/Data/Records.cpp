/*
 * Gives new chat records a random id and the current time as they are built, and lists a
 * conversation's messages in sort-index order without changing how they are stored.
 */
#include "Data/ChatMessage.h"
#include "Data/Conversation.h"

#include <algorithm>

namespace brindle {

ChatMessage::ChatMessage(std::string role_, std::string content_, std::int64_t sortIndex_,
                         std::optional<std::string> modelID_, std::optional<std::vector<std::uint8_t>> imageData_,
                         std::optional<std::string> attachmentName_, std::optional<std::string> attachmentText_)
    : id(pellucor::Uuid::random()), role(std::move(role_)), content(std::move(content_)), createdAt(Clock::now()),
      sortIndex(sortIndex_), modelID(std::move(modelID_)), imageData(std::move(imageData_)),
      attachmentName(std::move(attachmentName_)), attachmentText(std::move(attachmentText_)) {}

Conversation::Conversation(std::string title_) : id(pellucor::Uuid::random()), title(std::move(title_)) {
    createdAt = Clock::now();
    updatedAt = Clock::now();
}

std::vector<ChatMessagePtr> Conversation::orderedMessages() const {
    std::vector<ChatMessagePtr> out = messages;
    // Sorts the copy of the pointers, so `messages` keeps its own order. The sort is stable:
    // messages with the same `sortIndex` stay in the order in which they were stored.
    std::stable_sort(out.begin(), out.end(),
                     [](const ChatMessagePtr& a, const ChatMessagePtr& b) { return a->sortIndex < b->sortIndex; });
    return out;
}

} // namespace brindle
