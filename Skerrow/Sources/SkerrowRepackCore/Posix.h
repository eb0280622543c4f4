#pragma once
// The repacker's thin layer over the file system calls: every failure becomes one RepackError
// carrying the path and errno; interrupted calls are repeated.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SkerrowRepackCore/RepackError.h"

namespace skerrow {

struct Posix {
  enum class EntryKind : uint8_t { absent, regular, directory, symlink, other };
  static const char* kindName(EntryKind kind);

  static int open(const std::string& path, int flags, mode_t mode = 0);
  static int openReadOnly(const std::string& path);
  static int openReadOnlyNoFollow(const std::string& path);
  static int openReadWriteNoFollow(const std::string& path);
  static int openDirectory(const std::string& path);
  /// O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode 0644.
  static int createTruncating(const std::string& path);
  static int openOrCreatePrivate(const std::string& path);
  static void close(int fd);

  static void preadFully(int fd, const std::string& path, void* buffer, int64_t count, int64_t offset);
  static void pwriteFully(int fd, const std::string& path, const void* buffer, int64_t count, int64_t offset);
  static void ftruncate(int fd, const std::string& path, int64_t length);
  static void fsync(int fd, const std::string& path);
  static int64_t fileSize(int fd, const std::string& path);
  static bool isSameRegularFile(int fd, const std::string& path);

  static EntryKind entryKind(const std::string& path);
  static void createDirectory(const std::string& path);
  static void rename(const std::string& from, const std::string& to);
  /// Exchanges two existing names atomically (renameat2 with RENAME_EXCHANGE).
  static void swap(const std::string& a, const std::string& b);
  static std::string realpath(const std::string& path);
  static void fsync(const std::string& directoryPath);
  static std::string readFile(const std::string& path, uint64_t maxBytes, bool followLinks = false);
  static void atomicWrite(const std::string& bytes, const std::string& destination, const std::string& directory);
  /// Removes a file or a whole directory tree without following links; errors are ignored when
  /// `ignoreErrors` is set, else thrown as fileOpenFailed.
  static void removeTree(const std::string& path, bool ignoreErrors);
  static int64_t pageSize();
};

/// Read-only private mapping of a whole file.
class MmapHandle {
 public:
  explicit MmapHandle(const std::string& path);
  ~MmapHandle();
  MmapHandle(const MmapHandle&) = delete;
  MmapHandle& operator=(const MmapHandle&) = delete;
  const uint8_t* bytes(int64_t offset) const { return base_ + offset; }
  int64_t length() const { return length_; }
  void dropPages(int64_t offset, int64_t length) const;

 private:
  std::string path_;
  int fd_ = -1;
  const uint8_t* base_ = nullptr;
  int64_t length_ = 0;
};

/// A scratch buffer aligned to 16 KiB.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(size_t size);
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

/// Closes a descriptor when it leaves scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { reset(); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  void reset();
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

std::string joinPath(const std::string& dir, const std::string& component);
std::string parentPath(const std::string& path);
std::string lastComponent(const std::string& path);

}  // namespace skerrow
