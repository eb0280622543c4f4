/*
 * Keeps a fixed number of expert slots for one layer, filled on demand from the shard files.
 * prepareSlots turns expert ids into slot numbers: it reserves victims under lock_, reads without
 * the lock, then publishes the loaded slots and returns tensors of the kind groupedCompute takes.
 * warmSeedPersistentSlots fills the same slots by copying from a staging buffer. slotToExpert_ and
 * expertToSlotTable_ mirror each other and must change together under lock_. Methods ending in
 * Locked expect the caller to hold it.
 */
#include "PellucorZuruvod2/Streaming/Zuruvod2LayerExpertCache.h"

#include "PellucorZuruvod2/Streaming/Zuruvod2ExpertStreamer.h"
#include "PellucorZuruvod2/Zuruvod2StreamingError.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace pellucor {

using namespace tensor;
using Error = Zuruvod2StreamingError;

namespace {
// A steady clock, so a change of the system time cannot make an elapsed time negative.
uint64_t monotonicNanoseconds() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}
Error closedLayer() { return Error::ioError("closed-layer-cache", 9); }
} // namespace

// residentBytes_ and buffers_ read the member meta_, because the argument has been moved from;
// meta_ must therefore be declared before them.
Zuruvod2LayerExpertCache::Zuruvod2LayerExpertCache(const Settings& settings,
                                                   Zuruvod2LayerFileMeta meta,
                                                   std::shared_ptr<Zuruvod2AlignedShardReader> reader,
                                                   Zuruvod2ExpertActivation activation,
                                                   Array softcaps,
                                                   std::weak_ptr<Zuruvod2ExpertStreamer> owner)
    : s_(settings), meta_(std::move(meta)),
      residentBytes_(uint64_t(settings.slotCapacity) * meta_.perExpertBytes()),
      reader_(std::move(reader)), activation_(std::move(activation)), softcaps_(std::move(softcaps)),
      owner_(std::move(owner)), buffers_(settings.slotCapacity, meta_) {
  const size_t C = size_t(s_.slotCapacity);
  const size_t E = size_t(s_.numExperts);
  slotToExpert_.assign(C, -1);
  lastUsedTick_.assign(C, 0);
  // With per-pass partitions an expert can sit in one slot for each pass, so the table holds a
  // block of E entries per pass.
  expertToSlotTable_.assign(s_.perPassActive ? E * size_t(s_.passes) : E, -1);
  isProtectedSlot_.assign(C, false);
  expertPinnedEpoch_.assign(E, 0);
  slotPinnedEpoch_.assign(C, 0);
  expertMissEpoch_.assign(E, 0);
  expertMissSlot_.assign(E, -1);
}

int64_t Zuruvod2LayerExpertCache::passIndex(int64_t pass) const {
  // Clamps to the known passes: with 4 passes, 7 becomes 3 and -1 becomes 0.
  return std::max<int64_t>(0, std::min(std::max<int64_t>(s_.passes - 1, 0), pass));
}
int64_t Zuruvod2LayerExpertCache::tableKey(int64_t expert, int64_t p) const {
  // With 64 experts, expert 5 in pass 2 has key 5 + 2 * 64 = 133.
  return s_.perPassActive ? expert + p * s_.numExperts : expert;
}
std::pair<int64_t, int64_t> Zuruvod2LayerExpertCache::candidateRange(int64_t p) const {
  // Half-open range: with passCap 12, pass 2 owns slots 24 to 35.
  if (s_.perPassActive) return {p * s_.passCap, (p + 1) * s_.passCap};
  return {0, s_.slotCapacity};
}

// Starts a new pinning round. A pin counts only while its stored epoch equals the current one, so
// raising the counter releases all earlier pins without touching the arrays.
uint64_t Zuruvod2LayerExpertCache::nextPinEpochLocked() {
  ++pinEpoch_;
  // 0 marks entries that were never pinned, so it must not become a live epoch. On wrap-around the
  // arrays are cleared too, or old stamps could match again.
  if (pinEpoch_ == 0) {
    std::fill(expertPinnedEpoch_.begin(), expertPinnedEpoch_.end(), 0);
    std::fill(slotPinnedEpoch_.begin(), slotPinnedEpoch_.end(), 0);
    std::fill(expertMissEpoch_.begin(), expertMissEpoch_.end(), 0);
    pinEpoch_ = 1;
  }
  return pinEpoch_;
}

