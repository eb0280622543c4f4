/*
 * Keeps a fixed set of memory slots filled with experts read from one file by positioned reads,
 * and tracks which expert each slot holds. A cached load runs in two stages: planning matches
 * experts to slots under cacheLock_ and empties the records of the victims, then execution reads
 * the misses in parallel without that lock and records them once all the reads have succeeded.
 * Reads start on the direct descriptor and fall back to the buffered one, passing through a
 * staging buffer when a slot form is set. Withholding takes slots out of planning and hands their
 * pages back until they are readmitted.
 */
#include "Skerrow/Infrastructure/Streaming/PreadExpertStreamer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "Skerrow/Infrastructure/Concurrency/IOWorkerPool.h"
#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Infrastructure/Streaming/StreamerError.h"

namespace skerrow {

const char* expertCachePolicyName(ExpertCachePolicy policy) { return policy == ExpertCachePolicy::lru ? "lru" : "lfu"; }

// The match is exact and case-sensitive; an unknown name gives nullopt, so the caller decides on a
// default or an error.
std::optional<ExpertCachePolicy> expertCachePolicyFromName(const std::string& name) {
  if (name == "lru") return ExpertCachePolicy::lru;
  if (name == "lfu") return ExpertCachePolicy::lfu;
  return std::nullopt;
}

// The result is relative to the start of the stream; loadExpert adds streamOffset. The explicit
// table serves layer 0 only, and an id past its end falls through to the formula. With 64 experts
// per layer and a stride of 4096, layer 2, expert 3 has index 2 * 64 + 3 = 131 and offset 536576.
uint64_t StreamLayout::expertOffset(int64_t layer, int64_t expert) const {
  require(layer >= 0 && expert >= 0 && expertsPerLayer >= 0, "negative layer or expert id");
  if (layer == 0 && expertOffsets && static_cast<uint64_t>(expert) < expertOffsets->size())
    return (*expertOffsets)[static_cast<size_t>(expert)];
  uint64_t base, index, offset;
  // Each step is checked, because a wrapped product could land on a small offset that looks valid
  // and pass the later range check.
  if (__builtin_mul_overflow(static_cast<uint64_t>(layer), static_cast<uint64_t>(expertsPerLayer), &base) ||
      __builtin_add_overflow(base, static_cast<uint64_t>(expert), &index) ||
      __builtin_mul_overflow(index, expertStride, &offset))
    contractViolation("expert offset overflows");
  return offset;
}

void parallelForIO(size_t count, const std::function<void(size_t)>& fn) { IOWorkerPool::shared().parallelFor(count, fn); }

PreadExpertStreamer::PreadExpertStreamer(const StreamLayout& layout, const DevicePtr& device, int64_t slotCount,
                                         ExpertCachePolicy cachePolicy, std::optional<int> fileDescriptor,
                                         std::shared_ptr<const ExpertSlotForm> slotForm)
    : layout_(layout), slotCount_(slotCount), cachePolicy_(cachePolicy), device_(device ? device : Device::systemDefault()),
      slotForm_(std::move(slotForm)) {
  // Both contract checks come before the descriptor is opened, so a failure here leaves nothing to
  // close.
  require(slotCount >= 1, "expert streamer needs at least one slot");
  require(!slotForm_ || (slotForm_->convert && slotForm_->staging && slotForm_->staging->bufferBytes() >= layout.expertStride),
          "a slot form needs a conversion and staging buffers of the stride");
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO. It has no effect on reads of
  // a regular file.
  fd_ = fileDescriptor ? ::fcntl(*fileDescriptor, F_DUPFD_CLOEXEC, 0)
                       : ::open(layout.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) throw StreamerError::openFailed(layout.path, errno);
  struct stat st;
  uint64_t needed;
  // The file must reach the end of the stream: offset 4096 and size 8192 need 12288 bytes. A sum
  // that wraps counts as too large for any file and is reported as UINT64_MAX.
  bool overflow = __builtin_add_overflow(layout.streamOffset, layout.streamSize, &needed);
  if (::fstat(fd_, &st) == 0 && (overflow || static_cast<uint64_t>(st.st_size) < needed)) {
    ::close(fd_);
    throw StreamerError::sizeMismatch(overflow ? UINT64_MAX : needed, static_cast<uint64_t>(st.st_size));
  }
  const uint64_t page = static_cast<uint64_t>(::getpagesize());
  // A slot is sized for the larger of the stored stride and the form's bytes, then rounded up to
  // whole pages: 5000 bytes take 8192 with 4 KiB pages. The check below keeps that rounding from
  // wrapping. Whole pages leave a direct read room for its last block and let withholdSlots return
  // the entire allocation.
  const uint64_t held = std::max(layout.expertStride, slotForm_ ? slotForm_->slotBytes : 0);
  if (held > UINT64_MAX - page) {
    ::close(fd_);
    throw StreamerError::allocFailed(ENOMEM);
  }
  slotAllocationSize_ = (held + page - 1) / page * page;
  try {
    for (int64_t s = 0; s < slotCount; ++s) {
      void* memory = allocateExpertMemory(slotAllocationSize_);
      // The buffer takes over the memory through its deleter, and slotPointers_ keeps only a plain
      // address. When wrapping fails there is no buffer to own the memory, so it is freed by hand.
      BufferPtr buffer = device_->makeBufferNoCopy(memory, slotAllocationSize_, [](void* p, size_t) { std::free(p); });
      if (!buffer) {
        std::free(memory);
        throw StreamerError::bufferWrapFailed();
      }
      slotPointers_.push_back(memory);
      slotBuffers_.push_back(std::move(buffer));
    }
  } catch (...) {
    // A constructor that throws never runs its destructor, so the descriptor has to be closed
    // here. Dropping the buffers releases the slots made so far.
    slotBuffers_.clear();
    ::close(fd_);
    throw;
  }
  // Buffered reads take what they ask for and no read-ahead, which would be pages of other
  // experts left in the cache.
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
  directFd_ = openDirect(fd_, layout.path);
  // -1 marks a slot that holds no expert. A last use of 0 is older than any counted plan, as the
  // first of those gets tick 1.
  slotExpert_.assign(static_cast<size_t>(slotCount), -1);
  slotLastUse_.assign(static_cast<size_t>(slotCount), 0);
  withheld_.assign(static_cast<size_t>(slotCount), false);
  expertUseCount_.assign(static_cast<size_t>(std::max<int64_t>(layout.expertsPerLayer, 1)), 0);
}

// A second descriptor for direct reads (a duplicate would share the flags), on the very file `fd`
// holds: reopened through the process's descriptor table, or, where that is not mounted, by
// name. A name may meanwhile lead to another file (a pack moved into this one's place) and the
// descriptor may have been opened through the model's directory, which the name no longer
// reaches: whatever is opened must be the same file (device and inode), else no direct reads.
int PreadExpertStreamer::openDirect(int fd, const std::string& path) {
  struct stat held;
  if (::fstat(fd, &held) != 0) return -1;
  // Takes charge of the candidate: a descriptor of another file is closed here, so the caller
  // holds one only when this returns true.
  auto sameFile = [&](int candidate) {
    struct stat st;
    if (candidate < 0) return false;
    if (::fstat(candidate, &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino) return true;
    ::close(candidate);
    return false;
  };
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (int direct = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT); sameFile(direct)) return direct;
  if (int direct = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECT); sameFile(direct)) return direct;
  return -1;
}

