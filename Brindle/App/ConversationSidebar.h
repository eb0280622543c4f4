#pragma once

// The rules of the conversation sidebar: which conversations it lists for a search text, the
// relative time under each title, and renaming and deleting from a row's menu.

#include "Data/ConversationStore.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

class ChatController;

class ConversationSidebar {
public:
    using Clock = std::chrono::system_clock;

    // The conversations to show, in the given order (newest update first): none when the history
    // is hidden for a capture, all for a blank search, else those that match the trimmed text.
    static std::vector<ConversationPtr> filtered(const std::vector<ConversationPtr>& conversations,
                                                 const std::string& searchText, bool hideHistory);

    // "just now" under a minute (or in the future), else "5 minutes ago", "2 days ago", ...
    static std::string relativeTime(Clock::time_point updatedAt, Clock::time_point now);

    // Whether the rename alert's "Rename" button is enabled for the text.
    static bool canRename(const std::string& text);
    // Stores the title (the store trims it) when the trimmed text is not empty and there is a
    // store; true when it stored.
    static bool rename(ConversationStore* store, const ConversationPtr& conversation, const std::string& text);

    // Stops a reply streaming into the conversation, clears the selection when it is the
    // selected one, and deletes it with its messages when there is a store.
    static void remove(ChatController& chat, ConversationStore* store, const ConversationPtr& conversation,
                       std::optional<pellucor::Uuid>& selectedConversationID);
};

} // namespace brindle
