#include "../PellucorCommon/FakeTokenizer.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorVLM/MediaProcessing.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorZuruvod2/Zuruvod2Processor.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using nlohmann::json;
using tensor::Array;

/// Renders every image part of a message as one image token, every text part byte by byte.
class ImageTemplateTokenizer : public testing::FakeTokenizer {
public:
  TokenId imageToken = 0;
  std::vector<TokenId> applyChatTemplate(const json& messages, const json*, const json*) const override {
    std::vector<TokenId> out;
    for (const auto& m : messages) {
      const json& content = m.at("content");
      if (content.is_string()) {
        for (TokenId id : encode(content.get<std::string>(), false)) out.push_back(id);
        continue;
      }
      for (const auto& part : content) {
        if (part.value("type", "") == "image") out.push_back(imageToken);
        else if (part.contains("text"))
          for (TokenId id : encode(part.at("text").get<std::string>(), false)) out.push_back(id);
      }
    }
    return out;
  }
};

std::shared_ptr<ImageTemplateTokenizer> makeTokenizer() {
  auto t = std::make_shared<ImageTemplateTokenizer>();
  for (int b = 0; b < 256; ++b) t->add(std::string(1, static_cast<char>(b)));
  t->imageToken = t->add("<|image|>", true);
  return t;
}

MediaImage solid(int64_t width, int64_t height, float value = 0.25f) {
  return MediaImage(width, height, std::vector<float>(size_t(width * height * 3), value));
}

TEST(Zuruvod2Processor, ConfigurationDefaults) {
  auto c = Zuruvod2ProcessorConfiguration::decode(json::object());
  EXPECT_EQ(c.patchSize, 20);
  EXPECT_EQ(c.mergeSize, 2);
  EXPECT_EQ(c.imageTokenId, 200054);
  auto model = Zuruvod2ProcessorConfiguration::decode(
      json{{"model_type", "zuruvod2"}, {"text_config", json::object()},
           {"vision_config", {{"native_patch_size", 14}, {"hidden_size", 8}}}, {"image_token_id", 7}});
  EXPECT_EQ(model.patchSize, 14);
  EXPECT_EQ(model.mergeSize, 2);
  EXPECT_EQ(model.imageTokenId, 7);
  EXPECT_EQ(Zuruvod2ProcessorConfiguration::decode(model.encode()).encode(), model.encode());
  EXPECT_THROW(Zuruvod2ProcessorConfiguration::decode(json{{"vision_config", {{"adapter_merge_size", 0}}}}), DecodingError);

  Zuruvod2ProcessorLoadingResolver resolver;
  VLMProcessorLoadingContext context{"org/model", "zuruvod2_loop", "{\"a\": 1}"};
  EXPECT_EQ(resolver.processorType(context, std::string("OtherProcessor")), "Zuruvod2Processor");
  EXPECT_EQ(resolver.fallbackProcessorConfiguration(context)->data, "{\"a\": 1}");
  context.modelType = "qwen2_vl";
  EXPECT_FALSE(resolver.processorType(context, std::nullopt));
  EXPECT_FALSE(resolver.fallbackProcessorConfiguration(context));
}

TEST(Zuruvod2Processor, PatchesGridsAndPadding) {
  Zuruvod2Processor processor(Zuruvod2ProcessorConfiguration{}, makeTokenizer());
  // A 1 × 1 image is padded to one 40 × 40 merge block: four patches.
  auto [tiny, tinyGrid] = processor.preprocess(solid(1, 1), std::nullopt);
  EXPECT_EQ(tiny.shape(), (tensor::Shape{4, 1200}));
  EXPECT_EQ(tinyGrid.h, 2);
  EXPECT_EQ(tinyGrid.w, 2);
  auto first = tensor::slice(tiny, 0, 0, 1).toVector<float>();
  EXPECT_NEAR(first[3], -257.0f / 255.0f, 1e-6f); // the pixel right of the image is padding
  EXPECT_GT(first[0], -1.0f);                       // the image's own pixel is not

  // Resized to fit 512 × 512: 1024 × 768 becomes 512 × 384, padded to 13 × 10 blocks.
  UserInputProcessing fit;
  fit.resize = UserInputProcessing::Size{512, 512};
  auto [large, largeGrid] = processor.preprocess(solid(1024, 768), fit);
  EXPECT_EQ(largeGrid.h, 20);
  EXPECT_EQ(largeGrid.w, 26);
  EXPECT_EQ(large.shape(0), 520);

  // A pixel budget resamples; exact multiples of the block side are not padded.
  UserInputProcessing budget;
  budget.maxPixels = 3200;
  auto [small, smallGrid] = processor.preprocess(solid(80, 80), budget);
  EXPECT_EQ(smallGrid.h, 4); // 56 × 56 → two blocks a side
  auto [exact, exactGrid] = processor.preprocess(solid(80, 40), std::nullopt);
  EXPECT_EQ(exactGrid.h, 2);
  EXPECT_EQ(exactGrid.w, 4);
  EXPECT_GT(tensor::min(exact).item<float>(), -1.0f);
  EXPECT_THROW(processor.preprocess(MediaImage(), std::nullopt), VLMError);

  // A source wider than 65,536 pixels is taken and fitted like any other: 66,000 × 80 becomes
  // 512 × 0.62, one pixel row, padded to 13 blocks. A resize that would render such a side is
  // refused.
  auto [wide, wideGrid] = processor.preprocess(solid(66000, 80), fit);
  EXPECT_EQ(wideGrid.h, 2);
  EXPECT_EQ(wideGrid.w, 26);
  EXPECT_EQ(wide.shape(0), 52);
  UserInputProcessing huge;
  huge.resize = UserInputProcessing::Size{100000, 100000};
  try {
    processor.preprocess(solid(100, 100), huge);
    ADD_FAILURE() << "a 100,000-pixel side was rendered";
  } catch (const VLMError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to process the image: The image is empty or unbounded");
  }
}

