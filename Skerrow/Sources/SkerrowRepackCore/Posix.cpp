/*
 * Wraps POSIX file calls so that failures surface as RepackErrors, and builds whole-file reads,
 * atomic replacement, tree removal and file mapping on top. Descriptors returned by the open
 * functions belong to the caller, while MmapHandle and AlignedBuffer release what they hold in
 * their destructors. The path helpers at the end work on text alone and never touch the disk.
 */
#include "SkerrowRepackCore/Posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace skerrow {

const char* Posix::kindName(EntryKind k) {
  switch (k) {
    case EntryKind::absent: return "absent";
    case EntryKind::regular: return "regular";
    case EntryKind::directory: return "directory";
    case EntryKind::symlink: return "symlink";
    default: return "other";
  }
}

// Every call of this layer is made once: a failure, EINTR included, is reported with the path
// and the errno it left.
int Posix::open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) throw RepackError::fileOpenFailed(path, errno);
  return fd;
}
int Posix::openReadOnly(const std::string& p) { return open(p, O_RDONLY | O_CLOEXEC); }
// O_NOFOLLOW refuses a link in the last component only; links earlier in the path are still
// followed.
int Posix::openReadOnlyNoFollow(const std::string& p) { return open(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }
int Posix::openReadWriteNoFollow(const std::string& p) { return open(p, O_RDWR | O_NOFOLLOW | O_CLOEXEC); }
int Posix::openDirectory(const std::string& p) { return open(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }
int Posix::createTruncating(const std::string& p) { return open(p, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644); }
// An existing file keeps its content and mode; 0600 applies only on creation. That suits lock
// files, which must be opened without disturbing them.
int Posix::openOrCreatePrivate(const std::string& p) { return open(p, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }
void Posix::close(int fd) {
  if (fd >= 0) ::close(fd);
}

// Clearing fd_ makes a second reset harmless; otherwise it could close an unrelated file that had
// reused the number.
void FdGuard::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// One pread may return less than asked, so the loop continues until count is met. End of file is
// reported with errno 0: asking for 100 bytes where 60 remain throws with 60 of 100 done. The
// descriptor's own file position does not move.
void Posix::preadFully(int fd, const std::string& path, void* buffer, int64_t count, int64_t offset) {
  if (count <= 0) return;
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t remaining = count;
  while (remaining > 0) {
    ssize_t n = ::pread(fd, p, static_cast<size_t>(remaining), offset);
    if (n <= 0) throw RepackError::preadShort(path, count, count - remaining, n == 0 ? 0 : errno);
    p += n;
    offset += n;
    remaining -= n;
  }
}

// Bytes written before a failure stay in the file.
void Posix::pwriteFully(int fd, const std::string& path, const void* buffer, int64_t count, int64_t offset) {
  if (count <= 0) return;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t remaining = count;
  while (remaining > 0) {
    ssize_t n = ::pwrite(fd, p, static_cast<size_t>(remaining), offset);
    if (n <= 0) throw RepackError::pwriteShort(path, count, count - remaining, n == 0 ? 0 : errno);
    p += n;
    offset += n;
    remaining -= n;
  }
}

void Posix::ftruncate(int fd, const std::string& path, int64_t length) {
  if (::ftruncate(fd, length) < 0) throw RepackError::ftruncateFailed(path, errno);
}

void Posix::fsync(int fd, const std::string& path) {
  if (::fsync(fd) < 0) throw RepackError::fsyncFailed(path, errno);
}

int64_t Posix::fileSize(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) < 0) throw RepackError::fileStatFailed(path, errno);
  if (st.st_size < 0) throw RepackError::fileStatFailed(path, 22);
  return st.st_size;
}

// Compares the open file with whatever the name refers to now, by device and inode. lstat makes a
// link to the same file count as different, and a missing path throws.
bool Posix::isSameRegularFile(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) < 0) throw RepackError::fileStatFailed(path, errno);
  if (::lstat(path.c_str(), &b) < 0) throw RepackError::fileStatFailed(path, errno);
  return S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Only ENOENT means absent. Other failures, such as a denied parent, throw, so an entry that
