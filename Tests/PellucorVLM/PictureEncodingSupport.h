#pragma once
// The picture-encoding check runs over every vision family: each family's test file makes its
// case (a tiny random model and a prompt holding one small picture) from its own fixtures.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stop_token>
#include <vector>

namespace pellucor::testing {

struct PictureCase {
  std::shared_ptr<LanguageModel> model;
  LMInput input;
  // The prompt is read in one pass whatever the chunk size, so the answer is bit for bit the same.
  bool onePass = false;
};

PictureCase fastVLMPictureCase();
PictureCase gemma3PictureCase();
PictureCase gemma4PictureCase();
PictureCase gemma4UnifiedPictureCase();
PictureCase gemma4UnifiedAudioCase();
PictureCase glmOcrPictureCase();
PictureCase idefics3PictureCase();
PictureCase lfm2VLPictureCase();
PictureCase mistral3PictureCase();
PictureCase musePictureCase();
PictureCase paliGemmaPictureCase();
PictureCase pixtralPictureCase();
PictureCase qwen2VLPictureCase();
PictureCase qwen25VLPictureCase();
PictureCase qwen3VLPictureCase();
PictureCase qwen3VLMoEPictureCase();
PictureCase qwen35PictureCase();

/// The last position's logits of a prompt step (some families return every position's).
inline tensor::Array lastLogits(const PrepareResult& result) {
  const tensor::Array& logits = result.logits->logits;
  const std::int64_t l = logits.shape(1);
  return tensor::slice(logits, 1, l - 1, l);
}

// One family's case: the encoding is told as it runs and ends before the first chunk is read, the
// answer is the one a single silent pass gives, and a stop asked for during the encoding ends it.
inline void expectPictureEncodedFirst(const PictureCase& c) {
  LanguageModel& model = *c.model;
  struct Told {
    bool image;
    std::int64_t done, total;
  };
  std::vector<Told> told;
  PrefillParameters prefill(4, PrefillParameters::Chunking::remainder,
                            [&](std::int64_t done, std::int64_t total) { told.push_back({false, done, total}); });
  prefill.imageProgress = [&](std::int64_t done, std::int64_t total) { told.push_back({true, done, total}); };
  auto caches = model.newCache(GenerateParameters());
  PrepareResult reported = model.prepare(c.input, caches, std::nullopt, prefill);
  ASSERT_GE(told.size(), 3u);
  EXPECT_TRUE(told.front().image) << "the prompt was read before the picture was encoded";
  EXPECT_LT(told.front().done, told.front().total) << "nothing was told while the picture was encoded";
  const auto end = std::find_if(told.begin(), told.end(), [](const Told& t) { return t.image && t.done == t.total; });
  ASSERT_NE(end, told.end()) << "the encoding's end was not told";
  EXPECT_TRUE(std::all_of(told.begin(), end, [](const Told& t) { return t.image && t.done <= t.total; }));
  EXPECT_TRUE(std::none_of(end + 1, told.end(), [](const Told& t) { return t.image; }));
  EXPECT_FALSE(told.back().image);
  EXPECT_EQ(told.back().done, told.back().total) << "the whole prompt's reading was not told";

  auto plain = model.newCache(GenerateParameters());
  PrepareResult silent = model.prepare(c.input, plain, std::nullopt, PrefillParameters());
  const float apart = tensor::max(tensor::abs(tensor::subtract(lastLogits(silent), lastLogits(reported)))).item<float>();
  if (c.onePass) EXPECT_EQ(apart, 0.0f) << "the answer differs from a single silent pass";
  else EXPECT_LT(apart, 1e-4f);

  std::stop_source stop;
  PrefillParameters stopping;
  stopping.cancellation = stop.get_token();
  std::int64_t reports = 0;
  stopping.imageProgress = [&](std::int64_t, std::int64_t) {
    ++reports;
    stop.request_stop();
  };
  auto stopped = model.newCache(GenerateParameters());
  EXPECT_THROW(model.prepare(c.input, stopped, std::nullopt, stopping), CancellationError);
  EXPECT_EQ(reports, 1);
}

} // namespace pellucor::testing
