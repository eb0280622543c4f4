/*
 * Sets up a disk-backed mapping, hands out parts of it as buffers and keeps its dirty pages moving
 * to disk. make tries the directories in order, and a failure at any step moves on to the next
 * one. Each buffer holds a shared reference to the file, so the destructor cannot run while one is
 * in use. The flusher thread uses the descriptor too, and therefore has to end before the
 * descriptor is closed.
 */
#include "Skerrow/Infrastructure/Streaming/SpillFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>

#include "Compute/MetalError.h"

namespace skerrow {

namespace {

constexpr long kTmpfsMagic = 0x01021994, kRamfsMagic = 0x858458f6;
constexpr uint64_t kKeptFree = uint64_t(256) << 20;

// An unlinked file in `directory`, or -1.
int openUnlinked(const std::string& directory) {
#ifdef O_TMPFILE
  // The file has no name from the start. Where the file system does not support this, the open
  // fails and the named route below is taken.
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = directory + "/.brindle-spill-XXXXXX";
  // mkostemp writes the chosen name into the string, which unlink then needs. The open descriptor
  // keeps the file alive without a name.
  const int made = ::mkostemp(name.data(), O_CLOEXEC);
  if (made >= 0) ::unlink(name.c_str());
  return made;
}

} // namespace

std::vector<std::string> SpillFile::directoriesNear(const std::string& near) {
  std::vector<std::string> out;
  if (!near.empty()) out.push_back(near);
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) out.emplace_back(tmp);
  out.emplace_back("/var/tmp");
  out.emplace_back("/tmp");
  return out;
}

std::shared_ptr<SpillFile> SpillFile::make(const std::vector<std::string>& directories, uint64_t bytes) {
  // Rounds up to whole pages: 5000 becomes 8192. Zero becomes one page, because mmap rejects an
  // empty length.
  const uint64_t size = std::max<uint64_t>((bytes + kPage - 1) / kPage * kPage, kPage);
  for (const std::string& dir : directories) {
    struct statfs fs {};
    // Files on tmpfs and ramfs live in memory, so spilling there would relieve nothing.
    if (::statfs(dir.c_str(), &fs) != 0 || long(fs.f_type) == kTmpfsMagic || long(fs.f_type) == kRamfsMagic) continue;
    if (uint64_t(fs.f_bavail) * uint64_t(fs.f_bsize) < size + kKeptFree) continue;
    const int fd = openUnlinked(dir);
    if (fd < 0) continue;
    // Stays MAP_FAILED when the reservation fails, so both failures share one cleanup.
    void* base = MAP_FAILED;
    if (::posix_fallocate(fd, 0, off_t(size)) == 0)
      base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      ::close(fd);
      continue;
    }
    return std::shared_ptr<SpillFile>(new SpillFile(fd, base, size, dir));
  }
  return nullptr;
}

// flusher_ is declared last in the class, so the thread starts after the members it uses are
// initialised.
SpillFile::SpillFile(int fd, void* base, uint64_t size, std::string directory)
    : fd_(fd), base_(base), size_(size), directory_(std::move(directory)), flusher_([this] { flushLoop(); }) {}

SpillFile::~SpillFile() {
  {
    // Setting the flag under the mutex keeps the flusher from missing the wake-up between its
    // check and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  flusher_.join();
  ::munmap(base_, size_);
  ::close(fd_);
}

BufferPtr SpillFile::buffer(uint64_t offset, uint64_t bytes) {
  // Testing offset first keeps size_ - offset from wrapping, and avoids a sum that could overflow.
  if (offset % kPage || offset > size_ || bytes > size_ - offset) return nullptr;
  return Buffer::wrap(static_cast<uint8_t*>(base_) + offset, bytes, [keep = shared_from_this()](void*, size_t) {});
}

void SpillFile::discard(uint64_t offset, uint64_t bytes) {
  // Rounds inwards, so a partly covered page keeps its contents: offset 100 with 10000 bytes gives
  // 4096 to 8192, one page.
  const uint64_t first = (offset + kPage - 1) / kPage * kPage, end = std::min(size_, offset + bytes) / kPage * kPage;
  if (end <= first) return;
  // A hole, then the blocks again as unwritten extents (a store into a hole of a full disk would
  // be a SIGBUS).
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(first), off_t(end - first)) != 0) return;
  if (::posix_fallocate(fd_, off_t(first), off_t(end - first)) != 0)
    throw MetalError::commandBufferFailed("the disk has no room left for the prompt's rows in " + directory_);
}

void SpillFile::flushLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A timeout with stopping_ still false starts another round. Length 0 means to the end of the
  // file, and the WRITE flag starts writeback without waiting for it to finish.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping_; }))
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

} // namespace skerrow
