// The hybrid decoders (Qwen 3.5 dense, through the vision-language wrapper's file and with
// experts, Qwen3-Next, LFM2-MoE, LFM3) and Ministral 3's windowed text decoder against
// transformers on tiny checkpoints laid out as
// published ones are (fixtures/make_hybrid_reference.py):
// built through the model-type table, loaded through their own checkpoint preparation, and run
// as one pass and as a chunked prefill followed by single tokens.
#include "PublishedReference.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

TEST(PublishedHybrids, LogitsAreThePublishedModels) { testing::expectPublishedLogits("hybrid-reference.json"); }

} // namespace
} // namespace pellucor
