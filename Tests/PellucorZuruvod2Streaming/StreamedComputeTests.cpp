#include "StreamingTestSupport.h"

#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

namespace {

using namespace zstest;

Array randomIndices(int64_t rows, int64_t k, int64_t maxExpert, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int32_t> v;
  for (int64_t r = 0; r < rows; ++r) {
    std::vector<int32_t> chosen;
    while (int64_t(chosen.size()) < k) {
      int32_t e = int32_t(gen() % uint32_t(maxExpert));
      if (std::find(chosen.begin(), chosen.end(), e) == chosen.end()) chosen.push_back(e);
    }
    v.insert(v.end(), chosen.begin(), chosen.end());
  }
  return Array(v, {rows, k}, int32);
}

Array routingWeights(int64_t rows, int64_t k, uint32_t seed) {
  return softmax(randomArray({rows, k}, seed, 1.0f), -1);
}

struct Format {
  const char* name;
  QuantizationMode mode;
  int bits, groupSize;
  bool global;
};
const Format kFormats[] = {{"affine", QuantizationMode::affine, 4, 32, false},
                           {"nvfp4", QuantizationMode::nvfp4, 4, 16, true},
                           {"mxfp8", QuantizationMode::mxfp8, 8, 32, false}};

TEST(Zuruvod2StreamedExperts, DecodeMatchesResidentWeights) {
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.name);
    auto dir = scratchDir(std::string("decode-") + f.name);
    auto c = writeCheckpoint(dir, tinyText(2), f.mode, f.bits, f.groupSize, f.global);
    auto streamer = makeStreamer(c, 4);
    const int64_t D = 64;
    for (int step = 0; step < 6; ++step) {
      const int64_t layer = step % 2, rows = 1 + step % 2;
      Array x = randomArray({rows, D}, uint32_t(30 + step));
      Array idx = randomIndices(rows, 2, 8, uint32_t(40 + step));
      Array w = routingWeights(rows, 2, uint32_t(50 + step));
      Array out = streamer->layers()[size_t(layer)]->decode(x, idx, w, 0);
      EXPECT_EQ(out.dtype(), x.dtype());
      const Array resident = residentExperts(c, layer, x, idx);
      expectClose(out, weightedSum(resident, w, x.dtype()));
      // The step with the post-expert convolution and residual (the fused kernels over the
      // slots), as the resident experts' outputs give it through the epilogue.
      auto& cache = *streamer->layers()[size_t(layer)];
      auto slotTensors = cache.buffers().makeTensors(cache.meta());
      EXPECT_TRUE(zuruvod2FusedExpertDecodeFits(slotTensors.first, slotTensors.second, idx));
      Array residual = randomArray({rows, D}, uint32_t(60 + step)), state = randomArray({rows, 3, D}, uint32_t(70 + step));
      Array conv = randomArray({D, 4, 1}, uint32_t(80 + step), 0.5f);
      auto got = cache.decodeStep(x, idx, w, residual, state, conv, 0);
      ASSERT_TRUE(got);
      auto want = zuruvod2ExpertEpilogue(resident, w, residual, state, conv);
      EXPECT_EQ(got->first.dtype(), x.dtype());
      expectClose(got->first, want.first);
      expectClose(got->second, want.second);
    }
    auto s = streamer->stats();
    // Two calls a step (the weighted sum, then the step with its epilogue), k pairs a row each.
    EXPECT_EQ(s.totalRequests, 2 * 2 * (1 + 2 + 1 + 2 + 1 + 2));
    EXPECT_GT(s.cacheMisses, 0);
  }
}

TEST(Zuruvod2StreamedExperts, PrefillMatchesResidentWeightsOnEveryWay) {
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.name);
    auto dir = scratchDir(std::string("prefill-") + f.name);
    auto c = writeCheckpoint(dir, tinyText(2), f.mode, f.bits, f.groupSize, f.global);
    auto streamer = makeStreamer(c, 4);
    auto& cache = *streamer->layers()[1];
    const int64_t L = 7, D = 64;
    auto check = [&](const Array& idx, uint32_t seed) {
      Array x = randomArray({1, L, D}, seed);
      Array w = routingWeights(L, 2, seed + 1);
      Array got = cache.prefill(x, reshape(idx, {1, L, 2}), reshape(w, {1, L, 2}), 0);
      Array want = weightedSum(residentExperts(c, 1, reshape(x, {L, D}), idx), w, float32);
      expectClose(got, reshape(want, {1, L, D}));
    };
    // Persistent way: the chunk's experts fit the four slots.
    check(randomIndices(L, 2, 4, 1), 100);
    // Staging way, one group.
    Array idx = randomIndices(L, 2, 8, 2);
    check(idx, 200);
    EXPECT_TRUE(streamer->hasStagingState());
    // The last token's experts were seeded into the persistent slots.
    auto lastRow = slice(idx, 0, L - 1, L).toVector<int32_t>();
    for (int32_t e : lastRow) EXPECT_GE(cache.slotOf(e, 0), 0) << e;
    // Staging way in groups: a budget of five experts' bytes gives five staging slots.
    streamer->releasePrefillStaging();
    streamer->setStagingBudgetBytes(5 * cache.meta().perExpertBytes());
    Array all = Array(std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 2, 4, 6, 1, 3}, {L, 2}, int32);
    auto before = streamer->stats();
    check(all, 300);
    auto after = streamer->stats();
    EXPECT_EQ(after.totalRequests - before.totalRequests, 8); // 5 + 3 distinct experts
    // Each active expert was either read or copied exactly once.
    EXPECT_EQ(after.cacheHits - before.cacheHits + after.cacheMisses - before.cacheMisses, 8);
    // The first decode step gives the staging memory back.
    streamer->layers()[1]->decode(randomArray({1, D}, 9), Array(std::vector<int32_t>{0, 1}, {1, 2}, int32),
                                  routingWeights(1, 2, 3), 0);
    EXPECT_FALSE(streamer->hasStagingState());
  }
}

