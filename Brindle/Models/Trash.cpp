/*
 * Moves a file or directory into a freedesktop.org Trash with a rename, so no contents are copied.
 * The folder passed by the caller is tried first; if the rename reports another file system, the
 * item's own mount is found and a per-user folder at its top is tried instead. Either way the info
 * record is written before the item moves and is taken back when the rename fails, so a failed
 * move leaves no record behind for an item that is still in its old place.
 */
#include "Models/Trash.h"

#include "Hub/RepoID.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace brindle {

namespace fs = std::filesystem;

fs::path Trash::defaultDirectory() {
    // A relative or empty XDG_DATA_HOME is passed over and HOME decides.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return fs::path(data) / "Trash";
    const char* home = std::getenv("HOME");
    return fs::path(home && home[0] ? home : "/tmp") / ".local/share/Trash";
}

namespace {

// Moves `absolute` into the Trash folder `trash`, reserving a free name with the info file first.
// Returns false (item untouched) when the Trash is on another file system.
bool moveInto(const fs::path& absolute, const fs::path& trash) {
    const fs::path files = trash / "files", info = trash / "info";
    fs::create_directories(files);
    fs::create_directories(info);
    ::chmod(trash.c_str(), 0700);
    // filename() is empty for a path that ends in a slash, and lexically_normal() keeps that
    // slash.
    std::string base = absolute.filename().string();
    if (base.empty()) base = "item";
    char date[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string record = "[Trash Info]\nPath=" + hub::percentEncodePath(absolute.string()) + "\nDeletionDate=" + date + "\n";
    // Tries "model", then "model.2", "model.3" and so on.
    for (int n = 1; n < 10000; ++n) {
        std::string name = n == 1 ? base : base + "." + std::to_string(n);
        fs::path infoFile = info / (name + ".trashinfo");
        // O_EXCL makes creating the record the reservation: two processes trashing the same name
        // can't both get it.
        int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw fs::filesystem_error("Couldn't write to the Trash", infoFile, std::error_code(errno, std::generic_category()));
        }
        bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
        written = ::close(fd) == 0 && written;
        // An item may lie in "files" without a record, and rename() could replace it;
        // symlink_status also sees a dangling link.
        if (!written || fs::exists(fs::symlink_status(files / name))) {
            fs::remove(infoFile);
            if (!written) throw fs::filesystem_error("Couldn't write to the Trash", infoFile, std::error_code(EIO, std::generic_category()));
            continue;
        }
        if (::rename(absolute.c_str(), (files / name).c_str()) != 0) {
            // Kept first, because the removal below may change errno.
            int e = errno;
            fs::remove(infoFile);
            if (e == EXDEV) return false;
            throw fs::filesystem_error("Couldn't move the item to the Trash", absolute, std::error_code(e, std::generic_category()));
        }
        return true;
    }
    throw fs::filesystem_error("Couldn't move the item to the Trash", absolute, std::make_error_code(std::errc::file_exists));
}

// The top directory of the file system that holds `path`.
fs::path mountTop(const fs::path& path) {
    // lstat places a symbolic link by where the link itself lives, not its target.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return path.root_path();
    fs::path top = path;
    while (top.has_parent_path() && top != top.root_path()) {
        fs::path parent = top.parent_path();
        struct stat ps {};
        // A change of device marks the mount: /mnt/disk/models/x climbs to /mnt/disk.
        if (::stat(parent.c_str(), &ps) != 0 || ps.st_dev != st.st_dev) break;
        top = parent;
    }
    return top;
}

} // namespace

void Trash::moveToTrash(const fs::path& item, const fs::path& trashDirectory) {
    const fs::path absolute = fs::absolute(item).lexically_normal();
    if (moveInto(absolute, trashDirectory)) return;
    // Another file system (a models folder on a second disk): its own "$topdir/.Trash-$uid".
    const fs::path top = mountTop(absolute);
    if (moveInto(absolute, top / (".Trash-" + std::to_string(::getuid())))) return;
    throw fs::filesystem_error("Couldn't move the item to the Trash", absolute, std::make_error_code(std::errc::cross_device_link));
}

} // namespace brindle
