#include "Data/ConversationStore.h"
#include "Data/ObjectContext.h"
#include "Data/TextRules.h"
#include "FirstVersionSchema.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>

using namespace brindle;

namespace {

std::filesystem::path scratch(const std::string& name) {
    auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "test-scratch" / "brindle-data";
    std::filesystem::create_directories(dir);
    auto p = dir / name;
    std::filesystem::remove(p);
    std::filesystem::remove(p.string() + "-wal");
    std::filesystem::remove(p.string() + "-shm");
    return p;
}

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A history of `count` conversations of two long messages each (so the messages fill many pages);
// the contents by message id.
std::map<pellucor::Uuid, std::string> writeHistory(const std::filesystem::path& file, int count) {
    std::map<pellucor::Uuid, std::string> contents;
    auto context = ObjectContext::open(file);
    ConversationStore store(*context);
    for (int i = 0; i < count; ++i) {
        auto c = store.createConversation();
        c->title = "Chat " + std::to_string(i);
        for (int j = 0; j < 2; ++j) {
            auto text = "message " + std::to_string(i) + "." + std::to_string(j) + " " + std::string(1500, char('a' + i % 26));
            contents[store.appendMessage(j ? "assistant" : "user", text, c)->id] = text;
        }
    }
    store.persist();
    return contents;
}

// The leaf pages of `table` in the file, in key order, with the rows each holds.
struct Leaf {
    std::int64_t page, rows;
};
std::vector<Leaf> leafPages(const std::filesystem::path& file, const char* table) {
    sqlite3* db = nullptr;
    std::vector<Leaf> leaves;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return leaves;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT pageno, ncell FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, table, -1, SQLITE_STATIC);
    while (sqlite3_step(s) == SQLITE_ROW) leaves.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)});
    sqlite3_finalize(s);
    sqlite3_close(db);
    return leaves;
}

// The root page of a table or index of the file (0 when there is none) and the file's page size.
std::pair<std::int64_t, std::int64_t> rootPage(const std::filesystem::path& file, const char* name) {
    std::int64_t page = 0, pageSize = 0;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master"
                               " WHERE name = ?1", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
        if (sqlite3_step(s) == SQLITE_ROW) {
            page = sqlite3_column_int64(s, 0);
            pageSize = sqlite3_column_int64(s, 1);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return {page, pageSize};
}

// Overwrites one page with junk, as a failing disk would.
void overwritePage(const std::filesystem::path& file, std::int64_t page) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp((page - 1) * 4096);
    out << std::string(4096, '\xA5');
}

// Overwrites one leaf page of `table` (the middle one).
void damagePage(const std::filesystem::path& file, const char* table) {
    const auto leaves = leafPages(file, table);
    ASSERT_FALSE(leaves.empty()) << table;
    overwritePage(file, leaves[leaves.size() / 2].page);
}

// A history as the first schema wrote it: one conversation with one answer.
const std::string firstVersionHistory = std::string(brindle::testing::firstVersionTables) +
        "INSERT INTO conversations VALUES ('00000000-0000-4000-8000-000000000001', 'Old chat', 1, 2);"
        "INSERT INTO messages (id, conversation_id, role, content, created_at, sort_index) VALUES"
        " ('00000000-0000-4000-8000-000000000002', '00000000-0000-4000-8000-000000000001', 'assistant',"
        " 'old answer', 1, 0);"
        "PRAGMA application_id = 1112690244; PRAGMA user_version = 1;";

// Runs SQL on the file outside the history's own code.
void execOn(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

} // namespace

