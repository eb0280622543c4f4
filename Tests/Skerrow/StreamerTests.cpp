// The per-layer slot cache: plans, eviction, parallel reads, advice and staged adoption.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "PackFixture.h"
#include "Skerrow/Infrastructure/Concurrency/SerialQueue.h"
#include "Skerrow/Infrastructure/Streaming/PreadExpertStreamer.h"
#include "Skerrow/Infrastructure/Streaming/StreamerError.h"

namespace skerrow::testing {
namespace {

constexpr uint64_t kStride = 16384;

// A stream file of `experts` blobs, blob e filled with expertByte(0, e, i).
StreamLayout writeStream(const std::string& dir, int64_t experts, bool withTable = false) {
  std::string bytes(kStride * static_cast<uint64_t>(experts), '\0');
  for (int64_t e = 0; e < experts; ++e)
    for (uint64_t i = 0; i < kStride; ++i) bytes[static_cast<uint64_t>(e) * kStride + i] = static_cast<char>(expertByte(0, e, i));
  StreamLayout layout;
  layout.path = dir + "/stream.bin";
  writeFile(layout.path, bytes);
  layout.streamSize = bytes.size();
  layout.expertsPerLayer = experts;
  layout.expertStride = kStride;
  if (withTable) {
    layout.expertOffsets = std::vector<uint64_t>();
    for (int64_t e = 0; e < experts; ++e) layout.expertOffsets->push_back(static_cast<uint64_t>(experts - 1 - e) * kStride);
  }
  return layout;
}

bool holds(const ExpertSlotView& view, int64_t blob) {
  const auto* p = static_cast<const uint8_t*>(view.buffer->contents());
  for (uint64_t i = 0; i < kStride; i += 61)
    if (p[i] != expertByte(0, blob, i)) return false;
  return true;
}

// Pages of [offset, offset + count) of the file that sit in the page cache.
size_t cachedPages(const std::string& path, uint64_t offset, uint64_t count) {
  int fd = ::open(path.c_str(), O_RDONLY);
  const size_t page = size_t(::getpagesize());
  const uint64_t size = uint64_t(::lseek(fd, 0, SEEK_END));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  std::vector<unsigned char> resident((size + page - 1) / page);
  ::mincore(map, size, resident.data());
  ::munmap(map, size);
  ::close(fd);
  size_t n = 0;
  for (uint64_t p = offset / page; p < (offset + count + page - 1) / page; ++p) n += resident[p] & 1;
  return n;
}

void dropCache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// An expert is held once, in its slot: read past the page cache where the file system allows it,
// else read through it and its pages dropped after. Experts that are not block-aligned in the
// file (an offset table that shifts them) and early reads into memory of just the stride take
// the buffered read; every way gives the expert's bytes.
TEST(Streamer, ExpertsAreReadOnceWithoutAPageCacheCopy) {
  const std::string dir = scratchDir();
  struct Case {
    const char* name;
    uint64_t shift;  // bytes before expert 0, so a shift off the block size misaligns every expert
  } cases[] = {{"aligned", 0}, {"misaligned", 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamLayout layout = writeStream(dir, 4);
    std::string bytes = readFile(layout.path);
    bytes.insert(0, std::string(c.shift, '\0'));
    bytes.append(4096, '\0');
    writeFile(layout.path, bytes);
    layout.streamSize = bytes.size();
    layout.expertOffsets = std::vector<uint64_t>();
    for (int64_t e = 0; e < 4; ++e) layout.expertOffsets->push_back(c.shift + uint64_t(e) * kStride);
    dropCache(layout.path);
    PreadExpertStreamer s(layout, Device::systemDefault(), 2, ExpertCachePolicy::lru);
    EXPECT_TRUE(s.directReads());
    auto views = s.loadExpertsCached({2, 0});
    EXPECT_TRUE(holds(views[0], 2));
    EXPECT_TRUE(holds(views[1], 0));
    EXPECT_EQ(cachedPages(layout.path, 0, bytes.size()), 0u);
    std::vector<uint8_t> early(kStride + 1);
    s.readEarly(3, early.data() + 1);
    for (uint64_t i = 0; i < kStride; i += 61) ASSERT_EQ(early[1 + i], expertByte(0, 3, i)) << i;
    EXPECT_EQ(cachedPages(layout.path, 0, bytes.size()), 0u);
  }
  // A file shorter than the layout says is still refused on reading past its end.
  StreamLayout layout = writeStream(dir, 2);
  layout.streamSize = 2 * kStride;
  PreadExpertStreamer s(layout, Device::systemDefault(), 1, ExpertCachePolicy::lru);
  ::truncate(layout.path.c_str(), kStride + 100);
  EXPECT_THROW(s.loadExpert(0, 1, 0), StreamerError);
}

TEST(Streamer, LruFillsSlotsInRequestOrderAndHitsWithoutReading) {
  auto layout = writeStream(scratchDir(), 8);
  PreadExpertStreamer s(layout, Device::systemDefault(), 4, ExpertCachePolicy::lru);
  auto first = s.planExpertsCached({7, 3});
  EXPECT_EQ(first.assignedSlots, (std::vector<int64_t>{0, 1}));
  auto views = s.executeExpertCachePlan(first);
  EXPECT_TRUE(holds(views[0], 7));
  EXPECT_TRUE(holds(views[1], 3));
  auto again = s.planExpertsCached({3, 7});
  EXPECT_EQ(again, (ExpertCachePlan{{3, 7}, {1, 0}, {}, 2}));
  std::filesystem::remove(layout.path);  // nothing is read for hits (the descriptor stays open anyway)
  EXPECT_EQ(s.executeExpertCachePlan(again).size(), 2u);
  EXPECT_EQ(s.residentExperts(), (std::set<int64_t>{3, 7}));
  EXPECT_EQ(s.diagnosticSlotScratchBytes(), 4 * kStride);
}

TEST(Streamer, LfuEvictsEmptySlotsFirstThenTheLeastUsedThenTheOldest) {
  auto layout = writeStream(scratchDir(), 8);
  PreadExpertStreamer s(layout, Device::systemDefault(), 3, ExpertCachePolicy::lfu);
  s.loadExpertsCached({0, 1});            // slots 0, 1; slot 2 empty
  s.loadExpertsCached({0});               // 0 used twice
  auto plan = s.planExpertsCached({5});   // the empty slot goes first
  EXPECT_EQ(plan.assignedSlots, (std::vector<int64_t>{2}));
  s.executeExpertCachePlan(plan);
  s.loadExpertsCached({5});               // counts: 0→2, 1→1, 5→2
  EXPECT_EQ(s.planExpertsCached({6}).assignedSlots, (std::vector<int64_t>{1}));  // least used
}

// Under LFU the victim is the least used expert however many of the experts have a slot (among
// equal counts the one used longest ago): an expert used often stays although it was used long ago.
TEST(Streamer, LfuTakesTheLeastUsedEvenWhileNearlyEveryExpertHasASlot) {
  auto layout = writeStream(scratchDir(), 8);
  PreadExpertStreamer s(layout, Device::systemDefault(), 6, ExpertCachePolicy::lfu);
  s.loadExpertsCached({0, 1, 2, 3, 4, 5});
  s.loadExpertsCached({0});
  s.loadExpertsCached({0});
  s.loadExpertsCached({1, 2, 3, 4, 5});  // counts: 0→3, 1-5→2; 0 used longest ago
  EXPECT_EQ(s.loadExpertsCached({6}).size(), 1u);
  EXPECT_EQ(s.residentExperts(), (std::set<int64_t>{0, 2, 3, 4, 5, 6})) << "expert 1, of the least used, goes";
  EXPECT_EQ(s.withholdSlots(1, 1), 1);  // the least used (expert 6, once) gives its slot back
  EXPECT_EQ(s.residentExperts(), (std::set<int64_t>{0, 2, 3, 4, 5}));
  s.loadExpertsCached({7});
  EXPECT_EQ(s.residentExperts(), (std::set<int64_t>{0, 3, 4, 5, 7}));
}

// A withheld slot gives its memory back and takes no part in the cache until it is readmitted:
// the least useful go first (the empty one, then the least used), none is planned, found
// resident or counted empty, and the last usable ones are kept.
TEST(Streamer, WithheldSlotsHoldNothingUntilReadmitted) {
  auto layout = writeStream(scratchDir(), 8);
  PreadExpertStreamer s(layout, Device::systemDefault(), 4, ExpertCachePolicy::lfu);
  auto views = s.loadExpertsCached({0, 1, 2});  // slots 0-2; slot 3 empty
  s.loadExpertsCached({0, 2});                  // expert 1 used least
  EXPECT_EQ(s.withholdSlots(2, 1), 2);
  EXPECT_EQ(s.usableSlotCount(), 2);
  EXPECT_EQ(s.residentExperts(), (std::set<int64_t>{0, 2}));
  EXPECT_TRUE(s.emptySlots().empty());
  const auto* bytes = static_cast<const uint8_t*>(views[1].buffer->contents());
  EXPECT_TRUE(std::all_of(bytes, bytes + kStride, [](uint8_t b) { return b == 0; }));  // its pages were returned
  EXPECT_FALSE(s.planExpertsCachedIfPossible({5, 6, 7}));
  EXPECT_EQ(s.withholdSlots(5, 1), 1);  // one usable slot stays
  EXPECT_EQ(s.withheldSlotCount(), 3);
  EXPECT_EQ(s.readmitSlots(2), 2);
  EXPECT_EQ(s.emptySlots().size(), 2u);
  EXPECT_EQ(s.mostUsedMissing(4), (std::vector<int64_t>{0, 1}));
  auto back = s.loadExpertsCached({1, 6});
  EXPECT_TRUE(holds(back[0], 1));
  EXPECT_TRUE(holds(back[1], 6));
}

TEST(Streamer, DuplicatesAvoidedSlotsAndPlansThatDoNotFit) {
  auto layout = writeStream(scratchDir(), 8);
  PreadExpertStreamer s(layout, Device::systemDefault(), 4, ExpertCachePolicy::lru);
  s.loadExpertsCached({2});
  auto dup = s.planExpertsCached({2, 2});
  EXPECT_EQ(dup.hits, 1);
  EXPECT_EQ(dup.misses, (std::vector<int64_t>{1}));
  auto views = s.executeExpertCachePlan(dup);
  EXPECT_TRUE(holds(views[1], 2));
  // An avoided slot that holds a requested expert is still a hit.
  auto avoidHit = s.planExpertsCached({2}, {dup.assignedSlots[0], -1, 99});
  EXPECT_EQ(avoidHit.hits, 1);
  // 3 of 4 slots avoided and two misses: no plan, nothing changed.
  auto before = s.planExpertsCachedIfPossible({}, {});
  EXPECT_FALSE(s.planExpertsCachedIfPossible({6, 7}, {0, 1, 2}));
  auto after = s.planExpertsCachedIfPossible({2}, {});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->hits, 1);
  (void)before;
}

TEST(Streamer, AFailedReadAdmitsNothing) {
  auto layout = writeStream(scratchDir(), 4);
  layout.streamSize = 6 * kStride;  // claims six experts; the file holds four
  EXPECT_THROW(PreadExpertStreamer(layout, Device::systemDefault(), 2, ExpertCachePolicy::lru), StreamerError);
  layout.streamSize = 4 * kStride;
  PreadExpertStreamer s(layout, Device::systemDefault(), 2, ExpertCachePolicy::lru);
  s.loadExpertsCached({0, 1});
  auto plan = s.planExpertsCached({2, 7});  // 7 lies past the stream
  try {
    s.executeExpertCachePlan(plan);
    FAIL();
  } catch (const StreamerError& e) {
    EXPECT_STREQ(e.what(), "offset 114688 is outside the streamed range");
  }
  EXPECT_TRUE(s.residentExperts().empty());  // 0 and 1 were evicted for the plan
  auto retry = s.planExpertsCached({2});
  EXPECT_EQ(retry.hits, 0);
  EXPECT_THROW(s.loadExpert(0, 0, 2), StreamerError);
  try {
    StreamLayout missing = layout;
    missing.path += ".absent";
    PreadExpertStreamer(missing, Device::systemDefault(), 1, ExpertCachePolicy::lru);
  } catch (const StreamerError& e) {
    EXPECT_EQ(std::string(e.what()), "open(" + layout.path + ".absent) failed: errno 2");
  }
  // Slot memory that the device cannot wrap: a text that reaches the window names no other
  // platform's API.
  struct Refusing : Device {
    BufferPtr makeBufferNoCopy(void*, size_t, Buffer::Deallocator) const override { return nullptr; }
  };
  try {
    PreadExpertStreamer(layout, std::make_shared<Refusing>(), 2, ExpertCachePolicy::lru);
    FAIL();
  } catch (const StreamerError& e) {
    EXPECT_STREQ(e.what(), "failed to wrap expert cache memory in a compute buffer");
  }
  // A file cut short under the streamer, in the middle of a block: the counts are the expert's
  // stride and the bytes that came, whichever way the read went.
  ASSERT_EQ(::truncate(layout.path.c_str(), static_cast<off_t>(3 * kStride + 100)), 0);
  try {
    s.loadExpert(0, 3, 0);
    FAIL();
  } catch (const StreamerError& e) {
    EXPECT_STREQ(e.what(), "file size mismatch: expected 16384, got 100");
  }
}

TEST(Streamer, OffsetTableAppliesToLayerZeroOnly) {
  auto layout = writeStream(scratchDir(), 4, true);
  EXPECT_EQ(layout.expertOffset(0, 1), 2 * kStride);
  EXPECT_EQ(layout.expertOffset(1, 1), 5 * kStride);
  layout.streamSize = 4 * kStride;
  PreadExpertStreamer s(layout, Device::systemDefault(), 2, ExpertCachePolicy::lru);
  EXPECT_TRUE(holds(s.loadExpert(0, 1, 0), 2));  // table: expert 1 is blob 2
  EXPECT_THROW(s.loadExpert(1, 1, 0), StreamerError);  // formula: past the stream
}

TEST(Streamer, AdviceMergesTouchingRangesAndSkipsOutOfRangeExperts) {
  using R = AdviceRange;
  EXPECT_EQ(PreadExpertStreamer::coalescedAdjacentAdviceRanges({{kStride, kStride}, {0, kStride}, {5 * kStride, kStride}, {0, 0}}),
            (std::vector<R>{{0, 2 * kStride}, {5 * kStride, kStride}}));
  EXPECT_EQ(PreadExpertStreamer::coalescedAdjacentAdviceRanges({{0, 100}, {0, 100}}), (std::vector<R>{{0, 100}}));
  auto layout = writeStream(scratchDir(), 4);
  PreadExpertStreamer s(layout, Device::systemDefault(), 4, ExpertCachePolicy::lru);
  auto r = s.adviseExperts({0, 1, 3});
  EXPECT_EQ(r.requested, 3);
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(r.bytes, 3 * kStride);
  EXPECT_EQ(r.failed, 0);
  auto outside = s.adviseExperts({9});
  EXPECT_EQ(outside, (ExpertIOAdviceResult{1, 0, 0, 0, 0, 0}));
  s.loadExpertsCached({0, 1});
  EXPECT_EQ(s.adviseExpertMisses({0, 1}).requested, 0);
  EXPECT_EQ(s.adviseExpertMisses({0, 2}).calls, 1);
  EXPECT_EQ(ExpertIOAdviceResult::skippedResult(3, 0), (ExpertIOAdviceResult{3, 0, 0, 0, 3, 0}));
}

// With a slot form each expert is read into one of the pool's staging buffers (never more at once
// than it has) and converted into its slot, which holds the form's bytes; an early read arrives
// converted too, so that its adoption needs no copy.
TEST(Streamer, SlotFormConvertsEachReadThroughAStagingBuffer) {
  auto layout = writeStream(scratchDir(), 6);
  auto form = std::make_shared<ExpertSlotForm>();
  form->slotBytes = 2 * kStride + 100;
  form->staging = std::make_shared<ExpertStagingPool>(kStride, 2);
  std::atomic<int> converting{0}, most{0};
  // The stored bytes reversed, then the first 100 again.
  form->convert = [&](const uint8_t* in, uint8_t* out) {
    most = std::max(most.load(), ++converting);
    for (uint64_t i = 0; i < kStride; ++i) out[i] = in[kStride - 1 - i];
    std::memset(out + kStride, 0, kStride);
    std::memcpy(out + 2 * kStride, in, 100);
    --converting;
  };
  auto converted = [](const uint8_t* p, int64_t blob) {
    for (uint64_t i = 0; i < kStride; i += 61)
      if (p[kStride - 1 - i] != expertByte(0, blob, i)) return false;
    for (uint64_t i = 0; i < 100; ++i)
      if (p[2 * kStride + i] != expertByte(0, blob, i)) return false;
    return true;
  };
  PreadExpertStreamer s(layout, Device::systemDefault(), 4, ExpertCachePolicy::lru, std::nullopt, form);
  EXPECT_GE(s.slotAllocationSize(), form->slotBytes);
  auto views = s.loadExpertsCached({5, 0, 3, 1});
  ASSERT_EQ(views.size(), 4u);
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].size, form->slotBytes);
    EXPECT_TRUE(converted(static_cast<const uint8_t*>(views[i].buffer->contents()), std::vector<int64_t>{5, 0, 3, 1}[i]));
  }
  auto staging = s.makeStagingBuffer();
  s.readEarly(4, staging->pointer);
  EXPECT_TRUE(converted(static_cast<const uint8_t*>(staging->pointer), 4));
  EXPECT_LE(form->staging->made(), 2u);
  EXPECT_LE(most.load(), 2);
}

