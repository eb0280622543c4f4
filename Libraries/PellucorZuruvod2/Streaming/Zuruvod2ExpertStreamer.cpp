/*
 * Builds one expert cache per layer over a single shard reader and keeps what the layers share:
 * statistics, the first failure and a prefill staging buffer. create parses the index, opens the
 * reader, splits the slot budget over the layers and probes the first cache before handing the
 * object out. The caches refer back to it to add statistics and record errors. Staging fields are
 * guarded by stagingLock_, statistics and the recorded error by statsLock_, and the two locks are
 * never held together.
 */
#include "PellucorZuruvod2/Streaming/Zuruvod2ExpertStreamer.h"

#include "PellucorZuruvod2/Zuruvod2StreamingError.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <unistd.h>

namespace pellucor {

using namespace tensor;

Zuruvod2PrefillStagingGeometry::Zuruvod2PrefillStagingGeometry(const Zuruvod2LayerFileMeta& m)
    : gateUpOutputDims(m.gateUp.outputDims), gateUpPackedCols(m.gateUp.packedCols),
      gateUpGroupCols(m.gateUp.groupCols), gateUpMode(m.gateUp.format.mode),
      gateUpHasBiases(m.gateUp.biases.has_value()),
      gateUpHasGlobalScale(m.gateUp.fullGlobalScale.has_value()),
      downOutputDims(m.down.outputDims), downPackedCols(m.down.packedCols),
      downGroupCols(m.down.groupCols), downMode(m.down.format.mode),
      downHasBiases(m.down.biases.has_value()),
      downHasGlobalScale(m.down.fullGlobalScale.has_value()) {}

Zuruvod2ExpertStreamer::Zuruvod2ExpertStreamer(const Zuruvod2StreamingConfig& config)
    : config_(config) {}

std::shared_ptr<Zuruvod2ExpertStreamer> Zuruvod2ExpertStreamer::create(
    const Zuruvod2TextConfiguration& text, const Zuruvod2StreamingConfig& config,
    Zuruvod2ExpertActivation activation) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Zuruvod2ExpertStreamer> streamer(new Zuruvod2ExpertStreamer(config));
  auto index = Zuruvod2SafetensorsExpertIndex::parse(config.modelDirectory(), text);
  streamer->reader_ = std::make_shared<Zuruvod2AlignedShardReader>(
      index.shardURLs, index.maxAlignedSliceBytes, config.maxConcurrentReads(),
      config.bypassPageCache(), index.shardIdentities);
  auto budgets = Zuruvod2StreamingConfig::slotsPerLayer(text, config.expertCacheSlots(),
                                                        config.loopWeightedSlots());
  const int64_t n0 = text.loop ? text.loop->passes : 1;
  Array softcaps(std::vector<float>{text.gateSoftcap, text.upSoftcap}, {2}, float32);
  softcaps.eval();
  const int64_t E = text.experts, k = text.expertsPerToken;
  if (k < 1 || k > E) {
    // No cache exists yet, so the reader is the only thing to shut down here; failures further
    // down go through close().
    streamer->reader_->close();
    throw Zuruvod2StreamingError::invalidConfiguration(
        "experts per token " + std::to_string(k) + " outside 1..." + std::to_string(E));
  }
  try {
    for (int64_t i = 0; i < text.hiddenLayers; ++i) {
      const bool core = text.loop && text.loop->coreStart <= i && i < text.loop->coreEnd;
      // At least k slots, so that the experts of one token can be resident together, and at most E
      // unless k forces more.
      const int64_t cap = std::max(k, std::min(E, budgets[size_t(i)]));
      const int64_t u = core && n0 > 0 ? n0 : 1;
      // Slots for one loop pass. With cap 50, 4 passes and k = 8 the share is 12, so the layer
      // gets 4 * 12 = 48 slots and the remaining 2 are not allocated. With cap 20 the share is 5,
      // below k, and the layer takes the shared branch with all 20.
      const int64_t share = cap / u;
      Zuruvod2LayerExpertCache::Settings s;
      s.layer = i;
      s.numExperts = E;
      s.topK = k;
      s.passes = std::max<int64_t>(1, n0);
      s.isLoopCore = core;
      if (config.evictionPolicy() == Zuruvod2EvictionPolicy::perPassLRU && u >= 2 && core &&
          share >= k) {
        s.perPassActive = true;
        s.slotCapacity = u * share;
        s.passCap = share;
        s.policy = Zuruvod2EvictionPolicy::perPassLRU;
      } else {
        s.slotCapacity = cap;
        s.passCap = cap;
        // perPassLRU needs the partitioned table, so a layer that is not partitioned runs
        // sharedLRU in its place.
        s.policy = config.evictionPolicy() == Zuruvod2EvictionPolicy::perPassLRU
                       ? Zuruvod2EvictionPolicy::sharedLRU
                       : config.evictionPolicy();
      }
      s.protectedCap = s.slotCapacity / 2;
      // The streamer goes in as a weak_ptr; a strong one would form a cycle with layers_ and the
      // destructor would never run.
      auto cache = std::make_shared<Zuruvod2LayerExpertCache>(
          s, index.layers[size_t(i)], streamer->reader_, activation, softcaps, streamer);
      streamer->stats_.residentSlotBytes += cache->residentBytes();
      streamer->layers_.push_back(std::move(cache));
    }
    if (!streamer->layers_.empty()) streamer->layers_.front()->verifyZeroCopyAliasing();
  } catch (...) {
    // Closes the caches built so far along with the reader before the exception leaves.
    streamer->close();
    throw;
  }
  return streamer;
}

