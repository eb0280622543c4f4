/*
 * Derives the working paths beside an output directory, holds the flock locks on it and measures
 * free disk space. InstallLock resolves the paths, checks their entries, opens and locks the file,
 * then checks again, because entries can change until the lock is held. Both lock classes own
 * their descriptor until destruction, and releasing it leaves the lock file on disk. The locks are
 * advisory and hold back only processes that take them too.
 */
#include "SkerrowRepackCore/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelVision.h"

namespace skerrow {

// Paths hang off the real path of the parent, so two spellings through a linked parent meet at the
// same lock file. With a real /data, output /data/m gives /data/m.partial and
// /data/m.install.lock.
RemoteInstallPaths::RemoteInstallPaths(const std::string& outputPath, bool createParent) {
  std::string standard = tarnelStandardizePath(outputPath);
  std::string base = standard == "/" ? "" : tarnelNFC(lastComponent(standard));
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos)
    throw RepackError::installPathUnsafe(outputPath, "invalid output basename");
  std::string parent = parentPath(standard);
  if (createParent || Posix::entryKind(parent) != Posix::EntryKind::absent) {
    if (createParent) Posix::createDirectory(parent);
    parentDirectory = Posix::realpath(parent);
  } else {
    // Nothing is created: canonicalise the deepest existing ancestor and keep the rest.
    std::string existing = DiskSpaceChecker::nearestExistingAncestor(parent);
    // Swaps the existing prefix for its real path: if /a links to /x and /a/b is absent, parent
    // /a/b/c becomes /x/b/c. For "/" nothing is cut, so the rest keeps its leading slash.
    parentDirectory = tarnelStandardizePath(Posix::realpath(existing) + parent.substr(existing == "/" ? 0 : existing.size()));
  }
  finalDirectory = joinPath(parentDirectory, base);
  partialDirectory = finalDirectory + ".partial";
  lockFile = finalDirectory + ".install.lock";
  checkpointFile = finalDirectory + ".resume.json";
  rangeTemporaryFile = joinPath(partialDirectory, ".range.tmp");
  metadataDirectory = joinPath(partialDirectory, ".remote-metadata");
}

// entryKind does not follow links, so a symlink is refused unless the list names it, whatever it
// points to.
void RemoteInstallPaths::requireKind(const std::string& path, std::initializer_list<Posix::EntryKind> allowed) {
  auto kind = Posix::entryKind(path);
  for (auto a : allowed)
    if (a == kind) return;
  throw RepackError::installPathUnsafe(path, std::string("unexpected ") + Posix::kindName(kind) + " entry");
}

void RemoteInstallPaths::validateEntryKinds() const {
  using K = Posix::EntryKind;
  requireKind(finalDirectory, {K::absent, K::directory});
  requireKind(partialDirectory, {K::absent, K::directory});
  requireKind(checkpointFile, {K::absent, K::regular});
  requireKind(lockFile, {K::absent, K::regular});
}

// On failure this closes fd, so a caller must not close it again after a throw.
static int lockOrThrow(int fd, const std::string& path) {
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) throw RepackError::installBusy(path);
    throw RepackError::fileOpenFailed(path, e);
  }
  return fd;
}

InstallLock InstallLock::acquire(const std::string& outputPath, bool createLockFile) {
  RemoteInstallPaths paths(outputPath, createLockFile);
  paths.validateEntryKinds();
  // Descriptor -1 marks a result that holds no lock. When the lock file does exist, a dry run also
  // locks it and so reports a running install as busy.
  if (!createLockFile && Posix::entryKind(paths.lockFile) == Posix::EntryKind::absent) return InstallLock(paths, -1);
  int fd = Posix::openOrCreatePrivate(paths.lockFile);
  lockOrThrow(fd, paths.lockFile);
  try {
    // If the lock file was unlinked or replaced between open and flock, this process holds the old
    // inode while another could lock the new one; the comparison catches that. No InstallLock owns
    // fd yet, so the handler releases it.
    paths.validateEntryKinds();
    if (!Posix::isSameRegularFile(fd, paths.lockFile))
      throw RepackError::installPathUnsafe(paths.lockFile, "lock path was replaced during acquisition");
  } catch (...) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    throw;
  }
  return InstallLock(paths, fd);
}

