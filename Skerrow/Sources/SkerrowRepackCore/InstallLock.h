#pragma once
// Working paths beside an output directory and the two advisory locks that keep writers apart.
#include <string>

#include "SkerrowRepackCore/Posix.h"

namespace skerrow {

struct RemoteInstallPaths {
  std::string parentDirectory, finalDirectory, partialDirectory, lockFile, checkpointFile, rangeTemporaryFile,
      metadataDirectory;
  /// Creates a missing parent directory unless `createParent` is false (dry runs create nothing).
  explicit RemoteInstallPaths(const std::string& outputPath, bool createParent = true);
  void validateEntryKinds() const;
  static void requireKind(const std::string& path, std::initializer_list<Posix::EntryKind> allowed);
  bool operator==(const RemoteInstallPaths&) const = default;
};

class InstallLock {
 public:
  /// Exclusive, non-blocking lock on <output>.install.lock. With `createLockFile` false a missing
  /// lock file means nobody holds it and nothing is created (used by dry runs).
  static InstallLock acquire(const std::string& outputPath, bool createLockFile = true);
  InstallLock(InstallLock&& other) noexcept : paths(std::move(other.paths)), descriptor_(other.descriptor_) {
    other.descriptor_ = -1;
  }
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  RemoteInstallPaths paths;

 private:
  InstallLock(RemoteInstallPaths p, int fd) : paths(std::move(p)), descriptor_(fd) {}
  int descriptor_ = -1;
};

class VisionPackMutationLock {
 public:
  static std::string lockPath(const std::string& companionDirectory);
  static VisionPackMutationLock acquire(const std::string& companionDirectory);
  VisionPackMutationLock(VisionPackMutationLock&& o) noexcept : descriptor_(o.descriptor_) { o.descriptor_ = -1; }
  ~VisionPackMutationLock();
  VisionPackMutationLock(const VisionPackMutationLock&) = delete;
  VisionPackMutationLock& operator=(const VisionPackMutationLock&) = delete;

 private:
  explicit VisionPackMutationLock(int fd) : descriptor_(fd) {}
  int descriptor_ = -1;
};

struct DiskSpaceChecker {
  static DiskSpaceRequirement check(const std::string& path, uint64_t requiredBytes, uint64_t reserveBytes);
  static DiskSpaceRequirement requirement(const std::string& path, uint64_t requiredBytes, uint64_t reserveBytes);
  static std::string volumeProbePath(const std::string& path);
  static std::string nearestExistingAncestor(const std::string& path);
  static DiskSpaceRequirement statfsRequirement(const std::string& path, uint64_t requiredBytes, uint64_t reserveBytes);
};

}  // namespace skerrow
