/*
 * Works out where the chat history lives and moves it from the older folder to the current one.
 * `moveLegacy` checks for conflicts first, then renames the files, and turns to copying when the
 * folders are on different file systems. Its result names the database path to use next, with a
 * message when the old history stayed behind. `movedMark` adapts stored references to the new
 * folder.
 */
#include "App/HistoryLocation.h"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace brindle {

namespace fs = std::filesystem;

fs::path HistoryLocation::dataHome(const Getenv& getenv) {
    // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules ask.
    if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    const char* home = getenv("HOME");
    // With HOME unset or empty the path becomes relative to the working directory:
    // "./.local/share".
    return fs::path(home && home[0] ? home : ".") / ".local" / "share";
}

fs::path HistoryLocation::folder(const Getenv& getenv) { return dataHome(getenv) / "brindle"; }

fs::path HistoryLocation::legacyFolder(const Getenv& getenv) { return dataHome(getenv) / "Brindle" / "Brindle"; }

namespace {

// The history files in `folder`: names starting with "history" (the database, "-wal", "-shm",
// "history.continued.sqlite" and its own companions).
std::vector<fs::path> historyFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A folder that cannot be opened yields the end iterator, and so an empty list.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.rfind("history", 0) == 0 && it->is_regular_file(ec)) files.push_back(it->path());
    }
    return files;
}

// The system's reason in the middle of a sentence: "Not a directory" as "not a directory".
std::string describe(const std::error_code& ec) {
    std::string text = ec.message();
    // The second letter must be lower-case, so a text like "I/O error" keeps its capital.
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') text[0] = char(text[0] - 'A' + 'a');
    return text;
}

// A folder as the user knows it: under the home folder, with "~".
std::string shown(const fs::path& folder) {
    const std::string text = folder.string();
    const char* home = std::getenv("HOME");
    if (!home || !home[0]) return text;
    const std::string prefix = fs::path(home).lexically_normal().string();
    // The '/' check stops a home of "/home/me" from matching "/home/media/x". The home folder
    // itself is shown in full.
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 && text[prefix.size()] == '/')
        return "~" + text.substr(prefix.size());
    return text;
}

} // namespace

HistoryLocation::Move HistoryLocation::moveLegacy(const fs::path& legacy, const fs::path& current) {
    Move result;
    result.history = current / fileName;
    std::error_code ec;
    const fs::path old = legacy / fileName;
    if (!fs::exists(old, ec)) return result;
    // An error while looking counts as existing, so nothing is moved over a history that could not
    // be seen.
    if (fs::exists(result.history, ec) || ec) {
        result.outcome = Move::Outcome::bothExist;
        result.message = "An older chat history was left in " + shown(legacy) + "; the one in " + shown(current) +
                         " is used.";
        return result;
    }
    auto fail = [&](const std::string& why) {
        result.outcome = Move::Outcome::failed;
        result.history = old;
        result.message = "The chat history could not be moved to " + shown(current) + " (" + why +
                         "). It is still used from " + shown(legacy) + ".";
        return result;
    };
    fs::create_directories(current, ec);
    if (ec || !fs::is_directory(current)) return fail(ec ? describe(ec) : "it is not a folder");
    const auto files = historyFiles(legacy);
    // A rename would silently replace a file of the same name, so every target is checked before
    // the first one moves.
    for (const auto& f : files)
        if (fs::exists(current / f.filename(), ec)) return fail(f.filename().string() + " is already there");

    // Renames: all or none.
    std::vector<fs::path> renamed;
    bool crossDevice = false;
    for (const auto& f : files) {
        fs::rename(f, current / f.filename(), ec);
        if (ec) {
            crossDevice = ec == std::errc::cross_device_link;
            const std::string why = describe(ec);
            // Files already renamed go back in reverse order, whatever the error was. The copy
            // step further down relies on this, because it reads all of them from the legacy
            // folder.
            for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
                std::error_code back;
                fs::rename(current / it->filename(), *it, back);
                if (back) {
                    result.outcome = Move::Outcome::failed;
                    std::error_code where;
                    // The files are now split between both folders, so the result points to
                    // whichever one holds the database itself.
                    result.history = fs::exists(current / fileName, where) ? current / fileName : old;
                    result.message = "Moving the chat history to " + shown(current) + " stopped half-way (" + why +
                                     ") and could not be undone: its files are in " + shown(current) + " and " +
                                     shown(legacy) + ".";
                    return result;
                }
            }
            if (!crossDevice) return fail(why);
            break;
        }
        renamed.push_back(f);
    }
    if (crossDevice) {
        // Copies under temporary names, then into place; the old files go last.
        std::vector<fs::path> copies, placed;
        auto undo = [&] {
            std::error_code ignored;
            for (auto& c : copies) fs::remove(c, ignored);
            for (auto& p : placed) fs::remove(p, ignored);
        };
        for (const auto& f : files) {
            // The suffix keeps an unfinished copy from being taken for the database: "history.x"
            // is written as "history.x.moving" until all copies are complete.
            const fs::path temporary = current / (f.filename().string() + ".moving");
            fs::copy_file(f, temporary, fs::copy_options::none, ec);
            if (!ec) fs::last_write_time(temporary, fs::last_write_time(f, ec), ec);
            if (ec) {
                const std::string why = describe(ec);
                // Listed even though the copy failed, so that `undo` also removes a partly written
                // file.
                copies.push_back(temporary);
                undo();
                return fail(why);
            }
            copies.push_back(temporary);
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            fs::rename(copies[i], current / files[i].filename(), ec);
            if (ec) {
                const std::string why = describe(ec);
                // Removes the files already placed as well as the remaining temporaries; the
                // legacy files are still untouched, so `fail` can point back to them.
                undo();
                return fail(why);
            }
            placed.push_back(current / files[i].filename());
        }
        for (const auto& f : files) fs::remove(f, ec); // a copy left behind loses nothing
    }
    // The old folders go when nothing else is in them.
    fs::remove(legacy, ec);
    // Only an empty folder can be removed, so the inner one has to go first. Errors are ignored,
    // and the move still counts as done.
    fs::remove(legacy.parent_path(), ec);
    result.outcome = Move::Outcome::moved;
    return result;
}

std::string HistoryLocation::movedMark(const std::string& mark, const fs::path& legacy, const fs::path& current) {
    const std::string from = legacy.string() + "/";
    if (mark.rfind(from, 0) != 0) return mark;
    const auto rest = mark.substr(from.size());
    // The name must end before any '|': "history.x|a/b" passes, but "history/x|a" is left alone
    // because its '/' comes first. Without a '|', any '/' rejects the mark.
    if (rest.rfind("history", 0) != 0 || rest.find('/') < rest.find('|')) return mark;
    // Joining with an empty name adds the trailing separator, so "/old/history.x|5" becomes
    // "/new/history.x|5" when the folders are "/old" and "/new".
    return (current / "").string() + rest;
}

} // namespace brindle