// Slot memory is not freed here but left to the deleters given with the buffers.
PreadExpertStreamer::~PreadExpertStreamer() {
  if (fd_ >= 0) ::close(fd_);
  if (directFd_ >= 0) ::close(directFd_);
}

// The whole expert must lie inside the stream, not just its first byte. With a stream of 10000
// bytes and a stride of 4096, offset 4096 ends at 8192 and passes, while 8192 would end at 12288
// and throws.
uint64_t PreadExpertStreamer::checkedExpertOffset(int64_t layer, int64_t expert) const {
  uint64_t off = layout_.expertOffset(layer, expert);
  uint64_t end;
  if (__builtin_add_overflow(off, layout_.expertStride, &end) || end > layout_.streamSize)
    throw StreamerError::offsetOutOfRange(off);
  return off;
}

void PreadExpertStreamer::readBuffered(void* into, uint64_t fileOffset, uint64_t count, uint64_t done) const {
  auto* out = static_cast<char*>(into);
  while (done < count) {
    // pread carries its own offset and leaves the descriptor's position alone, so several threads
    // can read through fd_ at once.
    ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(fileOffset + done));
    if (n < 0) throw StreamerError::preadFailed(errno);
    // Zero means the file ended before `count` bytes arrived, as when it was truncated after the
    // constructor's size check.
    if (n == 0) throw StreamerError::sizeMismatch(count, done);
    done += static_cast<uint64_t>(n);
  }
  // The expert now lives in its slot; its pages in the cache would be a second copy. The range is
  // widened to whole pages (the kernel keeps pages the range only touches).
  const uint64_t page = static_cast<uint64_t>(::getpagesize()), from = fileOffset / page * page;
  ::posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>((fileOffset + count + page - 1) / page * page - from),
                  POSIX_FADV_DONTNEED);
}