TEST(ObjectContext, RecoversWhatADamagedHistoryStillHoldsWithoutTouchingIt) {
    auto damaged = scratch("salvage-damaged.sqlite");
    const auto contents = writeHistory(damaged, 40);
    ASSERT_FALSE(std::filesystem::exists(damaged.string() + "-wal"));
    damagePage(damaged, "messages");
    const auto before = readAll(damaged);
    EXPECT_THROW(ObjectContext::open(damaged), PersistenceError);

    auto continued = scratch("salvage-continued.sqlite");
    {
        auto context = ObjectContext::open(continued);
        EXPECT_EQ(context->recoverFrom(damaged).conversations, 40u); // every conversation row survived
        EXPECT_EQ(context->recoverFrom(damaged), ObjectContext::Recovery{});  // nothing twice
        context->save();
    }
    // The damaged file is as it was, with nothing left beside it.
    EXPECT_EQ(readAll(damaged), before);
    EXPECT_FALSE(std::filesystem::exists(damaged.string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(damaged.string() + "-shm"));

    // The recovered conversations were saved: the messages read are exactly the originals, and
    // only the damaged page's are missing.
    auto reopened = ObjectContext::open(continued);
    ASSERT_EQ(reopened->conversations().size(), 40u);
    std::size_t messages = 0;
    for (auto& c : reopened->conversations()) {
        EXPECT_EQ(c->title.rfind("Chat ", 0), 0u) << c->title;
        for (auto& m : c->messages) {
            ++messages;
            ASSERT_TRUE(contents.count(m->id));
            EXPECT_EQ(m->content, contents.at(m->id));
        }
    }
    EXPECT_LT(messages, contents.size());
    EXPECT_GE(messages, contents.size() - 6);
}

// A copy of the history cut short (the disk filled while it was copied): SQLite refuses the whole
// file, as its tables' pages run past the end, yet every page that is there is read back.
TEST(ObjectContext, RecoversWhatAHistoryCutShortStillHolds) {
    const auto original = scratch("cut-short-original.sqlite");
    const auto contents = writeHistory(original, 40);
    const auto size = std::filesystem::file_size(original);
    for (const double kept : {0.9, 0.5, 0.25}) {
        SCOPED_TRACE(kept);
        const auto cut = scratch("cut-short.sqlite");
        std::filesystem::copy_file(original, cut);
        std::filesystem::resize_file(cut, std::uintmax_t(double(size) * kept) / 4096 * 4096 + 1000);
        const auto before = readAll(cut);
        EXPECT_THROW(ObjectContext::open(cut), PersistenceError);
        auto context = ObjectContext::inMemory();
        const auto recovery = context->recoverFrom(cut);
        std::size_t messages = 0;
        for (auto& c : context->conversations())
            for (auto& m : c->messages) {
                ++messages;
                ASSERT_TRUE(contents.count(m->id));
                EXPECT_EQ(m->content, contents.at(m->id));
            }
        // What is read is what was there, and more of it the more of the file is left.
        EXPECT_GT(recovery.conversations, 0u);
        EXPECT_GE(double(messages), double(contents.size()) * kept - 12);
        EXPECT_EQ(readAll(cut), before);
        EXPECT_FALSE(std::filesystem::exists(cut.string() + "-wal"));
    }
}

// One chat of twelve messages over several pages: whichever of its pages are overwritten, every
// message on another page comes back as it was, and the ones lost are counted.
TEST(ObjectContext, EveryMessageOffTheDamagedPagesIsRecoveredAndTheLostAreCounted) {
    const auto original = scratch("salvage-one-chat.sqlite");
    std::map<pellucor::Uuid, std::string> contents;
    {
        auto context = ObjectContext::open(original);
        ConversationStore store(*context);
        auto c = store.createConversation();
        for (int i = 0; i < 12; ++i) {
            auto text = i % 2 ? "answer " + std::to_string(i) + " " + std::string(1800 + 150 * i, char('a' + i))
                              : "question " + std::to_string(i);
            contents[store.appendMessage(i % 2 ? "assistant" : "user", text, c)->id] = text;
        }
    }
    const auto leaves = leafPages(original, "messages");
    ASSERT_GE(leaves.size(), 5u);
    // Which leaves (by their place in key order) are overwritten.
    const std::vector<std::vector<std::size_t>> cases = {{0}, {2}, {leaves.size() - 1}, {1, 3}, {0, 2, 4}};
    for (const auto& damagedLeaves : cases) {
        std::string name;
        std::int64_t lost = 0;
        const auto damaged = scratch("salvage-one-chat-damaged.sqlite");
        std::filesystem::copy_file(original, damaged);
        for (auto i : damagedLeaves) {
            name += " " + std::to_string(i);
            overwritePage(damaged, leaves[i].page);
            lost += leaves[i].rows;
        }
        SCOPED_TRACE("leaves overwritten:" + name);
        auto context = ObjectContext::inMemory();
        const auto recovery = context->recoverFrom(damaged);
        EXPECT_EQ(recovery.conversations, 1u);
        EXPECT_EQ(recovery.messages, contents.size() - std::size_t(lost));
        EXPECT_EQ(recovery.lostMessages, std::size_t(lost));
        EXPECT_EQ(recovery.lostConversations, 0u);
        ASSERT_EQ(context->conversations().size(), 1u);
        EXPECT_EQ(context->conversations()[0]->title, "question 0"); // its own row, not a stand-in
        const auto messages = context->conversations()[0]->orderedMessages();
        EXPECT_EQ(messages.size(), recovery.messages);
        for (const auto& m : messages) EXPECT_EQ(m->content, contents.at(m->id));
    }

    // The page above the leaves overwritten: SQLite finds none of them, the pages still hold them
    // all.
    const auto damaged = scratch("salvage-one-chat-damaged.sqlite");
    {
        std::filesystem::copy_file(original, damaged);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(damaged.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'messages'", -1, &s, nullptr);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        const auto root = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        overwritePage(damaged, root);
        auto context = ObjectContext::inMemory();
        const auto recovery = context->recoverFrom(damaged);
        EXPECT_EQ(recovery, (ObjectContext::Recovery{1, contents.size(), 0, 0}));
        ASSERT_EQ(context->conversations().size(), 1u);
        for (const auto& m : context->conversations()[0]->messages) EXPECT_EQ(m->content, contents.at(m->id));
    }

    // With the conversation's own page gone as well, its messages come back under a stand-in,
    // and a history that lists only what it lost says so.
    std::filesystem::remove(damaged);
    std::filesystem::copy_file(original, damaged);
    overwritePage(damaged, leafPages(original, "conversations").at(0).page);
    overwritePage(damaged, leaves[1].page);
    auto context = ObjectContext::inMemory();
    auto recovery = context->recoverFrom(damaged);
    EXPECT_EQ(recovery.conversations, 1u);
    EXPECT_EQ(recovery.lostMessages, std::size_t(leaves[1].rows));
    ASSERT_EQ(context->conversations().size(), 1u);
    EXPECT_EQ(context->conversations()[0]->title, "Recovered Chat");
    for (const auto& leaf : leaves) overwritePage(damaged, leaf.page);
    recovery = ObjectContext::inMemory()->recoverFrom(damaged);
    EXPECT_EQ(recovery.conversations, 0u);
    EXPECT_EQ(recovery.lostMessages, contents.size());
    EXPECT_EQ(recovery.lostConversations, 1u);
}

TEST(ObjectContext, RecoveredMessagesWithoutTheirConversationRowGetOneAndForeignFilesGiveNothing) {
    auto damaged = scratch("salvage-orphans.sqlite");
    const auto contents = writeHistory(damaged, 40);
    damagePage(damaged, "conversations");
    auto context = ObjectContext::inMemory();
    const auto added = context->recoverFrom(damaged);
    EXPECT_EQ(added.conversations, 40u);
    EXPECT_EQ(added.messages, contents.size());
    EXPECT_EQ(added.lostMessages, 0u);
    std::size_t orphaned = 0, messages = 0;
    for (auto& c : context->conversations()) {
        orphaned += c->title == "Recovered Chat";
        messages += c->messages.size();
        for (auto& m : c->messages) EXPECT_EQ(m->conversation.lock(), c);
    }
    EXPECT_GT(orphaned, 0u);
    EXPECT_EQ(messages, contents.size());

    // Not ours, or not a database at all: nothing is read.
    auto foreign = scratch("salvage-foreign.sqlite");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE conversations(id TEXT, title TEXT, created_at REAL, updated_at REAL);", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    auto junk = scratch("salvage-junk.sqlite");
    { std::ofstream(junk, std::ios::binary) << std::string(4096, 'j'); }
    auto empty = ObjectContext::inMemory();
    EXPECT_EQ(empty->recoverFrom(foreign), ObjectContext::Recovery{});
    EXPECT_EQ(empty->recoverFrom(junk), ObjectContext::Recovery{});
    EXPECT_EQ(empty->recoverFrom(scratch("salvage-missing.sqlite")), ObjectContext::Recovery{});
    EXPECT_FALSE(std::filesystem::exists(scratch("salvage-missing.sqlite")));
}

TEST(ObjectContext, RecordsRoundTripThroughTheFile) {
    auto file = scratch("roundtrip.sqlite");
    pellucor::Uuid cid, userID, assistantID;
    {
        auto context = ObjectContext::open(file);
        ConversationStore store(*context);
        auto c = store.createConversation();
        cid = c->id;
        auto u = store.appendMessage("user", "It's a \"quoted\" title'; DROP TABLE messages; --", c, std::nullopt,
                                     std::vector<std::uint8_t>{0xFF, 0xD8, 0x00, 0x01}, "notes.txt", "file text");
        auto a = store.appendMessage("assistant", "", c, "model-a");
        a->content = "answer ✓";
        a->thinking = "reasoning";
        a->thinkingSeconds = 4.8;
        a->tokensPerSecond = 41.6;
        a->inProgress = true;
        store.persist();
        userID = u->id;
        assistantID = a->id;
    }
    auto context = ObjectContext::open(file);
    ASSERT_EQ(context->conversations().size(), 1u);
    auto c = context->conversations()[0];
    EXPECT_EQ(c->id, cid);
    EXPECT_EQ(c->title, "It's a \"quoted\" title'; DROP TABLE messages; --");
    auto ms = c->orderedMessages();
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0]->id, userID);
    EXPECT_EQ(ms[0]->content, c->title);
    EXPECT_EQ(ms[0]->imageData, (std::vector<std::uint8_t>{0xFF, 0xD8, 0x00, 0x01}));
    EXPECT_EQ(ms[0]->attachmentName, "notes.txt");
    EXPECT_EQ(ms[0]->attachmentText, "file text");
    EXPECT_FALSE(ms[0]->modelID.has_value());
    EXPECT_EQ(ms[1]->id, assistantID);
    EXPECT_EQ(ms[1]->content, "answer ✓");
    EXPECT_EQ(ms[1]->thinking, "reasoning");
    EXPECT_DOUBLE_EQ(*ms[1]->thinkingSeconds, 4.8);
    EXPECT_DOUBLE_EQ(*ms[1]->tokensPerSecond, 41.6);
    EXPECT_EQ(ms[1]->modelID, "model-a");
    EXPECT_TRUE(ms[1]->inProgress);
    EXPECT_FALSE(ms[0]->inProgress);
    EXPECT_FALSE(ms[1]->imageData.has_value()); // absent, not empty
    EXPECT_EQ(ms[1]->conversation.lock(), c);
    EXPECT_FALSE(context->hasChanges());
}