// Marks a slot as just used; the caller advances tickCounter_ first. Under sharedSLRU a hit also
// promotes the slot to the protected segment.
void Zuruvod2LayerExpertCache::touchHitLocked(int64_t slot) {
  lastUsedTick_[size_t(slot)] = tickCounter_;
  if (s_.policy != Zuruvod2EvictionPolicy::sharedSLRU) return;
  if (isProtectedSlot_[size_t(slot)] || s_.protectedCap <= 0) return;
  // The protected segment is full, so its least recently used slot is demoted. That slot keeps its
  // expert and its tick and merely becomes an ordinary candidate for eviction.
  if (protectedCount_ >= s_.protectedCap) {
    int64_t oldest = -1;
    for (int64_t s = 0; s < s_.slotCapacity; ++s)
      if (isProtectedSlot_[size_t(s)] &&
          (oldest < 0 || lastUsedTick_[size_t(s)] < lastUsedTick_[size_t(oldest)]))
        oldest = s;
    if (oldest >= 0) {
      isProtectedSlot_[size_t(oldest)] = false;
      --protectedCount_;
    }
  }
  isProtectedSlot_[size_t(slot)] = true;
  ++protectedCount_;
}

// Picks the slot to overwrite in the pass's range: the first empty one, else the least recently
// used. Under sharedSLRU unprotected slots go first, and a protected one is taken only when no
// other is left. Gives nullopt when everything in the range is pinned.
std::optional<int64_t> Zuruvod2LayerExpertCache::chooseVictimSlotLocked(int64_t p, uint64_t epoch) {
  auto [begin, end] = candidateRange(p);
  if (begin >= end) return std::nullopt;
  int64_t lru = -1, lruUnprotected = -1;
  for (int64_t s = begin; s < end; ++s) {
    // Must come before the test for an empty slot: a slot reserved earlier in this call is already
    // marked empty and would otherwise be given to a second expert.
    if (slotPinnedEpoch_[size_t(s)] == epoch) continue;
    int64_t e = slotToExpert_[size_t(s)];
    if (e < 0) return s;
    // This expert is wanted by the current call, so its slot has to survive until the call is
    // done.
    if (expertPinnedEpoch_[size_t(e)] == epoch) continue;
    uint64_t tick = lastUsedTick_[size_t(s)];
    if (lru < 0 || tick < lastUsedTick_[size_t(lru)]) lru = s;
    if (!isProtectedSlot_[size_t(s)] &&
        (lruUnprotected < 0 || tick < lastUsedTick_[size_t(lruUnprotected)]))
      lruUnprotected = s;
  }
  if (s_.policy == Zuruvod2EvictionPolicy::sharedSLRU && lruUnprotected >= 0) return lruUnprotected;
  if (lru >= 0) return lru;
  return std::nullopt;
}

void Zuruvod2LayerExpertCache::invalidateSlotLocked(int64_t slot, int64_t p) {
  int64_t e = slotToExpert_[size_t(slot)];
  if (e >= 0) {
    auto& entry = expertToSlotTable_[size_t(tableKey(e, p))];
    // The entry is cleared only if it still points here, so a newer slot for the same expert is
    // not forgotten.
    if (entry == slot) entry = -1;
  }
  slotToExpert_[size_t(slot)] = -1;
  if (isProtectedSlot_[size_t(slot)]) {
    isProtectedSlot_[size_t(slot)] = false;
    --protectedCount_;
  }
}

void Zuruvod2LayerExpertCache::commitLoadedSlotLocked(int64_t slot, int64_t expert, int64_t p) {
  slotToExpert_[size_t(slot)] = expert;
  lastUsedTick_[size_t(slot)] = tickCounter_;
  expertToSlotTable_[size_t(tableKey(expert, p))] = slot;
  // A newly loaded expert starts unprotected and earns protection by a later hit.
  if (isProtectedSlot_[size_t(slot)]) {
    isProtectedSlot_[size_t(slot)] = false;
    --protectedCount_;
  }
}

// Hands over the pending array and leaves none behind, so two callers cannot both receive it.
std::optional<Array> Zuruvod2LayerExpertCache::takeLastReader() {
  std::lock_guard lock(lock_);
  auto r = std::move(lastReader_);
  lastReader_.reset();
  return r;
}

void Zuruvod2LayerExpertCache::storeLastReader(const Array& a) {
  std::lock_guard lock(lock_);
  lastReader_ = a;
}

