/*
 * Checks the shard reader against files whose bytes are known. Tests put shards in a scratch
 * directory, open a reader on them, pass it batches of slices with caller-owned destinations, then
 * compare the bytes delivered, the returned payload and aligned byte counts, or the error thrown.
 * Later tests change the files around the moment of opening, or close the reader while other
 * threads use it. Hooks and file changes must therefore come at a fixed point relative to the
 * reader's constructor, which is where the shards are opened.
 */
#include "StreamingTestSupport.h"

#include "PellucorZuruvod2/Streaming/Zuruvod2AlignedShardReader.h"
#include "PellucorZuruvod2/Streaming/Zuruvod2SafetensorsExpertIndex.h"
#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

#include <atomic>
#include <thread>

namespace {

using namespace zstest;
using Task = Zuruvod2AlignedShardReader::ReadTask;

// The content depends only on size and seed, so a second call with the same arguments restores the
// same bytes. The stream is a temporary, closed at the end of its statement, so the file is
// complete before the function returns.
std::vector<unsigned char> writeFile(const fs::path& path, size_t size, uint32_t seed) {
  std::vector<unsigned char> bytes(size);
  std::mt19937 gen(seed);
  for (auto& b : bytes) b = static_cast<unsigned char>(gen());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              std::streamsize(size));
  return bytes;
}

