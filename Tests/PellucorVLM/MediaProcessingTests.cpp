#include "PellucorVLM/MediaProcessing.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace pellucor {
namespace {

namespace MP = MediaProcessing;

/// A one-row image whose red, green and blue hold the same values.
MediaImage mediaProcessingRow(const std::vector<float>& values) {
  std::vector<float> rgb;
  for (float v : values) rgb.insert(rgb.end(), {v, v, v});
  return MediaImage(std::int64_t(values.size()), 1, rgb);
}

std::vector<float> mediaProcessingRed(const MediaImage& image) {
  std::vector<float> out;
  for (size_t i = 0; i < image.pixels().size(); i += 3) out.push_back(image.pixels()[i]);
  return out;
}

TEST(MediaProcessing, BicubicShrinkAveragesWithTheStretchedKernel) {
  // 4 → 2: output 0 is centred on source position 1.0; taps at 0..3 sit at −0.25, 0.25, 0.75,
  // 1.25 of the stretched Catmull-Rom kernel: 0.8671875, 0.8671875, 0.2265625, −0.0703125.
  const MediaImage out = MP::resampleBicubic(mediaProcessingRow({0, 0, 1, 1}), {2, 1});
  ASSERT_EQ(out.pixelWidth(), 2);
  const double sum = 0.8671875 * 2 + 0.2265625 - 0.0703125;
  EXPECT_NEAR(mediaProcessingRed(out)[0], (0.2265625 - 0.0703125) / sum, 1e-6);
  EXPECT_NEAR(mediaProcessingRed(out)[1], 1 - (0.2265625 - 0.0703125) / sum, 1e-6);
  EXPECT_EQ(out.extent(), (MediaSize{2, 1}));
}

TEST(MediaProcessing, ResampleKeepsConstantsAndIdentity) {
  std::vector<float> values(7 * 5 * 3, 0.25f);
  const MediaImage flat(7, 5, values);
  for (auto method : {ResamplingMethod::bicubic, ResamplingMethod::lanczos}) {
    for (MediaSize target : {MediaSize{3, 2}, MediaSize{16, 9}}) {
      const MediaImage out = MP::resampled(flat, target, method);
      ASSERT_EQ(out.pixelWidth(), std::int64_t(target.width));
      for (float v : out.pixels()) EXPECT_NEAR(v, 0.25f, 1e-5);
    }
  }
  const MediaImage ramp = mediaProcessingRow({0.1f, 0.5f, 0.9f, 0.3f});
  EXPECT_EQ(mediaProcessingRed(MP::resampleBicubic(ramp, {4, 1})), mediaProcessingRed(ramp));
}

// Resampling a picture as it is tone-mapped gives exactly the values of tone-mapping it whole first,
// in either order of passes (PIL runs the vertical one first where a picture widens and
// shortens), at the same size, and for a lazily scaled picture; likewise for the resize in floats.
TEST(MediaProcessing, ToneMappedResampleEqualsToneMappingFirst) {
  std::vector<float> values(9 * 7 * 3);
  for (size_t i = 0; i < values.size(); ++i) values[i] = float((i * 37) % 101) / 100.0f;
  values[5] = 1.25f; // beyond white and below black, where the curve extends oddly
  values[6] = -0.1f;
  const MediaImage picture(9, 7, values);
  for (MediaImage source : {picture, picture.withExtent({4.5, 3.5})})
    for (MediaSize target : {MediaSize{4, 3}, MediaSize{15, 4}, MediaSize{4, 12}, MediaSize{9, 7}})
      for (auto resizer : {MP::ByteResizer::pil, MP::ByteResizer::torchvision}) {
        const MediaImage whole = MP::resampleBicubicInBytes(MP::inSRGBToneCurveSpace(source), target, resizer);
        const MediaImage fused = MP::inSRGBToneCurveSpaceResampledBicubicInBytes(source, target, resizer);
        EXPECT_EQ(fused.pixels(), whole.pixels()) << target.width << "x" << target.height;
        EXPECT_EQ(fused.extent(), whole.extent());
      }
  // The same for the resize in floats.
  for (MediaImage source : {picture, picture.withExtent({4.5, 3.5})})
    for (MediaSize target : {MediaSize{4, 3}, MediaSize{15, 4}, MediaSize{4, 12}, MediaSize{9, 7}}) {
      const MediaImage whole = MP::resampleBicubic(MP::inSRGBToneCurveSpace(source), target);
      const MediaImage fused = MP::inSRGBToneCurveSpaceResampledBicubic(source, target);
      EXPECT_EQ(fused.pixels(), whole.pixels()) << target.width << "x" << target.height;
      EXPECT_EQ(fused.extent(), whole.extent());
    }
  // Black stays black through the curve, so padding with black before or after mapping is the same.
  EXPECT_EQ(MP::padToSquare(MP::inSRGBToneCurveSpace(picture), MediaColor{0, 0, 0}).pixels(),
            MP::inSRGBToneCurveSpace(MP::padToSquare(picture, MediaColor{0, 0, 0})).pixels());
}

TEST(MediaProcessing, ArrayLayoutIsChannelPlanes) {
  // Two pixels: (1, 2, 3) and (4, 5, 6) → [1, 3, 1, 2] with planes red, green, blue.
  const MediaImage image(2, 1, {1, 2, 3, 4, 5, 6});
  const tensor::Array a = MP::asMLXArray(image);
  EXPECT_EQ(a.shape(), (tensor::Shape{1, 3, 1, 2}));
  EXPECT_EQ(a.toVector<float>(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(MediaProcessing, NormalizeAndToneCurves) {
  const MediaImage n = MP::normalize(mediaProcessingRow({0, 0.5f, 1}), {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5});
  EXPECT_EQ(mediaProcessingRed(n), (std::vector<float>{-1, 0, 1}));
  // An 8-bit sRGB bitmap goes to linear light; the sRGB curve brings the byte values back.
  Bitmap bitmap{2, 1, {0, 128, 255, 255, 64, 200, 10, 255}};
  const MediaImage srgb = MP::inSRGBToneCurveSpace(MediaImage::fromBitmap(bitmap));
  const std::vector<float> expected{0, 128 / 255.f, 1, 64 / 255.f, 200 / 255.f, 10 / 255.f};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(srgb.pixels()[i], expected[i], 1e-4);
  const MediaImage back = MP::inLinearToneCurveSpace(srgb);
  EXPECT_NEAR(back.pixels()[1], MediaImage::fromBitmap(bitmap).pixels()[1], 1e-5);
  // Transparency lies over white: black text on a clear ground stays black on white.
  Bitmap clear{3, 1, {0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 128}};
  const std::vector<float> laid = MediaImage::fromBitmap(clear).pixels();
  const float halfGrey = MediaImage::fromBitmap(Bitmap{1, 1, {127, 127, 127, 255}}).pixels()[0];
  const std::vector<float> expectedLaid{1, 1, 1, 0, 0, 0, halfGrey, halfGrey, halfGrey};
  for (size_t i = 0; i < expectedLaid.size(); ++i) EXPECT_FLOAT_EQ(laid[i], expectedLaid[i]) << i;
}

TEST(MediaProcessing, SizeArithmetic) {
  EXPECT_EQ(MP::bestFit({1000, 500}, {448, 448}), (MediaSize{448, 224}));
  EXPECT_EQ(MP::bestFit({3, 1}, {5, 5}), (MediaSize{5, 2}));
  EXPECT_EQ(MP::centerCrop(MediaRect{0, 0, 300, 200}, {250, 250}), (MediaRect{25, 0, 250, 200}));
  const MediaSize shortest = MP::fitIn({640, 480}, 224);
  EXPECT_NEAR(shortest.width, 298.6667, 1e-3);
  EXPECT_EQ(shortest.height, 224);
  EXPECT_EQ(MP::fitInLongestEdge({640, 480}, 320), (MediaSize{320, 240}));
  EXPECT_EQ(MP::fitInLongestEdge({640, 480}, 1000), (MediaSize{640, 480}));
  EXPECT_TRUE(MP::rectSmallerOrEqual({0, 0, 10, 10}, {10, 12}));
  EXPECT_FLOAT_EQ(MP::aspectRatioForResample(MediaImage(1000, 500, std::vector<float>(1000 * 500 * 3)), {224, 224}), 0.5f);
}

TEST(MediaProcessing, ApplyScalesLazilyThenResamplesOnce) {
  const MediaImage big(100, 50, std::vector<float>(100 * 50 * 3, 0.5f));
  UserInputProcessing request;
  EXPECT_TRUE(MP::apply(big, request).sharesPixels(big));
  request.resize = UserInputProcessing::Size{448, 448};
  const MediaImage scaled = MP::apply(big, request);
  EXPECT_NEAR(scaled.extent().width, 448, 1e-9);
  EXPECT_NEAR(scaled.extent().height, 224, 1e-9);
  EXPECT_TRUE(scaled.sharesPixels(big));
  EXPECT_EQ(MP::asMLXArray(scaled).shape(), (tensor::Shape{1, 3, 224, 448}));
}

TEST(MediaProcessing, CropAndPad) {
  std::vector<float> px;
  for (int i = 0; i < 6; ++i) px.insert(px.end(), {float(i), float(i), float(i)});
  const MediaImage image(6, 1, px);
  const MediaImage cropped = MP::centerCrop(image, {2, 5});
  EXPECT_EQ(mediaProcessingRed(cropped), (std::vector<float>{2, 3}));
  EXPECT_TRUE(MP::centerCrop(image, {10, 10}).sharesPixels(image));
  const MediaImage square = MP::padToSquare(MediaImage(2, 4, std::vector<float>(24, 1.0f)), {0.5f, 0.5f, 0.5f});
  EXPECT_EQ(square.pixelWidth(), 4);
  EXPECT_EQ(square.pixelHeight(), 4);
  EXPECT_EQ(mediaProcessingRed(square), (std::vector<float>{0.5f, 1, 1, 0.5f, 0.5f, 1, 1, 0.5f, 0.5f, 1, 1, 0.5f, 0.5f, 1, 1, 0.5f}));
}

TEST(MediaProcessing, OversizedTargetsAreRefusedBeforeAllocating) {
  const MediaImage small(2, 2, std::vector<float>(12, 0));
  EXPECT_THROW(MP::resampleBicubic(small, {1e6, 1e6}), VLMError);
  EXPECT_THROW(MP::resampleBicubic(small, {std::nan(""), 4}), VLMError);
  EXPECT_THROW(MP::asMLXArray(small.withExtent({1e9, 1e9})), VLMError);
  EXPECT_THROW(MediaImage::fromBitmap(Bitmap{2, 2, {1, 2, 3}}), VLMError);
}

// ---- Video sampling ------------------------------------------------------------------------

UserInputVideoProcessing mediaProcessingRate(double r) {
  UserInputVideoProcessing p;
  p.setTargetFramesPerSecond(r);
  return p;
}

TEST(VideoSampling, FrameCountsAndTimes) {
  const MediaTime tenSeconds{6000, 600};
  EXPECT_EQ(MP::frameCount(mediaProcessingRate(2.0), tenSeconds, nullptr), 20);
  const auto times = MP::sampleTimes(20, tenSeconds);
  ASSERT_EQ(times.size(), 20u);
  const std::vector<std::int64_t> head{0, 316, 632, 947, 1263};
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(times[i].value, head[i]);
  EXPECT_EQ(times[18].value, 5684);
  EXPECT_EQ(times[19].value, 6000);

  UserInputVideoProcessing eight;
  eight.setTargetFrames(8);
  const std::int64_t n = std::min<std::int64_t>(4, MP::frameCount(eight, tenSeconds, nullptr));
  std::vector<std::int64_t> values;
  for (const auto& t : MP::sampleTimes(n, tenSeconds)) values.push_back(t.value);
  EXPECT_EQ(values, (std::vector<std::int64_t>{0, 2000, 4000, 6000}));

  EXPECT_EQ(MP::frameCount({}, tenSeconds, nullptr), 10);
  EXPECT_EQ(MP::frameCount({}, tenSeconds, [](const MediaTime&) { return 2.0; }), 20);
  EXPECT_EQ(MP::frameCount(mediaProcessingRate(1.0), MediaTime{1500, 600}, nullptr), 3); // 2.5 rounds away from zero
  EXPECT_EQ(MP::frameCount(mediaProcessingRate(1.0), MediaTime{120, 600}, nullptr), 0);
  EXPECT_EQ(MP::sampleTimes(0, MediaTime{120, 600}).size(), 1u);
  EXPECT_THROW(MP::frameCount({}, tenSeconds, [](const MediaTime&) { return INFINITY; }), VLMError);
}

std::vector<UserInputVideoFrame> framesAt(const std::vector<std::int64_t>& stamps, std::int32_t timescale) {
  std::vector<UserInputVideoFrame> frames;
  for (size_t i = 0; i < stamps.size(); ++i) {
    const auto shade = std::uint8_t(10 * (i + 1));
    Bitmap b{2, 2, std::vector<std::uint8_t>(16, shade)};
    for (int p = 0; p < 4; ++p) b.rgba[size_t(4 * p + 3)] = 255;
    frames.push_back(UserInputVideoFrame{UserInputImage::bitmap(b), MediaTime{stamps[i], timescale}});
  }
  return frames;
}

std::vector<std::int64_t> keptStamps(const std::vector<std::int64_t>& stamps, double framesPerSecond) {
  const auto video = UserInputVideo::frames(framesAt(stamps, 1000));
  const ProcessedFrames result = MP::asProcessedSequence(video, mediaProcessingRate(framesPerSecond), nullptr,
                                                         std::numeric_limits<std::int64_t>::max(),
                                                         [](const MP::MediaFrame& f) { return f; });
  std::vector<std::int64_t> kept;
  for (const auto& t : result.timestamps) kept.push_back(t.value);
  EXPECT_EQ(result.frames.size(), kept.size());
  return kept;
}

TEST(VideoSampling, FrameListsKeepTheFramesAtTheSampleTimes) {
  EXPECT_EQ(keptStamps({0, 500, 1000, 1500, 2000}, 1.0), (std::vector<std::int64_t>{0, 2000}));
  // The times run from the first frame's time stamp, not from 0.
  EXPECT_EQ(keptStamps({1000, 1500, 2000}, 2.0), (std::vector<std::int64_t>{1000, 2000}));
  EXPECT_EQ(keptStamps({0}, 1.0), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(keptStamps({5000}, 1.0), (std::vector<std::int64_t>{5000}));
  EXPECT_EQ(keptStamps({5000, 6000, 7000, 8000}, 1.0), (std::vector<std::int64_t>{5000, 6000, 8000}));

  const auto video = UserInputVideo::frames(framesAt({0, 500, 1000, 1500, 2000}, 1000));
  const ProcessedFrames result = MP::asProcessedSequence(video, 1, [](const MP::MediaFrame& f) { return f; });
  EXPECT_EQ(result.totalDuration, (MediaTime{2000, 1000}));
  EXPECT_EQ(result.frames.at(0).shape(), (tensor::Shape{1, 3, 2, 2}));

  try {
    MP::asProcessedSequence(UserInputVideo::frames({}), 1, [](const MP::MediaFrame& f) { return f; });
    FAIL();
  } catch (const VLMError& e) {
    EXPECT_STREQ(e.what(), "Processing error: Video frame input must contain at least one frame.");
  }
}

TEST(VideoSampling, FilesWithoutAVideoTrackAreRefused) {
  const auto path = std::filesystem::path(BRINDLE_BINARY_DIR) / "vlm-not-a-video.mp4";
  { std::ofstream(path) << "this is not a video file"; }
  EXPECT_THROW(MP::asProcessedSequence(UserInputVideo::url(path), 1, [](const MP::MediaFrame& f) { return f; }),
               VLMError);
}

} // namespace
} // namespace pellucor

namespace pellucor {
namespace {

/// An uncompressed YUV4MPEG2 clip whose frames get brighter one by one, `fps` frames every
/// `seconds` seconds.
std::filesystem::path y4mClip(const std::string& name, int frames, int fps, int width = 32, int height = 16,
                              int seconds = 1) {
  std::string s = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" + std::to_string(fps) +
                  ":" + std::to_string(seconds) + " Ip A1:1 C420jpeg\n";
  for (int f = 0; f < frames; ++f) {
    s += "FRAME\n";
    s.append(size_t(width * height), static_cast<char>(16 + f * 20));
    s.append(size_t(width * height / 2), static_cast<char>(128));
  }
  const auto path = std::filesystem::path(BRINDLE_BINARY_DIR) / name;
  std::ofstream(path, std::ios::binary) << s;
  return path;
}

/// A mono 16-bit WAV of silence.
std::filesystem::path silentWav(const std::string& name) {
  auto put32 = [](std::string& s, std::uint32_t v) { for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff); };
  auto put16 = [](std::string& s, std::uint16_t v) { s += char(v & 0xff); s += char(v >> 8); };
  const std::string data(16000, '\0');
  std::string s = "RIFF";
  put32(s, std::uint32_t(36 + data.size()));
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);
  put16(s, 1);
  put32(s, 8000);
  put32(s, 16000);
  put16(s, 2);
  put16(s, 16);
  s += "data";
  put32(s, std::uint32_t(data.size()));
  s += data;
  const auto path = std::filesystem::path(BRINDLE_BINARY_DIR) / name;
  std::ofstream(path, std::ios::binary) << s;
  return path;
}

TEST(VideoSampling, FilesAreSampledAtEvenlySpacedTimes) {
  // Ten frames at 10 per second: one second. Four samples fall at 0, 1/3, 2/3 and 1 s and take
  // the frames shown then (0, 0.3, 0.6 and the last at 0.9 s).
  const auto clip = y4mClip("vlm-clip.y4m", 10, 10);
  UserInputVideoProcessing four;
  four.setTargetFramesPerSecond(4.0);
  std::vector<float> brightness;
  const ProcessedFrames result = MP::asProcessedSequence(
      UserInputVideo::url(clip), four, nullptr, std::numeric_limits<std::int64_t>::max(),
      [&](const MP::MediaFrame& frame) {
        brightness.push_back(MP::inSRGBToneCurveSpace(frame.image).pixels()[0]);
        return frame;
      });
  ASSERT_EQ(result.frames.size(), 4u);
  EXPECT_NEAR(result.totalDuration.seconds(), 1.0, 0.05);
  std::vector<double> seconds;
  for (const auto& t : result.timestamps) seconds.push_back(t.seconds());
  EXPECT_NEAR(seconds[0], 0.0, 1e-3);
  EXPECT_NEAR(seconds[1], 0.3, 1e-3);
  EXPECT_NEAR(seconds[2], 0.6, 1e-3);
  EXPECT_NEAR(seconds[3], 0.9, 1e-3);
  EXPECT_TRUE(std::is_sorted(brightness.begin(), brightness.end()));
  EXPECT_EQ(result.frames[0].shape(), (tensor::Shape{1, 3, 16, 32}));

  // Without callbacks: 25 frames at 10 per second (2.5 s) at 1 per second give 2 frames (truncated).
  EXPECT_EQ(MP::asImageSequence(y4mClip("vlm-clip-long.y4m", 25, 10), 1).size(), 2u);

  // A frame limit caps the samples; an audio-only file has no video track.
  const ProcessedFrames two = MP::asProcessedSequence(UserInputVideo::url(clip), four, nullptr, 2,
                                                      [](const MP::MediaFrame& f) { return f; });
  EXPECT_EQ(two.frames.size(), 2u);
  try {
    MP::asProcessedSequence(UserInputVideo::url(silentWav("vlm-silence.wav")), 1, [](const MP::MediaFrame& f) { return f; });
    FAIL();
  } catch (const VLMError& e) {
    EXPECT_EQ(e.kind(), VLMError::Case::noVideoTrackFound);
  }

  // A file whose duration cannot be read (a video stream without frames).
  try {
    MP::asProcessedSequence(UserInputVideo::url(y4mClip("vlm-empty.y4m", 0, 10)), 1, [](const MP::MediaFrame& f) { return f; });
    FAIL();
  } catch (const MP::MediaProcessingError& e) {
    EXPECT_STREQ(e.what(), "Failed to load the asset's duration");
    EXPECT_EQ(e.domain(), "MediaProcessing");
    EXPECT_EQ(e.code(), -1);
  }
}

TEST(VideoSampling, ShortFilesAskingForTooManyPixelsAreRefusedAfterTheirFirstFrame) {
  // Three frames of 520 x 520 a thousand seconds apart: a 1.2 MB file whose 50 minutes at 2 frames
  // per second ask for 1024 samples, 277 million pixels, which held processed, rendered and cut
  // into patches took over 10 GB.
  const auto clip = y4mClip("vlm-slow-clip.y4m", 3, 1, 520, 520, 1000);
  int calls = 0;
  const auto count = [&](const MP::MediaFrame& f) { ++calls; return f; };
  UserInputVideoProcessing two;
  two.setTargetFramesPerSecond(2.0);
  try {
    MP::asProcessedSequence(UserInputVideo::url(clip), two, nullptr, std::numeric_limits<std::int64_t>::max(), count);
    FAIL() << "sampled";
  } catch (const VLMError& e) {
    EXPECT_EQ(e.kind(), VLMError::Case::processing);
    EXPECT_NE(std::string(e.what()).find("1024 frames of 520 \u00d7 520"), std::string::npos) << e.what();
  }
  EXPECT_THROW(MP::asImageSequence(clip, 2), VLMError);
  EXPECT_EQ(calls, 1); // the first frame, which tells what they all would hold
  // Fewer samples of the same file are taken (each the frame shown at its time).
  const ProcessedFrames few = MP::asProcessedSequence(UserInputVideo::url(clip), two, nullptr, 4, count);
  EXPECT_EQ(few.frames.size(), 4u);
  EXPECT_EQ(calls, 5);
}

TEST(VideoSampling, WhatIsHeldIsTheProcessedFrames) {
  // 600 samples of 640 x 360 are 138 million pixels as decoded, but each is processed as it comes
  // and a processor that makes it small (as a vision tower's does) holds 600 frames of 32 x 18.
  // Before, the clip was refused before it was decoded, for the pixels of its decoded frames.
  const auto clip = y4mClip("vlm-long-clip.y4m", 3, 1, 640, 360, 300);
  UserInputVideoProcessing rate;
  rate.setTargetFramesPerSecond(2.0 / 3.0);
  const auto shrink = [](const MP::MediaFrame& f) {
    return MP::MediaFrame{MediaImage(32, 18, std::vector<float>(32 * 18 * 3, 0.5f)), f.timeStamp};
  };
  const ProcessedFrames sampled =
      MP::asProcessedSequence(UserInputVideo::url(clip), rate, nullptr, std::numeric_limits<std::int64_t>::max(), shrink);
  EXPECT_EQ(sampled.frames.size(), 600u);
  // Kept at the decoded size, the same frames are refused once the first shows what they hold.
  EXPECT_THROW(MP::asProcessedSequence(UserInputVideo::url(clip), rate, nullptr, std::numeric_limits<std::int64_t>::max(),
                                       [](const MP::MediaFrame& f) { return f; }),
               VLMError);
}

} // namespace
} // namespace pellucor
