// Layer expert streamers, routed-expert I/O and the vision tower's release of slot memory.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Infrastructure/ModelIO/Sha256Verifier.h"
#include "Compute/Kernels/MoE/ExpertMatrices.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "SkerrowFormat/TarnelFormat.h"

namespace skerrow {

// Readings of this clock mean something only as differences. Seconds are widened to 64 bits before
// the multiplication, so 2 s and 5 ns give 2000000005.
static uint64_t uptimeNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Runs on the streamers' queue, which is what guards the table. It never enters the queue itself,
// so callers already on it can use it. If a check throws, the layer's entry stays null and a later
// call starts again from the beginning.
void Model::openLayerLocked(int64_t layer) const {
  auto& box = *streamersBox_;
  require(layer >= 0 && static_cast<size_t>(layer) < box.streamers.size() &&
              static_cast<size_t>(layer) < layout_->layers.size(),
          "layer number outside the packed-expert layout");
  const auto L = static_cast<size_t>(layer);
  // A layer that is already open returns here, so callers may ask for it before every use.
  if (box.streamers[L]) return;
  const LayerLayout& entry = layout_->layers[L];
  const std::string path = "packed_experts/" + entry.file;
  ScopedFD fd(modelDirectory_->openFile(path));
  // The file is checked once per layer, not once per opening. The flag lives in the table that
  // copies of the model share and outlasts a release for the vision tower, so reopening a layer
  // skips the hash.
  if (!box.layerVerified[L]) {
    auto listed = manifest_->files.find(path);
    if (listed == manifest_->files.end()) throw ModelError::missingFile(path);
    // Both digests are lowered first, so the letter case used in the manifest does not matter.
    // Under any other policy only the file's size is compared with the manifest, which avoids
    // reading the whole file.
    if (integrityPolicy_ == ModelIntegrityPolicy::fullSha256) {
      if (tarnelLowerASCII(Sha256Verifier::hashFile(fd.get(), path)) != tarnelLowerASCII(listed->second.sha256))
        throw ModelError::checksumMismatch(path);
    } else {
      uint64_t actual = TarnelModelDirectory::fileSize(fd.get(), path);
      if (actual != listed->second.size)
        throw ModelError::trustedReceiptInvalid(path + " size " + std::to_string(actual) +
                                                " != " + std::to_string(listed->second.size));
    }
    // Set only after the check has passed: a mismatch throws before this line, and the next
    // opening checks the file again.
    box.layerVerified[L] = true;
  }
  StreamLayout stream;
  stream.path = directoryURL_ + "/packed_experts/" + entry.file;
  stream.streamOffset = 0;
  // The sign is tested before the cast, because a negative count would turn into a huge unsigned
  // one. The builtin stores the product in streamSize and reports whether it wrapped.
  if (layout_->expertsPerLayer < 0 ||
      __builtin_mul_overflow(static_cast<uint64_t>(layout_->expertsPerLayer), layout_->expertStride, &stream.streamSize))
    throw ModelError::indexCorrupt("layout.json: layer size overflows");
  stream.expertsPerLayer = layout_->expertsPerLayer;
  stream.expertStride = layout_->expertStride;
  std::vector<uint64_t> offsets;
  for (const auto& e : entry.experts) offsets.push_back(e.offset);
  stream.expertOffsets = std::move(offsets);
  auto streamer = std::make_shared<PreadExpertStreamer>(stream, device_, streamingMode_.slotCount, expertCachePolicy_,
                                                        fd.get(), slotForms_.empty() ? nullptr : slotForms_[L]);
  // Slots given back while the layer was closed, or before the vision tower closed it, stay given
  // back: the cache was sized without them.
  streamer->withholdSlots(std::exchange(box.withheldWhenClosed[L], 0), 0);
  // The closed count was zeroed as it was handed over, since from here on the streamer itself
  // reports what it withholds. Storing the streamer last means that the table never shows a layer
  // whose slots are not yet withheld.
  box.streamers[L] = std::move(streamer);
}

void Model::ensureLayerOpened(int64_t layer) const {
  streamersQueue_->sync([&] { openLayerLocked(layer); });
}

void Model::beginOpeningRoutedExpertStreamer(int64_t layer) const {
  // The block must not own the queue it runs on, or dropping it could end the queue from inside.
  Model copy = *this;
  // openLayerLocked uses the shared table but not the queue, so the copy works without one, and
  // the streamer it opens shows up in this model too.
  copy.streamersQueue_.reset();
  streamersQueue_->async([copy, layer] { copy.openLayerLocked(layer); });
}

int64_t Model::openLayerFileCount() const {
  int64_t count = 0;
  streamersQueue_->sync([&] {
    for (const auto& s : streamersBox_->streamers)
      if (s) ++count;
  });
  return count;
}

// Opening and reading are two separate blocks on the queue, so a release can run between them. The
// retry does both in one block, which nothing else on the queue can split. The returned pointer
// keeps the streamer alive even if the table drops it afterwards.
std::shared_ptr<PreadExpertStreamer> Model::streamerFor(int64_t layer) const {
  ensureLayerOpened(layer);
  std::shared_ptr<PreadExpertStreamer> streamer;
  streamersQueue_->sync([&] { streamer = streamersBox_->streamers[static_cast<size_t>(layer)]; });
  if (!streamer) {
    // Released by the vision tower between the two blocks: open it again.
    streamersQueue_->sync([&] {
      openLayerLocked(layer);
      streamer = streamersBox_->streamers[static_cast<size_t>(layer)];
    });
  }
  return streamer;
}

std::shared_ptr<PreadExpertStreamer> Model::routedExpertStreamer(int64_t layer) const { return streamerFor(layer); }

// A slot has to hold the larger of the expert as stored and its row-block form, rounded up to
// whole pages: with 4096-byte pages, 5000 bytes count as 8192. The first layer's form speaks for
// all, as every form gets the same size.
uint64_t Model::expertSlotBytes() const {
  const uint64_t page = static_cast<uint64_t>(::getpagesize());
  const uint64_t held = std::max(layout_->expertStride, slotForms_.empty() ? 0 : slotForms_[0]->slotBytes);
  return (held + page - 1) / page * page;
}

int64_t Model::usableSlotsLocked(size_t layer) const {
  const auto& box = *streamersBox_;
  if (const auto& s = box.streamers[layer]) return s->usableSlotCount();
  // A closed layer has no streamer to ask, so the figure is what it would have on opening: 16
  // configured slots with 3 withheld leave 13. More withheld than configured gives 0, not a
  // negative count.
  return std::max<int64_t>(streamingMode_.slotCount - box.withheldWhenClosed[layer], 0);
}

int64_t Model::withheldSlotsLocked(size_t layer) const {
  const auto& box = *streamersBox_;
  if (const auto& s = box.streamers[layer]) return s->withheldSlotCount();
  return box.withheldWhenClosed[layer];
}

// An open layer counts its empty slots, a closed one everything it may fill once opened. All
// layers are read in one block on the queue, so none can open or close halfway through the sum.
uint64_t Model::unfilledExpertSlotBytes() const {
  const uint64_t slot = expertSlotBytes();
  uint64_t total = 0;
  streamersQueue_->sync([&] {
    const auto& streamers = streamersBox_->streamers;
    for (size_t L = 0; L < streamers.size(); ++L)
      total += uint64_t(streamers[L] ? int64_t(streamers[L]->emptySlots().size()) : usableSlotsLocked(L)) * slot;
  });
  return total;
}

uint64_t Model::withholdExpertSlots(uint64_t bytes, int64_t keepUsable) const {
  // At least 1, so that each pass of the loop moves the total forward even if the slot size were
  // 0.
  const uint64_t slot = std::max<uint64_t>(expertSlotBytes(), 1);
  uint64_t done = 0;
  streamersQueue_->sync([&] {
    auto& box = *streamersBox_;
    // One slot a layer in turn, the layers with the most usable slots first, so that they stay
    // within one slot of each other. A closed layer holds no slot memory yet: it keeps the count,
    // withheld when it opens.
    while (done < bytes) {
      std::optional<size_t> most;
      for (size_t L = 0; L < box.streamers.size(); ++L)
        if (usableSlotsLocked(L) > keepUsable && (!most || usableSlotsLocked(L) > usableSlotsLocked(*most))) most = L;
      if (!most) break;
      if (const auto& s = box.streamers[*most]) {
        // If the streamer gives nothing, its counts do not change and the same layer would be
        // picked for ever, so the loop ends here.
        if (s->withholdSlots(1, keepUsable) == 0) break;
      } else {
        ++box.withheldWhenClosed[*most];
      }
      done += slot;
    }
  });
  return done;
}

uint64_t Model::readmitExpertSlots(uint64_t bytes) const {
  const uint64_t slot = std::max<uint64_t>(expertSlotBytes(), 1);
  uint64_t done = 0;
  streamersQueue_->sync([&] {
    auto& box = *streamersBox_;
    // Rounds the other way from withholding: a slot is readmitted only if it fits whole. With
    // 4-byte slots, 10 bytes readmit two and return 8, so the memory budget passed in is not
    // exceeded.
    while (done + slot <= bytes) {
      std::optional<size_t> fewest;
      // Layers with the fewest usable slots come first, which undoes the withholding evenly.
      // Layers that withhold nothing are passed over, and this also keeps a closed layer's count
      // from dropping below 0.
      for (size_t L = 0; L < box.streamers.size(); ++L)
        if (withheldSlotsLocked(L) > 0 && (!fewest || usableSlotsLocked(L) < usableSlotsLocked(*fewest))) fewest = L;
      if (!fewest) break;
      if (const auto& s = box.streamers[*fewest]) {
        if (s->readmitSlots(1) == 0) break;
      } else {
        --box.withheldWhenClosed[*fewest];
      }
      done += slot;
    }
  });
  return done;
}

uint64_t Model::withheldExpertSlotBytes() const {
  uint64_t count = 0;
  streamersQueue_->sync([&] {
    for (size_t L = 0; L < streamersBox_->streamers.size(); ++L) count += uint64_t(withheldSlotsLocked(L));
  });
  return count * expertSlotBytes();
}

// The configured count, the same for every layer. Withheld slots are not subtracted, so a layer
// may have fewer to use.
std::optional<int64_t> Model::routedExpertCacheSlotCount(int64_t) const { return streamingMode_.slotCount; }

std::optional<RoutedExpertFetchPlan> Model::planRoutedExpertsIfPossible(int64_t layer, const std::vector<int64_t>& experts,
                                                                        const std::set<int64_t>& avoidingSlots,
                                                                        bool countsUse) const {
  auto streamer = streamerFor(layer);
  // Slot numbers outside the layer's cache are dropped before planning: with 16 slots, {-1, 3, 16}
  // becomes {3}.
  std::set<int64_t> avoided;
  for (int64_t s : avoidingSlots)
    if (s >= 0 && s < streamer->slotCount()) avoided.insert(s);
  auto plan = streamer->planExpertsCachedIfPossible(experts, avoided, countsUse);
  // No plan is a normal outcome that the caller has to handle, not an error.
  if (!plan) return std::nullopt;
  return RoutedExpertFetchPlan{layer, std::move(*plan)};
}

// Differs from planRoutedExpertsIfPossible only in always counting the use, so it too can return
// no plan.
std::optional<RoutedExpertFetchPlan> Model::planRoutedExperts(int64_t layer, const std::vector<int64_t>& experts,
                                                              const std::set<int64_t>& avoidingSlots) const {
  return planRoutedExpertsIfPossible(layer, experts, avoidingSlots);
}

// Slots and the plan's experts are matched by position, so slots must come in the plan's order and
// must not outnumber its experts.
std::vector<TensorView> Model::expertViews(const RoutedExpertFetchPlan& plan, const std::vector<ExpertSlotView>& slots) const {
  std::vector<TensorView> views;
  views.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    TensorView v;
    v.buffer = slots[i].buffer;
    v.offset = slots[i].offset;
    v.length = slots[i].size;
    // The shape carries identity, not dimensions: expert 17 of layer 3 gives {3, 17, 0, 0}. Code
    // that takes sizes from a view must use its length.
    v.shape = {static_cast<uint32_t>(plan.layer), static_cast<uint32_t>(plan.cachePlan.experts[i]), 0, 0};
    v.dtype = 0;
    views.push_back(std::move(v));
  }
  return views;
}

