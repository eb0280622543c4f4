// Chunked prefill of the forward runner on the tiny Gemma- and Qwen-shaped models: the same
// logits, key/value rows and delta-net state as feeding the prompt token by token, continuation,
// the refusals, and the completion loop driving the runner.
#include <gtest/gtest.h>

#include <filesystem>

#include "GenerationFixture.h"
#include "RunnerModelFixture.h"
#include "Skerrow/Runtime/Generation/RawCompletion.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"

namespace skerrow::testing {
namespace {

// The argument is an upper bound on a chunk, and the last chunk takes whatever is left: chunked(4)
// over ten tokens runs chunks of 4, 4 and 2.
PrefillRuntimeConfig chunked(int64_t tokens) { return {PrefillRuntimeConfig::Mode::chunked, tokens}; }

// Gives the same sequence on every run, with every id inside the vocabulary. The square term keeps
// neighbouring steps uneven: with a vocabulary of 48 the prompt starts 5, 13, 23, 35, and then i =
// 4 gives 49, which wraps to 1.
std::vector<int32_t> promptOf(size_t n, int64_t vocab) {
  std::vector<int32_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<int32_t>((i * 7 + 5 + i * i) % size_t(vocab));
  return p;
}

// The slot count bounds how many experts are held at once. Tests pass fewer slots than the pack
// has experts to force reads during the prefill, or to make a chunk fail.
Model loadModel(const Pack& pack, int64_t slots) {
  return Model::load(pack.dir, Device::systemDefault(), pack.arch, ExpertStreamingMode::pread(slots),
                     ExpertCachePolicy::lru, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
}

// Takes a length in bytes, as buffers and strides report it, and converts it to the count of
// two-byte halves that readHalf expects.
std::vector<float> halves(const BufferPtr& b, size_t bytes) { return readHalf(b, bytes / 2); }

// The key/value rows, recurrent states and convolution tails of two runners at the same position.
void expectSameState(const RealForwardRunner& a, const RealForwardRunner& b, float tolerance) {
  // Runner a's position sizes the comparison for both runners, so they have to agree first. The
  // assertion leaves only this helper; the calling test carries on.
  ASSERT_EQ(a.kv().position(), b.kv().position());
  const ArchConfig& c = a.model().config();
  const int64_t pos = a.kv().position();
  for (int64_t L = 0; L < c.numLayers; ++L) {
    SCOPED_TRACE("layer " + std::to_string(L));
    // Linear layers carry a recurrent state and a convolution tail in place of key/value rows, so
    // they are compared here and skip the row comparison below.
    if (c.layerIsLinear(L)) {
      const BufferPtr &sa = a.gdnState()->stateBuffer(L), &sb = b.gdnState()->stateBuffer(L);
      // The state is stored as 32-bit floats, hence the division by 4, while the convolution tail
      // below holds halves.
      std::vector<float> fa(sa->at<float>(0), sa->at<float>(0) + sa->length() / 4),
          fb(sb->at<float>(0), sb->at<float>(0) + sb->length() / 4);
      expectClose(fa, fb, tolerance);
      const BufferPtr &ta = a.gdnState()->convTailBuffer(L), &tb = b.gdnState()->convTailBuffer(L);
      expectClose(halves(ta, ta->length()), halves(tb, tb->length()), tolerance);
      continue;
    }
    // Only rows that have been written are compared. Before a ring wraps that is pos rows; after
    // it, the whole ring: at position 286 with 283 rows, all 283. Rows are compared in storage
    // order, so both runners must also have placed each position in the same row.
    const size_t bytes = size_t(std::min(pos, a.kv().capacity(L)) * a.kv().stride(L));
    expectClose(halves(a.kv().keyBuffer(L, pos), bytes), halves(b.kv().keyBuffer(L, pos), bytes), tolerance);
    expectClose(halves(a.kv().valueBuffer(L, pos), bytes), halves(b.kv().valueBuffer(L, pos), bytes), tolerance);
  }
}

// The name only labels failures; the pack's directory and configuration are what the tests load.
struct Family {
  const char* name;
  Pack pack;
};

// Both tiny families, each in its own folder under the test's scratch folder.
std::vector<Family> families() {
  // Taken once so that both families share one parent; the subfolders keep one pack's files from
  // overwriting the other's.
  const std::string base = scratchDir();
  std::filesystem::create_directories(base + "/gemma4");
  std::filesystem::create_directories(base + "/qwen36");
  return {{"gemma4", writeTinyModel(base + "/gemma4", 16).pack}, {"qwen36", writeTinyQwen(base + "/qwen36", 16).pack}};
}

// The decoded runner is the reference: it is fed one token at a time, and each chunk size then
// gets a fresh runner whose logits, next decode step and stored state are held against it.
TEST(RunnerChunkedPrefill, MatchesTokenByTokenDecodeForBothFamilies) {
  ExactProducts exact;
  // 40 tokens: chunk 8 divides the prompt, 32 does not (a block-product chunk, then a per-token
  // one), 128 runs the whole prompt as one block.
  for (const Family& fam : families()) {
    const ArchConfig& a = fam.pack.arch;
    const size_t V = size_t(a.vocabSize);
    const std::vector<int32_t> prompt = promptOf(40, a.vocabSize);
    RealForwardRunner decoded(loadModel(fam.pack, 16), context(), 64, logitsConfig());
    // One half per vocabulary entry, so V * 2 bytes.
    BufferPtr expected = Buffer::allocate(V * 2);
    // Every step overwrites the same buffer, so after the loop it holds the logits of the last
    // prompt token, which are the ones a prefill in logits mode returns.
    for (size_t p = 0; p < prompt.size(); ++p) decoded.produce(prompt[p], int64_t(p), expected);
    BufferPtr next = Buffer::allocate(V * 2);
    // One step past the prompt, at position 40, into a separate buffer so that the prompt's own
    // logits stay available for each case.
    decoded.produce(9, int64_t(prompt.size()), next);

    // Progress is the running total after each chunk, not the chunk's size: 40 tokens in chunks of
    // 32 report 32 and then 40.
    struct Case {
      int64_t chunk;
      std::vector<int64_t> progress;
    } cases[] = {{8, {8, 16, 24, 32, 40}}, {32, {32, 40}}, {128, {40}}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fam.name) + " chunk " + std::to_string(c.chunk));
      RealForwardRunner runner(loadModel(fam.pack, 16), context(), 64, logitsConfig());
      BufferPtr holder = Buffer::allocate(V * 2);
      std::vector<int64_t> progress;
      PrefillResult r = runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, chunked(c.chunk), *holder,
                                              [&](int64_t n) { progress.push_back(n); });
      EXPECT_EQ(r, (PrefillResult{40, PrefillSeed::logitsWritten()}));
      EXPECT_EQ(progress, c.progress);
      // A finished prefill must have committed its last chunk; a state left dirty would make the
      // produce call below refuse.
      EXPECT_FALSE(runner.prefillChunkState().isDirty);
      expectClose(readHalf(holder, V), readHalf(expected, V), 0.05f);
      // Decoding goes on from the prefilled cache and state as if every token had been decoded.
      runner.produce(9, 40, holder);
      // Matching logits here show that the prefilled rows and states are usable as context, which
      // the prompt's own logits alone would not prove.
      expectClose(readHalf(holder, V), readHalf(next, V), 0.05f);
      // Both runners have now taken 41 tokens. Comparing before the extra step would fail on the
      // position check, since the reference is already past it.
      expectSameState(runner, decoded, 0.05f);
    }
  }
}