std::shared_ptr<Zuruvod2ExpertStreamer> Zuruvod2ExpertStreamer::create(const Zuruvod2TextConfiguration& text,
                                                                       const Zuruvod2StreamingConfig& config) {
  return create(text, config, softcappedSwiGLU(text.gateSoftcap, text.upSoftcap));
}

Zuruvod2ExpertStreamer::~Zuruvod2ExpertStreamer() { close(); }

std::shared_ptr<Zuruvod2RoutedExperts> Zuruvod2ExpertStreamer::layer(int64_t index) {
  if (index < 0 || index >= int64_t(layers_.size()))
    throw Zuruvod2StreamingError::invalidConfiguration("no streamed experts for layer " + std::to_string(index));
  return layers_[size_t(index)];
}

Zuruvod2StreamingStats Zuruvod2ExpertStreamer::stats() {
  std::lock_guard lock(statsLock_);
  return stats_;
}

void Zuruvod2ExpertStreamer::addStats(int64_t requests, int64_t hits, int64_t misses,
                                      uint64_t bytes, uint64_t aligned, uint64_t nanoseconds) {
  std::lock_guard lock(statsLock_);
  stats_.totalRequests += requests;
  stats_.cacheHits += hits;
  stats_.cacheMisses += misses;
  stats_.bytesRead += bytes;
  stats_.alignedBytesRead += aligned;
  stats_.ioNanoseconds += nanoseconds;
}

void Zuruvod2ExpertStreamer::recordError(std::exception_ptr error) {
  std::lock_guard lock(statsLock_);
  // Later failures are dropped until consumeError clears the slot, so the caller sees the first
  // cause and not its consequences.
  if (!recordedError_) recordedError_ = std::move(error);
}

std::exception_ptr Zuruvod2ExpertStreamer::consumeError() {
  std::lock_guard lock(statsLock_);
  auto e = recordedError_;
  recordedError_ = nullptr;
  return e;
}

uint64_t Zuruvod2ExpertStreamer::physicalMemoryBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return 0;
  return uint64_t(pages) * uint64_t(size);
}