// A direct read of whole blocks, rounded up within the `capacity` bytes the memory has (a slot or
// staging buffer is allocated in whole pages); near the end of the file the read comes back
// short, and what counts is that `count` bytes arrived. EINVAL means the file system takes no
// direct reads: from then on every read goes buffered (the descriptor stays open until the
// streamer goes, as other reads may still be using it).
void PreadExpertStreamer::readFull(void* into, uint64_t fileOffset, uint64_t count, uint64_t capacity) const {
  const int direct = directFd_;
  const uint64_t a = directAlignment;
  // O_DIRECT needs both the file offset and the memory on block boundaries, so an expert stored
  // off a 4096 boundary is read buffered every time.
  if (direct < 0 || directRefused_.load() || fileOffset % a || reinterpret_cast<uintptr_t>(into) % a || count > capacity)
    return readBuffered(into, fileOffset, count);
  // A count of 5000 becomes 8192 when the capacity allows it. With a capacity of 6000 only 4096
  // would fit in whole blocks, less than the count, so the read goes buffered.
  const uint64_t length = std::min<uint64_t>((count + a - 1) / a * a, capacity / a * a);
  if (length < count) return readBuffered(into, fileOffset, count);
  auto* out = static_cast<char*>(into);
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(direct, out + done, length - done, static_cast<off_t>(fileOffset + done));
    if (n < 0 && errno == EINVAL && done == 0) {
      // Several workers may get here together; they all store the same value, and each repeats its
      // own read buffered from the start.
      directRefused_ = true;
      return readBuffered(into, fileOffset, count);
    }
    if (n < 0) throw StreamerError::preadFailed(errno);
    if (n == 0) throw StreamerError::sizeMismatch(count, done);
    done += static_cast<uint64_t>(n);
    // A direct read can resume only on a block boundary. For a count of 10000, a short read that
    // stops at 4096 goes on directly, while one that stops at 5000 is finished by the buffered
    // read from byte 5000.
    if (done < count && done % a) return readBuffered(into, fileOffset, count, done);
  }
}