std::vector<TensorView> Model::routedExpertBuffers(const RoutedExpertFetchPlan& plan) const {
  auto streamer = streamerFor(plan.layer);
  return expertViews(plan, streamer->expertCachePlanBuffers(plan.cachePlan));
}

ExpertIOAdviceResult Model::adviseRoutedExperts(const RoutedExpertFetchPlan& plan) const {
  return streamerFor(plan.layer)->adviseExpertCachePlanMisses(plan.cachePlan);
}

ExpertIOAdviceResult Model::adviseRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) const {
  return streamerFor(layer)->adviseExpertMisses(experts);
}

uint64_t Model::routedExpertAdviceByteEstimate(int64_t layer, int64_t missCount) const {
  // Nothing to read costs nothing, and the layer is not opened for it.
  if (missCount <= 0) return 0;
  ensureLayerOpened(layer);
  uint64_t bytes;
  // Counts file bytes, one stride per miss, whatever form the slots hold. A product too large for
  // 64 bits becomes the maximum, so it still compares as more than any budget.
  if (__builtin_mul_overflow(static_cast<uint64_t>(missCount), layout_->expertStride, &bytes)) return UINT64_MAX;
  return bytes;
}

std::vector<TensorView> Model::fetchRoutedExperts(const RoutedExpertFetchPlan& plan, const std::set<int64_t>& skippingMisses,
                                                  const std::function<void()>& beforeAdmitting) const {
  // The plan goes to whichever streamer the layer has now. After an on-demand release for vision
  // that is a new one, not the one that made the plan.
  auto streamer = streamerFor(plan.layer);
  return expertViews(plan, streamer->executeExpertCachePlan(plan.cachePlan, skippingMisses, beforeAdmitting));
}