std::shared_ptr<Zuruvod2PrefillStagingBuffer> Zuruvod2ExpertStreamer::acquireStagingBuffer(
    const Zuruvod2LayerFileMeta& meta, int64_t numExperts, int64_t slotCapacity,
    int64_t activeExpertCount) {
  std::optional<Array> pending;
  {
    std::lock_guard lock(stagingLock_);
    pending = std::move(lastStagingReader_);
    lastStagingReader_.reset();
  }
  // The buffer may be handed out again below and overwritten, so the last computation that reads
  // it has to finish first. It is evaluated outside stagingLock_, which keeps the lock from being
  // held during the wait.
  if (pending) pending->eval();
  Zuruvod2PrefillStagingGeometry geometry(meta);
  {
    std::lock_guard lock(stagingLock_);
    // Only the geometry is compared, so a reused buffer keeps the slot count it was created with,
    // whatever the arguments of this call.
    if (stagingBuffer_ && stagingBuffer_->geometry == geometry) return stagingBuffer_;
    // Gives up the old buffer before the new one is allocated, so this object does not hold both
    // at the peak.
    stagingBuffer_.reset();
    hasStagingAllocation_ = false;
  }
  // The minimum of 1 keeps the division by b defined.
  const uint64_t b = std::max<uint64_t>(1, meta.perExpertBytes());
  const uint64_t memory = physicalMemoryBytes();
  // An unknown memory size arrives as 0 and so takes the smallest budget.
  uint64_t budget = memory < (uint64_t(16) << 30)   ? 256000000
                    : memory < (uint64_t(24) << 30) ? 600000000
                                                    : 1200000000;
  {
    std::lock_guard lock(stagingLock_);
    if (stagingBudgetOverride_ > 0) budget = stagingBudgetOverride_;
  }
  // Rounds up to a multiple of 16 and adds 16 spare slots: 20 active experts give 32 + 16 = 48,
  // capped at numExperts.
  const int64_t want = std::min(numExperts, (activeExpertCount + 15) / 16 * 16 + 16);
  const int64_t byBudget = int64_t(std::min<uint64_t>(budget / b, uint64_t(INT64_MAX)));
  // slotCapacity is a floor that holds even above the budget. With 128 experts, slotCapacity 16,
  // want 48 and room for 40, the result is 40; with room for only 10 it is 16.
  const int64_t slots = std::min(numExperts, std::min(std::max(slotCapacity, want),
                                                      std::max(slotCapacity, byBudget)));
  auto buffer = std::make_shared<Zuruvod2PrefillStagingBuffer>(
      Zuruvod2PrefillStagingBuffer{geometry, Zuruvod2SlotBufferSet(slots, meta)});
  std::lock_guard lock(stagingLock_);
  stagingBuffer_ = buffer;
  hasStagingAllocation_ = true;
  return buffer;
}

void Zuruvod2ExpertStreamer::setStagingBudgetBytes(uint64_t bytes) {
  std::lock_guard lock(stagingLock_);
  stagingBudgetOverride_ = bytes;
}

bool Zuruvod2ExpertStreamer::hasStagingState() {
  std::lock_guard lock(stagingLock_);
  return hasStagingAllocation_ || lastStagingReader_.has_value();
}

void Zuruvod2ExpertStreamer::setLastStagingReader(const Array& reader) {
  std::lock_guard lock(stagingLock_);
  lastStagingReader_ = reader;
}

void Zuruvod2ExpertStreamer::releasePrefillStaging() {
  std::optional<Array> pending;
  // Declared outside the lock's scope so that this reference lives until the function returns,
  // past the evaluation at the end.
  std::shared_ptr<Zuruvod2PrefillStagingBuffer> buffer;
  {
    std::lock_guard lock(stagingLock_);
    pending = std::move(lastStagingReader_);
    lastStagingReader_.reset();
    buffer = std::move(stagingBuffer_);
    stagingBuffer_.reset();
    hasStagingAllocation_ = false;
  }
  // The staging memory goes only after its last reader has run.
  if (pending) pending->eval();
}

void Zuruvod2ExpertStreamer::close() {
  // Staging and layers come before the reader, because closing them evaluates work that is still
  // pending.
  releasePrefillStaging();
  for (auto& layer : layers_) layer->close();
  if (reader_) reader_->close();
}

} // namespace pellucor
