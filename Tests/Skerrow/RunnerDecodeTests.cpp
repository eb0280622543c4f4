// The forward runner's decode step on tiny Gemma- and Qwen-shaped models, against the plain
// reference forward passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "RunnerModelFixture.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Inference/RealForwardRunner.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"

namespace skerrow::testing {
namespace {

using namespace skerrow::test;


TEST(RunnerDecode, LogitsMatchTheReferenceForwardPass) {
  ExactProducts exact;
  // Sixteen experts over eight slots: layers mix cached and read experts, so phase 1 splits.
  TinyModel m = writeTinyModel(scratchDir(), 16);
  RealForwardRunner runner(loadTiny(m, 8), context(), 32, logitsConfig());
  Reference ref(m);
  BufferPtr logits = Buffer::allocate(size_t(m.pack.arch.vocabSize) * 2);
  for (size_t p = 0; p < kTokens.size(); ++p) {
    runner.produce(kTokens[p], int64_t(p), logits);
    auto expected = ref.step(kTokens[p], int64_t(p));
    SCOPED_TRACE("position " + std::to_string(p));
    expectClose(readHalf(logits, size_t(m.pack.arch.vocabSize)), expected, 0.05f);
  }
  EXPECT_EQ(runner.kv().position(), int64_t(kTokens.size()));

  // Continuation keeps the cache; only the cache position is accepted.
  runner.prepareForContinuation(int64_t(kTokens.size()));
  EXPECT_EQ(runner.continuationPosition(), int64_t(kTokens.size()));
  for (int64_t wrong : {int64_t(0), int64_t(kTokens.size()) + 1}) {
    try {
      runner.prepareForContinuation(wrong);
      ADD_FAILURE() << "no error";
    } catch (const PrefillError& e) {
      EXPECT_EQ(e.kind(), PrefillError::Kind::prefillCursorMismatch);
      EXPECT_EQ(std::string(e.what()), "continuation expected KV position " + std::to_string(wrong) + ", current " +
                                           std::to_string(kTokens.size()));
    }
  }
  runner.produce(9, int64_t(kTokens.size()), logits);
  expectClose(readHalf(logits, size_t(m.pack.arch.vocabSize)), ref.step(9, int64_t(kTokens.size())), 0.05f);

  // Without delta-net layers it also goes back to an earlier position and runs on from there.
  runner.prepareForContinuation(3);
  EXPECT_EQ(runner.continuationPosition(), 3);
  Reference back(m);
  for (int64_t p = 0; p < 3; ++p) back.step(kTokens[size_t(p)], p);
  runner.produce(9, 3, logits);
  expectClose(readHalf(logits, size_t(m.pack.arch.vocabSize)), back.step(9, 3), 0.05f);
}

TEST(RunnerDecode, GoesBackOnlyAsFarAsItsSlidingRingsKeep) {
  // The ring keeps the window (3) and 280 rows; one row stays in reserve.
  TinyModel m = writeTinyModel(scratchDir(), 8);
  RealForwardRunner runner(loadTiny(m, 8), context(), 400, logitsConfig());
  BufferPtr logits = Buffer::allocate(size_t(m.pack.arch.vocabSize) * 2);
  for (size_t p = 0; p < kTokens.size(); ++p) runner.produce(kTokens[p], int64_t(p), logits);
  EXPECT_EQ(runner.maxRewindDistance(), 279);
  runner.prepareForContinuation(2);
  // Measured from the furthest position written, which now lies five positions ahead.
  EXPECT_EQ(runner.maxRewindDistance(), 274);
  runner.reset();
  EXPECT_EQ(runner.maxRewindDistance(), 279);
}

TEST(RunnerDecode, SmallSlotCacheGivesTheSameLogitsAsAllExpertsResident) {
  TinyModel m = writeTinyModel(scratchDir(), 16);
  RealForwardRunner small(loadTiny(m, 8), context(), 32, logitsConfig());
  RealForwardRunner resident(loadTiny(m, 16), context(), 32, logitsConfig());
  const size_t V = size_t(m.pack.arch.vocabSize);
  BufferPtr a = Buffer::allocate(V * 2), b = Buffer::allocate(V * 2);
  for (size_t p = 0; p < kTokens.size(); ++p) {
    small.produce(kTokens[p], int64_t(p), a);
    resident.produce(kTokens[p], int64_t(p), b);
    ASSERT_EQ(std::memcmp(a->contents(), b->contents(), V * 2), 0) << "position " << p;
  }
  // After a reset the same prompt gives the same logits again.
  small.reset();
  BufferPtr again = Buffer::allocate(V * 2);
  small.produce(kTokens[0], 0, again);
  RealForwardRunner fresh(loadTiny(m, 8), context(), 32, logitsConfig());
  fresh.produce(kTokens[0], 0, b);
  EXPECT_EQ(std::memcmp(again->contents(), b->contents(), V * 2), 0);
}

TEST(RunnerDecode, EarlyExpertReadsChangeNothingButTheReads) {
  TinyModel m = writeTinyModel(scratchDir(), 16);
  RealForwardRunner plain(loadTiny(m, 8), context(), 32, logitsConfig());
  RealForwardRunner early(loadTiny(m, 8), context(), 32, logitsConfig(RuntimeEarlyExpertRead::router),
                          {{"SKERROW_EARLY_EXPERT_READS", "4"}});
  EXPECT_FALSE(plain.earlyExpertReadStats());
  const size_t V = size_t(m.pack.arch.vocabSize);
  BufferPtr a = Buffer::allocate(V * 2), b = Buffer::allocate(V * 2);
  for (size_t p = 0; p < kTokens.size(); ++p) {
    plain.produce(kTokens[p], int64_t(p), a);
    early.produce(kTokens[p], int64_t(p), b);
    ASSERT_EQ(std::memcmp(a->contents(), b->contents(), V * 2), 0) << "position " << p;
  }
  auto stats = early.earlyExpertReadStats();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->reads, 0u);
  EXPECT_GT(stats->used, 0u);
}

TEST(RunnerDecode, GreedyHeadPicksTheLargestLogit) {
  TinyModel m = writeTinyModel(scratchDir(), 8);
  RealForwardRunner withLogits(loadTiny(m, 8), context(), 32, logitsConfig());
  RealForwardRunner greedy(loadTiny(m, 8), context(), 32, RuntimeConfiguration{});
  ASSERT_TRUE(greedy.usesFusedGreedyHead());
  const size_t V = size_t(m.pack.arch.vocabSize);
  BufferPtr logits = Buffer::allocate(V * 2);
  for (size_t p = 0; p < 3; ++p) {
    withLogits.produce(kTokens[p], int64_t(p), logits);
    auto values = readHalf(logits, V);
    uint32_t token = greedy.produceGreedy(kTokens[p], int64_t(p));
    EXPECT_NEAR(values[token], *std::max_element(values.begin(), values.end()), 0.02f) << p;
  }
  // The diagnostic counters say which head ran; the layer buffers are timed on both paths.
  EXPECT_GT(withLogits.totalHeadNanos(), 0u);
  EXPECT_EQ(withLogits.totalHeadFusedNanos(), 0u);
  EXPECT_GT(greedy.totalHeadFusedNanos(), 0u);
  EXPECT_EQ(greedy.totalHeadNanos(), 0u);
  EXPECT_GT(withLogits.totalCb1Nanos(), 0u);
  EXPECT_GT(greedy.totalCb1Nanos(), 0u);
}

TEST(RunnerDecode, QwenShapeMatchesTheReferenceForwardPass) {
  ExactProducts exact;
  TinyQwen m = writeTinyQwen(scratchDir());
  RealForwardRunner runner(loadTiny(m, 8), context(), 128, logitsConfig());
  QwenReference ref(m);
  const size_t V = size_t(m.pack.arch.vocabSize);
  BufferPtr logits = Buffer::allocate(V * 2);
  // 100 positions: from 17 on the full-attention layer splits its keys into 16 ranges; at 100
  // each range holds 7 positions and the last one 5.
  for (int64_t p = 0; p < 100; ++p) {
    const int32_t token = p < int64_t(kTokens.size()) ? kTokens[size_t(p)] : int32_t((p * 13 + 7) % int64_t(V));
    runner.produce(token, p, logits);
    auto expected = ref.step(token, p);
    SCOPED_TRACE("position " + std::to_string(p));
    expectClose(readHalf(logits, V), expected, 0.05f);
  }
  // The delta-net state cannot go back: only the current position is accepted.
  EXPECT_EQ(runner.maxRewindDistance(), 0);
  EXPECT_THROW(runner.prepareForContinuation(3), PrefillError);
  EXPECT_EQ(runner.continuationPosition(), 100);
  // A reset clears the delta-net state and the cache: the first token decodes as it did at first.
  runner.reset();
  QwenReference fresh(m);
  runner.produce(kTokens[0], 0, logits);
  expectClose(readHalf(logits, V), fresh.step(kTokens[0], 0), 0.05f);
}

// A decode step that fails after a delta-net layer ran has moved that layer's recurrent state
// and convolution tail on by the token; running the same position again would move them twice
// and every later token would be computed from a wrong state. Such a runner refuses to go on
// until it is reset; then it decodes as a fresh one. A model without delta-net layers only
// rewrites key and value rows and may simply try again.
TEST(RunnerDecode, AStepThatFailedAfterTheDeltaNetStateMovedRefusesToRunAgainUntilReset) {
  ExactProducts exact;
  TinyQwen m = writeTinyQwen(scratchDir());
  auto load = [&] {
    return Model::load(m.pack.dir, Device::systemDefault(), m.pack.arch, ExpertStreamingMode::pread(8),
                       ExpertCachePolicy::lru, ModelIntegrityPolicy::sizeCheckTrustedReceipt);
  };
  const size_t V = size_t(m.pack.arch.vocabSize);
  BufferPtr logits = Buffer::allocate(V * 2), fresh = Buffer::allocate(V * 2);
  RealForwardRunner expected(load(), context(), 32, logitsConfig());
  expected.produce(kTokens[0], 0, fresh);

  RealForwardRunner runner(load(), context(), 32, logitsConfig());
  // Layer 1's expert file is short: its first use fails, after layer 0 (delta-net) has run.
  const std::string layer1 = m.pack.dir + "/packed_experts/layer_01.bin", whole = readFile(layer1);
  writeFile(layer1, whole.substr(0, whole.size() - 1));
  EXPECT_THROW(runner.produce(kTokens[0], 0, logits), ModelError);
  writeFile(layer1, whole);
  try {
    runner.produce(kTokens[0], 0, logits);
    ADD_FAILURE() << "no error";
  } catch (const PrefillError& e) {
    EXPECT_EQ(e.kind(), PrefillError::Kind::chunkedRunnerDirty);
    EXPECT_STREQ(e.what(), "produce rejected because a failed decode step at position 0 had moved the delta-net "
                           "state on; call reset() before reusing the runner");
  }
  EXPECT_THROW(runner.prefillChunked(std::vector<int32_t>{kTokens[0]}, 0, PrefillOutputMode::logits,
                                     {PrefillRuntimeConfig::Mode::chunked, 8}, *logits, {}),
               PrefillError);
  runner.reset();
  runner.produce(kTokens[0], 0, logits);
  expectClose(readHalf(logits, V), readHalf(fresh, V), 0.001f);
}

// Published checkpoints keep their routers at 8 bits, and the repacker copies them so and says
// so in the manifest: the router is read at the width the pack declares, in the decode step, the
// next layer's early scores and a prompt's block router alike. Read as 4-bit codes, an 8-bit
// router picks other experts and the logits are wrong.
template <class Tiny, class Ref>
void expectRouterReadAtItsWidth(const Tiny& m) {
  const size_t V = size_t(m.pack.arch.vocabSize);
  BufferPtr logits = Buffer::allocate(V * 2);
  ASSERT_EQ(loadTiny(m, 16).routerWeightBits(), 8);
  RealForwardRunner decoded(loadTiny(m, 8), context(), 32, logitsConfig(RuntimeEarlyExpertRead::router),
                            {{"SKERROW_EARLY_EXPERT_READS", "4"}});
  Ref ref(m);
  std::vector<float> last;
  for (size_t p = 0; p < kTokens.size(); ++p) {
    decoded.produce(kTokens[p], int64_t(p), logits);
    last = ref.step(kTokens[p], int64_t(p));
    SCOPED_TRACE("decode position " + std::to_string(p));
    expectClose(readHalf(logits, V), last, 0.05f);
  }
  for (int64_t chunk : {int64_t(128), int64_t(3)}) {
    SCOPED_TRACE("prompt in chunks of " + std::to_string(chunk));
    RealForwardRunner prompted(loadTiny(m, 16), context(), 32, logitsConfig());
    prompted.prefillChunked(kTokens, 0, PrefillOutputMode::logits, {PrefillRuntimeConfig::Mode::chunked, chunk},
                            *logits, {});
    expectClose(readHalf(logits, V), last, 0.05f);
  }
}

TEST(RunnerDecode, EightBitRoutersAreReadAtTheirDeclaredWidth) {
  ExactProducts exact;
  {
    SCOPED_TRACE("gemma4");
    expectRouterReadAtItsWidth<TinyModel, Reference>(writeTinyModel(scratchDir(), 16, {}, 8));
  }
  {
    SCOPED_TRACE("qwen36");
    expectRouterReadAtItsWidth<TinyQwen, QwenReference>(writeTinyQwen(scratchDir(), 16, 8));
  }
}

TEST(RunnerDecode, EmbeddingScaleIsTheSquareRootInBfloat16) {
  // The published Gemma 4 multiplies its embeddings by sqrt(hidden) cast to the weights' bfloat16.
  struct Case {
    int64_t hidden;
    bool scaled;
    float scale;
  } cases[] = {{2816, true, 53.0f}, {128, true, 11.3125f}, {64, true, 8.0f}, {2816, false, 1.0f}};
  for (const Case& c : cases) {
    ArchConfig a = runnerArch(8);
    a.hiddenSize = c.hidden;
    a.embeddingScaledBySqrtHidden = c.scaled;
    EXPECT_EQ(RealForwardRunner::embeddingScale(a), c.scale) << c.hidden;
  }
}

TEST(RunnerDecode, RefusesWhatItCannotRun) {
  TinyModel m = writeTinyModel(scratchDir(), 8);
  RealForwardRunner runner(loadTiny(m, 8), context(), 4, logitsConfig());
  BufferPtr logits = Buffer::allocate(size_t(m.pack.arch.vocabSize) * 2);
  // A prompt token the model has no row for (a pack whose tokenizer outgrows its vocabulary) is
  // refused like the other runners refuse it; the process goes on.
  try {
    runner.produce(1000, 0, logits);
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "resident index is corrupt: token 1000 outside the vocabulary");
  }
  struct Case {
    int64_t position;
    const char* text;
  } cases[] = {{3, "produce cursor 0 != position 3"}};
  for (const Case& c : cases) {
    try {
      runner.produce(1, c.position, logits);
      ADD_FAILURE() << "no error";
    } catch (const PrefillError& e) {
      EXPECT_EQ(e.kind(), PrefillError::Kind::prefillCursorMismatch);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  for (int64_t p = 0; p < 4; ++p) runner.produce(1, p, logits);
  try {
    runner.produce(1, 4, logits);
    ADD_FAILURE() << "no error";
  } catch (const PrefillError& e) {
    EXPECT_STREQ(e.what(), "produce position 4 exceeds maxContext 4");
  }
  EXPECT_EQ(runner.kv().position(), 4);
  EXPECT_THROW(RealForwardRunner(loadTiny(m, 8), context(), 1 << 20, logitsConfig()), ModelError);
  // A token's eight experts must all have a slot at once; with fewer slots the first step could
  // not place them, so such a cache is refused when the runner is made.
  try {
    RealForwardRunner small(loadTiny(m, 4), context(), 4, logitsConfig());
    ADD_FAILURE() << "no error";
  } catch (const ForwardRunnerError& e) {
    EXPECT_STREQ(e.what(), "the forward runner cannot run this model: the expert cache holds 4 experts per layer; a token's 8 experts need 8");
  }
  // Sliding-window layers with a window of 0 would see no key in a decoding step and every
  // earlier key in a prompt: such a pack is refused, not run to wrong logits.
  TinyModel windowless = writeTinyModel(scratchDir(), 8, [](TarnelManifestV1& man) { man.arch.slidingWindow = 0; });
  windowless.pack.arch.slidingWindow = 0;
  ASSERT_FALSE(windowless.pack.arch.layerIsFull(0) || windowless.pack.arch.layerIsLinear(0)) << "layer 0 slides";
  try {
    RealForwardRunner runner0(loadTiny(windowless, 8), context(), 4, logitsConfig());
    ADD_FAILURE() << "no error";
  } catch (const ForwardRunnerError& e) {
    EXPECT_STREQ(e.what(), "the forward runner cannot run this model: sliding-window layers need a window of at least one position");
  }
}

} // namespace
} // namespace skerrow::testing
