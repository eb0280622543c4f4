#pragma once
// The engine's one door into a .tarnel directory: the directory is opened once and every file
// below it is reached relative to that descriptor, one component at a time, never through a
// symbolic link, and only after the path has passed the format's relative-path rules.
#include <cstdint>
#include <set>
#include <string>

namespace skerrow {

class TarnelModelDirectory {
 public:
  /// Opens the directory (standardized path, read-only, close-on-exec); throws ModelError.
  explicit TarnelModelDirectory(const std::string& rootURL);
  ~TarnelModelDirectory();
  TarnelModelDirectory(const TarnelModelDirectory&) = delete;
  TarnelModelDirectory& operator=(const TarnelModelDirectory&) = delete;

  const std::string& rootURL() const { return rootURL_; }
  int rootFD() const { return rootFD_; }

  /// A new read-only descriptor of the regular file at `relativePath`, owned by the caller.
  int openFile(const std::string& relativePath) const;
  std::string readMetadata(const std::string& relativePath, uint64_t maxBytes) const;
  /// The whole file through an open descriptor (positioned reads; the offset is not moved).
  static std::string readMetadata(int fileDescriptor, const std::string& relativePath, uint64_t maxBytes);
  uint64_t fileSize(const std::string& relativePath) const;
  static uint64_t fileSize(int fileDescriptor, const std::string& relativePath);
  /// Names directly below the root, without "." and "..".
  std::set<std::string> basenames() const;

 private:
  std::string rootURL_;
  int rootFD_ = -1;
};

/// Closes a descriptor when it goes out of scope.
class ScopedFD {
 public:
  explicit ScopedFD(int fd = -1) : fd_(fd) {}
  ~ScopedFD();
  ScopedFD(ScopedFD&& o) noexcept : fd_(o.release()) {}
  ScopedFD& operator=(ScopedFD&& o) noexcept;
  ScopedFD(const ScopedFD&) = delete;
  ScopedFD& operator=(const ScopedFD&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace skerrow
