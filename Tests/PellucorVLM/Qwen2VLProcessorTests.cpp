#include "PellucorVLM/Models/FastVLMProcessor.h"
#include "PellucorVLM/Models/Gemma4UnifiedProcessor.h"
#include "PellucorVLM/Models/GlmOcrProcessor.h"
#include "PellucorVLM/Models/MuseVovodadProcessor.h"
#include "PellucorVLM/Models/PaliGemmaProcessor.h"
#include "PellucorVLM/Models/PixtralProcessor.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/Models/Qwen3VLProcessor.h"
#include "PellucorVLM/Models/SmolVLMProcessor.h"
#include "PellucorVLM/VLMError.h"
#include "VLMTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace pellucor {
namespace {

using nlohmann::json;
using namespace pellucor::testing;

json processorJSON() {
  return json{{"image_mean", {0.5, 0.5, 0.5, 9.0}}, {"image_std", {0.5, 0.5, 0.5}}, {"merge_size", 2},
              {"patch_size", 2},                     {"temporal_patch_size", 2}};
}

TEST(Qwen2VLProcessorConfiguration, EffectiveBounds) {
  auto plain = Qwen2VLProcessorConfiguration::decode(processorJSON());
  EXPECT_EQ(plain.minPixels(), 3136);
  EXPECT_EQ(plain.maxPixels(), 12845056);
  json sized = processorJSON();
  sized["size"] = {{"min_pixels", 3136}, {"max_pixels", 12845056}};
  sized["max_pixels"] = 1000000;
  auto both = Qwen2VLProcessorConfiguration::decode(sized);
  EXPECT_EQ(both.maxPixels(), 1000000);
  EXPECT_EQ(both.minPixels(), 3136);
  EXPECT_EQ(Qwen2VLProcessorConfiguration::decode(both.encode()).encode(), both.encode());
  json edges = processorJSON();
  edges["size"] = {{"shortest_edge", 4096}, {"longest_edge", 1000000}};
  auto published = Qwen2VLProcessorConfiguration::decode(edges);
  EXPECT_EQ(published.minPixels(), 4096);
  EXPECT_EQ(published.maxPixels(), 1000000);
  sized["size"].erase("min_pixels");
  EXPECT_THROW(Qwen2VLProcessorConfiguration::decode(sized), DecodingError);
  json shortMean = processorJSON();
  shortMean["image_mean"] = {0.5, 0.5};
  EXPECT_THROW(Qwen2VLProcessorConfiguration::decode(shortMean), DecodingError);
  json zeroStd = processorJSON();
  zeroStd["image_std"] = {0.5, 0.0, 0.5};
  EXPECT_THROW(Qwen2VLProcessorConfiguration::decode(zeroStd), DecodingError);
}

TEST(Qwen2VLProcessor, MessagesPutImagesThenVideosThenText) {
  Chat::Message user = Chat::Message::user("look", {UserInputImage::bitmap({}), UserInputImage::bitmap({})});
  Chat::Message assistant = Chat::Message::assistant("done");
  assistant.reasoning = "thinking";
  const auto messages = Qwen2VLMessageGenerator().generate(std::vector<Chat::Message>{Chat::Message::system("sys"), user, assistant});
  EXPECT_EQ(messages[0]["content"], json::parse(R"([{"type": "text", "text": "sys"}])"));
  EXPECT_EQ(messages[1]["content"],
            json::parse(R"([{"type": "image"}, {"type": "image"}, {"type": "text", "text": "look"}])"));
  EXPECT_FALSE(messages[2].contains("reasoning_content"));
}

Bitmap gray(std::int64_t width, std::int64_t height, std::uint8_t value = 128) {
  Bitmap b{width, height, std::vector<std::uint8_t>(size_t(width * height * 4), value)};
  return b;
}

TEST(Qwen2VLProcessor, ImagesAndVideosExpandTheirPads) {
  auto tokenizer = VisionTokenizer::make();
  auto config = Qwen2VLProcessorConfiguration::decode(processorJSON());
  config.minPixelsValue = 16;
  Qwen2VLProcessor processor(config, tokenizer);

  const LMInput text = processor.prepare(UserInput("hello"));
  EXPECT_EQ(text.text.tokens.ndim(), 1);
  EXPECT_FALSE(text.text.mask);

  // Two images of different shapes and a three-frame video given as frames (not validated).
  std::vector<UserInputVideoFrame> frames;
  for (int i = 0; i < 3; ++i)
    frames.push_back(UserInputVideoFrame{UserInputImage::bitmap(gray(12, 8)), MediaTime{i * 500, 1000}});
  UserInput input(UserInput::Prompt::fromChat({Chat::Message::user(
                      "what", {UserInputImage::bitmap(gray(8, 8)), UserInputImage::bitmap(gray(16, 8))},
                      {UserInputVideo::frames(frames)})}),
                  {}, {}, {}, UserInputProcessing());
  const LMInput prepared = processor.prepare(input);
  ASSERT_TRUE(prepared.image && prepared.video);
  EXPECT_EQ(*prepared.image->frames, (std::vector<THW>{THW(1, 4, 4), THW(1, 4, 8)}));
  // 2 frames per second over one second: frames at 0 and 1000 ms are kept, padded to a pair.
  EXPECT_EQ(prepared.video->frames->size(), 1u);
  EXPECT_EQ(prepared.video->frames->front(), THW(1, 4, 6));
  const auto ids = prepared.text.tokens.toVector<std::int64_t>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<|image_pad|>")), 4 + 8);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), tokenizer->id("<|video_pad|>")), 6);
  EXPECT_EQ(prepared.text.tokens.shape(0), 1);

  // Qwen3-VL writes each group of frames after its time, between its own vision start and end.
  json qwen3 = processorJSON();
  qwen3["min_pixels"] = 16;
  qwen3["image_processor_type"] = "Qwen2VLImageProcessorFast";
  Qwen3VLProcessor timed(Qwen3VLProcessorConfiguration::decode(qwen3), tokenizer);
  const auto timedIds = timed.prepare(input).text.tokens.toVector<std::int64_t>();
  std::vector<std::int64_t> group;
  for (TokenId id : tokenizer->encode("<0.5 seconds>", false)) group.push_back(id);
  group.push_back(tokenizer->id("<|vision_start|>"));
  group.insert(group.end(), 6, tokenizer->id("<|video_pad|>"));
  group.push_back(tokenizer->id("<|vision_end|>"));
  EXPECT_NE(std::search(timedIds.begin(), timedIds.end(), group.begin(), group.end()), timedIds.end());

  // A request resize shrinks the image uniformly before the smart resize.
  UserInputProcessing resize;
  resize.resize = UserInputProcessing::Size{8, 8};
  auto [rows, grid] = processor.preprocess({MediaImage::fromBitmap(gray(32, 16))}, resize);
  EXPECT_EQ(grid, THW(1, 2, 4)); // scaled to 8 × 4, already multiples of the factor 4
  (void)rows;
}

// The seconds a video's grid step spans are the frames per temporal patch over the rate the frames
// were sampled at (kept frames ÷ duration), as transformers' Qwen2.5-VL processor takes them from
// its sampled_fps: nine frames half a second apart over four seconds.
TEST(Qwen2VLProcessor, VideoSecondsPerGridFollowTheSampledRate) {
  auto tokenizer = VisionTokenizer::make();
  auto config = Qwen2VLProcessorConfiguration::decode(processorJSON());
  config.minPixelsValue = 16;
  const Qwen2VLProcessor processor(config, tokenizer);
  std::vector<UserInputVideoFrame> frames;
  for (int i = 0; i < 9; ++i)
    frames.push_back(UserInputVideoFrame{UserInputImage::bitmap(gray(8, 8)), MediaTime{i * 500, 1000}});
  UserInputVideoProcessing rate, count;
  rate.setTargetFramesPerSecond(1.0);
  count.setTargetFrames(3);
  const struct {
    std::optional<UserInputVideoProcessing> request;
    std::int64_t kept;
    double seconds;
  } cases[] = {
      {std::nullopt, 8, 1.0},  // the default 2 frames a second: 8 frames over 4 s
      {rate, 4, 2.0},          // 1 frame a second: 4 frames
      {count, 3, 2.0 * 4 / 3}, // 3 frames over 4 s
  };
  for (const auto& c : cases) {
    UserInputProcessing processing;
    if (c.request) processing.video = *c.request;
    UserInput input(UserInput::Prompt::fromChat({Chat::Message::user("what", {}, {UserInputVideo::frames(frames)})}),
                    {}, {}, {}, processing);
    const LMInput prepared = processor.prepare(input);
    ASSERT_TRUE(prepared.video && prepared.video->frames && prepared.video->secondsPerGrid);
    EXPECT_EQ(prepared.video->frames->front().t, (c.kept + 1) / 2);
    ASSERT_EQ(prepared.video->secondsPerGrid->size(), 1u);
    EXPECT_DOUBLE_EQ(prepared.video->secondsPerGrid->front(), c.seconds);
  }
}

// transformers' Qwen2-VL image processor (Qwen2.5-VL's too, and with Qwen3-VL's published
// configuration, a "size" budget of pixel counts and patches of 16, our Qwen3-VL one's), GLM-OCR's,
// MuseGlimmer's (our Ziro Ririzev's), Idefics3's (our SmolVLM's), Pixtral's (Mistral 3's too),
// LLaVA's padded to a square (our FastVLM's), SigLIP's (PaliGemma's) and Gemma 4 Unified's (whose
// rows are cells, every channel normalised alike), and SmolVLM's and Qwen2-VL's video processors
// (the latter resizes with torchvision, whose order of passes differs from PIL's), on formula
// pictures (fixtures/make_qwenvl_image_reference.py): each picture's grid and its patch rows (for
// the processors that give whole views: the views channels first, one a row, and a "grid" of their
// number, height and width). All resize the picture as bytes before the rescale, so no value
// overshoots black or white and every value is a whole byte rescaled and normalised; the filters'
// weights round apart by a byte or two.
TEST(Qwen2VLProcessor, ImagesAreResizedAsThePublishedProcessors) {
  const json reference = publishedFixture("qwenvl-image-reference.json");
  const json& configs = reference["configs"];
  const Qwen2VLProcessor qwen(Qwen2VLProcessorConfiguration::decode(configs["qwen2_vl"]), VisionTokenizer::make());
  const Qwen3VLProcessor qwen3(Qwen3VLProcessorConfiguration::decode(configs["qwen3_vl"]), VisionTokenizer::make());
  const GlmOcrProcessor glm(GlmOcrProcessorConfiguration::decode(configs["glm_ocr"]), VisionTokenizer::make());
  const MuseVovodadProcessor muse(MuseVovodadProcessorConfiguration::decode(configs["muse_vovodad"]),
                                  VisionTokenizer::make());
  const SmolVLMProcessor smol(SmolVLMProcessorConfiguration::decode(configs["smolvlm"]), VisionTokenizer::make());
  const auto pixtral = PixtralImageProcessorConfig::decode(configs["pixtral"]);
  const FastVLMProcessor fast(FastVLMProcessorConfiguration::decode(configs["fastvlm"]), VisionTokenizer::make());
  const PaliGemmaProcessor pali(PaliGemmaProcessorConfiguration::decode(configs["paligemma"]), VisionTokenizer::make());
  const Gemma4UnifiedProcessor unified(Gemma4UnifiedProcessorConfiguration::decode(configs["gemma4_unified"]),
                                       VisionTokenizer::make());
  // Views [N, 3, H, W] as rows of the Qwen layout.
  const auto asRows = [](const tensor::Array& views) {
    const std::int64_t count = views.shape(0), h = views.shape(2), w = views.shape(3);
    return std::pair{tensor::reshape(views, {count, 3 * h * w}), THW(count, h, w)};
  };
  const auto viewsOf = [&](const std::string& family, const MediaImage& picture) {
    if (family == "smolvlm")
      return asRows(tensor::concatenate(smol.views(MediaProcessing::inSRGBToneCurveSpace(picture)).views, 0));
    if (family == "smolvlm_video") // a clip of the one picture
      return asRows(MediaProcessing::asMLXArray(smol.videoFrame(MediaProcessing::inSRGBToneCurveSpace(picture))));
    if (family == "qwen2_vl_video") { // a clip of the one picture, sized as a video's first frame
      const auto [h, w] = QwenVL::targetSize(std::int64_t(picture.extent().height), std::int64_t(picture.extent().width),
                                             qwen.config.factor(), qwen.config.minPixels(), qwen.config.maxPixels(), false);
      return QwenVL::patchify({MediaProcessing::asMLXArray(qwen.videoFrame(picture, w, h))}, qwen.config.mergeSize,
                              qwen.config.patchSize, qwen.config.temporalPatchSize);
    }
    if (family == "fastvlm") return asRows(fast.preprocess(picture));
    if (family == "paligemma") return asRows(pali.preprocess(picture, std::nullopt));
    if (family == "gemma4_unified") { // rows of whole cells, one view of their extent
      const auto patches = unified.preprocess({picture}, std::nullopt);
      return std::pair{tensor::reshape(patches.pixels, {patches.pixels.shape(1), patches.pixels.shape(2)}),
                       patches.sizes.front()};
    }
    const auto grid = PixtralImages::fit(picture.extent(), pixtral.bounds(1024), pixtral.patchSize);
    return asRows(PixtralImages::render(picture, grid.width, grid.height, pixtral));
  };
  for (const json& c : reference["cases"]) {
    const std::string family = c["family"];
    const int64_t w = c["width"], h = c["height"];
    SCOPED_TRACE(family + " " + std::to_string(w) + " x " + std::to_string(h));
    const std::vector<MediaImage> picture{MediaImage::fromBitmap(formulaPicture(w, h))};
    const auto [pixels, grid] = family == "glm_ocr"        ? glm.preprocess(picture, std::nullopt)
                                : family == "muse_vovodad" ? muse.preprocess(picture.front(), std::nullopt)
                                : family == "qwen2_vl"     ? qwen.preprocess(picture, std::nullopt)
                                : family == "qwen3_vl"     ? qwen3.preprocess(picture, std::nullopt)
                                                           : viewsOf(family, picture.front());
    const auto expected = c["grid"].get<std::vector<int64_t>>();
    ASSERT_EQ(grid, THW(expected[0], expected[1], expected[2]));
    const std::vector<float> values = pixels.toVector<float>();
    const PublishedDistance distance = distanceFromPublished(values, c);
    EXPECT_LT(distance.mean, 2e-3);
    EXPECT_LT(distance.worst, 0.03f); // two bytes over the smallest deviation
    // The red values of a row (its first T · P · P values in the Qwen and GLM layout, the first
    // P · P of its first temporal copy in MuseGlimmer's, the first plane of a view), brought back
    // to bytes: the published values lie on whole bytes in 0 … 255, ours too.
    const json& normalisation = family == "muse_vovodad" ? configs[family]["image_processor"] : configs[family];
    const auto mean = normalisation["image_mean"].get<std::vector<double>>();
    const auto deviation = normalisation["image_std"].get<std::vector<double>>();
    const size_t channel = family == "muse_vovodad" ? size_t(pixels.shape(1)) / 6 : size_t(pixels.shape(1)) / 3;
    double offByte = 0, lowest = 1e9, highest = -1e9;
    for (size_t row = 0; row < size_t(pixels.shape(0)); ++row)
      for (size_t k = 0; k < channel; ++k) {
        const double byte = (values[row * size_t(pixels.shape(1)) + k] * deviation[0] + mean[0]) * 255.0;
        offByte = std::max(offByte, std::abs(byte - std::round(byte)));
        lowest = std::min(lowest, byte);
        highest = std::max(highest, byte);
      }
    EXPECT_LT(offByte, 0.01);
    EXPECT_GT(lowest, -0.01);
    EXPECT_LT(highest, 255.01);
  }
}

} // namespace
} // namespace pellucor