// A decoder layer that does not hand its step over to the decoding path (no cache, a mask, a
// dtype without kernels) gives the streamed experts its one-token input as a prompt chunk: one
// request per distinct expert, and a staging buffer of the prompt stays for its next chunk.
TEST(Zuruvod2StreamedExperts, AOneTokenInputThroughTheLayersSeamIsAPromptChunk) {
  auto dir = scratchDir("one-token-chunk");
  auto c = writeCheckpoint(dir, tinyText(1));
  auto streamer = makeStreamer(c, 4);
  auto& cache = *streamer->layers()[0];
  streamer->acquireStagingBuffer(cache.meta(), 8, 4, 6);
  ASSERT_TRUE(streamer->hasStagingState());
  Array x = randomArray({1, 1, 64}, 21);
  Array idx(std::vector<int32_t>{3, 3}, {1, 1, 2}, int32);
  Array w(std::vector<float>{0.25f, 0.5f}, {1, 1, 2});
  auto before = streamer->stats();
  std::optional<Array> got = cache.combined(x, idx, w, 0);
  ASSERT_TRUE(got);
  auto after = streamer->stats();
  EXPECT_EQ(after.totalRequests - before.totalRequests, 1);
  EXPECT_EQ(after.cacheMisses - before.cacheMisses, 1);
  EXPECT_EQ(after.cacheHits - before.cacheHits, 0);
  EXPECT_TRUE(streamer->hasStagingState());
  Array want = weightedSum(residentExperts(c, 0, reshape(x, {1, 64}), reshape(idx, {1, 2})),
                           reshape(w, {1, 2}), float32);
  expectClose(*got, reshape(want, {1, 1, 64}));
}

TEST(Zuruvod2StreamedExperts, PrefillEdgeCases) {
  auto dir = scratchDir("prefill-edges");
  auto c = writeCheckpoint(dir, tinyText(1));
  auto streamer = makeStreamer(c, 4);
  auto& cache = *streamer->layers()[0];
  Array x = randomArray({1, 2, 64}, 1);
  Array empty = cache.prefill(zeros({1, 0, 64}), zeros({1, 0, 2}, int32), zeros({1, 0, 2}), 0);
  EXPECT_EQ(empty.shape(), (Shape{1, 0, 64}));
  // All k picks of a row on one expert: both weights apply.
  Array same(std::vector<int32_t>{3, 3, 1, 1}, {1, 2, 2}, int32);
  Array w(std::vector<float>{0.25f, 0.5f, 1.0f, 1.0f}, {1, 2, 2});
  Array got = cache.prefill(x, same, w, 0);
  Array want = weightedSum(residentExperts(c, 0, reshape(x, {2, 64}), reshape(same, {2, 2})),
                           reshape(w, {2, 2}), float32);
  expectClose(got, reshape(want, {1, 2, 64}));
  try {
    cache.prefill(x, Array(std::vector<int32_t>{0, 1, 2, -1}, {1, 2, 2}, int32), w, 0);
    ADD_FAILURE();
  } catch (const Zuruvod2StreamingError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid expert ID 4294967295 at layer 0 (numExperts=8)"),
              std::string::npos);
  }
  streamer->close();
  try {
    cache.prefill(x, same, w, 0);
    ADD_FAILURE();
  } catch (const Zuruvod2StreamingError& e) {
    EXPECT_EQ(e, Zuruvod2StreamingError::ioError("closed-layer-cache", 9));
  }
  EXPECT_THROW(cache.decode(zeros({1, 64}), Array(std::vector<int32_t>{0, 1}, {1, 2}, int32),
                            zeros({1, 2}), 0),
               Zuruvod2StreamingError);
  // The decoder layer's step records the failure and gives none.
  streamer->consumeError();
  EXPECT_FALSE(cache.decodeStep(zeros({1, 64}), Array(std::vector<int32_t>{0, 1}, {1, 2}, int32), zeros({1, 2}),
                                zeros({1, 64}), zeros({1, 3, 64}), zeros({64, 4, 1}), 0));
  EXPECT_TRUE(streamer->consumeError());
  streamer->close();
}

