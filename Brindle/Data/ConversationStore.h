#pragma once

// The one writer of the chat history: creates conversations, appends messages in transcript
// order, titles conversations from the user's first meaningful message, renames, deletes and
// saves. Every change is saved at once (a step's changes together), with one retry; the outcome
// goes to two hooks.

#include "Data/Conversation.h"
#include "Data/ObjectContext.h"

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

class ConversationStore {
public:
    static constexpr const char* defaultTitle = "New Chat";

    explicit ConversationStore(ObjectContext& context);

    ObjectContext& context() const { return context_; }

    // Called with the second error when a save failed twice.
    std::function<void(const std::exception&)> onSaveError;
    // Called after every successful save.
    std::function<void()> onSaveSuccess;
    // The save itself; replaceable (tests make it fail).
    std::function<void()> saveExecutor;

    ConversationPtr createConversation();
    ChatMessagePtr appendMessage(const std::string& role, const std::string& content, const ConversationPtr& conversation,
                                 std::optional<std::string> modelID = std::nullopt,
                                 std::optional<std::vector<std::uint8_t>> imageData = std::nullopt,
                                 std::optional<std::string> attachmentName = std::nullopt,
                                 std::optional<std::string> attachmentText = std::nullopt);
    void deleteMessage(const ChatMessagePtr& message);
    void deleteConversation(const ConversationPtr& conversation);
    void rename(const ConversationPtr& conversation, const std::string& title);
    // Saves now, or, while a SaveBatch lives, when the outermost one ends.
    void persist();
    // The reason the last save failed (twice), while no save has worked since: what was changed
    // meanwhile is only in memory.
    const std::optional<std::string>& saveFailure() const { return saveFailure_; }

    // The saves asked for while it lives are made as one when the outermost batch ends: a send's
    // new conversation, its question and the answer's row reach the disk together, after the
    // engine has been handed the prompt.
    class SaveBatch {
    public:
        explicit SaveBatch(ConversationStore& store);
        ~SaveBatch();
        SaveBatch(const SaveBatch&) = delete;
        SaveBatch& operator=(const SaveBatch&) = delete;

    private:
        ConversationStore& store_;
    };

    void deriveTitleIfNeeded(const ConversationPtr& conversation);

    // The sidebar's search rule: case- and diacritic-insensitive containment in the title or any
    // message's content; a blank query matches everything.
    static bool matches(const Conversation& conversation, std::string_view query);
    static bool isGreetingOnly(std::string_view text);
    static std::optional<std::string> preferredTitleSource(const std::vector<std::string>& texts);
    static std::string derivedTitle(std::string_view text);

private:
    ObjectContext& context_;
    std::set<pellucor::Uuid> greetingDerivedTitleIDs_;
    int batches_ = 0;
    bool savePending_ = false;
    std::optional<std::string> saveFailure_;
};

} // namespace brindle
