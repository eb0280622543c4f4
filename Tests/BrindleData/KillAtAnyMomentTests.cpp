// The history survives being killed at any moment. A child process (this test program run
// again, so that it starts fresh like the app does: a forked copy would repeat the parent's
// random ids) writes chats the way the app
// does (user messages, answers saved while they stream and once more when they end, renames,
// deletions, and sometimes the upgrade of an older history as it opens) and tells the parent,
// through a pipe, each save that returned. The parent kills it with SIGKILL at a random moment;
// after each kill the history must open, pass SQLite's integrity check, and hold every message
// whose save had returned, with at least the text that save wrote.
//
// BRINDLE_KILL_SEED picks another sequence of moments; BRINDLE_KILL_ROUNDS another count.
#include "Data/ConversationStore.h"
#include "Data/ObjectContext.h"
#include "FirstVersionSchema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace brindle;
namespace fs = std::filesystem;

namespace {

fs::path scratchFile(const std::string& name) {
    auto dir = fs::path(BRINDLE_BINARY_DIR) / "test-scratch" / "brindle-data-kill";
    fs::create_directories(dir);
    return dir / name;
}

void removeHistory(const fs::path& file) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix, ec);
}

std::string hex(const pellucor::Uuid& id) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : id.bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// One line to the parent; a line under PIPE_BUF bytes is written whole or not at all.
void tell(int fd, const std::string& line) {
    std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != ssize_t(l.size())) _exit(3);
}

// The child's work: chats written without end until it is killed. "saved <id> <text>" follows a
// save that returned with the message's text; "gone <id>" comes before the save that removes it.
[[noreturn]] void writeChats(const fs::path& file, unsigned seed, int fd) {
    try {
        tell(fd, "ready");
        auto context = ObjectContext::open(file);
        ConversationStore store(*context);
        bool failed = false;
        store.onSaveError = [&](const std::exception&) { failed = true; };
        std::mt19937 random(seed);
        auto saved = [&](const ChatMessagePtr& m) {
            if (!failed) tell(fd, "saved " + hex(m->id) + " " + m->content);
        };
        for (int turn = 0;; ++turn) {
            ConversationPtr c = context->conversations().empty() || random() % 3 == 0
                                    ? store.createConversation()
                                    : context->conversations()[random() % context->conversations().size()];
            auto user = store.appendMessage("user", "question " + std::to_string(turn), c);
            store.deriveTitleIfNeeded(c);
            store.persist();
            saved(user);
            // An answer saved as it streams, then once more when it ends.
            auto answer = store.appendMessage("assistant", "", c, std::string("org/model"));
            answer->inProgress = true;
            store.persist();
            saved(answer);
            const int chunks = int(random() % 12);
            for (int k = 0; k < chunks; ++k) {
                answer->content += "w" + std::to_string(k) + " ";
                if (k % 3 == 0) answer->thinking = answer->thinking.value_or("") + "t";
                store.persist();
                saved(answer);
            }
            answer->inProgress = false;
            store.persist();
            saved(answer);
            switch (random() % 8) {
            case 0:
                tell(fd, "gone " + hex(answer->id)); // regenerate: the answer goes
                store.deleteMessage(answer);
                break;
            case 1:
                for (auto& m : c->messages) tell(fd, "gone " + hex(m->id));
                store.deleteConversation(c);
                break;
            case 2: store.rename(c, "renamed " + std::to_string(turn)); break;
            default: break;
            }
        }
    } catch (const std::exception& e) {
        tell(fd, std::string("error ") + e.what());
        _exit(2);
    }
}

// A history in the first schema, with `count` messages the parent then expects to find.
std::map<std::string, std::string> writeFirstVersionHistory(const fs::path& file, int count) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string sql = std::string(brindle::testing::firstVersionTables) +
        "INSERT INTO conversations VALUES ('00000000-0000-4000-8000-000000000001', 'Old chat', 1, 2);";
    std::map<std::string, std::string> expected;
    for (int i = 0; i < count; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", 0x100 + i);
        const std::string text = "old message " + std::to_string(i);
        sql += "INSERT INTO messages (id, conversation_id, role, content, created_at, sort_index) VALUES ('" +
               std::string(id) + "', '00000000-0000-4000-8000-000000000001', 'user', '" + text + "', 1, " +
               std::to_string(i) + ");";
        std::string key(id);
        key.erase(std::remove(key.begin(), key.end(), '-'), key.end());
        expected[key] = text;
    }
    sql += "PRAGMA application_id = 1112690244; PRAGMA user_version = 1;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return expected;
}