void PreadExpertStreamer::readExpert(void* into, uint64_t fileOffset, uint64_t capacity) const {
  if (!slotForm_) return readFull(into, fileOffset, layout_.expertStride, capacity);
  // Waits when every buffer is lent out. The lease lasts until the conversion has finished, and
  // goes back as well when the read or the conversion throws.
  ExpertStagingPool::Lease staging = slotForm_->staging->acquire();
  readFull(staging.data(), fileOffset, layout_.expertStride, slotForm_->staging->bufferBytes());
  // A slot's first fill: its pages are made in one call, as a direct read makes them, rather than
  // a fault for each page the conversion writes (a cold 128-token prompt's 384 experts took the
  // I/O threads 1.0 s to populate and convert against 1.6-1.8 s). A filled slot's pages are there.
  ::madvise(into, slotForm_->slotBytes, MADV_POPULATE_WRITE);
  slotForm_->convert(static_cast<const uint8_t*>(staging.data()), static_cast<uint8_t*>(into));
}

// Overwrites the slot whatever the cache has on record for it and leaves that record alone, so the
// caller must own the slot for the length of the read. The lock covers only the copy of the buffer
// pointer, which lets reads into different slots run in parallel.
ExpertSlotView PreadExpertStreamer::loadExpert(int64_t layer, int64_t expert, int64_t slot) {
  if (slot < 0 || slot >= slotCount_) throw StreamerError::slotOutOfRange(slot);
  uint64_t off = checkedExpertOffset(layer, expert);
  BufferPtr buffer;
  {
    // The buffer is held during the read, so an adoption that swaps this slot cannot free it.
    std::lock_guard lock(cacheLock_);
    buffer = slotBuffers_[static_cast<size_t>(slot)];
  }
  readExpert(buffer->contents(), layout_.streamOffset + off, buffer->length());
  return {buffer, 0, slotExpertBytes()};
}

// Picks slots in rotation: with 4 slots, a cursor at 3 uses slot 3 and moves on to 0.
ExpertSlotView PreadExpertStreamer::loadExpert(int64_t layer, int64_t expert) {
  int64_t slot;
  {
    std::lock_guard lock(cursorLock_);
    slot = nextSlot_;
    nextSlot_ = (slot + 1) % slotCount_;
  }
  {
    // The slot's bytes become this read's: another expert on record there would be a plan's hit
    // on them.
    std::lock_guard lock(cacheLock_);
    auto& held = slotExpert_[static_cast<size_t>(slot)];
    // Records in the cache are layer-0 ids, so the entry may stay only when this read brings that
    // same expert again; otherwise it is cleared before the bytes change.
    if (layer != 0 || held != expert) held = -1;
  }
  return loadExpert(layer, expert, slot);
}

bool PreadExpertStreamer::evictsByUseCount() const { return cachePolicy_ == ExpertCachePolicy::lfu; }

// True when slot `a` should go before slot `b`. By use count, an expert used 3 times goes before
// one used 5 times, and equal counts fall back to the older last use.
bool PreadExpertStreamer::shouldEvictSlot(int64_t a, int64_t b, bool byUseCount) const {
  const auto sa = static_cast<size_t>(a), sb = static_cast<size_t>(b);
  if (byUseCount) {
    int64_t ea = slotExpert_[sa], eb = slotExpert_[sb];
    // An empty slot goes before any filled one. Two empty slots compare equal, as a consistent
    // sort order requires.
    if (ea == -1 || eb == -1) return ea < eb;
    auto count = [&](int64_t e) {
      return e >= 0 && static_cast<size_t>(e) < expertUseCount_.size() ? expertUseCount_[static_cast<size_t>(e)] : 0;
    };
    int64_t ca = count(ea), cb = count(eb);
    if (ca != cb) return ca < cb;
  }
  return slotLastUse_[sa] < slotLastUse_[sb];
}

