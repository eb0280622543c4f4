/*
 * Opens the root directory once and resolves later file access against that descriptor, so
 * renaming the directory meanwhile does not redirect reads. A relative path is validated, walked
 * one component at a time without following links, and accepted only if it ends at a regular file.
 * The overloads that take a path open the file, call the descriptor overload and release it;
 * callers needing several facts about one file should open it once and use the descriptor forms.
 * Listing and the atomic write work from the same root descriptor.
 */
#include "SkerrowRepackCore/TarnelDirectoryAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelVision.h"
#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/Remote/HuggingFaceRemoteSource.h"
#include "SkerrowRepackCore/RepackError.h"
#include "SkerrowRepackCore/Sha256Stream.h"

namespace skerrow {

// Repeats the open when a signal interrupts it; other errors come back as a negative result with
// errno intact.
static int openatRetry(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dir, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

TarnelDirectoryAccess::TarnelDirectoryAccess(const std::string& rootPath) : rootPath_(tarnelStandardizePath(rootPath)) {
  // O_NOFOLLOW is absent here, so the root itself may be reached through a link; the link rules
  // begin below it.
  rootFD_ = openatRetry(AT_FDCWD, rootPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFD_ < 0) throw RepackError::fileOpenFailed(rootPath_, errno);
}

TarnelDirectoryAccess::~TarnelDirectoryAccess() {
  if (rootFD_ >= 0) ::close(rootFD_);
}

// Returns a descriptor that the caller owns and must close. Failures are thrown, so the result is
// never negative.
int TarnelDirectoryAccess::openRegularFile(const std::string& relative) const {
  try {
    TarnelPathValidator::validateRelativePath(relative, "path." + relative);
  } catch (const TarnelFormatError& e) {
    throw RepackError::configurationInvalid("unsafe path " + relative + ": " + e.what());
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The walk starts from a duplicate because the loop closes each directory it leaves, and rootFD_
  // must survive the call.
  int dir = ::fcntl(rootFD_, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) throw RepackError::fileOpenFailed(rootPath_, errno);
  // O_NOFOLLOW guards only the last component of a path, so each directory is opened by itself.
  // For "packed_experts/layout.json" the loop runs once, for "packed_experts", and leaves the file
  // name to the open after it.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openatRetry(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(dir);
    if (next < 0) {
      // A missing component is reported as a stat failure with code 2 (ENOENT), which lets callers
      // tell absence from other open errors.
      if (e == ENOENT) throw RepackError::fileStatFailed(here(relative), 2);
      throw RepackError::fileOpenFailed(here(relative), e);
    }
    dir = next;
  }
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; the fstat check then
  // rejects the pipe.
  int fd = openatRetry(dir, parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  ::close(dir);
  if (fd < 0) {
    if (e == ENOENT) throw RepackError::fileStatFailed(here(relative), 2);
    throw RepackError::fileOpenFailed(here(relative), e);
  }
  struct stat st;
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    // A directory, device or pipe has no errno of its own to report.
    const int err = statted || errno == 0 ? EINVAL : errno;
    ::close(fd);
    throw RepackError::fileStatFailed(here(relative), err);
  }
  return fd;
}

int64_t TarnelDirectoryAccess::fileSize(int fd, const std::string& relative) const {
  struct stat st;
  if (::fstat(fd, &st) < 0) throw RepackError::fileStatFailed(here(relative), errno);
  if (st.st_size < 0) throw RepackError::configurationInvalid(relative + " has negative file size");
  return st.st_size;
}

// The size is checked against the cap before the buffer is allocated, so an oversized file costs
// no memory. A file of exactly maxBytes is accepted.
std::string TarnelDirectoryAccess::readFile(int fd, const std::string& relative, uint64_t maxBytes) const {
  int64_t size = fileSize(fd, relative);
  if (maxBytes < static_cast<uint64_t>(size))
    throw RepackError::configurationInvalid(relative + " size " + std::to_string(size) + " exceeds metadata cap " +
                                            std::to_string(maxBytes));
  std::string data(static_cast<size_t>(size), '\0');
  Posix::preadFully(fd, here(relative), data.data(), size, 0);
  return data;
}

// Reads by explicit offset until end of file, so the descriptor's own position neither matters nor
// changes. With noCache, each hashed range is offered back to the kernel for eviction from the
// page cache.
std::string TarnelDirectoryAccess::sha256(int fd, const std::string& relative, bool noCache) const {
  std::vector<uint8_t> buffer(65536);
  Sha256Stream s;
  int64_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw RepackError::preadShort(here(relative), 65536, 0, errno);
    if (n == 0) break;
    s.update(buffer.data(), static_cast<size_t>(n));
    if (noCache) ::posix_fadvise(fd, offset, n, POSIX_FADV_DONTNEED);
    offset += n;
  }
  return s.finalizeHex();
}

int64_t TarnelDirectoryAccess::fileSize(const std::string& r) const {
  FdGuard fd(openRegularFile(r));
  return fileSize(fd.get(), r);
}
std::string TarnelDirectoryAccess::readFile(const std::string& r, uint64_t maxBytes) const {
  FdGuard fd(openRegularFile(r));
  return readFile(fd.get(), r, maxBytes);
}
std::string TarnelDirectoryAccess::sha256(const std::string& r, bool noCache) const {
  FdGuard fd(openRegularFile(r));
  return sha256(fd.get(), r, noCache);
}

// Appends entries depth first with paths relative to the root. Both out and its limit are shared
// by the whole recursion, so maxEntries bounds the total and not each directory.
void TarnelDirectoryAccess::scan(int dir, const std::string& prefix, int64_t depth, int64_t maxDepth, int64_t maxEntries,
                                 std::vector<std::string>& out) const {
  const std::string location = prefix.empty() ? rootPath_ : here(prefix);
  // Reopening "." gives the stream its own read position; a duplicate of dir would share one, and
  // a second listing from rootFD_ could start at the end.
  int fd = openatRetry(dir, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw RepackError::fileOpenFailed(location, errno);
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    int e = errno;
    ::close(fd);
    throw RepackError::fileOpenFailed(location, e);
  }
  // After fdopendir succeeds the stream owns fd, so closedir is the only close it may get.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};
  while (true) {
    // readdir returns null both at the end and on error; clearing errno first is what tells them
    // apart.
    errno = 0;
    struct dirent* e = ::readdir(stream);
    if (!e) {
      if (errno != 0) throw RepackError::fileOpenFailed(location, errno);
      break;
    }
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::string relative = prefix.empty() ? e->d_name : prefix + "/" + e->d_name;
    out.push_back(relative);
    if (static_cast<int64_t>(out.size()) > maxEntries)
      throw RepackError::configurationInvalid("artifact directory has too many entries");
    struct stat st;
    // The entry is examined without following links, so a link to a directory is listed but not
    // entered.
    if (::fstatat(::dirfd(stream), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0)
      throw RepackError::fileStatFailed(here(relative), errno);
    if (!S_ISDIR(st.st_mode)) continue;
    // The top-level tokenizer directory is listed, but its contents are neither listed nor
    // counted.
    if (prefix.empty() && std::strcmp(e->d_name, "tokenizer") == 0) continue;
    // Root entries are at depth 0. With maxDepth 1, directory "a" is scanned but a directory "a/b"
    // throws.
    if (depth >= maxDepth)
      throw RepackError::configurationInvalid("artifact directory nesting exceeds " + std::to_string(maxDepth));
    int sub = openatRetry(::dirfd(stream), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) throw RepackError::fileOpenFailed(here(relative), errno);
    FdGuard guard(sub);
    scan(sub, relative, depth + 1, maxDepth, maxEntries, out);
  }
}

std::vector<std::string> TarnelDirectoryAccess::listEntries(int64_t maxDepth, int64_t maxEntries) const {
  if (maxDepth < 0 || maxEntries < 1) throw RepackError::configurationInvalid("invalid directory scan bounds");
  std::vector<std::string> out;
  scan(rootFD_, "", 0, maxDepth, maxEntries, out);
  // readdir promises no order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Readers of name see either the old file or the complete new one. The new file keeps the
// temporary file's 0600 mode.
void TarnelDirectoryAccess::atomicWrite(const std::string& bytes, const std::string& name) const {
  try {
    TarnelPathValidator::validateBasename(name, "output." + name);
  } catch (const TarnelFormatError& e) {
    throw RepackError::configurationInvalid("unsafe output path " + name + ": " + e.what());
  }
  std::string temp = ".tarnel-" + randomUUIDString() + ".tmp";
  int fd = openatRetry(rootFD_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw RepackError::fileOpenFailed(here(temp), errno);
  try {
    Posix::pwriteFully(fd, here(temp), bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    // The data must reach storage before the rename; otherwise a crash could leave the final name
    // on incomplete contents.
    Posix::fsync(fd, here(temp));
    ::close(fd);
    // Marks the descriptor as closed so the handler below does not close it twice.
    fd = -1;
    if (::renameat(rootFD_, temp.c_str(), rootFD_, name.c_str()) < 0)
      throw RepackError::renameFailed(here(temp), here(name), errno);
    // Syncing the directory makes the rename itself durable. If this throws, the new file is
    // already in place under its final name.
    if (::fsync(rootFD_) < 0) throw RepackError::fsyncFailed(rootPath_, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(rootFD_, temp.c_str(), 0);
    throw;
  }
}

}  // namespace skerrow
