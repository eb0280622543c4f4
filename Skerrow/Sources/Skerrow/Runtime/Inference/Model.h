#pragma once
// A loaded .tarnel text model: its checked manifest, the resident weights mapped once into one
// device buffer, the packed-expert layout, and one routed-expert streamer per layer, opened on
// first use. Copies share the resident buffer, the directory, the streamer table and its queue.
#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Compute/Buffer.h"
#include "Compute/MoEExpertOffsets.h"
#include "Skerrow/Infrastructure/Concurrency/SerialQueue.h"
#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"
#include "Skerrow/Infrastructure/ModelIO/Manifest.h"
#include "Skerrow/Infrastructure/ModelIO/PackedExpertsLayout.h"
#include "Skerrow/Infrastructure/ModelIO/ResidentBuffer.h"
#include "Skerrow/Infrastructure/ModelIO/ResidentIndex.h"
#include "Skerrow/Infrastructure/ModelIO/TarnelModelDirectory.h"
#include "Skerrow/Infrastructure/ModelIO/TensorView.h"
#include "Skerrow/Infrastructure/ModelIO/VerifiedInstallReceipt.h"
#include "Skerrow/Infrastructure/Streaming/ExpertCacheSizing.h"
#include "Skerrow/Infrastructure/Streaming/PreadExpertStreamer.h"
#include "Skerrow/Vision/VisionRuntimeRecords.h"

namespace skerrow {

/// Routed experts are read with positioned reads into `slotCount` cache slots per layer. An
/// automatic mode sizes the slots at load from the memory there is (ExpertCacheSizing.h), at most
/// `slotCount` (0: every expert), keeping `reservedBytes` for the rest of the engine; the loaded
/// model's mode then holds the count chosen.
/// `rowBlocks`: each expert is held in its slot in row blocks (kern::RowBlockExpert), converted
/// as it is read, where this CPU's kernels read that layout, the experts have the kernels' shapes
/// and every expert gets a slot (each is then converted once); otherwise, or off, as its file
/// stores it. Off also keeps the resident matrices an LFM2-MoE decode step reads with one-row
/// products as stored; on, those that can are converted at load (ResidentRowBlocks.h).
struct ExpertStreamingMode {
  int64_t slotCount = 16;
  bool automatic = false;
  uint64_t reservedBytes = 0;
  bool rowBlocks = true;
  static ExpertStreamingMode pread(int64_t slotCount) { return {slotCount, false, 0, true}; }
  static ExpertStreamingMode automaticUpTo(int64_t cap, uint64_t reservedBytes = 0) { return {cap, true, reservedBytes, true}; }
};

/// Phase timings of a load, nanoseconds of the monotonic clock.
struct ModelLoadStats {
  uint64_t manifestSha256Nanos = 0, receiptValidationNanos = 0, eagerSha256Nanos = 0;
  /// The automatic mode's sizing (slots 0 for a fixed count) and the figures it came from.
  ExpertCacheSize expertCache;
  MemoryLimits memory;
};

struct RoutedExpertFetchPlan {
  int64_t layer = 0;
  ExpertCachePlan cachePlan;
  bool operator==(const RoutedExpertFetchPlan&) const = default;
};

class Model {
 public:
  static constexpr uint64_t manifestMaxBytes = 4194304;
  static constexpr uint64_t receiptMaxBytes = 4194304;
  static constexpr uint64_t layoutMaxBytes = 67108864;

  /// Chooses the expected architecture by the manifest's family. Throws ModelError.
  static Model load(const std::string& directoryURL, const DevicePtr& device, ExpertStreamingMode streamingMode,
                    ExpertCachePolicy expertCachePolicy, std::optional<ModelIntegrityPolicy> integrityPolicy = std::nullopt,
                    ModelLoadStats* loadStats = nullptr);
  static Model load(const std::string& directoryURL, const DevicePtr& device, const ArchConfig& expecting,
                    ExpertStreamingMode streamingMode, ExpertCachePolicy expertCachePolicy,
                    std::optional<ModelIntegrityPolicy> integrityPolicy = std::nullopt, ModelLoadStats* loadStats = nullptr);

  const DevicePtr& device() const { return device_; }
  const ArchConfig& config() const { return *config_; }
  ExpertStreamingMode streamingMode() const { return streamingMode_; }
  ExpertCachePolicy expertCachePolicy() const { return expertCachePolicy_; }
  ModelIntegrityPolicy integrityPolicy() const { return integrityPolicy_; }
  const ResidentBuffer& residentBuffer() const { return *residentBuffer_; }
  const ResidentIndex& residentIndex() const { return *residentIndex_; }
  const PackedExpertsLayout& packedExpertsLayout() const { return *layout_; }
  const Manifest& manifest() const { return *manifest_; }
  const std::string& directoryURL() const { return directoryURL_; }
  const TarnelModelDirectory& modelDirectory() const { return *modelDirectory_; }

