#include "Data/ObjectContext.h"

#include <cerrno>

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace brindle {

namespace {

// Our mark in the file header ("BRND"): a file without it that already holds tables belongs to
// some other program.
constexpr std::int32_t applicationID = 0x42524E44;

// What went wrong, in words a person reads in the window; SQLite's own text for the rarer cases.
std::string describe(sqlite3* db, int rc) {
    // A failed read or write says why through the system's error: a full disk shows as an I/O
    // error when the journal's shared memory or the write-ahead log cannot grow.
    if (db && sqlite3_errcode(db) == rc && ((rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_FULL ||
                                            (rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_READONLY))
        switch (sqlite3_system_errno(db)) {
        case ENOSPC:
        case EDQUOT: return "the disk is full";
        case EROFS: return "the disk is read-only";
        default: break;
        }
    switch (rc & 0xff) {
    case SQLITE_CANTOPEN: return "the file can't be opened there (its folder is missing or can't be written)";
    case SQLITE_READONLY: return "the file is read-only";
    case SQLITE_PERM:
    case SQLITE_AUTH: return "permission to use the file was denied";
    case SQLITE_FULL: return "the disk is full";
    case SQLITE_NOTADB: return "the file is not a database";
    case SQLITE_CORRUPT: return "the file is damaged";
    case SQLITE_IOERR: return "the disk could not be read or written";
    default: break;
    }
    if (db && sqlite3_errcode(db) == rc) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) throw PersistenceError(describe(db, rc));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int i, const std::string& s) { check(sqlite3_bind_text(stmt_, i, s.data(), int(s.size()), SQLITE_TRANSIENT)); }
    void bind(int i, double v) { check(sqlite3_bind_double(stmt_, i, v)); }
    void bind(int i, std::int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); }
    void bind(int i, const std::vector<std::uint8_t>& b) {
        check(sqlite3_bind_blob64(stmt_, i, b.data(), b.size(), SQLITE_TRANSIENT));
    }
    template <typename T> void bind(int i, const std::optional<T>& v) {
        if (v) bind(i, *v);
        else check(sqlite3_bind_null(stmt_, i));
    }
    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw PersistenceError(describe(db_, rc));
    }
    void run() {
        step();
        reset();
    }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    bool isNull(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
    std::string text(int c) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
        return p ? std::string(p, std::size_t(sqlite3_column_bytes(stmt_, c))) : std::string();
    }
    std::optional<std::string> optText(int c) const { return isNull(c) ? std::nullopt : std::optional(text(c)); }
    double real(int c) const { return sqlite3_column_double(stmt_, c); }
    std::optional<double> optReal(int c) const { return isNull(c) ? std::nullopt : std::optional(real(c)); }
    std::int64_t integer(int c) const { return sqlite3_column_int64(stmt_, c); }
    std::vector<std::uint8_t> blob(int c) const {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
        return p ? std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, c)) : std::vector<std::uint8_t>();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw PersistenceError(describe(db_, rc));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        sqlite3_free(message); // SQLite's own words; ours say it for a person
        std::string text = describe(db, rc);
        throw PersistenceError(text);
    }
}

std::int64_t pragmaInt(sqlite3* db, const char* sql) {
    Statement s(db, sql);
    return s.step() ? s.integer(0) : 0;
}

double seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point timePoint(double s);

// A message from the ten columns of a messages row that start at `first`: role, content, thinking,
// thinking seconds, created at, sort index, tokens per second, model, attachment name and text.
template <typename Row> ChatMessagePtr messageFromColumns(Row& s, int first) {
    auto m = std::make_shared<ChatMessage>(s.text(first), s.text(first + 1), s.integer(first + 5));
    m->thinking = s.optText(first + 2);
    m->thinkingSeconds = s.optReal(first + 3);
    m->createdAt = timePoint(s.real(first + 4));
    m->tokensPerSecond = s.optReal(first + 6);
    m->modelID = s.optText(first + 7);
    m->attachmentName = s.optText(first + 8);
    m->attachmentText = s.optText(first + 9);
    return m;
}

std::chrono::system_clock::time_point timePoint(double s) {
    // A stored date out of the clock's range (a damaged row) reads as the nearest end of it, and
    // one that is not a number as the epoch, rather than overflowing the clock's integer.
    // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
    constexpr double limit = 9e9;
    if (!std::isfinite(s)) s = std::isnan(s) ? 0 : (s > 0 ? limit : -limit);
    s = std::clamp(s, -limit, limit);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s)));
}

std::optional<pellucor::Uuid> parseUuid(const std::string& text) {
    pellucor::Uuid id;
    std::size_t n = 0;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : text) {
        if (c == '-') continue;
        int v = hex(c);
        if (v < 0 || n >= 16) return std::nullopt;
        if (high < 0) high = v;
        else {
            id.bytes[n++] = std::uint8_t(high * 16 + v);
            high = -1;
        }
    }
    if (n != 16 || high >= 0) return std::nullopt;
    return id;
}

// Each step brings the schema from the version before it to its own version.
const char* const migrations[] = {
    // 1: conversations, messages and their images, kept apart from the message rows.
    "CREATE TABLE conversations ("
    "  id TEXT PRIMARY KEY NOT NULL,"
    "  title TEXT NOT NULL,"
    "  created_at REAL NOT NULL,"
    "  updated_at REAL NOT NULL);"
    "CREATE TABLE messages ("
    "  id TEXT PRIMARY KEY NOT NULL,"
    "  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,"
    "  role TEXT NOT NULL,"
    "  content TEXT NOT NULL,"
    "  thinking TEXT,"
    "  thinking_seconds REAL,"
    "  created_at REAL NOT NULL,"
    "  sort_index INTEGER NOT NULL,"
    "  tokens_per_second REAL,"
    "  model_id TEXT,"
    "  attachment_name TEXT,"
    "  attachment_text TEXT,"
    "  has_image INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX messages_by_conversation ON messages(conversation_id);"
    "CREATE TABLE message_images ("
    "  message_id TEXT PRIMARY KEY NOT NULL REFERENCES messages(id) ON DELETE CASCADE,"
    "  data BLOB NOT NULL);",
    // 2: answers still being written (saved while they stream).
    "ALTER TABLE messages ADD COLUMN in_progress INTEGER NOT NULL DEFAULT 0;",
    // 3: answers the user stopped.
    "ALTER TABLE messages ADD COLUMN stopped INTEGER NOT NULL DEFAULT 0;",
};
constexpr int migrationCount = int(sizeof(migrations) / sizeof(migrations[0]));
static_assert(migrationCount == ObjectContext::schemaVersion);

} // namespace