// A moved-from lock has -1 and releases nothing. The explicit LOCK_UN frees the lock even if a
// forked child still has a copy of the descriptor; close alone would not.
InstallLock::~InstallLock() {
  if (descriptor_ >= 0) {
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
  }
}

// For /a/v under a real /a this gives /a/.v.use.lock. The parent must exist, or realpath throws.
std::string VisionPackMutationLock::lockPath(const std::string& companionDirectory) {
  std::string standard = tarnelStandardizePath(companionDirectory);
  std::string parent = parentPath(standard);
  return joinPath(Posix::realpath(parent), std::string(1, '.').append(lastComponent(standard)).append(".use.lock"));
}

VisionPackMutationLock VisionPackMutationLock::acquire(const std::string& companionDirectory) {
  std::string path = lockPath(companionDirectory);
  int fd = Posix::openOrCreatePrivate(path);
  lockOrThrow(fd, path);
  bool same = false;
  try {
    // Throws if the path is gone and returns false if another file took its place; fd has no owner
    // yet, so both outcomes release it below.
    same = Posix::isSameRegularFile(fd, path);
  } catch (...) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    throw;
  }
  if (!same) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    throw RepackError::installPathUnsafe(path, "lock path was replaced during acquisition");
  }
  return VisionPackMutationLock(fd);
}

VisionPackMutationLock::~VisionPackMutationLock() {
  if (descriptor_ >= 0) {
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
  }
}

std::string DiskSpaceChecker::volumeProbePath(const std::string& path) {
  auto k = Posix::entryKind(path);
  return k == Posix::EntryKind::absent || k == Posix::EntryKind::directory ? path : parentPath(path);
}

// Climbs one parent at a time and stops when a path is its own parent, as "/" and "." are. A
// dangling link counts as existing.
std::string DiskSpaceChecker::nearestExistingAncestor(const std::string& path) {
  std::string current = tarnelStandardizePath(path);
  while (Posix::entryKind(current) == Posix::EntryKind::absent) {
    std::string parent = parentPath(current);
    if (parent == current) break;
    current = parent;
  }
  return current;
}

DiskSpaceRequirement DiskSpaceChecker::statfsRequirement(const std::string& path, uint64_t required, uint64_t reserve) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) < 0) throw RepackError::fileStatFailed(path, errno);
  uint64_t available;
  // Available space saturates, since a huge volume meets the need anyway. An overflowing
  // requirement is refused, because a wrapped sum would look small.
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), static_cast<uint64_t>(st.f_frsize), &available))
    available = UINT64_MAX;
  uint64_t total;
  if (__builtin_add_overflow(required, reserve, &total))
    throw RepackError::configurationInvalid("disk-space requirement overflows UInt64");
  return {path, total, available};
}

// Creates the probe directory, since statvfs needs an existing path, and throws when space is
// short; an exact fit passes. requirement creates nothing, measures the nearest existing ancestor
// and leaves the comparison to its caller.
DiskSpaceRequirement DiskSpaceChecker::check(const std::string& path, uint64_t required, uint64_t reserve) {
  std::string probe = volumeProbePath(path);
  Posix::createDirectory(probe);
  auto r = statfsRequirement(probe, required, reserve);
  if (r.availableBytes < r.requiredBytes) throw RepackError::diskSpaceInsufficient(probe, r.requiredBytes, r.availableBytes);
  return r;
}

DiskSpaceRequirement DiskSpaceChecker::requirement(const std::string& path, uint64_t required, uint64_t reserve) {
  return statfsRequirement(nearestExistingAncestor(volumeProbePath(path)), required, reserve);
}

}  // namespace skerrow
