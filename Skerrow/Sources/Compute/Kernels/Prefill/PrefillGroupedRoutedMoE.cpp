/*
 * Turns the grouped routes of a prefill block into expert work, one tile at a time. A tile's
 * expert ids are read from its route groups, the expert source loads them into slots, and the
 * resulting views go into an argument buffer and a parameter record. The encoder then cuts the
 * tile's pairs into batches and encodes two passes for each. Position is the shared key: id i,
 * view i, argument i and the record's id i must all mean the same expert. Slot use is tracked
 * apart from this, between a begin and a complete for each tile.
 */
#include "Compute/Kernels/Prefill/PrefillGroupedRoutedMoE.h"

#include "Compute/MetalError.h"

#include <algorithm>

namespace skerrow {

namespace {
// Takes the vector by value so that sorting leaves the caller's order alone: {7, 3} becomes "[3,
// 7]", and an empty list "[]".
std::string slotList(std::vector<int64_t> slots) {
  std::sort(slots.begin(), slots.end());
  std::string out = "[";
  for (size_t i = 0; i < slots.size(); ++i) out += (i ? ", " : "") + std::to_string(slots[i]);
  return out + "]";
}
PrefillGroupedRoutedMoEError invalid(const std::string& s) { return PrefillGroupedRoutedMoEError::invalidStreamedTileBinding(s); }
} // namespace

// The parameters are moved from at once, so the checks below read the members. A throw here means
// no binding exists, which lets later code rely on the two vectors having equal length.
PrefillStreamedTileBinding::PrefillStreamedTileBinding(std::vector<int64_t> ids, std::vector<SlotView> v)
    : expertIDs(std::move(ids)), views(std::move(v)) {
  if (expertIDs.empty()) throw invalid("tile binding must include at least one expert");
  // The same limit as kMaxTileExperts, for which the argument encoder is built, and as the id
  // array of the parameter record.
  if (expertIDs.size() > 16)
    throw invalid("tile binding has " + std::to_string(expertIDs.size()) + " experts; maximum is 16");
  if (expertIDs.size() != views.size())
    throw invalid("expertIDs.count " + std::to_string(expertIDs.size()) + " != views.count " + std::to_string(views.size()));
  // A repeated id would make its second view unreachable, because localSlot stops at the first
  // match.
  std::set<int64_t> seen;
  for (int64_t id : expertIDs) {
    if (id < 0) throw invalid("expert id " + std::to_string(id) + " must be non-negative");
    if (!seen.insert(id).second) throw invalid("duplicate expert id " + std::to_string(id) + " in tile binding");
  }
}

// The result is the expert's index in the argument buffer. Index 0 is a valid answer, so callers
// must test the optional itself and not the number in it. The id is widened to 64 bits before
// comparing.
std::optional<size_t> PrefillStreamedTileBinding::localSlot(uint32_t expert) const {
  for (size_t i = 0; i < expertIDs.size(); ++i)
    if (expertIDs[i] == int64_t(expert)) return i;
  return std::nullopt;
}

// The order of the returned ids matters: it becomes the order of the binding, and a fetch plan has
// to list its experts in the same order.
std::vector<int64_t> PrefillStreamedTileBinding::expertIDsForTile(int64_t t, const PrefillMoEGroupedRoutes& routes) {
  if (t < 0 || t >= int64_t(routes.tiles.size())) throw invalid("tile index " + std::to_string(t) + " is out of range");
  const auto& tile = routes.tiles[size_t(t)];
  if (tile.groupCount < 1 || tile.groupCount > 16)
    throw invalid("tile has " + std::to_string(tile.groupCount) + " live experts; expected 1...16");
  // Summed in 64 bits so that a large start cannot wrap past the check. A start of 4 with 3 groups
  // gives an end of 7 and reads groups 4, 5 and 6.
  uint64_t end = uint64_t(tile.groupStart) + tile.groupCount;
  if (end > routes.groups.size())
    throw invalid("tile group range " + std::to_string(tile.groupStart) + "..<" + std::to_string(end) + " exceeds " +
                  std::to_string(routes.groups.size()));
  std::vector<int64_t> ids;
  for (uint64_t g = tile.groupStart; g < end; ++g) ids.push_back(routes.groups[g].expert);
  return ids;
}

void PrefillStreamedTileBinding::validateCoversPairs(const std::vector<PrefillTokenExpertPair>& pairs, int64_t start,
                                                     int64_t count) const {
  // The last test subtracts rather than adds, so a huge count cannot overflow. With 10 pairs,
  // start 8 and count 3, it compares 3 with 2 and throws.
  if (start < 0 || count < 0 || start > int64_t(pairs.size()) || count > int64_t(pairs.size()) - start)
    throw invalid("pair range " + std::to_string(start) + "..<" + std::to_string(start + count) + " exceeds " +
                  std::to_string(pairs.size()));
  for (int64_t i = start; i < start + count; ++i)
    if (!localSlot(pairs[size_t(i)].expert))
      throw invalid("route expert " + std::to_string(pairs[size_t(i)].expert) + " is not bound in tile");
}

PrefillStreamedTileFetchResult fetchBindingForTile(TileExpertSource& model, int64_t layer, int64_t tileIndex,
                                                   const PrefillMoEGroupedRoutes& routes,
                                                   const std::optional<TileFetchPlan>& plannedFetch,
                                                   const std::set<int64_t>& avoidingSlots) {
  std::vector<int64_t> ids = PrefillStreamedTileBinding::expertIDsForTile(tileIndex, routes);
  // A plan passed in is used as it is; avoidingSlots matters only when the plan is made here.
  std::optional<TileFetchPlan> plan = plannedFetch ? plannedFetch : model.planRoutedExperts(layer, ids, avoidingSlots);
  // Without a plan there are no slot numbers to report, so the result says so with
  // usedPlannedFetch false and leaves its slot lists empty.
  if (!plan) {
    auto views = model.fetchRoutedExperts(layer, ids);
    return {ids, PrefillStreamedTileBinding(ids, std::move(views)), false, 0, {}, {}, {}};
  }
  // Views come back in the plan's order and are matched to ids by position, so the same experts in
  // another order are refused too: ids {5, 2} do not match a plan for {2, 5}.
  if (plan->layer != layer || plan->experts != ids)
    throw invalid("preplanned fetch does not match tile " + std::to_string(tileIndex));
  std::vector<int64_t> missSlots;
  // Misses are positions in the plan, not slot numbers, and are translated here. Assigned slots
  // {12, 4, 9} with misses {0, 2} give miss slots {12, 9}. Each index is checked before the fetch,
  // so a bad plan starts no reads.
  for (int64_t m : plan->misses) {
    if (m < 0 || m >= int64_t(plan->assignedSlots.size()))
      throw invalid("preplanned fetch does not match tile " + std::to_string(tileIndex));
    missSlots.push_back(plan->assignedSlots[size_t(m)]);
  }
  auto views = model.fetchRoutedExperts(*plan);
  return {ids, PrefillStreamedTileBinding(ids, std::move(views)), true, plan->hits, plan->misses, plan->assignedSlots,
          missSlots};
}

// Must be called with a tile's planned slots before those slots are overwritten. Both checks run
// before anything is stored, so a throw leaves the record of running tiles unchanged.
void PrefillStreamedTileSlotLifetime::begin(int64_t tile, const std::vector<int64_t>& planned) {
  using K = PrefillStreamedTileLifetimeError::Kind;
  // The set serves twice: its smaller size reveals duplicates, and its sorted order is what
  // set_intersection requires.
  std::set<int64_t> slots(planned.begin(), planned.end());
  if (slots.size() != planned.size())
    throw PrefillStreamedTileLifetimeError(K::duplicateSlots, "prefill streamed tile " + std::to_string(tile) +
                                                                  " has duplicate planned slots " + slotList(planned));
  // If tile 1 is running with slots {3, 5}, a tile 2 planned for {5, 8} is refused because both
  // hold slot 5. It can begin once tile 1 has completed.
  for (const auto& [other, used] : inFlightSlots) {
    std::vector<int64_t> common;
    std::set_intersection(slots.begin(), slots.end(), used.begin(), used.end(), std::back_inserter(common));
    if (!common.empty())
      throw PrefillStreamedTileLifetimeError(K::slotReuseBeforeCompletion,
                                             "prefill streamed tile " + std::to_string(tile) + " would reuse planned slots " +
                                                 slotList(common) + " while tile " + std::to_string(other) + " is in flight");
  }
  // An empty set is stored as well, so that a tile with no planned slots can still be completed.
  inFlightSlots[tile] = std::move(slots);
}

// Call this only when the device has finished with the tile, since it frees the slots for reuse. A
// second call for the same tile finds no entry and throws.
void PrefillStreamedTileSlotLifetime::complete(int64_t tile) {
  if (inFlightSlots.erase(tile) == 0)
    throw PrefillStreamedTileLifetimeError(PrefillStreamedTileLifetimeError::Kind::completeWithoutInFlightTile,
                                           "prefill streamed tile " + std::to_string(tile) +
                                               " completed without a matching in-flight tile");
}

PrefillGroupedRoutedMoE::PrefillGroupedRoutedMoE(MetalContext& c, bool silu, bool saturate) {
  using C = MetalFunctionConstant;
  // Constant 77 selects SiLU over GELU and 78 clamps results to the finite half-float range. The
  // down pass applies no activation, so it is given only the clamp.
  FunctionConstants phase1, down;
  if (silu) phase1.push_back(C::boolean(77, true));
  if (saturate) {
    phase1.push_back(C::boolean(78, true));
    down.push_back(C::boolean(78, true));
  }
  batchedPhase1PSO = c.pipeline("prefill_grouped_routed_moe_batched_phase1", phase1);
  batchedDownPSO = c.pipeline("prefill_grouped_routed_moe_batched_down", down);
  if (!c.library().hasFunction("prefill_grouped_routed_moe_batched_phase1"))
    throw MetalError::missingFunction("prefill_grouped_routed_moe_batched_phase1");
  // Sized for the largest tile, so one layout serves tiles with fewer experts too.
  streamedArgEncoder = std::make_shared<ArgumentEncoder>(kMaxTileExperts);
}

PrefillGroupedRoutedMoEStreamedMetadataBuffers PrefillGroupedRoutedMoE::makeStreamedMetadataBuffers(
    const Device& device, const PrefillMoEGroupedRoutes& routes) const {
  uint64_t bytes = 0;
  // 16 is the byte size of a route pair, a figure the bounds check in encodeStreamedBatched relies
  // on as well; 1000 pairs take 16000 bytes.
  computeRequire(!__builtin_mul_overflow(uint64_t(routes.sortedPairs.size()), uint64_t(16), &bytes),
                 "route pair bytes overflow");
  BufferPtr b = device.makeBuffer(routes.sortedPairs.data(), bytes);
  if (!b) throw PrefillGroupedRoutedMoEError::allocationFailed("prefill sorted route pairs");
  return {b};
}

PrefillStreamedTileArgumentBuffer PrefillGroupedRoutedMoE::makeStreamedArgumentBuffer(
    const Device& device, const PrefillStreamedTileBinding& binding) const {
  // Each call gets its own buffer, so encoding one tile does not rewrite the arguments of another
  // that is still running.
  BufferPtr b = device.makeBuffer(streamedArgEncoder->encodedLength());
  if (!b) throw PrefillGroupedRoutedMoEError::allocationFailed("prefill streamed expert argument buffer");
  b->setLabel("prefill.groupedMoe.streamedArgumentBuffer");
  // The encoder is shared by all calls on this object and must be aimed at the new buffer before
  // its entries are set. Two threads must therefore not run this method on one object at once.
  streamedArgEncoder->setArgumentBuffer(b, 0);
  for (size_t i = 0; i < binding.views.size(); ++i)
    streamedArgEncoder->setBuffer(binding.views[i].buffer, binding.views[i].offset, uint32_t(i));
  return {b};
}

// The route pairs are read on the CPU while encoding, to find where experts change, so sortedPairs
// must already be filled when this is called.
int64_t PrefillGroupedRoutedMoE::encodeStreamedBatched(
    CommandBuffer& cb, const BufferPtr& hidden, int64_t hiddenOffset, const BufferPtr& sortedPairs,
    int64_t sortedPairsOffset, const BufferPtr& routePartials, int64_t routePartialsOffset, const BufferPtr& scratch,
    int64_t scratchOffset, const BufferPtr& downScratch, int64_t downScratchOffset, const BufferPtr& argumentBuffer,
    const PrefillStreamedTileBinding& binding, const PrefillGroupedRoutedMoEStreamedParams& params,
    int64_t microbatch) const {
  computeRequire(binding.views.size() <= UINT32_MAX && microbatch <= int64_t(UINT32_MAX),
                 "streamed MoE: counts exceed 32 bits");
  // Nothing is encoded when there are no pairs, when the record and binding disagree on the number
  // of experts, or when the micro-batch is below 1; the caller sees 0 batches.
  if (params.pairCount == 0 || params.expertCount != binding.views.size() || microbatch < 1) return 0;
  computeRequire(sortedPairsOffset >= 0 && sortedPairs &&
                     (uint64_t(sortedPairsOffset) + (uint64_t(params.pairStart) + params.pairCount) * 16) <=
                         sortedPairs->length(),
                 "streamed MoE: tile pairs outside the route buffer");
  // The offset is in bytes and is applied before the cast; pairStart counts pairs and is applied
  // after it. Index 0 below is thus the tile's first pair.
  const auto* pairs = reinterpret_cast<const PrefillTokenExpertPair*>(static_cast<const uint8_t*>(sortedPairs->contents()) +
                                                                      sortedPairsOffset) +
                      params.pairStart;
  // Pieces are cut where an expert's run of pairs (its tokens in order) reaches a multiple of
  // `microbatch` counted from the run's first pair, and a dispatch holds whole pieces, as many as
  // its scratch rows take (at least `microbatch`). The kernels multiply each piece on its own, so
  // its products depend on the piece alone (the kernels pick their path by the number of rows),
  // not on which experts share its tile or dispatch, which the slot count and the cache's
  // contents decide; the pieces of a dispatch are handed to the pool together.
  const uint32_t piece = uint32_t(microbatch);
  auto rowsIn = [](const BufferPtr& b, int64_t offset, uint64_t rowBytes) {
    return !b || rowBytes == 0 || uint64_t(offset) > b->length() ? 0 : (b->length() - uint64_t(offset)) / rowBytes;
  };
  // A scratch row holds three half-float values per intermediate element (gate, up, activation),
  // hence 6 bytes; a down row holds one per hidden element, hence 2. Room for 100 rows in one
  // buffer and 80 in the other gives 80.
  const uint64_t room = std::min(rowsIn(scratch, scratchOffset, uint64_t(params.intermediateSize) * 6),
                                 rowsIn(downScratch, downScratchOffset, uint64_t(params.hiddenSize) * 2));
  // The lower bound guarantees that one full piece fits the limit. It applies even when the
  // buffers have fewer rows, so callers must size both for at least `microbatch` rows.
  const uint32_t batchRows = uint32_t(std::clamp<uint64_t>(room, uint64_t(microbatch), UINT32_MAX));
  // Finds the end of the piece that holds pair `at`. For a run of 10 pairs from 0 and pieces of 4,
  // position 0 gives 4, 4 gives 8, and 8 gives min(10, 12) = 10.
  auto pieceEnd = [&](uint32_t at) {
    const uint32_t expert = pairs[at].expert;
    uint32_t runStart = at, runEnd = at;
    while (runStart > 0 && pairs[runStart - 1].expert == expert) --runStart;
    while (runEnd < params.pairCount && pairs[runEnd].expert == expert) ++runEnd;
    return std::min<uint64_t>(runEnd, runStart + (uint64_t(at - runStart) / piece + 1) * piece);
  };
  int64_t batches = 0;
  for (uint32_t done = 0; done < params.pairCount;) {
    uint32_t rows = 0;
    for (uint32_t at = done; at < params.pairCount;) {
      const uint32_t end = uint32_t(pieceEnd(at));
      // The first piece is taken whatever its size, so each pass of the outer loop makes progress.
      // With a limit of 8 and pieces of 4, 4 and 2, the dispatches hold 8 and 2 rows.
      if (rows > 0 && rows + (end - at) > batchRows) break;
      rows += end - at;
      at = end;
    }
    // Only the window of pairs changes from batch to batch. The scratch offsets stay put, so every
    // batch reuses the same rows, and its down pass must come before the next batch's first pass.
    PrefillGroupedRoutedMoEStreamedParams record = params;
    computeRequire(uint64_t(params.pairStart) + done <= UINT32_MAX, "streamed MoE: pair start overflows");
    record.pairStart = params.pairStart + done;
    record.pairCount = rows;
    if (auto* e = cb.makeComputeCommandEncoder()) {
      e->setComputePipelineState(batchedPhase1PSO);
      e->setBuffer(hidden, uint64_t(hiddenOffset), 0);
      e->setBuffer(sortedPairs, uint64_t(sortedPairsOffset), 1);
      e->setBuffer(scratch, uint64_t(scratchOffset), 7);
      e->setBuffer(argumentBuffer, 0, 9);
      e->setValue(record, 10);
      // The kernel cuts its runs by this same length, which keeps its pieces equal to those
      // counted here.
      e->setValue(piece, 11);
      // The slots are reached only through the argument buffer, so Metal has to be told of each
      // one explicitly.
      for (const auto& v : binding.views) e->useResource(v.buffer, ResourceUsage::read);
      e->dispatchThreads({record.intermediateSize, rows, 1}, {8, 8, 1});
      e->endEncoding();
    }
    // Reads the activations that the pass above left in scratch, so it takes the same record and
    // must follow it.
    if (auto* e = cb.makeComputeCommandEncoder()) {
      e->setComputePipelineState(batchedDownPSO);
      e->setBuffer(sortedPairs, uint64_t(sortedPairsOffset), 1);
      e->setBuffer(routePartials, uint64_t(routePartialsOffset), 5);
      e->setBuffer(scratch, uint64_t(scratchOffset), 7);
      e->setBuffer(downScratch, uint64_t(downScratchOffset), 8);
      e->setBuffer(argumentBuffer, 0, 9);
      e->setValue(record, 10);
      e->setValue(piece, 11);
      for (const auto& v : binding.views) e->useResource(v.buffer, ResourceUsage::read);
      e->dispatchThreads({record.hiddenSize, rows, 1}, {8, 8, 1});
      e->endEncoding();
    }
    done += rows;
    ++batches;
  }
  return batches;
}

PrefillGroupedRoutedMoEStreamedParams makeStreamedParams(const PrefillMoETile& tile, const PrefillStreamedTileBinding& b,
                                                         uint32_t hiddenSize, uint32_t intermediateSize, uint32_t topK,
                                                         const MoEExpertOffsets& offsets) {
  PrefillGroupedRoutedMoEStreamedParams p;
  p.pairStart = tile.pairStart;
  p.pairCount = tile.pairCount;
  p.hiddenSize = hiddenSize;
  p.intermediateSize = intermediateSize;
  p.topK = topK;
  // The stride equals the width: the hidden rows are expected to be packed.
  p.hiddenStride = hiddenSize;
  p.expertCount = uint32_t(b.expertIDs.size());
  // Same order as the argument buffer, because the kernels look an expert up here and use its
  // position as the slot index. The bound of 16 keeps the writes inside the array.
  for (size_t i = 0; i < b.expertIDs.size() && i < 16; ++i) p.expertIDs[i] = uint32_t(b.expertIDs[i]);
  p.expertOffsets = offsets;
  return p;
}

} // namespace skerrow
