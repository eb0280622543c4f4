// Granite (its four multipliers), OLMo 2 and OLMo 3 (norms after each sublayer; OLMo 3's window
// shorter than the prompt, and yarn on its full layers only) against transformers, on tiny
// checkpoints written as transformers saves them (fixtures/make_dense_reference.py).
#include "PublishedReference.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

TEST(PublishedDenseDecoders, LogitsAreThePublishedModels) { testing::expectPublishedLogits("dense-reference.json"); }

} // namespace
} // namespace pellucor
