/*
 * Opens a model directory once and serves files, sizes, small whole-file reads and a name listing
 * from that root descriptor. The calls that take a path go through openFile, which walks down from
 * the root and returns a descriptor the caller must close; the path overloads hold it in a
 * ScopedFD and pass it to their descriptor overloads. Methods duplicate the root descriptor before
 * anything that closes it, so the object can be used again after each call.
 */
#include "Skerrow/Infrastructure/ModelIO/TarnelModelDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelVision.h"

namespace skerrow {

ScopedFD::~ScopedFD() {
  if (fd_ >= 0) ::close(fd_);
}
// The old descriptor is closed before the new one is taken. Without the self check, a self-move
// would close the descriptor and go on holding its number.
ScopedFD& ScopedFD::operator=(ScopedFD&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

TarnelModelDirectory::TarnelModelDirectory(const std::string& rootURL) : rootURL_(tarnelStandardizePath(rootURL)) {
  rootFD_ = ::open(rootURL_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFD_ < 0) throw ModelError::posixFailed("open(" + rootURL_ + ")", errno);
}

TarnelModelDirectory::~TarnelModelDirectory() {
  if (rootFD_ >= 0) ::close(rootFD_);
}

// Opens one component per openat call, because O_NOFOLLOW guards only the last component of the
// path it is given. For "a/b/c", "a" and "b" must be directories and "c" a regular file.
int TarnelModelDirectory::openFile(const std::string& path) const {
  try {
    // Must precede the walk, which does not itself look for ".." among the components.
    TarnelPathValidator::validateRelativePath(path, "path." + path);
  } catch (const TarnelFormatError& e) {
    throw ModelError::indexCorrupt("unsafe path " + path + ": " + e.what());
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The loop closes `current` after each step, so it starts from a duplicate; starting from
  // rootFD_ would close the root on the first pass.
  int current = ::fcntl(rootFD_, F_DUPFD_CLOEXEC, 0);
  if (current < 0) throw ModelError::posixFailed("fcntl(F_DUPFD_CLOEXEC, model root)", errno);
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // O_NONBLOCK keeps the open of a pipe without a writer from hanging before the file type check
    // below can reject it.
    int flags = last ? (O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    int next = ::openat(current, parts[i].c_str(), flags);
    // Saved at once, since the close that follows may overwrite errno.
    int err = errno;
    ::close(current);
    if (next < 0) {
      if (err == ENOENT) throw ModelError::missingFile(path);
      throw ModelError::posixFailed("openat(" + path + ")", err);
    }
    current = next;
  }
  // Checks the opened descriptor, not the path, so the file tested is the very one returned.
  struct stat st;
  const bool statted = ::fstat(current, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    // A directory, device or pipe has no errno of its own to report.
    const int err = statted || errno == 0 ? EINVAL : errno;
    ::close(current);
    throw ModelError::posixFailed("fstat(" + path + ")", err);
  }
  return current;
}

uint64_t TarnelModelDirectory::fileSize(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) throw ModelError::posixFailed("fstat(" + path + ")", errno);
  return static_cast<uint64_t>(st.st_size);
}

uint64_t TarnelModelDirectory::fileSize(const std::string& path) const {
  ScopedFD fd(openFile(path));
  return fileSize(fd.get(), path);
}

std::string TarnelModelDirectory::readMetadata(int fd, const std::string& path, uint64_t maxBytes) {
  uint64_t size = fileSize(fd, path);
  // Tested before the string is allocated, so an oversized file costs no memory. The second bound
  // matters when maxBytes itself is above the signed 64-bit range.
  if (size > maxBytes || size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw ModelError::indexCorrupt(path + " size " + std::to_string(size) + " exceeds metadata cap " +
                                   std::to_string(maxBytes));
  std::string bytes(size, '\0');
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0) {
      throw ModelError::posixFailed("pread(" + path + ")", errno);
    } else {
      // End of file before `size` bytes means the file shrank after it was measured. Failing here
      // avoids returning a string whose tail is still zero bytes.
      throw ModelError::posixFailed("pread(" + path + ")", EIO);
    }
  }
  return bytes;
}

std::string TarnelModelDirectory::readMetadata(const std::string& path, uint64_t maxBytes) const {
  ScopedFD fd(openFile(path));
  return readMetadata(fd.get(), path, maxBytes);
}

std::set<std::string> TarnelModelDirectory::basenames() const {
  // closedir also closes the descriptor given to fdopendir, hence the duplicate. It shares its
  // read position with rootFD_, so without the rewind a second listing would start where the first
  // ended.
  int dup = ::fcntl(rootFD_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw ModelError::posixFailed("fcntl(F_DUPFD_CLOEXEC, model root)", errno);
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    int err = errno;
    ::close(dup);
    throw ModelError::posixFailed("fdopendir(model root)", err);
  }
  ::rewinddir(dir);
  std::set<std::string> names;
  int err = 0;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      err = errno;
      break;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  if (err != 0) throw ModelError::posixFailed("readdir(model root)", err);
  return names;
}

}  // namespace skerrow
