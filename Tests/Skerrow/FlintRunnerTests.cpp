// The Flint runner on a tiny Flint-shaped model: decode logits against a plain reference pass
// (sliding-window ring, attention sinks, dense and expert layers), chunked prefill against decode,
// small expert caches, rewinds, the completion loop, the router rule and the refusals.
#include <gtest/gtest.h>

#include "GenerationFixture.h"
#include "StreamedRunnerFixture.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Generation/RawCompletion.h"
#include "Skerrow/Runtime/Inference/FlintForwardRunner.h"
#include "Skerrow/Runtime/Inference/FlintRouter.h"
#include "Skerrow/Runtime/Inference/ForwardRunnerFactory.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Skerrow/Tokenization/SkTokenizer.h"

namespace skerrow::testing {
namespace {

using namespace skerrow::test;

TEST(FlintRunner, DecodeMatchesTheReferenceWithAndWithoutARing) {
  ExactProducts exact;
  TinyFlint m = writeTinyFlint(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> tokens = promptTokens(12, V);
  // Margin 2: sliding layers keep a ring of window + 2 = 5 rows, which wraps twice here.
  for (int64_t margin : {int64_t(2), int64_t(4096)}) {
    SCOPED_TRACE("margin " + std::to_string(margin));
    FlintForwardRunner runner(loadStreamed(m.pack, 8), context(), 64, margin);
    EXPECT_EQ(runner.slidingRingCapacity(), margin == 2 ? 5 : 0);
    FlintReference ref(m);
    BufferPtr logits = Buffer::allocate(size_t(V) * 2);
    for (size_t p = 0; p < tokens.size(); ++p) {
      runner.produce(tokens[p], int64_t(p), *logits);
      SCOPED_TRACE("position " + std::to_string(p));
      expectClose(logitsOf(logits, V), ref.step(tokens[p], int64_t(p)), 0.05f);
    }
    EXPECT_EQ(runner.position(), 12);
    EXPECT_EQ(runner.profile().tokens, 12u);
    for (const char* stage : {"embed", "layer", "shared", "moe"}) EXPECT_TRUE(runner.profile().gpuByStage.count(stage)) << stage;
    // Key rows: the ring only holds its last five positions.
    EXPECT_TRUE(runner.keyCacheRow(1, 11).has_value());
    EXPECT_EQ(runner.keyCacheRow(1, 6).has_value(), margin != 2);
    EXPECT_TRUE(runner.keyCacheRow(0, 0).has_value());  // full-attention layer
    EXPECT_FALSE(runner.keyCacheRow(0, 12).has_value());
  }
}

TEST(FlintRunner, SmallExpertCachesGiveTheLogitsOfAllResident) {
  ExactProducts exact;  // the prompt's logits against decoding, within storage rounding
  TinyFlint m = writeTinyFlint(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> tokens = promptTokens(8, V);
  FlintForwardRunner all(loadStreamed(m.pack, 8), context(), 32, 4096);
  FlintForwardRunner small(loadStreamed(m.pack, 3), context(), 32, 4096);
  small.setPrefetchWidth(2);
  BufferPtr a = Buffer::allocate(size_t(V) * 2), b = Buffer::allocate(size_t(V) * 2);
  for (size_t p = 0; p < tokens.size(); ++p) {
    all.produce(tokens[p], int64_t(p), *a);
    small.produce(tokens[p], int64_t(p), *b);
    EXPECT_EQ(logitsOf(a, V), logitsOf(b, V)) << "position " << p;
  }
  EXPECT_GT(small.profile().expertMisses, all.profile().expertMisses);
  EXPECT_GT(small.profile().speculatedTotal, 0u);
  // The chunked prefill streams tiles of one expert through three slots.
  small.reset();
  PrefillResult r = small.prefillChunked(tokens, 0, PrefillOutputMode::logits, {}, *b, {});
  EXPECT_EQ(r.newPosition, 8);
  expectClose(logitsOf(b, V), logitsOf(a, V), 0.03f);
}

TEST(FlintRunner, ChunkedPrefillEqualsTokenByTokenDecode) {
  ExactProducts exact;
  TinyFlint m = writeTinyFlint(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> prompt = promptTokens(12, V);
  std::vector<std::vector<float>> expected;  // reference logits after each prompt token, and one more
  {
    FlintReference ref(m);
    for (size_t p = 0; p < prompt.size(); ++p) expected.push_back(ref.step(prompt[p], int64_t(p)));
    expected.push_back(ref.step(9, 12));
  }
  // Progress after each of the two expert layers of a chunk (done × 3 / 4, done × 4 / 4 of its
  // tokens) and at the chunk's end, also where the last layer runs for the head's row alone (every
  // expert has a slot here); with no margin the ring takes one token a chunk.
  struct Case {
    int64_t margin, chunk;
    std::vector<int64_t> progress;  // every report, in order; for the last case those at chunk ends
    bool whole;
  } cases[] = {{4096, 2048, {9, 12, 12}, true},
               {4096, 5, {3, 5, 5, 8, 10, 10, 11, 12, 12}, true},
               {4096, 4, {3, 4, 4, 7, 8, 8, 11, 12, 12}, true},
               {2, 2048, {1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 8, 8, 9, 10, 10, 11, 12, 12}, true},
               {0, 2048, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("margin " + std::to_string(c.margin) + ", chunk " + std::to_string(c.chunk));
    FlintForwardRunner runner(loadStreamed(m.pack, 8), context(), 64, c.margin);
    runner.setPrefillChunkTokens(c.chunk);
    BufferPtr logits = Buffer::allocate(size_t(V) * 2);
    std::vector<int64_t> progress;
    PrefillResult r = runner.prefillChunked(prompt, 0, PrefillOutputMode::greedyIfAvailable, {}, *logits,
                                            [&](int64_t done) { progress.push_back(done); });
    EXPECT_EQ(r.newPosition, 12);
    EXPECT_EQ(r.seed.kind, PrefillSeed::Kind::logitsWritten);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    if (c.whole) EXPECT_EQ(progress, c.progress);
    for (int64_t end : c.progress) EXPECT_NE(std::find(progress.begin(), progress.end(), end), progress.end()) << end;
    EXPECT_EQ(progress.back(), 12);
    expectClose(logitsOf(logits, V), expected[11], 0.05f);
    runner.produce(9, 12, *logits);
    expectClose(logitsOf(logits, V), expected[12], 0.05f);
    EXPECT_EQ(runner.pendingCommandCount(), 0u);
  }
  // Below the batched minimum every token goes through the decode step.
  FlintForwardRunner stepped(loadStreamed(m.pack, 8), context(), 64, 4096);
  stepped.setBatchedPrefillMinimumTokens(100);
  BufferPtr logits = Buffer::allocate(size_t(V) * 2);
  std::vector<int64_t> progress;
  stepped.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, [&](int64_t d) { progress.push_back(d); });
  EXPECT_EQ(progress, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  expectClose(logitsOf(logits, V), expected[11], 0.05f);
}

// As for LFM2-MoE: the chunks a prompt is read in change no bit of its logits or of the next step's.
TEST(FlintRunner, LogitsDoNotDependOnThePromptChunkLength) {
  TinyFlint m = writeTinyFlint(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> prompt = promptTokens(40, V);
  for (bool rounded : {true, false}) {
    std::optional<ExactProducts> exact;
    if (!rounded) exact.emplace();
    std::vector<std::vector<float>> whole;
    for (int64_t chunk : {40, 1, 7, 15}) {
      SCOPED_TRACE(std::string(rounded ? "rounded" : "float") + ", chunks of " + std::to_string(chunk));
      FlintForwardRunner runner(loadStreamed(m.pack, 8), context(), 48, 4096);
      const std::vector<std::vector<float>> seen = chunkedPromptLogits(runner, prompt, chunk, V);
      if (whole.empty()) whole = seen;
      EXPECT_EQ(seen[0], whole[0]) << "prompt";
      EXPECT_EQ(seen[1], whole[1]) << "decode step";
    }
  }
}

// The last layer's feed-forward block feeds only the head, which reads the prompt's last row: with
// a slot for every expert, a prompt, in one chunk or several, reads that layer's experts for that
// row alone (at most top-k of them), where the earlier routed layer reads all its tokens route to.
// A cache of fewer slots keeps what every token routes to; the logits, and the next step's, are
// the same bits either way.
TEST(FlintRunner, APromptReadsTheLastLayersExpertsForItsLastRowAlone) {
  TinyFlint m = writeTinyFlint(scratchDir());
  const ArchConfig& a = m.pack.arch;
  const int64_t V = a.vocabSize, routed = a.numLayers - a.numDenseLayers;
  const std::vector<int32_t> prompt = promptTokens(40, V);
  for (int64_t chunk : {int64_t(40), int64_t(16)}) {
    std::vector<std::vector<float>> first;
    for (int64_t slots : {a.numExperts, a.numExperts - 1}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", " + std::to_string(slots) + " slots");
      Model model = loadStreamed(m.pack, slots);
      FlintForwardRunner runner(model, context(), 48, 4096);
      runner.setPrefetchesNextLayer(false);
      runner.setPrefillChunkTokens(chunk);
      BufferPtr logits = Buffer::allocate(size_t(V) * 2);
      runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
      for (int64_t x = 0; x + 1 < routed; ++x)
        EXPECT_EQ(model.routedExpertStreamer(x)->residentExperts().size(), size_t(slots)) << "routed layer " << x;
      const size_t last = model.routedExpertStreamer(routed - 1)->residentExperts().size();
      if (slots == a.numExperts) EXPECT_LE(last, size_t(a.topKExperts));
      else EXPECT_EQ(last, size_t(slots));
      std::vector<std::vector<float>> seen{logitsOf(logits, V)};
      runner.produce(9, int64_t(prompt.size()), *logits);
      seen.push_back(logitsOf(logits, V));
      if (first.empty()) first = seen;
      EXPECT_EQ(seen[0], first[0]) << "prompt";
      EXPECT_EQ(seen[1], first[1]) << "decode step";
    }
  }
}

// A prompt stopped inside a chunk (from its progress callback, as a cancelled turn stops it) has
// written rows of its positions into the rings over rows a rewind would read: the runner then goes
// back no further than the rows it still holds, and resuming where it stopped gives the logits of
// a run never stopped. (The ring runner took a rewind into the overwritten rows.)
TEST(FlintRunner, APromptStoppedInsideAChunkGoesBackNoFurtherThanItsRingsStillHold) {
  TinyFlint m = writeTinyFlint(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> tokens = promptTokens(12, V);
  std::vector<std::vector<float>> want;
  BufferPtr logits = Buffer::allocate(size_t(V) * 2);
  {
    FlintForwardRunner reference(loadStreamed(m.pack, 8), context(), 64, 2);
    for (size_t p = 0; p < tokens.size(); ++p) {
      reference.produce(tokens[p], int64_t(p), *logits);
      want.push_back(logitsOf(logits, V));
    }
  }
  struct Stopped {};
  FlintForwardRunner ring(loadStreamed(m.pack, 8), context(), 64, 2);
  for (size_t p = 0; p < 10; ++p) ring.produce(tokens[p], int64_t(p), *logits);
  ring.setPrefillChunkTokens(2);
  const std::vector<int32_t> tail(tokens.begin() + 10, tokens.end());
  EXPECT_THROW(ring.prefillChunked(tail, 10, PrefillOutputMode::logits, {}, *logits, [](int64_t) { throw Stopped{}; }),
               Stopped);
  EXPECT_EQ(ring.continuationPosition(), 10);
  try {
    ring.prepareForContinuation(8);
    for (size_t p = 8; p < 10; ++p) ring.produce(tokens[p], int64_t(p), *logits);
    EXPECT_EQ(logitsOf(logits, V), want[9]) << "the rewind read rows the stopped chunk wrote over";
  } catch (const PrefillError&) {
    EXPECT_EQ(ring.continuationPosition(), 10);
  }
  for (size_t p = 10; p < 12; ++p) ring.produce(tokens[p], int64_t(p), *logits);
  EXPECT_EQ(logitsOf(logits, V), want[11]);
}

TEST(FlintRunner, RewindsStayWithinTheRing) {
  TinyFlint m = writeTinyFlint(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> tokens = promptTokens(10, V);
  FlintForwardRunner ring(loadStreamed(m.pack, 8), context(), 64, 2);
  EXPECT_EQ(ring.maxRewindDistance(), 2);
  BufferPtr logits = Buffer::allocate(size_t(V) * 2), again = Buffer::allocate(size_t(V) * 2);
  for (size_t p = 0; p < tokens.size(); ++p) ring.produce(tokens[p], int64_t(p), *logits);
  EXPECT_EQ(errorText([&] { ring.prepareForContinuation(7); }),
            "continuation expected position 7, current 10, highWater 10");
  EXPECT_EQ(errorText([&] { ring.prepareForContinuation(11); }),
            "continuation expected position 11, current 10, highWater 10");
  ring.prepareForContinuation(8);
  EXPECT_EQ(ring.continuationPosition(), 8);
  EXPECT_EQ(ring.highWaterPosition(), 10);
  ring.produce(tokens[8], 8, *again);
  ring.produce(tokens[9], 9, *again);
  EXPECT_EQ(logitsOf(again, V), logitsOf(logits, V));
  // Without a ring any rewind is allowed; after reset only 0.
  FlintForwardRunner plain(loadStreamed(m.pack, 8), context(), 64, 4096);
  EXPECT_EQ(plain.maxRewindDistance(), std::numeric_limits<int64_t>::max());
  for (size_t p = 0; p < 4; ++p) plain.produce(tokens[p], int64_t(p), *logits);
  plain.prepareForContinuation(0);
  plain.reset();
  plain.prepareForContinuation(0);
  EXPECT_THROW(plain.prepareForContinuation(-1), PrefillError);
  // Settings clamp as documented.
  plain.setPrefillChunkTokens(0);
  EXPECT_EQ(plain.prefillChunkTokens(), 1);
  plain.setPrefillChunkTokens(5000);
  EXPECT_EQ(plain.prefillChunkTokens(), 2048);
  EXPECT_EQ(plain.prefetchWidth(), 8);
  plain.setPrefetchWidth(0);
  EXPECT_EQ(plain.prefetchWidth(), 1);
  plain.setPrefetchWidth(100);
  EXPECT_EQ(plain.prefetchWidth(), 8);
}

TEST(FlintRunner, RefusesWhatItCannotRun) {
  const std::string dir = scratchDir();
  TinyFlint m = writeTinyFlint(dir + "/flint");
  const int64_t V = m.pack.arch.vocabSize;
  EXPECT_EQ(errorText([&] { FlintForwardRunner(loadStreamed(m.pack, 8), context(), 0, 4096); }),
            "maxContext 0 exceeds the model's maximum position 4096");
  EXPECT_EQ(errorText([&] { FlintForwardRunner(loadStreamed(m.pack, 8), context(), 4097, 4096); }),
            "maxContext 4097 exceeds the model's maximum position 4096");
  FlintForwardRunner(loadStreamed(m.pack, 8), context(), 4096, 4096);
  {
    Model model = loadStreamed(m.pack, 8);
    TensorView norm = FlintForwardRunner::checkedTensor(model, "model.norm.weight", 128);
    EXPECT_EQ(norm.length, 128u);
    EXPECT_EQ(errorText([&] { FlintForwardRunner::checkedTensor(model, "model.norm.weight", 130); }),
              "resident index is corrupt: model.norm.weight holds 128 bytes at offset " + std::to_string(norm.offset) +
                  " of a " + std::to_string(norm.buffer->length()) + "-byte buffer; the model needs 130");
    EXPECT_EQ(errorText([&] { FlintForwardRunner::checkedTensor(model, "model.layers.9.mlp.gate.weight", 1); }),
              "no IndexEntry named model.layers.9.mlp.gate.weight in model_weights.bin");
  }
  EXPECT_NE(errorText([&] { FlintForwardRunner(loadStreamed(m.pack, 2), context(), 16, 4096); }).find("fewer slots"),
            std::string::npos);

  FlintForwardRunner runner(loadStreamed(m.pack, 8), context(), 4, 4096);
  BufferPtr logits = Buffer::allocate(size_t(V) * 2);
  EXPECT_EQ(errorText([&] { runner.produce(1, 1, *logits); }), "Flint decode expected position 0, got 1");
  EXPECT_EQ(errorText([&] { runner.produce(int32_t(V), 0, *logits); }),
            "resident index is corrupt: token 48 outside the vocabulary");
  EXPECT_EQ(runner.position(), 0);
  runner.produce(int32_t(V - 1), 0, *logits);
  const std::vector<int32_t> none;
  EXPECT_EQ(errorText([&] { runner.prefillChunked(none, 1, PrefillOutputMode::logits, {}, *logits, {}); }),
            "Flint prefill expected position 1, got 1");
  const std::vector<int32_t> four = {1, 2, 3, 4};
  EXPECT_EQ(errorText([&] { runner.prefillChunked(four, 1, PrefillOutputMode::logits, {}, *logits, {}); }),
            "context overflow: prompt 1 + maxNew 4 exceeds maxContext 4");
  const std::vector<int32_t> bad = {1, -1};
  EXPECT_EQ(errorText([&] { runner.prefillChunked(bad, 1, PrefillOutputMode::logits, {}, *logits, {}); }),
            "resident index is corrupt: token -1 outside the vocabulary");
  EXPECT_EQ(runner.position(), 1);
  const std::vector<int32_t> three = {1, 2, 3};
  runner.prefillChunked(three, 1, PrefillOutputMode::logits, {}, *logits, {});
  EXPECT_EQ(errorText([&] { runner.produce(1, 4, *logits); }),
            "context overflow: prompt 4 + maxNew 1 exceeds maxContext 4");

  // A Flint runner over a model of another family, and a model missing a router.
  TinyLfm lfm = writeTinyLfm(dir + "/lfm");
  EXPECT_EQ(errorText([&] { FlintForwardRunner(loadStreamed(lfm.pack, 8), context(), 16, 4096); }),
            "resident index is corrupt: FlintForwardRunner needs a flint model");
}

TEST(FlintRunner, CompletionLoopFollowsTheReferenceGreedily) {
  TinyFlint m = writeTinyFlint(scratchDir());
  const ArchConfig& a = m.pack.arch;
  TinyVocab vocab = gemmaVocab();
  for (int i = 0; int64_t(vocab.specials.size() + vocab.pieces.size()) < a.vocabSize; ++i)
    vocab.pieces.push_back("w" + std::to_string(i));
  SkTokenizer tok{vocab.library()};
  const std::vector<int32_t> prompt = {2, 20, 33, 40, 41, 17, 25, 30, 44, 21};
  const int64_t maxNew = 6;
  std::vector<int32_t> expected;
  {
    FlintReference ref(m);
    std::vector<float> logits;
    for (size_t p = 0; p < prompt.size(); ++p) logits = ref.step(prompt[p], int64_t(p));
    for (int64_t i = 0;; ++i) {
      int32_t t = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
      expected.push_back(t);
      if (tok.stopTokenIDs.count(t) || i + 1 == maxNew) break;
      logits = ref.step(t, int64_t(prompt.size()) + i);
    }
  }
  GenerationConfig greedy;
  greedy.maxNewTokens = maxNew;
  greedy.temperature = 0;
  StreamedForwardRunner chosen = makeForwardRunner(loadStreamed(m.pack, 8), context(), 64, RuntimeConfiguration{});
  ASSERT_NE(dynamic_cast<FlintForwardRunner*>(chosen.runner.get()), nullptr);
  EXPECT_EQ(chosen.maxRewindDistance, std::numeric_limits<int64_t>::max());
  RawCompletionScratch scratch(a.vocabSize, 0.0f);
  RawDecodeResult r = runRawCompletion(*chosen.runner, tok, prompt, nullptr, greedy, scratch,
                                       {PrefillRuntimeConfig::Mode::chunked, 4}, RawCompletionStart::reset(), {}, {});
  std::vector<int32_t> generated(r.kvBackedTokenIDs.begin() + int64_t(prompt.size()), r.kvBackedTokenIDs.end());
  generated.insert(generated.end(), r.uncommittedBoundaryTokenIDs.begin(), r.uncommittedBoundaryTokenIDs.end());
  EXPECT_EQ(generated, expected);
}

TEST(FlintRouter, BiasedTopKWithUnbiasedWeights) {
  const float scores[] = {0.5f, 0.875f, 0.5f, 0.25f}, bias[] = {0, -0.5f, 0.25f, 0.5f};
  int64_t idx[4] = {-1, -1, -1, -1};
  float w[4] = {};
  FlintRouter::select(scores, bias, 4, 2, idx, w, 1e-20f);
  EXPECT_EQ(idx[0], 2);
  EXPECT_EQ(idx[1], 3);
  EXPECT_NEAR(w[0], 0.6667f, 1e-4f);
  EXPECT_NEAR(w[1], 0.3333f, 1e-4f);
  // A later expert tying the last place does not enter; topK above the count takes all, ranked.
  const float tie[] = {0.5f, 0.7f, 0.5f}, zero[] = {0, 0, 0};
  FlintRouter::select(tie, zero, 3, 2, idx, w, 1e-20f);
  EXPECT_EQ(idx[0], 1);
  EXPECT_EQ(idx[1], 0);
  FlintRouter::select(tie, zero, 3, 5, idx, w, 1e-20f);
  EXPECT_EQ((std::vector<int64_t>{idx[0], idx[1], idx[2]}), (std::vector<int64_t>{1, 0, 2}));
  const float nothing[] = {0, 0};
  FlintRouter::select(nothing, zero, 2, 2, idx, w, 1e-20f);
  EXPECT_EQ(w[0], 0.0f);
  // The CPU router: hidden size 0 makes every score 0.5, so the bias alone ranks.
  auto [order, weights] = FlintRouter::select({}, {}, {0.1f, 0.3f, 0.2f}, 3, 0, 2);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 2}));
  EXPECT_NEAR(weights[0], 0.5f, 1e-6f);
  EXPECT_TRUE(FlintRouter::select({}, {}, {}, 0, 0, 2).first.empty());
}

TEST(StreamedExpertTiles, TileSizesAndChunkRouting) {
  const std::pair<int64_t, int64_t> sizes[] = {{1, 1}, {2, 1}, {3, 1}, {16, 8}, {32, 16}, {40, 16}};
  for (auto [slots, experts] : sizes) EXPECT_EQ(tileExpertCountForSlots(slots), experts) << slots << " slots";
  // Two tokens over five experts, top-4: the bias orders, the unbiased scores weigh.
  const float scores[] = {0.9f, 0.8f, 0.7f, 0.6f, 0.1f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  const float bias[] = {0, 0, 0, 0, 0};
  uint16_t weights[8] = {};
  std::vector<int64_t> indices;
  std::vector<float> chosen;
  std::vector<PrefillTokenExpertPair> pairs = routeChunkTokens(scores, bias, 2, 5, 4, 1e-6f, weights, indices, chosen);
  ASSERT_EQ(pairs.size(), 8u);
  EXPECT_NEAR(h2f(weights[0]), 0.9f / 3.000001f, 1e-3f);
  EXPECT_EQ(pairs[3].expert, 3u);
  EXPECT_EQ(pairs[3].rank, 3u);
  // Five experts tied for four places: the lowest four ids, in order.
  for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(pairs[4 + r].expert, r);
  EXPECT_EQ(pairs[4].token, 1u);
  EXPECT_EQ(pairs[4].weightBits(), weights[4]);
}

} // namespace
} // namespace skerrow::testing
