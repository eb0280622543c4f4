/*
 * Tests the steps that turn pictures, videos and sound into tower input. The helpers write a
 * processor_config.json into a scratch folder and synthesise small JPEG, Y4M and WAV files, so the
 * processors run from a configuration on disk through decoding to the finished array. Expected
 * sizes, frame indices, filter weights and row counts are worked out by hand. The settings tests
 * separate values that are refused with a general message from missing or mistyped keys, which are
 * reported by name.
 */
#include "EmbeddingTestSupport.h"

#include "PellucorVLM/Embeddings/EmbeddingGemma2AudioProcessor.h"
#include "PellucorVLM/Embeddings/EmbeddingGemma2ImageProcessor.h"
#include "PellucorVLM/Embeddings/EmbeddingGemma2VideoProcessor.h"
#include "PellucorVLM/Embeddings/EmbeddingInput.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Loading/DecodingError.h"

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <cmath>

namespace pellucor::testing {
namespace {

using tensor::Array;
using Video = EmbeddingGemma2VideoProcessor;

// Returns the message of a DecodingError, or a fixed marker if nothing is thrown, so a test can
// compare text in one expression. Other exception types pass through and fail the calling test.
std::string decodingText(const std::function<void()>& run) {
  try {
    run();
  } catch (const DecodingError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// The processors are constructed from a folder, not from JSON, so the settings have to be written
// out under the file name they look for.
std::filesystem::path processorFolder(const nlohmann::json& config) {
  const auto dir = scratchFolder("processor");
  writeText(dir / "processor_config.json", config.dump());
  return dir;
}

// Red grows from left to right and green from top to bottom, each from 0 to 255, with blue fixed
// at 40 and alpha opaque, so a turn or flip shows in the values. The divisor is at least 1, which
// keeps a picture one pixel wide or high from dividing by zero.
Bitmap gradient(int64_t width, int64_t height) {
  Bitmap b{width, height, std::vector<uint8_t>(size_t(width * height * 4), 255)};
  for (int64_t y = 0; y < height; ++y)
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* p = &b.rgba[size_t((y * width + x) * 4)];
      p[0] = uint8_t(x * 255 / std::max<int64_t>(width - 1, 1));
      p[1] = uint8_t(y * 255 / std::max<int64_t>(height - 1, 1));
      p[2] = 40;
    }
  return b;
}

// A JPEG of the bitmap with EXIF orientation `orientation` spliced in after its start marker.
std::filesystem::path jpegFile(const Bitmap& b, int orientation) {
  // The encoder hands over its output in pieces, so the callback appends to this string.
  std::string bytes;
  stbi_write_jpg_to_func([](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size_t(size)); },
                         &bytes, int(b.width), int(b.height), 4, b.rgba.data(), 95);
  // The explicit lengths here and below are needed because the text contains zero bytes, at which
  // a plain C string would end.
  std::string exif = std::string("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
  exif += char(orientation);
  exif += std::string("\0\0\0\0\0\0\0", 7);
  // A segment's length counts its own two length bytes: 24 + 1 + 7 bytes of content give 34. It is
  // written high byte first.
  const size_t length = exif.size() + 2;
  // Position 2 is just behind the two-byte start marker, where the segment has to stand.
  bytes.insert(2, std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + exif);
  const auto path = scratchFolder("photo") / ("photo-" + std::to_string(orientation) + ".jpg");
  writeText(path, bytes);
  return path;
}

// ---- Image ------------------------------------------------------------------------------------

// A file is read upright: a quarter turn in its EXIF orientation swaps width and height before
// the target size is chosen, and the picture turns with it.
TEST(EmbeddingGemma2ImageProcessor, FilesAreTurnedUprightByTheirOrientation) {
  // Only the class name is given, so the sizes below come from the default settings.
  EmbeddingGemma2ImageProcessor processor(processorFolder({{"processor_class", "Gemma4Processor"}}).string());
  const auto plain = processor.pixels(UserInputImage::url(jpegFile(gradient(100, 50), 1)));
  EXPECT_EQ(plain.pixels.shape(), (tensor::Shape{1, 3, 528, 1104}));
  const auto turned = processor.pixels(UserInputImage::url(jpegFile(gradient(100, 50), 6)));
  ASSERT_EQ(turned.pixels.shape(), (tensor::Shape{1, 3, 1104, 528}));
  EXPECT_EQ(turned.tokens, plain.tokens);
  // Orientation 6 stores the picture turned a quarter left: upright, the stored rows run down
  // the columns, so red (growing along the stored rows) grows from top to bottom.
  const auto red = turned.pixels.toVector<float>();
  // Red is the first plane, so an index is simply row · 528 + column. Column 264 is compared near
  // the top and near the bottom, and the next line checks that row 552 is almost constant from
  // side to side.
  EXPECT_LT(red[size_t(20 * 528 + 264)], red[size_t(1080 * 528 + 264)]);
  EXPECT_NEAR(red[size_t(552 * 528 + 10)], red[size_t(552 * 528 + 517)], 0.05f);
}

// Every processor reads a file through the same loader: a quarter turn in the EXIF orientation
// comes out upright (orientation 6: the stored rows run down the picture's columns).
TEST(UserInputImage, FilesAreReadUpright) {
  const Bitmap plain = UserInputImage::url(jpegFile(gradient(100, 50), 1)).asBitmap();
  EXPECT_EQ(plain.width, 100);
  const Bitmap turned = UserInputImage::url(jpegFile(gradient(100, 50), 6)).asBitmap();
  ASSERT_EQ(turned.width, 50);
  ASSERT_EQ(turned.height, 100);
  // Bitmaps are interleaved with four bytes per pixel, so the first byte of a pixel is its red
  // value.
  const auto red = [&](int64_t x, int64_t y) { return turned.rgba[size_t((y * turned.width + x) * 4)]; };
  EXPECT_LT(red(25, 5), red(25, 94));
  // The allowance of 12 out of 255 leaves room for JPEG loss.
  EXPECT_NEAR(red(2, 50), red(47, 50), 12);
}

TEST(EmbeddingGemma2ImageProcessor, BicubicWeights) {
  // Equal input and output sizes must give the identity, so a resize along that axis changes
  // nothing.
  EXPECT_TRUE(tensor::allClose(EmbeddingGemma2ImageProcessor::bicubicWeights(3, 3), tensor::identity(3)));
  const auto down = EmbeddingGemma2ImageProcessor::bicubicWeights(4, 2).toVector<float>();
  // The matrix has one row per output pixel. Halving 4 pixels puts the first output centre at 1.0,
  // with input centres at 0.5, 1.5, 2.5 and 3.5. Measured in output pixels the distances are 0.25,
  // 0.25, 0.75 and 1.25, which give these kernel values; dividing by their sum, 1.890625, makes
  // the row add up to 1.
  const std::vector<double> raw{0.8671875, 0.8671875, 0.2265625, -0.0703125};
  for (size_t j = 0; j < 4; ++j) {
    EXPECT_NEAR(down[j], raw[j] / 1.890625, 1e-7) << j;
    EXPECT_NEAR(down[4 + j], raw[3 - j] / 1.890625, 1e-7) << j; // the mirror image
  }
  const auto up = EmbeddingGemma2ImageProcessor::bicubicWeights(2, 4).toVector<float>();
  // When enlarging, the kernel keeps its width of one input pixel per unit. The first centre lies
  // at 0.25, at distances 0.25 and 1.25 from the inputs, so the weights are 0.8671875 and
  // −0.0703125 over their sum 0.796875.
  EXPECT_NEAR(up[0], 1.0882353, 1e-6);
  EXPECT_NEAR(up[1], -0.0882353, 1e-6);
}

TEST(EmbeddingGemma2ImageProcessor, TargetSizesAndSoftTokens) {
  Gemma4ProcessorConfiguration defaults;
  struct Case {
    double width, height;
    int64_t targetWidth, targetHeight, tokens;
  };
  // The scale aims at 280 units of 48 × 48 pixels and the sides are then rounded down to whole
  // units. For 1000 × 500 the factor is √(645120 / 500000) ≈ 1.136, giving 23.7 × 11.8 units,
  // hence 23 × 11 = 253 tokens. Small pictures are enlarged by the same rule. In the last case the
  // height would round to zero units; it is held at one and the width is limited to 280.
  for (const Case& c : {Case{1000, 500, 1104, 528, 253}, Case{640, 480, 912, 672, 266}, Case{48, 48, 768, 768, 256},
                        Case{100000, 2, 280 * 48, 48, 280}}) {
    const MediaSize size = defaults.aspectPreservingTargetSize(MediaSize{c.width, c.height});
    EXPECT_EQ(size, (MediaSize{double(c.targetWidth), double(c.targetHeight)})) << c.width << "x" << c.height;
    // softTokenCount takes the height first, whereas MediaSize is written width first.
    EXPECT_EQ(defaults.softTokenCount(int64_t(size.height), int64_t(size.width)), c.tokens) << c.width << "x" << c.height;
  }
}

TEST(EmbeddingGemma2ImageProcessor, PixelsAtTheTargetSize) {
  EmbeddingGemma2ImageProcessor processor(processorFolder({{"processor_class", "Gemma4Processor"}}).string());
  const auto result = processor.pixels(UserInputImage::bitmap(gradient(100, 50)));
  // 100 × 50 under 280 tokens of 48-pixel units: 1104 × 528, as for 1000 × 500.
  EXPECT_EQ(result.pixels.shape(), (tensor::Shape{1, 3, 528, 1104}));
  EXPECT_EQ(result.pixels.dtype(), tensor::float32);
  EXPECT_EQ(result.tokens, 253);
  const auto values = result.pixels.toVector<float>();
  // A stride of 997 samples the 1.7 million values across planes, rows and columns. Multiplied by
  // 255 they must be whole numbers, because resized pixels are rounded to 8-bit levels.
  for (size_t i = 0; i < values.size(); i += 997) {
    EXPECT_GE(values[i], 0.0f);
    EXPECT_LE(values[i], 1.0f);
    EXPECT_NEAR(values[i] * 255.0f, std::round(values[i] * 255.0f), 1e-3f) << i;
  }
  // The red channel grows left to right; blue stays 40/255 in the flat middle.
  EXPECT_LT(values[10], values[1000]);
  // The index skips two planes of 528 × 1104 and then picks row 264, column 552, the middle of the
  // blue plane.
  EXPECT_NEAR(values[size_t(2 * 528 * 1104 + 264 * 1104 + 552)], 40.0f / 255.0f, 1e-6f);

  // An image already at its target size comes back as rendered, without the 1/255 steps.
  MediaImage exact(48, 48, std::vector<float>(48 * 48 * 3, 0.3f));
  Array same = EmbeddingGemma2ImageProcessor::pixels(exact, 48, 48);
  EXPECT_EQ(same.shape(), (tensor::Shape{1, 3, 48, 48}));
  // The unresized path goes through float16, so the expected value takes the same detour. 0.3 ·
  // 255 = 76.5 lies halfway between two levels, so rounding to 8 bits would show.
  EXPECT_EQ(same.toVector<float>()[0], tensor::asType(tensor::asType(Array(0.3f), tensor::float16), tensor::float32).item<float>());
}

TEST(EmbeddingGemma2ImageProcessor, ResizeMatchesTheWeightMatrices) {
  tensor::random::seed(2);
  Array x = tensor::random::uniform({1, 2, 5, 7});
  Array resized = EmbeddingGemma2ImageProcessor::resized(x, 3, 9);
  Array h = EmbeddingGemma2ImageProcessor::bicubicWeights(5, 3), w = EmbeddingGemma2ImageProcessor::bicubicWeights(7, 9);
  // The height weights (3 × 5) act from the left and the transposed width weights (7 × 9) from the
  // right, turning each 5 × 7 plane into 3 × 9.
  Array reference = tensor::matmul(tensor::matmul(h, x), tensor::transpose(w));
  // Bicubic weights can be negative, so results may overshoot the range and are clipped before
  // rounding. The comparison below allows one 8-bit level of difference.
  reference = tensor::divide(tensor::round(tensor::clip(tensor::multiply(reference, Array(255.0f)), Array(0.0f), Array(255.0f))),
                             Array(255.0f));
  EXPECT_LT(tensor::max(tensor::abs(tensor::subtract(resized, reference))).item<float>(), 1.0f / 255.0f + 1e-6f);
}

TEST(EmbeddingGemma2ImageProcessor, ConfigurationChecks) {
  const std::string unsupported = "Unsupported image processor configuration.";
  const std::vector<nlohmann::json> refused = {
      {{"processor_class", "P"}, {"do_normalize", true}},
      {{"processor_class", "P"}, {"image_processor", {{"do_normalize", true}}}},
      {{"processor_class", "P"}, {"max_soft_tokens", 0}},
      {{"processor_class", "P"}, {"pooling_kernel_size", 0}},
      {{"processor_class", "P"}, {"patch_size", 0}},
      {{"processor_class", "P"}, {"image_processor", {{"patch_size", -3}}}},
      // Sizes no checkpoint ships, beyond what the configuration reader or an image takes.
      {{"processor_class", "P"}, {"max_soft_tokens", int64_t(1) << 40}},
      {{"processor_class", "P"}, {"patch_size", 1000}},
  };
  for (const auto& config : refused)
    EXPECT_EQ(decodingText([&] { EmbeddingGemma2ImageProcessor(processorFolder(config).string()); }), unsupported) << config;
  // rfind with position 0 tests for a prefix: the message has to begin with the offending key.
  EXPECT_EQ(decodingText([&] { EmbeddingGemma2ImageProcessor(processorFolder({{"processor_class", "P"}, {"patch_size", "16"}}).string()); })
                .rfind("patch_size: ", 0),
            0u)
      << "a mistyped size stays a decoding error of its key";
  EXPECT_EQ(decodingText([&] { EmbeddingGemma2ImageProcessor(processorFolder({{"patch_size", 16}}).string()); }).rfind("processor_class: ", 0),
            0u);
  // Settings are also read from the nested image_processor section; the pooling size is not given
  // there and keeps its default of 3.
  EmbeddingGemma2ImageProcessor nested(
      processorFolder({{"processor_class", "P"}, {"image_processor", {{"patch_size", 14}, {"max_soft_tokens", 70}}}}).string());
  EXPECT_EQ(nested.configuration().patchSize, 14);
  EXPECT_EQ(nested.configuration().maxSoftTokens, 70);
  EXPECT_EQ(nested.configuration().poolingKernelSize, 3);
  EXPECT_THROW(EmbeddingGemma2ImageProcessor(scratchFolder("empty").string()), std::runtime_error);
}

// ---- Video ------------------------------------------------------------------------------------

TEST(EmbeddingGemma2VideoProcessor, SampledIndices) {
  std::vector<int64_t> tenth;
  // 300 frames at 30 frames per second last 10 seconds. One sample per second therefore takes
  // every thirtieth frame, from 0 to 270.
  for (int64_t i = 0; i < 10; ++i) tenth.push_back(30 * i);
  EXPECT_EQ(Video::sampledIndices(300, 30.0, 1, 32), tenth);

  // 100 seconds give 100 candidates, which are thinned to 32 at positions i · 99 / 31, rounded
  // down. For i = 6 that is 19.16, so candidate 19 and frame 570; the last one is candidate 99,
  // frame 2970.
  const auto thinned = Video::sampledIndices(3000, 30.0, 1, 32);
  ASSERT_EQ(thinned.size(), 32u);
  EXPECT_EQ(std::vector<int64_t>(thinned.begin(), thinned.begin() + 7), (std::vector<int64_t>{0, 90, 180, 270, 360, 450, 570}));
  EXPECT_EQ(thinned[30], 2850);
  EXPECT_EQ(thinned[31], 2970);

  // A clip shorter than the sampling interval still yields its first frame.
  EXPECT_EQ(Video::sampledIndices(10, 30.0, 1, 32), std::vector<int64_t>{0});
  // Asking for 30 samples per second from a 10 frames per second clip repeats frames: sample k
  // shows frame k / 3, rounded down, and 2 seconds make 60 samples.
  const auto slow = Video::sampledIndices(20, 10.0, 30, 100);
  ASSERT_EQ(slow.size(), 60u);
  EXPECT_EQ(std::vector<int64_t>(slow.begin(), slow.begin() + 6), (std::vector<int64_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(slow.back(), 19);

  // Without a known frame rate the whole list is thinned evenly, here at i · 4 / 2. With a limit
  // of 1 that spacing would divide by zero, so the next case expects just the first frame.
  EXPECT_EQ(Video::sampledIndices(5, std::nullopt, 1, 3), (std::vector<int64_t>{0, 2, 4}));
  EXPECT_EQ(Video::sampledIndices(5, std::nullopt, 1, 1), std::vector<int64_t>{0});
  EXPECT_TRUE(Video::sampledIndices(0, 30.0, 1, 4).empty());
  EXPECT_TRUE(Video::sampledIndices(5, std::nullopt, 1, 0).empty());
}

// Builds valid video settings; the keys in change replace or extend those of the video_processor
// section, so a test can spoil a single value.
nlohmann::json videoConfig(nlohmann::json change = nlohmann::json::object()) {
  nlohmann::json section = {{"fps", 1}, {"max_frames", 4}, {"max_soft_tokens", 70}, {"overflow_strategy", "uniform"},
                            {"add_timestamps", false}};
  section.update(change);
  return {{"processor_class", "Gemma4Processor"}, {"video_processor", section}};
}

TEST(EmbeddingGemma2VideoProcessor, FrameListsAreThinnedAndStacked) {
  Video processor(processorFolder(videoConfig()).string());
  std::vector<UserInputVideoFrame> frames;
  for (int i = 0; i < 10; ++i) {
    Bitmap b{64, 32, std::vector<uint8_t>(64 * 32 * 4, 255)};
    for (size_t p = 0; p < b.rgba.size(); p += 4) b.rgba[p + 2] = uint8_t(i * 20); // blue tells the frames apart
    frames.push_back({UserInputImage::bitmap(b), MediaTime{i, 1}});
  }
  Array stack = processor.frames(UserInputVideo::frames(frames));
  // 64 × 32 under 70 tokens: 528 × 240 (11 × 5 units of 48).
  ASSERT_EQ(stack.shape(), (tensor::Shape{4, 3, 240, 528}));
  // Takes one pixel of the blue channel from each of the kept frames. Frame i has blue 20 · i, so
  // the values identify which frames survived.
  Array blue = tensor::slice(stack, {0, 2, 100, 100}, {4, 3, 101, 101});
  EXPECT_TRUE(tensor::allClose(tensor::reshape(blue, {4}), Array(std::vector<float>{0, 60 / 255.f, 120 / 255.f, 180 / 255.f}),
                               0, 1e-3))
      << "frames 0, 3, 6 and 9 are kept";
  EXPECT_EQ(Video::uniformThinning(10, 4), (std::vector<int64_t>{0, 3, 6, 9}));
  EXPECT_THROW(processor.frames(UserInputVideo::frames({})), EmbeddingGemma2EmbeddingError);
}

TEST(EmbeddingGemma2VideoProcessor, SamplesFilesAtTheConfiguredRate) {
  // One second of 30 frames (YUV4MPEG2), frame k of luma 8·k. At 2 frames per second the frames
  // shown at 0.5/30 s and 15.5/30 s are taken: frames 0 and 15.
  const auto dir = processorFolder(videoConfig({{"fps", 2}}));
  std::string file = "YUV4MPEG2 W32 H16 F30:1 Ip A1:1 C420jpeg\n";
  for (int k = 0; k < 30; ++k) {
    // A frame is its marker line, 32 × 16 luma bytes and two 16 × 8 chroma planes. Chroma at 128
    // is neutral, so the picture is grey and the red channel can stand for the luma.
    file += "FRAME\n";
    file.append(32 * 16, char(8 * k));
    file.append(2 * 16 * 8, char(128));
  }
  writeText(dir / "clip.y4m", file);
  Video processor(dir.string());
  Array stack = processor.frames(UserInputVideo::url(dir / "clip.y4m"));
  // Two samples are below max_frames = 4, so no thinning interferes with the choice by time.
  ASSERT_EQ(stack.shape(0), 2);
  EXPECT_EQ(stack.shape(1), 3);
  const auto values = tensor::reshape(tensor::slice(stack, {0, 0, 5, 5}, {2, 1, 6, 6}), {2}).toVector<float>();
  EXPECT_NEAR(values[0] * 255.0f, 0.0f, 4.0f);
  // Frame 15 has luma 8 · 15 = 120.
  EXPECT_NEAR(values[1] * 255.0f, 120.0f, 4.0f);

  writeText(dir / "broken.y4m", "not a video");
  EXPECT_ANY_THROW(processor.frames(UserInputVideo::url(dir / "broken.y4m")));
}

TEST(EmbeddingGemma2VideoProcessor, SettingsChecks) {
  const std::string unsupported = "Unsupported video sampling.";
  for (const auto& change : std::vector<nlohmann::json>{{{"overflow_strategy", "truncate"}},
                                                         {{"add_timestamps", true}},
                                                         {{"fps", 0}},
                                                         {{"max_frames", 0}},
                                                         {{"max_soft_tokens", -1}}})
    EXPECT_EQ(decodingText([&] { Video(processorFolder(videoConfig(change)).string()); }), unsupported) << change;
  // Keys already in camel case match too.
  nlohmann::json camel = {{"processor_class", "P"},
                          {"videoProcessor", {{"fps", 2.5}, {"maxFrames", 3}, {"maxSoftTokens", 9}, {"overflowStrategy", "uniform"},
                                              {"addTimestamps", false}}}};
  Video accepted(processorFolder(camel).string());
  EXPECT_EQ(accepted.maximumFrames, 3);
  EXPECT_EQ(accepted.framesPerSecond, 2.5);
  // An absent key is reported with its full path, unlike a value that is present but unsupported.
  nlohmann::json missing = videoConfig();
  missing["video_processor"].erase("fps");
  EXPECT_EQ(decodingText([&] { Video(processorFolder(missing).string()); }), "video_processor.fps: Missing required key.");
  nlohmann::json normalized = videoConfig();
  // The video processor also applies the image checks to the top level of the same file, hence the
  // image processor's message.
  normalized["do_normalize"] = true;
  EXPECT_EQ(decodingText([&] { Video(processorFolder(normalized).string()); }), "Unsupported image processor configuration.");
}

// ---- Audio ------------------------------------------------------------------------------------

nlohmann::json audioConfig(nlohmann::json change = nlohmann::json::object()) {
  nlohmann::json section = {{"feature_size", 128}, {"sampling_rate", 16000}, {"frame_length", 512}, {"hop_length", 160},
                            {"fft_length", 1024},  {"min_frequency", 125.0}, {"max_frequency", 7600.0}, {"mel_floor", 0.001}};
  section.update(change);
  return {{"feature_extractor", section}};
}

TEST(EmbeddingGemma2AudioProcessor, RowsPerClip) {
  EmbeddingGemma2AudioProcessor processor(processorFolder(audioConfig()).string());
  // Rows follow (n + 256 − 513) / 160 + 1, rounded down. For 480,000 samples that is 2998 + 1 =
  // 2999; the longer clip gives the same count because input is cut at 480,000 samples, 30 seconds
  // at 16 kHz.
  EXPECT_EQ(processor.features(tensor::zeros({600000})).shape(), (tensor::Shape{2999, 128}));
  EXPECT_EQ(processor.features(tensor::zeros({480000})).shape(), (tensor::Shape{2999, 128}));
  // 256 samples miss the first row by one: 256 + 256 is less than 513.
  EXPECT_EQ(processor.features(tensor::zeros({256})).shape(), (tensor::Shape{0, 128}));
  EXPECT_EQ(processor.features(tensor::zeros({257})).shape(), (tensor::Shape{1, 128})); // frameLength / 2 + 1
  Array silence = processor.features(UserInputAudio::array(tensor::zeros({1000})));
  // Silence has no energy in the bands, so the value is the logarithm of mel_floor and not minus
  // infinity.
  EXPECT_NEAR(silence.toVector<float>()[0], std::log(0.001f), 1e-6f);
  EXPECT_THROW(processor.features(UserInputAudio::array(tensor::zeros({2, 500}))), EmbeddingGemma2EmbeddingError);

  // Half of 511 is rounded down to 255, so 256 + 255 = 511 stays one short of the 512 samples
  // needed and no row results.
  EmbeddingGemma2AudioProcessor odd(processorFolder(audioConfig({{"frame_length", 511}})).string());
  EXPECT_EQ(odd.features(tensor::zeros({256})).shape(), (tensor::Shape{0, 128}));
}

TEST(EmbeddingGemma2AudioProcessor, DecodesFilesToMonoAtTheModelRate) {
  // A stereo 8 kHz WAV of one second: decoded, mixed down and resampled to 16 kHz.
  const auto dir = processorFolder(audioConfig());
  std::vector<int16_t> samples(8000 * 2);
  // Both channels carry the same sine, so mixing down to mono cannot cancel it.
  for (size_t i = 0; i < 8000; ++i) samples[2 * i] = samples[2 * i + 1] = int16_t(8000 * std::sin(double(i) * 0.3));
  std::string wav = "RIFF";
  // WAV headers store numbers with the low byte first; writing byte by byte gives that order on
  // any machine.
  auto u32 = [&](uint32_t v) { for (int b = 0; b < 4; ++b) wav.push_back(char((v >> (8 * b)) & 0xff)); };
  auto u16 = [&](uint16_t v) { for (int b = 0; b < 2; ++b) wav.push_back(char((v >> (8 * b)) & 0xff)); };
  // The RIFF size leaves out the first 8 bytes of the file: 36 remaining header bytes plus 32,000
  // bytes of samples.
  u32(uint32_t(36 + samples.size() * 2));
  wav += "WAVEfmt ";
  // The comma operator runs the calls from left to right, which fixes the order of the header
  // fields. Two channels of 2 bytes make 4 bytes per sample frame and 8000 · 4 bytes per second.
  u32(16), u16(1), u16(2), u32(8000), u32(8000 * 4), u16(4), u16(16);
  wav += "data";
  u32(uint32_t(samples.size() * 2));
  wav.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  writeText(dir / "clip.wav", wav);
  EmbeddingGemma2AudioProcessor processor(dir.string());
  Array features = processor.features(UserInputAudio::url(dir / "clip.wav"));
  // About 16,000 samples: (16,000 + 256 − 513) / 160 + 1 = 99 rows, give or take the resampler's edge.
  EXPECT_NEAR(double(features.shape(0)), 99.0, 2.0);
  EXPECT_EQ(features.shape(1), 128);
  EXPECT_THROW(processor.features(UserInputAudio::url(dir / "missing.wav")), std::exception);
}

TEST(EmbeddingGemma2AudioProcessor, ToneLandsInItsMelBand) {
  EmbeddingGemma2AudioProcessor processor(processorFolder(audioConfig()).string());
  std::vector<float> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(std::sin(2 * M_PI * 1000.0 * double(i) / 16000.0));
  Array features = processor.features(Array(tone));
  // A row from the middle of the clip lies fully inside the steady tone, away from the edges.
  const auto row = tensor::slice(features, 0, 50, 51).toVector<float>();
  // The strongest band is the one whose centre lies nearest 1 kHz.
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  // 128 overlapping bands need 130 edge points and so 129 equal steps on the mel scale.
  const double step = (mel(7600) - mel(125)) / 129.0;
  // Band b has its centre b + 1 steps above the lower limit, hence the − 1. 1 kHz lies about 40.4
  // steps up, which makes band 39 the expected one.
  const int expected = int(std::lround((mel(1000) - mel(125)) / step)) - 1;
  const int strongest = int(std::max_element(row.begin(), row.end()) - row.begin());
  EXPECT_NEAR(strongest, expected, 1);
}

TEST(EmbeddingGemma2AudioProcessor, WindowAndFilters) {
  EmbeddingGemma2AudioProcessor small(processorFolder(audioConfig({{"frame_length", 4}, {"fft_length", 8}, {"feature_size", 2}})).string());
  // This is the periodic Hann window, which peaks at index 2 of 4; the symmetric form would give
  // 0, 0.75, 0.75, 0.
  EXPECT_EQ(small.window, (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));

  // 513 is the number of frequency bins of a 1024-point transform, 1024 / 2 + 1. The result is
  // stored bin by bin, so bin j of band b is at j · 128 + b.
  const auto filters = EmbeddingGemma2AudioProcessor::melFilters(513, 128, 125, 7600, 16000);
  ASSERT_EQ(filters.size(), size_t(513 * 128));
  // The first 128 entries belong to bin 0, at 0 Hz, which lies below the lower limit of 125 Hz for
  // every band.
  for (int b = 0; b < 128; ++b) EXPECT_EQ(filters[size_t(b)], 0.0f);
  EXPECT_LE(*std::max_element(filters.begin(), filters.end()), 1.0f);
  // Band 10 rises then falls over its bins (one peak, no other non-zero run).
  std::vector<float> band;
  for (int j = 0; j < 513; ++j) band.push_back(filters[size_t(j * 128 + 10)]);
  const auto peak = std::max_element(band.begin(), band.end()) - band.begin();
  EXPECT_GT(band[size_t(peak)], 0.5f);
  // Walks from the peak to the right until the weights reach zero; the next line does the same to
  // the left. Neither side may rise again on the way.
  for (auto j = peak; j + 1 < 513 && band[size_t(j + 1)] > 0; ++j) EXPECT_LE(band[size_t(j + 1)], band[size_t(j)]);
  for (auto j = peak; j > 0 && band[size_t(j - 1)] > 0; --j) EXPECT_LE(band[size_t(j - 1)], band[size_t(j)]);
}

TEST(EmbeddingGemma2AudioProcessor, SettingsChecks) {
  const std::string unsupported = "Unsupported audio feature extractor.";
  // The cases include a zero floor, whose logarithm is infinite, an upper limit above half the
  // sampling rate of 16,000, a lower limit above the upper one, and a transform shorter than the
  // 512-sample frame.
  for (const auto& change : std::vector<nlohmann::json>{{{"preemphasis", 0.97}},
                                                         {{"input_scale_factor", 2}},
                                                         {{"per_bin_mean", {0.0}}},
                                                         {{"mel_floor", 0}},
                                                         {{"max_frequency", 8001}},
                                                         {{"fft_length", 256}},
                                                         {{"min_frequency", 8000}},
                                                         {{"fft_length", 1 << 30}}})
    EXPECT_EQ(decodingText([&] { EmbeddingGemma2AudioProcessor(processorFolder(audioConfig(change)).string()); }), unsupported)
        << change;
  // Optional steps are accepted when their values switch them off: no pre-emphasis, a scale of 1
  // and a null mean.
  EXPECT_NO_THROW(EmbeddingGemma2AudioProcessor(
      processorFolder(audioConfig({{"preemphasis", 0}, {"input_scale_factor", 1}, {"per_bin_mean", nullptr}})).string()));
  EXPECT_EQ(decodingText([&] { EmbeddingGemma2AudioProcessor(processorFolder({{"feature_extractor", {{"feature_size", 2}}}}).string()); }),
            "feature_extractor.sampling_rate: Missing required key.");
}

// ---- The processors' file ----------------------------------------------------------------------

// "processor_config.json" is read as plain JSON by all three processors: the same settings with a
// comment or a trailing comma are refused as the syntax error they are, where they were read.
TEST(EmbeddingGemma2Processors, ReadTheirConfigurationAsPlainJSON) {
  // The two helpers fill different top-level sections, so merging them gives one file that all
  // three processors can read.
  const nlohmann::json settings = [] {
    nlohmann::json all = videoConfig();
    all.update(audioConfig());
    return all;
  }();
  const std::string plain = settings.dump(1);
  const auto folderOf = [](const std::string& text) {
    const auto dir = scratchFolder("processor");
    writeText(dir / "processor_config.json", text);
    return dir.string();
  };
  EXPECT_NO_THROW(EmbeddingGemma2ImageProcessor(folderOf(plain)));
  EXPECT_NO_THROW(Video(folderOf(plain)));
  EXPECT_NO_THROW(EmbeddingGemma2AudioProcessor(folderOf(plain)));
  // The first variant puts a comment line in front; the second cuts the last closing brace and
  // writes it again behind a comma. The settings themselves stay the same, so only the syntax can
  // be the reason for the refusal.
  for (const std::string& json5 : {"// written by hand\n" + plain, plain.substr(0, plain.rfind('}')) + ",}"}) {
    SCOPED_TRACE(json5);
    EXPECT_THROW(EmbeddingGemma2ImageProcessor(folderOf(json5)), Json5Error);
    EXPECT_THROW(Video(folderOf(json5)), Json5Error);
    EXPECT_THROW(EmbeddingGemma2AudioProcessor(folderOf(json5)), Json5Error);
  }
}

} // namespace
} // namespace pellucor::testing