  // Resident tensors.
  TensorView resident(const std::string& name) const;
  /// The bytes of resident matrices held in row blocks in place of their stored arrays (see
  /// TensorView::rowBlocks).
  uint64_t residentRowBlockBytes() const;
  const std::string& modelID() const { return manifest_->modelID; }
  const std::optional<std::string>& sourceSnapshotHash() const { return manifest_->sourceSnapshotHash; }
  int64_t sharedExpertWeightBits() const;
  /// The width of the Gemma and Qwen routers' codes: the manifest's router slot, 4 without a
  /// quantization block.
  int64_t routerWeightBits() const { return routerWeightBits(*manifest_); }
  static int64_t routerWeightBits(const Manifest& manifest);
  TensorView embedding() const;
  TensorView lmHead() const;
  TensorView finalNorm() const;
  TensorView qProj(int64_t layer) const;
  TensorView kProj(int64_t layer) const;
  TensorView vProj(int64_t layer) const;
  TensorView oProj(int64_t layer) const;
  TensorView qNorm(int64_t layer) const;
  TensorView kNorm(int64_t layer) const;
  TensorView inputNorm(int64_t layer) const;
  TensorView postAttnNorm(int64_t layer) const;
  TensorView preFFN(int64_t layer) const;
  TensorView preFFN2(int64_t layer) const;
  TensorView postFFN(int64_t layer) const;
  TensorView postFFN1(int64_t layer) const;
  TensorView postFFN2(int64_t layer) const;
  TensorView routerScale(int64_t layer) const;
  TensorView routerPerExpertScale(int64_t layer) const;
  TensorView layerScalar(int64_t layer) const;
  TensorView sharedExpertScalarGate(int64_t layer) const;
  TensorView linearInProjQKV(int64_t layer) const;
  TensorView linearInProjZ(int64_t layer) const;
  TensorView linearInProjA(int64_t layer) const;
  TensorView linearInProjB(int64_t layer) const;
  TensorView linearOutProj(int64_t layer) const;
  TensorView linearConv1d(int64_t layer) const;
  TensorView linearALog(int64_t layer) const;
  TensorView linearDtBias(int64_t layer) const;
  TensorView linearNorm(int64_t layer) const;
  TensorView router(int64_t layer) const;
  TensorView sharedExpertGate(int64_t layer) const;
  TensorView sharedExpertUp(int64_t layer) const;
  TensorView sharedExpertDown(int64_t layer) const;
  std::string sharedExpertName(const std::string& projection, int64_t layer) const;

