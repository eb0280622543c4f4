/*
 * Brings routed experts into a layer's slot cache and runs a prompt chunk's experts from there.
 * Guessed reads and the background fill work ahead into empty slots, so that a later plan can find
 * those experts resident. The tile encoder plans, reads and commits one tile after another,
 * handing the planner the slots of tiles still in flight so that no read overwrites weights the
 * device is using. Guesses protect their slots the same way, while the fill keeps a state per
 * layer under one mutex, through which claim, Pause and stop wait for its reads.
 */
#include "Skerrow/Runtime/Inference/RoutedExpertStreaming.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <deque>

#include "Compute/MetalError.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/Streaming/PreadExpertStreamer.h"
#include "Skerrow/Runtime/Inference/FlintRouter.h"
#include "Tensor/Dtype.h"

namespace skerrow {

uint64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::vector<BufferPtr> expertRecordBuffers(const std::vector<TensorView>& views) {
  std::vector<BufferPtr> out;
  out.reserve(views.size());
  for (const TensorView& v : views) {
    if (v.offset == 0) {
      out.push_back(v.buffer);
      continue;
    }
    // The empty release callback holds a copy of the owner, so the larger buffer lives as long as
    // the callback does. The wrapped length runs to the owner's end, not the record's: offset 4096
    // in 16384 bytes gives 12288.
    BufferPtr owner = v.buffer;
    out.push_back(Buffer::wrap(static_cast<uint8_t*>(owner->contents()) + v.offset, owner->length() - v.offset,
                               [owner](void*, size_t) {}));
  }
  return out;
}

// Three buffers a, b, c bind as a b c a b c a b; a ninth buffer or later would be left out. The
// early return for an empty list also avoids a modulo by zero.
std::vector<BufferPtr> eightEntryBinding(const std::vector<BufferPtr>& buffers) {
  std::vector<BufferPtr> out;
  if (buffers.empty()) return out;
  for (size_t j = 0; j < 8; ++j) out.push_back(buffers[j % buffers.size()]);
  return out;
}

ExpertPrefetches::~ExpertPrefetches() {
  for (auto& [layer, tasks] : tasks_) {
    (void)layer;
    // wait() and not get(): a failed read's exception stays in its future and cannot leave the
    // destructor.
    for (Task& t : tasks)
      if (t.done.valid()) t.done.wait();
  }
}

bool ExpertPrefetches::start(const Model& model, int64_t expertLayer, const std::vector<int64_t>& experts,
                             bool counted) {
  if (experts.empty()) return false;
  model.ensureLayerOpened(expertLayer);
  const std::shared_ptr<PreadExpertStreamer> streamer = model.routedExpertStreamer(expertLayer);
  // Experts and slots of the reads in flight count as held: they are neither read again nor read into.
  std::set<int64_t> resident = streamer->residentExperts(), busy;
  if (auto it = tasks_.find(expertLayer); it != tasks_.end())
    for (const Task& t : it->second) {
      resident.insert(t.experts.begin(), t.experts.end());
      busy.insert(t.slots.begin(), t.slots.end());
    }
  size_t empty = 0;
  // A slot counts as empty until its read lands, so slots already being read into are taken off:
  // with 4, 5 and 6 empty and 5 busy, two remain.
  for (int64_t s : streamer->emptySlots()) empty += !busy.count(s);
  // The input comes best first, so the cap at the empty slots drops the weakest guesses.
  // Duplicates would waste a place and are skipped.
  std::vector<int64_t> wanted;
  for (int64_t e : experts)
    if (wanted.size() < empty && !resident.count(e) && std::find(wanted.begin(), wanted.end(), e) == wanted.end())
      wanted.push_back(e);
  if (wanted.empty()) return false;
  // Empty slots go first in a plan, so the guesses take only those.
  std::optional<RoutedExpertFetchPlan> plan = model.planRoutedExpertsIfPossible(expertLayer, wanted, busy);
  if (!plan || plan->cachePlan.misses.empty()) return false;
  Task task{model.fetchRoutedExpertsAsync(*plan), wanted, {}};
  // Misses are indices into wanted, and assignedSlots runs parallel to it: misses {1} with slots
  // {7, 9} records slot 9.
  for (int64_t m : plan->cachePlan.misses) task.slots.push_back(plan->cachePlan.assignedSlots[size_t(m)]);
  // The task stays listed until await() takes it out, even when its read has finished, so its
  // experts and slots count as held until then.
  tasks_[expertLayer].push_back(std::move(task));
  if (!counted) return true;
  guessed_[expertLayer].insert(guessed_[expertLayer].end(), wanted.begin(), wanted.end());
  stats_.read += wanted.size();
  return true;
}

// Stricter than start(), which accepts further reads for a layer that already has a task.
bool ExpertPrefetches::couldStart(const Model& model, int64_t expertLayer) const {
  if (has(expertLayer)) return false;
  model.ensureLayerOpened(expertLayer);
  const std::shared_ptr<PreadExpertStreamer> streamer = model.routedExpertStreamer(expertLayer);
  return streamer && !streamer->emptySlots().empty();
}

void ExpertPrefetches::settle(int64_t expertLayer, const std::vector<int64_t>& chosen) {
  auto it = guessed_.find(expertLayer);
  if (it == guessed_.end()) return;
  // Guesses {3, 8, 11} against chosen {8, 3, 20} add two to used. Erasing the list afterwards
  // keeps a guess from being credited at a later step.
  for (int64_t e : it->second)
    if (std::find(chosen.begin(), chosen.end(), e) != chosen.end()) ++stats_.used;
  guessed_.erase(it);
}

uint64_t ExpertPrefetches::await(int64_t expertLayer) {
  auto it = tasks_.find(expertLayer);
  if (it == tasks_.end()) return 0;
  const uint64_t start = monotonicNanos();
  // Taken out of the map before the wait, so has() is false for the layer from here on.
  std::vector<Task> tasks = std::move(it->second);
  tasks_.erase(it);
  for (Task& t : tasks) {
    // Caught per task: one failed read must not skip the wait for the others, which still write
    // into slots.
    try {
      if (t.done.valid()) t.done.get();
    } catch (...) {
      // A failed early read is dropped: the layer's own fetch reads what is still missing.
    }
  }
  return monotonicNanos() - start;
}

void BackgroundLayerFill::start(const Model& model, int64_t expertLayers) {
  // The new thread needs this same lock for its first step, so it cannot look at the states before
  // start() has returned.
  std::lock_guard lock(lock_);
  if (thread_.joinable() || expertLayers < 1) return;
  states_.assign(size_t(expertLayers), State::waiting);
  // The model is captured by value, so the thread does not depend on the caller's object staying
  // alive.
  thread_ = std::thread([this, model] { run(model); });
}

// Each round picks a layer under the lock, reads it with the lock released, then publishes the
// result under the lock, so claim() and covers() are not held up on the mutex for the length of a
// read.
void BackgroundLayerFill::run(Model model) {
  for (size_t x = 0;; ++x) {
    {
      std::unique_lock lock(lock_);
      // The pause check and the move to reading happen under one hold of the lock. A Pause
      // therefore either sees the layer as reading and waits, or raises its count first and holds
      // this thread here.
      changed_.wait(lock, [&] { return pauses_ == 0; });
      while (x < states_.size() && states_[x] != State::waiting) ++x;
      if (x >= states_.size()) return;
      states_[x] = State::reading;
    }
    uint64_t read = 0;
    // An exception that left the thread function would end the process; caught here, it also lets
    // the layer still reach done below.
    try {
      const std::shared_ptr<PreadExpertStreamer> streamer = model.routedExpertStreamer(int64_t(x));
      const std::set<int64_t> resident = streamer->residentExperts();
      const size_t empty = streamer->emptySlots().size();
      std::vector<int64_t> wanted;
      // Takes the lowest missing ids, no more than there are empty slots, so the plan has no need
      // to evict.
      for (int64_t e = 0; e < streamer->layout().expertsPerLayer && wanted.size() < empty; ++e)
        if (!resident.count(e)) wanted.push_back(e);
      // Planned without a use counted: no routing chose them.
      if (std::optional<RoutedExpertFetchPlan> plan = model.planRoutedExpertsIfPossible(int64_t(x), wanted, {}, false);
          plan && !plan->cachePlan.misses.empty()) {
        model.fetchRoutedExperts(*plan);
        read = plan->cachePlan.misses.size();
      }
    } catch (...) {
      // A failed read leaves its slots empty: the layer's own fetch reads what is missing.
    }
    std::lock_guard lock(lock_);
    // Done is set after a failure too, otherwise whoever waits for this layer to leave reading
    // would wait forever.
    states_[x] = State::done;
    read_ += read;
    changed_.notify_all();
  }
}

void BackgroundLayerFill::claim(int64_t expertLayer) {
  std::unique_lock lock(lock_);
  // Also the way out when the fill was never started, as the state list is then empty.
  if (expertLayer < 0 || size_t(expertLayer) >= states_.size()) return;
  State& state = states_[size_t(expertLayer)];
  changed_.wait(lock, [&] { return state != State::reading; });
  // Marking a waiting layer done makes run() pass over it.
  state = State::done;
}

// The answer is a snapshot and may be outdated on return; claim() is what hands the layer over.
bool BackgroundLayerFill::covers(int64_t expertLayer) const {
  std::lock_guard lock(lock_);
  return expertLayer >= 0 && size_t(expertLayer) < states_.size() && states_[size_t(expertLayer)] != State::done;
}

void BackgroundLayerFill::stop() {
  {
    // The lock is dropped before the join, because run() has to take it again to see that no layer
    // is left and return.
    std::unique_lock lock(lock_);
    for (State& s : states_)
      if (s == State::waiting) s = State::done;
    changed_.wait(lock, [&] { return !anyReading(); });
  }
  // A thread cannot join itself, hence the id check.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool BackgroundLayerFill::anyReading() const {
  return std::any_of(states_.begin(), states_.end(), [](State s) { return s == State::reading; });
}

BackgroundLayerFill::Pause::Pause(BackgroundLayerFill& fill) : fill_(fill) {
  std::unique_lock lock(fill_.lock_);
  // Raised before the wait, which releases the lock: run() could otherwise begin another layer in
  // the meantime. Being a count, it lets pauses overlap, and the fill resumes when the last one
  // ends.
  ++fill_.pauses_;
  fill_.changed_.wait(lock, [&] { return !fill_.anyReading(); });
}

BackgroundLayerFill::Pause::~Pause() {
  std::lock_guard lock(fill_.lock_);
  --fill_.pauses_;
  fill_.changed_.notify_all();
}

// Returns at once when the fill was never started, since an empty list counts as all done.
void BackgroundLayerFill::wait() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [&] { return std::all_of(states_.begin(), states_.end(), [](State s) { return s == State::done; }); });
}

