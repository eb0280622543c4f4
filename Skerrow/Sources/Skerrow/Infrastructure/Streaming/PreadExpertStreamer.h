#pragma once
// The per-layer routed-expert streamer: a fixed number of expert-sized slots (2 MiB-aligned host
// memory in huge pages where the system gives them, wrapped once as no-copy buffers), a cache of
// which expert each slot holds with LRU or LFU victims, and positioned reads of the misses in
// parallel. Also read-ahead advice and the staged early reads that are swapped into reserved
// slots without a copy.
// Experts are read past the page cache (O_DIRECT), so each is held once, in its slot, and expert
// traffic does not push the rest of the process out of memory. Where the file system refuses
// direct reads (tmpfs, some network file systems) or an expert is not block-aligned in its file,
// the read goes through the page cache and the pages it brought in are dropped right after.
// With a slot form (ExpertSlotForm.h) an expert is read into a staging buffer and converted into
// its slot by the reading thread; its slot view then covers the form's bytes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Skerrow/Infrastructure/Streaming/ExpertSlotForm.h"
#include "Skerrow/Infrastructure/Streaming/StreamLayout.h"

namespace skerrow {

class PreadExpertStreamer {
 public:
  static constexpr uint64_t scratchAlignment = 0x200000;

  /// Throws StreamerError. With a descriptor the streamer takes its own close-on-exec duplicate.
  PreadExpertStreamer(const StreamLayout& layout, const DevicePtr& device, int64_t slotCount, ExpertCachePolicy cachePolicy,
                      std::optional<int> fileDescriptor = std::nullopt,
                      std::shared_ptr<const ExpertSlotForm> slotForm = nullptr);
  ~PreadExpertStreamer();
  PreadExpertStreamer(const PreadExpertStreamer&) = delete;
  PreadExpertStreamer& operator=(const PreadExpertStreamer&) = delete;

  const StreamLayout& layout() const { return layout_; }
  int64_t slotCount() const { return slotCount_; }
  ExpertCachePolicy cachePolicy() const { return cachePolicy_; }
  uint64_t slotAllocationSize() const { return slotAllocationSize_; }
  /// The form experts take in their slots (null: as stored), and the bytes of one there.
  const std::shared_ptr<const ExpertSlotForm>& slotForm() const { return slotForm_; }
  uint64_t slotExpertBytes() const { return slotForm_ ? slotForm_->slotBytes : layout_.expertStride; }
  /// Whether reads still go past the page cache (false once the file system refused them).
  bool directReads() const { return directFd_ >= 0 && !directRefused_.load(); }
  /// Blocks of a direct read: file offsets, lengths and memory are aligned to this.
  static constexpr uint64_t directAlignment = 4096;

  // Uncached reads (no cache bookkeeping).
  ExpertSlotView loadExpert(int64_t layer, int64_t expert, int64_t slot);
  ExpertSlotView loadExpert(int64_t layer, int64_t expert);

  // The slot cache.
  /// `countsUse` false: a plan for experts that may be wanted (early reads of guesses), which
  /// leaves the experts' use counts and the hits' recency alone, so that an unused guess is the
  /// first to be evicted again.
  std::optional<ExpertCachePlan> planExpertsCachedIfPossible(const std::vector<int64_t>& experts,
                                                             const std::set<int64_t>& avoidingSlots = {},
                                                             bool countsUse = true);
  ExpertCachePlan planExpertsCached(const std::vector<int64_t>& experts, const std::set<int64_t>& avoidingSlots = {});
  std::vector<ExpertSlotView> executeExpertCachePlan(const ExpertCachePlan& plan, const std::set<int64_t>& skippingMisses,
                                                     const std::function<void()>& beforeAdmitting);
  std::vector<ExpertSlotView> executeExpertCachePlan(const ExpertCachePlan& plan) { return executeExpertCachePlan(plan, {}, {}); }
  std::vector<ExpertSlotView> loadExpertsCached(const std::vector<int64_t>& experts);
  std::vector<ExpertSlotView> expertCachePlanBuffers(const ExpertCachePlan& plan) const;
  std::set<int64_t> residentExperts() const;
  /// Slots that hold no expert (never filled, or emptied by a failed read), ascending; withheld
  /// slots are not among them.
  std::vector<int64_t> emptySlots() const;