// Decides without reading anything. If the slots hold [7, -1, 3] and experts [3, 9] are asked for,
// 3 hits slot 2 and 9 takes the empty slot 1: assignedSlots is [2, 1], hits is 1 and misses is
// [1]. Misses are positions in `experts`, not expert ids.
std::optional<ExpertCachePlan> PreadExpertStreamer::makeExpertCachePlan(const std::vector<int64_t>& experts,
                                                                        const std::set<int64_t>& avoidingSlots,
                                                                        bool countsUse) {
  const auto n = static_cast<int64_t>(experts.size());
  require(n <= slotCount_, "more experts requested than the streamer has slots");
  for (int64_t e : experts) require(e >= 0, "negative expert id");
  std::lock_guard lock(cacheLock_);
  // The new tick is stored only once the plan is known to fit.
  const int64_t tick = useClock_ + 1;
  std::vector<int64_t> assigned(experts.size(), -1);
  std::vector<bool> taken(static_cast<size_t>(slotCount_), false);
  // Each slot serves one request. If an expert is listed twice and held once, the second entry
  // becomes a miss with a slot of its own.
  for (size_t i = 0; i < experts.size(); ++i)
    for (int64_t j = 0; j < slotCount_; ++j)
      if (!taken[static_cast<size_t>(j)] && slotExpert_[static_cast<size_t>(j)] == experts[i]) {
        assigned[i] = j;
        taken[static_cast<size_t>(j)] = true;
        break;
      }
  // Marked after the hits are found, so an expert already held in an avoided slot is still a hit;
  // avoidance only keeps the slot from being a victim.
  for (int64_t s : avoidingSlots)
    if (s >= 0 && s < slotCount_) taken[static_cast<size_t>(s)] = true;
  for (int64_t s = 0; s < slotCount_; ++s)
    if (withheld_[static_cast<size_t>(s)]) taken[static_cast<size_t>(s)] = true;
  std::vector<int64_t> misses, candidates;
  for (size_t i = 0; i < experts.size(); ++i)
    if (assigned[i] == -1) misses.push_back(static_cast<int64_t>(i));
  for (int64_t j = 0; j < slotCount_; ++j)
    if (!taken[static_cast<size_t>(j)]) candidates.push_back(j);
  const bool byUseCount = evictsByUseCount();
  // The sort is stable, so slots of equal rank are taken in ascending order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](int64_t a, int64_t b) { return shouldEvictSlot(a, b, byUseCount); });
  // Nothing has been changed up to here, so a plan that does not fit leaves the cache as it was.
  if (candidates.size() < misses.size()) return std::nullopt;
  if (countsUse) {
    useClock_ = tick;
    for (int64_t e : experts)
      if (static_cast<size_t>(e) < expertUseCount_.size()) expertUseCount_[static_cast<size_t>(e)] += 1;
    for (size_t i = 0; i < experts.size(); ++i)
      if (assigned[i] != -1) slotLastUse_[static_cast<size_t>(assigned[i])] = tick;
  }
  for (size_t k = 0; k < misses.size(); ++k) {
    int64_t slot = candidates[k];
    assigned[static_cast<size_t>(misses[k])] = slot;
    // The old expert is struck off before its bytes are overwritten, so no other plan can hit a
    // half-read slot. Until the read is admitted the slot looks empty to later plans too; a caller
    // that plans again before then must name it in avoidingSlots.
    slotExpert_[static_cast<size_t>(slot)] = -1;
    slotLastUse_[static_cast<size_t>(slot)] = countsUse ? tick : useClock_;
  }
  ExpertCachePlan plan;
  plan.experts = experts;
  plan.assignedSlots = std::move(assigned);
  plan.hits = n - static_cast<int64_t>(misses.size());
  plan.misses = std::move(misses);
  return plan;
}

std::optional<ExpertCachePlan> PreadExpertStreamer::planExpertsCachedIfPossible(const std::vector<int64_t>& experts,
                                                                                const std::set<int64_t>& avoidingSlots,
                                                                                bool countsUse) {
  return makeExpertCachePlan(experts, avoidingSlots, countsUse);
}

