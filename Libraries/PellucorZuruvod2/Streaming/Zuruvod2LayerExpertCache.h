#pragma once
// One decoder layer's persistent expert slots while routed experts stream from the SSD: which
// expert sits in which slot, the eviction policy (LRU, segmented LRU, or LRU partitions per loop
// pass), loading missing experts through the shared shard reader, and the layer's expert
// computation for prompt chunks (prefill) and single-token steps (decode).
//
// The lock guards the bookkeeping only; it is never held during reads, slot copies or
// evaluation, and never together with the streamer's locks.

#include "PellucorZuruvod2/Streaming/Zuruvod2AlignedShardReader.h"
#include "PellucorZuruvod2/Streaming/Zuruvod2SafetensorsExpertIndex.h"
#include "PellucorZuruvod2/Streaming/Zuruvod2SlotBufferSet.h"
#include "PellucorZuruvod2/Streaming/Zuruvod2StreamingConfig.h"
#include "PellucorZuruvod2/Zuruvod2Blocks.h"
#include "PellucorZuruvod2/Zuruvod2Experts.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pellucor {

class Zuruvod2ExpertStreamer;

/// The experts' gated activation (the model's soft-capped SwiGLU).
using Zuruvod2ExpertActivation = GatedActivation;

class Zuruvod2LayerExpertCache : public Zuruvod2RoutedExperts {
public:
  struct Settings {
    int64_t layer = 0;
    int64_t numExperts = 0;
    int64_t topK = 0;
    int64_t slotCapacity = 0;
    Zuruvod2EvictionPolicy policy = Zuruvod2EvictionPolicy::sharedSLRU;
    int64_t passes = 1;
    bool isLoopCore = false;
    bool perPassActive = false;
    int64_t passCap = 0;
    int64_t protectedCap = 0;
  };

  Zuruvod2LayerExpertCache(const Settings& settings, Zuruvod2LayerFileMeta meta,
                           std::shared_ptr<Zuruvod2AlignedShardReader> reader,
                           Zuruvod2ExpertActivation activation, tensor::Array softcaps,
                           std::weak_ptr<Zuruvod2ExpertStreamer> owner);

  /// One routed step for T rows: x [T, D], indices [T, k], weights [T, k]; rows whose distinct
  /// experts exceed the slots are served in groups. Gives the weighted sum of the routed
  /// experts' outputs [T, D] in x's dtype.
  tensor::Array decode(const tensor::Array& x, const tensor::Array& indices, const tensor::Array& weights,
                       int64_t pass);
  /// The same step with the layer's post-expert convolution and residual (see
  /// Zuruvod2Experts::decode); a failure is recorded in the streamer and gives none.
  std::optional<std::pair<tensor::Array, tensor::Array>>
  decodeStep(const tensor::Array& u, const tensor::Array& indices, const tensor::Array& weights,
             const tensor::Array& residual, const tensor::Array& state, const tensor::Array& convolutionWeight,
             int64_t pass) override;
  /// The routed experts of a prompt chunk: x [B, L, D], indices and weights [B, L, k]; gives
  /// [B, L, D] in x's dtype, the weighted sum of the routed experts' outputs.
  tensor::Array prefill(const tensor::Array& x, const tensor::Array& indices,
                        const tensor::Array& weights, int64_t pass);

  /// The decoder layer's seam for a prompt chunk ([B, L, D], L = 1 too): runs `prefill`. A
  /// failure is recorded in the streamer and gives none.
  std::optional<tensor::Array> combined(const tensor::Array& u, const tensor::Array& indices,
                                        const tensor::Array& weights, int64_t pass) override;

  /// Stores the error in the owner unless one is recorded already.
  void recordError(std::exception_ptr error);
  /// Proves that writes to slot memory are seen by the slot arrays.
  void verifyZeroCopyAliasing();
  /// Forgets every resident expert; later calls fail with the closed-layer error.
  void close();

