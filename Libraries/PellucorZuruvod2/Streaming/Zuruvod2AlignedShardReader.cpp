/*
 * Copies byte ranges from a set of shard files into caller memory with as few reads as the layout
 * allows. The constructor opens and checks the shards; readSlicesConcurrently() sorts the tasks,
 * merges neighbours into runs and passes each run to readRun(), on the calling thread alone or
 * with helpers. readRun() reads either straight into the destination or, with the page cache
 * bypassed, through an aligned bounce buffer. Calls run one at a time under callMutex_, while
 * mutex_ and the count of active readers let close() wait until no call uses the descriptors.
 */
#include "PellucorZuruvod2/Streaming/Zuruvod2AlignedShardReader.h"

#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pellucor {

namespace {
using Error = Zuruvod2StreamingError;
constexpr int kClosedCode = 9; // EBADF

// Rounds v up to a multiple of a, which must not be zero: 20000 with 16384 gives 32768, while
// 16384 stays as it is.
uint64_t roundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
} // namespace

Zuruvod2AlignedShardReader::Zuruvod2AlignedShardReader(
    const std::vector<std::filesystem::path>& shardURLs, int64_t maxAlignedSliceBytes,
    int64_t workerCount, bool bypassPageCache,
    const std::vector<Zuruvod2ShardIdentity>& expectedIdentities)
    : bypassPageCache_(bypassPageCache), maxWorkers_(std::max<int64_t>(workerCount, 1)) {
  // A direct read needs a buffer of whole alignment units, so a largest slice of 20000 bytes gives
  // 32768 bytes per buffer, and zero or less gives one unit of 16384.
  if (bypassPageCache_)
    bounceCapacity_ = maxAlignedSliceBytes <= 0
                          ? int64_t(alignment)
                          : int64_t(roundUp(uint64_t(maxAlignedSliceBytes), alignment));
  shardPaths_ = shardURLs;
  fds_.assign(shardURLs.size(), -1);
  directFds_.assign(shardURLs.size(), -1);
  fileSizes_.assign(shardURLs.size(), 0);
  // The destructor does not run for an object whose constructor throws, so the failure paths below
  // call this themselves. The -1 entries mark shards not opened yet.
  auto cleanUp = [&] {
    for (int& fd : fds_)
      if (fd >= 0) ::close(fd), fd = -1;
    for (int& fd : directFds_)
      if (fd >= 0) ::close(fd), fd = -1;
    for (void* b : bounceBuffers_) std::free(b);
    bounceBuffers_.clear();
  };
  if (!expectedIdentities.empty() && expectedIdentities.size() != shardURLs.size())
    throw Error::invalidConfiguration("shard identities given for " +
                                      std::to_string(expectedIdentities.size()) + " of " +
                                      std::to_string(shardURLs.size()) + " shards");
  for (size_t i = 0; i < shardURLs.size(); ++i) {
    int fd;
    do fd = ::open(shardURLs[i].c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // errno is saved first because the close calls in cleanUp may overwrite it.
      int code = errno;
      cleanUp();
      throw Error::ioError(shardURLs[i].string(), code);
    }
    fds_[i] = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
      int code = errno ? errno : EINVAL;
      cleanUp();
      throw Error::ioError(shardURLs[i].string(), code);
    }
    fileSizes_[i] = uint64_t(st.st_size);
    // The identity comes from fstat on the open descriptor and not from the path, so it describes
    // the very file that later reads will use.
    if (!expectedIdentities.empty() &&
        expectedIdentities[i] != Zuruvod2ShardIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino),
                                                       uint64_t(st.st_size)}) {
      cleanUp();
      throw Error::invalidSafetensorsHeader(
          shardURLs[i].filename().string() +
          " changed after its header was read (another file or another size); load the model again");
    }
    if (bypassPageCache_) {
      // O_DIRECT where the file system supports it; the buffered descriptor stays as fallback.
      if (auto& hook = afterBufferedOpenForTesting()) hook(i);
      directFds_[i] = openDirect(fd, shardURLs[i]);
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    } else {
      // Expert blocks are read at scattered offsets: read-ahead would only waste bandwidth.
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
  }
  if (bypassPageCache_) {
    // One buffer per possible worker, so that parallel workers never share one.
    for (int64_t w = 0; w < maxWorkers_; ++w) {
      void* block = nullptr;
      // posix_memalign returns its error code and does not report it through errno.
      int rc = ::posix_memalign(&block, alignment, size_t(bounceCapacity_));
      if (rc != 0) {
        cleanUp();
        throw Error::ioError("posix_memalign", rc);
      }
      bounceBuffers_.push_back(block);
    }
  }
}

