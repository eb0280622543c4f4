// Read-ahead advice and staged early reads of the routed-expert streamer.
#include <errno.h>
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Infrastructure/Streaming/PreadExpertStreamer.h"
#include "Skerrow/Infrastructure/Streaming/StreamerError.h"

namespace skerrow {

static uint64_t uptimeNanos() {
  // The monotonic clock is not set back with the wall clock, so the unsigned difference of two
  // reads cannot wrap.
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Sorting by offset means each range needs comparing only with the last merged one. Touching
// ranges join too: {0,10}, {10,5}, {20,5} become {0,15}, {20,5}.
std::vector<AdviceRange> PreadExpertStreamer::coalescedAdjacentAdviceRanges(std::vector<AdviceRange> ranges) {
  // posix_fadvise takes a length of 0 as everything up to the end of the file, so an empty range
  // must not reach it.
  std::erase_if(ranges, [](const AdviceRange& r) { return r.count == 0; });
  std::stable_sort(ranges.begin(), ranges.end(), [](const AdviceRange& a, const AdviceRange& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.count < b.count;
  });
  std::vector<AdviceRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty()) {
      AdviceRange& last = merged.back();
      uint64_t lastEnd = last.offset + last.count;  // ranges lie inside a file: no overflow
      if (r.offset <= lastEnd) {
        // The larger end wins, since r may lie wholly inside the last range.
        last.count = std::max(lastEnd, r.offset + r.count) - last.offset;
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

std::vector<AdviceRange> PreadExpertStreamer::expertAdviceRanges(const std::vector<int64_t>& experts) const {
  std::vector<AdviceRange> ranges;
  for (int64_t e : experts) {
    uint64_t off = layout_.expertOffset(0, e), end;
    // An expert whose range overflows or ends past the stream is left out without an error;
    // adviseExperts still counts it as requested.
    if (__builtin_add_overflow(off, layout_.expertStride, &end) || end > layout_.streamSize) continue;
    ranges.push_back({layout_.streamOffset + off, layout_.expertStride});
  }
  return ranges;
}

ExpertIOAdviceResult PreadExpertStreamer::adviseRanges(const std::vector<AdviceRange>& ranges, int64_t requested) {
  ExpertIOAdviceResult result{requested, 0, 0, 0, 0, 0};
  for (const auto& r : coalescedAdjacentAdviceRanges(ranges)) {
    require(r.offset <= static_cast<uint64_t>(INT64_MAX), "advice offset out of range");
    const uint64_t count = std::min<uint64_t>(r.count, 2147483647);
    uint64_t start = uptimeNanos();
    int rc = ::posix_fadvise(fd_, static_cast<off_t>(r.offset), static_cast<off_t>(count), POSIX_FADV_WILLNEED);
    uint64_t took = uptimeNanos() - start;
    // posix_fadvise returns its error number and does not set errno. A failed call still counts in
    // calls and bytes.
    if (rc != 0) result.failed += 1;
    result.calls += 1;
    result.bytes += count;
    result.maxCallNanos = std::max(result.maxCallNanos, took);
  }
  return result;
}

ExpertIOAdviceResult PreadExpertStreamer::adviseExperts(const std::vector<int64_t>& experts) {
  return adviseRanges(expertAdviceRanges(experts), static_cast<int64_t>(experts.size()));
}

// The resident experts are checked under cacheLock_, but the advice calls run after its release,
// so they do not hold up other users of the cache. Here requested counts only the experts found in
// no slot.
ExpertIOAdviceResult PreadExpertStreamer::adviseExpertMisses(const std::vector<int64_t>& experts) {
  std::vector<int64_t> kept;
  {
    std::lock_guard lock(cacheLock_);
    for (int64_t e : experts)
      if (std::find(slotExpert_.begin(), slotExpert_.end(), e) == slotExpert_.end()) kept.push_back(e);
  }
  return adviseRanges(expertAdviceRanges(kept), static_cast<int64_t>(kept.size()));
}

ExpertIOAdviceResult PreadExpertStreamer::adviseExpertCachePlanMisses(const ExpertCachePlan& plan) {
  std::vector<int64_t> experts;
  // Misses are positions, not expert ids: with experts {7, 3, 9} and misses {0, 2}, experts 7 and
  // 9 are advised.
  for (int64_t m : plan.misses) {
    require(m >= 0 && static_cast<size_t>(m) < plan.experts.size(), "plan miss out of range");
    experts.push_back(plan.experts[static_cast<size_t>(m)]);
  }
  return adviseRanges(expertAdviceRanges(experts), static_cast<int64_t>(plan.misses.size()));
}

std::shared_ptr<ExpertStagingBuffer> PreadExpertStreamer::makeStagingBuffer() {
  void* memory = allocateExpertMemory(slotAllocationSize_);
  BufferPtr buffer = device_->makeBufferNoCopy(memory, slotAllocationSize_, [](void* p, size_t) { std::free(p); });
  // Once wrapped, the memory belongs to the buffer, whose deallocator frees it; staging->pointer
  // only refers to it and must not be freed separately.
  if (!buffer) {
    std::free(memory);
    throw StreamerError::bufferWrapFailed();
  }
  auto staging = std::make_shared<ExpertStagingBuffer>();
  staging->pointer = memory;
  staging->buffer = std::move(buffer);
  return staging;
}

// Reads straight into the caller's memory, which must hold at least expertStride bytes, and
// changes no slot. The bytes reach the cache only when adoptStagedExpert swaps the staging buffer
// in.
void PreadExpertStreamer::readEarly(int64_t expert, void* into) const {
  uint64_t off = checkedExpertOffset(0, expert);
  // The caller promises the expert's bytes only, so no block is rounded up past them.
  readExpert(into, layout_.streamOffset + off, layout_.expertStride);
}

// Puts a staged expert into its planned slot without copying bytes. `index` is a position in
// plan.experts: with assignedSlots[2] == 5, index 2 fills slot 5. Afterwards the staging buffer
// holds the slot's former memory.
void PreadExpertStreamer::adoptStagedExpert(ExpertStagingBuffer& staging, const ExpertCachePlan& plan, int64_t index) {
  require(std::find(plan.misses.begin(), plan.misses.end(), index) != plan.misses.end(), "adopted position is not a miss");
  // The swapped memory becomes the slot's own, so it must have the full slot size and not just the
  // expert's stride.
  require(staging.buffer && staging.buffer->length() == slotAllocationSize_, "staging buffer has the wrong size");
  require(index >= 0 && static_cast<size_t>(index) < plan.assignedSlots.size(), "adopted position has no slot");
  int64_t slot = plan.assignedSlots[static_cast<size_t>(index)];
  require(slot >= 0 && slot < slotCount_, "plan slot out of range");
  std::lock_guard lock(cacheLock_);
  // Pointer and buffer change under one lock, so that nobody holding cacheLock_ sees a pointer
  // that belongs to another buffer.
  std::swap(staging.pointer, slotPointers_[static_cast<size_t>(slot)]);
  std::swap(staging.buffer, slotBuffers_[static_cast<size_t>(slot)]);
}

}  // namespace skerrow
