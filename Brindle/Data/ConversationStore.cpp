/*
 * Each change is made to the live objects of the ObjectContext first and then handed to persist,
 * which saves at once or, inside a SaveBatch, only notes that a save is due. An appended message
 * also updates the conversation's date and perhaps its title before that call, so all three go
 * into one save. A failed save is reported through the hooks and saveFailure_, and the change
 * stays in memory. The set of greeting-derived titles is kept in memory only, so a new store
 * treats such a title as final.
 */
#include "Data/ConversationStore.h"
#include "Data/TextRules.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <string_view>

namespace brindle {

namespace {

// Compared with normalised text, so entries must be lower case and carry no trailing punctuation.
constexpr std::array<std::string_view, 8> greetingWords{"hey", "hi", "hello", "yo", "sup", "thanks", "ok", "okay"};
constexpr std::array<std::string_view, 5> trailingPunctuation{".", ",", "!", "?", "\u2026"};
constexpr std::string_view ellipsis = "\u2026";

void logPersistenceError(const std::string& description) {
    std::fprintf(stderr, "[brindle.persistence] error: the history could not be saved: %s\n", description.c_str());
}

// Punctuation comes off the end one mark at a time: "Thanks!?" loses "?", then "!", and ends as
// "thanks". Text made only of these marks ends up empty.
std::string normalisedForGreeting(std::string_view s) {
    std::string t = text::lowercased(text::trim(text::joinLines(s)));
    for (;;) {
        bool removed = false;
        for (auto p : trailingPunctuation)
            if (t.size() >= p.size() && std::string_view(t).substr(t.size() - p.size()) == p) {
                t.resize(t.size() - p.size());
                removed = true;
                break;
            }
        if (!removed) break;
    }
    return t;
}

} // namespace

ConversationStore::ConversationStore(ObjectContext& context) : context_(context) {
    // The default executor captures `this`, so it is valid only while the store stays at this
    // address.
    saveExecutor = [this] { context_.save(); };
}

ConversationPtr ConversationStore::createConversation() {
    auto c = std::make_shared<Conversation>(defaultTitle);
    context_.insert(c);
    persist();
    return c;
}

ChatMessagePtr ConversationStore::appendMessage(const std::string& role, const std::string& content,
                                                const ConversationPtr& conversation,
                                                std::optional<std::string> modelID,
                                                std::optional<std::vector<std::uint8_t>> imageData,
                                                std::optional<std::string> attachmentName,
                                                std::optional<std::string> attachmentText) {
    auto ordered = conversation->orderedMessages();
    // After the largest index there is (only a damaged or edited history has it) the next message
    // shares it: equal indices keep the order they were added in, so it still comes last.
    const std::int64_t last = ordered.empty() ? -1 : ordered.back()->sortIndex;
    // The test comes before the addition because signed overflow is undefined. An empty
    // conversation starts at -1 + 1 = 0, and one whose largest index is 5 continues at 6, whatever
    // gaps lie below.
    const std::int64_t sortIndex = last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
    auto message = std::make_shared<ChatMessage>(role, content, sortIndex, std::move(modelID), std::move(imageData),
                                                 std::move(attachmentName), std::move(attachmentText));
    // Inserted before the title is derived, because deriveTitleIfNeeded reads the conversation's
    // own messages.
    context_.insert(message, conversation);
    conversation->updatedAt = Conversation::Clock::now();
    deriveTitleIfNeeded(conversation);
    persist();
    return message;
}

void ConversationStore::deleteMessage(const ChatMessagePtr& message) {
    context_.remove(message);
    persist();
}

void ConversationStore::deleteConversation(const ConversationPtr& conversation) {
    greetingDerivedTitleIDs_.erase(conversation->id);
    context_.remove(conversation);
    persist();
}

void ConversationStore::rename(const ConversationPtr& conversation, const std::string& title) {
    auto trimmed = text::trim(title);
    if (trimmed.empty()) return;
    conversation->title = trimmed;
    // A title chosen by the user must not be replaced by a later message, which would happen while
    // the id is still in this set.
    greetingDerivedTitleIDs_.erase(conversation->id);
    persist();
}

ConversationStore::SaveBatch::SaveBatch(ConversationStore& store) : store_(store) { ++store_.batches_; }

ConversationStore::SaveBatch::~SaveBatch() {
    // The count drops on every exit, but only the outermost batch, and only if a save was asked
    // for, goes on to persist. With two nested batches the inner one takes it from 2 to 1 and
    // returns.
    if (--store_.batches_ > 0 || !store_.savePending_) return;
    store_.savePending_ = false;
    store_.persist();
}

void ConversationStore::persist() {
    if (batches_ > 0) {
        savePending_ = true;
        return;
    }
    for (int attempt = 0;; ++attempt) {
        try {
            saveExecutor();
            saveFailure_.reset();
            if (onSaveSuccess) onSaveSuccess();
            return;
        } catch (const std::exception& e) {
            // The first failure is retried straight away and reported to no one; only the second
            // reaches the log and the hook.
            if (attempt == 0) continue;
            saveFailure_ = e.what();
            logPersistenceError(e.what());
            if (onSaveError) onSaveError(e);
            return;
        }
    }
}

// Changes the title without saving, so the caller must persist. A first message "hi" titles the
// chat "hi" and records its id; a later "Plan a trip to Rome" replaces that title and removes the
// id, after which further messages leave it alone.
void ConversationStore::deriveTitleIfNeeded(const ConversationPtr& conversation) {
    std::vector<std::string> texts;
    for (auto& m : conversation->orderedMessages())
        if (m->role == "user") texts.push_back(m->content);
    auto source = preferredTitleSource(texts);
    if (!source) return;
    const bool greeting = isGreetingOnly(*source);
    if (conversation->title == defaultTitle) {
        conversation->title = derivedTitle(*source);
        if (greeting) greetingDerivedTitleIDs_.insert(conversation->id);
        else greetingDerivedTitleIDs_.erase(conversation->id);
    } else if (greetingDerivedTitleIDs_.count(conversation->id) && !greeting) {
        conversation->title = derivedTitle(*source);
        greetingDerivedTitleIDs_.erase(conversation->id);
    }
}

bool ConversationStore::matches(const Conversation& conversation, std::string_view query) {
    auto trimmed = text::trim(query, false);
    if (trimmed.empty()) return true;
    auto needle = text::folded(trimmed);
    if (text::folded(conversation.title).find(needle) != std::string::npos) return true;
    // The list is searched unsorted, since any hit is enough.
    for (auto& m : conversation.messages)
        if (text::folded(m->content).find(needle) != std::string::npos) return true;
    return false;
}

bool ConversationStore::isGreetingOnly(std::string_view s) {
    auto n = normalisedForGreeting(s);
    if (std::find(greetingWords.begin(), greetingWords.end(), n) != greetingWords.end()) return true;
    // Text of up to three characters, such as "yes" or nothing at all, counts as a greeting too;
    // asking for four is enough to tell.
    return text::graphemes(n, 4).size() <= 3;
}

std::optional<std::string> ConversationStore::preferredTitleSource(const std::vector<std::string>& texts) {
    if (texts.empty()) return std::nullopt;
    for (auto& t : texts)
        if (!isGreetingOnly(t)) return t;
    // With nothing but greetings, the first one has to serve.
    return texts.front();
}

std::string ConversationStore::derivedTitle(std::string_view s) {
    auto t = text::trim(text::joinLines(s));
    if (t.empty()) return defaultTitle;
    // The first 51 characters tell whether the title is cut (a pasted file can be megabytes long).
    auto chars = text::graphemes(t, 51);
    if (chars.size() <= 50) return t;
    std::size_t cut = 50;
    // Looks back from the 50th character for the last space. Found at index 44, it leaves 44
    // characters and the ellipsis; at index 25 or lower the title would be too short, so all 50
    // are kept even if a word is split.
    for (std::size_t i = 50; i-- > 0;)
        if (chars[i] == " ") {
            if (i > 25) cut = i;
            break;
        }
    std::string out;
    for (std::size_t i = 0; i < cut; ++i) out.append(chars[i]);
    out.append(ellipsis);
    return out;
}

} // namespace brindle
