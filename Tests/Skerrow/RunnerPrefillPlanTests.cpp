// Prefill configuration, chunk planning, the commit check, diagnostics and the chunk scratch.
#include <gtest/gtest.h>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Prefill/PrefillChunkCommitState.h"
#include "Skerrow/Runtime/Prefill/PrefillChunkPlanner.h"
#include "Skerrow/Runtime/Prefill/PrefillChunkScratchBuffers.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Skerrow/Runtime/Prefill/PrefillExecutionDiagnostics.h"

namespace skerrow::testing {
namespace {

using Mode = PrefillRuntimeConfig::Mode;

// Pins the values that shape a chunked prefill, from its configuration to its memory. A chunk size
// goes through the planner, which cuts a text prompt into spans and a prompt with images into work
// items; the same size, once clamped, sets the scratch layout that the buffers are allocated from.
// The commit state stands apart as a gate: a runner left with uncommitted rows is refused until it
// is reset. Broken preconditions end the process and are checked with death tests, while a dirty
// runner and a failed allocation throw typed errors.
TEST(PrefillRuntimeConfig, PresetsAndCoercion) {
  EXPECT_EQ(PrefillRuntimeConfig::off(), (PrefillRuntimeConfig{Mode::off, 128}));
  EXPECT_TRUE(PrefillRuntimeConfig::defaultChunked().enabled());
  EXPECT_EQ(PrefillRuntimeConfig::production(64), (PrefillRuntimeConfig{Mode::chunked, 64}));
  EXPECT_DEATH(PrefillRuntimeConfig::production(100), "32, 64 or 128");
  // replacingChunkTokens raises 0 to 1 and does not apply the 32, 64 or 128 rule that production()
  // enforces.
  EXPECT_EQ(PrefillRuntimeConfig::off().replacingChunkTokens(0).chunkTokens, 1);
  EXPECT_EQ(PrefillRuntimeConfig::off().coercedForImagePrompt(), PrefillRuntimeConfig::defaultChunked());
  // An empty result means the configuration already runs chunked and is left as it is, so 32 is
  // not replaced by the default size.
  EXPECT_EQ(PrefillRuntimeConfig::production(32).coercedForImagePrompt(), std::nullopt);
}

TEST(PrefillChunkPlanner, TextSpans) {
  // The fields are token offset, count, first position and exclusive end offset. The start
  // position 10 shifts just the third field: the last span starts at position 256 + 10 = 266 but
  // ends at offset 256 + 44 = 300.
  EXPECT_EQ(PrefillChunkPlanner::spans(300, 10, 128),
            (std::vector<PrefillChunkSpan>{{0, 128, 10, 128}, {128, 128, 138, 256}, {256, 44, 266, 300}}));
  // A chunk size of 0 is treated as 1, giving one span per token instead of a loop that never
  // advances.
  auto ones = PrefillChunkPlanner::spans(300, 0, 0);
  ASSERT_EQ(ones.size(), 300u);
  EXPECT_EQ(ones.back(), (PrefillChunkSpan{299, 1, 299, 300}));
  // An oversized chunk is capped: 1000 would cover the 300 tokens in one span, yet three come
  // back, as with 128.
  EXPECT_EQ(PrefillChunkPlanner::spans(300, 0, 1000).size(), 3u);
  EXPECT_TRUE(PrefillChunkPlanner::spans(0, 5, 128).empty());
  EXPECT_DEATH(PrefillChunkPlanner::spans(-1, 0, 128), "negative");
}

TEST(PrefillChunkPlanner, MultimodalWork) {
  using W = std::vector<PrefillWorkItem>;
  // An image range is never split: its 280 tokens stay one item although the chunk size is 128.
  // Text chunking restarts at the image's end, so the next cut is 380 + 128 = 508.
  EXPECT_EQ(PrefillChunkPlanner::multimodalWork(600, {{100, 380}}, 128),
            (W{{{0, 100}, {}}, {{100, 380}, 0}, {{380, 508}, {}}, {{508, 600}, {}}}));
  // Ranges that merely touch are not an overlap, and no empty text item appears between them.
  EXPECT_EQ(PrefillChunkPlanner::multimodalWork(40, {{0, 10}, {10, 20}, {20, 30}}, 128),
            (W{{{0, 10}, 0}, {{10, 20}, 1}, {{20, 30}, 2}, {{30, 40}, {}}}));
  // The text chunk before an image is cut short, here to [16, 20), so it does not run into the
  // image.
  EXPECT_EQ(PrefillChunkPlanner::multimodalWork(30, {{20, 30}}, 8),
            (W{{{0, 8}, {}}, {{8, 16}, {}}, {{16, 20}, {}}, {{20, 30}, 0}}));
  EXPECT_DEATH(PrefillChunkPlanner::multimodalWork(100, {{10, 30}, {20, 40}}, 128), "overlap");
  EXPECT_DEATH(PrefillChunkPlanner::multimodalWork(100, {{90, 101}}, 128), "after the prompt");
}

TEST(PrefillChunkCommitState, DirtyRunnerIsRefused) {
  PrefillChunkCommitState::clean().requireClean("produce");
  // The start and count 64 and 128 are reported as the half-open range [64, 192). Without a count
  // no range can be given, so the second message leaves it out even though the start is known.
  struct Case {
    PrefillChunkCommitState state;
    const char* text;
  } cases[] = {
      {PrefillChunkCommitState::inFlight(64, 128),
       "produce rejected because a previous chunked prefill wrote KV rows for in-flight chunk [64, 192) but did "
       "not commit; call reset() before reusing the runner"},
      {PrefillChunkCommitState{true, 64, std::nullopt},
       "produce rejected because a previous chunked prefill wrote KV rows but did not commit; call reset() before "
       "reusing the runner"},
  };
  for (const Case& c : cases) {
    try {
      c.state.requireClean("produce");
      ADD_FAILURE() << "no error";
    } catch (const PrefillError& e) {
      EXPECT_EQ(e.kind(), PrefillError::Kind::chunkedRunnerDirty);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// Completeness is derived from the mode that ran, not the one requested: the same chunked request
// gives unsupported or complete.
TEST(PrefillExecutionDiagnostics, CompletenessFollowsExecutedMode) {
  auto config = PrefillRuntimeConfig::production(32);
  auto d = PrefillExecutionDiagnostics::make(config, PrefillExecutedMode::unsupported);
  EXPECT_EQ(d.requestedMode, Mode::chunked);
  EXPECT_EQ(d.chunkCompleteness, PrefillChunkCompleteness::unsupported);
  EXPECT_EQ(PrefillExecutionDiagnostics::make(config, PrefillExecutedMode::chunked, PrefillKVStorageMode::fp16)
                .chunkCompleteness,
            PrefillChunkCompleteness::complete);
  EXPECT_EQ(PrefillExecutionDiagnostics::unsupported(config, std::nullopt, "why"),
            (PrefillExecutionDiagnostics{Mode::chunked, PrefillExecutedMode::unsupported, std::nullopt,
                                         PrefillChunkCompleteness::unsupported, "why"}));
}

TEST(PrefillChunkScratch, LayoutOfBothFamilies) {
  auto qwen = PrefillChunkScratchLayout::make(ArchConfig::qwen36_35B_A3B(), 128, 32, 128);
  // The two intermediate sizes are taken from the result itself, so this comparison pins the other
  // fields.
  EXPECT_EQ(qwen, (PrefillChunkScratchLayout{128, 2048, 4096, 512, qwen.sharedIntermediate, qwen.routedIntermediate, 8,
                                             32, 8192, 4096, 8192, 4096, 32, 1}));
  auto buffers = PrefillChunkScratchBuffers::allocate(Device::systemDefault(), qwen);
  // 128 tokens × 2048 elements × 2 bytes = 524288. The route IDs below take 128 × 8 × 4 bytes =
  // 4096.
  EXPECT_EQ(buffers.hidden->length(), 524288u);
  EXPECT_EQ(buffers.routeIDs->length(), 4096u);
  EXPECT_EQ(buffers.routeIDs->label(), "prefill.routeIDs");
  EXPECT_EQ(buffers.attentionOutput->label(), "prefill.attnOut");

  const ArchConfig& gemma = ArchConfig::gemma4_26B_A4B();
  // The last argument caps the chunk, so 128 becomes 20, and the 500 microbatch rows come down to
  // 128. Zeros are raised to 1 further down.
  auto g = PrefillChunkScratchLayout::make(gemma, 128, 500, 20);
  EXPECT_EQ(g.chunkTokens, 20);
  EXPECT_EQ(g.routedPairMicrobatchRows, 128);
  EXPECT_EQ(g.attnGateElementsPerToken, 0);
  EXPECT_EQ(g.gdnQKVDim, 0);
  EXPECT_EQ(PrefillChunkScratchLayout::make(gemma, 128, 0, 0).chunkTokens, 1);
  EXPECT_EQ(PrefillChunkScratchLayout::make(gemma, 128, 0, 0).routedPairMicrobatchRows, 1);
  EXPECT_NE(g, PrefillChunkScratchLayout::make(gemma, 64, 500, 128));
  auto gb = PrefillChunkScratchBuffers::allocate(Device::systemDefault(), g);
  // Parts this family does not use still get a 2-byte buffer, so a kernel binding has something to
  // point at.
  for (const BufferPtr& b : {gb.attnQ, gb.attnGate, gb.gdnConvOut, gb.gdnZ, gb.gdnA, gb.gdnB, gb.gdnY, gb.sharedScalarGate})
    EXPECT_EQ(b->length(), 2u) << b->label();
}

TEST(PrefillChunkScratch, AllocationFailure) {
  // A null buffer from the device must surface as a ModelError, not as a null member in the
  // returned set.
  struct Refusing : Device {
    BufferPtr makeBuffer(size_t, StorageMode) const override { return nullptr; }
  };
  auto layout = PrefillChunkScratchLayout::make(ArchConfig::gemma4_26B_A4B(), 32, 32, 128);
  try {
    PrefillChunkScratchBuffers::allocate(std::make_shared<Refusing>(), layout);
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), ModelError::Kind::residentBufferWrapFailed);
  }
}

} // namespace
} // namespace skerrow::testing