TEST(RunnerChunkedPrefill, ChunkAndBlockEdgesMatchTokenByTokenDecode) {
  ExactProducts exact;
  // Prompts around the 32-row block products and the chunk size, one token, and a prompt of one
  // token repeated (every token routed to the same eight experts, the other experts by none).
  struct Case {
    // Length and chunk together pick the edge: 33 with chunk 32 leaves a last chunk of one token,
    // 64 with 32 ends on a chunk boundary, and 3 with 1 makes each token its own chunk.
    size_t length;
    int64_t chunk;
    bool repeated;
  } cases[] = {{1, 128, false}, {31, 128, false}, {32, 128, false}, {33, 128, false}, {33, 32, false},
               {64, 32, false},  {3, 1, false},    {40, 128, true},  {33, 32, true}};
  for (const Family& fam : families()) {
    const ArchConfig& a = fam.pack.arch;
    const size_t V = size_t(a.vocabSize);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fam.name) + " length " + std::to_string(c.length) + " chunk " +
                   std::to_string(c.chunk) + (c.repeated ? " repeated" : ""));
      // Any valid id would do for the repeated prompt; what matters is that all rows of the chunk
      // carry the same token.
      const std::vector<int32_t> prompt = c.repeated ? std::vector<int32_t>(c.length, 11) : promptOf(c.length, a.vocabSize);
      // A context of 80 leaves room for the longest prompt, 64 tokens, and the extra decoded one.
      RealForwardRunner decoded(loadModel(fam.pack, 16), context(), 80, logitsConfig());
      BufferPtr expected = Buffer::allocate(V * 2), next = Buffer::allocate(V * 2);
      for (size_t p = 0; p < prompt.size(); ++p) decoded.produce(prompt[p], int64_t(p), expected);
      decoded.produce(9, int64_t(prompt.size()), next);
      RealForwardRunner runner(loadModel(fam.pack, 16), context(), 80, logitsConfig());
      BufferPtr holder = Buffer::allocate(V * 2);
      // The progress callback is optional; an empty one is passed here.
      runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, chunked(c.chunk), *holder, {});
      expectClose(readHalf(holder, V), readHalf(expected, V), 0.05f);
      runner.produce(9, int64_t(prompt.size()), holder);
      expectClose(readHalf(holder, V), readHalf(next, V), 0.05f);
      expectSameState(runner, decoded, 0.05f);
    }
  }
}

