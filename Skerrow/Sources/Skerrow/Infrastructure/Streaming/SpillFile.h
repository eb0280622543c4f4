#pragma once
// Scratch rows that need not stay in memory: an unlinked file on a disk, its blocks reserved up
// front (a store into a mapping of a full disk would be a SIGBUS), mapped shared. Its pages are
// page cache, which the kernel may write back and drop under a memory limit, where anonymous
// memory has nowhere to go without swap. A thread starts the writeback of what was written every
// few milliseconds, so that most pages are clean, and cheap to drop, by the time the limit wants
// them. The file goes with the last buffer made from it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Compute/Buffer.h"

namespace skerrow {

class SpillFile : public std::enable_shared_from_this<SpillFile> {
public:
  /// A file of `bytes` (rounded up to whole pages) in the first of `directories` that is on a disk
  /// (not a memory file system) and keeps a quarter of a GiB free beside it; null where none does.
  static std::shared_ptr<SpillFile> make(const std::vector<std::string>& directories, uint64_t bytes);
  /// `near` (the model's folder), then $TMPDIR, /var/tmp and /tmp.
  static std::vector<std::string> directoriesNear(const std::string& near);
  static constexpr uint64_t kPage = 4096;

  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  uint64_t size() const { return size_; }
  const std::string& directory() const { return directory_; }
  /// `bytes` of the file from `offset` (a multiple of kPage), as a buffer that keeps the file.
  BufferPtr buffer(uint64_t offset, uint64_t bytes);
  /// Lets the pages of `bytes` from `offset` (whole pages of a buffer of the file) go without
  /// writing them back: they read as zeros after, and a store into one takes a fresh page without
  /// a read from the disk. The blocks stay reserved. Throws MetalError where they cannot be.
  void discard(uint64_t offset, uint64_t bytes);

private:
  SpillFile(int fd, void* base, uint64_t size, std::string directory);
  void flushLoop();

  int fd_;
  void* base_;
  uint64_t size_;
  std::string directory_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread flusher_;
};

} // namespace skerrow