// Opening a history reads none of its pictures: each is read when it is first asked for, a save
// of its message leaves it as it was, and one whose row has gone reads as no bytes (a picture that
// can't be shown), as does one asked for after its history closed. Before, every picture of every
// conversation was read into memory at the start.
TEST(ObjectContext, PicturesAreReadWhenAskedForNotWhenTheHistoryOpens) {
    const auto file = scratch("pictures.sqlite");
    constexpr int count = 24;
    constexpr std::size_t size = 2 << 20;
    auto picture = [](int i) { return std::vector<std::uint8_t>(size, std::uint8_t(i)); };
    {
        auto context = ObjectContext::open(file);
        ConversationStore store(*context);
        for (int i = 0; i < count; ++i)
            store.appendMessage("user", "picture " + std::to_string(i), store.createConversation(), std::nullopt,
                                picture(i));
    }
    auto heap = [] {
        const auto m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const auto before = heap();
    auto context = ObjectContext::open(file);
    const auto held = heap() - before;
    EXPECT_LT(held, 4 * size) << held << " bytes held after opening " << count << " pictures of " << size;
    ASSERT_EQ(context->conversations().size(), std::size_t(count));
    std::map<std::string, ChatMessagePtr> byText;
    for (const auto& c : context->conversations()) {
        auto m = c->orderedMessages().at(0);
        ASSERT_TRUE(m->imageData.has_value());
        EXPECT_FALSE(m->imageData.isRead());
        byText[m->content] = m;
    }
    EXPECT_EQ(*byText.at("picture 3")->imageData, picture(3));

    // Saving a change to a message whose picture was never read keeps the picture.
    byText.at("picture 5")->content = "edited";
    context->save();
    EXPECT_FALSE(byText.at("picture 5")->imageData.isRead());

    // A picture row removed behind the history's back, and one asked for after it closed.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        const auto sql = "DELETE FROM message_images WHERE message_id = '" + byText.at("picture 7")->id.string() + "'";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_TRUE(byText.at("picture 7")->imageData->empty());
    const auto late = byText.at("picture 9");
    context.reset();
    EXPECT_TRUE(late->imageData->empty());

    auto reopened = ObjectContext::open(file);
    for (const auto& c : reopened->conversations())
        if (auto m = c->orderedMessages().at(0); m->content == "edited") {
            EXPECT_EQ(*m->imageData, picture(5));
        }
}

TEST(ObjectContext, MigratesAnEmptyFileAndMarksItAsOurs) {
    auto file = scratch("empty.sqlite");
    { std::ofstream(file, std::ios::binary).flush(); }
    ASSERT_EQ(std::filesystem::file_size(file), 0u);
    {
        auto context = ObjectContext::open(file);
        EXPECT_TRUE(context->conversations().empty());
        ConversationStore store(*context);
        store.appendMessage("user", "kept across opening", store.createConversation());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), ObjectContext::schemaVersion);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    auto again = ObjectContext::open(file);
    ASSERT_EQ(again->conversations().size(), 1u);
    EXPECT_EQ(again->conversations()[0]->title, "kept across opening");
}