std::vector<TensorView> Model::fetchRoutedExperts(const RoutedExpertFetchPlan& plan) const {
  return fetchRoutedExperts(plan, {}, {});
}

std::vector<TensorView> Model::fetchRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) const {
  auto streamer = streamerFor(layer);
  RoutedExpertFetchPlan plan{layer, streamer->planExpertsCached(experts)};
  return expertViews(plan, streamer->executeExpertCachePlan(plan.cachePlan));
}

std::future<std::vector<TensorView>> Model::fetchRoutedExpertsAsync(const RoutedExpertFetchPlan& plan,
                                                                    std::set<int64_t> skippingMisses,
                                                                    std::function<void()> beforeAdmitting) const {
  // Taken on the calling thread, so opening the layer, with its file check, happens before this
  // returns and its errors surface here rather than in the future.
  auto streamer = streamerFor(plan.layer);
  // The worker owns copies of the model, streamer and plan, so it does not depend on the caller's
  // objects. What the callback refers to must still outlive the fetch.
  Model self = *this;
  // An exception in the worker is rethrown by the future's get(). A future from std::async also
  // waits for its worker when destroyed, so discarding the result makes the call blocking.
  return std::async(std::launch::async, [self, streamer, plan, skip = std::move(skippingMisses),
                                         before = std::move(beforeAdmitting)] {
    return self.expertViews(plan, streamer->executeExpertCachePlan(plan.cachePlan, skip, before));
  });
}