Zuruvod2AlignedShardReader::~Zuruvod2AlignedShardReader() { close(); }

// An empty function means no hook. The constructor consults it only when the page cache is
// bypassed.
std::function<void(size_t)>& Zuruvod2AlignedShardReader::afterBufferedOpenForTesting() {
  static std::function<void(size_t)> hook;
  return hook;
}

// The direct descriptor must read the very file the buffered one holds (whose size bounds every
// read): reopened through the process's descriptor table, or, where that is not mounted, by name
// without following a link. A name may meanwhile lead to another file (a shard replaced in
// place), so whatever is opened is kept only when it is the same file (device and inode); else
// the buffered descriptor serves every read.
int Zuruvod2AlignedShardReader::openDirect(int fd, const std::filesystem::path& path) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return -1;
  // Takes over the candidate descriptor: on a mismatch it closes it, so the caller has nothing to
  // clean up before the next attempt.
  auto sameFile = [&](int candidate) {
    if (candidate < 0) return false;
    struct stat st {};
    if (::fstat(candidate, &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino)
      return true;
    ::close(candidate);
    return false;
  };
  // Opening through this path creates a separate open file, so O_DIRECT applies to the new
  // descriptor alone; a dup would share its flags with the buffered one.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (int direct = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT); sameFile(direct))
    return direct;
  if (int direct = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECT);
      sameFile(direct))
    return direct;
  // No direct descriptor is not an error: readRun() then reads the shard through the buffered one.
  return -1;
}

void Zuruvod2AlignedShardReader::close() {
  std::unique_lock lock(mutex_);
  if (isClosed_) return;
  // Set before the wait so that no new call can start. The wait releases mutex_, which a running
  // call needs in order to count itself out.
  isClosed_ = true;
  stateCondition_.wait(lock, [&] { return activeReaders_ == 0; });
  for (int& fd : fds_)
    if (fd >= 0) ::close(fd), fd = -1;
  for (int& fd : directFds_)
    if (fd >= 0) ::close(fd), fd = -1;
  for (void* b : bounceBuffers_) std::free(b);
  bounceBuffers_.clear();
}

void Zuruvod2AlignedShardReader::preadFully(int fd, int64_t shard, unsigned char* out,
                                            uint64_t count, uint64_t offset) const {
  while (count > 0) {
    // pread may return fewer bytes than asked, hence the loop. It takes an explicit offset and
    // leaves the file position alone, so several workers can use one descriptor at once.
    ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (n > 0) {
      out += n;
      offset += uint64_t(n);
      count -= uint64_t(n);
    } else if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::ioError(shardPaths_[size_t(shard)].string(), errno);
    } else {
      // Zero bytes mean the file ended before the run was complete, for instance because it shrank
      // after it was opened.
      throw Error::shortRead(shardPaths_[size_t(shard)].string() + " at offset " +
                             std::to_string(offset));
    }
  }
}