uint64_t BackgroundLayerFill::expertsRead() const {
  std::lock_guard lock(lock_);
  return read_;
}

bool promptRoutesNearlyEveryExpert(int64_t tokens, int64_t experts, int64_t topK) {
  if (tokens < 1 || experts < 1 || topK < 1) return false;
  if (topK >= experts) return true;
  // The chance that one expert is missed by every token, taking choices as independent and even.
  // With 8 of 64 experts, 17 tokens give 0.875^17 = 0.103 and fail, 18 give 0.090 and pass.
  return std::pow(1.0 - double(topK) / double(experts), double(tokens)) <= 0.1;
}

bool lastLayerRunsForTheHeadRowAlone(const Model& model, int64_t lastExpertLayer, int64_t experts) {
  // The negative index is tested first, so the cache is not asked about a layer that does not
  // exist. An unknown slot count is taken as zero.
  return lastExpertLayer < 0 ||
         (model.withheldExpertSlotBytes() == 0 && model.routedExpertCacheSlotCount(lastExpertLayer).value_or(0) >= experts);
}

int64_t tileExpertCountForSlots(int64_t slots) {
  // Half the slots, so that two tiles fit in the cache at once: 9 slots give tiles of 4, below the
  // cap.
  return slots < 2 ? 1 : std::min<int64_t>(slots / 2, PrefillGroupedRoutedMoE::kMaxTileExperts);
}

