// The LFM2-MoE runner on a tiny LFM2-shaped model: decode logits against a plain reference pass
// (short convolutions, attention, dense and routed layers, tied 6-bit head), chunked prefill
// against decode with conv-state snapshots across chunk boundaries, continuation from a snapshot,
// small expert caches, the completion loop and the refusals.
#include <gtest/gtest.h>

#include "GenerationFixture.h"
#include "StreamedRunnerFixture.h"

#include "Compute/Kernels/MoE/ExpertMatrices.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Generation/RawCompletion.h"
#include "Skerrow/Runtime/Inference/ForwardRunnerFactory.h"
#include "Skerrow/Runtime/Inference/LFM2MoEForwardRunner.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Skerrow/Tokenization/SkTokenizer.h"

namespace skerrow::testing {
namespace {

using namespace skerrow::test;

// Whether this CPU's kernels read the pack's experts (and the runner's copies) in row blocks.
bool rowBlocksRead(const TinyLfm& m) {
  return kern::RowBlockExpert{uint32_t(m.pack.arch.hiddenSize), uint32_t(m.pack.arch.moeIntermediateSize)}.readByKernels();
}

TEST(LFM2MoERunner, DecodeMatchesTheReferenceAndKeepsSnapshots) {
  ExactProducts exact;
  TinyLfm m = writeTinyLfm(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> tokens = promptTokens(18, V);
  LFM2MoEForwardRunner runner(loadStreamed(m.pack, 8), context(), 64);
  LfmReference ref(m);
  BufferPtr logits = Buffer::allocate(size_t(V) * 2);
  for (size_t p = 0; p < tokens.size(); ++p) {
    runner.produce(tokens[p], int64_t(p), *logits);
    SCOPED_TRACE("position " + std::to_string(p));
    expectClose(logitsOf(logits, V), ref.step(tokens[p], int64_t(p)), 0.05f);
  }
  EXPECT_EQ(runner.position(), 18);
  EXPECT_EQ(runner.fedTokens(), tokens);
  EXPECT_EQ(runner.snapshotPositions(), (std::vector<int64_t>{8, 16}));
  // Three conv layers of two rows of 64 halves each.
  EXPECT_EQ(runner.snapshotConvState().size(), 3u * 2 * 64 * 2);
  EXPECT_TRUE(runner.debugCacheRow(1, 17).has_value());
  EXPECT_FALSE(runner.debugCacheRow(1, 18).has_value());
  EXPECT_FALSE(runner.debugCacheRow(0, 3).has_value());  // a conv layer has no key rows
  EXPECT_EQ(runner.debugCacheRow(0, std::nullopt)->size(), 128u);
  EXPECT_FALSE(runner.debugCacheRow(1, std::nullopt).has_value());
  EXPECT_TRUE(LFM2MoEForwardRunner::isSnapshotPosition(1016));
  EXPECT_TRUE(LFM2MoEForwardRunner::isSnapshotPosition(1088));
  EXPECT_FALSE(LFM2MoEForwardRunner::isSnapshotPosition(1032));
  EXPECT_FALSE(LFM2MoEForwardRunner::isSnapshotPosition(0));
}

TEST(LFM2MoERunner, ContinuationRestoresASnapshotAndReplays) {
  ExactProducts exact;  // the replayed prompt's logits against decoding, within storage rounding
  TinyLfm m = writeTinyLfm(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> tokens = promptTokens(20, V);
  LFM2MoEForwardRunner runner(loadStreamed(m.pack, 8), context(), 64);
  BufferPtr logits = Buffer::allocate(size_t(V) * 2), again = Buffer::allocate(size_t(V) * 2);
  std::vector<std::vector<float>> seen;
  for (size_t p = 0; p < tokens.size(); ++p) {
    runner.produce(tokens[p], int64_t(p), *logits);
    seen.push_back(logitsOf(logits, V));
  }
  // 20 → 17: back to the snapshot at 16 with one token to replay; the next step matches.
  runner.prepareForContinuation(17);
  EXPECT_EQ(runner.position(), 16);
  EXPECT_EQ(runner.pendingReplay(), (std::deque<int32_t>{tokens[16]}));
  EXPECT_EQ(runner.continuationPosition(), 17);
  runner.produce(tokens[17], 17, *again);
  EXPECT_EQ(logitsOf(again, V), seen[17]);
  // 18 → 12 → 10: the second rewind counts the pending tokens as consumed.
  runner.prepareForContinuation(12);
  EXPECT_EQ(runner.position(), 8);
  EXPECT_EQ(runner.pendingReplay().size(), 4u);
  runner.prepareForContinuation(10);
  EXPECT_EQ(runner.position(), 8);
  EXPECT_EQ(runner.pendingReplay(), (std::deque<int32_t>{tokens[8], tokens[9]}));
  EXPECT_EQ(runner.snapshotPositions(), (std::vector<int64_t>{8}));
  // A prefill after a rewind replays first and reports only the caller's tokens.
  std::vector<int64_t> progress;
  const std::vector<int32_t> rest(tokens.begin() + 10, tokens.end());
  EXPECT_EQ(errorText([&] { runner.prefillChunked(rest, 8, PrefillOutputMode::logits, {}, *again, {}); }),
            "LFM2 prefill expected position 10, got 8");
  runner.setPrefillChunkTokens(3);
  PrefillResult r = runner.prefillChunked(rest, 10, PrefillOutputMode::logits, {}, *again,
                                          [&](int64_t d) { progress.push_back(d); });
  EXPECT_EQ(r.newPosition, 20);
  EXPECT_EQ(progress.back(), 10);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LE(*std::max_element(progress.begin(), progress.end()), 10);
  EXPECT_EQ(runner.fedTokens(), tokens);
  expectClose(logitsOf(again, V), seen[19], 0.03f);
  // 20 → 5: no snapshot below, so the state restarts from zero.
  runner.prepareForContinuation(5);
  EXPECT_EQ(runner.position(), 0);
  EXPECT_EQ(runner.pendingReplay().size(), 5u);
  EXPECT_TRUE(runner.snapshotPositions().empty());
  runner.produce(tokens[5], 5, *again);
  EXPECT_EQ(logitsOf(again, V), seen[5]);
  EXPECT_EQ(errorText([&] { runner.prepareForContinuation(0); }), "continuation expected position 0, current 6");
  EXPECT_EQ(errorText([&] { runner.prepareForContinuation(7); }), "continuation expected position 7, current 6");
  runner.prepareForContinuation(6);
  runner.reset();
  EXPECT_EQ(runner.position(), 0);
  EXPECT_TRUE(runner.fedTokens().empty());
}

TEST(LFM2MoERunner, ChunkedPrefillEqualsTokenByTokenDecode) {
  ExactProducts exact;
  TinyLfm m = writeTinyLfm(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> prompt = promptTokens(19, V);
  LFM2MoEForwardRunner decoded(loadStreamed(m.pack, 8), context(), 64);
  BufferPtr expected = Buffer::allocate(size_t(V) * 2);
  for (size_t p = 0; p < prompt.size(); ++p) decoded.produce(prompt[p], int64_t(p), *expected);
  const std::vector<float> want = logitsOf(expected, V);
  // Progress after each of the three expert layers of a chunk (3/5, 4/5 and 5/5 of its tokens) and
  // at its end, also where the last layer runs for the head's row alone (every expert has a slot).
  const std::pair<int64_t, std::vector<int64_t>> cases[] = {
      {19, {11, 15, 19, 19}},
      {5, {3, 4, 5, 5, 8, 9, 10, 10, 13, 14, 15, 15, 17, 18, 19, 19}},
      {8, {4, 6, 8, 8, 12, 14, 16, 16, 17, 18, 19, 19}},
      {1, {}}};
  for (const auto& [chunk, reports] : cases) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    LFM2MoEForwardRunner runner(loadStreamed(m.pack, 8), context(), 64);
    runner.setPrefillChunkTokens(chunk);
    BufferPtr logits = Buffer::allocate(size_t(V) * 2);
    std::vector<int64_t> progress;
    PrefillResult r = runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits,
                                            [&](int64_t done) { progress.push_back(done); });
    EXPECT_EQ(r.newPosition, 19);
    if (!reports.empty()) EXPECT_EQ(progress, reports);
    EXPECT_EQ(progress.back(), 19);
    expectClose(logitsOf(logits, V), want, 0.03f);
    EXPECT_EQ(runner.snapshotPositions(), decoded.snapshotPositions());
    for (int64_t layer : {0, 2, 4}) {
      const std::vector<uint16_t> ra = *runner.debugCacheRow(layer, std::nullopt),
                                  rb = *decoded.debugCacheRow(layer, std::nullopt);
      std::vector<float> a, b;
      for (uint16_t h : ra) a.push_back(h2f(h));
      for (uint16_t h : rb) b.push_back(h2f(h));
      SCOPED_TRACE("layer " + std::to_string(layer));
      expectClose(a, b, 0.03f);
    }
    // Continuing from a snapshot a chunk boundary cut through gives the decoded logits.
    runner.prepareForContinuation(18);
    EXPECT_EQ(runner.position(), 16);
    runner.produce(prompt[18], 18, *logits);
    expectClose(logitsOf(logits, V), want, 0.03f);
  }
}

// A prompt stopped from its progress callback (as a cancelled turn stops it) at any of its
// reports, inside a chunk or at a chunk's end, on both prompt paths (every expert cached: chunk by
// chunk; fewer: layer by layer over the span): the runner holds exactly the tokens it committed,
// conv states and all, and the prompt resumed there, or rewound before it, gives the logits of a
// prompt never stopped. (A stop inside a chunk left the conv states of the layers run advanced
// while the position stayed at the chunk's start: the resumed logits were off by up to 0.6.)
TEST(LFM2MoERunner, APromptStoppedAnywhereResumesWithTheLogitsOfOneNeverStopped) {
  TinyLfm m = writeTinyLfm(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> tokens = promptTokens(20, V);
  const std::vector<int32_t> head(tokens.begin(), tokens.begin() + 4), tail(tokens.begin() + 4, tokens.end());
  struct Stopped {};
  for (int64_t slots : {int64_t(8), int64_t(3)}) {
    SCOPED_TRACE(slots == 8 ? "chunk by chunk" : "layer by layer");
    auto prefilled = [&](LFM2MoEForwardRunner& r) {
      r.setPrefillChunkTokens(8);
      BufferPtr logits = Buffer::allocate(size_t(V) * 2);
      r.prefillChunked(head, 0, PrefillOutputMode::logits, {}, *logits, {});
      return logits;
    };
    LFM2MoEForwardRunner reference(loadStreamed(m.pack, slots), context(), 32);
    BufferPtr logits = prefilled(reference);
    int64_t reports = 0;
    reference.prefillChunked(tail, 4, PrefillOutputMode::logits, {}, *logits, [&](int64_t) { ++reports; });
    const std::vector<float> want = logitsOf(logits, V);
    ASSERT_GT(reports, 2);
    for (int64_t stopAt = 0; stopAt < reports; ++stopAt) {
      for (int64_t back : {0, 3}) {
        SCOPED_TRACE("stopped at report " + std::to_string(stopAt) + ", resumed " + std::to_string(back) + " back");
        LFM2MoEForwardRunner runner(loadStreamed(m.pack, slots), context(), 32);
        BufferPtr out = prefilled(runner);
        std::vector<std::vector<uint16_t>> before;
        for (int64_t layer : {0, 2, 4}) before.push_back(*runner.debugCacheRow(layer, std::nullopt));
        int64_t seen = 0, done = 0;
        EXPECT_THROW(runner.prefillChunked(tail, 4, PrefillOutputMode::logits, {}, *out,
                                           [&](int64_t d) {
                                             done = d;
                                             if (seen++ == stopAt) throw Stopped{};
                                           }),
                     Stopped);
        const int64_t held = runner.continuationPosition();
        EXPECT_GE(held, 4);
        EXPECT_LE(held, 4 + done);
        EXPECT_EQ(runner.fedTokens(), std::vector<int32_t>(tokens.begin(), tokens.begin() + held));
        if (held == 4) {
          std::vector<std::vector<uint16_t>> after;
          for (int64_t layer : {0, 2, 4}) after.push_back(*runner.debugCacheRow(layer, std::nullopt));
          EXPECT_TRUE(after == before) << "conv states moved on past the tokens held";
        }
        // A stop at the last report comes after the logits: only a rewind has tokens left to read.
        const int64_t from = held - (held == 20 ? std::max<int64_t>(back, 1) : back);
        runner.prepareForContinuation(from);
        const std::vector<int32_t> rest(tokens.begin() + from, tokens.end());
        runner.prefillChunked(rest, from, PrefillOutputMode::logits, {}, *out, {});
        EXPECT_EQ(runner.position(), 20);
        const std::vector<float> got = logitsOf(out, V);
        float worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_EQ(worst, 0.0f);
      }
    }
  }
}

TEST(LFM2MoERunner, SmallExpertCachesGiveTheLogitsOfAllResident) {
  ExactProducts exact;  // the prompt's logits against decoding, within storage rounding
  TinyLfm m = writeTinyLfm(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> tokens = promptTokens(9, V);
  LFM2MoEForwardRunner all(loadStreamed(m.pack, 8), context(), 32);
  LFM2MoEForwardRunner small(loadStreamed(m.pack, 3), context(), 32);
  small.setPrefetchWidth(2);
  BufferPtr a = Buffer::allocate(size_t(V) * 2), b = Buffer::allocate(size_t(V) * 2);
  for (size_t p = 0; p < tokens.size(); ++p) {
    all.produce(tokens[p], int64_t(p), *a);
    small.produce(tokens[p], int64_t(p), *b);
    EXPECT_EQ(logitsOf(a, V), logitsOf(b, V)) << "position " << p;
  }
  small.reset();
  small.prefillChunked(tokens, 0, PrefillOutputMode::logits, {}, *b, {});
  expectClose(logitsOf(b, V), logitsOf(a, V), 0.03f);
}

// Streaming changes nothing but speed: a prompt long enough that the prefill tiles cut experts'
// token runs differently at each slot count, then a few decode steps, give the same bits; so
// does the prompt without the next layer's early reads (which fill empty slots while a layer
// computes, and take none that holds an expert: once the prompt has filled 6 of 8 slots the
// decode steps guess nothing), and so do experts held in their slots as the pack stores them
// rather than in row blocks (converted as they are read, where this CPU's kernels read them and
// every expert has a slot).
TEST(LFM2MoERunner, LogitsDoNotDependOnTheSlotCount) {
  TinyLfm m = writeTinyLfm(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> prompt = promptTokens(60, V);
  const bool blocksRead = rowBlocksRead(m);
  struct Case {
    int64_t slots;
    bool early, rowBlocks;
  };
  std::vector<std::vector<float>> first;
  for (const Case& c : {Case{8, true, true}, Case{3, true, true}, Case{5, true, true}, Case{6, true, true},
                        Case{8, false, true}, Case{8, true, false}, Case{3, true, false}}) {
    const auto [slots, early, rowBlocks] = c;
    SCOPED_TRACE("slots " + std::to_string(slots) + (early ? "" : ", no early reads") + (rowBlocks ? "" : ", stored experts"));
    Model model = loadStreamed(m.pack, slots, rowBlocks);
    EXPECT_EQ(model.expertsInRowBlocks(), rowBlocks && blocksRead && slots >= m.pack.arch.numExperts);
    LFM2MoEForwardRunner runner(model, context(), 72);
    runner.prefetchesNextLayer = early;
    runner.setPrefillChunkTokens(64);
    runner.setPrefetchWidth(2);
    const std::vector<std::vector<float>> seen = promptThenDecodeLogits(runner, prompt, 4, 7, V);
    if (slots == 6) {
      EXPECT_EQ(runner.prefetchStats().read, 0u);  // no guess took a slot holding an expert
    }
    if (first.empty()) first = seen;
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], first[i]) << "step " << i;
  }
}

// Where the cache cannot hold every expert a prompt goes layer by layer over spans, each routed
// expert its tokens route to read once a span whatever the chunk (chunk by chunk, each chunk read
// them again), with the logits of a cache that holds them all; with memory for a third of the
// prompt's rows and no file for the rest it goes in three spans, and so it does where that memory
// leaves no room for the whole margin (the span sizing gave up there and took spans of one chunk);
// with most of the rows in a file, in one span (in three before, every expert read three times).
TEST(LFM2MoERunner, APromptReadsEachRoutedExpertOnceASpan) {
  // The wider model's rows are wide enough beside its routes for a file to save two spans.
  const std::string root = scratchDir();
  const TinyLfm models[] = {writeTinyLfm(root + "/narrow"), writeTinyLfm(root + "/wide", 256)};
  const ArchConfig& a = models[0].pack.arch;
  const int64_t V = a.vocabSize, E = a.numExperts, routed = a.numLayers - a.numDenseLayers;
  const std::vector<int32_t> prompt = promptTokens(60, V);
  std::vector<std::vector<std::vector<float>>> expected;
  for (const TinyLfm& m : models) {
    LFM2MoEForwardRunner all(loadStreamed(m.pack, E), context(), 72);
    all.setPrefillChunkTokens(64);
    expected.push_back(promptThenDecodeLogits(all, prompt, 3, 7, V));
  }
  struct Case {
    const char* name;
    int64_t slots, chunk, spanTokens;  // spanTokens: the memory holds that many of the span's rows (0: no limit)
                                       // (or of what stays in memory where a file holds the rest, and its window)
    int64_t spans;
    bool halfMargin = false;  // beside half the margin and the least scratch kept
    bool spills = false;      // the rows the memory cannot hold go to a file, in the wider model (one span; 3 before)
  };
  for (const Case& c : {Case{"3 slots, chunks of 16", 3, 16, 0, 1}, Case{"6 slots, chunks of 16", 6, 16, 0, 1},
                        Case{"memory for 20 rows", 3, 16, 20, 3}, Case{"memory for 20 rows, half the margin", 3, 16, 20, 3, true},
                        Case{"the prompt's rows in memory but for those a file holds", 3, 16, 60, 1, false, true},
                        Case{"the same beside half the margin", 3, 16, 60, 1, true, true}}) {
    SCOPED_TRACE(c.name);
    Model model = loadStreamed(models[c.spills].pack, c.slots);
    LFM2MoEForwardRunner runner(model, context(), 72);
    runner.prefetchesNextLayer = false;
    runner.spillsPromptRows = c.spills;
    runner.promptSpillWindowRows = 4;
    runner.setPrefillChunkTokens(c.chunk);
    if (c.spanTokens > 0) {
      // headroom - headroom/32 = what the slots still take + a chunk + the scratch kept + 64 MiB +
      // the prompt's context + the span's rows; or headroom - headroom/64 = ... + the least scratch
      // kept + 32 MiB + ...
      const uint64_t margin = c.halfMargin ? 32 : 64, share = 2048 / margin,
                     need = model.unfilledExpertSlotBytes() + runner.promptChunkBytes(c.chunk) +
                            (c.halfMargin ? LFM2MoEForwardRunner::promptScratchKeptLeast : LFM2MoEForwardRunner::promptScratchKept) +
                            (margin << 20) + runner.promptContextBytes(int64_t(prompt.size())) +
                            (c.spills ? runner.promptSpillWindow() : 0) + uint64_t(c.spanTokens) * runner.spanBytesPerToken(c.spills);
      // Rows all in memory would take three spans or more there.
      if (c.spills) ASSERT_LT(runner.promptSpillWindow() + 60 * runner.spanBytesPerToken(true), 20 * runner.spanBytesPerToken());
      const uint64_t headroom = need * share / (share - 1) + share;
      runner.memoryHeadroom = [headroom] { return std::optional<uint64_t>(headroom); };
    }
    EXPECT_EQ(promptThenDecodeLogits(runner, prompt, 3, 7, V), expected[c.spills]);
    EXPECT_EQ(runner.lastPromptSpanTokens(), 60 / c.spans);
    EXPECT_EQ(runner.lastPromptSpilled(), c.spills);
    EXPECT_LE(runner.promptExpertReads(), uint64_t(c.spans * routed * E));
  }
}

// A prompt whose context rows and least buffers the memory left cannot hold is refused with what
// it lacks before it takes anything (the span sizing gave up and ran it in spans of one chunk,
// into an OOM kill); with the memory there the same runner then reads it with the logits of a
// cache that holds every expert.
TEST(LFM2MoERunner, APromptTheMemoryCannotHoldIsRefusedBeforeItRuns) {
  TinyLfm m = writeTinyLfm(scratchDir());
  const ArchConfig& a = m.pack.arch;
  const int64_t V = a.vocabSize;
  const std::vector<int32_t> prompt = promptTokens(60, V);
  LFM2MoEForwardRunner all(loadStreamed(m.pack, a.numExperts), context(), 72);
  const auto expected = promptThenDecodeLogits(all, prompt, 3, 7, V);
  Model model = loadStreamed(m.pack, 3);
  LFM2MoEForwardRunner runner(model, context(), 72);
  runner.prefetchesNextLayer = false;
  const uint64_t headroom = model.unfilledExpertSlotBytes() + runner.promptContextBytes(int64_t(prompt.size()));
  runner.memoryHeadroom = [headroom] { return std::optional<uint64_t>(headroom); };
  BufferPtr logits = Buffer::allocate(size_t(V) * 2);
  try {
    runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
    ADD_FAILURE() << "the prompt ran";
  } catch (const GeneratorError& e) {
    EXPECT_EQ(e.kind(), GeneratorError::Kind::promptOutgrowsMemory);
    EXPECT_EQ(std::string(e.what()).rfind("This prompt needs about ", 0), 0u) << e.what();
  }
  EXPECT_EQ(runner.position(), 0);
  EXPECT_EQ(runner.promptExpertReads(), 0u);
  runner.memoryHeadroom = {};
  EXPECT_EQ(promptThenDecodeLogits(runner, prompt, 3, 7, V), expected);
}

// With a slot for every expert the runner reads them all into their slots on a thread of its own
// from when it is made, in place of the first prompt's reads (a cold prompt waited for each
// layer's reads in turn); the prompt and the steps after it give the bits of a runner that does
// not, whether the prompt comes after those reads or races them. A cache that holds fewer is left
// to the prompt, which reads it span by span.
TEST(LFM2MoERunner, ACacheOfEveryExpertFillsFromWhenTheRunnerIsMade) {
  TinyLfm m = writeTinyLfm(scratchDir());
  const ArchConfig& a = m.pack.arch;
  const int64_t V = a.vocabSize, E = a.numExperts, routed = a.numLayers - a.numDenseLayers;
  const std::vector<int32_t> prompt = promptTokens(60, V);
  LFM2MoEForwardRunner plain(loadStreamed(m.pack, E), context(), 72, false);
  const auto expected = promptThenDecodeLogits(plain, prompt, 3, 7, V);
  EXPECT_GT(plain.promptExpertReads(), 0u);
  EXPECT_EQ(plain.backgroundExpertReads(), 0u);
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "the prompt after the reads" : "the prompt at once");
    Model model = loadStreamed(m.pack, E);
    LFM2MoEForwardRunner runner(model, context(), 72);
    if (waits) {
      runner.awaitBackgroundExpertReads();
      EXPECT_EQ(model.unfilledExpertSlotBytes(), 0u);
      EXPECT_EQ(runner.backgroundExpertReads(), uint64_t(routed * E));
    }
    EXPECT_EQ(promptThenDecodeLogits(runner, prompt, 3, 7, V), expected);
    if (waits) EXPECT_EQ(runner.promptExpertReads(), 0u);
  }
  Model fewer = loadStreamed(m.pack, E - 2);
  LFM2MoEForwardRunner runner(fewer, context(), 72);
  runner.awaitBackgroundExpertReads();
  EXPECT_EQ(runner.backgroundExpertReads(), 0u);
  EXPECT_EQ(fewer.unfilledExpertSlotBytes(), uint64_t(routed * (E - 2)) * fewer.expertSlotBytes());
  // So is a cache whose load withheld slots for the prompt's buffers (the prompt goes in spans,
  // which would give back slots the fill read into).
  Model withheld = loadStreamed(m.pack, E);
  ASSERT_GT(withheld.withholdExpertSlots(withheld.expertSlotBytes(), a.topKExperts), 0u);
  LFM2MoEForwardRunner spans(withheld, context(), 72);
  spans.awaitBackgroundExpertReads();
  EXPECT_EQ(spans.backgroundExpertReads(), 0u);
  EXPECT_EQ(promptThenDecodeLogits(spans, prompt, 3, 7, V), expected);
}

// The last layer's feed-forward block feeds only the head, which reads the prompt's last row: with
// a slot for every expert, a prompt, in one chunk or several, reads that layer's experts for that
// row alone (at most top-k of them), where every earlier routed layer reads all that its tokens
// route to (the cache's fill from when the runner is made, which reads them all, off).
TEST(LFM2MoERunner, APromptReadsTheLastLayersExpertsForItsLastRowAlone) {
  TinyLfm m = writeTinyLfm(scratchDir());
  const ArchConfig& a = m.pack.arch;
  const std::vector<int32_t> prompt = promptTokens(60, a.vocabSize);
  for (int64_t chunk : {int64_t(64), int64_t(16)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Model model = loadStreamed(m.pack, a.numExperts);
    LFM2MoEForwardRunner runner(model, context(), 72, false);
    runner.prefetchesNextLayer = false;
    runner.setPrefillChunkTokens(chunk);
    BufferPtr logits = Buffer::allocate(size_t(a.vocabSize) * 2);
    runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
    const int64_t routed = a.numLayers - a.numDenseLayers;
    for (int64_t x = 0; x + 1 < routed; ++x)
      EXPECT_EQ(model.routedExpertStreamer(x)->residentExperts().size(), size_t(a.numExperts)) << "routed layer " << x;
    EXPECT_LE(model.routedExpertStreamer(routed - 1)->residentExperts().size(), size_t(a.topKExperts));
  }
}

// A prompt's buffers serve its chunks one after another and go with the prompt (they stayed for
// the next prompt where the memory allowed): what an earlier, longer prompt left in them changes
// nothing, in one chunk or in several.
TEST(LFM2MoERunner, AnEarlierPromptLeavesNothingInTheNext) {
  TinyLfm m = writeTinyLfm(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> first = promptTokens(60, V), second(first.rbegin() + 20, first.rend());
  auto read = [&](LFM2MoEForwardRunner& runner) { return promptThenDecodeLogits(runner, second, 3, 5, V); };
  struct Case {
    int64_t before, chunk;  // the earlier prompt's chunk, this one's
  };
  for (const Case& c : {Case{64, 64}, Case{64, 16}, Case{16, 16}}) {
    SCOPED_TRACE("chunks " + std::to_string(c.before) + " then " + std::to_string(c.chunk));
    LFM2MoEForwardRunner fresh(loadStreamed(m.pack, 8), context(), 72), used(loadStreamed(m.pack, 8), context(), 72);
    fresh.setPrefillChunkTokens(c.chunk);
    used.setPrefillChunkTokens(c.before);
    BufferPtr logits = Buffer::allocate(size_t(V) * 2);
    used.prefillChunked(first, 0, PrefillOutputMode::logits, {}, *logits, {});
    // The chunks' buffers go with the prompt: the decode steps after it run without them.
    EXPECT_EQ(used.promptBufferBytes(), 0u);
    used.reset();
    used.setPrefillChunkTokens(c.chunk);
    EXPECT_EQ(read(used), read(fresh));
  }
}

// A prompt's chunk is sized from the memory the process may still take (and no more than fits
// beside the expert slots the prompt will fill): with room for 20 tokens' buffers beside the margin
// the prompt goes in chunks of 20, the bits of a runner set to chunks of
// 20, and close to one whole chunk (the products of an expert's few rows and of many take
// different kernels, so the chunk's length moves the last bits).
TEST(LFM2MoERunner, ASmallMemoryBudgetPrefillsInSmallerChunks) {
  ExactProducts exact;
  TinyLfm m = writeTinyLfm(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> prompt = promptTokens(60, V);
  struct Case {
    const char* name;
    bool tight;
    int64_t cap, chunk;
  };
  std::map<std::string, std::vector<std::vector<float>>> seen;
  for (const Case& c : {Case{"unlimited", false, 2048, 2048}, Case{"tight", true, 2048, 20},
                        Case{"set to 20", false, 20, 20}}) {
    SCOPED_TRACE(c.name);
    Model model = loadStreamed(m.pack, 8);
    // The slots the prompt will fill count as taken (here all of them: nothing is read yet).
    const uint64_t unfilled = model.unfilledExpertSlotBytes();
    EXPECT_EQ(unfilled, uint64_t(3 * 8) * model.routedExpertStreamer(0)->slotAllocationSize());
    LFM2MoEForwardRunner runner(model, context(), 72);
    runner.setPrefillChunkTokens(c.cap);
    const PrefillChunkRequest r = runner.prefillChunkRequest();
    EXPECT_GT(r.bytesPerToken, 0u);
    // headroom × 15/16 = fixed + 128 MiB + 20.5 tokens' bytes (beside the few slots to fill, the
    // expert cache's narrower margin leaves more)
    const uint64_t headroom = ((r.fixedBytes + (uint64_t(128) << 20)) * 2 + 41 * r.bytesPerToken) * 8 / 15 + 1;
    runner.memoryHeadroom = [&]() -> std::optional<uint64_t> {
      if (c.tight) return headroom;
      return std::nullopt;
    };
    BufferPtr logits = Buffer::allocate(size_t(V) * 2);
    runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
    EXPECT_EQ(runner.lastPrefillChunkTokens(), c.chunk);
    auto& steps = seen[c.name];
    steps.push_back(logitsOf(logits, V));
    for (int64_t p = 60; p < 63; ++p) {
      runner.produce(int32_t(p * 7 % V), p, *logits);
      steps.push_back(logitsOf(logits, V));
    }
  }
  for (size_t i = 0; i < seen["tight"].size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(seen["tight"][i], seen["set to 20"][i]);
    expectClose(seen["tight"][i], seen["unlimited"][i], 0.03f);
  }
}

// The expert cache gives slots back while the memory it may take is short and takes them again
// once it is there (after a prompt, and between decode steps every 16 positions), never below
// what a layer's routing and prompt tiles need; the decode step's copies of its matrices in row
// blocks are made only while every slot is there with room beside them, and go with the room.
// The logits stay those of a cache that kept every slot.
TEST(LFM2MoERunner, TheExpertCacheGivesSlotsBackAndTakesThemAgain) {
  TinyLfm m = writeTinyLfm(scratchDir());
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> prompt = promptTokens(40, V);
  const bool blocksRead = rowBlocksRead(m);
  auto run = [&](LFM2MoEForwardRunner& runner, const std::function<void(int64_t)>& before) {
    BufferPtr logits = Buffer::allocate(size_t(V) * 2);
    before(40);
    runner.prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
    std::vector<std::vector<float>> seen{logitsOf(logits, V)};
    for (int64_t p = 40; p < 66; ++p) {
      before(p);
      runner.produce(int32_t(p * 5 % V), p, *logits);
      seen.push_back(logitsOf(logits, V));
    }
    return seen;
  };
  Model kept = loadStreamed(m.pack, 8);
  LFM2MoEForwardRunner whole(kept, context(), 72);
  whole.expertCacheRoom = [] { return std::optional<uint64_t>(); };
  const auto expected = run(whole, [&](int64_t p) {
    if (p == 41) EXPECT_EQ(whole.decodeRowBlockBytes() > 0, blocksRead);
  });
  EXPECT_EQ(kept.withheldExpertSlotBytes(), 0u);

  Model model = loadStreamed(m.pack, 8);
  LFM2MoEForwardRunner runner(model, context(), 72);
  std::optional<uint64_t> room = 0;
  runner.expertCacheRoom = [&] { return room; };
  const auto seen = run(runner, [&](int64_t p) {
    if (p == 41) {
      // The prompt ended with no room: slots were given back, down to what a layer needs.
      EXPECT_GT(model.withheldExpertSlotBytes(), 0u);
      for (int64_t x = 0; x < 3; ++x) EXPECT_EQ(model.routedExpertStreamer(x)->usableSlotCount(), 4) << x;
      EXPECT_EQ(runner.decodeRowBlockBytes(), 0u);
    }
    if (p == 47) {
      EXPECT_GT(model.withheldExpertSlotBytes(), 0u);
      EXPECT_EQ(runner.decodeRowBlockBytes(), 0u);
      room = uint64_t(1) << 30;  // position 48 finds the memory there again
    }
    if (p == 49) {
      EXPECT_EQ(model.withheldExpertSlotBytes(), 0u);
      EXPECT_EQ(runner.decodeRowBlockBytes(), whole.decodeRowBlockBytes());
      room = 0;  // and position 64 finds it gone
    }
    if (p == 65) {
      EXPECT_GT(model.withheldExpertSlotBytes(), 0u);
      EXPECT_EQ(runner.decodeRowBlockBytes(), 0u);
    }
  });
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << "step " << i;
}

// The decode step's matrices whose row blocks take exactly their stored bytes are converted over
// them at load: with room for every expert but none for copies, the prompt and decode products
// read them in row blocks, and products of float input read the arrays unpacked again; the logits
// are the stored layout's. A matrix of other shapes keeps its stored arrays.
TEST(LFM2MoERunner, DecodeMatricesAreConvertedToRowBlocksInPlace) {
  TinyLfm m = writeTinyLfm(scratchDir(), 256);
  const int64_t V = m.pack.arch.vocabSize;
  const std::vector<int32_t> prompt = promptTokens(20, V);
  const bool blocksRead = rowBlocksRead(m);
  Model stored = loadStreamed(m.pack, 8, false), converted = loadStreamed(m.pack, 8, true);
  EXPECT_EQ(stored.residentRowBlockBytes(), 0u);
  EXPECT_EQ(converted.residentRowBlockBytes() > 0, blocksRead);
  // The conv layer's input projection (768 x 256) in blocks, its bytes those of the stored arrays
  // packed; the attention output (256 x 64) as stored.
  const TensorView in = converted.resident("model.layers.0.conv.in_proj.weight"),
                   inStored = stored.resident("model.layers.0.conv.in_proj.weight");
  EXPECT_EQ(in.rowBlocks, blocksRead);
  EXPECT_FALSE(inStored.rowBlocks);
  const uint64_t bytes = in.length + in.scaleLength + in.biasLength;
  std::vector<uint8_t> expected(inStored.data(), inStored.data() + bytes);
  if (blocksRead) {
    const auto* base = static_cast<const uint8_t*>(inStored.buffer->contents());
    tensor::qk::packRowBlocks(kern::affineMatrix(base + inStored.offset, base + inStored.scaleOffset,
                                                 base + inStored.biasOffset, 768, 256, 4),
                              expected.data(), 0, 768 / 4);
  }
  EXPECT_TRUE(std::equal(in.data(), in.data() + bytes, expected.data()));
  const TensorView out = converted.resident("model.layers.1.self_attn.out_proj.weight"),
                   outStored = stored.resident("model.layers.1.self_attn.out_proj.weight");
  EXPECT_FALSE(out.rowBlocks);
  EXPECT_TRUE(std::equal(out.data(), out.data() + out.length, outStored.data()));

  auto run = [&](Model& model) {
    LFM2MoEForwardRunner runner(model, context(), 40);
    runner.expertCacheRoom = [] { return std::optional<uint64_t>(uint64_t(32) << 20); };
    const std::vector<std::vector<float>> seen = promptThenDecodeLogits(runner, prompt, 6, 5, V);
    EXPECT_EQ(runner.decodeRowBlockBytes(), 0u);  // no copies
    EXPECT_EQ(model.withheldExpertSlotBytes(), 0u);
    return seen;
  };
  for (const bool rounded : {true, false}) {
    SCOPED_TRACE(rounded ? "rounded input" : "float input");
    std::optional<ExactProducts> exact;
    if (!rounded) exact.emplace();
    const auto want = run(stored), got = run(converted);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "step " << i;
  }
}

TEST(LFM2MoERunner, RefusesWhatItCannotRun) {
  const std::string dir = scratchDir();
  TinyLfm m = writeTinyLfm(dir + "/lfm");
  const int64_t V = m.pack.arch.vocabSize;
  EXPECT_EQ(errorText([&] { LFM2MoEForwardRunner(loadStreamed(m.pack, 8), context(), 0); }),
            "maxContext 0 exceeds the model's maximum position 4096");
  EXPECT_EQ(errorText([&] { LFM2MoEForwardRunner(loadStreamed(m.pack, 8), context(), 4097); }),
            "maxContext 4097 exceeds the model's maximum position 4096");
  TinyFlint flint = writeTinyFlint(dir + "/flint");
  EXPECT_EQ(errorText([&] { LFM2MoEForwardRunner(loadStreamed(flint.pack, 8), context(), 16); }),
            "resident index is corrupt: LFM2MoEForwardRunner needs an lfm2moe model");

  LFM2MoEForwardRunner runner(loadStreamed(m.pack, 8), context(), 3);
  BufferPtr logits = Buffer::allocate(size_t(V) * 2);
  EXPECT_EQ(errorText([&] { runner.produce(1, 1, *logits); }), "LFM2 decode expected position 0, got 1");
  EXPECT_EQ(errorText([&] { runner.produce(int32_t(V), 0, *logits); }),
            "resident index is corrupt: token 48 outside the vocabulary");
  EXPECT_EQ(errorText([&] { runner.produce(-1, 0, *logits); }),
            "resident index is corrupt: token -1 outside the vocabulary");
  EXPECT_EQ(runner.position(), 0);
  const std::vector<int32_t> none, four = {1, 2, 3, 4}, two = {1, 2};
  EXPECT_EQ(errorText([&] { runner.prefillChunked(none, 0, PrefillOutputMode::logits, {}, *logits, {}); }),
            "LFM2 prefill expected position 0, got 0");
  EXPECT_EQ(errorText([&] { runner.prefillChunked(four, 0, PrefillOutputMode::logits, {}, *logits, {}); }),
            "context overflow: prompt 0 + maxNew 4 exceeds maxContext 3");
  runner.prefillChunked(two, 0, PrefillOutputMode::logits, {}, *logits, {});
  runner.produce(int32_t(V - 1), 2, *logits);
  EXPECT_EQ(errorText([&] { runner.produce(1, 3, *logits); }),
            "context overflow: prompt 3 + maxNew 1 exceeds maxContext 3");
  EXPECT_EQ(runner.fedTokens().size(), 3u);
  runner.setPrefillChunkTokens(0);
  EXPECT_EQ(runner.prefillChunkTokens(), 1);
  runner.setPrefillChunkTokens(5000);
  EXPECT_EQ(runner.prefillChunkTokens(), 2048);
}

// In float products: the reference's first choice after this prompt leads its second by 0.13, which
// the rounding of the prompt products' input moves this tiny random model by.
TEST(LFM2MoERunner, CompletionLoopFollowsTheReferenceGreedily) {
  ExactProducts exact;
  TinyLfm m = writeTinyLfm(scratchDir());
  const ArchConfig& a = m.pack.arch;
  TinyVocab vocab = gemmaVocab();
  for (int i = 0; int64_t(vocab.specials.size() + vocab.pieces.size()) < a.vocabSize; ++i)
    vocab.pieces.push_back("w" + std::to_string(i));
  SkTokenizer tok{vocab.library()};
  const std::vector<int32_t> prompt = {2, 20, 33, 40, 41, 17, 25, 30, 44, 21, 12};
  const int64_t maxNew = 6;
  std::vector<int32_t> expected;
  {
    LfmReference ref(m);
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
  ASSERT_NE(dynamic_cast<LFM2MoEForwardRunner*>(chosen.runner.get()), nullptr);
  RawCompletionScratch scratch(a.vocabSize, 0.0f);
  RawDecodeResult r = runRawCompletion(*chosen.runner, tok, prompt, nullptr, greedy, scratch,
                                       {PrefillRuntimeConfig::Mode::chunked, 4}, RawCompletionStart::reset(), {}, {});
  std::vector<int32_t> generated(r.kvBackedTokenIDs.begin() + int64_t(prompt.size()), r.kvBackedTokenIDs.end());
  generated.insert(generated.end(), r.uncommittedBoundaryTokenIDs.begin(), r.uncommittedBoundaryTokenIDs.end());
  EXPECT_EQ(generated, expected);
}

} // namespace
} // namespace skerrow::testing