TEST(ObjectContext, UpgradesAFirstVersionHistoryKeepingItsMessages) {
    auto file = scratch("version1.sqlite");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, firstVersionHistory.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    auto context = ObjectContext::open(file);
    ASSERT_EQ(context->conversations().size(), 1u);
    auto ms = context->conversations()[0]->orderedMessages();
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0]->content, "old answer");
    EXPECT_FALSE(ms[0]->inProgress);
    EXPECT_FALSE(context->hasChanges());
}

TEST(ObjectContext, DeletionsCascadeAndSurviveReopening) {
    auto file = scratch("delete.sqlite");
    {
        auto context = ObjectContext::open(file);
        ConversationStore store(*context);
        auto keep = store.createConversation();
        auto gone = store.createConversation();
        auto m0 = store.appendMessage("user", "first message here", keep);
        store.appendMessage("assistant", "reply", keep, "m");
        store.appendMessage("user", "other chat", gone);
        store.deleteMessage(m0);
        store.deleteConversation(gone);
    }
    auto context = ObjectContext::open(file);
    ASSERT_EQ(context->conversations().size(), 1u);
    auto ms = context->conversations()[0]->orderedMessages();
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0]->content, "reply");
}

// A message taken out and put back (a regenerate whose new answer came to nothing puts the old one
// back) is on disk after the next save, whether or not a save came in between.
TEST(ObjectContext, AMessagePutBackIsKeptOnDisk) {
    for (const bool saveBetween : {false, true}) {
        SCOPED_TRACE(saveBetween);
        auto file = scratch("put-back.sqlite");
        {
            auto context = ObjectContext::open(file);
            ConversationStore store(*context);
            auto chat = store.createConversation();
            store.appendMessage("user", "question", chat);
            auto answer = store.appendMessage("assistant", "the answer", chat, "m");
            context->remove(answer);
            if (saveBetween) context->save();
            context->insert(answer, chat);
            context->save();
            EXPECT_FALSE(context->hasChanges());
        }
        auto context = ObjectContext::open(file);
        ASSERT_EQ(context->conversations().size(), 1u);
        auto ms = context->conversations()[0]->orderedMessages();
        ASSERT_EQ(ms.size(), 2u);
        EXPECT_EQ(ms[1]->content, "the answer");
    }
}