ObjectContext::ObjectContext(sqlite3* db) : db_(db), images_(std::make_shared<ImageSource>(ImageSource{db})) {}

ObjectContext::~ObjectContext() {
    images_->db = nullptr;
    sqlite3_close_v2(db_);
}

MessageImage::Bytes ObjectContext::ImageSource::read(const std::string& messageID) const {
    if (!db) return {};
    try {
        Statement s(db, "SELECT data FROM message_images WHERE message_id = ?1");
        s.bind(1, messageID);
        if (s.step() && !s.isNull(0)) return s.blob(0);
    } catch (const PersistenceError& e) {
        // Shown as a picture that can't be shown; the rest of the history is unaffected.
        std::fprintf(stderr, "[brindle.persistence] the picture of message %s could not be read: %s\n",
                     messageID.c_str(), e.what());
    }
    return {};
}

namespace {

// Reads a file from start to end in large pieces, so that its pages are in memory before SQLite
// asks for them one by one: a check that walks every page of a history (its pictures' among them)
// then waits for no disk. Page by page from a cold cache, a 200 MB history took 1.2 to 1.4 s to
// check on this machine, against 0.04 s to read in order and 0.1 s to check after; on a disk that
// serves single pages slowly the difference is larger still. Nothing is reported: what cannot
// be read here SQLite reads (or fails to) itself.
void readInOrder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> piece(std::size_t(4) << 20);
    while (true) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fd);
}

} // namespace

std::unique_ptr<ObjectContext> ObjectContext::open(const std::filesystem::path& file) {
    const std::string where = file.string();
    std::error_code ec;
    if (auto parent = file.parent_path(); !parent.empty() && !std::filesystem::create_directories(parent, ec) && ec) {
        // A file where the history's folder (or one above it) should be: SQLite would say only
        // that the file can't be opened.
        for (auto at = parent; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
            std::error_code probe;
            const auto status = std::filesystem::status(at, probe);
            if (probe || !std::filesystem::exists(status)) continue;
            if (!std::filesystem::is_directory(status))
                throw PersistenceError("Couldn't open the chat history at " + where + ": " + at.string() +
                                       " is a file, not a folder. Move or rename that file, then open Brindle again.");
            break;
        }
    }
    if (std::error_code probe; std::filesystem::is_directory(file, probe))
        throw PersistenceError("Couldn't open the chat history at " + where +
                               ": it is a folder, not a file. Move or rename that folder, then open Brindle again.");
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(where.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string why = describe(db, rc);
        sqlite3_close_v2(db);
        throw PersistenceError("Couldn't open the chat history at " + where + ": " + why);
    }
    // A second window or instance may hold the write lock for a moment.
    sqlite3_busy_timeout(db, 2000);
    std::unique_ptr<ObjectContext> context(new ObjectContext(db));
    context->prepareSchema(where, true);
    return context;
}

std::unique_ptr<ObjectContext> ObjectContext::inMemory() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        throw PersistenceError("Couldn't create the in-memory chat history: " + std::string(sqlite3_errstr(rc)));
    }
    std::unique_ptr<ObjectContext> context(new ObjectContext(db));
    context->prepareSchema(":memory:", false);
    return context;
}

