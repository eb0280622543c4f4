#pragma once

// The chat history's object store: the live records of every conversation and message, backed by
// one SQLite database file (or kept in memory only). Changes are made on the records themselves
// and written out by `save()`, which writes only what differs from the last successful save, in
// one transaction. A file that is damaged, or is some other program's database, is refused with a
// `PersistenceError` and never written to.

#include "Data/Conversation.h"
#include "Data/PersistenceError.h"

#include <filesystem>
#include <cstring>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace brindle {

class ObjectContext {
public:
    // The schema version this build writes.
    static constexpr int schemaVersion = 3;

    // Opens (creating when missing) the history at `file`; throws `PersistenceError`.
    static std::unique_ptr<ObjectContext> open(const std::filesystem::path& file);
    // A history that lives in memory only.
    static std::unique_ptr<ObjectContext> inMemory();

    ~ObjectContext();
    ObjectContext(const ObjectContext&) = delete;
    ObjectContext& operator=(const ObjectContext&) = delete;

    // Every conversation, newest update first as loaded, then in insertion order.
    const std::vector<ConversationPtr>& conversations() const { return conversations_; }
    ConversationPtr conversation(const pellucor::Uuid& id) const;

    void insert(const ConversationPtr& conversation);
    // Links the message to `conversation` (which must be inserted) and inserts it.
    void insert(const ChatMessagePtr& message, const ConversationPtr& conversation);
    // Removes the conversation and all of its messages.
    void remove(const ConversationPtr& conversation);
    // Removes one message from its conversation.
    void remove(const ChatMessagePtr& message);

    // What a recovery brought back, and what the damaged file still lists but could not give.
    struct Recovery {
        std::size_t conversations = 0;     // conversations added to this history
        std::size_t messages = 0;          // the messages in them
        std::size_t lostMessages = 0;      // messages whose rows could not be read
        std::size_t lostConversations = 0; // conversations of which nothing could be read
        bool operator==(const Recovery&) const = default;
    };
    // Reads what can still be read of a damaged history at `file` (opened read-only and never
    // written: not even a lock or a journal is left beside it) and adds the conversations this
    // history lacks, keeping their ids; messages whose conversation row is lost come back in a
    // conversation of their own. Every row on a page that reads is found, however many pages
    // around it don't, and the file's indexes tell how many rows were lost. Only a history of
    // ours (our mark, a schema this build knows) is read. The conversations added wait for
    // `save()`.
    Recovery recoverFrom(const std::filesystem::path& file);

    // Writes every change since the last successful save; throws `PersistenceError` and keeps the
    // changes pending when the write fails.
    void save();
    // Whether anything waits to be saved.
    bool hasChanges() const;

private:
    struct ConversationRow {
        std::string title;
        double createdAt = 0;
        double updatedAt = 0;
        bool operator==(const ConversationRow&) const = default;
    };
    struct MessageRow {
        pellucor::Uuid conversationID;
        std::string role, content;
        std::optional<std::string> thinking;
        std::optional<double> thinkingSeconds;
        double createdAt = 0;
        std::int64_t sortIndex = 0;
        std::optional<double> tokensPerSecond;
        std::optional<std::string> modelID, attachmentName, attachmentText;
        bool hasImage = false;
        bool inProgress = false;
        bool stopped = false;
        bool operator==(const MessageRow&) const = default;
    };

    explicit ObjectContext(sqlite3* db);
    // Checks and upgrades the schema and, with `loadRows`, reads every record (open's work).
    void prepareSchema(const std::string& where, bool loadRows);
    void load();
    static ConversationRow row(const Conversation& c);
    static MessageRow row(const ChatMessage& m, const pellucor::Uuid& conversationID);
    // Whether the record still matches what was last written (compared in place, without copies).
    static bool same(const ConversationRow& saved, const Conversation& c);
    static bool same(const MessageRow& saved, const ChatMessage& m, const pellucor::Uuid& conversationID);

    struct UuidHash {
        std::size_t operator()(const pellucor::Uuid& id) const noexcept {
            std::uint64_t h = 0;
            std::memcpy(&h, id.bytes.data(), sizeof h); // random bits already
            return std::size_t(h);
        }
    };

    // Where a message read back from the file finds its picture when it is first asked for; it
    // finds nothing once this context is gone.
    struct ImageSource {
        sqlite3* db = nullptr;
        MessageImage::Bytes read(const std::string& messageID) const;
    };

    sqlite3* db_ = nullptr;
    std::shared_ptr<ImageSource> images_;
    std::vector<ConversationPtr> conversations_;
    std::unordered_map<pellucor::Uuid, ConversationRow, UuidHash> savedConversations_;
    std::unordered_map<pellucor::Uuid, MessageRow, UuidHash> savedMessages_;
    std::vector<pellucor::Uuid> deletedConversations_;
    std::vector<pellucor::Uuid> deletedMessages_;
};

} // namespace brindle