void Zuruvod2AlignedShardReader::readRun(const Run& run, const std::vector<int>& fds,
                                         const std::vector<int>& directFds, void* bounce,
                                         uint64_t& raw, uint64_t& aligned) const {
  const uint64_t size = fileSizes_[size_t(run.shard)];
  // Widens the run to aligned bounds. For offset 20000 and length 100, a is 16384, lead 3616, need
  // 3716 and A 16384; in a file of 30000 bytes readable is then 13616, since the aligned span
  // would pass the end.
  const uint64_t a = run.offset / alignment * alignment;
  const uint64_t lead = run.offset - a;
  const uint64_t need = lead + run.length;
  const uint64_t A = roundUp(need, alignment);
  const uint64_t readable = std::min(size, a + A) - a;
  if (readable < need)
    throw Error::shortRead(shardPaths_[size_t(run.shard)].string() + " clamped read " +
                           std::to_string(readable) + " < required " + std::to_string(need));
  if (bypassPageCache_) {
    unsigned char* block = static_cast<unsigned char*>(bounce);
    void* temporary = nullptr;
    // Merged runs always fit the bounce buffer, but a single task larger than its capacity does
    // not and gets a temporary block for this run.
    if (!block || uint64_t(bounceCapacity_) < A) {
      int rc = ::posix_memalign(&temporary, alignment, size_t(A));
      if (rc != 0) throw Error::ioError(shardPaths_[size_t(run.shard)].string(), rc);
      block = static_cast<unsigned char*>(temporary);
    }
    try {
      uint64_t got = 0;
      int direct = directFds[size_t(run.shard)];
      if (direct >= 0) {
        // One aligned request; the kernel stops at the end of the file.
        for (;;) {
          ssize_t n = ::pread(direct, block, size_t(A), static_cast<off_t>(a));
          if (n < 0 && errno == EINTR) continue;
          // Clipped to readable, because a file that has grown since it was opened can return more
          // than the size recorded then.
          if (n > 0) got = std::min<uint64_t>(uint64_t(n), readable);
          break; // on EINVAL and the like the buffered descriptor serves the run
        }
      }
      // Covers a missing direct descriptor, a failed direct read and a short one alike: the
      // buffered descriptor needs no alignment, so it can continue at a + got. The pages it
      // brought in are then dropped from the cache.
      if (got < readable) {
        int fd = fds[size_t(run.shard)];
        preadFully(fd, run.shard, block + got, readable - got, a + got);
        (void)::posix_fadvise(fd, static_cast<off_t>(a), static_cast<off_t>(readable),
                              POSIX_FADV_DONTNEED);
      }
      // The payload starts lead bytes into the block; the bytes before it are there only for
      // alignment.
      std::memcpy(run.destination, block + lead, size_t(run.length));
    } catch (...) {
      // temporary is null when the bounce buffer was large enough, and free does nothing with
      // null.
      std::free(temporary);
      throw;
    }
    std::free(temporary);
  } else {
    preadFully(fds[size_t(run.shard)], run.shard, run.destination, run.length, run.offset);
  }
  // Reached only after a successful read. The buffered path counts the same aligned span, although
  // it asks for the payload alone.
  raw += run.length;
  aligned += readable;
}