// cannot be examined is not mistaken for a free path.
Posix::EntryKind Posix::entryKind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) {
    if (errno == ENOENT) return EntryKind::absent;
    throw RepackError::fileStatFailed(path, errno);
  }
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
  return EntryKind::other;
}

// Follows links, so a link to a directory is accepted. Missing parents are made first, and the
// recursion ends at the first ancestor that exists.
void Posix::createDirectory(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw RepackError::fileOpenFailed(path, ENOTDIR);
  }
  std::string parent = parentPath(path);
  if (parent != path && !parent.empty()) createDirectory(parent);
  if (::mkdir(path.c_str(), 0777) == 0) return;
  // Kept because the stat below may overwrite errno.
  const int error = errno;
  // EEXIST is fine only when a directory is there now (made by someone else meanwhile); a
  // link that points nowhere also answers EEXIST, and nothing could be made inside it.
  if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw RepackError::fileOpenFailed(path, error);
}

void Posix::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) throw RepackError::renameFailed(from, to, errno);
}

// Exchanges two existing entries in one step, so neither name is ever missing. Both must exist on
// the same filesystem.
void Posix::swap(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) < 0)
    throw RepackError::promotionUnsupported(a, errno);
}

std::string Posix::realpath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) throw RepackError::fileStatFailed(path, errno);
  std::string out(r);
  std::free(r);
  return out;
}

// Makes renames and unlinks in the directory durable, which syncing a file does not do for its
// name. A link as the last component is refused by openDirectory.
void Posix::fsync(const std::string& directoryPath) {
  FdGuard fd(openDirectory(directoryPath));
  fsync(fd.get(), directoryPath);
}

std::string Posix::readFile(const std::string& path, uint64_t maxBytes, bool followLinks) {
  // O_NONBLOCK keeps the open from hanging on a pipe with no writer; the type check below then
  // refuses the pipe.
  FdGuard fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) throw RepackError::fileStatFailed(path, errno ? errno : EINVAL);
  // A directory, device or pipe has no errno of its own to report.
  if (!S_ISREG(st.st_mode)) throw RepackError::fileStatFailed(path, EINVAL);
  int64_t size = fileSize(fd.get(), path);
  // Checked before allocating, so an oversized file costs no memory. A size equal to the cap
  // passes.
  if (maxBytes < static_cast<uint64_t>(size))
    throw RepackError::installStateCorrupt(path, "size " + std::to_string(size) + " exceeds " + std::to_string(maxBytes) + "-byte cap");
  std::string data(static_cast<size_t>(size), '\0');
  preadFully(fd.get(), path, data.data(), size, 0);
  return data;
}

// The temporary sits beside the destination so that the rename stays on one filesystem. Pass the
// folder that holds destination as directory, since that is what gets synced.
void Posix::atomicWrite(const std::string& bytes, const std::string& destination, const std::string& directory) {
  const std::string temp = destination + ".tmp";
  switch (entryKind(temp)) {
    case EntryKind::absent: break;
    case EntryKind::regular:
      // A regular file left under the temporary name is removed first, because the O_EXCL open
      // below fails on an existing entry.
      if (::unlink(temp.c_str()) < 0) throw RepackError::fileOpenFailed(temp, errno);
      fsync(directory);
      break;
    default: throw RepackError::installPathUnsafe(temp, "atomic-write temporary has the wrong type");
  }
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  try {
    size_t written = 0;
    while (written < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0)
        throw RepackError::pwriteShort(temp, static_cast<int64_t>(bytes.size()), static_cast<int64_t>(written), n == 0 ? 0 : errno);
      written += static_cast<size_t>(n);
    }
    // The order matters: data reaches the disk before the name points to it, and the directory
    // sync then makes the rename durable. If that last sync throws, the destination already holds
    // the new bytes and the unlink finds nothing.
    fsync(fd, temp);
    rename(temp, destination);
    fsync(directory);
  } catch (...) {
    ::unlink(temp.c_str());
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// Works relative to an open parent descriptor, so renaming a parent during the walk cannot
// redirect it. Links are unlinked, not entered, and an entry that has already vanished counts as
// removed.
static bool removeTreeImpl(int dirfd, const char* name, bool isRoot, const std::string& path) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // On success the stream owns fd and closedir closes it; only the failure path closes it
    // directly.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return false;
    }
    bool ok = true;
    while (struct dirent* e = ::readdir(dir)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      // The call stands before && ok so that siblings are still removed after one failure.
      ok = removeTreeImpl(::dirfd(dir), e->d_name, false, path) && ok;
    }
    ::closedir(dir);
    (void)isRoot;
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && ok;
  }
  return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
}

