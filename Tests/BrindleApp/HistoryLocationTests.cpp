#include "App/HistoryLocation.h"
#include "App/Shell/BrindleApp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

using brindle::HistoryLocation;
namespace fs = std::filesystem;
using Outcome = HistoryLocation::Move::Outcome;

namespace {

fs::path scratch(const std::string& name) {
    auto dir = fs::path(BRINDLE_BINARY_DIR) / "test-scratch" / "history-location" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files an earlier version leaves: the database, its journal and shared memory, and the
// continuation of a history it could not use.
const std::map<std::string, std::string> legacyFiles{{"history.sqlite", "database"},
                                                     {"history.sqlite-wal", "journal"},
                                                     {"history.sqlite-shm", "shared"},
                                                     {"history.continued.sqlite", "continued"}};

void writeLegacy(const fs::path& folder) {
    for (const auto& [name, text] : legacyFiles) write(folder / name, text);
}

} // namespace

TEST(HistoryLocation, FollowsTheDataHomeOfTheBaseDirectoryRules) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* file;
        const char* legacy;
    };
    const Case cases[] = {
        {nullptr, "/home/ana", "/home/ana/.local/share/brindle/history.sqlite", "/home/ana/.local/share/Brindle/Brindle"},
        {"/data/ana", "/home/ana", "/data/ana/brindle/history.sqlite", "/data/ana/Brindle/Brindle"},
        {"", "/home/ana", "/home/ana/.local/share/brindle/history.sqlite", "/home/ana/.local/share/Brindle/Brindle"},
        {"relative/data", "/home/ana", "/home/ana/.local/share/brindle/history.sqlite", "/home/ana/.local/share/Brindle/Brindle"},
    };
    for (const Case& c : cases) {
        auto env = [&](const char* name) -> const char* {
            if (std::string(name) == "XDG_DATA_HOME") return c.xdg;
            if (std::string(name) == "HOME") return c.home;
            return nullptr;
        };
        EXPECT_EQ(HistoryLocation::file(env), fs::path(c.file)) << (c.xdg ? c.xdg : "(unset)");
        EXPECT_EQ(HistoryLocation::legacyFolder(env), fs::path(c.legacy)) << (c.xdg ? c.xdg : "(unset)");
    }
}