void ObjectContext::prepareSchema(const std::string& where, bool loadRows) {
    // Everything is read and checked before anything is written, so a file we refuse stays as it
    // was: an upgrade and the first read share one transaction, and the journal mode (which
    // rewrites the file's header) changes only once the history has been read.
    std::int64_t app = 0, version = 0, objects = 0;
    try {
        app = pragmaInt(db_, "PRAGMA application_id");
        version = pragmaInt(db_, "PRAGMA user_version");
        objects = pragmaInt(db_, "SELECT count(*) FROM sqlite_master");
    } catch (const PersistenceError& e) {
        // A sound file that cannot be reached (a read-only folder keeps a write-ahead history from
        // making its shared memory beside it) is not said to be damaged: that would have a person
        // throw away a good history.
        switch (sqlite3_extended_errcode(db_) & 0xff) {
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            throw PersistenceError("Couldn't open the chat history at " + where + ": " + e.what() +
                                   "; it was left untouched. Make its folder writable, then open Brindle again.");
        case SQLITE_BUSY:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_NOMEM:
            throw PersistenceError("Couldn't open the chat history at " + where + ": " + e.what() +
                                   "; it was left untouched.");
        default:
            throw PersistenceError("The chat history at " + where +
                                   " is damaged or is not a Brindle database (" + e.what() + "); it was left untouched.");
        }
    }
    const bool fresh = app == 0 && version == 0 && objects == 0;
    if (!fresh && app != applicationID)
        throw PersistenceError("The file at " + where +
                               " is not a Brindle chat history (another program's database); it was left untouched.");
    if (version > schemaVersion)
        throw PersistenceError("The chat history at " + where +
                               " was written by a newer version of Brindle; it was left untouched.");
    if (version < 0)
        throw PersistenceError("The chat history at " + where + " is damaged; it was left untouched.");
    if (!fresh) {
        std::string verdict;
        try {
            // The full check, not the quick one: an index that lost rows reads page by page
            // like a sound one, yet a key it no longer holds is no longer unique, and every save
            // would then add a second copy of the row it means to change.
            if (where != ":memory:")
                for (const char* suffix : {"", "-wal"}) readInOrder(where + suffix);
            Statement check(db_, "PRAGMA integrity_check(1)");
            if (check.step()) verdict = check.text(0);
        } catch (const PersistenceError& e) {
            verdict = e.what();
        }
        if (verdict != "ok") {
            // SQLite's own account goes to the log; a person reads that the file is damaged.
            std::fprintf(stderr, "[brindle.persistence] the check of %s found: %s\n", where.c_str(), verdict.c_str());
            throw PersistenceError("The chat history at " + where + " is damaged; it was left untouched.");
        }
    }
    try {
        exec(db_, "PRAGMA foreign_keys = ON");
    } catch (const PersistenceError& e) {
        throw PersistenceError("Couldn't prepare the chat history at " + where + ": " + e.what());
    }
    const bool upgrade = version < schemaVersion;
    if (upgrade) {
        try {
            exec(db_, "BEGIN IMMEDIATE");
        } catch (const PersistenceError& e) {
            throw PersistenceError("Couldn't prepare the chat history at " + where + ": " + e.what());
        }
    }
    try {
        if (upgrade) {
            try {
                for (int v = int(version); v < schemaVersion; ++v) exec(db_, migrations[v]);
                exec(db_, ("PRAGMA application_id = " + std::to_string(applicationID)).c_str());
                exec(db_, ("PRAGMA user_version = " + std::to_string(schemaVersion)).c_str());
            } catch (const PersistenceError& e) {
                throw PersistenceError("Couldn't prepare the chat history at " + where + ": " + e.what());
            }
        }
        if (loadRows) load();
        if (upgrade) exec(db_, "COMMIT");
    } catch (...) {
        if (upgrade) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        conversations_.clear();
        savedConversations_.clear();
        savedMessages_.clear();
        throw;
    }
    if (where != ":memory:") {
        try {
            exec(db_, "PRAGMA journal_mode = WAL");
        } catch (const PersistenceError& e) {
            throw PersistenceError("Couldn't prepare the chat history at " + where + ": " + e.what());
        }
    }
}

void ObjectContext::load() {
    try {
        std::map<pellucor::Uuid, ConversationPtr> byID;
        Statement cs(db_, "SELECT id, title, created_at, updated_at FROM conversations ORDER BY updated_at DESC");
        while (cs.step()) {
            auto id = parseUuid(cs.text(0));
            if (!id) continue; // a row we cannot address is left alone
            auto c = std::make_shared<Conversation>(cs.text(1));
            c->id = *id;
            c->createdAt = timePoint(cs.real(2));
            c->updatedAt = timePoint(cs.real(3));
            byID[c->id] = c;
            conversations_.push_back(c);
            savedConversations_[c->id] = row(*c);
        }
        Statement ms(db_,
                     "SELECT m.id, m.conversation_id, m.role, m.content, m.thinking, m.thinking_seconds, m.created_at,"
                     " m.sort_index, m.tokens_per_second, m.model_id, m.attachment_name, m.attachment_text,"
                     // Whether there is a picture, from the images' index alone: the bytes are read
                     // when the picture is first asked for.
                     " i.message_id IS NOT NULL, m.in_progress, m.stopped"
                     " FROM messages m LEFT JOIN message_images i ON i.message_id = m.id"
                     " ORDER BY m.sort_index, m.created_at");
        while (ms.step()) {
            auto id = parseUuid(ms.text(0));
            auto owner = parseUuid(ms.text(1));
            if (!id || !owner) continue;
            auto it = byID.find(*owner);
            if (it == byID.end()) continue;
            auto m = messageFromColumns(ms, 2);
            m->id = *id;
            if (ms.integer(12) != 0)
                m->imageData = MessageImage::stored([source = images_, key = ms.text(0)] { return source->read(key); });
            m->inProgress = ms.integer(13) != 0;
            m->stopped = ms.integer(14) != 0;
            m->conversation = it->second;
            it->second->messages.push_back(m);
            savedMessages_[m->id] = row(*m, *owner);
        }
    } catch (const PersistenceError& e) {
        throw PersistenceError(std::string("Couldn't read the chat history: ") + e.what());
    }
}