// Maps each requested expert to a slot and loads the absent ones. For {7, 3, 7} with only 3
// resident, the first 7 misses and reserves a slot, 3 hits, and the second 7 shares the reserved
// slot: 3 requests, 2 hits, 1 miss and one expert read.
Zuruvod2LayerExpertCache::Prepared Zuruvod2LayerExpertCache::prepareSlots(
    const std::vector<uint32_t>& experts, int64_t pass) {
  Prepared out;
  out.slots.resize(experts.size());
  std::vector<std::pair<int64_t, int64_t>> pending;
  int64_t hits = 0, misses = 0;
  const int64_t p = passIndex(pass);
  {
    std::unique_lock lock(lock_);
    if (closed_) throw closedLayer();
    const uint64_t x = nextPinEpochLocked();
    // All ids are checked before any is used as an index into the epoch arrays.
    for (uint32_t e : experts)
      if (int64_t(e) >= s_.numExperts)
        throw Error::invalidConfiguration("Invalid expert ID " + std::to_string(e) + " at layer " +
                                          std::to_string(s_.layer) + " (numExperts=" +
                                          std::to_string(s_.numExperts) + ")");
    // Pins the whole request before the first victim is chosen; otherwise a miss early in the list
    // could evict an expert that is a hit further on.
    for (uint32_t e : experts) expertPinnedEpoch_[e] = x;
    for (size_t i = 0; i < experts.size(); ++i) {
      const int64_t e = experts[i];
      ++tickCounter_;
      int64_t s = expertToSlotTable_[size_t(tableKey(e, p))];
      if (s >= 0) {
        out.slots[i] = s;
        touchHitLocked(s);
        ++hits;
      } else if (expertMissEpoch_[size_t(e)] == x) {
        out.slots[i] = expertMissSlot_[size_t(e)];
        ++hits;
      } else {
        ++misses;
        auto v = chooseVictimSlotLocked(p, x);
        if (!v)
          throw Error::invalidConfiguration("No evictable slot at layer " + std::to_string(s_.layer) +
                                            " (capacity=" + std::to_string(s_.slotCapacity) + ")");
        // Unmaps the old expert before its bytes are overwritten. If the read then fails, the slot
        // stays empty and no lookup can reach half-written data.
        invalidateSlotLocked(*v, p);
        slotPinnedEpoch_[size_t(*v)] = x;
        expertMissEpoch_[size_t(e)] = x;
        expertMissSlot_[size_t(e)] = *v;
        out.slots[i] = *v;
        pending.emplace_back(e, *v);
      }
    }
    if (pending.empty()) out.tensors = buffers_.makeTensors(meta_);
  }
  // Empty once the streamer is gone; the statistics are then skipped and the slots still returned.
  auto owner = owner_.lock();
  if (pending.empty()) {
    if (owner) owner->addStats(int64_t(experts.size()), hits, 0, 0, 0, 0);
    return out;
  }
  std::vector<Zuruvod2AlignedShardReader::ReadTask> tasks;
  tasks.reserve(pending.size() * 6);
  for (auto [e, v] : pending) buffers_.appendReadTasks(e, v, meta_, tasks);
  const uint64_t start = monotonicNanoseconds();
  auto [bytes, aligned] = reader_->readSlicesConcurrently(std::move(tasks));
  const uint64_t elapsed = monotonicNanoseconds() - start;
  // Comes before the commit, so an exception here leaves the new slots unpublished.
  for (auto [e, v] : pending) buffers_.checkScaleBytes(v, e, meta_);
  if (auto& hook = afterSlotReadsForTesting()) hook(*this);
  {
    std::lock_guard lock(lock_);
    // Every commit gets a fresh tick, which ranks the loaded experts as more recent than the hits
    // of this call.
    for (auto [e, v] : pending) {
      ++tickCounter_;
      commitLoadedSlotLocked(v, e, p);
      buffers_.updateGlobalScale(v, e, meta_);
    }
    // Built only after the global scales of the new slots have been updated.
    out.tensors = buffers_.makeTensors(meta_);
  }
  if (owner) owner->addStats(int64_t(experts.size()), hits, misses, bytes, aligned, elapsed);
  return out;
}

// One hook shared by all caches. It runs after the reads and before the commit, without lock_, so
// it may call methods that take the lock.
std::function<void(Zuruvod2LayerExpertCache&)>& Zuruvod2LayerExpertCache::afterSlotReadsForTesting() {
  static std::function<void(Zuruvod2LayerExpertCache&)> hook;
  return hook;
}