TEST(ObjectContext, RefusesDamagedOrForeignFilesWithoutTouchingThem) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases{{"garbage.sqlite", std::string(4096, 'x')},
                            {"truncated.sqlite", std::string("SQLite format 3\0\x10\x00", 19) + std::string(200, '\x01')}};
    for (auto& c : cases) {
        auto file = scratch(c.name);
        {
            std::ofstream out(file, std::ios::binary);
            out << c.bytes;
        }
        try {
            ObjectContext::open(file);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const PersistenceError& e) {
            EXPECT_NE(std::string(e.what()).find("left untouched"), std::string::npos) << e.what();
        }
        EXPECT_EQ(readAll(file), c.bytes) << c.name;
    }
    // Another program's database: a valid SQLite file with its own tables.
    auto foreign = scratch("foreign.sqlite");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES('keep me');", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto before = readAll(foreign);
    EXPECT_THROW(ObjectContext::open(foreign), PersistenceError);
    EXPECT_EQ(readAll(foreign), before);
    // A file of a newer schema is refused too.
    auto newer = scratch("newer.sqlite");
    {
        ObjectContext::open(newer);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    EXPECT_THROW(ObjectContext::open(newer), PersistenceError);
    // A file where the history's folder should be is named, with what to do; SQLite said only that
    // the history could not be opened there.
    const auto blocker = scratch("blocker");
    std::ofstream(blocker) << "notes";
    for (const auto& history : {blocker / "history.sqlite", blocker / "deeper" / "history.sqlite"}) {
        try {
            ObjectContext::open(history);
            ADD_FAILURE() << history << " was opened";
        } catch (const PersistenceError& e) {
            EXPECT_EQ(std::string(e.what()), "Couldn't open the chat history at " + history.string() + ": " +
                                                 blocker.string() +
                                                 " is a file, not a folder. Move or rename that file, then open Brindle again.");
        }
    }
    EXPECT_EQ(readAll(blocker), "notes");
    const auto folder = scratch("history-folder.sqlite");
    std::filesystem::create_directories(folder);
    try {
        ObjectContext::open(folder);
        ADD_FAILURE() << "a folder was opened";
    } catch (const PersistenceError& e) {
        EXPECT_EQ(std::string(e.what()), "Couldn't open the chat history at " + folder.string() +
                                             ": it is a folder, not a file. Move or rename that folder, then open Brindle again.");
    }
    // A sound history that cannot be reached is not called damaged. Its shared memory cannot be
    // made beside it (here its name leads into a folder that is not there; in a read-only folder
    // the same open fails), so the first read fails before any of it is read.
    const auto sound = scratch("unreachable.sqlite");
    {
        auto context = ObjectContext::open(sound);
        ConversationStore store(*context);
        store.appendMessage("user", "keep me", store.createConversation());
    }
    std::filesystem::create_symlink(scratch("no-such-folder") / "shm", sound.string() + "-shm");
    before = readAll(sound);
    try {
        ObjectContext::open(sound);
        ADD_FAILURE() << "opened without its shared memory";
    } catch (const PersistenceError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("Couldn't open the chat history at " + sound.string() + ": ", 0), 0u) << what;
        EXPECT_EQ(what.find("damaged"), std::string::npos) << what;
        EXPECT_NE(what.find("; it was left untouched. Make its folder writable, then open Brindle again."),
                  std::string::npos)
            << what;
    }
    EXPECT_EQ(readAll(sound), before);
    std::filesystem::remove(sound.string() + "-shm");
    EXPECT_EQ(ObjectContext::open(sound)->conversations().size(), 1u);
}