// For callers that know their experts fit: a plan that finds too few free slots is a contract
// violation here, not an empty result. Use is always counted.
ExpertCachePlan PreadExpertStreamer::planExpertsCached(const std::vector<int64_t>& experts,
                                                       const std::set<int64_t>& avoidingSlots) {
  auto plan = makeExpertCachePlan(experts, avoidingSlots, true);
  require(plan.has_value(), "no expert cache plan fits the free slots");
  return *plan;
}

// Works on a plan whose slots are already reserved, and admits its misses together or not at all.
std::vector<ExpertSlotView> PreadExpertStreamer::executeExpertCachePlan(const ExpertCachePlan& plan,
                                                                        const std::set<int64_t>& skippingMisses,
                                                                        const std::function<void()>& beforeAdmitting) {
  require(static_cast<int64_t>(plan.experts.size()) <= slotCount_ && plan.assignedSlots.size() == plan.experts.size(),
          "inconsistent expert cache plan");
  for (int64_t m : plan.misses) require(m >= 0 && static_cast<size_t>(m) < plan.experts.size(), "plan miss out of range");
  std::vector<int64_t> toRead;
  // skippingMisses also holds positions in the plan. Skipped misses are not read but are still
  // admitted below, so their bytes must be in their slots by the time beforeAdmitting returns.
  for (int64_t m : plan.misses)
    if (!skippingMisses.count(m)) toRead.push_back(m);
  std::mutex errorLock;
  std::exception_ptr firstError;
  parallelForIO(toRead.size(), [&](size_t k) {
    const auto m = static_cast<size_t>(toRead[k]);
    try {
      loadExpert(0, plan.experts[m], plan.assignedSlots[m]);
    } catch (...) {
      // Errors are kept rather than thrown out of the worker, so the other reads still run to
      // their end; the first one recorded is rethrown afterwards.
      std::lock_guard lock(errorLock);
      if (!firstError) firstError = std::current_exception();
    }
  });
  // Leaving here admits none of the misses, not even those read in full: their slots keep the -1
  // set by the planning and are read again when next wanted.
  if (firstError) std::rethrow_exception(firstError);
  // Runs without cacheLock_ held, so it may call methods that take that lock.
  if (beforeAdmitting) beforeAdmitting();
  {
    std::lock_guard lock(cacheLock_);
    for (int64_t m : plan.misses) {
      int64_t slot = plan.assignedSlots[static_cast<size_t>(m)];
      require(slot >= 0 && slot < slotCount_, "plan slot out of range");
      slotExpert_[static_cast<size_t>(slot)] = plan.experts[static_cast<size_t>(m)];
    }
  }
  return expertCachePlanBuffers(plan);
}

std::vector<ExpertSlotView> PreadExpertStreamer::loadExpertsCached(const std::vector<int64_t>& experts) {
  return executeExpertCachePlan(planExpertsCached(experts));
}

// Views come in the order of plan.experts. The pointers are copied under one lock, so all views
// show the slots as they were at the same moment.
std::vector<ExpertSlotView> PreadExpertStreamer::expertCachePlanBuffers(const ExpertCachePlan& plan) const {
  require(plan.assignedSlots.size() == plan.experts.size(), "inconsistent expert cache plan");
  std::vector<BufferPtr> snapshot;
  {
    std::lock_guard lock(cacheLock_);
    snapshot = slotBuffers_;
  }
  std::vector<ExpertSlotView> views;
  views.reserve(plan.experts.size());
  for (int64_t slot : plan.assignedSlots) {
    require(slot >= 0 && slot < slotCount_, "plan slot out of range");
    views.push_back({snapshot[static_cast<size_t>(slot)], 0, slotExpertBytes()});
  }
  return views;
}

std::set<int64_t> PreadExpertStreamer::residentExperts() const {
  std::lock_guard lock(cacheLock_);
  std::set<int64_t> ids;
  for (int64_t e : slotExpert_)
    if (e >= 0) ids.insert(e);
  return ids;
}