TEST(RunnerChunkedPrefill, ANextTurnPrefilledAfterDecodedTokensMatchesTokenByTokenDecode) {
  // A chat's second turn: the prompt, three decoded tokens, then the next prompt prefilled from
  // that position (in a block of 33 rows, and in chunks of 5), and decoding again.
  ExactProducts exact;
  for (const Family& fam : families()) {
    for (int64_t chunk : {int64_t(128), int64_t(5)}) {
      SCOPED_TRACE(std::string(fam.name) + " chunk " + std::to_string(chunk));
      const ArchConfig& a = fam.pack.arch;
      const size_t V = size_t(a.vocabSize);
      // The 46 tokens are the first turn of 10, three that stand for the decoded reply, and the
      // second turn of 33. Fixing the reply in advance gives both runners identical input.
      const std::vector<int32_t> all = promptOf(10 + 3 + 33, a.vocabSize);
      std::span<const int32_t> tokens(all);
      RealForwardRunner decoded(loadModel(fam.pack, 16), context(), 80, logitsConfig());
      RealForwardRunner runner(loadModel(fam.pack, 16), context(), 80, logitsConfig());
      BufferPtr expected = Buffer::allocate(V * 2), logits = Buffer::allocate(V * 2);
      // The reference takes all 46 tokens in one unbroken run, with no turn boundary.
      for (size_t p = 0; p < all.size(); ++p) decoded.produce(all[p], int64_t(p), expected);
      runner.prefillChunked(tokens.first(10), 0, PrefillOutputMode::logits, chunked(chunk), *logits, {});
      // These positions go through produce, so the second prefill has to build on rows and states
      // written by decoding as well as by the first prefill.
      for (int64_t p = 10; p < 13; ++p) runner.produce(all[size_t(p)], p, logits);
      // Re-arms the runner at the position it has reached, 13, which is also the start position
      // the next prefill must name.
      runner.prepareForContinuation(13);
      // With chunk 5 the 33 tokens run as six full chunks and one of 3; with chunk 128 they run as
      // a single chunk.
      runner.prefillChunked(tokens.subspan(13), 13, PrefillOutputMode::logits, chunked(chunk), *logits, {});
      expectClose(readHalf(logits, V), readHalf(expected, V), 0.05f);
      decoded.produce(9, int64_t(all.size()), expected);
      runner.produce(9, int64_t(all.size()), logits);
      expectClose(readHalf(logits, V), readHalf(expected, V), 0.05f);
      expectSameState(runner, decoded, 0.05f);
    }
  }
}