namespace {

// "file:" URI of a path, with every byte outside the unreserved set percent-encoded.
std::string fileURI(const std::filesystem::path& file) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : std::filesystem::absolute(file).string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
        else out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

// Runs a scan and keeps the rows it yields up to the first one SQLite can't read.
template <typename Row> void readWhileReadable(sqlite3* db, const std::string& sql, Row&& row) {
    try {
        Statement s(db, sql.c_str());
        while (s.step()) row(s);
    } catch (const PersistenceError&) {
    }
}

// Reads every row of a table that can still be read, in rowid order. `select` is
// "SELECT rowid, ... FROM <table>"; `row` takes each row read. A scan that meets a page it can't
// read goes on from the first rowid after it that reads, found by doubling steps past the
// failure and then halving back, so a damaged page costs the rows on it and no others.
template <typename Row> void salvageTable(sqlite3* db, const std::string& select, Row&& row) {
    std::optional<Statement> scan;
    try {
        scan.emplace(db, (select + " WHERE rowid >= ?1 ORDER BY rowid").c_str());
    } catch (const PersistenceError&) {
        return; // the table itself can't be found
    }
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    // Whether a row reads at `from` or after it (or nothing is left there).
    auto readable = [&](std::int64_t from) {
        scan->reset();
        scan->bind(1, from);
        try {
            scan->step();
            return true;
        } catch (const PersistenceError&) {
            return false;
        }
    };
    std::int64_t from = lowest;
    for (;;) {
        scan->reset();
        scan->bind(1, from);
        std::optional<std::int64_t> last;
        try {
            while (scan->step()) {
                last = scan->integer(0);
                row(*scan);
            }
            return;
        } catch (const PersistenceError&) {
        }
        if (last) {
            // Rowids only grow, even where a damaged page claims otherwise.
            const std::int64_t reached = std::max(*last, from);
            if (reached == highest) return;
            from = reached + 1;
            continue;
        }
        // Nothing reads at `from`: step past it until something does, then back to the first
        // rowid that does.
        std::int64_t unreadable = from, next = from;
        for (std::uint64_t step = 1;; step = step > (std::uint64_t(1) << 62) ? step : step * 2) {
            next = std::uint64_t(highest) - std::uint64_t(unreadable) < step ? highest
                                                                            : std::int64_t(std::uint64_t(unreadable) + step);
            if (readable(next)) break;
            if (next == highest) return;
            unreadable = next;
        }
        while (std::uint64_t(next) - std::uint64_t(unreadable) > 1) {
            const auto middle = std::int64_t(std::uint64_t(unreadable) + (std::uint64_t(next) - std::uint64_t(unreadable)) / 2);
            (readable(middle) ? next : unreadable) = middle;
        }
        from = next;
    }
}

// Reads the rows with these rowids one by one (those a scan may have stepped over).
template <typename Row> void readRowids(sqlite3* db, const std::string& select, const std::set<std::int64_t>& rowids, Row&& row) {
    if (rowids.empty()) return;
    try {
        Statement one(db, (select + " WHERE rowid = ?1").c_str());
        for (std::int64_t rowid : rowids) {
            one.reset();
            one.bind(1, rowid);
            try {
                if (one.step()) row(one);
            } catch (const PersistenceError&) {
            }
        }
    } catch (const PersistenceError&) {
    }
}

// The table rows a file's pages still hold, read from the pages themselves rather than through
// the tree above them: every table leaf page that is not on the free list, each cell with its
// rowid and record (overflow chains followed). This reaches the rows below a damaged interior
// page, which SQLite can no longer find. The file is not trusted: every offset is checked, and a
// page that doesn't parse is passed over.
class LeafCells {
public:
    struct Value {
        enum class Kind { null, integer, real, text, blob } kind = Kind::null;
        std::int64_t integer = 0;
        double real = 0;
        std::string bytes;
    };
    struct Cell {
        std::int64_t rowid = 0;
        std::vector<Value> values;
    };

    static std::vector<Cell> read(const std::filesystem::path& file) {
        LeafCells pages(file);
        std::vector<Cell> cells;
        if (!pages.usable_) return cells;
        const auto free = pages.freePages();
        for (std::uint32_t page = 1; page <= pages.pageCount_; ++page)
            if (!free.count(page)) pages.readLeaf(page, cells);
        return cells;
    }

private:
    explicit LeafCells(const std::filesystem::path& file) : in_(file, std::ios::binary) {
        std::string header(100, '\0');
        if (!in_.read(header.data(), 100) || header.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0) return;
        const auto* h = reinterpret_cast<const unsigned char*>(header.data());
        pageSize_ = std::uint32_t(h[16]) << 8 | h[17];
        if (pageSize_ == 1) pageSize_ = 65536;
        if (pageSize_ < 512 || (pageSize_ & (pageSize_ - 1))) return;
        usableSize_ = pageSize_ - h[20];
        if (usableSize_ < 480) return;
        firstTrunk_ = be32(h + 32);
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec) return;
        pageCount_ = std::uint32_t(std::min<std::uintmax_t>(size / pageSize_, 0xFFFFFFFFu));
        usable_ = true;
    }

    static std::uint32_t be32(const unsigned char* p) {
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    }

    bool page(std::uint32_t number, std::string& into) {
        if (number < 1 || number > pageCount_) return false;
        into.resize(pageSize_);
        in_.clear();
        in_.seekg(std::streamoff(number - 1) * pageSize_);
        return bool(in_.read(into.data(), pageSize_));
    }

    // The free list's trunk and leaf pages (stale rows live there).
    std::set<std::uint32_t> freePages() {
        std::set<std::uint32_t> free;
        std::string trunk;
        for (std::uint32_t at = firstTrunk_; at && free.insert(at).second && page(at, trunk);) {
            const auto* t = reinterpret_cast<const unsigned char*>(trunk.data());
            const std::uint32_t count = std::min<std::uint32_t>(be32(t + 4), (usableSize_ - 8) / 4);
            for (std::uint32_t i = 0; i < count; ++i) free.insert(be32(t + 8 + 4 * i));
            at = be32(t);
        }
        return free;
    }

    // A varint at `at` below `end`; false when it runs past it.
    static bool varint(const unsigned char* data, std::size_t end, std::size_t& at, std::uint64_t& value) {
        value = 0;
        for (int i = 0; i < 9; ++i) {
            if (at >= end) return false;
            const unsigned char byte = data[at++];
            if (i == 8) {
                value = value << 8 | byte;
                return true;
            }
            value = value << 7 | (byte & 0x7F);
            if (!(byte & 0x80)) return true;
        }
        return true;
    }