TEST(Zuruvod2AlignedShardReader, AlignedReadsGiveThePlainBytes) {
  auto dir = scratchDir("reader");
  std::vector<std::vector<unsigned char>> files = {writeFile(dir / "a", 3'000'000, 1),
                                                   writeFile(dir / "b", 70'001, 2)};
  std::vector<fs::path> paths = {dir / "a", dir / "b"};
  // Seeded once outside the loops: each combination gets different random slices, yet every run of
  // the test repeats the same sequence.
  std::mt19937 gen(9);
  for (bool bypass : {false, true}) {
    for (int64_t workers : {1, 4}) {
      SCOPED_TRACE(std::to_string(bypass) + " workers " + std::to_string(workers));
      Zuruvod2AlignedShardReader reader(paths, 40'000, workers, bypass);
      for (int round = 0; round < 4; ++round) {
        // Unaligned offsets and lengths, some adjacent (merged), some running to the file's end,
        // and one large enough for the parallel path.
        std::vector<Task> tasks;
        std::vector<std::vector<unsigned char>> out;
        std::vector<std::pair<size_t, uint64_t>> where;
        auto add = [&](size_t shard, uint64_t offset, int64_t count) {
          out.emplace_back(size_t(count));
          where.emplace_back(shard, offset);
        };
        // Starts at 69,224 and ends on the file's last byte.
        add(1, 70'001 - 777, 777);
        // Crosses offset 16,384, and the next slice starts where this one ends, at 16,480.
        add(0, 16'380, 100);
        add(0, 16'480, 5000);
        // The large slice ends at 2,900,001, still inside the 3,000,000 bytes of shard 0.
        add(0, 800'001, round == 0 ? 2'100'000 : 12'345);
        for (int i = 0; i < 6; ++i) {
          size_t shard = gen() % 2;
          uint64_t size = files[shard].size();
          int64_t count = int64_t(gen() % 30'000);
          // The modulus keeps offset + count below the file size. It cannot reach zero: the
          // smaller shard has 70,001 bytes and count is at most 29,999. A count of 0 may be drawn
          // too.
          add(shard, gen() % (size - uint64_t(count)), count);
        }
        uint64_t expectedRaw = 0;
        for (size_t i = 0; i < out.size(); ++i) {
          tasks.push_back({int64_t(where[i].first), where[i].second, int64_t(out[i].size()), out[i].data()});
          expectedRaw += out[i].size();
        }
        auto [raw, aligned] = reader.readSlicesConcurrently(tasks);
        EXPECT_EQ(raw, expectedRaw);
        // The second count includes what is read around the payload to reach aligned bounds, so it
        // may exceed the first.
        EXPECT_GE(aligned, raw);
        for (size_t i = 0; i < out.size(); ++i) {
          auto& f = files[where[i].first];
          EXPECT_TRUE(std::equal(out[i].begin(), out[i].end(), f.begin() + ptrdiff_t(where[i].second)))
              << "task " << i;
        }
      }
    }
  }
}

TEST(Zuruvod2AlignedShardReader, MergesCountsAndValidates) {
  auto dir = scratchDir("reader-rules");
  auto bytes = writeFile(dir / "a", 20'000, 3);
  Zuruvod2AlignedShardReader reader({dir / "a"}, 16'384, 1, true);
  std::vector<unsigned char> out(200, 0);
  // The clamped read at the end of the file: 100 payload bytes, 20,000 read.
  auto [raw, aligned] = reader.readSlicesConcurrently({{0, 16'380, 100, out.data()}});
  EXPECT_EQ(raw, 100u);
  EXPECT_EQ(aligned, 20'000u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, bytes.begin() + 16'380));

  Zuruvod2AlignedShardReader plain({dir / "a"}, 0, 1, false);
  // Slices join into one run only when they are adjacent both in the file and in memory. Here
  // bytes 0-49 and 50-99 land back to back; in the next call the second destination is 50 bytes
  // further on, which makes two runs.
  plain.readSlicesConcurrently({{0, 0, 50, out.data()}, {0, 50, 50, out.data() + 50}});
  EXPECT_EQ(plain.lastRunCount(), 1u);
  plain.readSlicesConcurrently({{0, 0, 50, out.data()}, {0, 50, 50, out.data() + 100}});
  EXPECT_EQ(plain.lastRunCount(), 2u);
  EXPECT_EQ(plain.readSlicesConcurrently({{0, 5, 0, out.data()}}), std::make_pair(uint64_t(0), uint64_t(0)));

  // Ends exactly at the end: valid. One byte more fails before anything is read.
  EXPECT_NO_THROW(plain.readSlicesConcurrently({{0, 19'900, 100, out.data()}}));
  // Earlier reads left data in the buffer. Clearing it lets out[0] show whether the valid first
  // slice was copied before the second was rejected.
  std::fill(out.begin(), out.end(), 0);
  try {
    plain.readSlicesConcurrently({{0, 0, 10, out.data()}, {0, 19'900, 101, out.data() + 50}});
    ADD_FAILURE();
  } catch (const Zuruvod2StreamingError& e) {
    EXPECT_EQ(e.kind(), Zuruvod2StreamingError::Kind::shortRead);
    EXPECT_NE(std::string(e.what()).find("slice [19900, +101) exceeds file size 20000"), std::string::npos);
  }
  EXPECT_EQ(out[0], 0);
  // An offset beyond the end is refused even for a length of zero, unlike the empty slice at
  // offset 5 above.
  EXPECT_THROW(plain.readSlicesConcurrently({{0, 25'000, 0, out.data()}}), Zuruvod2StreamingError);
  EXPECT_THROW(plain.readSlicesConcurrently({{3, 0, 1, out.data()}}), Zuruvod2StreamingError);

  // Closing twice is allowed, and an empty batch still succeeds on a closed reader; only a batch
  // with work in it fails.
  plain.close();
  plain.close();
  EXPECT_EQ(plain.readSlicesConcurrently({}), std::make_pair(uint64_t(0), uint64_t(0)));
  try {
    plain.readSlicesConcurrently({{0, 0, 1, out.data()}});
    ADD_FAILURE();
  } catch (const Zuruvod2StreamingError& e) {
    EXPECT_EQ(e, Zuruvod2StreamingError::ioError("closed-reader", 9));
  }
  // A reader without shards can be built and fails once a task names one, whereas a missing file
  // already fails in the constructor.
  Zuruvod2AlignedShardReader empty({}, 0, 2, false);
  EXPECT_THROW(empty.readSlicesConcurrently({{0, 0, 1, out.data()}}), Zuruvod2StreamingError);
  EXPECT_THROW(Zuruvod2AlignedShardReader({dir / "missing"}, 0, 1, false), Zuruvod2StreamingError);
}

// A shard replaced under its name while the reader opens it: reads past the page cache come from
// the file the buffered descriptor holds (whose size bounds them), never from the newcomer.
TEST(Zuruvod2AlignedShardReader, DirectReadsComeFromTheOpenedFileWhenItsNameIsReplaced) {
  auto dir = scratchDir("reader-replaced");
  auto bytes = writeFile(dir / "a", 100'000, 6);
  // Must be installed before the reader is built, since it runs during opening. The rename gives
  // the name to another file, while the descriptor already open keeps the old one.
  Zuruvod2AlignedShardReader::afterBufferedOpenForTesting() = [&](size_t) {
    writeFile(dir / "a.new", 100'000, 7);
    fs::rename(dir / "a.new", dir / "a");
  };
  // The hook is shared state and captures this test's locals by reference, so it is cleared on
  // every exit path.
  struct Unhook {
    ~Unhook() { Zuruvod2AlignedShardReader::afterBufferedOpenForTesting() = nullptr; }
  } unhook;
  Zuruvod2AlignedShardReader reader({dir / "a"}, 40'000, 1, true);
  std::vector<unsigned char> out(30'000);
  reader.readSlicesConcurrently({{0, 20'000, 30'000, out.data()}});
  EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 20'000));
}

// The index's offsets belong to the files whose headers it read: a shard replaced afterwards by
// another file of the same size is refused when the reader opens it, rather than read at offsets
// that mean nothing there. The untouched checkpoint opens and reads as before.
TEST(Zuruvod2AlignedShardReader, RefusesAShardReplacedAfterTheIndexWasBuilt) {
  auto dir = scratchDir("reader-index-replaced");
  auto c = writeCheckpoint(dir, tinyText(2));
  auto index = Zuruvod2SafetensorsExpertIndex::parse(dir, c.text);
  // Identities pair with shard paths by position, so both lists go to the reader together.
  ASSERT_EQ(index.shardIdentities.size(), index.shardURLs.size());
  const auto& w = index.layers[1].gateUp.weight;
  std::vector<unsigned char> out(w.perExpertBytes);
  {
    Zuruvod2AlignedShardReader reader(index.shardURLs, index.maxAlignedSliceBytes, 1, false,
                                      index.shardIdentities);
    EXPECT_NO_THROW(reader.readSlicesConcurrently(
        {{w.shardIndex, w.baseFileOffset, int64_t(w.perExpertBytes), out.data()}}));
  }
  const auto& shard = index.shardURLs[size_t(w.shardIndex)];
  writeFile(fs::path(shard.string() + ".new"), size_t(fs::file_size(shard)), 11);
  fs::rename(shard.string() + ".new", shard);
  for (bool bypass : {false, true}) {
    try {
      Zuruvod2AlignedShardReader reader(index.shardURLs, index.maxAlignedSliceBytes, 1, bypass,
                                        index.shardIdentities);
      ADD_FAILURE() << "a replaced shard was opened (bypass " << bypass << ")";
    } catch (const Zuruvod2StreamingError& e) {
      EXPECT_EQ(e.kind(), Zuruvod2StreamingError::Kind::invalidSafetensorsHeader);
      EXPECT_NE(std::string(e.what()).find(shard.filename().string() + " changed"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(Zuruvod2AlignedShardReader, ShrunkFileFailsTheBatchAndStaysUsable) {
  auto dir = scratchDir("reader-shrunk");
  auto bytes = writeFile(dir / "a", 100'000, 4);
  for (bool bypass : {false, true}) {
    // The previous round left the file at 50,000 bytes; the same seed brings back the content that
    // bytes holds.
    writeFile(dir / "a", 100'000, 4);
    Zuruvod2AlignedShardReader reader({dir / "a"}, 16'384, 2, bypass);
    // Shrinking after the open makes 60,000-70,000 a range that was valid when the reader was
    // built but no longer exists. The slice at 1,000 still lies in the remaining half and must
    // succeed after the failure.
    fs::resize_file(dir / "a", 50'000);
    std::vector<unsigned char> out(10'000);
    EXPECT_THROW(reader.readSlicesConcurrently({{0, 60'000, 10'000, out.data()}}), Zuruvod2StreamingError);
    auto [raw, aligned] = reader.readSlicesConcurrently({{0, 1'000, 10'000, out.data()}});
    EXPECT_EQ(raw, 10'000u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 1'000));
  }
}

TEST(Zuruvod2AlignedShardReader, ConcurrentCallsAndCloseFromAnotherThread) {
  auto dir = scratchDir("reader-threads");
  auto bytes = writeFile(dir / "a", 400'000, 5);
  Zuruvod2AlignedShardReader reader({dir / "a"}, 16'384, 2, true);
  std::atomic<int> wrong{0}, closedErrors{0}, otherErrors{0};
  auto worker = [&](uint32_t seed) {
    std::mt19937 gen(seed);
    for (int i = 0; i < 200; ++i) {
      std::vector<unsigned char> out(3000);
      uint64_t offset = gen() % (400'000 - out.size());
      try {
        reader.readSlicesConcurrently({{0, offset, 1500, out.data()}, {0, offset + 1500, 1500, out.data() + 1500}});
        // Reached only when the call did not throw, so a call cut off by the close is not counted
        // as wrong data.
        if (!std::equal(out.begin(), out.end(), bytes.begin() + ptrdiff_t(offset))) ++wrong;
      } catch (const Zuruvod2StreamingError& e) {
        if (e == Zuruvod2StreamingError::ioError("closed-reader", 9)) ++closedErrors;
        else ++otherErrors;
      }
    }
  };
  {
    // Both threads are joined at the end of this scope, before the counters are read and while the
    // reader still exists.
    std::jthread a(worker, 1), b(worker, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reader.close();
  }
  // Each call must either deliver the right bytes or report the closed reader. closedErrors has no
  // expectation, because the workers may finish before the close.
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(otherErrors.load(), 0);
  std::vector<unsigned char> out(10);
  EXPECT_THROW(reader.readSlicesConcurrently({{0, 0, 10, out.data()}}), Zuruvod2StreamingError);
}

} // namespace
