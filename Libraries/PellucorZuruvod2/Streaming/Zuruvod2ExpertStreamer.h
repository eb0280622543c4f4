#pragma once
// What a Zuruvod2 model owns when its routed experts stream from the SSD: the expert index, the
// shared shard reader, one expert cache per decoder layer, the running statistics, the first
// recorded failure and one prefill staging buffer shared by all layers.

#include "PellucorZuruvod2/Streaming/Zuruvod2LayerExpertCache.h"

#include <memory>
#include <mutex>

namespace pellucor {

struct Zuruvod2PrefillStagingGeometry {
  int64_t gateUpOutputDims, gateUpPackedCols, gateUpGroupCols;
  tensor::QuantizationMode gateUpMode;
  bool gateUpHasBiases, gateUpHasGlobalScale;
  int64_t downOutputDims, downPackedCols, downGroupCols;
  tensor::QuantizationMode downMode;
  bool downHasBiases, downHasGlobalScale;
  explicit Zuruvod2PrefillStagingGeometry(const Zuruvod2LayerFileMeta& meta);
  bool operator==(const Zuruvod2PrefillStagingGeometry&) const = default;
};

struct Zuruvod2PrefillStagingBuffer {
  Zuruvod2PrefillStagingGeometry geometry;
  Zuruvod2SlotBufferSet buffers;
};

class Zuruvod2ExpertStreamer : public Zuruvod2ExpertSource,
                               public std::enable_shared_from_this<Zuruvod2ExpertStreamer> {
public:
  /// Indexes the model directory, opens the reader and builds every layer's cache; throws
  /// Zuruvod2StreamingError (or the platform's error).
  static std::shared_ptr<Zuruvod2ExpertStreamer> create(const Zuruvod2TextConfiguration& textConfig,
                                                        const Zuruvod2StreamingConfig& config,
                                                        Zuruvod2ExpertActivation activation);
  /// The same with the model's soft-capped SwiGLU (the text configuration's softcaps).
  static std::shared_ptr<Zuruvod2ExpertStreamer> create(const Zuruvod2TextConfiguration& textConfig,
                                                        const Zuruvod2StreamingConfig& config);
  ~Zuruvod2ExpertStreamer() override;
  Zuruvod2ExpertStreamer(const Zuruvod2ExpertStreamer&) = delete;
  Zuruvod2ExpertStreamer& operator=(const Zuruvod2ExpertStreamer&) = delete;

  const Zuruvod2StreamingConfig& config() const { return config_; }
  const std::vector<std::shared_ptr<Zuruvod2LayerExpertCache>>& layers() const { return layers_; }
  Zuruvod2StreamingStats stats();
  std::optional<Zuruvod2StreamingStats> statistics() override { return stats(); }

  /// The model's view: layer i's cache, the prefill chunk size, staging released after a prompt.
  std::shared_ptr<Zuruvod2RoutedExperts> layer(int64_t index) override;
  int64_t prefillChunkSize() const override { return config_.prefillChunkSize(); }
  void releasePrefillBuffers() override { releasePrefillStaging(); }

  /// The staging buffer for a layer's prefill: reused when its geometry matches, else a new one
  /// sized for the active experts within the machine's memory budget.
  std::shared_ptr<Zuruvod2PrefillStagingBuffer> acquireStagingBuffer(const Zuruvod2LayerFileMeta& meta,
                                                                     int64_t numExperts,
                                                                     int64_t slotCapacity,
                                                                     int64_t activeExpertCount);
  void releasePrefillStaging();
  /// True while a staging buffer is allocated or its last reader is pending.
  bool hasStagingState();
  void setLastStagingReader(const tensor::Array& reader);

  /// The first recorded failure wins.
  void recordError(std::exception_ptr error);
  /// Takes (and clears) the recorded failure.
  std::exception_ptr consumeError() override;

  void addStats(int64_t requests, int64_t hits, int64_t misses, uint64_t bytes, uint64_t aligned,
                uint64_t nanoseconds);

  /// Closes every layer and the reader; harmless twice.
  void close() override;

  /// Physical memory of the machine.
  static uint64_t physicalMemoryBytes();
  /// Replaces the memory-derived staging budget (0: derive it again); for tests of the
  /// grouped prefill.
  void setStagingBudgetBytes(uint64_t bytes);

private:
  explicit Zuruvod2ExpertStreamer(const Zuruvod2StreamingConfig& config);

  Zuruvod2StreamingConfig config_;
  std::vector<std::shared_ptr<Zuruvod2LayerExpertCache>> layers_;
  std::shared_ptr<Zuruvod2AlignedShardReader> reader_;

  std::mutex stagingLock_;
  std::shared_ptr<Zuruvod2PrefillStagingBuffer> stagingBuffer_;
  std::optional<tensor::Array> lastStagingReader_;
  bool hasStagingAllocation_ = false;
  uint64_t stagingBudgetOverride_ = 0;

  std::mutex statsLock_;
  Zuruvod2StreamingStats stats_;
  std::exception_ptr recordedError_;
};

} // namespace pellucor
