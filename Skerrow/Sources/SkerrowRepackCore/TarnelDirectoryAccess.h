/*
 * Ties reads, listing and the single write to one open root descriptor held for the object's
 * lifetime.
 */
#pragma once
// Descriptor-anchored access to an artifact directory: validated relative paths walked without
// following links, bounded listing, and one atomic write into the root.
#include <cstdint>
#include <string>
#include <vector>

namespace skerrow {

// Copying is disabled because the destructor closes rootFD_, and two owners would close it twice.
class TarnelDirectoryAccess {
 public:
  explicit TarnelDirectoryAccess(const std::string& rootPath);
  ~TarnelDirectoryAccess();
  TarnelDirectoryAccess(const TarnelDirectoryAccess&) = delete;
  TarnelDirectoryAccess& operator=(const TarnelDirectoryAccess&) = delete;

  const std::string& rootPath() const { return rootPath_; }
  // The caller owns the returned descriptor. The overloads below that take an fd borrow it and use
  // the path only in error messages.
  int openRegularFile(const std::string& relativePath) const;
  int64_t fileSize(int fd, const std::string& relativePath) const;
  std::string readFile(int fd, const std::string& relativePath, uint64_t maxBytes) const;
  std::string sha256(int fd, const std::string& relativePath, bool noCache) const;
  int64_t fileSize(const std::string& relativePath) const;
  std::string readFile(const std::string& relativePath, uint64_t maxBytes) const;
  std::string sha256(const std::string& relativePath, bool noCache) const;
  // Throws when either limit is exceeded instead of returning a shortened list.
  std::vector<std::string> listEntries(int64_t maxDepth, int64_t maxEntries) const;
  void atomicWrite(const std::string& bytes, const std::string& basename) const;

 private:
  // Builds display paths for errors; files are opened relative to rootFD_, not through this
  // string.
  std::string here(const std::string& relative) const { return rootPath_ + "/" + relative; }
  void scan(int dir, const std::string& prefix, int64_t depth, int64_t maxDepth, int64_t maxEntries,
            std::vector<std::string>& out) const;
  std::string rootPath_;
  int rootFD_ = -1;
};

}  // namespace skerrow
