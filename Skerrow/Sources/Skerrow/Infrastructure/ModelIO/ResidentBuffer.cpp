/*
 * Loads one byte range of the weights file into private memory and hands it to the device as a
 * buffer. The range is checked against the real file before memory is reserved, then filled by
 * parallel positioned reads and made read-only. Until the buffer is wrapped, the constructor
 * unmaps the memory itself on a read failure; afterwards the buffer's release callback does it.
 */
#include "Skerrow/Infrastructure/ModelIO/ResidentBuffer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/TarnelModelDirectory.h"
#include "Skerrow/Infrastructure/Streaming/PreadExpertStreamer.h"

namespace skerrow {

ResidentBuffer::ResidentBuffer(const std::string& fileURL, uint64_t fileOffset, uint64_t residentSize,
                               const DevicePtr& device, std::optional<int> fileDescriptor) {
  const uint64_t page = static_cast<uint64_t>(::getpagesize());
  // The duplicate lets ScopedFD close its own descriptor while the caller's stays open. O_NONBLOCK
  // keeps the open from hanging on a FIFO, which the regular-file check then refuses.
  int raw = fileDescriptor ? ::fcntl(*fileDescriptor, F_DUPFD_CLOEXEC, 0)
                           : ::open(fileURL.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) throw ModelError::posixFailed("open(" + fileURL + ")", errno);
  ScopedFD fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw ModelError::posixFailed("fstat(" + fileURL + ")", errno);
  if (!S_ISREG(st.st_mode) || st.st_size < 0) throw ModelError::indexCorrupt("resident weights are not a regular file");
  uint64_t end;
  if (residentSize == 0 || __builtin_add_overflow(fileOffset, residentSize, &end) || fileOffset >= (uint64_t(1) << 63) ||
      end > static_cast<uint64_t>(st.st_size))
    throw ModelError::indexCorrupt("resident mapping exceeds the weights file");
  // The payload keeps the same position within a page as in the file: with 4096-byte pages, offset
  // 10000 gives aligned 8192 and lead 1808.
  const uint64_t aligned = fileOffset - fileOffset % page;
  const uint64_t lead = fileOffset - aligned;
  uint64_t total;
  if (__builtin_add_overflow(lead, residentSize, &total) || total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      total > std::numeric_limits<size_t>::max())
    throw ModelError::indexCorrupt("resident mapping exceeds addressable memory");
  // Anonymous memory read from the file, not a mapping of it: mapped pages are the first the
  // kernel takes back when expert reads fill memory, and they fault back in 4 KiB at a time.
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw ModelError::posixFailed("mmap", errno);
  ::madvise(base, total, MADV_HUGEPAGE);
  constexpr uint64_t chunk = uint64_t(16) << 20;
  std::atomic<int> failure{0};
  // The count is rounded up: 40 MiB gives three tasks of 16, 16 and 8 MiB. Their output ranges do
  // not overlap, so only the failure flag is shared.
  parallelForIO(size_t((residentSize + chunk - 1) / chunk), [&](size_t i) {
    const uint64_t from = uint64_t(i) * chunk, count = std::min(chunk, residentSize - from);
    auto* out = static_cast<char*>(base) + lead + from;
    for (uint64_t done = 0; done < count && !failure.load();) {
      ssize_t n = ::pread(fd.get(), out + done, count - done, static_cast<off_t>(fileOffset + from + done));
      if (n <= 0) {
        int expected = 0;
        // Only the first error is kept, and the other tasks stop at their next loop test. A read
        // of 0 bytes means the file ended early and is reported as EIO.
        failure.compare_exchange_strong(expected, n < 0 ? errno : EIO);
        return;
      }
      done += uint64_t(n);
    }
  });
  if (failure.load()) {
    ::munmap(base, total);
    throw ModelError::posixFailed("pread(" + fileURL + ")", failure.load());
  }
  ::posix_fadvise(fd.get(), static_cast<off_t>(fileOffset), static_cast<off_t>(residentSize), POSIX_FADV_DONTNEED);
  ::mprotect(base, total, PROT_READ);
  base_ = base;
  total_ = total;
  // The callback frees base and total, not the pointer it is given, because the payload starts
  // lead bytes into the mapping.
  buffer_ = device->makeBufferNoCopy(static_cast<char*>(base) + lead, residentSize,
                                     [base, total](void*, size_t) { ::munmap(base, total); });
  if (!buffer_) {
    ::munmap(base, total);
    throw ModelError::residentBufferWrapFailed();
  }
}

void ResidentBuffer::rewrite(const std::function<void(uint8_t*)>& edit) {
  // Works on base_ rather than the payload pointer, since mprotect needs a page-aligned start.
  // Write access is withdrawn on both ways out, and an exception from edit still reaches the
  // caller.
  if (::mprotect(base_, total_, PROT_READ | PROT_WRITE) != 0) throw ModelError::posixFailed("mprotect", errno);
  try {
    edit(static_cast<uint8_t*>(buffer_->contents()));
  } catch (...) {
    ::mprotect(base_, total_, PROT_READ);
    throw;
  }
  ::mprotect(base_, total_, PROT_READ);
}

}  // namespace skerrow