TEST(RunnerChunkedPrefill, AChunkEndingAtTheRingsEndLeavesDecodingToWrap) {
  // Rings of window 3 + 280 rows: chunks of 128 end the third chunk exactly at the ring's end,
  // and the next token is written to ring row 0.
  TinyModel m = writeTinyModel(scratchDir(), 16);
  const size_t V = size_t(m.pack.arch.vocabSize);
  RealForwardRunner decoded(loadModel(m.pack, 16), context(), 400, logitsConfig());
  const int64_t ring = decoded.kv().ringCapacity(0);
  // The case depends on this exact size: 283 tokens in chunks of 128 run as 128, 128 and 27, the
  // last ending on the final row. With another ring size the prompt would still fit it, but the
  // positions quoted here would not hold.
  ASSERT_EQ(ring, 283);
  const std::vector<int32_t> prompt = promptOf(size_t(ring), m.pack.arch.vocabSize);
  BufferPtr expected = Buffer::allocate(V * 2), logits = Buffer::allocate(V * 2);
  RealForwardRunner runner(loadModel(m.pack, 16), context(), 400, logitsConfig());
  runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, chunked(128), *logits, {});
  for (size_t p = 0; p < prompt.size(); ++p) decoded.produce(prompt[p], int64_t(p), expected);
  expectClose(readHalf(logits, V), readHalf(expected, V), 0.05f);
  // Positions 283, 284 and 285 land in ring rows 0, 1 and 2, replacing the oldest rows. The token
  // ids, 3, 4 and 5, are arbitrary but equal for both runners.
  for (int64_t p = ring; p < ring + 3; ++p) {
    decoded.produce(int32_t(p % 40), p, expected);
    runner.produce(int32_t(p % 40), p, logits);
    expectClose(readHalf(logits, V), readHalf(expected, V), 0.05f);
  }
  // At position 286 the full ring is compared, including the three rows just overwritten.
  expectSameState(runner, decoded, 0.05f);
}

TEST(RunnerChunkedPrefill, RingWrapAndContinuationKeepThePrefix) {
  // Sliding-window rings hold window + 280 rows: a 300-token prompt wraps them mid-chunk.
  TinyModel m = writeTinyModel(scratchDir(), 16);
  const size_t V = size_t(m.pack.arch.vocabSize);
  const std::vector<int32_t> prompt = promptOf(300, m.pack.arch.vocabSize);
  RealForwardRunner decoded(loadModel(m.pack, 16), context(), 400, logitsConfig());
  BufferPtr expected = Buffer::allocate(V * 2), logits = Buffer::allocate(V * 2);
  for (size_t p = 0; p < prompt.size(); ++p) decoded.produce(prompt[p], int64_t(p), expected);
  // Guards the premise: if the ring held all 300 rows, nothing would wrap and the test would pass
  // without checking it.
  ASSERT_LT(decoded.kv().ringCapacity(0), 300);

  // The prompt in two calls: a prefix, then the rest after re-arming at the prefix's end.
  RealForwardRunner runner(loadModel(m.pack, 16), context(), 400, logitsConfig());
  std::span<const int32_t> all(prompt);
  // Chunks of 64, 64, 64 and 8, all short of the ring's end, so the wrap falls in the second call.
  PrefillResult first = runner.prefillChunked(all.first(200), 0, PrefillOutputMode::logits, chunked(64), *logits, {});
  EXPECT_EQ(first.newPosition, 200);
  runner.prepareForContinuation(200);
  std::vector<int64_t> progress;
  PrefillResult rest = runner.prefillChunked(all.subspan(200), 200, PrefillOutputMode::logits, chunked(64), *logits,
                                             [&](int64_t n) { progress.push_back(n); });
  EXPECT_EQ(rest.newPosition, 300);
  // Progress counts from the start of this call and not from position 0: the 100 remaining tokens
  // run as 64 and 36.
  EXPECT_EQ(progress, (std::vector<int64_t>{64, 100}));
  expectClose(readHalf(logits, V), readHalf(expected, V), 0.05f);
  expectSameState(runner, decoded, 0.05f);
  EXPECT_EQ(runner.continuationPosition(), 300);
}