// 10 pairs give 32 rows, 100 give 100 and 1000 give 256.
uint64_t streamedTileScratchRows(uint64_t pairs) { return std::clamp<uint64_t>(pairs, 32, 256); }

std::vector<uint64_t> residencyGroupKeys(const Model& model, int64_t expertLayer, int64_t experts) {
  model.ensureLayerOpened(expertLayer);
  const std::set<int64_t> resident = model.routedExpertStreamer(expertLayer)->residentExperts();
  std::vector<uint64_t> keys(static_cast<size_t>(experts), 0);
  // Reflects residency at the time of the call; a later read or eviction does not update the keys.
  for (int64_t e = 0; e < experts; ++e) keys[size_t(e)] = resident.count(e) ? 0 : 1;
  return keys;
}

std::vector<PrefillTokenExpertPair> routeChunkTokens(const float* scores, const float* bias, int64_t count,
                                                     int64_t experts, int64_t topK, float epsilon, uint16_t* weights,
                                                     std::vector<int64_t>& indices, std::vector<float>& chosen) {
  std::vector<PrefillTokenExpertPair> pairs;
  if (experts < 1 || topK < 1) return pairs;
  const int64_t n = std::min(experts, topK);
  indices.resize(size_t(std::max(experts, n)));
  chosen.resize(indices.size());
  pairs.reserve(size_t(count * n));
  for (int64_t t = 0; t < count; ++t) {
    FlintRouter::select(scores + t * experts, bias, experts, n, indices.data(), chosen.data(), epsilon);
    for (int64_t r = 0; r < n; ++r) {
      const uint16_t bits = tensor::floatToHalf(chosen[size_t(r)]);
      // Rows are topK apart even when fewer experts exist: with 4 experts and topK 6, the last two
      // entries of each row are not written. The pair carries the same half bits, so both agree
      // exactly.
      weights[t * topK + r] = bits;
      pairs.push_back(PrefillTokenExpertPair::withWeightBits(uint32_t(t), uint32_t(indices[size_t(r)]), uint32_t(r), bits));
    }
  }
  return pairs;
}