std::string integrity(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    std::string verdict;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) verdict += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return verdict;
}

} // namespace

// The child's side, run only as the child ("BRINDLE_KILL_CHILD=<file>:<seed>:<fd>").
TEST(KillAtAnyMomentChild, WritesChatsUntilKilled) {
    const char* childArguments = std::getenv("BRINDLE_KILL_CHILD");
    if (!childArguments) GTEST_SKIP() << "runs as the child of the kill test";
    std::string s(childArguments);
    const auto a = s.rfind(':'), b = s.rfind(':', a - 1);
    writeChats(s.substr(0, b), unsigned(std::stoul(s.substr(b + 1, a - b - 1))), std::stoi(s.substr(a + 1)));
}

TEST(KillAtAnyMoment, HistorySurvivesSigkillDuringWritesStreamedSavesAndUpgrades) {
    const unsigned seed = std::getenv("BRINDLE_KILL_SEED") ? unsigned(std::atoi(std::getenv("BRINDLE_KILL_SEED"))) : 59u;
    const int rounds = std::getenv("BRINDLE_KILL_ROUNDS") ? std::atoi(std::getenv("BRINDLE_KILL_ROUNDS")) : 200;
    std::mt19937 random(seed);
    const fs::path file = scratchFile("history.sqlite");
    removeHistory(file);
    // Message id -> the text of its last save that returned (the stored text must start with it).
    std::map<std::string, std::string> expected;
    int upgrades = 0, withSaves = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
        // Every tenth round starts over from an older history, killed while it upgrades or soon after.
        const bool upgrade = round % 10 == 0;
        if (upgrade) {
            removeHistory(file);
            expected = writeFirstVersionHistory(file, 30);
            ++upgrades;
        }
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            const std::string childArguments =
                file.string() + ":" + std::to_string(seed * 1000u + unsigned(round)) + ":" + std::to_string(pipeFds[1]);
            ::setenv("BRINDLE_KILL_CHILD", childArguments.c_str(), 1);
            ::execl("/proc/self/exe", "brindle_data_tests", "--gtest_filter=KillAtAnyMomentChild.*", nullptr);
            _exit(4);
        }
        ::close(pipeFds[1]);
        // The moment counts from the child's start; in an upgrade round it falls in the first few
        // milliseconds, while the older history is being upgraded, or just after.
        std::string reports;
        char buf[4096];
        while (reports.find("ready\n") == std::string::npos) {
            ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
            ASSERT_GT(n, 0) << "the child did not start";
            reports.append(buf, std::size_t(n));
        }
        const int maxMicros = upgrade ? 4'000 : 120'000;
        ::usleep(useconds_t(random() % unsigned(maxMicros)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) reports.append(buf, std::size_t(n));
        ::close(pipeFds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << reports.substr(0, 400);
        std::size_t saves = 0;
        for (std::size_t at = 0; at < reports.size();) {
            std::size_t end = reports.find('\n', at);
            if (end == std::string::npos) break; // a line cut by the kill was never a finished report
            const std::string line = reports.substr(at, end - at);
            at = end + 1;
            if (line.rfind("saved ", 0) == 0) {
                const std::string id = line.substr(6, 32);
                expected[id] = line.size() > 39 ? line.substr(39) : std::string();
                ++saves;
            } else if (line.rfind("gone ", 0) == 0) {
                expected.erase(line.substr(5, 32));
            }
        }
        if (saves > 0) ++withSaves;

        // The next launch: the history opens, is intact, and holds every saved message.
        std::unique_ptr<ObjectContext> context;
        try {
            context = ObjectContext::open(file);
        } catch (const PersistenceError& e) {
            FAIL() << "the history did not open after the kill: " << e.what();
        }
        std::map<std::string, std::string> stored;
        for (auto& c : context->conversations())
            for (auto& m : c->messages) stored[hex(m->id)] = m->content;
        context.reset();
        ASSERT_EQ(integrity(file), "ok");
        for (const auto& [id, text] : expected) {
            auto it = stored.find(id);
            ASSERT_NE(it, stored.end()) << "message " << id << " was saved and is gone";
            ASSERT_EQ(it->second.compare(0, text.size(), text), 0)
                << "message " << id << " holds \"" << it->second << "\", less than its save wrote: \"" << text << "\"";
        }
    }
    // The moments reached both sides: kills before anything was saved and after saves returned.
    EXPECT_GT(upgrades, 0);
    EXPECT_GT(withSaves, rounds / 4);
}
