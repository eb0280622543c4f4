/*
 * Stages a file's new contents under a hidden name and swaps them in with one rename. The
 * constructor opens the descriptor, write() fills it and commit() gives it up, so commit() comes
 * last and only once. After a throw, the destructor cleans up from the state left.
 */
#include "Tensor/io/AtomicFileWriter.h"

#include "Tensor/Error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tensor {

namespace {
// "a/b.bin" gives "a", "/b.bin" gives "/" and "b.bin" gives ".".
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}
} // namespace

AtomicFileWriter::AtomicFileWriter(std::string target) : target_(std::move(target)) {
  size_t slash = target_.find_last_of('/');
  std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  if (base.empty()) throw Error(target_ + ": not a file name");
  std::string pattern = folderOf(target_) + "/." + base + ".tmp-XXXXXX";
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw Error(target_ + ": cannot create a temporary file: " + std::strerror(errno));
  temporary_ = pattern;
  ::fchmod(fd_, 0644); // mkostemp makes it private; give it an ordinary file's mode
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void AtomicFileWriter::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, std::min<size_t>(size, size_t(1) << 30));
    if (n < 0 && errno == EINTR) continue;
    // A return of zero sets no errno, so it is reported as EIO.
    if (n <= 0) throw Error(target_ + ": cannot write: " + std::strerror(n < 0 ? errno : EIO));
    p += n;
    size -= size_t(n);
  }
}

void AtomicFileWriter::commit() {
  // Must precede the rename, or a crash could leave the target's name on incomplete data.
  if (::fsync(fd_) != 0) throw Error(target_ + ": cannot flush: " + std::strerror(errno));
  int fd = fd_;
  // Cleared before close, so the destructor cannot close a number that another thread may have
  // reused.
  fd_ = -1;
  if (::close(fd) != 0) throw Error(target_ + ": cannot close: " + std::strerror(errno));
  if (::rename(temporary_.c_str(), target_.c_str()) != 0)
    throw Error(target_ + ": cannot replace: " + std::strerror(errno));
  committed_ = true;
  int dir = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

} // namespace tensor