// Also lists slots that a plan has assigned but not yet admitted, since their record is -1 as
// well.
std::vector<int64_t> PreadExpertStreamer::emptySlots() const {
  std::lock_guard lock(cacheLock_);
  std::vector<int64_t> slots;
  for (int64_t s = 0; s < slotCount_; ++s)
    if (slotExpert_[static_cast<size_t>(s)] < 0 && !withheld_[static_cast<size_t>(s)]) slots.push_back(s);
  return slots;
}

int64_t PreadExpertStreamer::withholdSlots(int64_t count, int64_t keepUsable) {
  std::lock_guard lock(cacheLock_);
  std::vector<int64_t> order;
  for (int64_t s = 0; s < slotCount_; ++s)
    if (!withheld_[static_cast<size_t>(s)]) order.push_back(s);
  const bool byUseCount = evictsByUseCount();
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return shouldEvictSlot(a, b, byUseCount); });
  // With 8 slots in use, keepUsable 6 and count 5, this is min(5, 2) = 2. When keepUsable exceeds
  // the slots in use it turns negative, the loop does not run and 0 is returned.
  const int64_t most = std::min(count, static_cast<int64_t>(order.size()) - std::max<int64_t>(keepUsable, 0));
  int64_t done = 0;
  for (; done < most; ++done) {
    // MADV_DONTNEED drops the pages but keeps the address range, so the buffer stays valid and
    // later reads fill it again. The expert's bytes are gone, so its record must be cleared with
    // them.
    const auto s = static_cast<size_t>(order[static_cast<size_t>(done)]);
    ::madvise(slotPointers_[s], slotAllocationSize_, MADV_DONTNEED);
    slotExpert_[s] = -1;
    withheld_[s] = true;
  }
  return done;
}

// Takes the lowest-numbered withheld slots first. Nothing is allocated: their records are already
// -1, and the pages come back when the next read writes to them.
int64_t PreadExpertStreamer::readmitSlots(int64_t count) {
  std::lock_guard lock(cacheLock_);
  int64_t done = 0;
  for (int64_t s = 0; s < slotCount_ && done < count; ++s)
    if (withheld_[static_cast<size_t>(s)]) withheld_[static_cast<size_t>(s)] = false, ++done;
  return done;
}

std::vector<int64_t> PreadExpertStreamer::mostUsedMissing(int64_t count) const {
  std::lock_guard lock(cacheLock_);
  std::vector<int64_t> missing;
  // An expert whose read is planned but not yet admitted counts as missing too.
  for (int64_t e = 0; e < static_cast<int64_t>(expertUseCount_.size()); ++e)
    if (expertUseCount_[static_cast<size_t>(e)] > 0 &&
        std::find(slotExpert_.begin(), slotExpert_.end(), e) == slotExpert_.end())
      missing.push_back(e);
  // Equal counts stay in ascending id order: with none resident, counts [2, 5, 5, 0] and a limit
  // of 2 give experts 1 and 2.
  std::stable_sort(missing.begin(), missing.end(), [this](int64_t a, int64_t b) {
    return expertUseCount_[static_cast<size_t>(a)] > expertUseCount_[static_cast<size_t>(b)];
  });
  // A negative count gives an empty list.
  if (static_cast<int64_t>(missing.size()) > count) missing.resize(static_cast<size_t>(std::max<int64_t>(count, 0)));
  return missing;
}

int64_t PreadExpertStreamer::withheldSlotCount() const {
  std::lock_guard lock(cacheLock_);
  return static_cast<int64_t>(std::count(withheld_.begin(), withheld_.end(), true));
}

// Adds up the buffers' lengths, withheld slots included, so it tells the address space set aside
// rather than the memory resident.
uint64_t PreadExpertStreamer::diagnosticSlotScratchBytes() const {
  std::lock_guard lock(cacheLock_);
  uint64_t total = 0;
  for (const auto& b : slotBuffers_) total += b->length();
  return total;
}

}  // namespace skerrow