TEST(RunnerChunkedPrefill, SmallExpertCacheGivesTheSameLogitsAsAllResident) {
  // 32 experts: a chunk's routes span several tiles, read while the previous tile runs.
  TinyModel m = writeTinyModel(scratchDir(), 32);
  const size_t V = size_t(m.pack.arch.vocabSize);
  const std::vector<int32_t> prompt = promptOf(24, m.pack.arch.vocabSize);
  // 16 slots for 32 experts, so experts must be replaced while the chunk runs; the other runner
  // has a slot for every expert.
  RealForwardRunner small(loadModel(m.pack, 16), context(), 64, logitsConfig());
  RealForwardRunner resident(loadModel(m.pack, 32), context(), 64, logitsConfig());
  BufferPtr a = Buffer::allocate(V * 2), b = Buffer::allocate(V * 2);
  small.prefillChunked(prompt, 0, PrefillOutputMode::logits, chunked(12), *a, {});
  resident.prefillChunked(prompt, 0, PrefillOutputMode::logits, chunked(12), *b, {});
  // Compared bit for bit, with no tolerance: the slot count may change when an expert is read, but
  // not the arithmetic or its order.
  EXPECT_EQ(std::memcmp(a->contents(), b->contents(), V * 2), 0);
  // Later tiles were read while the previous tile ran, into slots it did not use.
  const auto& stats = small.prefillTileStats();
  // 24 tokens in chunks of 12 make two chunks, so one tile per layer would give exactly 2 *
  // numLayers. A larger count proves that some layer needed several tiles.
  EXPECT_GT(stats.tiles, uint64_t(2 * m.pack.arch.numLayers));
  EXPECT_GT(stats.overlappedFetches, 0u);
  // The first tile of a layer in a chunk has no previous tile to overlap. Each later one is
  // counted once, either as fetched during the previous tile or as fetched after waiting for it,
  // so the two counters add up to the remainder.
  EXPECT_EQ(stats.overlappedFetches + stats.drainedBeforeFetch, stats.tiles - 2 * uint64_t(m.pack.arch.numLayers));
}

TEST(RunnerChunkedPrefill, GreedySeedAndHeadChoice) {
  TinyModel m = writeTinyModel(scratchDir(), 16);
  const size_t V = size_t(m.pack.arch.vocabSize);
  const std::vector<int32_t> prompt = promptOf(10, m.pack.arch.vocabSize);
  // The default configuration selects the fused head, which yields a token directly;
  // logitsConfig() selects the head that writes logits.
  RealForwardRunner fused(loadModel(m.pack, 16), context(), 64, RuntimeConfiguration{});
  RealForwardRunner plain(loadModel(m.pack, 16), context(), 64, logitsConfig());
  BufferPtr logits = Buffer::allocate(V * 2), untouched = Buffer::allocate(V * 2);
  // A runner without the fused head answers greedyIfAvailable with logits.
  PrefillResult r = plain.prefillChunked(prompt, 0, PrefillOutputMode::greedyIfAvailable, chunked(4), *logits, {});
  EXPECT_EQ(r.seed, PrefillSeed::logitsWritten());
  // Copied out as the reference for judging the fused head's token.
  auto values = readHalf(logits, V);
  r = fused.prefillChunked(prompt, 0, PrefillOutputMode::greedyIfAvailable, chunked(4), *untouched, {});
  ASSERT_EQ(r.seed.kind, PrefillSeed::Kind::greedyToken);
  // Checks that the chosen token's logit is within 0.02 of the maximum instead of demanding the
  // same index, because the two heads may settle a near tie differently.
  EXPECT_NEAR(values[size_t(r.seed.token)], *std::max_element(values.begin(), values.end()), 0.02f);
  EXPECT_EQ(r.seed.token, fused.lastGreedyToken());
  // A greedy seed comes without logits, so the caller's buffer must still hold its initial zeros.
  EXPECT_EQ(readHalf(untouched, V), std::vector<float>(V, 0.0f));
}