  // Routed-expert I/O.
  std::shared_ptr<PreadExpertStreamer> routedExpertStreamer(int64_t layer) const;
  std::optional<int64_t> routedExpertCacheSlotCount(int64_t layer) const;
  std::optional<RoutedExpertFetchPlan> planRoutedExperts(int64_t layer, const std::vector<int64_t>& experts,
                                                         const std::set<int64_t>& avoidingSlots = {}) const;
  /// `countsUse`: see PreadExpertStreamer::planExpertsCachedIfPossible.
  std::optional<RoutedExpertFetchPlan> planRoutedExpertsIfPossible(int64_t layer, const std::vector<int64_t>& experts,
                                                                   const std::set<int64_t>& avoidingSlots = {},
                                                                   bool countsUse = true) const;
  std::vector<TensorView> routedExpertBuffers(const RoutedExpertFetchPlan& plan) const;
  ExpertIOAdviceResult adviseRoutedExperts(const RoutedExpertFetchPlan& plan) const;
  ExpertIOAdviceResult adviseRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) const;
  uint64_t routedExpertAdviceByteEstimate(int64_t layer, int64_t missCount) const;
  /// Reads the misses in parallel, admits them and returns the views; blocks the caller.
  std::vector<TensorView> fetchRoutedExperts(const RoutedExpertFetchPlan& plan) const;
  std::vector<TensorView> fetchRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) const;
  std::vector<TensorView> fetchRoutedExperts(const RoutedExpertFetchPlan& plan, const std::set<int64_t>& skippingMisses,
                                             const std::function<void()>& beforeAdmitting) const;
  /// The same fetch on a worker thread, so the caller can go on with other work meanwhile.
  std::future<std::vector<TensorView>> fetchRoutedExpertsAsync(const RoutedExpertFetchPlan& plan,
                                                               std::set<int64_t> skippingMisses = {},
                                                               std::function<void()> beforeAdmitting = {}) const;
  /// Where the kernels find an expert's sub-tensors in its slot.
  MoEExpertOffsets routedExpertOffsets(int64_t layer) const;
  /// Whether the slots hold experts in row blocks (see ExpertStreamingMode), and the buffers
  /// their reads are staged in then (null otherwise).
  bool expertsInRowBlocks() const { return !slotForms_.empty(); }
  const std::shared_ptr<ExpertStagingPool>& expertStaging() const { return expertStaging_; }
  std::vector<uint64_t> routedExpertPhysicalOffsets(int64_t layer) const;
  /// The memory of expert slots that no expert has been read into yet (layers not opened count
  /// all of theirs that are not withheld): what the cache will still take as it fills.
  uint64_t unfilledExpertSlotBytes() const;
  /// The memory of one expert slot.
  uint64_t expertSlotBytes() const;
  /// Gives back expert slots (PreadExpertStreamer::withholdSlots) worth at least `bytes` of what
  /// the cache holds or will take as it fills, one layer's slot at a time round the layers (a
  /// closed layer withholds its share when it opens, and is not opened for it), keeping
  /// `keepUsable` a layer; returns the bytes withheld. Only while no read into the slots is in
  /// flight.
  uint64_t withholdExpertSlots(uint64_t bytes, int64_t keepUsable) const;
  /// Readmits withheld slots worth at most `bytes`, round the layers; returns the bytes readmitted.
  uint64_t readmitExpertSlots(uint64_t bytes) const;
  uint64_t withheldExpertSlotBytes() const;
  /// Uncached read into the streamer's next round-robin slot.
  TensorView routedExpert(int64_t layer, int64_t expert) const;

  // Layer streamers.
  void ensureLayerOpened(int64_t layer) const;
  void beginOpeningRoutedExpertStreamer(int64_t layer) const;
  int64_t openLayerFileCount() const;
  VisionExpertResidencyTransition prepareExpertResidencyForVision(VisionResidencyPolicy policy,
                                                                  uint64_t gpuDrainNanoseconds) const;

 private:
  struct StreamersBox {
    explicit StreamersBox(int64_t numLayers)
        : streamers(static_cast<size_t>(numLayers)), layerVerified(static_cast<size_t>(numLayers), false),
          withheldWhenClosed(static_cast<size_t>(numLayers), 0) {}
    std::vector<std::shared_ptr<PreadExpertStreamer>> streamers;
    std::vector<bool> layerVerified;
    /// Slots each closed layer withholds when it opens: those given back while it was closed, or
    /// those it held back when the vision tower closed it.
    std::vector<int64_t> withheldWhenClosed;
  };
  Model() = default;
  /// Each layer's slot form in row blocks and the kernels' offsets in it, when the layout's experts
  /// have the kernels' shapes and this CPU's kernels read row blocks; else none.
  static std::vector<std::shared_ptr<const ExpertSlotForm>> rowBlockForms(const PackedExpertsLayout& layout,
                                                                          const ArchConfig& config,
                                                                          MoEExpertOffsets& slotOffsets);
  void openLayerLocked(int64_t layer) const;
  /// On the streamers' queue: slots a layer may fill and slots it withholds, open or closed.
  int64_t usableSlotsLocked(size_t layer) const;
  int64_t withheldSlotsLocked(size_t layer) const;
  std::shared_ptr<PreadExpertStreamer> streamerFor(int64_t layer) const;
  std::vector<TensorView> expertViews(const RoutedExpertFetchPlan& plan, const std::vector<ExpertSlotView>& slots) const;
  TensorView layerTensor(int64_t layer, const char* suffix) const;

  DevicePtr device_;
  std::shared_ptr<const ArchConfig> config_;
  ExpertStreamingMode streamingMode_;
  ExpertCachePolicy expertCachePolicy_ = ExpertCachePolicy::lfu;
  ModelIntegrityPolicy integrityPolicy_ = ModelIntegrityPolicy::fullSha256;
  std::shared_ptr<const ResidentBuffer> residentBuffer_;
  // The resident offsets of the matrices converted into row blocks at load, and their bytes.
  std::shared_ptr<const std::map<uint64_t, uint64_t>> residentRowBlocks_;
  std::shared_ptr<const ResidentIndex> residentIndex_;
  std::shared_ptr<const PackedExpertsLayout> layout_;
  std::shared_ptr<const Manifest> manifest_;
  std::string directoryURL_;
  std::shared_ptr<const TarnelModelDirectory> modelDirectory_;
  std::shared_ptr<StreamersBox> streamersBox_;
  // One slot form per layer when experts are held in row blocks, empty otherwise.
  std::vector<std::shared_ptr<const ExpertSlotForm>> slotForms_;
  std::shared_ptr<ExpertStagingPool> expertStaging_;
  MoEExpertOffsets rowBlockOffsets_;
  std::shared_ptr<SerialQueue> streamersQueue_;
};

}  // namespace skerrow