TEST(Zuruvod2Processor, ImageTokensWidenPerImage) {
  auto tokenizer = makeTokenizer();
  Zuruvod2ProcessorConfiguration config;
  config.imageTokenId = tokenizer->imageToken;
  Zuruvod2Processor processor(config, tokenizer);
  auto image = [](int64_t w, int64_t h) {
    return UserInputImage::bitmap(Bitmap{w, h, std::vector<uint8_t>(size_t(4 * w * h), 200)});
  };

  LMInput plain = processor.prepare(UserInput("hi"));
  EXPECT_FALSE(plain.text.mask);
  EXPECT_FALSE(plain.image);

  UserInput two("hi", {image(40, 40), image(80, 40)});
  LMInput prepared = processor.prepare(two);
  auto ids = prepared.text.tokens.toVector<int32_t>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), int32_t(tokenizer->imageToken)), 1 + 2);
  ASSERT_TRUE(prepared.text.mask);
  EXPECT_EQ(prepared.text.mask->shape(), prepared.text.tokens.shape());
  ASSERT_TRUE(prepared.image);
  EXPECT_EQ(prepared.image->pixels.shape(), (tensor::Shape{4 + 8, 1200}));
  ASSERT_EQ(prepared.image->frames->size(), 2u);

  // More images than image tokens: the raw prompt has one image part per message image only.
  UserInput mismatch = UserInput::fromMessages(
      {json{{"role", "user"}, {"content", json::array({json{{"type", "image"}}})}}}, {image(40, 40), image(40, 40)});
  try {
    processor.prepare(mismatch);
    ADD_FAILURE() << "a token count mismatch was accepted";
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Processing error: The prompt has 1 image tokens for 2 images");
  }
}

} // namespace
} // namespace pellucor

namespace pellucor {
namespace {

TEST(Zuruvod2Processor, TransparencyOverACheckerboard) {
  // A 64 × 64 image, transparent but for an opaque red top-left pixel, resized to fit 32 × 32:
  // the grey squares are 8 pixels of the resized image (0.8 at the top left, else 0.6), and an
  // opaque pixel keeps its colour.
  auto tokenizer = makeTokenizer();
  Zuruvod2ProcessorConfiguration config;
  config.imageTokenId = tokenizer->imageToken;
  Zuruvod2Processor processor(config, tokenizer);
  auto run = [&](const Bitmap& bitmap) {
    UserInput input("hi", {UserInputImage::bitmap(bitmap)});
    input.processing.resize = UserInputProcessing::Size{32, 32};
    LMInput prepared = processor.prepare(input);
    // 32 × 32 pads to one 40 × 40 block: patch 0 holds rows 0-19, columns 0-19.
    return prepared.image->pixels.toVector<float>();
  };
  auto value = [](const std::vector<float>& patches, int64_t x, int64_t y, int c) {
    return patches[size_t((y * 20 + x) * 3 + c)] * 0.5f + 0.5f;
  };
  Bitmap clear{64, 64, std::vector<uint8_t>(64 * 64 * 4, 0)};
  for (const int64_t x : {0, 5, 7}) EXPECT_NEAR(value(run(clear), x, 0, 1), 0.8f, 1e-5f) << x;
  for (const int64_t x : {8, 9, 15}) EXPECT_NEAR(value(run(clear), x, 0, 1), 0.6f, 1e-5f) << x;
  EXPECT_NEAR(value(run(clear), 9, 9, 2), 0.8f, 1e-5f);
  // An opaque image: the checkerboard leaves it alone.
  Bitmap opaque{64, 64, std::vector<uint8_t>(64 * 64 * 4, 255)};
  for (size_t i = 0; i < opaque.rgba.size(); i += 4) opaque.rgba[i + 1] = 0;
  const auto red = run(opaque);
  EXPECT_NEAR(value(red, 9, 9, 0), 1.0f, 1e-5f);
  EXPECT_NEAR(value(red, 9, 9, 1), 0.0f, 1e-5f);
}

} // namespace
} // namespace pellucor
