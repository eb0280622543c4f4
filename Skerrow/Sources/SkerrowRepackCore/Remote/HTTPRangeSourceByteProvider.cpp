/*
 * Downloads each range that is not skipped into one reused scratch file, spreads its bytes over
 * the destination files, flushes them and hands a digest read back from disk to the completion
 * callback. Ranges run strictly one after another, sharing one tile buffer and a set of
 * destination descriptors that stay open for the whole call. An exception ends the call, leaving
 * the ranges already reported as complete in place.
 */
#include "SkerrowRepackCore/Remote/HTTPRangeSourceByteProvider.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "SkerrowRepackCore/Sha256Stream.h"

namespace skerrow {

// Walks the destinations in their stored order, so the digest depends on that order as well as on
// ids, offsets and contents. A null scratch makes it allocate its own buffer; a buffer passed in
// is overwritten.
std::string DestinationDigest::compute(const CoalescedRangeCopy& range, const std::string& partial, AlignedBuffer* scratch) {
  std::unique_ptr<AlignedBuffer> own;
  if (!scratch) {
    own = std::make_unique<AlignedBuffer>(524288);
    scratch = own.get();
  }
  Sha256Stream s;
  s.updateText("Skerrow.RemoteRangeDestination.v1");
  s.updateText(range.id);
  s.updateU64(range.destinations.size());
  for (const auto& d : range.destinations) {
    s.updateText(RangeCopyPlanner::relativeDestinationPath(d.destinationPath, partial));
    s.updateU64(d.destinationOffset);
    s.updateU64(d.sourceOffset - range.sourceOffset);
    s.updateU64(d.size);
    FdGuard fd(Posix::openReadOnlyNoFollow(d.destinationPath));
    uint64_t done = 0;
    while (done < d.size) {
      // With a 524288-byte buffer, 1200000 bytes are read as 524288, 524288 and 151424.
      uint64_t n = std::min<uint64_t>(scratch->size(), d.size - done);
      Posix::preadFully(fd.get(), d.destinationPath, scratch->data(), static_cast<int64_t>(n),
                        static_cast<int64_t>(d.destinationOffset + done));
      s.update(scratch->data(), n);
      done += n;
    }
  }
  return s.finalizeHex();
}

void HTTPRangeSourceByteProvider::copy(const std::vector<CoalescedRangeCopy>& copies, const std::set<std::string>& skipping,
                                       const std::string& partial, const std::string& scratchPath, RepackAudit& audit,
                                       const std::function<void(uint64_t)>& progress,
                                       const std::function<void(const RemoteCompletedRange&)>& onRangeCompleted) {
  AlignedBuffer tile(static_cast<size_t>(writeTileBytes_));
  audit.raiseScratch(writeTileBytes_);
  std::map<std::string, int> descriptors;
  // Declared after the map so that it is destroyed first; it closes the descriptors on a normal
  // return and on a throw alike.
  struct CloseAll {
    std::map<std::string, int>& d;
    ~CloseAll() {
      for (auto& [p, fd] : d) ::close(fd);
    }
  } closer{descriptors};
  // Counts bytes of ranges finished in this call. Skipped ranges add nothing, so a caller that
  // resumes must add those itself.
  uint64_t base = 0;
  auto report = [&](uint64_t n) {
    if (progress) progress(n);
  };
  for (const auto& range : copies) {
    if (skipping.count(range.id)) continue;
    auto info = files_.find(range.shardID);
    if (info == files_.end()) throw RepackError::configurationInvalid("missing remote info for " + range.shardID);
    // A scratch file left by an earlier run would make the O_EXCL open below fail.
    if (Posix::entryKind(scratchPath) != Posix::EntryKind::absent) Posix::removeTree(scratchPath, false);
    const TemporaryRangeFile downloaded = remote_.retryPolicy.run<TemporaryRangeFile>(
        "downloadRangeToTempFile:" + range.shardID, &audit, [&] {
      // Each attempt starts by reporting the finished ranges only, which drops the partial count
      // of a failed attempt.
      report(base);
      // An HTTP byte range cannot express zero bytes, so an empty file is created for the copy
      // step to open.
      if (range.size == 0) {
        Posix::close(Posix::open(scratchPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return TemporaryRangeFile{scratchPath, 0};
      }
      // The last position is inclusive, as the Range header requires: offset 1000 and size 500 ask
      // for bytes=1000-1499, which a 1500-byte file can just satisfy.
      uint64_t last = range.sourceOffset + range.size - 1;
      if (last >= info->second.size)
        throw RepackError::remoteProtocolInvalid("range " + std::to_string(range.sourceOffset) + "-" + std::to_string(last) +
                                                 " exceeds " + info->second.filename);
      HttpRequest request;
      request.url = remote_.resolveURL(range.shardID);
      request.setHeader("Range", "bytes=" + std::to_string(range.sourceOffset) + "-" + std::to_string(last));
      remote_.applyRequestHeaders(request);
      Posix::createDirectory(remote_.tempDirectory);
      RemoteRangeExpectation x{range.shardID, range.sourceOffset, range.size, info->second.size, info->second.xetHash};
      auto r = remote_.downloadSession->downloadRange(request, scratchPath, x, [&](uint64_t n) { report(base + n); });
      return TemporaryRangeFile{r.path, r.byteCount};
        });
    audit.remoteRangeRequests += 1;
    audit.remoteBytesDownloaded += downloaded.byteCount;
    audit.largestRemoteTransferBytes = std::max<int64_t>(audit.largestRemoteTransferBytes, static_cast<int64_t>(downloaded.byteCount));
    report(base + downloaded.byteCount);
    std::set<std::string> touched;
    {
      FdGuard source(Posix::openReadOnlyNoFollow(scratchPath));
      for (const auto& d : range.destinations) {
        auto it = descriptors.find(d.destinationPath);
        // Many ranges write to the same file, so its descriptor is opened once and kept for later
        // ranges.
        if (it == descriptors.end()) it = descriptors.emplace(d.destinationPath, Posix::openReadWriteNoFollow(d.destinationPath)).first;
        touched.insert(d.destinationPath);
        // The scratch file starts at the range's own offset: a source offset of 1060 in a range
        // starting at 1000 is read at 60. Gap bytes are never read from it.
        uint64_t readAt = d.sourceOffset - range.sourceOffset, writeAt = d.destinationOffset, left = d.size;
        while (left > 0) {
          uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(writeTileBytes_), left);
          Posix::preadFully(source.get(), scratchPath, tile.data(), static_cast<int64_t>(n), static_cast<int64_t>(readAt));
          Posix::pwriteFully(it->second, d.destinationPath, tile.data(), static_cast<int64_t>(n), static_cast<int64_t>(writeAt));
          audit.addSourceBytes(static_cast<int64_t>(n));
          audit.addOutputBytes(static_cast<int64_t>(n));
          audit.recordCopyTile(static_cast<int64_t>(n));
          readAt += n;
          writeAt += n;
          left -= n;
        }
      }
    }
    // Each range is durable, digested and recorded before the next one is fetched, so that a
    // stop at any moment loses at most the range in flight, and the bytes reported only grow.
    for (const auto& path : touched) Posix::fsync(descriptors.at(path), path);
    // This can differ from the range size, since gaps are downloaded but not written and shared
    // source bytes may be written more than once.
    uint64_t destinationBytes = 0;
    for (const auto& d : range.destinations) destinationBytes += d.size;
    // The tile can serve as the digest buffer because this range's copying is over. The callback
    // must come after the flush, or a range could be recorded whose bytes are not yet durable.
    onRangeCompleted({range.id, DestinationDigest::compute(range, partial, &tile), range.size, destinationBytes});
    report(base + downloaded.byteCount);
    ::unlink(scratchPath.c_str());
    base += downloaded.byteCount;
  }
}

}  // namespace skerrow