// All or nothing: one layer that does not fit returns an empty list, and then every layer keeps
// its experts as stored. slotOffsets is written only on success.
std::vector<std::shared_ptr<const ExpertSlotForm>> Model::rowBlockForms(const PackedExpertsLayout& layout,
                                                                         const ArchConfig& config,
                                                                         MoEExpertOffsets& slotOffsets) {
  const int64_t h = config.hiddenSize, F = config.moeIntermediateSize;
  // Both widths must be non-zero multiples of 64: 2048 passes, while 2000 leaves a remainder of 16
  // and is refused.
  if (h < 64 || h % 64 || F < 64 || F % 64 || h > UINT32_MAX || F > UINT32_MAX || layout.layers.empty()) return {};
  const kern::RowBlockExpert shape{static_cast<uint32_t>(h), static_cast<uint32_t>(F)};
  // Offsets inside a slot are 32-bit, so an expert whose row-block form is larger than that could
  // not be addressed.
  if (!shape.readByKernels() || shape.bytes() > UINT32_MAX) return {};
  // The sizes of each sub-tensor with the kernels' shapes (4-bit codes, groups of 64, 2-byte scales).
  const uint64_t gate = kern::packedBytes(F, h, 4), gateGroups = kern::groupBytes(F, h);
  const uint64_t down = kern::packedBytes(h, F, 4), downGroups = kern::groupBytes(h, F);
  // The order matters: it is the order in which the offsets are passed to MoEExpertOffsets below,
  // and every third entry, from the first, is a code matrix. The up matrix shares the gate's
  // shape; down has the two widths swapped.
  const std::pair<const char*, uint64_t> parts[9] = {
      {"gate", gate},         {"gate_scales", gateGroups}, {"gate_biases", gateGroups},
      {"up", gate},           {"up_scales", gateGroups},   {"up_biases", gateGroups},
      {"down", down},         {"down_scales", downGroups}, {"down_biases", downGroups}};
  std::vector<std::shared_ptr<const ExpertSlotForm>> forms;
  // One pool serves every layer, created with the stride of a stored expert because the bytes are
  // staged in file form before conversion.
  auto staging = std::make_shared<ExpertStagingPool>(layout.expertStride);
  for (const LayerLayout& layer : layout.layers) {
    if (layer.experts.empty()) return {};
    // The first expert stands for its whole layer: its offsets are used to convert all of them, so
    // a layer's experts must share one internal arrangement.
    const auto& sub = layer.experts[0].subTensors;
    uint32_t at[9];
    for (int i = 0; i < 9; ++i) {
      auto it = sub.find(parts[i].first);
      if (it == sub.end() || it->second.size != parts[i].second || it->second.offset > UINT32_MAX) return {};
      if (it->second.bits && *it->second.bits != 4) return {};
      // A remainder of 1 or 2 selects the scales and biases, which must be BF16. A missing type or
      // bit width is accepted, since the exact byte size has already been matched.
      if (i % 3 && !it->second.dtype.empty() && it->second.dtype != "BF16") return {};
      at[i] = static_cast<uint32_t>(it->second.offset);
    }
    const MoEExpertOffsets stored{at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7], at[8]};
    auto form = std::make_shared<ExpertSlotForm>();
    form->slotBytes = shape.bytes();
    // Shape and offsets are captured by value, because the conversion runs long after this
    // function has returned.
    form->convert = [shape, stored](const uint8_t* in, uint8_t* out) { shape.pack(in, stored, out); };
    form->staging = staging;
    forms.push_back(std::move(form));
  }
  slotOffsets = shape.offsets();
  return forms;
}