    void readLeaf(std::uint32_t number, std::vector<Cell>& cells) {
        std::string bytes;
        if (!page(number, bytes)) return;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t start = number == 1 ? 100 : 0;
        if (data[start] != 0x0D) return; // a table leaf
        const std::size_t count = std::size_t(data[start + 3]) << 8 | data[start + 4];
        if (start + 8 + 2 * count > usableSize_) return;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t at = std::size_t(data[start + 8 + 2 * i]) << 8 | data[start + 9 + 2 * i];
            std::uint64_t size = 0, rowid = 0;
            if (at < start + 8 || !varint(data, usableSize_, at, size) || !varint(data, usableSize_, at, rowid)) continue;
            std::string payload;
            if (!readPayload(data, at, size, payload)) continue;
            Cell cell;
            cell.rowid = std::int64_t(rowid);
            if (decodeRecord(payload, cell.values)) cells.push_back(std::move(cell));
        }
    }

    bool readPayload(const unsigned char* data, std::size_t at, std::uint64_t size, std::string& payload) {
        const std::uint64_t most = std::uint64_t(usableSize_ - 4) * pageCount_;
        if (size > most) return false;
        const std::uint64_t maxLocal = usableSize_ - 35;
        const std::uint64_t minLocal = (std::uint64_t(usableSize_ - 12) * 32 / 255) - 23;
        std::uint64_t local = size;
        if (size > maxLocal) {
            const std::uint64_t k = minLocal + (size - minLocal) % (usableSize_ - 4);
            local = k <= maxLocal ? k : minLocal;
        }
        if (at + local + (local < size ? 4 : 0) > usableSize_) return false;
        payload.assign(reinterpret_cast<const char*>(data + at), std::size_t(local));
        if (local == size) return true;
        std::uint32_t next = be32(data + at + local);
        std::set<std::uint32_t> seen;
        std::string overflow;
        while (payload.size() < size) {
            if (!next || !seen.insert(next).second || !page(next, overflow)) return false;
            const auto* o = reinterpret_cast<const unsigned char*>(overflow.data());
            const std::size_t take = std::size_t(std::min<std::uint64_t>(size - payload.size(), usableSize_ - 4));
            payload.append(overflow.data() + 4, take);
            next = be32(o);
        }
        return true;
    }

    static bool decodeRecord(const std::string& payload, std::vector<Value>& values) {
        const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
        std::size_t at = 0;
        std::uint64_t headerSize = 0;
        if (!varint(data, payload.size(), at, headerSize) || headerSize > payload.size() || headerSize < at) return false;
        std::size_t body = std::size_t(headerSize);
        while (at < headerSize) {
            std::uint64_t type = 0;
            if (!varint(data, std::size_t(headerSize), at, type)) return false;
            Value v;
            static constexpr int intBytes[] = {0, 1, 2, 3, 4, 6, 8};
            if (type >= 1 && type <= 6) {
                const int n = intBytes[type];
                if (body + std::size_t(n) > payload.size()) return false;
                std::int64_t x = (data[body] & 0x80) ? -1 : 0;
                for (int i = 0; i < n; ++i) x = std::int64_t(std::uint64_t(x) << 8 | data[body + std::size_t(i)]);
                body += std::size_t(n);
                v.kind = Value::Kind::integer;
                v.integer = x;
            } else if (type == 7) {
                if (body + 8 > payload.size()) return false;
                std::uint64_t bits = 0;
                for (int i = 0; i < 8; ++i) bits = bits << 8 | data[body + std::size_t(i)];
                std::memcpy(&v.real, &bits, 8);
                body += 8;
                v.kind = Value::Kind::real;
            } else if (type == 8 || type == 9) {
                v.kind = Value::Kind::integer;
                v.integer = type == 9;
            } else if (type >= 12) {
                const std::uint64_t n = (type - 12) / 2;
                if (n > payload.size() - body) return false;
                v.kind = type % 2 ? Value::Kind::text : Value::Kind::blob;
                v.bytes.assign(payload, body, std::size_t(n));
                body += std::size_t(n);
            } else if (type != 0) {
                return false; // 10 and 11 are not used
            }
            values.push_back(std::move(v));
        }
        return true;
    }

    std::ifstream in_;
    bool usable_ = false;
    std::uint32_t pageSize_ = 0, usableSize_ = 0, pageCount_ = 0, firstTrunk_ = 0;
};

// A cell read off a page, with the column readers of a statement over "SELECT rowid, <the table's
// columns in order>".
class CellRow {
public:
    explicit CellRow(const LeafCells::Cell& cell) : cell_(cell) {}
    bool isNull(int c) const {
        const auto* v = at(c);
        return c != 0 && (!v || v->kind == LeafCells::Value::Kind::null);
    }
    std::int64_t integer(int c) const {
        if (c == 0) return cell_.rowid;
        const auto* v = at(c);
        if (!v) return 0;
        return v->kind == LeafCells::Value::Kind::real ? std::int64_t(std::clamp(v->real, -9e18, 9e18)) : v->integer;
    }
    double real(int c) const {
        const auto* v = at(c);
        if (!v) return 0;
        return v->kind == LeafCells::Value::Kind::real ? v->real : double(v->integer);
    }
    std::string text(int c) const {
        const auto* v = at(c);
        return v ? v->bytes : std::string();
    }
    std::optional<std::string> optText(int c) const { return isNull(c) ? std::nullopt : std::optional(text(c)); }
    std::optional<double> optReal(int c) const { return isNull(c) ? std::nullopt : std::optional(real(c)); }
    std::vector<std::uint8_t> blob(int c) const {
        const auto* v = at(c);
        return v ? std::vector<std::uint8_t>(v->bytes.begin(), v->bytes.end()) : std::vector<std::uint8_t>();
    }
    std::size_t columns() const { return cell_.values.size(); }

private:
    const LeafCells::Value* at(int c) const {
        return c >= 1 && std::size_t(c) <= cell_.values.size() ? &cell_.values[std::size_t(c) - 1] : nullptr;
    }
    const LeafCells::Cell& cell_;
};

} // namespace

