// Audio and video files from outside through the bounded FFmpeg decoding of user input (and the
// still-image reader beside it). The first byte picks what is asked of the file; the rest is the
// file. Every call either gives data within its limits or throws UserInputError.
// Still images that declare between 4 million pixels and the reader's cap are skipped: they are
// accepted by design (the cap is 268 million pixels; a GIF's decoder holds three frames of that
// size), and they only measure this target's memory limit.
#include "PellucorCommon/UserInput/Bitmap.h"
#include "PellucorCommon/UserInput/MediaDecoding.h"
#include "PellucorCommon/UserInput/UserInputError.h"
#include "PellucorCommon/UserInput/VideoFramesAt.h"
#include "Tensor/io/JpegHuffmanCheck.h"

// The header reader of stb_image, this file's own copy (the intake's is private to it).
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pellucor;

namespace {

void checkFrames(const std::vector<DecodedVideoFrame>& frames, const VideoDecodingLimits& limits) {
  if (std::int64_t(frames.size()) > limits.maximumFrames) std::abort();
  for (const auto& f : frames) {
    const auto& b = f.image;
    if (b.width < 1 || b.height < 1 || b.width * b.height > limits.maximumPixelsPerFrame) std::abort();
    if (std::int64_t(b.rgba.size()) != b.width * b.height * 4) std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const fs::path file = fs::temp_directory_path() / ("fuzz-media-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
  }
  VideoDecodingLimits video;
  video.maximumDurationSeconds = 30;
  video.maximumFrames = 8;
  video.maximumPixelsPerFrame = 256 * 256;
  AudioDecodingLimits audio;
  audio.maximumDurationSeconds = 30;
  try {
    switch (data[0] % 5) {
    case 0: {
      const std::int64_t channels = 1 + (data[0] >> 7);
      auto samples = decodeAudioFile(file, 8000, channels, audio);
      if (samples.size() % std::size_t(channels) != 0) std::abort();
      if (samples.size() > std::size_t(8000 * 31 * channels)) std::abort();
      break;
    }
    case 1: checkFrames(decodeVideoFile(file, std::nullopt, video), video); break;
    case 2: checkFrames(decodeVideoFile(file, 2.0, video), video); break;
    case 3: checkFrames(decodeVideoFramesAt(file, {0.0, 0.5, 1.0, 100.0}, video), video); break;
    default: {
      (void)probeVideoFile(file);
      int w = 0, h = 0, n = 0;
      // (What stb_image trusts in a file, which it reads with the header, is checked first.)
      if (tensor::imageDecoderInputFits(data + 1, size - 1) &&
          stbi_info_from_memory(data + 1, int(std::min<std::size_t>(size - 1, 1u << 30)), &w, &h, &n)) {
        const std::int64_t pixels = std::int64_t(w) * std::int64_t(h);
        if (pixels > (4 << 20) && pixels <= Bitmap::maximumPixels) break;
      }
      auto bitmap = Bitmap::load(file);
      if (std::int64_t(bitmap.rgba.size()) != bitmap.width * bitmap.height * 4) std::abort();
      break;
    }
    }
  } catch (const UserInputError&) {
  }
  return 0;
}
