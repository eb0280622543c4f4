/*
 * Filters the conversation list, words the time under a title, and carries out renames and
 * deletions. It keeps no state of its own: the conversations belong to the store, while the
 * selection and the running turn are the caller's and the chat controller's. Deleting touches all
 * three in a fixed order.
 */
#include "App/ConversationSidebar.h"

#include "App/ChatController.h"
#include "Data/TextRules.h"

namespace brindle {

std::vector<ConversationPtr> ConversationSidebar::filtered(const std::vector<ConversationPtr>& conversations,
                                                           const std::string& searchText, bool hideHistory) {
    if (hideHistory) return {};
    const std::string query = text::trim(searchText, true);
    // A blank search returns the list untouched; only a real query drops null entries.
    if (query.empty()) return conversations;
    std::vector<ConversationPtr> out;
    for (auto& c : conversations)
        if (c && ConversationStore::matches(*c, query)) out.push_back(c);
    return out;
}

std::string ConversationSidebar::relativeTime(Clock::time_point updatedAt, Clock::time_point now) {
    using namespace std::chrono;
    const auto elapsed = duration_cast<seconds>(now - updatedAt).count();
    // Under a minute, and any time in the future (a clock set back), reads "just now".
    if (elapsed < 60) return "just now";
    const long long s = elapsed;
    struct Unit {
        long long seconds;
        const char* name;
    };
    static const Unit units[] = {{365LL * 86400, "year"}, {30LL * 86400, "month"}, {7LL * 86400, "week"},
                                 {86400, "day"},          {3600, "hour"},          {60, "minute"}};
    // The largest unit that fits wins and the count is cut, not rounded: 90000 seconds give "1 day
    // ago", 13 days give "1 week ago", and 364 days give "12 months ago" (364 / 30).
    for (auto& u : units) {
        if (s < u.seconds) continue;
        const long long n = s / u.seconds;
        std::string phrase = std::to_string(n) + " " + u.name + (n == 1 ? "" : "s");
        return phrase + " ago";
    }
    return "just now";
}

bool ConversationSidebar::canRename(const std::string& text) { return !text::trim(text, true).empty(); }

bool ConversationSidebar::rename(ConversationStore* store, const ConversationPtr& conversation,
                                 const std::string& text) {
    if (!canRename(text) || !conversation || !store) return false;
    store->rename(conversation, text);
    return true;
}

void ConversationSidebar::remove(ChatController& chat, ConversationStore* store, const ConversationPtr& conversation,
                                 std::optional<pellucor::Uuid>& selectedConversationID) {
    if (!conversation) return;
    // The controller hears of it first, while the conversation still exists, so a streaming turn
    // lets go before its messages are deleted. The selection is cleared even without a store.
    chat.conversationWillBeDeleted(conversation);
    if (selectedConversationID && *selectedConversationID == conversation->id) selectedConversationID.reset();
    if (store) store->deleteConversation(conversation);
}

} // namespace brindle