MoEExpertOffsets Model::routedExpertOffsets(int64_t layer) const {
  if (!slotForms_.empty()) {
    require(layer >= 0 && static_cast<size_t>(layer) < slotForms_.size(), "layer without experts");
    // One set of offsets serves every layer, since the row-block arrangement depends only on the
    // two widths and not on the file.
    return rowBlockOffsets_;
  }
  require(layer >= 0 && static_cast<size_t>(layer) < layout_->layers.size() && !layout_->layers[static_cast<size_t>(layer)].experts.empty(),
          "layer without experts");
  const auto& sub = layout_->layers[static_cast<size_t>(layer)].experts[0].subTensors;
  auto offsetOf = [&](const char* name) -> uint32_t {
    auto it = sub.find(name);
    // A sub-tensor that the layout does not list gives 0, the same value as one at the very start
    // of the expert.
    if (it == sub.end()) return 0;
    if (it->second.offset > UINT32_MAX)
      throw ModelError::indexCorrupt(std::string("layout.json: offset of ") + name + " does not fit 32 bits");
    return static_cast<uint32_t>(it->second.offset);
  };
  return {offsetOf("gate"), offsetOf("gate_scales"), offsetOf("gate_biases"), offsetOf("up"),          offsetOf("up_scales"),
          offsetOf("up_biases"), offsetOf("down"),    offsetOf("down_scales"), offsetOf("down_biases")};
}

