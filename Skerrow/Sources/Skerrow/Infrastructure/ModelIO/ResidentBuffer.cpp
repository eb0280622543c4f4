#include "Skerrow/Infrastructure/ModelIO/ResidentBuffer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/TarnelModelDirectory.h"

namespace skerrow {

ResidentBuffer::ResidentBuffer(const std::string& fileURL, uint64_t fileOffset, uint64_t residentSize,
                               const DevicePtr& device, std::optional<int> fileDescriptor) {
  const uint64_t page = static_cast<uint64_t>(::getpagesize());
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
  const uint64_t aligned = fileOffset - fileOffset % page;
  const uint64_t lead = fileOffset - aligned;
  uint64_t total;
  if (__builtin_add_overflow(lead, residentSize, &total) || total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      total > std::numeric_limits<size_t>::max())
    throw ModelError::indexCorrupt("resident mapping exceeds addressable memory");
  void* base = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE, fd.get(), static_cast<off_t>(aligned));
  if (base == MAP_FAILED) throw ModelError::posixFailed("mmap", errno);
  ::posix_madvise(base, total, POSIX_MADV_RANDOM);
  buffer_ = device->makeBufferNoCopy(static_cast<char*>(base) + lead, residentSize,
                                     [base, total](void*, size_t) { ::munmap(base, total); });
  if (!buffer_) {
    ::munmap(base, total);
    throw ModelError::residentBufferWrapFailed();
  }
}

}  // namespace skerrow
