#pragma once

// Moving items to the desktop Trash (the freedesktop.org layout: "<trash>/files/<name>" with
// "<trash>/info/<name>.trashinfo" recording where it came from and when), so that removed models
// can be restored from the file manager.

#include <filesystem>

namespace brindle {

struct Trash {
    // $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
    static std::filesystem::path defaultDirectory();
    // Moves `item` into the Trash at `trashDirectory`; throws std::filesystem::filesystem_error
    // (an item on another file system than the Trash cannot be moved and stays where it is).
    static void moveToTrash(const std::filesystem::path& item, const std::filesystem::path& trashDirectory);
};

} // namespace brindle
