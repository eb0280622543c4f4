#pragma once
// The chunked-prefill check the multimodal-rotary model tests share: an image prompt prefilled in
// chunks of three must end where the one-pass prompt step ends.
#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Generation/LanguageModel.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pellucor::testing {

/// Prefills `input` (`promptLength` tokens) in chunks of 3 on fresh caches and expects: progress
/// reported up to the whole prompt, one row of logits equal to `lastWhole`, a state of one entry
/// (the rope delta), and the step on `next` equal to `stepWhole`; then, in one pass, the reading
/// told from within.
inline void expectChunkedPrefillMatches(LanguageModel& model, const LMInput& input, std::int64_t promptLength,
                                        const tensor::Array& next, const tensor::Array& lastWhole,
                                        const tensor::Array& stepWhole) {
  auto chunkedCaches = model.newCache(GenerateParameters());
  std::int64_t reported = 0;
  PrefillParameters small(3, PrefillParameters::Chunking::remainder,
                          [&](std::int64_t done, std::int64_t total) { reported = done == total ? total : reported; });
  PrepareResult chunked = model.prepare(input, chunkedCaches, std::nullopt, small);
  EXPECT_EQ(reported, promptLength);
  EXPECT_EQ(chunked.logits->logits.shape(1), 1);
  EXPECT_EQ(chunked.logits->state->contents().size(), 1u);
  EXPECT_LT(maxAbsDiff(lastWhole, chunked.logits->logits), 1e-4f);
  tensor::Array stepChunked =
      model.nextTokenLogits(LMInput::Text{next, std::nullopt}, chunkedCaches, chunked.logits->state).logits;
  EXPECT_LT(maxAbsDiff(stepWhole, stepChunked), 1e-4f);

  // A prompt shorter than a chunk is read in one pass (its image with it): that pass tells its
  // reading while it is evaluated, not only once it is over.
  auto onceCaches = model.newCache(GenerateParameters());
  std::vector<std::int64_t> told;
  PrefillParameters once;
  once.progress = [&](std::int64_t done, std::int64_t) { told.push_back(done); };
  model.prepare(input, onceCaches, std::nullopt, once);
  ASSERT_GE(told.size(), 2u) << "the one pass told nothing before its end";
  EXPECT_LT(told.front(), promptLength);
  EXPECT_EQ(told.back(), promptLength);
}

} // namespace pellucor::testing