  struct Prepared {
    std::vector<int64_t> slots;
    std::pair<Zuruvod2ExpertTensors, Zuruvod2ExpertTensors> tensors;
  };
  /// The slot of every requested expert (loading the missing ones) and the slot tensors. Slots
  /// read while the cache was being closed are committed and returned all the same (their
  /// memory stays until the cache goes); the calls after the close fail.
  Prepared prepareSlots(const std::vector<uint32_t>& experts, int64_t pass);
  /// Called once the reads of a prepareSlots call are done, before its slots are committed
  /// (lets a test close the cache in between).
  static std::function<void(Zuruvod2LayerExpertCache&)>& afterSlotReadsForTesting();
  /// Copies the most useful experts of a prefill staging buffer into persistent slots.
  void warmSeedPersistentSlots(const Zuruvod2SlotBufferSet& staging,
                               const std::vector<int64_t>& batchExperts,
                               const std::vector<int64_t>& expertCounts,
                               const std::vector<bool>& isInLastRow, int64_t pass);

  /// out [B, L, k, D], weights [B, L, k]: the weighted sum over k in `dtype`.
  static tensor::Array reduceWeightedOutputs(const tensor::Array& outputs,
                                             const tensor::Array& weights, tensor::Dtype dtype);

  const Settings& settings() const { return s_; }
  const Zuruvod2LayerFileMeta& meta() const { return meta_; }
  uint64_t residentBytes() const { return residentBytes_; }
  Zuruvod2SlotBufferSet& buffers() { return buffers_; }

  /// Snapshot of the residency (tests, diagnostics).
  struct Residency {
    std::vector<int64_t> slotToExpert;
    std::vector<bool> isProtectedSlot;
    int64_t protectedCount = 0;
  };
  Residency residency();
  /// The slot holding `expert` for `pass`, or -1.
  int64_t slotOf(int64_t expert, int64_t pass);

private:
  int64_t passIndex(int64_t pass) const;
  int64_t tableKey(int64_t expert, int64_t p) const;
  std::pair<int64_t, int64_t> candidateRange(int64_t p) const;
  uint64_t nextPinEpochLocked();
  void touchHitLocked(int64_t slot);
  std::optional<int64_t> chooseVictimSlotLocked(int64_t p, uint64_t epoch);
  void invalidateSlotLocked(int64_t slot, int64_t p);
  void commitLoadedSlotLocked(int64_t slot, int64_t expert, int64_t p);
  std::optional<tensor::Array> takeLastReader();
  void storeLastReader(const tensor::Array& a);
  /// A decoding step over x [T, D] and indices [T, k]: the rows in groups whose experts fit the
  /// slots, each group's slots prepared and handed to `compute` (the group's slot array [n, k],
  /// the slot tensors, its rows [r0, r1) and whether there are several groups); the results of
  /// the groups concatenated along the rows (each group evaluated before the next loads).
  using GroupCompute = std::function<std::vector<tensor::Array>(const tensor::Array& slots, const Prepared& prepared,
                                                                int64_t r0, int64_t r1, bool split)>;
  std::vector<tensor::Array> decodeGroups(const tensor::Array& x, const tensor::Array& indices, int64_t pass,
                                          const GroupCompute& compute);
  /// The routed experts' outputs [n, k, D] of rows x [n, D] over their slots, in x's dtype.
  tensor::Array gatheredOutputs(const tensor::Array& x, const tensor::Array& slots, const Prepared& prepared) const;
  tensor::Array groupedCompute(const tensor::Array& xFlat, const std::vector<int32_t>& rows,
                               const std::vector<uint32_t>& slots,
                               const std::pair<Zuruvod2ExpertTensors, Zuruvod2ExpertTensors>& t) const;

  const Settings s_;
  const Zuruvod2LayerFileMeta meta_;
  const uint64_t residentBytes_;
  std::shared_ptr<Zuruvod2AlignedShardReader> reader_;
  Zuruvod2ExpertActivation activation_;
  tensor::Array softcaps_;
  std::weak_ptr<Zuruvod2ExpertStreamer> owner_;

  std::mutex lock_;
  Zuruvod2SlotBufferSet buffers_;
  std::optional<tensor::Array> lastReader_;
  bool closed_ = false;
  std::vector<int64_t> slotToExpert_;
  std::vector<uint64_t> lastUsedTick_;
  uint64_t tickCounter_ = 0;
  std::vector<int64_t> expertToSlotTable_;
  std::vector<bool> isProtectedSlot_;
  int64_t protectedCount_ = 0;
  uint64_t pinEpoch_ = 0;
  std::vector<uint64_t> expertPinnedEpoch_;
  std::vector<uint64_t> slotPinnedEpoch_;
  std::vector<uint64_t> expertMissEpoch_;
  std::vector<int64_t> expertMissSlot_;
};

} // namespace pellucor