void Zuruvod2LayerExpertCache::warmSeedPersistentSlots(const Zuruvod2SlotBufferSet& staging,
                                                       const std::vector<int64_t>& batchExperts,
                                                       const std::vector<int64_t>& expertCounts,
                                                       const std::vector<bool>& isInLastRow,
                                                       int64_t pass) {
  // In a loop core with shared slots only pass 0 seeds; later passes would replace its experts in
  // the same slots.
  if (s_.isLoopCore && pass != 0 && !s_.perPassActive) return;
  const int64_t limit = std::min<int64_t>(int64_t(batchExperts.size()),
                                          s_.perPassActive ? s_.passCap : s_.slotCapacity);
  if (limit <= 0) return;
  std::vector<std::pair<int64_t, int64_t>> candidates; // (expert, staging slot)
  for (size_t i = 0; i < batchExperts.size(); ++i) candidates.emplace_back(batchExperts[i], int64_t(i));
  // Experts used in the last row come first, then those with higher counts, then lower ids so that
  // the order is total. If 4 and 6 have count 9 and 2 has count 1 but is in the last row, the
  // order is 2, 4, 6.
  std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    bool la = isInLastRow[size_t(a.first)], lb = isInLastRow[size_t(b.first)];
    if (la != lb) return la;
    int64_t ca = expertCounts[size_t(a.first)], cb = expertCounts[size_t(b.first)];
    if (ca != cb) return ca > cb;
    return a.first < b.first;
  });
  candidates.resize(size_t(limit));

  struct Copy { int64_t expert, stagingSlot, slot; };
  std::vector<Copy> copies;
  const int64_t p = passIndex(pass);
  {
    std::lock_guard lock(lock_);
    if (closed_) return;
    const uint64_t x = nextPinEpochLocked();
    // Keeps seeding from evicting a resident candidate to make room for another one.
    for (auto& c : candidates) expertPinnedEpoch_[size_t(c.first)] = x;
    for (auto& [e, i] : candidates) {
      ++tickCounter_;
      int64_t s = expertToSlotTable_[size_t(tableKey(e, p))];
      // Already resident: it is refreshed and pinned, and needs no copy.
      if (s >= 0) {
        touchHitLocked(s);
        slotPinnedEpoch_[size_t(s)] = x;
        continue;
      }
      auto v = chooseVictimSlotLocked(p, x);
      // Candidates are sorted by priority, so stopping here drops the least valuable ones.
      if (!v) break;
      invalidateSlotLocked(*v, p);
      slotPinnedEpoch_[size_t(*v)] = x;
      copies.push_back({e, i, *v});
    }
  }
  if (copies.empty()) return;
  if (copies.size() == 1) {
    buffers_.copyExpert(staging, copies[0].stagingSlot, copies[0].slot, meta_);
  } else {
    // The copies are dealt out in strides: with 10 copies and 4 workers, worker 1 takes 1, 5 and
    // 9. Pinning made the target slots distinct, so no two workers write to the same one.
    const size_t workers = std::min<size_t>(copies.size(), 4);
    auto work = [&](size_t w) {
      for (size_t i = w; i < copies.size(); i += workers)
        buffers_.copyExpert(staging, copies[i].stagingSlot, copies[i].slot, meta_);
    };
    // The jthreads join at the end of this block, so all copies are complete before the slots are
    // published below.
    std::vector<std::jthread> threads;
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
  }
  std::lock_guard lock(lock_);
  // close() may have run during the copying; its cleared tables must not be filled again.
  if (closed_) return;
  for (auto& c : copies) {
    ++tickCounter_;
    slotToExpert_[size_t(c.slot)] = c.expert;
    lastUsedTick_[size_t(c.slot)] = tickCounter_;
    expertToSlotTable_[size_t(tableKey(c.expert, p))] = c.slot;
    if (isProtectedSlot_[size_t(c.slot)]) {
      isProtectedSlot_[size_t(c.slot)] = false;
      --protectedCount_;
    }
    buffers_.updateGlobalScale(c.slot, c.expert, meta_);
  }
}

void Zuruvod2LayerExpertCache::recordError(std::exception_ptr error) {
  // The error is dropped if the streamer no longer exists.
  if (auto owner = owner_.lock()) owner->recordError(std::move(error));
}

