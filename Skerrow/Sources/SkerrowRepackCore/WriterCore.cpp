/*
 * Hashes and copies large files in tiles, giving back the memory behind each tile as it goes.
 * sha256OfFile reads with pread into one reused buffer, while copyTiles hands mapped memory
 * straight to the write. Both work at explicit offsets, and copyTiles leaves its descriptor open
 * for the caller.
 */
#include "SkerrowRepackCore/WriterCore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/RepackAudit.h"
#include "SkerrowRepackCore/RepackError.h"
#include "SkerrowRepackCore/Sha256Stream.h"

namespace skerrow {

std::string WriterCore::sha256OfFile(const std::string& path, uint64_t byteCount, RepackAudit& audit,
                                     const std::function<void()>& beforeTile) {
  FdGuard fd(Posix::openReadOnlyNoFollow(path));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  AlignedBuffer buffer(static_cast<size_t>(tileBytes));
  audit.raiseScratch(tileBytes);
  Sha256Stream stream;
  uint64_t offset = 0;
  while (offset < byteCount) {
    if (beforeTile) beforeTile();
    // The last tile is cut to fit: 600000 bytes are asked for as 524288 and then 75712.
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(tileBytes), byteCount - offset);
    ssize_t n = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR) n = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(offset));
    // Zero means the file ended early; errno is not set by that, so 0 is reported in its place.
    if (n <= 0) throw RepackError::preadShort(path, static_cast<int64_t>(want), 0, n == 0 ? 0 : errno);
    stream.update(buffer.data(), static_cast<size_t>(n));
    // The page cache keeps nothing of a file read once.
    ::posix_fadvise(fd.get(), static_cast<off_t>(offset), n, POSIX_FADV_DONTNEED);
    audit.byteCopyTiles += 1;
    // Advances by what was read, not what was asked for, so a short read resumes at the next
    // unread byte.
    offset += static_cast<uint64_t>(n);
  }
  return stream.finalizeHex();
}

void WriterCore::copyTiles(const MmapHandle& source, uint64_t sourceOffset, uint64_t byteCount, int destination,
                           const std::string& destinationPath, uint64_t destinationOffset, RepackAudit& audit) {
  for (uint64_t done = 0; done < byteCount;) {
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(tileBytes), byteCount - done);
    Posix::pwriteFully(destination, destinationPath, source.bytes(static_cast<int64_t>(sourceOffset + done)),
                       static_cast<int64_t>(n), static_cast<int64_t>(destinationOffset + done));
    audit.addSourceBytes(static_cast<int64_t>(n));
    audit.addOutputBytes(static_cast<int64_t>(n));
    audit.recordCopyTile(static_cast<int64_t>(n));
    // Must come after the write, which takes its data from these pages.
    source.dropPages(static_cast<int64_t>(sourceOffset + done), static_cast<int64_t>(n));
    done += n;
  }
}

}  // namespace skerrow