TEST(Streamer, StagedEarlyReadIsAdoptedAndSkipped) {
  auto layout = writeStream(scratchDir(), 4);
  PreadExpertStreamer s(layout, Device::systemDefault(), 2, ExpertCachePolicy::lru);
  auto staging = s.makeStagingBuffer();
  BufferPtr stagingBuffer = staging->buffer;
  s.readEarly(3, staging->pointer);
  auto plan = s.planExpertsCached({1, 3});
  s.adoptStagedExpert(*staging, plan, 1);
  EXPECT_EQ(s.expertCachePlanBuffers(plan)[1].buffer, stagingBuffer);
  bool called = false;
  auto views = s.executeExpertCachePlan(plan, {1}, [&] { called = true; });
  EXPECT_TRUE(called);
  EXPECT_TRUE(holds(views[0], 1));
  EXPECT_TRUE(holds(views[1], 3));
  EXPECT_EQ(s.residentExperts(), (std::set<int64_t>{1, 3}));
  // A failing closure admits nothing.
  auto next = s.planExpertsCached({0});
  EXPECT_THROW(s.executeExpertCachePlan(next, {}, [] { throw StreamerError::preadFailed(5); }), StreamerError);
  EXPECT_FALSE(s.residentExperts().count(0));
}

// The layers' streamers are reached through a serial queue that callers share with its own
// worker: synchronous blocks from several threads, each after an asynchronous one it queued,
// run in submission order (each sees its own asynchronous block done), and none waits forever for
// a turn that another block's end did not announce.
TEST(Streamer, TheSerialQueueRunsMixedBlocksInOrderFromManyThreads) {
  SerialQueue queue("test");
  constexpr int kThreads = 4, kRounds = 300;
  std::vector<int> done(kThreads, 0);
  std::atomic<int> outOfOrder{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        if (k % 3 != 2) queue.async([&, t] { ++done[size_t(t)]; });
        else ++done[size_t(t)];  // this round's count, made by the caller
        queue.sync([&, t, k] {
          if (done[size_t(t)] != k + 1) ++outOfOrder;
        });
      }
    });
  for (auto& th : threads) th.join();
  queue.sync([] {});
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(done, std::vector<int>(kThreads, kRounds));
}

}  // namespace
}  // namespace skerrow::testing