// The app opens its history there (the name once, in lower case).
TEST(HistoryLocation, TheAppsHistoryIsInTheDataHomesBrindleFolder) {
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::string saved = previous ? previous : "";
    setenv("XDG_DATA_HOME", "/srv/data-home", 1);
    EXPECT_EQ(brindle::BrindleApp::defaultHistoryFile(), fs::path("/srv/data-home/brindle/history.sqlite"));
    if (previous) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

TEST(HistoryLocation, AnOlderHistoryMovesOnceWithItsCompanionFiles) {
    const auto root = scratch("moves");
    const auto legacy = root / "Brindle" / "Brindle", current = root / "brindle";
    writeLegacy(legacy);
    write(root / "Brindle" / "Brindle" / "fonts" / "Inter.ttf", "font"); // not the history's: stays

    const auto move = HistoryLocation::moveLegacy(legacy, current);
    EXPECT_EQ(move.outcome, Outcome::moved);
    EXPECT_EQ(move.history, current / "history.sqlite");
    for (const auto& [name, text] : legacyFiles) {
        EXPECT_EQ(read(current / name), text) << name;
        EXPECT_FALSE(fs::exists(legacy / name)) << name;
    }
    EXPECT_EQ(read(legacy / "fonts" / "Inter.ttf"), "font");

    // Once: the next start finds nothing to move and opens the moved history.
    const auto again = HistoryLocation::moveLegacy(legacy, current);
    EXPECT_EQ(again.outcome, Outcome::nothingToMove);
    EXPECT_EQ(again.history, current / "history.sqlite");

    // An old folder that held only the history goes with it.
    const auto bare = scratch("moves-bare");
    writeLegacy(bare / "Brindle" / "Brindle");
    EXPECT_EQ(HistoryLocation::moveLegacy(bare / "Brindle" / "Brindle", bare / "brindle").outcome, Outcome::moved);
    EXPECT_FALSE(fs::exists(bare / "Brindle"));
}

// Nothing is lost or overwritten: with a history in both folders, or a new folder that cannot be
// made or already holds one of the files, both stay as they were; a failed move keeps the old
// history in use and says so.
TEST(HistoryLocation, AMoveThatCannotBeMadeSafelyLeavesBothHistoriesAsTheyWere) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& current);
        Outcome outcome;
        bool oldInUse;
        const char* said;
    };
    const Case cases[] = {
        {"both", [](const fs::path& c) { write(c / "history.sqlite", "newer"); }, Outcome::bothExist, false,
         "An older chat history was left in"},
        {"blocked", [](const fs::path& c) { write(c, "a file where the folder should be"); }, Outcome::failed, true,
         "It is still used from"},
        {"companion", [](const fs::path& c) { write(c / "history.sqlite-wal", "stray journal"); }, Outcome::failed, true,
         "history.sqlite-wal is already there"},
    };
    for (const Case& c : cases) {
        const auto root = scratch(c.name);
        const auto legacy = root / "Brindle" / "Brindle", current = root / "brindle";
        writeLegacy(legacy);
        c.prepare(current);
        const auto before = fs::is_directory(current) ? fs::directory_iterator(current) : fs::directory_iterator();
        std::map<std::string, std::string> kept;
        for (const auto& e : before) kept[e.path().filename().string()] = read(e.path());

        const auto move = HistoryLocation::moveLegacy(legacy, current);
        EXPECT_EQ(move.outcome, c.outcome) << c.name;
        EXPECT_EQ(move.history, c.oldInUse ? legacy / "history.sqlite" : current / "history.sqlite") << c.name;
        EXPECT_NE(move.message.find(c.said), std::string::npos) << c.name << ": " << move.message;
        for (const auto& [name, text] : legacyFiles) EXPECT_EQ(read(legacy / name), text) << c.name << " " << name;
        if (fs::is_directory(current)) {
            std::map<std::string, std::string> after;
            for (const auto& e : fs::directory_iterator(current)) after[e.path().filename().string()] = read(e.path());
            EXPECT_EQ(after, kept) << c.name;
        } else {
            EXPECT_EQ(read(current), "a file where the folder should be") << c.name;
        }
    }
}

// Folders on two file systems (a data home on another disk than a symlinked old folder): the
// files are copied into place and only then removed.
TEST(HistoryLocation, AMoveAcrossFileSystemsCopiesBeforeItRemoves) {
    const auto root = scratch("across");
    const fs::path other = "/dev/shm/brindle-history-location-test";
    struct stat a {}, b {};
    if (stat(root.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than the build folder";
    fs::remove_all(other);
    const auto legacy = other / "Brindle" / "Brindle", current = root / "brindle";
    writeLegacy(legacy);
    const auto move = HistoryLocation::moveLegacy(legacy, current);
    EXPECT_EQ(move.outcome, Outcome::moved);
    for (const auto& [name, text] : legacyFiles) {
        EXPECT_EQ(read(current / name), text) << name;
        EXPECT_FALSE(fs::exists(legacy / name)) << name;
        EXPECT_FALSE(fs::exists(current / (name + ".moving"))) << name;
    }
    fs::remove_all(other);
}

// A damaged history already recovered keeps its mark across the move (it is not recovered again,
// which would bring back conversations deleted since); other marks are left as they are.
TEST(HistoryLocation, TheRecoveredMarkOfAMovedHistoryFollowsIt) {
    const fs::path legacy = "/home/ana/.local/share/Brindle/Brindle", current = "/home/ana/.local/share/brindle";
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ana/.local/share/Brindle/Brindle/history.sqlite|4096|17", "/home/ana/.local/share/brindle/history.sqlite|4096|17"},
        {"/home/ana/.local/share/Brindle/Brindle/history.continued.sqlite|8|9",
         "/home/ana/.local/share/brindle/history.continued.sqlite|8|9"},
        {"/srv/elsewhere/history.sqlite|4096|17", "/srv/elsewhere/history.sqlite|4096|17"},
        {"/home/ana/.local/share/Brindle/Brindle/fonts/history.sqlite|1|2", "/home/ana/.local/share/Brindle/Brindle/fonts/history.sqlite|1|2"},
        {"", ""},
    };
    for (const auto& [mark, moved] : cases) EXPECT_EQ(HistoryLocation::movedMark(mark, legacy, current), moved) << mark;
}