// A history whose header and schema read fine but whose message table is damaged: refused before
// its journal mode changes or an upgrade runs, in both schema versions.
TEST(ObjectContext, RefusesADamagedTableBeforeUpgradingOrWriting) {
    for (int version : {1, 2}) {
        auto file = scratch("damaged-v" + std::to_string(version) + ".sqlite");
        if (version == 1) {
            execOn(file, std::string("PRAGMA page_size = 512;") + firstVersionHistory);
        } else {
            {
                auto context = ObjectContext::open(file);
                ConversationStore store(*context);
                store.appendMessage("user", "a message", store.createConversation());
            }
            execOn(file, "PRAGMA journal_mode = DELETE");
        }
        const auto [page, pageSize] = rootPage(file, "messages");
        std::string bytes = readAll(file);
        ASSERT_GT(page, 1);
        bytes[std::size_t((page - 1) * pageSize)] = '\x01'; // no b-tree page has this type
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

        try {
            ObjectContext::open(file);
            ADD_FAILURE() << "version " << version << " was accepted";
        } catch (const PersistenceError& e) {
            EXPECT_NE(std::string(e.what()).find("left untouched"), std::string::npos) << e.what();
        }
        EXPECT_EQ(readAll(file), bytes) << "version " << version;
    }
}

// A history whose pages all read but whose index of conversation ids has lost rows: SQLite's quick
// check passes it, yet an id there is no longer unique, and a save writes a second copy of the row
// it means to change. Such a file is refused at open (and then salvaged like any damaged history),
// never opened to take chats it gives back wrong. The fuzzer's file holds one conversation twice;
// the other has its index page emptied, as a torn write would leave it.
TEST(ObjectContext, RefusesAHistoryWhoseIndexLostRows) {
    const auto fromFuzzer = std::filesystem::path(BRINDLE_SOURCE_DIR) /
                            "Tests/Fuzz/BrindleData/regressions/fuzz_history_database/duplicate-id-missing-from-its-index";
    const auto emptiedIndex = scratch("emptied-index.sqlite");
    {
        auto context = ObjectContext::open(emptiedIndex);
        ConversationStore store(*context);
        store.appendMessage("user", "first", store.createConversation());
        store.appendMessage("user", "second", store.createConversation());
    }
    execOn(emptiedIndex, "PRAGMA journal_mode = DELETE");
    {
        const auto [page, pageSize] = rootPage(emptiedIndex, "sqlite_autoindex_conversations_1");
        ASSERT_GT(page, 1);
        std::string bytes = readAll(emptiedIndex);
        // An index leaf without cells: type, no free block, no cells, content at the page's end.
        const char empty[8] = {'\x0A', 0, 0, 0, 0, char((pageSize >> 8) & 0xFF), char(pageSize & 0xFF), 0};
        bytes.replace(std::size_t((page - 1) * pageSize), sizeof empty, empty, sizeof empty);
        std::ofstream(emptiedIndex, std::ios::binary | std::ios::trunc) << bytes;
    }
    struct Case {
        const char* name;
        std::filesystem::path source;
        ObjectContext::Recovery recovered; // what its salvage brings back
    } cases[] = {{"from the fuzzer", fromFuzzer, {2, 3, 0, 1}}, {"emptied index", emptiedIndex, {2, 2, 0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = scratch("lost-index-rows.sqlite");
        std::filesystem::copy_file(c.source, file, std::filesystem::copy_options::overwrite_existing);
        const auto bytes = readAll(file);
        try {
            auto context = ObjectContext::open(file);
            ConversationStore store(*context);
            for (auto& conversation : context->conversations()) conversation->title += " (renamed)";
            store.appendMessage("user", "kept?", store.createConversation());
            ADD_FAILURE() << "opened with " << context->conversations().size() << " conversations";
        } catch (const PersistenceError& e) {
            EXPECT_NE(std::string(e.what()).find("is damaged; it was left untouched."), std::string::npos) << e.what();
        }
        EXPECT_TRUE(readAll(file) == bytes) << "the file was written";
        auto salvage = ObjectContext::inMemory();
        const auto recovered = salvage->recoverFrom(file);
        EXPECT_EQ(recovered, c.recovered) << recovered.conversations << " " << recovered.messages << " "
                                          << recovered.lostMessages << " " << recovered.lostConversations;
        EXPECT_TRUE(readAll(file) == bytes) << "the file was written";
    }
}

// Dates a damaged or foreign row holds beyond the clock's range read as its ends, not as garbage.
TEST(ObjectContext, DatesBeyondTheClockReadAsItsEnds) {
    auto file = scratch("far-dates.sqlite");
    execOn(file, firstVersionHistory);
    execOn(file, "UPDATE conversations SET created_at = -1e300, updated_at = 1e300;"
                 "UPDATE messages SET created_at = 1e300");
    auto context = ObjectContext::open(file);
    ASSERT_EQ(context->conversations().size(), 1u);
    const auto& c = *context->conversations()[0];
    using namespace std::chrono;
    const auto year = [](system_clock::time_point t) { return int(year_month_day(floor<days>(t)).year()); };
    EXPECT_LT(year(c.createdAt), 1700);
    EXPECT_GT(year(c.updatedAt), 2200);
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_GT(year(c.messages[0]->createdAt), 2200);
}

TEST(ObjectContext, FailedSaveKeepsChangesPending) {
    auto context = ObjectContext::inMemory();
    ConversationStore store(*context);
    int failures = 0, successes = 0;
    std::string lastError;
    store.onSaveError = [&](const std::exception& e) {
        ++failures;
        lastError = e.what();
    };
    store.onSaveSuccess = [&] { ++successes; };
    int calls = 0;
    store.saveExecutor = [&] {
        if (++calls <= 2) throw std::runtime_error("disk full");
        context->save();
    };
    auto c = store.createConversation(); // fails twice
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(lastError, "disk full");
    EXPECT_TRUE(context->hasChanges());
    store.appendMessage("user", "hello there friend", c);
    EXPECT_EQ(successes, 1);
    EXPECT_FALSE(context->hasChanges());

    // One failure then success: success once, no error.
    failures = successes = 0;
    calls = 2;
    int local = 0;
    store.saveExecutor = [&] {
        if (++local == 1) throw std::runtime_error("busy");
        context->save();
    };
    store.persist();
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(failures, 0);
}

TEST(ConversationStore, SortIndexFollowsTheLargestIndex) {
    auto context = ObjectContext::inMemory();
    ConversationStore store(*context);
    auto c = store.createConversation();
    auto m0 = store.appendMessage("user", "a", c);
    auto m1 = store.appendMessage("assistant", "b", c, "m");
    auto m2 = store.appendMessage("user", "c", c);
    EXPECT_EQ(m0->sortIndex, 0);
    EXPECT_EQ(m2->sortIndex, 2);
    store.deleteMessage(m1);
    EXPECT_EQ(store.appendMessage("user", "d", c)->sortIndex, 3);
    auto c2 = store.createConversation();
    store.appendMessage("user", "a", c2);
    store.appendMessage("user", "b", c2);
    auto last = store.appendMessage("user", "c", c2);
    store.deleteMessage(last);
    EXPECT_EQ(store.appendMessage("user", "d", c2)->sortIndex, 2);
    // A history whose last index is the largest there is (a damaged or edited file): the next
    // message shares it and still comes last, instead of wrapping round to the start.
    auto c3 = store.createConversation();
    store.appendMessage("user", "a", c3)->sortIndex = std::numeric_limits<std::int64_t>::max();
    auto next = store.appendMessage("assistant", "b", c3, "m");
    EXPECT_EQ(next->sortIndex, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(c3->orderedMessages().back()->content, "b");
}

TEST(ConversationStore, OrderedMessagesIsStable) {
    Conversation c("New Chat");
    auto a = std::make_shared<ChatMessage>("user", "a", 1);
    auto b = std::make_shared<ChatMessage>("user", "b", 0);
    auto d = std::make_shared<ChatMessage>("user", "d", 1);
    c.messages = {a, b, d};
    auto o = c.orderedMessages();
    EXPECT_EQ(o[0], b);
    EXPECT_EQ(o[1], a);
    EXPECT_EQ(o[2], d);
}

TEST(ConversationStore, AppendMovesUpdatedAtRenameDoesNot) {
    auto context = ObjectContext::inMemory();
    ConversationStore store(*context);
    auto c = store.createConversation();
    auto old = Conversation::Clock::time_point{};
    c->updatedAt = old;
    store.appendMessage("user", "hello", c);
    EXPECT_GT(c->updatedAt, old);
    c->updatedAt = old;
    store.rename(c, "  Mine  ");
    EXPECT_EQ(c->title, "Mine");
    EXPECT_EQ(c->updatedAt, old);
    store.rename(c, " \n ");
    EXPECT_EQ(c->title, "Mine");
}

TEST(ConversationStore, DerivedTitles) {
    const std::string s51(51, 'x');
    EXPECT_EQ(ConversationStore::derivedTitle(s51), std::string(50, 'x') + "…");
    std::string at30 = std::string(30, 'a') + " " + std::string(29, 'b');
    EXPECT_EQ(ConversationStore::derivedTitle(at30), std::string(30, 'a') + "…");
    std::string at20 = std::string(20, 'a') + " " + std::string(39, 'b');
    EXPECT_EQ(ConversationStore::derivedTitle(at20), at20.substr(0, 50) + "…");
    EXPECT_EQ(ConversationStore::derivedTitle(" \n\t "), "New Chat");
    EXPECT_EQ(ConversationStore::derivedTitle("line one\nline two"), "line one line two");
    // Characters, not bytes: 50 accented letters fit.
    std::string accents;
    for (int i = 0; i < 50; ++i) accents += "é";
    EXPECT_EQ(ConversationStore::derivedTitle(accents), accents);
    // The fiftieth character whole (a letter and its combining accent), from a text of any length.
    const std::string combining = std::string(49, 'x') + "e\u0301" + std::string(200000, 'y');
    EXPECT_EQ(ConversationStore::derivedTitle(combining), std::string(49, 'x') + "e\u0301…");
}

TEST(ConversationStore, GreetingRules) {
    for (const char* t : {"Hello!", "ok.", "why", "a", "?", "", "thanks…", "Hi!!!", " HEY \n"})
        EXPECT_TRUE(ConversationStore::isGreetingOnly(t)) << t;
    for (const char* t : {"heya", "what is X", "hello there"}) EXPECT_FALSE(ConversationStore::isGreetingOnly(t)) << t;
    EXPECT_EQ(ConversationStore::preferredTitleSource({}), std::nullopt);
    EXPECT_EQ(ConversationStore::preferredTitleSource({"hi", "Explain it"}), "Explain it");
    EXPECT_EQ(ConversationStore::preferredTitleSource({"hi", "ok"}), "hi");
}

TEST(ConversationStore, TitleFollowsTheFirstSubstantialMessage) {
    auto context = ObjectContext::inMemory();
    ConversationStore store(*context);
    auto c = store.createConversation();
    store.appendMessage("user", "Hello!", c);
    EXPECT_EQ(c->title, "Hello!");
    store.appendMessage("assistant", "Hi, how can I help?", c, "m");
    store.appendMessage("user", "Compare two sorting algorithms", c);
    EXPECT_EQ(c->title, "Compare two sorting algorithms");
    store.appendMessage("user", "And a third message", c);
    EXPECT_EQ(c->title, "Compare two sorting algorithms");

    auto r = store.createConversation();
    store.appendMessage("user", "hi", r);
    store.rename(r, "Mine");
    store.appendMessage("user", "Explain gradient descent", r);
    EXPECT_EQ(r->title, "Mine");
    store.rename(r, "New Chat");
    store.appendMessage("user", "Another question here", r);
    EXPECT_EQ(r->title, "Explain gradient descent");

    auto blank = store.createConversation();
    store.appendMessage("user", "  \n ", blank);
    EXPECT_EQ(blank->title, "New Chat");

    // After a restart (a new store), a greeting title is final.
    auto g = store.createConversation();
    store.appendMessage("user", "hi", g);
    ConversationStore restarted(*context);
    restarted.appendMessage("user", "Explain how gradient descent works", g);
    EXPECT_EQ(g->title, "hi");
}

TEST(ConversationStore, SearchIsCaseAndDiacriticInsensitive) {
    auto context = ObjectContext::inMemory();
    ConversationStore store(*context);
    auto byTitle = store.createConversation();
    store.rename(byTitle, "gradient descent");
    auto byContent = store.createConversation();
    store.appendMessage("user", "Tell me about GRADIENT methods", byContent);
    auto accented = store.createConversation();
    store.appendMessage("user", "Café au lait recipes", accented);
    auto none = store.createConversation();
    store.appendMessage("user", "Something else entirely", none);
    none->messages[0]->thinking = "gradient";
    EXPECT_TRUE(ConversationStore::matches(*byTitle, "  Gradient "));
    EXPECT_TRUE(ConversationStore::matches(*byContent, "\tGradient"));
    EXPECT_FALSE(ConversationStore::matches(*none, "Gradient")); // reasoning is not searched
    EXPECT_TRUE(ConversationStore::matches(*accented, "cafe"));
    EXPECT_TRUE(ConversationStore::matches(*none, "   "));
    EXPECT_TRUE(ConversationStore::matches(*none, ""));
    // Plain ASCII takes a quicker way; it folds each character as the full folding does (which a
    // letter with an accent after it makes the text take).
    std::string ascii;
    for (int c = 1; c < 0x80; ++c) ascii += char(c);
    EXPECT_EQ(text::folded(ascii) + "e", text::folded(ascii + "\u00e9"));
}
