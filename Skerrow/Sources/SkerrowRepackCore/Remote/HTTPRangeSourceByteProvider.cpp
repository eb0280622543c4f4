#include "SkerrowRepackCore/Remote/HTTPRangeSourceByteProvider.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "SkerrowRepackCore/Sha256Stream.h"

namespace skerrow {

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
  struct CloseAll {
    std::map<std::string, int>& d;
    ~CloseAll() {
      for (auto& [p, fd] : d) ::close(fd);
    }
  } closer{descriptors};
  uint64_t base = 0;
  auto report = [&](uint64_t n) {
    if (progress) progress(n);
  };
  // Flushing and digesting a finished range runs on a helper thread while the next range
  // downloads; ranges are still reported complete one at a time, in plan order, each only after
  // its bytes are durable and digested.
  struct Pending {
    std::future<std::string> digest;
    RemoteCompletedRange completed;
    uint64_t progressAfter = 0;
  };
  std::optional<Pending> pending;
  auto finishPending = [&] {
    if (!pending) return;
    Pending p = std::move(*pending);
    pending.reset();
    p.completed.destinationDigest = p.digest.get();
    onRangeCompleted(p.completed);
    report(p.progressAfter);
  };
  struct Drain {
    std::optional<Pending>& p;
    ~Drain() {
      if (p && p->digest.valid()) p->digest.wait();
    }
  } drain{pending};
  for (const auto& range : copies) {
    if (skipping.count(range.id)) continue;
    auto info = files_.find(range.shardID);
    if (info == files_.end()) throw RepackError::configurationInvalid("missing remote info for " + range.shardID);
    if (Posix::entryKind(scratchPath) != Posix::EntryKind::absent) Posix::removeTree(scratchPath, false);
    auto download = [&] {
      return remote_.retryPolicy.run<TemporaryRangeFile>("downloadRangeToTempFile:" + range.shardID, &audit, [&] {
      report(base);
      if (range.size == 0) {
        Posix::close(Posix::open(scratchPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return TemporaryRangeFile{scratchPath, 0};
      }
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
    };
    TemporaryRangeFile downloaded;
    try {
      downloaded = download();
    } catch (...) {
      // The previous range is durable and digested: record it before giving up, so a resume
      // does not fetch it again.
      try {
        finishPending();
      } catch (...) {
      }
      throw;
    }
    finishPending();
    audit.remoteRangeRequests += 1;
    audit.remoteBytesDownloaded += downloaded.byteCount;
    audit.largestRemoteTransferBytes = std::max<int64_t>(audit.largestRemoteTransferBytes, static_cast<int64_t>(downloaded.byteCount));
    report(base + downloaded.byteCount);
    std::set<std::string> touched;
    {
      FdGuard source(Posix::openReadOnlyNoFollow(scratchPath));
      for (const auto& d : range.destinations) {
        auto it = descriptors.find(d.destinationPath);
        if (it == descriptors.end()) it = descriptors.emplace(d.destinationPath, Posix::openReadWriteNoFollow(d.destinationPath)).first;
        touched.insert(d.destinationPath);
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
    std::vector<std::pair<std::string, int>> flush;
    for (const auto& path : touched) flush.emplace_back(path, descriptors.at(path));
    uint64_t destinationBytes = 0;
    for (const auto& d : range.destinations) destinationBytes += d.size;
    ::unlink(scratchPath.c_str());
    base += downloaded.byteCount;
    Pending next;
    next.completed = {range.id, "", range.size, destinationBytes};
    next.progressAfter = base;
    next.digest = std::async(std::launch::async, [flush, &range, &partial] {
      for (const auto& [path, fd] : flush) Posix::fsync(fd, path);
      return DestinationDigest::compute(range, partial, nullptr);
    });
    pending = std::move(next);
  }
  finishPending();
}

}  // namespace skerrow