std::pair<uint64_t, uint64_t> Zuruvod2AlignedShardReader::readSlicesConcurrently(
    std::vector<ReadTask> tasks) {
  if (tasks.empty()) return {0, 0};
  std::lock_guard call(callMutex_);
  // Puts neighbouring slices of a shard next to each other, since the merge below compares a task
  // with the last run only.
  std::stable_sort(tasks.begin(), tasks.end(), [](const ReadTask& x, const ReadTask& y) {
    if (x.shardIndex != y.shardIndex) return x.shardIndex < y.shardIndex;
    return x.fileOffset < y.fileOffset;
  });
  std::vector<int> fds, directFds;
  std::vector<void*> bounces;
  {
    std::lock_guard lock(mutex_);
    if (isClosed_) throw Error::ioError("closed-reader", kClosedCode);
    // Counted in the same locked step as the closed check, so close() either refuses this call or
    // waits for it. The descriptors and buffers copied here stay valid until the count drops
    // again.
    ++activeReaders_;
    fds = fds_;
    directFds = directFds_;
    bounces = bounceBuffers_;
  }
  // Counts the call out on every way out, exceptions included; otherwise close() would wait
  // forever.
  struct Release {
    Zuruvod2AlignedShardReader& r;
    ~Release() {
      std::lock_guard lock(r.mutex_);
      if (--r.activeReaders_ == 0 && r.isClosed_) r.stateCondition_.notify_all();
    }
  } release{*this};

  if (fds.empty() || (bypassPageCache_ && bounces.empty()))
    throw Error::ioError("closed-reader", kClosedCode);

  uint64_t rawBytes = 0;
  std::vector<Run> runs;
  for (const ReadTask& t : tasks) {
    if (t.shardIndex < 0 || size_t(t.shardIndex) >= fds.size())
      throw Error::invalidConfiguration("Read task for shard " + std::to_string(t.shardIndex) +
                                        " of " + std::to_string(fds.size()));
    const uint64_t size = fileSizes_[size_t(t.shardIndex)];
    // Comparing the offset first keeps size - fileOffset from wrapping below zero. All tasks are
    // checked before the first read, so a bad one leaves every destination untouched.
    if (t.byteCount < 0 || t.fileOffset > size || size - t.fileOffset < uint64_t(t.byteCount))
      throw Error::shortRead(shardPaths_[size_t(t.shardIndex)].string() + " slice [" +
                             std::to_string(t.fileOffset) + ", +" + std::to_string(t.byteCount) +
                             ") exceeds file size " + std::to_string(size));
    if (t.byteCount == 0) continue;
    rawBytes += uint64_t(t.byteCount);
    auto* dest = static_cast<unsigned char*>(t.destination);
    if (!runs.empty()) {
      Run& last = runs.back();
      uint64_t merged = last.length + uint64_t(t.byteCount);
      // Merging needs the slices to touch both in the file and in memory. Two slices of 4096 bytes
      // at offsets 0 and 4096 with adjoining destinations become one run of 8192. The margin of
      // two alignment units covers the rounding at both ends: a capacity of 65536 allows merged
      // runs of up to 32768 bytes.
      if (last.shard == t.shardIndex && t.fileOffset == last.offset + last.length &&
          dest == last.destination + last.length && merged <= maxRunBytes &&
          (!bypassPageCache_ || merged + bounceMargin <= uint64_t(bounceCapacity_))) {
        last.length = merged;
        continue;
      }
    }
    runs.push_back({t.shardIndex, t.fileOffset, uint64_t(t.byteCount), dest});
  }
  lastRunCount_ = runs.size();
  if (runs.empty()) return {0, 0};

  // Buffered reads use threads only from 2 MiB of payload on; with the bypass, two runs and two
  // workers are enough.
  const bool parallel = runs.size() >= 2 && maxWorkers_ >= 2 &&
                        (bypassPageCache_ || rawBytes >= parallelBytesPerWorker);
  if (!parallel) {
    uint64_t raw = 0, aligned = 0;
    void* bounce = bypassPageCache_ ? bounces.front() : nullptr;
    for (const Run& run : runs) readRun(run, fds, directFds, bounce, raw, aligned);
    return {raw, aligned};
  }

  // Longest first, so that dealing the runs out in turn spreads the bytes: lengths 8, 6, 4 and 2
  // over two workers give 12 and 8.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Run& x, const Run& y) { return x.length > y.length; });
  size_t workers;
  if (bypassPageCache_) {
    workers = std::min(runs.size(), bounces.size());
  } else {
    // One worker for each 2 MiB begun: 5 MiB asks for three, limited by the number of runs and by
    // maxWorkers_.
    uint64_t wanted = std::max<uint64_t>(
        1, (rawBytes + parallelBytesPerWorker - 1) / parallelBytesPerWorker);
    workers = size_t(std::min<uint64_t>({wanted, runs.size(), uint64_t(maxWorkers_)}));
  }
  // Every worker writes to its own slot, so the totals need no lock.
  struct Slot {
    uint64_t raw = 0, aligned = 0;
    std::exception_ptr error;
  };
  std::vector<Slot> slots(workers);
  auto work = [&](size_t w) {
    try {
      void* bounce = bypassPageCache_ ? bounces[w] : nullptr;
      for (size_t i = w; i < runs.size(); i += workers)
        readRun(runs[i], fds, directFds, bounce, slots[w].raw, slots[w].aligned);
    } catch (...) {
      // An exception that left a thread's function would end the process. It is stored instead;
      // this worker skips its remaining runs while the others carry on.
      slots[w].error = std::current_exception();
    }
  };
  {
    // The calling thread works as worker 0. Leaving this block joins the helpers, so the slots are
    // complete before they are read below.
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
  }
  uint64_t raw = 0, aligned = 0;
  for (auto& s : slots) {
    // The failure of the lowest-numbered worker is the one reported. Other runs may have finished
    // by then, so after an exception the destinations can be partly filled.
    if (s.error) std::rethrow_exception(s.error);
    raw += s.raw;
    aligned += s.aligned;
  }
  return {raw, aligned};
}

} // namespace pellucor