// Positions in the layer's file, the same ones its streamer is opened with. They come from the
// layout alone, so the layer is not opened.
std::vector<uint64_t> Model::routedExpertPhysicalOffsets(int64_t layer) const {
  require(layer >= 0 && static_cast<size_t>(layer) < layout_->layers.size(), "layer number outside the layout");
  std::vector<uint64_t> offsets;
  for (const auto& e : layout_->layers[static_cast<size_t>(layer)].experts) offsets.push_back(e.offset);
  return offsets;
}

TensorView Model::routedExpert(int64_t layer, int64_t expert) const {
  auto streamer = streamerFor(layer);
  ExpertSlotView slot = streamer->loadExpert(0, expert);
  TensorView v;
  v.buffer = slot.buffer;
  v.offset = 0;
  v.length = slot.size;
  v.shape = {static_cast<uint32_t>(layer), static_cast<uint32_t>(expert), 0, 0};
  return v;
}

VisionExpertResidencyTransition Model::prepareExpertResidencyForVision(VisionResidencyPolicy policy,
                                                                       uint64_t gpuDrainNanoseconds) const {
  // Taken before entering the queue, so the reported wall time includes waiting for openings
  // already queued.
  const uint64_t start = uptimeNanos();
  VisionExpertResidencyTransition t;
  t.policy = policy;
  t.gpuDrainNanoseconds = gpuDrainNanoseconds;
  // Measuring, releasing and measuring again form one block, so no layer can open in between and
  // blur the figures.
  streamersQueue_->sync([&] {
    auto measure = [&](int64_t& count, uint64_t& bytes) {
      count = 0;
      bytes = 0;
      for (const auto& s : streamersBox_->streamers)
        if (s) {
          ++count;
          bytes += s->diagnosticSlotScratchBytes();
        }
    };
    int64_t beforeCount;
    uint64_t beforeBytes;
    measure(beforeCount, beforeBytes);
    if (policy == VisionResidencyPolicy::onDemand) {
      // The counts must be saved before the table is cleared, as they go away with the streamers.
      // Layers already closed keep the count they have.
      for (size_t L = 0; L < streamersBox_->streamers.size(); ++L)
        if (const auto& s = streamersBox_->streamers[L]) streamersBox_->withheldWhenClosed[L] = s->withheldSlotCount();
      // This drops only the table's references. A fetch still holding a streamer keeps its slots
      // in memory until it ends, though the released figures already include them.
      streamersBox_->streamers.assign(static_cast<size_t>(layout_->numLayers), nullptr);
      t.releasedLayerCount = beforeCount;
      t.releasedSlotScratchBytes = beforeBytes;
    }
    // Runs under every policy: after an on-demand release both figures are 0, otherwise they equal
    // those measured before.
    measure(t.remainingOpenLayerCount, t.remainingSlotScratchBytes);
    t.wallNanoseconds = uptimeNanos() - start;
  });
  return t;
}

}  // namespace skerrow