  // Slots given back to the system while the rest of the process needs the memory (a prompt's
  // buffers, a context that has grown): a withheld slot holds nothing, its pages are returned,
  // and no plan assigns it until it is readmitted (empty, filled again by later reads). Callers
  // withhold and readmit only while no read into the layer's slots is in flight.
  /// Withholds up to `count` more slots, the least useful first (empty ones, then the cache's
  /// victims in order), leaving at least `keepUsable`; returns how many it withheld.
  int64_t withholdSlots(int64_t count, int64_t keepUsable);
  /// Readmits up to `count` withheld slots; returns how many.
  int64_t readmitSlots(int64_t count);
  int64_t withheldSlotCount() const;
  /// Up to `count` experts that are in no slot and have been used, the most used first.
  std::vector<int64_t> mostUsedMissing(int64_t count) const;
  /// Slots plans may assign: all but the withheld.
  int64_t usableSlotCount() const { return slotCount_ - withheldSlotCount(); }
  uint64_t diagnosticSlotScratchBytes() const;

  // Read advice.
  ExpertIOAdviceResult adviseExperts(const std::vector<int64_t>& experts);
  ExpertIOAdviceResult adviseExpertMisses(const std::vector<int64_t>& experts);
  ExpertIOAdviceResult adviseExpertCachePlanMisses(const ExpertCachePlan& plan);
  static std::vector<AdviceRange> coalescedAdjacentAdviceRanges(std::vector<AdviceRange> ranges);

  // Staged early reads.
  std::shared_ptr<ExpertStagingBuffer> makeStagingBuffer();
  /// Reads one expert (layer-0 offset rule) into caller memory of slotExpertBytes() (in the slot
  /// form, when there is one); no lock, no cache change.
  void readEarly(int64_t expert, void* into) const;
  void adoptStagedExpert(ExpertStagingBuffer& staging, const ExpertCachePlan& plan, int64_t index);

 private:
  /// A direct-read descriptor on the very file `fd` holds (found again at `path` where the
  /// process's descriptor table is not mounted), or -1.
  static int openDirect(int fd, const std::string& path);
  std::optional<ExpertCachePlan> makeExpertCachePlan(const std::vector<int64_t>& experts, const std::set<int64_t>& avoidingSlots,
                                                     bool countsUse);
  /// Whether victims go by use count (LFU; recency breaks ties) or by recency alone (LRU).
  bool evictsByUseCount() const;
  bool shouldEvictSlot(int64_t a, int64_t b, bool byUseCount) const;
  uint64_t checkedExpertOffset(int64_t layer, int64_t expert) const;
  /// `capacity`: the bytes writable at `into` (a direct read may fill whole blocks past `count`).
  void readFull(void* into, uint64_t fileOffset, uint64_t count, uint64_t capacity) const;
  std::vector<AdviceRange> expertAdviceRanges(const std::vector<int64_t>& experts) const;
  ExpertIOAdviceResult adviseRanges(const std::vector<AdviceRange>& ranges, int64_t requested);

  StreamLayout layout_;
  int64_t slotCount_;
  ExpertCachePolicy cachePolicy_;
  DevicePtr device_;
  int fd_ = -1;
  int directFd_ = -1;
  mutable std::atomic<bool> directRefused_{false};
  /// `done`: bytes of the `count` already in place (a direct read that came back short).
  void readBuffered(void* into, uint64_t fileOffset, uint64_t count, uint64_t done = 0) const;
  /// Reads the expert at `fileOffset` into `into` in its slot form (or as stored without one).
  void readExpert(void* into, uint64_t fileOffset, uint64_t capacity) const;
  std::shared_ptr<const ExpertSlotForm> slotForm_;
  uint64_t slotAllocationSize_ = 0;
  std::vector<void*> slotPointers_;
  std::vector<BufferPtr> slotBuffers_;
  int64_t nextSlot_ = 0;
  std::mutex cursorLock_;
  std::vector<int64_t> slotExpert_, slotLastUse_, expertUseCount_;
  std::vector<bool> withheld_;
  int64_t useClock_ = 0;
  mutable std::mutex cacheLock_;
};

/// Runs fn(0..count-1) on the shared I/O workers (the caller takes part) and waits for all.
void parallelForIO(size_t count, const std::function<void(size_t)>& fn);

}  // namespace skerrow