namespace {

// A copy of a history cut short (a disk that filled while it was copied, a download stopped part
// way): its schema names pages past the end, and SQLite refuses the whole file for that. Read
// into memory with the missing pages as zeros, every page that is there reads as before and the
// ones that are not read as damaged. A row whose overflow ran onto a missing page gets bytes of
// `missingByte` there, which no text we store holds (it never appears in UTF-8). Nothing when the
// file is whole or not a database we can pad within `largest` bytes.
constexpr unsigned char missingByte = 0xFF;

sqlite3* openCutShort(const std::filesystem::path& file, std::uint64_t largest) {
    std::ifstream in(file, std::ios::binary);
    unsigned char h[100];
    if (!in.read(reinterpret_cast<char*>(h), sizeof h) || std::memcmp(h, "SQLite format 3", 16) != 0) return nullptr;
    std::uint64_t pageSize = std::uint64_t(h[16]) << 8 | h[17];
    if (pageSize == 1) pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1))) return nullptr;
    const std::uint64_t pages = std::uint64_t(h[28]) << 24 | std::uint64_t(h[29]) << 16 | std::uint64_t(h[30]) << 8 | h[31];
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(file, ec);
    const std::uint64_t whole = pages * pageSize;
    if (ec || size >= whole || whole > largest) return nullptr;
    auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(whole));
    if (!bytes) return nullptr;
    std::memset(bytes, missingByte, whole);
    in.clear();
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes), std::streamsize(size));
    bytes[18] = bytes[19] = 1; // a copy in memory has no write-ahead log to read
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_deserialize(db, "main", bytes, sqlite3_int64(whole), sqlite3_int64(whole),
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
        sqlite3_close_v2(db); // frees the bytes when they were handed over
        return nullptr;
    }
    return db;
}

} // namespace

