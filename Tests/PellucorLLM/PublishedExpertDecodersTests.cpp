// The expert-routed decoders against transformers' own models (fixtures/make_expert_reference.py):
// GLM-4 MoE, Qwen3 MoE, Mixtral, DeepSeek-V2, OlmoE, PhiMoE, MiniMax (M2), Mellum, AfMoE, DeepSeek-V3
// and GLM-4 MoE Lite from tiny checkpoints in the layout transformers saves (per-expert tensors), in
// one pass and as a chunked prefill then single tokens.
#include "PublishedReference.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

TEST(PublishedExpertDecoders, LogitsAreThePublishedModels) { testing::expectPublishedLogits("expert-reference.json"); }

} // namespace
} // namespace pellucor
