/*
 * Opens the lock file beside a companion, takes a shared flock on it and wraps the descriptor in
 * an object that gives both back when destroyed. acquireShared picks how to open the file, and
 * lease checks, locks and verifies the descriptor. A lock counts only once the path is seen to
 * name the locked file still.
 */
#include "Skerrow/Vision/VisionPackUseLease.h"

#include "Skerrow/Vision/VisionPackError.h"
#include "SkerrowFormat/TarnelVision.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace skerrow {

namespace {

std::string errnoText(int e) { return ": errno " + std::to_string(e); }

// A duration as a number of seconds in its shortest exact decimal form, with at least one
// fraction digit: "5.0 seconds", "0.25 seconds".
std::string secondsText(std::chrono::milliseconds d) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, double(d.count()) / 1000.0);
  std::string number(buffer, ec == std::errc() ? end : buffer);
  // Whole numbers come out as "5" and get ".0". An exponent form such as "1e+05" is left alone, as
  // a suffix there would spoil it.
  if (number.find_first_of(".en") == std::string::npos) number += ".0";
  return number + " seconds";
}

// Polls, because flock has no timeout of its own. The first try comes before any deadline check,
// so a zero timeout still gets one. With 50 ms the tries fall at about 0, 20, 40 and 60 ms, and
// the check after the last one throws.
void takeSharedLock(int fd, const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return;
  for (;;) {
    // Read at once, before the clock or the sleep can change errno from the failed flock.
    const int e = errno;
    if (e != EWOULDBLOCK && e != EINTR)
      throw VisionPackError::invalidMetadata("could not acquire use lock at " + path + errnoText(e));
    if (std::chrono::steady_clock::now() >= deadline)
      throw VisionPackError::invalidMetadata("vision companion at " + path + " is being modified; " +
                                             "timed out after " + secondsText(timeout));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return;
  }
}

// A flock belongs to the opened file, not to its name. If the path was replaced between open and
// lock, the device or inode differs and the lock would guard nothing others can find. lstat makes
// a symlink at the path fail the regular-file test.
bool descriptorMatchesPath(int fd, const std::string& path) {
  struct stat byDescriptor {}, byPath {};
  if (::fstat(fd, &byDescriptor) != 0)
    throw VisionPackError::invalidMetadata("could not stat use lock descriptor for " + path + errnoText(errno));
  if (::lstat(path.c_str(), &byPath) != 0)
    throw VisionPackError::invalidMetadata("could not stat use lock at " + path + errnoText(errno));
  return S_ISREG(byPath.st_mode) && byPath.st_dev == byDescriptor.st_dev && byPath.st_ino == byDescriptor.st_ino;
}

} // namespace

std::string VisionPackUseLease::lockURL(const std::string& companionURL) {
  return TarnelVisionLockPathsV1::useLockURL(companionURL);
}

std::shared_ptr<VisionPackUseLease> VisionPackUseLease::acquireShared(const std::string& companionURL,
                                                                      std::chrono::milliseconds timeout) {
  const std::string path = lockURL(companionURL);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int first = errno;
    // Only a refusal to open for writing leads to the read-only attempt, which is enough since
    // flock does not need write access. Other errors are final.
    if (first != EPERM && first != EACCES && first != EROFS)
      throw VisionPackError::invalidMetadata("could not open use lock at " + path + errnoText(first));
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO; lease then rejects it as not a
    // regular file.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int second = errno;
      if (first == EROFS && second == ENOENT) {
        // A read-only volume without a lock file: nobody can modify the companion.
        const std::string directory = tarnelStandardizePath(companionURL);
        // The directory descriptor holds no lock, but gives the lease a valid descriptor to close
        // like any other.
        int dirFD = ::open(directory.c_str(), O_RDONLY | O_CLOEXEC);
        if (dirFD < 0)
          throw VisionPackError::invalidMetadata("could not open vision companion at " + directory + errnoText(errno));
        return std::shared_ptr<VisionPackUseLease>(new VisionPackUseLease(dirFD, path, false));
      }
      throw VisionPackError::invalidMetadata("could not open use lock at " + path + errnoText(second));
    }
  }
  return lease(fd, path, timeout);
}

// Owns fd from the call on: each failure path that throws here closes it, and success passes it to
// the returned lease.
std::shared_ptr<VisionPackUseLease> VisionPackUseLease::lease(int fd, const std::string& path,
                                                              std::chrono::milliseconds timeout) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    ::close(fd);
    throw VisionPackError::invalidMetadata("invalid use lock at " + path + errnoText(e));
  }
  try {
    takeSharedLock(fd, path, timeout);
    // Must follow the lock, since a match seen earlier could be out of date by the time the lock
    // is granted.
    if (!descriptorMatchesPath(fd, path))
      throw VisionPackError::invalidMetadata("use lock at " + path + " was replaced during acquisition");
  } catch (...) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    throw;
  }
  return std::shared_ptr<VisionPackUseLease>(new VisionPackUseLease(fd, path, true));
}

VisionPackUseLease::~VisionPackUseLease() {
  if (locked_) ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
}

} // namespace skerrow