TEST(RunnerChunkedPrefill, RefusalsChangeNothing) {
  TinyModel m = writeTinyModel(scratchDir(), 16);
  const size_t V = size_t(m.pack.arch.vocabSize);
  RealForwardRunner runner(loadModel(m.pack, 16), context(), 32, logitsConfig());
  BufferPtr logits = Buffer::allocate(V * 2);
  // The first is valid and fails only through its start or mode. 33 tokens is one more than the
  // context of 32, and 48 is the first id past a vocabulary of 0 to 47.
  const std::vector<int32_t> three = {1, 2, 3}, tooLong(33, 1), badToken = {1, 48, 2};
  struct Case {
    const std::vector<int32_t>* tokens;
    int64_t start;
    PrefillRuntimeConfig config;
    std::string text;
  } cases[] = {
      {&three, 0, PrefillRuntimeConfig::off(), "prefillChunked requires PrefillRuntimeConfig.mode == .chunked"},
      {&three, -1, chunked(4), "chunked prefill startPosition must be non-negative"},
      {&three, 3, chunked(4), "chunked prefill cursor 0 != startPosition 3"},
      {&tooLong, 0, chunked(4), "chunked prefill range starting at 0 with 33 tokens exceeds maxContext 32"},
      {&badToken, 0, chunked(4), "chunked prefill token 48 at position 1 is outside the vocabulary of 48"},
  };
  // All cases share one runner, so a refusal that moved the cursor or left a chunk in flight would
  // also disturb the cases after it.
  for (const Case& c : cases) {
    try {
      runner.prefillChunked(*c.tokens, c.start, PrefillOutputMode::logits, c.config, *logits, {});
      ADD_FAILURE() << c.text;
    } catch (const PrefillError& e) {
      EXPECT_EQ(e.kind(), PrefillError::Kind::chunkedUnsupported);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(runner.kv().position(), 0);
    EXPECT_FALSE(runner.prefillChunkState().isDirty);
  }
  // An empty slice returns at once; a prompt that ends exactly at the context's end runs.
  std::vector<int64_t> progress;
  // The result still says logitsWritten although nothing ran: the callback is not called and the
  // buffer keeps its zeros, so a caller must not read logits after an empty prompt.
  EXPECT_EQ(runner.prefillChunked({}, 0, PrefillOutputMode::logits, chunked(4), *logits,
                                  [&](int64_t n) { progress.push_back(n); }),
            (PrefillResult{0, PrefillSeed::logitsWritten()}));
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(readHalf(logits, V), std::vector<float>(V, 0.0f));
  // The limit is inclusive: 0 + 32 equals the context of 32 and is accepted. A chunk size above
  // the prompt length is allowed too. This runs without a reset, which also shows the refusals
  // left the runner usable.
  EXPECT_EQ(runner.prefillChunked(std::vector<int32_t>(32, 3), 0, PrefillOutputMode::logits, chunked(500), *logits, {})
                .newPosition,
            32);
}

TEST(RunnerChunkedPrefill, AFailedChunkLeavesTheRunnerDirtyUntilReset) {
  TinyModel m = writeTinyModel(scratchDir(), 16);
  const size_t V = size_t(m.pack.arch.vocabSize);
  RealForwardRunner runner(loadModel(m.pack, 16), context(), 32, logitsConfig());
  BufferPtr logits = Buffer::allocate(V * 2);
  // An expert cache of 8 slots cannot hold a tile in flight and the next one being read: the
  // chunk fails at the first routed layer, after its attention wrote rows, and stays in flight.
  RealForwardRunner small(loadModel(m.pack, 8), context(), 32, logitsConfig());
  try {
    small.prefillChunked(std::vector<int32_t>{1, 2, 3}, 0, PrefillOutputMode::logits, chunked(4), *logits, {});
    ADD_FAILURE();
  } catch (const PrefillError& e) {
    EXPECT_EQ(e.kind(), PrefillError::Kind::chunkedUnsupported);
    // One tile in flight plus the one being read, at 8 experts each, makes (1 + 1) * 8 = 16 slots.
    EXPECT_STREQ(e.what(), "prefill routed tile depth 1 with 8 experts/tile needs 16 slots, has 8");
  }
  // The arguments are the chunk's start and its token count, here the 3 tokens of the prompt and
  // not the configured 4.
  EXPECT_EQ(small.prefillChunkState(), PrefillChunkCommitState::inFlight(0, 3));
  // The position moves only when a chunk commits, so it stays at 0 even though rows were written.
  EXPECT_EQ(small.kv().position(), 0);

  // The second layer's expert file goes missing after the load: the chunk fails half-way.
  std::filesystem::remove(m.pack.dir + "/packed_experts/layer_01.bin");
  const std::vector<int32_t> prompt = {1, 2, 3, 4, 5};
  // Any exception is accepted, since the file error's type is not the point; the state left behind
  // is.
  EXPECT_ANY_THROW(runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, chunked(8), *logits, {}));
  EXPECT_EQ(runner.prefillChunkState(), PrefillChunkCommitState::inFlight(0, 5));
  EXPECT_EQ(runner.kv().position(), 0);
  // The tail is shared by both refusals below, each of which puts the name of the refused call in
  // front. The range is half open, so start 0 and count 5 print as [0, 5).
  const std::string dirty = " rejected because a previous chunked prefill wrote KV rows for in-flight chunk [0, 5) but "
                            "did not commit; call reset() before reusing the runner";
  try {
    runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, chunked(8), *logits, {});
    ADD_FAILURE();
  } catch (const PrefillError& e) {
    EXPECT_EQ(e.kind(), PrefillError::Kind::chunkedRunnerDirty);
    EXPECT_EQ(std::string(e.what()), "prefillChunked" + dirty);
  }
  try {
    // Decoding is refused as well, although position 0 matches the cursor: the dirty state is what
    // blocks it.
    runner.produce(1, 0, logits);
    ADD_FAILURE();
  } catch (const PrefillError& e) {
    EXPECT_EQ(std::string(e.what()), "produce" + dirty);
  }
  // Resetting abandons the in-flight chunk and makes the state clean again.
  runner.reset();
  EXPECT_FALSE(runner.prefillChunkState().isDirty);

}

