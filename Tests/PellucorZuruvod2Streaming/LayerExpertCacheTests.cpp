#include "StreamingTestSupport.h"

#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

namespace {

using namespace zstest;
using LayerExpertCacheKind = Zuruvod2StreamingError::Kind;

std::vector<int64_t> slotsFor(Zuruvod2LayerExpertCache& cache, std::vector<uint32_t> experts,
                              int64_t pass = 0) {
  return cache.prepareSlots(experts, pass).slots;
}

// A cache closed while a call's reads are in flight: that call's loaded slots are committed and
// handed back to it, its reads counted; every later call fails with the closed-layer error.
TEST(Zuruvod2LayerExpertCache, ACloseDuringTheReadsLeavesThatCallItsSlots) {
  auto dir = scratchDir("close-during-reads");
  auto c = writeCheckpoint(dir, tinyText(2));
  auto streamer = makeStreamer(c, 4);
  auto& cache = *streamer->layers()[0];
  Zuruvod2LayerExpertCache::afterSlotReadsForTesting() = [](Zuruvod2LayerExpertCache& layer) { layer.close(); };
  struct Unhook {
    ~Unhook() { Zuruvod2LayerExpertCache::afterSlotReadsForTesting() = nullptr; }
  } unhook;
  EXPECT_EQ(slotsFor(cache, {2, 3}), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(cache.residency().slotToExpert, (std::vector<int64_t>{2, 3, -1, -1}));
  EXPECT_EQ(streamer->stats().cacheMisses, 2);
  EXPECT_EQ(streamer->stats().bytesRead, 2 * cache.meta().perExpertBytes());
  try {
    slotsFor(cache, {2});
    ADD_FAILURE() << "a closed cache answered";
  } catch (const Zuruvod2StreamingError& e) {
    EXPECT_EQ(e, Zuruvod2StreamingError::ioError("closed-layer-cache", 9));
  }
}

TEST(Zuruvod2LayerExpertCache, SegmentedLruHitsMissesPinningAndEviction) {
  auto dir = scratchDir("slru");
  auto c = writeCheckpoint(dir, tinyText(2));
  auto streamer = makeStreamer(c, 4);
  auto& cache = *streamer->layers()[0];
  EXPECT_EQ(cache.settings().slotCapacity, 4);
  EXPECT_EQ(cache.settings().protectedCap, 2);
  EXPECT_EQ(streamer->stats().hitRate(), 0.0);

  EXPECT_EQ(slotsFor(cache, {0, 1}), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(slotsFor(cache, {2, 3}), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(slotsFor(cache, {0}), (std::vector<int64_t>{0})); // promoted
  EXPECT_EQ(slotsFor(cache, {1}), (std::vector<int64_t>{1})); // promoted, segment full
  EXPECT_EQ(slotsFor(cache, {2}), (std::vector<int64_t>{2})); // demotes slot 0, the oldest
  auto r = cache.residency();
  EXPECT_EQ(r.isProtectedSlot, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(r.protectedCount, 2);

  // A miss evicts the least recently used probationary slot: slot 3 (loaded before slot 0's hit).
  EXPECT_EQ(slotsFor(cache, {4}), (std::vector<int64_t>{3}));
  EXPECT_EQ(cache.residency().slotToExpert, (std::vector<int64_t>{0, 1, 2, 4}));

  // One missing expert listed three times: one miss, one read, two hits, one slot.
  auto before = streamer->stats();
  EXPECT_EQ(slotsFor(cache, {5, 5, 5}), (std::vector<int64_t>{0, 0, 0}));
  auto after = streamer->stats();
  EXPECT_EQ(after.totalRequests - before.totalRequests, 3);
  EXPECT_EQ(after.cacheMisses - before.cacheMisses, 1);
  EXPECT_EQ(after.cacheHits - before.cacheHits, 2);
  EXPECT_EQ(after.bytesRead - before.bytesRead, cache.meta().perExpertBytes());

  // Experts wanted by the batch are pinned: the two misses take the two other slots.
  auto slots = slotsFor(cache, {1, 2, 6, 7});
  EXPECT_EQ(slots[0], 1);
  EXPECT_EQ(slots[1], 2);
  EXPECT_EQ((std::set<int64_t>{slots[2], slots[3]}), (std::set<int64_t>{0, 3}));
  // Hits on 6 and 7 promote them and demote 1 and 2; the miss takes the older of those.
  slots = slotsFor(cache, {6, 7, 3});
  EXPECT_EQ(slots[2], 1);

  try {
    slotsFor(cache, {0, 1, 2, 3, 4});
    ADD_FAILURE();
  } catch (const Zuruvod2StreamingError& e) {
    EXPECT_EQ(e, Zuruvod2StreamingError::invalidConfiguration("No evictable slot at layer 0 (capacity=4)"));
  }
  try {
    slotsFor(cache, {8});
    ADD_FAILURE();
  } catch (const Zuruvod2StreamingError& e) {
    EXPECT_EQ(e, Zuruvod2StreamingError::invalidConfiguration("Invalid expert ID 8 at layer 0 (numExperts=8)"));
  }
  auto s = streamer->stats();
  EXPECT_EQ(s.totalRequests, s.cacheHits + s.cacheMisses);
  EXPECT_GT(s.ioNanoseconds, 0u);
  EXPECT_GE(s.alignedBytesRead, s.bytesRead);
  EXPECT_EQ(s.residentSlotBytes, 2 * 4 * cache.meta().perExpertBytes());
}

TEST(Zuruvod2LayerExpertCache, PlainLruAndPerPassPartitions) {
  auto dir = scratchDir("perpass");
  auto c = writeCheckpoint(dir, tinyText(2));
  c.text.loop = Zuruvod2LoopConfiguration{1, 2, 2, 0};
  auto streamer = makeStreamer(c, 4, Zuruvod2EvictionPolicy::perPassLRU);
  auto& outside = *streamer->layers()[0];
  auto& core = *streamer->layers()[1];
  EXPECT_EQ(outside.settings().policy, Zuruvod2EvictionPolicy::sharedLRU);
  EXPECT_EQ(outside.settings().slotCapacity, 2); // half the budget outside the core
  EXPECT_TRUE(core.settings().perPassActive);
  EXPECT_EQ(core.settings().passCap, 2);

  int64_t a = slotsFor(core, {3}, 0)[0];
  int64_t b = slotsFor(core, {3}, 1)[0];
  EXPECT_LT(a, 2);
  EXPECT_GE(b, 2);
  EXPECT_EQ(core.slotOf(3, 7), b); // passes beyond the last count as the last
  slotsFor(core, {4, 5}, 1);       // fills pass 1's partition, evicting only there
  EXPECT_EQ(core.slotOf(3, 0), a);
  EXPECT_EQ(core.slotOf(3, 1), -1);

  // Plain LRU: a hit does not protect; the least recently used slot goes.
  slotsFor(outside, {0, 1});
  slotsFor(outside, {0});
  EXPECT_EQ(slotsFor(outside, {2}), (std::vector<int64_t>{1}));
}

TEST(Zuruvod2LayerExpertCache, WarmSeedingKeepsLastTokenThenCountThenId) {
  auto dir = scratchDir("seed");
  auto c = writeCheckpoint(dir, tinyText(1));
  auto streamer = makeStreamer(c, 2);
  auto& cache = *streamer->layers()[0];
  Zuruvod2SlotBufferSet staging(4, cache.meta());
  std::vector<Zuruvod2AlignedShardReader::ReadTask> tasks;
  for (int64_t i = 0; i < 3; ++i) staging.appendReadTasks(i + 2, i, cache.meta(), tasks);
  Zuruvod2AlignedShardReader reader({c.dir / "model-00001-of-00002.safetensors"}, 0, 1, false);
  reader.readSlicesConcurrently(tasks);
  std::vector<int64_t> counts(8, 0);
  std::vector<bool> last(8, false);
  counts[2] = 50; // A
  counts[3] = 10; // B, routed by the last token
  counts[4] = 50; // C, same count as A, higher id
  last[3] = true;
  cache.warmSeedPersistentSlots(staging, {2, 3, 4}, counts, last, 0);
  EXPECT_GE(cache.slotOf(3, 0), 0);
  EXPECT_GE(cache.slotOf(2, 0), 0);
  EXPECT_EQ(cache.slotOf(4, 0), -1);
  // The seeded slots hold the experts' bytes: a request hits without reading.
  auto before = streamer->stats();
  auto prepared = cache.prepareSlots({2}, 0);
  EXPECT_EQ(streamer->stats().cacheMisses, before.cacheMisses);
  int64_t slot = prepared.slots[0];
  auto seeded = slice(prepared.tensors.first.weight, 0, slot, slot + 1).toVector<uint32_t>();
  EXPECT_EQ(seeded, slice(c.resident[0].first.weight, 0, 2, 3).toVector<uint32_t>());
}

} // namespace

// An MXFP4 expert whose scales hold the byte 255 (no number in E8M0: the products would take it
// as +inf) is refused when it is read, the slot it was read into left free; the other experts
// of the layer are read as before, and asking again reads it again and refuses it again.
TEST(Zuruvod2LayerExpertCache, AnExpertWhoseScalesHoldTheByte255IsRefusedWhenRead) {
  auto dir = scratchDir("scale-byte-255");
  auto c = writeCheckpoint(dir, tinyText(2), QuantizationMode::mxfp4, 4, 32);
  // Layer 0 lies in the first shard; one scale byte of its expert 3's gate and up projection.
  const std::string shard = (dir / "model-00001-of-00002.safetensors").string();
  auto arrays = tensor::loadArrays(shard);
  const std::string name = "model.language_model.layers.0.mlp.experts.gate_up_proj.scales";
  ASSERT_TRUE(arrays.count(name));
  auto bytes = arrays.at(name).toVector<uint8_t>();
  const auto perExpert = bytes.size() / size_t(c.text.experts);
  bytes[3 * perExpert + 5] = 255;
  arrays[name] = Array(bytes, arrays.at(name).shape(), uint8);
  tensor::saveSafetensors(shard, arrays);

  auto streamer = makeStreamer(c, 4);
  auto& cache = *streamer->layers()[0];
  EXPECT_EQ(slotsFor(cache, {2}), (std::vector<int64_t>{0}));
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      slotsFor(cache, {3});
      ADD_FAILURE() << "an expert with the scale byte 255 was handed out";
    } catch (const Zuruvod2StreamingError& e) {
      EXPECT_EQ(e.kind(), LayerExpertCacheKind::invalidConfiguration);
      EXPECT_NE(std::string(e.what()).find("expert 3 hold the byte 255"), std::string::npos) << e.what();
    }
    const auto held = cache.residency().slotToExpert;
    EXPECT_EQ(std::count(held.begin(), held.end(), 3), 0) << "the refused expert holds a slot";
  }
  EXPECT_EQ(slotsFor(cache, {1}).size(), 1u);
  EXPECT_EQ(cache.residency().slotToExpert[0], 2);
}
