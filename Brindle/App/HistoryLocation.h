#pragma once

// Where the chat history lives: "history.sqlite" in $XDG_DATA_HOME/brindle (an absolute
// XDG_DATA_HOME; else ~/.local/share/brindle). Earlier versions kept it two levels down, in
// ".../Brindle/Brindle"; a history found only there is moved once, with its companion files,
// and never over one that is already in the new folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brindle {

struct HistoryLocation {
    // The environment the folders are found from (HOME and XDG_DATA_HOME).
    using Getenv = std::function<const char*(const char*)>;

    static constexpr const char* fileName = "history.sqlite";
    // The data folder, $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    static std::filesystem::path dataHome(const Getenv& getenv);
    static std::filesystem::path folder(const Getenv& getenv);
    static std::filesystem::path legacyFolder(const Getenv& getenv);
    static std::filesystem::path file(const Getenv& getenv) { return folder(getenv) / fileName; }

    struct Move {
        enum class Outcome { nothingToMove, moved, bothExist, failed };
        Outcome outcome = Outcome::nothingToMove;
        std::filesystem::path history; // the history file to use
        std::string message;           // for bothExist and failed: what happened, in sentences
    };
    // Moves the history files ("history" and what follows it: the database, its journal and
    // shared-memory files, a continuation file) from `legacy` to `current`. Both folders on one
    // file system: each file is renamed; otherwise each is copied beside its new name and renamed
    // into place once all are there, and the old ones are removed last. Whatever fails on the way
    // undoes what was done, and the old history stays in use.
    static Move moveLegacy(const std::filesystem::path& legacy, const std::filesystem::path& current);
    // A remembered "<file>|<size>|<time>" mark of a file in `legacy` (the damaged history already
    // recovered) as it reads after the move; other marks as they are.
    static std::string movedMark(const std::string& mark, const std::filesystem::path& legacy,
                                 const std::filesystem::path& current);
};

} // namespace brindle
