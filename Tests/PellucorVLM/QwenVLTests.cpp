#include "PellucorVLM/Models/GlmOcr.h"
#include "PellucorVLM/Models/MuseVovodad.h"
#include "PellucorVLM/Models/Qwen25VL.h"
#include "PellucorVLM/Models/Qwen2VL.h"
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMError.h"
#include "VLMTestSupport.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;

std::string targetSizeError(std::int64_t h, std::int64_t w, bool scaleUp = false) {
  try {
    QwenVL::targetSize(h, w, 28, 3136, 12845056, scaleUp);
  } catch (const VLMError& e) {
    EXPECT_EQ(e.kind(), VLMError::Case::imageProcessingFailure);
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(QwenVL, SmartResizeTable) {
  struct Case {
    std::int64_t h, w, minPixels, maxPixels;
    bool scaleUp;
    std::int64_t outH, outW;
  };
  const Case cases[] = {
      {1000, 500, 3136, 12845056, false, 1008, 504}, // 35.71 → 36, 17.86 → 18
      {70, 70, 3136, 12845056, false, 56, 56},       // 2.5 rounds to even
      {98, 98, 3136, 12845056, false, 112, 112},     // 3.5 rounds to even
      {4000, 3000, 3136, 1003520, false, 1148, 840}, // over the maximum
      {40, 30, 3136, 12845056, false, 84, 56},       // under the minimum
      {10, 10, 3136, 12845056, true, 56, 56},        // scaled up, then to the minimum
      {20, 500, 3136, 12845056, true, 28, 700},
      {28, 5600, 3136, 12845056, false, 28, 5600}, // aspect ratio exactly 200
      // Sides shorter than the factor: rounded (possibly to none), then to the pixel bounds.
      {20, 500, 3136, 12845056, false, 28, 504},
      {500, 20, 3136, 12845056, false, 504, 28},
      {10, 500, 3136, 12845056, false, 28, 420}, // 10 rounds to no patch, so the minimum decides
      {16, 16, 3136, 12845056, false, 56, 56},
      {1, 1, 3136, 12845056, false, 56, 56},
  };
  for (const auto& c : cases) {
    const auto [h, w] = QwenVL::targetSize(c.h, c.w, 28, c.minPixels, c.maxPixels, c.scaleUp);
    EXPECT_EQ(h, c.outH) << c.h << "x" << c.w;
    EXPECT_EQ(w, c.outW) << c.h << "x" << c.w;
  }
  EXPECT_EQ(targetSizeError(0, 500), "Failed to process the image: Height: 0 must be larger than factor: 28");
  EXPECT_EQ(targetSizeError(500, 0), "Failed to process the image: Width: 0 must be larger than factor: 28");
  EXPECT_EQ(targetSizeError(28, 5656),
            "Failed to process the image: Absolute aspect ratio must be smaller than 200: 5656 \u00d7 28");
  // A configuration's minimum can not make the processor allocate without bound.
  EXPECT_THROW(QwenVL::targetSize(100, 100, 28, std::int64_t(1) << 40, std::int64_t(1) << 41), VLMError);
}

TEST(QwenVL, PatchifyOrdersRowsByMergeWindow) {
  // One 1 × 1 × 4 × 4 image of values 0..15, patch 1, merge 2, temporal 2: rows follow the 2 × 2
  // windows in row-major order, each row holding the two (equal) temporal copies.
  Array image = tensor::reshape(tensor::arange(0.0, 16.0, 1.0, tensor::float32), {1, 1, 4, 4});
  auto [patches, grid] = QwenVL::patchify({image}, 2, 1, 2);
  EXPECT_EQ(grid, THW(1, 4, 4));
  EXPECT_EQ(patches.shape(), (tensor::Shape{16, 2}));
  std::vector<float> firstColumn;
  const auto values = patches.toVector<float>();
  for (size_t r = 0; r < 16; ++r) {
    firstColumn.push_back(values[2 * r]);
    EXPECT_EQ(values[2 * r], values[2 * r + 1]);
  }
  EXPECT_EQ(firstColumn, (std::vector<float>{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}));

  auto [rows, shape] = QwenVL::patchify({tensor::zeros({1, 3, 56, 56})}, 2, 14, 2);
  EXPECT_EQ(rows.shape(), (tensor::Shape{16, 1176}));
  EXPECT_EQ(shape, THW(1, 4, 4));
  std::vector<Array> three(3, tensor::zeros({1, 3, 28, 28}));
  EXPECT_EQ(QwenVL::patchify(three, 2, 14, 2).second, THW(2, 2, 2));

  EXPECT_THROW(QwenVL::patchify({}, 2, 14, 2), VLMError);
  EXPECT_THROW(QwenVL::patchify({tensor::zeros({1, 3, 30, 28})}, 2, 14, 2), VLMError);
}

TEST(QwenVL, PaddingTokensExpandPerMergedPatch) {
  auto tokenizer = testing::VisionTokenizer::make();
  const auto start = tokenizer->id("<|vision_start|>"), end = tokenizer->id("<|vision_end|>"),
             pad = tokenizer->id("<|image_pad|>"), a = tokenizer->id("a");
  const std::vector<TokenId> prompt{a, start, pad, end, a};
  const auto out = QwenVL::replacePaddingTokens(prompt, {THW(1, 4, 4)}, "<|image_pad|>", 2, *tokenizer);
  EXPECT_EQ(out, (std::vector<TokenId>{a, start, pad, pad, pad, pad, end, a}));
  EXPECT_EQ(QwenVL::replacePaddingTokens({a, a}, {}, "<|image_pad|>", 2, *tokenizer), (std::vector<TokenId>{a, a}));
  try {
    QwenVL::replacePaddingTokens({start, pad, end, start, pad, end}, {THW(1, 2, 2)}, "<|image_pad|>", 2, *tokenizer);
    FAIL();
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Processing error: Number of placeholder tokens does not match number of frames");
  }
}

TEST(QwenVL, VideoGroupsTakeTheirTimesAsThePublishedProcessorWritesThem) {
  // Three frames padded to two groups of two (the last frame repeated): times (0 + 0.5) / 2 and
  // (1 + 1) / 2; each group of a (2, 4, 4) grid holds 4 merged patches.
  auto tokenizer = testing::VisionTokenizer::make();
  const auto start = tokenizer->id("<|vision_start|>"), end = tokenizer->id("<|vision_end|>"),
             pad = tokenizer->id("<|video_pad|>"), a = tokenizer->id("a");
  const auto out = QwenVL::replaceVideoPaddingWithTimestamps({a, start, pad, end, a}, {THW(2, 4, 4)}, {{0.0, 0.5, 1.0}},
                                                             2, 2, *tokenizer);
  std::vector<TokenId> expected{a};
  for (const char* stamp : {"<0.2 seconds>", "<1.0 seconds>"}) {
    const auto text = tokenizer->encode(stamp, false);
    expected.insert(expected.end(), text.begin(), text.end());
    expected.insert(expected.end(), {start, pad, pad, pad, pad, end});
  }
  expected.push_back(a);
  EXPECT_EQ(out, expected);
  EXPECT_THROW(QwenVL::replaceVideoPaddingWithTimestamps({start, pad, end}, {}, {}, 2, 2, *tokenizer), VLMError);
}

TEST(QwenVL, SplitPreparedInputCutsBetweenImages) {
  // Two images of grid (1, 2, 4) → 2 pad tokens and 8 pixel rows each; pad id 9, video id 8.
  const std::vector<std::int64_t> ids{1, 9, 9, 2, 9, 9, 3};
  Array tokens(ids, {1, 7}, tensor::int64);
  Array pixels = tensor::reshape(tensor::arange(0.0, 16.0, 1.0, tensor::float32), {16, 1});
  LMInput input(LMInput::Text{tokens, std::nullopt},
                LMInput::ProcessedImage{pixels, std::nullopt, std::vector<THW>{THW(1, 2, 4), THW(1, 2, 4)}});
  auto rest = QwenVL::splitPreparedInput(input, 3, 9, 8, 2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->text.tokens.toVector<std::int64_t>(), (std::vector<std::int64_t>{2, 9, 9, 3}));
  EXPECT_EQ(rest->image->frames->size(), 1u);
  EXPECT_EQ(rest->image->pixels.toVector<float>().front(), 8.0f);

  EXPECT_FALSE(QwenVL::splitPreparedInput(input, 2, 9, 8, 2));  // inside the first image
  EXPECT_FALSE(QwenVL::splitPreparedInput(input, 6, 9, 8, 2));  // every image cached
  EXPECT_FALSE(QwenVL::splitPreparedInput(input, 7, 9, 8, 2));  // nothing left
  EXPECT_FALSE(QwenVL::splitPreparedInput(input, 3, 9, 3, 2));  // a video token in the ids
  LMInput masked = input;
  masked.text.mask = Array(std::vector<std::int32_t>{1, 1, 1, 0, 1, 1, 1}, {1, 7}, tensor::int32);
  EXPECT_FALSE(QwenVL::splitPreparedInput(masked, 3, 9, 8, 2));
  LMInput text(LMInput::Text{tokens, tensor::ones({1, 7}, tensor::int8)});
  auto textRest = QwenVL::splitPreparedInput(text, 5, 9, 8, 2);
  ASSERT_TRUE(textRest);
  EXPECT_EQ(textRest->text.mask->dtype(), tensor::int8);
  EXPECT_EQ(textRest->text.mask->shape(), (tensor::Shape{1, 2}));
}

TEST(QwenVL, VisionPositionsAndBoundaries) {
  EXPECT_EQ(QwenVL::visionCuSeqlens({THW(2, 4, 4), THW(1, 2, 6)}), (std::vector<std::int64_t>{0, 16, 32, 44}));
  // Rotary table of dimensions 4: inverse frequencies [1, 0.01]; the positions of a (1, 4, 4)
  // grid with merge 2 read (row, column) in window order.
  QwenVL::VisionRotaryEmbedding rotary(4, 10000.0f);
  Array freqs = QwenVL::visionRotaryPositions(rotary, {THW(1, 4, 4)}, 2);
  ASSERT_EQ(freqs.shape(), (tensor::Shape{16, 4}));
  const auto v = freqs.toVector<float>();
  const int rows[] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
  const int cols[] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
  for (int i = 0; i < 16; ++i) {
    EXPECT_FLOAT_EQ(v[size_t(4 * i)], float(rows[i]));
    EXPECT_FLOAT_EQ(v[size_t(4 * i + 2)], float(cols[i]));
  }
  // Rotation by angle 0 changes nothing; the half-split pairs (x, x + d/2) rotate together.
  Array x = tensor::reshape(tensor::arange(1.0, 5.0, 1.0, tensor::float32), {1, 1, 4});
  EXPECT_EQ(QwenVL::applyVisionRotary(x, tensor::zeros({1, 2})).toVector<float>(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(QwenVL::rotateHalf(x).toVector<float>(), (std::vector<float>{-3, -4, 1, 2}));
}

TEST(QwenVL, VisionWeightsBecomeChannelsLast) {
  std::map<std::string, Array> weights{{"vision_tower.patch_embed.proj.weight", tensor::zeros({8, 3, 2, 14, 14})},
                                       {"vision_tower.blocks.0.position_ids", tensor::zeros({4})},
                                       {"other.patch_embed.proj.weight", tensor::zeros({8, 2, 14, 14, 3})}};
  auto out = QwenVL::sanitizeVisionWeights(weights);
  EXPECT_EQ(out.at("vision_tower.patch_embed.proj.weight").shape(), (tensor::Shape{8, 2, 14, 14, 3}));
  EXPECT_EQ(out.at("other.patch_embed.proj.weight").shape(), (tensor::Shape{8, 2, 14, 14, 3}));
  EXPECT_EQ(out.count("vision_tower.blocks.0.position_ids"), 0u);
}

// A processor configuration whose patch sizes are not the model's cuts rows of another width; the
// towers of Qwen2-VL, Qwen2.5-VL, GLM-OCR and Ziro Ririzev (patches of 3 x 2 x 2 x 2 values)
// refuse them by name instead of failing deep inside with a shape error.
TEST(QwenVL, TowersRefuseRowsCutWithOtherPatchSizes) {
  const Qwen2VL qwen2(Qwen2VLConfiguration::decode(testing::tinyQwen2VLConfig()));
  const Qwen25VL qwen25(Qwen25VLConfiguration::decode(testing::tinyQwen25VLConfig()));
  const GlmOcr glm(GlmOcrConfiguration::decode(testing::tinyGlmOcrConfig()));
  const MuseVovodad muse(MuseVovodadConfiguration::decode(testing::tinyMuseConfig()));
  using Tower = std::function<Array(const Array&)>;
  const std::vector<THW> grid{THW(1, 4, 4)};
  const std::vector<std::pair<const char*, Tower>> towers{
      {"qwen2_vl", [&](const Array& p) { return (*qwen2.visionModel)(p, grid); }},
      {"qwen2_5_vl", [&](const Array& p) { return (*qwen25.visionModel)(p, grid); }},
      {"glm_ocr", [&](const Array& p) { return (*glm.visionModel)(p, grid); }},
      {"muse_vovodad", [&](const Array& p) { return (*muse.visionTower)(p, grid); }}};
  for (const std::int64_t width : {48, 12, 25}) { // temporal patches of 4, spatial patches of 1, one value more
    for (const auto& [family, tower] : towers) {
      SCOPED_TRACE(std::string(family) + ", rows of " + std::to_string(width));
      try {
        tower(tensor::zeros({16, width})).eval();
        ADD_FAILURE() << "read";
      } catch (const VLMError& e) {
        EXPECT_EQ(std::string(e.what()), "Processing error: The pixel rows are " + std::to_string(width) +
                                             " values wide, but the vision tower reads rows of 24 (the processor's "
                                             "patch sizes are not the model's).");
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

} // namespace
} // namespace pellucor