ObjectContext::Recovery ObjectContext::recoverFrom(const std::filesystem::path& file) {
    // A history cut short is read padded in memory up to this size; a larger claim is passed over.
    constexpr std::uint64_t largestPadded = std::uint64_t(1) << 30;
    sqlite3* raw = openCutShort(file, largestPadded);
    const bool padded = raw != nullptr;
    // In a padded copy, a row holding the missing pages' bytes ran onto them: it is lost, not
    // read as it was. A picture ends in them when its last page is missing, or holds a page of them.
    const std::string missingPage(256, char(missingByte));
    auto ranOntoMissing = [&](const std::optional<std::string>& text) {
        return padded && text && text->find(char(missingByte)) != std::string::npos;
    };
    auto pictureRanOntoMissing = [&](const std::vector<std::uint8_t>& bytes) {
        return padded && !bytes.empty() &&
               (bytes.back() == missingByte ||
                std::search(bytes.begin(), bytes.end(), missingPage.begin(), missingPage.end()) != bytes.end());
    };
    const auto uri = fileURI(file) + "?immutable=1";
    if (!raw &&
        sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(raw);
        return {};
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    std::int64_t version = 0;
    try {
        if (pragmaInt(db.get(), "PRAGMA application_id") != applicationID) return {};
        version = pragmaInt(db.get(), "PRAGMA user_version");
    } catch (const PersistenceError&) {
        return {};
    }
    if (version < 1 || version > schemaVersion) return {};

    // What the indexes list (they sit on pages of their own): every conversation and message the
    // file held, by rowid, with each message's conversation.
    std::map<std::int64_t, pellucor::Uuid> listedConversations, listedMessages;
    auto listed = [](std::map<std::int64_t, pellucor::Uuid>& into) {
        return [&into](Statement& s) {
            if (auto id = parseUuid(s.text(1))) into.emplace(s.integer(0), *id);
        };
    };
    const std::string conversationIndex = "SELECT rowid, id FROM conversations INDEXED BY sqlite_autoindex_conversations_1";
    readWhileReadable(db.get(), conversationIndex, listed(listedConversations));
    readWhileReadable(db.get(), conversationIndex + " ORDER BY id DESC", listed(listedConversations));
    const std::string messageIndex = "SELECT rowid, conversation_id FROM messages INDEXED BY messages_by_conversation";
    readWhileReadable(db.get(), messageIndex, listed(listedMessages));
    readWhileReadable(db.get(), messageIndex + " ORDER BY conversation_id DESC", listed(listedMessages));
    // The rows the indexes list that no scan brought back.
    auto unread = [](const std::map<std::int64_t, pellucor::Uuid>& listing, const std::set<std::int64_t>& read) {
        std::set<std::int64_t> out;
        for (const auto& [rowid, id] : listing)
            if (!read.count(rowid)) out.insert(rowid);
        return out;
    };

    struct Found {
        ConversationPtr conversation;
        bool hasRow = false;
    };
    std::map<pellucor::Uuid, Found> found;
    std::set<std::int64_t> read;
    auto conversationRow = [&](auto& s) {
        if (read.count(s.integer(0)) || ranOntoMissing(s.optText(2))) return;
        read.insert(s.integer(0));
        auto id = parseUuid(s.text(1));
        if (!id || s.isNull(2)) return;
        auto c = std::make_shared<Conversation>(s.text(2));
        c->id = *id;
        c->createdAt = timePoint(s.real(3));
        c->updatedAt = timePoint(s.real(4));
        found[*id] = {c, true};
    };
    // Rows the indexes list that SQLite can't reach any more are looked for on the pages
    // themselves (read once, when first wanted), each taken only as the index lists it.
    std::optional<std::vector<LeafCells::Cell>> cells;
    auto fromPages = [&](const std::map<std::int64_t, pellucor::Uuid>& listing, const std::set<std::int64_t>& missing,
                         std::size_t columns, int listedColumn, auto&& row) {
        if (missing.empty()) return;
        if (!cells) cells = LeafCells::read(file);
        for (const auto& cell : *cells) {
            CellRow r(cell);
            if (!missing.count(cell.rowid) || r.columns() < columns || r.columns() > columns + 3) continue;
            if (parseUuid(r.text(listedColumn)) == listing.at(cell.rowid)) row(r);
        }
    };
    const std::string conversations = "SELECT rowid, id, title, created_at, updated_at FROM conversations";
    salvageTable(db.get(), conversations, conversationRow);
    readRowids(db.get(), conversations, unread(listedConversations, read), conversationRow);
    fromPages(listedConversations, unread(listedConversations, read), 4, 1, conversationRow);

    read.clear();
    std::map<pellucor::Uuid, ChatMessagePtr> messages;
    std::map<pellucor::Uuid, pellucor::Uuid> owners;
    auto messageRow = [&](auto& s) {
        if (read.count(s.integer(0))) return;
        for (int c : {3, 4, 5, 10, 11, 12})
            if (ranOntoMissing(s.optText(c))) return;
        read.insert(s.integer(0));
        auto id = parseUuid(s.text(1));
        auto owner = parseUuid(s.text(2));
        if (!id || !owner || s.isNull(3) || s.isNull(4)) return;
        auto m = messageFromColumns(s, 3);
        m->id = *id;
        m->inProgress = false; // whatever was being written then is finished now
        messages[*id] = m;
        owners[*id] = *owner;
    };
    const std::string columns = "SELECT rowid, id, conversation_id, role, content, thinking, thinking_seconds, created_at,"
                                " sort_index, tokens_per_second, model_id, attachment_name, attachment_text FROM messages";
    salvageTable(db.get(), columns, messageRow);
    const auto lostMessageRows = [&] {
        readRowids(db.get(), columns, unread(listedMessages, read), messageRow);
        fromPages(listedMessages, unread(listedMessages, read), 13, 2, messageRow);
        return unread(listedMessages, read);
    }();
    auto imageRow = [&](auto& s) {
        auto id = parseUuid(s.text(1));
        if (!id) return;
        if (auto it = messages.find(*id); it != messages.end() && !s.isNull(2))
            if (auto bytes = s.blob(2); !pictureRanOntoMissing(bytes)) it->second->imageData = std::move(bytes);
    };
    salvageTable(db.get(), "SELECT rowid, message_id, data FROM message_images", imageRow);

    // Messages of a conversation whose row is lost keep its id under a title of their own.
    for (const auto& [id, owner] : owners) {
        auto& f = found[owner];
        if (!f.conversation) {
            f.conversation = std::make_shared<Conversation>("Recovered Chat");
            f.conversation->id = owner;
            f.conversation->createdAt = f.conversation->updatedAt = messages[id]->createdAt;
        }
        if (!f.hasRow) {
            f.conversation->createdAt = std::min(f.conversation->createdAt, messages[id]->createdAt);
            f.conversation->updatedAt = std::max(f.conversation->updatedAt, messages[id]->createdAt);
        }
        messages[id]->conversation = f.conversation;
        f.conversation->messages.push_back(messages[id]);
    }
    Recovery recovery;
    std::vector<ConversationPtr> added;
    for (auto& [id, f] : found)
        if (!conversation(id)) {
            added.push_back(f.conversation);
            recovery.messages += f.conversation->messages.size();
        }
    // What is lost counts only for conversations this history does not have already.
    for (std::int64_t rowid : lostMessageRows)
        if (!conversation(listedMessages.at(rowid))) ++recovery.lostMessages;
    std::set<pellucor::Uuid> listedIDs;
    for (const auto& [rowid, id] : listedConversations) listedIDs.insert(id);
    for (const auto& [rowid, id] : listedMessages) listedIDs.insert(id);
    for (const auto& id : listedIDs)
        if (!found.count(id) && !conversation(id)) ++recovery.lostConversations;
    std::stable_sort(added.begin(), added.end(),
                     [](const ConversationPtr& a, const ConversationPtr& b) { return a->updatedAt > b->updatedAt; });
    for (auto& c : added) conversations_.push_back(c);
    recovery.conversations = added.size();
    return recovery;
}

ConversationPtr ObjectContext::conversation(const pellucor::Uuid& id) const {
    for (auto& c : conversations_)
        if (c->id == id) return c;
    return nullptr;
}

void ObjectContext::insert(const ConversationPtr& conversation) {
    if (std::find(conversations_.begin(), conversations_.end(), conversation) != conversations_.end()) return;
    conversations_.push_back(conversation);
}

void ObjectContext::insert(const ChatMessagePtr& message, const ConversationPtr& conversation) {
    message->conversation = conversation;
    auto& list = conversation->messages;
    if (std::find(list.begin(), list.end(), message) == list.end()) list.push_back(message);
    // Put back before its removal was saved: its row stays (the save compares it as it stands).
    deletedMessages_.erase(std::remove(deletedMessages_.begin(), deletedMessages_.end(), message->id),
                           deletedMessages_.end());
}

void ObjectContext::remove(const ConversationPtr& given) {
    // A copy: `given` may be an element of the list it is erased from.
    const ConversationPtr conversation = given;
    auto it = std::find(conversations_.begin(), conversations_.end(), conversation);
    if (it == conversations_.end()) return;
    conversations_.erase(it);
    if (savedConversations_.count(conversation->id)) deletedConversations_.push_back(conversation->id);
    for (auto& m : conversation->messages) savedMessages_.erase(m->id); // the cascade removes the rows
    conversation->messages.clear();
}

void ObjectContext::remove(const ChatMessagePtr& given) {
    const ChatMessagePtr message = given; // as above: it may be an element of its owner's list
    auto owner = message->conversation.lock();
    if (!owner) return;
    auto& list = owner->messages;
    list.erase(std::remove(list.begin(), list.end(), message), list.end());
    message->conversation.reset();
    if (savedMessages_.count(message->id)) deletedMessages_.push_back(message->id);
}

ObjectContext::ConversationRow ObjectContext::row(const Conversation& c) {
    return {c.title, seconds(c.createdAt), seconds(c.updatedAt)};
}

ObjectContext::MessageRow ObjectContext::row(const ChatMessage& m, const pellucor::Uuid& conversationID) {
    return {conversationID, m.role, m.content, m.thinking, m.thinkingSeconds, seconds(m.createdAt), m.sortIndex,
            m.tokensPerSecond, m.modelID, m.attachmentName, m.attachmentText, m.imageData.has_value(), m.inProgress, m.stopped};
}

bool ObjectContext::same(const ConversationRow& saved, const Conversation& c) {
    return saved.title == c.title && saved.createdAt == seconds(c.createdAt) && saved.updatedAt == seconds(c.updatedAt);
}

bool ObjectContext::same(const MessageRow& saved, const ChatMessage& m, const pellucor::Uuid& conversationID) {
    return saved.conversationID == conversationID && saved.sortIndex == m.sortIndex &&
           saved.content.size() == m.content.size() && saved.content == m.content && saved.role == m.role &&
           saved.thinking == m.thinking && saved.thinkingSeconds == m.thinkingSeconds &&
           saved.createdAt == seconds(m.createdAt) && saved.tokensPerSecond == m.tokensPerSecond &&
           saved.modelID == m.modelID && saved.attachmentName == m.attachmentName &&
           saved.attachmentText == m.attachmentText && saved.hasImage == m.imageData.has_value() &&
           saved.inProgress == m.inProgress && saved.stopped == m.stopped;
}

bool ObjectContext::hasChanges() const {
    if (!deletedConversations_.empty() || !deletedMessages_.empty()) return true;
    for (auto& c : conversations_) {
        auto it = savedConversations_.find(c->id);
        if (it == savedConversations_.end() || !same(it->second, *c)) return true;
        for (auto& m : c->messages) {
            auto mt = savedMessages_.find(m->id);
            if (mt == savedMessages_.end() || !same(mt->second, *m, c->id)) return true;
        }
    }
    return false;
}

void ObjectContext::save() {
    // Rows written by this save; they become the saved state only once the transaction commits.
    std::vector<std::pair<pellucor::Uuid, ConversationRow>> conversationRows;
    std::vector<std::pair<pellucor::Uuid, MessageRow>> messageRows;
    try {
        exec(db_, "BEGIN IMMEDIATE");
        try {
            Statement delC(db_, "DELETE FROM conversations WHERE id = ?1");
            for (auto& id : deletedConversations_) {
                delC.bind(1, id.string());
                delC.run();
            }
            Statement delM(db_, "DELETE FROM messages WHERE id = ?1");
            for (auto& id : deletedMessages_) {
                delM.bind(1, id.string());
                delM.run();
            }
            Statement upC(db_, "INSERT INTO conversations (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4)"
                               " ON CONFLICT(id) DO UPDATE SET title = ?2, created_at = ?3, updated_at = ?4");
            Statement upM(db_,
                          "INSERT INTO messages (id, conversation_id, role, content, thinking, thinking_seconds,"
                          " created_at, sort_index, tokens_per_second, model_id, attachment_name, attachment_text,"
                          " has_image, in_progress, stopped) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11,"
                          " ?12, ?13, ?14, ?15)"
                          " ON CONFLICT(id) DO UPDATE SET conversation_id = ?2, role = ?3, content = ?4,"
                          " thinking = ?5, thinking_seconds = ?6, created_at = ?7, sort_index = ?8,"
                          " tokens_per_second = ?9, model_id = ?10, attachment_name = ?11,"
                          " attachment_text = ?12, has_image = ?13, in_progress = ?14, stopped = ?15");
            Statement upI(db_, "INSERT OR REPLACE INTO message_images (message_id, data) VALUES (?1, ?2)");
            Statement delI(db_, "DELETE FROM message_images WHERE message_id = ?1");
            for (auto& c : conversations_) {
                auto it = savedConversations_.find(c->id);
                if (it == savedConversations_.end() || !same(it->second, *c)) {
                    auto cr = row(*c);
                    upC.bind(1, c->id.string());
                    upC.bind(2, cr.title);
                    upC.bind(3, cr.createdAt);
                    upC.bind(4, cr.updatedAt);
                    upC.run();
                    conversationRows.emplace_back(c->id, std::move(cr));
                }
                for (auto& m : c->messages) {
                    auto mt = savedMessages_.find(m->id);
                    const bool isNew = mt == savedMessages_.end();
                    if (isNew || !same(mt->second, *m, c->id)) {
                        auto mr = row(*m, c->id);
                        upM.bind(1, m->id.string());
                        upM.bind(2, c->id.string());
                        upM.bind(3, mr.role);
                        upM.bind(4, mr.content);
                        upM.bind(5, mr.thinking);
                        upM.bind(6, mr.thinkingSeconds);
                        upM.bind(7, mr.createdAt);
                        upM.bind(8, mr.sortIndex);
                        upM.bind(9, mr.tokensPerSecond);
                        upM.bind(10, mr.modelID);
                        upM.bind(11, mr.attachmentName);
                        upM.bind(12, mr.attachmentText);
                        upM.bind(13, std::int64_t(mr.hasImage ? 1 : 0));
                        upM.bind(14, std::int64_t(mr.inProgress ? 1 : 0));
                        upM.bind(15, std::int64_t(mr.stopped ? 1 : 0));
                        upM.run();
                        // Image bytes are written when the message is new or its image changed.
                        if (m->imageData && (isNew || !mt->second.hasImage)) {
                            upI.bind(1, m->id.string());
                            upI.bind(2, *m->imageData);
                            upI.run();
                        } else if (!m->imageData && !isNew && mt->second.hasImage) {
                            delI.bind(1, m->id.string());
                            delI.run();
                        }
                        messageRows.emplace_back(m->id, std::move(mr));
                    }
                }
            }
            exec(db_, "COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const PersistenceError& e) {
        throw PersistenceError(e.what());
    }
    for (auto& id : deletedConversations_) savedConversations_.erase(id);
    for (auto& id : deletedMessages_) savedMessages_.erase(id);
    for (auto& [id, r] : conversationRows) savedConversations_[id] = std::move(r);
    for (auto& [id, r] : messageRows) savedMessages_[id] = std::move(r);
    deletedConversations_.clear();
    deletedMessages_.clear();
}

} // namespace brindle