TEST(RunnerChunkedPrefill, ContinuationAfterAFailedChunkOnlyWhereNoStateAdvanced) {
  // 32 experts over 16 slots: every chunk reads experts. After the first chunk the second
  // layer's expert file is cut short, so the second chunk fails inside that layer, after the
  // first (delta-net or sliding-window) layer has consumed it.
  const std::string base = scratchDir();
  for (const char* family : {"gemma4", "qwen36"}) {
    SCOPED_TRACE(family);
    const std::string dir = base + "/" + family;
    std::filesystem::create_directories(dir);
    const bool qwen = std::string(family) == "qwen36";
    Pack pack = qwen ? writeTinyQwen(dir, 32).pack : writeTinyModel(dir, 32).pack;
    RealForwardRunner runner(loadModel(pack, 16), context(), 64, logitsConfig());
    BufferPtr logits = Buffer::allocate(size_t(pack.arch.vocabSize) * 2);
    const std::vector<int32_t> prompt = promptOf(16, pack.arch.vocabSize);
    std::span<const int32_t> all(prompt);
    // This chunk commits, so there is a valid position 8 to return to after the failure.
    runner.prefillChunked(all.first(8), 0, PrefillOutputMode::logits, chunked(8), *logits, {});
    // Must follow the first prefill, which needs the file intact.
    std::filesystem::resize_file(dir + "/packed_experts/layer_01.bin", 0);
    EXPECT_ANY_THROW(runner.prefillChunked(all.subspan(8), 8, PrefillOutputMode::logits, chunked(8), *logits, {}));
    EXPECT_EQ(runner.prefillChunkState(), PrefillChunkCommitState::inFlight(8, 8));
    // The failed chunk did not advance the committed position, so 8 is still reported in both
    // families, whether or not continuing from it will be accepted.
    EXPECT_EQ(runner.continuationPosition(), 8);
    // A recurrent state is a running value updated in place. Once the first layer has consumed
    // tokens 8 to 15, its value at position 8 is gone, so only a reset helps. Key/value rows are
    // kept per position, and the next chunk simply writes those rows again.
    if (qwen) {
      try {
        runner.prepareForContinuation(8);
        ADD_FAILURE() << "continued over an advanced delta-net state";
      } catch (const PrefillError& e) {
        EXPECT_EQ(e.kind(), PrefillError::Kind::chunkedRunnerDirty);
        EXPECT_EQ(std::string(e.what()),
                  "prepareForContinuation rejected because a previous chunked prefill wrote KV rows for in-flight "
                  "chunk [8, 16) but did not commit; call reset() before reusing the runner");
      }
      // The refused call must not clear the mark, or the next prefill would run on the advanced
      // state.
      EXPECT_TRUE(runner.prefillChunkState().isDirty);
    } else {
      runner.prepareForContinuation(8);  // only rows past the committed position were written
      EXPECT_FALSE(runner.prefillChunkState().isDirty);
    }
  }
}

