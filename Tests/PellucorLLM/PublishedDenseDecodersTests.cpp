// The dense decoders of fixtures/make_dense_reference.py against transformers (Granite's four
// multipliers, OLMo's norms after each sublayer, windowed layers, scaled rotations, Exaone 4's
// layer patterns, GLM4's partial rotation, Hunyuan's NTK alpha, ...), on tiny checkpoints written
// as transformers saves them.
#include "PublishedReference.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

TEST(PublishedDenseDecoders, LogitsAreThePublishedModels) { testing::expectPublishedLogits("dense-reference.json"); }

} // namespace
} // namespace pellucor