TEST(Zuruvod2StreamedExperts, TruncatedShardIsRecordedOnceAndTheCacheStaysUsable) {
  auto dir = scratchDir("truncated");
  auto c = writeCheckpoint(dir, tinyText(1));
  auto streamer = makeStreamer(c, 4);
  auto& cache = *streamer->layers()[0];
  fs::path shard = dir / "model-00001-of-00002.safetensors";
  std::string bytes;
  {
    std::ifstream in(shard, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::resize_file(shard, cache.meta().gateUp.weight.baseFileOffset + 10);
  Array x = randomArray({1, 2, 64}, 11);
  Array idx(std::vector<int32_t>{0, 1, 2, 3}, {1, 2, 2}, int32);
  Array w = reshape(routingWeights(2, 2, 12), {1, 2, 2});
  auto before = streamer->stats();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      cache.prefill(x, idx, w, 0);
      ADD_FAILURE();
    } catch (...) {
      cache.recordError(std::current_exception());
    }
  }
  // Nothing half-loaded stays mapped, and the statistics did not move.
  for (int64_t e = 0; e < 4; ++e) EXPECT_EQ(cache.slotOf(e, 0), -1);
  EXPECT_EQ(streamer->stats().cacheMisses, before.cacheMisses);
  auto error = streamer->consumeError();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const Zuruvod2StreamingError& e) {
    EXPECT_EQ(e.kind(), Zuruvod2StreamingError::Kind::shortRead);
    EXPECT_NE(std::string(e.what()).find(shard.string() + " at offset"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(streamer->consumeError());
  // The file is whole again (same inode): the same call now succeeds.
  std::ofstream(shard, std::ios::binary | std::ios::trunc) << bytes;
  Array got = cache.prefill(x, idx, w, 0);
  Array want = weightedSum(residentExperts(c, 0, reshape(x, {2, 64}), reshape(idx, {2, 2})),
                           reshape(w, {2, 2}), float32);
  expectClose(got, reshape(want, {1, 2, 64}));
}

} // namespace

namespace {

using namespace zstest;

TEST(Zuruvod2ExpertStreamer, StagingBufferSizeReuseAndClose) {
  auto dir = scratchDir("staging");
  auto c = writeCheckpoint(dir, tinyText(2, 64, 2));
  auto streamer = makeStreamer(c, 4);
  const auto& meta = streamer->layers()[0]->meta();
  auto a = streamer->acquireStagingBuffer(meta, 64, 4, 5);
  EXPECT_EQ(a->buffers.slotCount(), 32); // 5 rounded up to 16, plus 16
  EXPECT_TRUE(streamer->hasStagingState());
  // Same geometry: the buffer is reused whatever the request.
  EXPECT_EQ(streamer->acquireStagingBuffer(streamer->layers()[1]->meta(), 64, 4, 60), a);
  streamer->releasePrefillStaging();
  EXPECT_FALSE(streamer->hasStagingState());
  EXPECT_EQ(streamer->acquireStagingBuffer(meta, 64, 4, 60)->buffers.slotCount(), 64);
  // A tight budget never goes below the layer's capacity.
  streamer->releasePrefillStaging();
  streamer->setStagingBudgetBytes(1);
  EXPECT_EQ(streamer->acquireStagingBuffer(meta, 64, 4, 60)->buffers.slotCount(), 4);
  streamer->close();
  streamer->close();
  EXPECT_THROW(streamer->layers()[0]->prepareSlots({0}, 0), Zuruvod2StreamingError);
}

TEST(Zuruvod2ExpertStreamer, ConstructionFailsCleanly) {
  auto dir = scratchDir("construct");
  Checkpoint none;
  none.text = tinyText(1);
  none.dir = dir;
  EXPECT_THROW(makeStreamer(none, 4), Zuruvod2StreamingError);
  auto c = writeCheckpoint(dir, tinyText(1));
  c.text.expertsPerToken = 9; // more than the 8 experts
  EXPECT_THROW(makeStreamer(c, 4), Zuruvod2StreamingError);
  c.text.expertsPerToken = 2;
  c.text.hiddenLayers = 0;
  EXPECT_TRUE(makeStreamer(c, 4)->layers().empty());
}

} // namespace

namespace {

using namespace zstest;

TEST(Zuruvod2StreamedExperts, DecodeOfManyRowsSplitsWhenTheSlotsRunShort) {
  auto dir = scratchDir("decode-rows");
  auto c = writeCheckpoint(dir, tinyText(1));
  auto streamer = makeStreamer(c, 4);
  const int64_t rows = 5, D = 64;
  Array x = randomArray({rows, D}, 1);
  // Ten distinct experts over five rows: more than the four slots.
  Array idx(std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 5}, {rows, 2}, int32);
  Array w = softmax(randomArray({rows, 2}, 2, 1.0f), -1);
  Array out = streamer->layers()[0]->decode(x, idx, w, 0);
  expectClose(out, weightedSum(residentExperts(c, 0, x, idx), w, x.dtype()));
  EXPECT_EQ(streamer->stats().totalRequests, rows * 2);
}

} // namespace