// For each tile: plan slots, waiting on older tiles if need be, read the misses, bind, encode and
// commit. The reads finish before the tile's commands are committed, while earlier tiles may still
// be running.
std::vector<CommandBufferPtr> encodeStreamedExpertTiles(const Model& model, const Device& device,
                                                        const PrefillGroupedRoutedMoE& grouped, int64_t expertLayer,
                                                        const PrefillMoEGroupedRoutes& routes,
                                                        const StreamedTileBuffers& b, uint32_t hiddenSize,
                                                        uint32_t intermediateSize, uint32_t topK,
                                                        const std::function<CommandBufferPtr()>& makeCommandBuffer,
                                                        const std::function<void(const CommandBufferPtr&)>& committed,
                                                        StreamedTileCounters& counters) {
  std::vector<CommandBufferPtr> out;
  const PrefillGroupedRoutedMoEStreamedMetadataBuffers metadata = grouped.makeStreamedMetadataBuffers(device, routes);
  const MoEExpertOffsets offsets = model.routedExpertOffsets(expertLayer);
  struct InFlight {
    CommandBufferPtr commandBuffer;
    std::set<int64_t> slots;
  };
  std::deque<InFlight> inFlight;
  // An expert's rows go to its products in pieces as long as the scratch holds (each row's values
  // do not depend on how many rows share its product): each piece unpacks the expert's weights
  // once more.
  const uint64_t scratchRows =
      std::min(b.gateUpAct->length() / (uint64_t(intermediateSize) * 6), b.down->length() / (uint64_t(hiddenSize) * 2));
  // With an intermediate size of 1024 a row takes 6144 bytes, so 196608 bytes hold 32 rows; the
  // tighter of the two buffers decides. The floor of 1 keeps the piece length from being zero.
  const int64_t pieceRows = int64_t(std::max<uint64_t>(scratchRows, 1));
  // Rebuilt for each plan, as the list shrinks with each wait. A finished tile still counts as
  // busy until it is popped below.
  auto busySlots = [&] {
    std::set<int64_t> all;
    for (const InFlight& f : inFlight) all.insert(f.slots.begin(), f.slots.end());
    return all;
  };
  for (int64_t t = 0; t < int64_t(routes.tiles.size()); ++t) {
    const PrefillMoETile& tile = routes.tiles[size_t(t)];
    const std::vector<int64_t> experts = PrefillStreamedTileBinding::expertIDsForTile(t, routes);
    // Started before planning, so expertIONanos includes any time also counted in gpuWaitNanos;
    // the two overlap.
    const uint64_t clock = monotonicNanos();
    std::optional<RoutedExpertFetchPlan> plan = model.planRoutedExpertsIfPossible(expertLayer, experts, busySlots());
    while (!plan) {
      // With no tile left to wait for, no further slot can come free and planning again would loop
      // forever.
      if (inFlight.empty())
        throw ModelError::indexCorrupt("prefill tile of " + std::to_string(experts.size()) +
                                       " experts does not fit the cache");
      InFlight oldest = std::move(inFlight.front());
      inFlight.pop_front();
      const uint64_t waitStart = monotonicNanos();
      oldest.commandBuffer->waitUntilCompleted();
      counters.gpuWaitNanos += monotonicNanos() - waitStart;
      // Errors are checked here just for the buffers this loop waits on. The caller gets all of
      // them back and has the later ones to check.
      checkCommandBufferError(*oldest.commandBuffer);
      plan = model.planRoutedExpertsIfPossible(expertLayer, experts, busySlots());
    }
    counters.hits += uint64_t(plan->cachePlan.hits);
    counters.misses += uint64_t(plan->cachePlan.misses.size());
    std::vector<TensorView> views =
        plan->cachePlan.misses.empty() ? model.routedExpertBuffers(*plan) : model.fetchRoutedExperts(*plan);
    counters.expertIONanos += monotonicNanos() - clock;
    std::vector<SlotView> slots;
    for (const TensorView& v : views) slots.push_back(SlotView{v.buffer, v.offset});
    PrefillStreamedTileBinding binding(experts, std::move(slots));
    PrefillStreamedTileArgumentBuffer argumentBuffer = grouped.makeStreamedArgumentBuffer(device, binding);
    const PrefillGroupedRoutedMoEStreamedParams params =
        makeStreamedParams(tile, binding, hiddenSize, intermediateSize, topK, offsets);
    CommandBufferPtr cb = makeCommandBuffer();
    grouped.encodeStreamedBatched(*cb, b.normed, 0, metadata.sortedPairs, 0, b.partials, 0, b.gateUpAct, 0, b.down, 0,
                                  argumentBuffer.buffer, binding, params, pieceRows);
    cb->commit();
    if (committed) committed(cb);
    out.push_back(cb);
    // Hits are held as well as misses: the device reads both, so neither may be overwritten before
    // this tile completes.
    inFlight.push_back({cb, std::set<int64_t>(plan->cachePlan.assignedSlots.begin(), plan->cachePlan.assignedSlots.end())});
  }
  return out;
}

} // namespace skerrow
