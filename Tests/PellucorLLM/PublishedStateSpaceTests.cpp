// The state-space hybrids (Mamba 2, Jamba, Nemotron-H, Falcon-H1 with and without biases or a
// time-step limit, the Granite hybrid with and without rotary positions or experts) and Apertus (also with
// attention biases and a head width of its own, or another activation than xIELU) against
// transformers, on tiny checkpoints written as transformers saves them
// (fixtures/make_statespace_reference.py); the mixers, MLPs and experts also under another
// hidden_act (Nemotron-H: mlp_hidden_act and mamba_hidden_act).
#include "PublishedReference.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

TEST(PublishedStateSpace, LogitsAreThePublishedModels) { testing::expectPublishedLogits("statespace-reference.json"); }

} // namespace
} // namespace pellucor