// Checks that bytes written through the raw pointer are seen by the array without a copy. Each
// probe builds a new slice, and two different values are written, so neither a chance match nor a
// one-time snapshot can pass. The slot's contents are overwritten for a moment, which is why
// create runs this before the cache is in use.
void Zuruvod2LayerExpertCache::verifyZeroCopyAliasing() {
  std::lock_guard lock(lock_);
  const auto& w = buffers_.gateUp().weight;
  auto element = [&] {
    return slice(w.array, {0, 0, 0}, {1, 1, 1}).item<uint32_t>();
  };
  constexpr uint32_t pattern = 0x5A17C0DEu;
  uint32_t saved;
  std::memcpy(&saved, w.pointer, 4);
  std::memcpy(w.pointer, &pattern, 4);
  uint32_t first = element();
  uint32_t zero = 0;
  std::memcpy(w.pointer, &zero, 4);
  uint32_t second = element();
  // The saved bytes go back before the comparison, so a throw leaves the buffer as it was.
  std::memcpy(w.pointer, &saved, 4);
  if (first != pattern || second != 0) throw Error::zeroCopyAliasingFailed();
  if (const auto& g = buffers_.gateUp().globalScale) {
    // The same test for the global scale, which also checks that the restored value is visible
    // again.
    auto value = [&] { return slice(g->array, {0}, {1}).item<float>(); };
    float original = value();
    const float test = 1234.5f;
    std::memcpy(g->pointer, &test, 4);
    float seen = value();
    std::memcpy(g->pointer, &original, 4);
    float restored = value();
    if (seen != test || restored != original) throw Error::zeroCopyAliasingFailed();
  }
}

void Zuruvod2LayerExpertCache::close() {
  std::optional<Array> reader;
  {
    std::lock_guard lock(lock_);
    closed_ = true;
    reader = std::move(lastReader_);
    lastReader_.reset();
    std::fill(slotToExpert_.begin(), slotToExpert_.end(), -1);
    std::fill(expertToSlotTable_.begin(), expertToSlotTable_.end(), -1);
    std::fill(isProtectedSlot_.begin(), isProtectedSlot_.end(), false);
    protectedCount_ = 0;
  }
  // Evaluated after lock_ is released, so other callers are not blocked while the pending work
  // runs.
  if (reader) reader->eval();
}

Zuruvod2LayerExpertCache::Residency Zuruvod2LayerExpertCache::residency() {
  std::lock_guard lock(lock_);
  // The three parts are read under one lock and so agree with each other.
  return {slotToExpert_, isProtectedSlot_, protectedCount_};
}

int64_t Zuruvod2LayerExpertCache::slotOf(int64_t expert, int64_t pass) {
  std::lock_guard lock(lock_);
  // Also -1 for an expert whose read is still under way, since the table is filled at commit.
  if (expert < 0 || expert >= s_.numExperts) return -1;
  return expertToSlotTable_[size_t(tableKey(expert, passIndex(pass)))];
}

Array Zuruvod2LayerExpertCache::reduceWeightedOutputs(const Array& outputs, const Array& weights,
                                                      Dtype dtype) {
  // Sums in float32 and converts once at the end, so rounding to a narrower dtype does not build
  // up over the experts.
  return asType(sum(multiply(asType(outputs, float32), expandDims(asType(weights, float32), -1)), -2),
                dtype);
}

// Runs n (row, slot) pairs through both projections; rows[i] belongs to slots[i]. The products are
// told that the indices are sorted, so the caller must pass slots with equal values next to each
// other.
Array Zuruvod2LayerExpertCache::groupedCompute(
    const Array& xFlat, const std::vector<int32_t>& rows, const std::vector<uint32_t>& slots,
    const std::pair<Zuruvod2ExpertTensors, Zuruvod2ExpertTensors>& t) const {
  const int64_t n = int64_t(rows.size());
  Array xs = expandDims(take(xFlat, Array(rows, {n}, int32), 0), -2);
  Array idx(slots, {n}, uint32);
  Array h = t.first.gatherProduct(xs, idx, true);
  const int64_t width = h.shape(-1);
  // Gate and up values alternate in the last axis: with width 8, gate takes 0, 2, 4, 6 and up
  // takes 1, 3, 5, 7.
  Array gate = slice(h, -1, 0, width, 2);
  Array up = slice(h, -1, 1, width, 2);
  Array a = activation_(gate, up);
  Array o = t.second.gatherProduct(a, idx, true);
  return reshape(o, {n, o.shape(-1)});
}

} // namespace pellucor