TEST(RunnerChunkedPrefill, CompletionLoopOverTheRunnerFollowsTheReferenceGreedily) {
  TinyModel m = writeTinyModel(scratchDir(), 16);
  const ArchConfig& a = m.pack.arch;
  TinyVocab vocab = gemmaVocab();
  // Fills the tokenizer up to the model's vocabulary size, so that any id the model may pick also
  // exists in the tokenizer.
  for (int i = 0; static_cast<int64_t>(vocab.specials.size() + vocab.pieces.size()) < a.vocabSize; ++i)
    vocab.pieces.push_back("w" + std::to_string(i));
  SkTokenizer tok{vocab.library()};
  const std::vector<int32_t> prompt = {2, 20, 33, 40, 41, 17, 25, 30, 44, 21};

  // The reference's greedy continuation, stopping where the loop stops.
  const int64_t maxNew = 8;
  std::vector<int32_t> expected;
  {
    Reference ref(m);
    std::vector<float> logits;
    for (size_t p = 0; p < prompt.size(); ++p) logits = ref.step(prompt[p], int64_t(p));
    // Ends only through the break. The token is recorded before the stop check, so a stop token is
    // part of the expected list, and the last token is not fed back. With ten prompt tokens, the
    // first generated one is fed at position 10.
    for (int64_t i = 0;; ++i) {
      int32_t t = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
      expected.push_back(t);
      if (tok.stopTokenIDs.count(t) || i + 1 == maxNew) break;
      logits = ref.step(t, int64_t(prompt.size()) + i);
    }
  }
  // With one or two tokens the comparison would hardly test the loop's feeding of its own output
  // back to the runner.
  ASSERT_GT(expected.size(), 2u) << "the continuation should run a few tokens";
  GenerationConfig greedy;
  greedy.maxNewTokens = maxNew;
  // Temperature zero makes the loop pick the highest logit, as the reference does, so the token
  // lists can be compared exactly.
  greedy.temperature = 0;
  // The head and the prefill mode may change how the work is done but not the tokens. With chunked
  // prefill off, the loop feeds the prompt one token at a time and reports each.
  struct Case {
    RuntimeHeadPath head;
    PrefillRuntimeConfig prefill;
    std::vector<int64_t> progress;
  } cases[] = {{RuntimeHeadPath::logits, chunked(4), {4, 8, 10}},
               {RuntimeHeadPath::fusedRows, chunked(4), {4, 8, 10}},
               {RuntimeHeadPath::fusedRows, PrefillRuntimeConfig::off(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(runtimeName(c.head)) + " head, prefill " + runtimeName(c.prefill.mode));
    RuntimeConfiguration rc = logitsConfig();
    rc.headPath = c.head;
    RealForwardRunner runner(loadModel(m.pack, 16), context(), 64, rc);
    RawCompletionScratch scratch(a.vocabSize, 0.0f);
    std::vector<int64_t> prefillDone;
    RawDecodeResult r = runRawCompletion(
        runner, tok, prompt, nullptr, greedy, scratch, c.prefill, RawCompletionStart::reset(), {},
        [&](const RawDecodeProgress& e) {
          // The callback also receives events of other kinds, which are left out so that only
          // prompt progress is compared.
          if (e.kind == RawDecodeProgress::Kind::prefill) prefillDone.push_back(e.done);
        });
    EXPECT_EQ(prefillDone, c.progress);
    // The backed ids begin with the prompt, which is skipped. Generated tokens that have no
    // key/value rows yet are listed separately and belong after them, so the two parts joined give
    // the whole continuation.
    std::vector<int32_t> generated(r.kvBackedTokenIDs.begin() + int64_t(prompt.size()), r.kvBackedTokenIDs.end());
    generated.insert(generated.end(), r.uncommittedBoundaryTokenIDs.begin(), r.uncommittedBoundaryTokenIDs.end());
    EXPECT_EQ(generated, expected);
    // The runner can be continued from exactly the position the loop reports, which a following
    // turn relies on.
    EXPECT_EQ(runner.continuationPosition(), r.kvPosition);
  }
  // The window is reported to the loop: a turn that cannot fit is refused before any work.
  RealForwardRunner narrow(loadModel(m.pack, 16), context(), 12, logitsConfig());
  RawCompletionScratch scratch(a.vocabSize, 0.0f);
  try {
    runRawCompletion(narrow, tok, prompt, nullptr, greedy, scratch, chunked(4), RawCompletionStart::reset(), {}, {});
    ADD_FAILURE();
  } catch (const GeneratorError& e) {
    EXPECT_STREQ(e.what(), "context overflow: prompt 10 + maxNew 8 exceeds maxContext 12");
  }
}

} // namespace
} // namespace skerrow::testing