void Posix::removeTree(const std::string& path, bool ignoreErrors) {
  bool ok = removeTreeImpl(AT_FDCWD, path.c_str(), true, path);
  if (!ok && !ignoreErrors) throw RepackError::fileOpenFailed(path, errno);
}

int64_t Posix::pageSize() {
  static const int64_t size = ::sysconf(_SC_PAGESIZE);
  return size;
}

// A constructor that throws gets no destructor call, so each failure closes fd_ itself. An empty
// file throws too, as mmap rejects length 0.
MmapHandle::MmapHandle(const std::string& path) : path_(path) {
  fd_ = Posix::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (::fstat(fd_, &st) < 0) {
    int e = errno;
    ::close(fd_);
    throw RepackError::fileStatFailed(path, e);
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
  if (p == MAP_FAILED || p == nullptr) {
    int e = errno;
    ::close(fd_);
    throw RepackError::mmapFailed(path, e);
  }
  base_ = static_cast<const uint8_t*>(p);
  length_ = st.st_size;
  ::posix_madvise(p, static_cast<size_t>(length_), POSIX_MADV_SEQUENTIAL);
}

MmapHandle::~MmapHandle() {
  if (base_) ::munmap(const_cast<uint8_t*>(base_), static_cast<size_t>(length_));
  if (fd_ >= 0) ::close(fd_);
}

void MmapHandle::dropPages(int64_t offset, int64_t length) const {
  int64_t page = Posix::pageSize();
  // The range is widened to whole pages: with 4096-byte pages, offset 5000 and length 100 drop
  // bytes 4096 to 8192. Neighbours on those pages are merely read again.
  int64_t start = offset / page * page;
  int64_t end = (offset + length + page - 1) / page * page;
  if (end <= start) return;
  // madvise, not posix_madvise: glibc ignores POSIX_MADV_DONTNEED. The mapping is private and
  // read-only, so dropped pages are read again from the file when touched.
  ::madvise(const_cast<uint8_t*>(base_) + start, static_cast<size_t>(end - start), MADV_DONTNEED);
}

AlignedBuffer::AlignedBuffer(size_t size) : size_(size) {
  void* p = nullptr;
  // A zero size still requests one byte, so data_ is a real allocation, while size_ stays 0. The
  // memory is not initialised.
  if (::posix_memalign(&p, 16384, size ? size : 1) != 0) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}
AlignedBuffer::~AlignedBuffer() { std::free(data_); }

std::string joinPath(const std::string& dir, const std::string& c) {
  // An empty dir must not add a slash, which would turn a relative name into an absolute one.
  if (dir.empty()) return c;
  if (dir.back() == '/') return dir + c;
  return dir + "/" + c;
}
// "/a/b/" gives "/a", "/a" gives "/" and "a" gives ".". "/" is its own parent, which
// createDirectory and nearestExistingAncestor rely on to stop.
std::string parentPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}
// "/a/b/" gives "b", and "/" gives an empty string.
std::string lastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace skerrow
