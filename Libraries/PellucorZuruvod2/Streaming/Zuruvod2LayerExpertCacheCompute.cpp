// The streamed expert computation of one layer: prompt chunks (prefill) and single steps
// (decode).
#include "PellucorZuruvod2/Streaming/Zuruvod2ExpertStreamer.h"
#include "PellucorZuruvod2/Streaming/Zuruvod2LayerExpertCache.h"
#include "PellucorZuruvod2/Zuruvod2Kernels.h"
#include "PellucorZuruvod2/Zuruvod2StreamingError.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <chrono>

namespace pellucor {

using namespace tensor;
using Error = Zuruvod2StreamingError;

namespace {
// Taken from the steady clock, so setting the wall clock cannot distort a read time; only the
// difference between two calls means anything.
uint64_t nowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Copies the router's indices to the host as a flat row-major list: entry r * k + j is the j-th
// expert of row r. Both callers evaluate the array first, together with any pending reader of the
// slots.
std::vector<uint32_t> hostIndices(const Array& indices) {
  return indices.dtype() == uint32 ? indices.toVector<uint32_t>()
                                   : asType(indices, uint32).toVector<uint32_t>();
}
} // namespace

// Whatever is thrown on the way, the shape error included, goes to recordError and the caller gets
// none instead of an exception.
std::optional<Array> Zuruvod2LayerExpertCache::combined(const Array& u, const Array& indices,
                                                       const Array& weights, int64_t pass) {
  try {
    if (u.ndim() != 3 || indices.ndim() != 3 || weights.ndim() != 3)
      throw Error::invalidConfiguration("Routed experts expect [B, L, D] inputs");
    // A decoding step reaches the experts through decodeStep; whatever comes this way, one
    // token included, is a prompt chunk.
    return prefill(u, indices, weights, pass);
  } catch (...) {
    recordError(std::current_exception());
    return std::nullopt;
  }
}

// Settles pending work, brings the ids to the host, cuts the rows into groups and then prepares
// slots and calls `compute` per group. A single group comes back unevaluated, so its slots must
// keep their contents until the reader its caller stores has been evaluated.
std::vector<Array> Zuruvod2LayerExpertCache::decodeGroups(const Array& x, const Array& indices, int64_t pass,
                                                          const GroupCompute& compute) {
  // Decoding works from the persistent slots, so staging left by a prefill can go. Without an
  // owner the step simply goes on.
  if (auto owner = owner_.lock())
    if (owner->hasStagingState()) owner->releasePrefillStaging();
  // The previous result may still be an unevaluated graph over slot memory. It has to be evaluated
  // before prepareSlots replaces any expert, or it would be computed with another expert's
  // weights.
  if (auto reader = takeLastReader()) eval(*reader, indices);
  else eval(indices);
  if (indices.ndim() != 2 || x.ndim() != 2 || indices.shape(0) != x.shape(0))
    throw Error::invalidConfiguration("Decode expects x [T, D] and indices [T, k]");
  std::vector<uint32_t> ids = hostIndices(indices);
  const int64_t T = indices.shape(0), k = indices.shape(1);

  // Rows are served in groups whose distinct experts fit the slots one call may hand out, so a
  // batch of several rows never runs out of victims. A single row always fits (capacity >= k).
  const int64_t capacity = s_.perPassActive ? s_.passCap : s_.slotCapacity;
  std::vector<std::pair<int64_t, int64_t>> groups;
  {
    std::vector<uint32_t> distinct;
    int64_t begin = 0;
    for (int64_t r = 0; r < T; ++r) {
      // Tries the row on top of the current group. With k = 2, capacity 4 and rows {1,2}, {2,3},
      // {4,5}, the first two merge to {1,2,3}; the third would make five distinct experts, so the
      // groups become [0, 2) and [2, 3).
      std::vector<uint32_t> merged = distinct;
      for (int64_t j = 0; j < k; ++j) merged.push_back(ids[size_t(r * k + j)]);
      std::sort(merged.begin(), merged.end());
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      // Without r > begin, a first row that exceeds the capacity by itself would close an empty
      // group.
      if (int64_t(merged.size()) > capacity && r > begin) {
        groups.emplace_back(begin, r);
        begin = r;
        merged.clear();
        for (int64_t j = 0; j < k; ++j) merged.push_back(ids[size_t(r * k + j)]);
        std::sort(merged.begin(), merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      }
      distinct = std::move(merged);
    }
    // The loop closes a group only when a later row starts a new one, so the last group is added
    // here; if all rows fit, it is the only one, [0, T).
    groups.emplace_back(begin, T);
  }

  auto run = [&](int64_t r0, int64_t r1) {
    const int64_t n = r1 - r0;
    std::vector<uint32_t> rowIds(ids.begin() + ptrdiff_t(r0 * k), ids.begin() + ptrdiff_t(r1 * k));
    // The ids go in with their duplicates and in routing order. The {n, k} shape below relies on
    // getting one slot back per entry, in that same order.
    Prepared prepared = prepareSlots(rowIds, pass);
    std::vector<uint32_t> slotValues(prepared.slots.begin(), prepared.slots.end());
    return compute(Array(slotValues, {n, k}, uint32), prepared, r0, r1, groups.size() > 1);
  };

  if (groups.size() == 1) return run(0, T);
  std::vector<std::vector<Array>> parts;
  for (auto [r0, r1] : groups) {
    parts.push_back(run(r0, r1));
    // The next group may overwrite the slots this one reads.
    eval(parts.back());
  }
  std::vector<Array> out;
  // Joins the groups output by output: decode hands back one array per group, decodeStep two.
  // Groups are in row order, so concatenating restores the order of x.
  for (size_t i = 0; i < parts.front().size(); ++i) {
    std::vector<Array> pieces;
    for (const auto& p : parts) pieces.push_back(p[i]);
    out.push_back(concatenate(pieces, 0));
  }
  return out;
}

// The unit axes let each row of x be multiplied by its k experts at once, giving [n, k, 1, width];
// the last reshape drops the unit axis again.
Array Zuruvod2LayerExpertCache::gatheredOutputs(const Array& x, const Array& slots, const Prepared& prepared) const {
  const int64_t n = slots.shape(0), k = slots.shape(1), D = x.shape(-1);
  Array h = prepared.tensors.first.gatherProduct(reshape(x, {n, 1, 1, D}), slots, false);
  const int64_t width = h.shape(-1);
  // The two activation inputs are interleaved in the first product: with width 8, columns 0, 2, 4,
  // 6 form the first and 1, 3, 5, 7 the second. This is why that projection has twice the
  // intermediate size.
  Array a = activation_(slice(h, -1, 0, width, 2), slice(h, -1, 1, width, 2));
  Array o = prepared.tensors.second.gatherProduct(a, slots, false);
  return asType(reshape(o, {n, k, o.shape(-1)}), x.dtype());
}

Array Zuruvod2LayerExpertCache::decode(const Array& x, const Array& indices, const Array& weights, int64_t pass) {
  auto outputs = decodeGroups(x, indices, pass, [&](const Array& slots, const Prepared& prepared, int64_t r0, int64_t r1,
                                                    bool split) {
    // Rows are cut only when there are several groups. The weights are not cut at all, since the
    // reduction runs once over the joined outputs.
    return std::vector<Array>{gatheredOutputs(split ? slice(x, 0, r0, r1) : x, slots, prepared)};
  });
  Array output = reduceWeightedOutputs(outputs[0], weights, x.dtype());
  // The output still reads the slots when evaluated later; storing it lets the next call evaluate
  // it before slots change.
  storeLastReader(output);
  return output;
}

std::optional<std::pair<Array, Array>> Zuruvod2LayerExpertCache::decodeStep(const Array& u, const Array& indices,
                                                                            const Array& weights, const Array& residual,
                                                                            const Array& state,
                                                                            const Array& convolutionWeight, int64_t pass) {
  try {
    // Per group of rows: the fused gate-up and down kernels over the slots where they fit, else
    // the gathered products and the epilogue kernel.
    auto out = decodeGroups(u, indices, pass, [&](const Array& slots, const Prepared& prepared, int64_t r0, int64_t r1,
                                                  bool split) {
      // Every per-row input must be cut to the same range as the slots, or rows would meet the
      // weights and state of others. The convolution weight is shared by all rows and passed
      // whole.
      auto rows = [&](const Array& a) { return split ? slice(a, 0, r0, r1) : a; };
      const auto& [gateUp, down] = prepared.tensors;
      std::pair<Array, Array> step =
          zuruvod2KernelsEnabled() && zuruvod2FusedExpertDecodeFits(gateUp, down, slots)
              ? zuruvod2FusedExpertDecode(rows(u), gateUp, down, slots, rows(weights), softcaps_, rows(residual),
                                          rows(state), convolutionWeight)
              : zuruvod2ExpertEpilogue(gatheredOutputs(rows(u), slots, prepared), rows(weights), rows(residual),
                                       rows(state), convolutionWeight);
      return std::vector<Array>{step.first, step.second};
    });
    storeLastReader(out[0]);
    return std::pair{out[0], out[1]};
  } catch (...) {
    recordError(std::current_exception());
    return std::nullopt;
  }
}

// Sorts the routed entries by expert so that each expert's rows are computed together, then puts
// the outputs back in routing order. If all active experts fit the persistent slots they are
// loaded there; otherwise they pass through the owner's staging buffer in groups.
Array Zuruvod2LayerExpertCache::prefill(const Array& x, const Array& indices, const Array& weights,
                                        int64_t pass) {
  if (auto reader = takeLastReader()) eval(*reader, indices);
  else eval(indices);
  if (x.ndim() < 3 || indices.ndim() < 3)
    throw Error::invalidConfiguration("Prefill expects [B, L, D] inputs");
  const int64_t B = x.shape(0), L = x.shape(1), D = x.shape(2);
  const int64_t k = indices.shape(2);
  const int64_t R = B * L;
  const int64_t T = R * k;
  const int64_t E = s_.numExperts;
  if (T < 1) return zeros(x.shape(), x.dtype());
  std::vector<uint32_t> ids = hostIndices(indices);
  if (int64_t(ids.size()) != T)
    throw Error::invalidConfiguration("Router indices count mismatch: " +
                                      std::to_string(ids.size()) + " != " + std::to_string(T));
  std::vector<int64_t> counts(size_t(E), 0);
  std::vector<bool> inLastRow(size_t(E), false);
  for (int64_t i = 0; i < T; ++i) {
    // The id indexes the tables below, so it is checked before its first use.
    uint32_t e = ids[size_t(i)];
    if (int64_t(e) >= E)
      throw Error::invalidConfiguration("Invalid expert ID " + std::to_string(e) + " at layer " +
                                        std::to_string(s_.layer) + " (numExperts=" +
                                        std::to_string(E) + ")");
    ++counts[e];
    // Marks the experts of the last row of the flattened chunk, used by the warm seeding as well
    // as the counts.
    if (i >= (R - 1) * k) inLastRow[e] = true;
  }
  std::vector<int64_t> active;
  std::vector<int64_t> offsets(size_t(E) + 1, 0);
  for (int64_t e = 0; e < E; ++e) {
    if (counts[size_t(e)] > 0) active.push_back(e);
    offsets[size_t(e) + 1] = offsets[size_t(e)] + counts[size_t(e)];
  }
  std::vector<int32_t> sortedRows(static_cast<size_t>(T)), sortedPositions(static_cast<size_t>(T));
  {
    // A stable counting sort by expert. With k = 2 and ids 3, 1, 1, 0 the offsets are 0, 1, 3, 3,
    // 4, the sorted positions 3, 1, 2, 0 and the rows 1, 0, 1, 0.
    std::vector<int64_t> cursor(offsets.begin(), offsets.end() - 1);
    for (int64_t i = 0; i < T; ++i) {
      int64_t j = cursor[ids[size_t(i)]]++;
      sortedRows[size_t(j)] = int32_t(i / k);
      sortedPositions[size_t(j)] = int32_t(i);
    }
  }
  Array xFlat = reshape(x, {R, D});
  const Dtype dtype = x.dtype();
  // positions[j] says which routing entry output j belongs to; taking by the inverse undoes the
  // sort. Every entry must occur exactly once, as it does when all active experts have been
  // appended.
  auto backToRouting = [&](const Array& out, const std::vector<int32_t>& positions) {
    std::vector<int32_t> inverse(size_t(T), 0);
    for (size_t j = 0; j < positions.size(); ++j) inverse[size_t(positions[j])] = int32_t(j);
    Array y = take(out, Array(inverse, {T}, int32), 0);
    return reshape(y, {B, L, k, out.shape(-1)});
  };
  auto appendExpert = [&](int64_t e, uint32_t slot, std::vector<int32_t>& rows,
                          std::vector<uint32_t>& slots, std::vector<int32_t>& positions) {
    for (int64_t j = offsets[size_t(e)]; j < offsets[size_t(e) + 1]; ++j) {
      rows.push_back(sortedRows[size_t(j)]);
      slots.push_back(slot);
      positions.push_back(sortedPositions[size_t(j)]);
    }
  };

  // With per-pass partitions a call can use only its own pass's share of the slots.
  const int64_t capacity = s_.perPassActive ? s_.passCap : s_.slotCapacity;
  if (capacity >= int64_t(active.size())) {
    std::vector<uint32_t> request(active.begin(), active.end());
    Prepared prepared = prepareSlots(request, pass);
    std::vector<std::pair<int64_t, int64_t>> pairs; // (slot, expert)
    for (size_t i = 0; i < active.size(); ++i) pairs.emplace_back(prepared.slots[i], active[i]);
    // Ordering by slot makes the slot list handed to groupedCompute ascending, with each expert's
    // rows in one run.
    std::sort(pairs.begin(), pairs.end());
    std::vector<int32_t> rows, positions;
    std::vector<uint32_t> slots;
    for (auto [slot, e] : pairs) appendExpert(e, uint32_t(slot), rows, slots, positions);
    Array out = groupedCompute(xFlat, rows, slots, prepared.tensors);
    Array result = reduceWeightedOutputs(backToRouting(out, positions), weights, dtype);
    storeLastReader(result);
    return result;
  }

  auto owner = owner_.lock();
  if (!owner) throw Error::ioError("closed-streamer", 9);
  auto staging = owner->acquireStagingBuffer(meta_, E, s_.slotCapacity, int64_t(active.size()));
  const int64_t p = passIndex(pass);
  // Stays -1 for experts without a persistent slot; the loop below uses that to choose between a
  // copy and a read.
  std::vector<int64_t> persistentSlot(size_t(E), -1);
  std::vector<int64_t> hitExperts, missExperts;
  {
    std::lock_guard lock(lock_);
    if (closed_) throw Error::ioError("closed-layer-cache", 9);
    for (int64_t e : active) {
      ++tickCounter_;
      int64_t s = expertToSlotTable_[size_t(tableKey(e, p))];
      if (s >= 0) {
        touchHitLocked(s);
        hitExperts.push_back(e);
        persistentSlot[size_t(e)] = s;
      } else {
        missExperts.push_back(e);
      }
    }
  }
  // Hits go first, so persistent slots are copied from only in the leading groups. With 4 staging
  // slots, 5 hits and 6 misses the groups hold 4, 4 and 3 experts, and the copies end with the
  // second.
  std::vector<int64_t> batch = hitExperts;
  batch.insert(batch.end(), missExperts.begin(), missExperts.end());
  Zuruvod2SlotBufferSet& set = staging->buffers;
  const int64_t S = set.slotCount();

  std::optional<Array> acc;
  std::vector<int32_t> allPositions;
  for (size_t start = 0; start < batch.size(); start += size_t(S)) {
    const size_t end = std::min(batch.size(), start + size_t(S));
    std::vector<int64_t> group(batch.begin() + ptrdiff_t(start), batch.begin() + ptrdiff_t(end));
    if (start > 0 && acc) acc->eval();
    std::vector<Zuruvod2AlignedShardReader::ReadTask> tasks;
    int64_t hits = 0, misses = 0;
    // An expert's place m in the group is also its staging slot, for the copies, the reads, the
    // scales and the slot list alike.
    for (size_t m = 0; m < group.size(); ++m) {
      int64_t e = group[m];
      if (persistentSlot[size_t(e)] >= 0) {
        set.copyExpert(buffers_, persistentSlot[size_t(e)], int64_t(m), meta_);
        ++hits;
      } else {
        set.appendReadTasks(e, int64_t(m), meta_, tasks);
        ++misses;
      }
    }
    uint64_t bytes = 0, aligned = 0, elapsed = 0;
    // Only the reads are timed, and only slots just read from the shards have their scale bytes
    // checked. A group made up of hits reports zero bytes and time.
    if (!tasks.empty()) {
      uint64_t t0 = nowNs();
      std::tie(bytes, aligned) = reader_->readSlicesConcurrently(std::move(tasks));
      elapsed = nowNs() - t0;
      for (size_t m = 0; m < group.size(); ++m)
        if (persistentSlot[size_t(group[m])] < 0) set.checkScaleBytes(int64_t(m), group[m], meta_);
    }
    // The global scales belong to the experts now in the slots, so they are renewed per group,
    // before the tensors are made.
    set.updateGlobalScales(group, meta_);
    auto tensors = set.makeTensors(meta_);
    std::vector<int32_t> rows, positions;
    std::vector<uint32_t> slots;
    for (size_t m = 0; m < group.size(); ++m) appendExpert(group[m], uint32_t(m), rows, slots, positions);
    Array out = asType(groupedCompute(xFlat, rows, slots, tensors), dtype);
    if (start == 0 && end == batch.size()) {
      // One group: straight back to routing order.
      warmSeedPersistentSlots(set, group, counts, inLastRow, pass);
      owner->addStats(int64_t(group.size()), hits, misses, bytes, aligned, elapsed);
      Array result = reduceWeightedOutputs(backToRouting(out, positions), weights, dtype);
      // This result still reads the staging memory, so the owner is given it as the reader to
      // settle.
      owner->setLastStagingReader(result);
      storeLastReader(result);
      return result;
    }
    // One row per routing entry. An entry belongs to one expert and so to one group, which means
    // the scatter adds to a zero row and acts as a plain write.
    if (!acc) acc = zeros({T, D}, dtype);
    Array posArray(positions, {int64_t(positions.size())}, int32);
    acc = scatterAdd(*acc, posArray, out, 0);
    // The next group overwrites the staging slots this one reads.
    acc->eval();
    warmSeedPersistentSlots(set, group, counts, inLastRow, pass);
    owner->addStats(int64_t(group.size()), hits, misses, bytes, aligned, elapsed);
  }
  // The scatter already used routing positions, so a reshape is enough and no inverse is needed.
  Array result = reduceWeightedOutputs(reshape(*acc, {B, L, k, D}), weights, dtype);
  owner->setLastStagingReader(result);
  storeLastReader(result);
  return result;
}

} // namespace pellucor
