/*
 * Picks frames from a video and turns them into one pixel stack, using the image processor's steps
 * for each frame. The constructor takes the sampling settings and the image settings from the same
 * file and refuses either when unusable. At request time a supplied frame list is thinned by
 * position, whereas a file is probed, its frame numbers are chosen by sampledIndices, and the
 * matching moments are decoded. The first frame sets the size of all the others, and a video that
 * yields no frame ends in invalidMedia.
 */
#include "PellucorVLM/Embeddings/EmbeddingGemma2VideoProcessor.h"

#include "PellucorVLM/Embeddings/EmbeddingInput.h"
#include "PellucorVLM/Embeddings/SnakeCaseKeys.h"
#include "PellucorVLM/MediaProcessing.h"

#include "PellucorCommon/Extensions/PlainJson.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/UserInput/UserInputError.h"
#include "PellucorCommon/UserInput/VideoFramesAt.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Ops.h"

#include <cmath>
#include <filesystem>

namespace pellucor {

using nlohmann::json;
using tensor::Array;

namespace {

struct VideoSettings {
  double fps = 0;
  int64_t maxFrames = 0;
  int64_t maxSoftTokens = 0;
};

// The lookup uses field; path is only the spelling reported in the error.
const json& required(const json& object, const std::string& field, const std::string& path) {
  const json* value = snakecase::find(object, field);
  if (!value) throw DecodingError(DecodingError::Kind::keyNotFound, path, "Missing required key.");
  return *value;
}

VideoSettings readSettings(const json& root) {
  if (!root.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected an object.");
  const json& section = required(root, "videoProcessor", "video_processor");
  if (!section.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "video_processor", "Expected an object.");
  auto path = [](const char* key) { return std::string("video_processor.") + key; };
  auto integer = [&](const char* field, const char* key) {
    const json& v = required(section, field, path(key));
    // A whole number written as 32.0 is refused here, because the JSON library stores it as
    // floating point; fps accepts either form.
    if (!v.is_number_integer()) throw DecodingError(DecodingError::Kind::typeMismatch, path(key), "Expected an integer.");
    return v.get<int64_t>();
  };
  VideoSettings s;
  const json& fps = required(section, "fps", path("fps"));
  if (!fps.is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, path("fps"), "Expected a number.");
  s.fps = fps.get<double>();
  s.maxFrames = integer("maxFrames", "max_frames");
  s.maxSoftTokens = integer("maxSoftTokens", "max_soft_tokens");
  const json& strategy = required(section, "overflowStrategy", path("overflow_strategy"));
  // The type is tested before get, which would otherwise throw the JSON library's own exception
  // instead of a DecodingError.
  if (!strategy.is_string())
    throw DecodingError(DecodingError::Kind::typeMismatch, path("overflow_strategy"), "Expected a string.");
  const json& timestamps = required(section, "addTimestamps", path("add_timestamps"));
  if (!timestamps.is_boolean())
    throw DecodingError(DecodingError::Kind::typeMismatch, path("add_timestamps"), "Expected a boolean.");
  // Values are judged after every key has been found and type-checked, so a missing or mistyped
  // key is reported first. The negated comparison also refuses a NaN fps.
  if (strategy.get<std::string>() != "uniform" || timestamps.get<bool>() || !(s.fps > 0) || !std::isfinite(s.fps) ||
      s.maxFrames <= 0 || s.maxSoftTokens <= 0)
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "Unsupported video sampling.");
  return s;
}

/// The most frames one video may yield, whatever the configuration asks.
constexpr int64_t maximumVideoFrames = 1024;

} // namespace

// The lambda fills the three sampling fields while images is being initialised. They have to be
// declared before images or carry no initialiser, because one that ran later would overwrite them.
EmbeddingGemma2VideoProcessor::EmbeddingGemma2VideoProcessor(const std::string& directory)
    : images([&] {
        const std::string file = (std::filesystem::path(directory) / "processor_config.json").string();
        const VideoSettings settings = readSettings(parsePlainJSONFile(file));
        framesPerSecond = settings.fps;
        maximumFrames = settings.maxFrames;
        budget = settings.maxSoftTokens;
        Gemma4ProcessorConfiguration configuration = EmbeddingGemma2ImageProcessor::readConfiguration(file);
        // The per-frame budget sizes every frame, so it is held to the image budget's limits too.
        Gemma4ProcessorConfiguration frameBudget = configuration;
        // Only the copy gets the per-frame budget. The stored configuration keeps the image
        // budget, so frames has to pass its own when it asks for a target size.
        frameBudget.maxSoftTokens = settings.maxSoftTokens;
        EmbeddingGemma2ImageProcessor::check(frameBudget);
        return EmbeddingGemma2ImageProcessor(std::move(configuration));
      }()) {}

// Spreads m picks evenly over c positions, including both ends: c = 10 and m = 5 give a step of
// 2.25 and the picks 0, 2, 4, 6, 9. A single pick is position 0. Callers use it only when m is
// below c; a larger m would repeat positions.
std::vector<int64_t> EmbeddingGemma2VideoProcessor::uniformThinning(int64_t c, int64_t m) {
  std::vector<int64_t> out;
  if (m <= 0 || c <= 0) return out;
  const double step = double(c - 1) / double(std::max<int64_t>(m - 1, 1));
  // The last pick is set to c - 1 directly, since a rounding error in the product could truncate
  // to the position before it.
  for (int64_t k = 0; k < m; ++k) out.push_back(m >= 2 && k == m - 1 ? c - 1 : int64_t(std::trunc(step * double(k))));
  return out;
}

// Chooses frame numbers at about fps per second, then thins them to the maximum. For 300 frames at
// 30 per second, fps 1 and maximum 4, there are 10 candidates, 0 to 270 in steps of 30, and 0, 90,
// 180, 270 remain. Without a frame rate every frame is a candidate.
std::vector<int64_t> EmbeddingGemma2VideoProcessor::sampledIndices(int64_t frameCount, std::optional<double> frameRate,
                                                                   double fps, int64_t maximum) {
  if (frameCount < 0) fatalError("EmbeddingGemma2VideoProcessor.sampledIndices: negative frame count");
  std::vector<int64_t> candidates;
  if (frameCount > 0 && frameRate) {
    const double wanted = std::trunc(double(frameCount) / *frameRate * fps);
    // A count beyond what any cap keeps is sampled no further than the cap needs.
    const int64_t n = std::isfinite(wanted) ? std::max<int64_t>(int64_t(std::min(wanted, 1e9)), 1) : 1;
    // A step below 1, when fps exceeds the frame rate, repeats frame numbers: 4 frames at 2 per
    // second with fps 4 give 0, 0, 1, 1, 2, 2, 3, 3.
    const double step = *frameRate / fps;
    for (int64_t i = 0; i < n; ++i)
      candidates.push_back(std::min<int64_t>(frameCount - 1, int64_t(std::min(std::trunc(step * double(i)), 9e18))));
  } else {
    for (int64_t i = 0; i < frameCount; ++i) candidates.push_back(i);
  }
  if (maximum >= int64_t(candidates.size())) return candidates;
  if (maximum <= 0) return {};
  std::vector<int64_t> out;
  // Thinning returns positions in candidates, which are mapped back to frame numbers here.
  for (int64_t k : uniformThinning(int64_t(candidates.size()), maximum)) out.push_back(candidates[size_t(k)]);
  return out;
}

std::vector<UserInputImage> EmbeddingGemma2VideoProcessor::sampledFrames(const UserInputVideo& video) const {
  std::vector<UserInputImage> out;
  if (const auto* list = std::get_if<std::vector<UserInputVideoFrame>>(&video.source)) {
    const int64_t count = int64_t(list->size());
    const int64_t cap = std::min(maximumFrames, maximumVideoFrames);
    std::vector<int64_t> kept;
    // A supplied list is limited by count alone; the configured frames per second play no part.
    if (cap < count) kept = uniformThinning(count, cap);
    else
      for (int64_t i = 0; i < count; ++i) kept.push_back(i);
    for (int64_t i : kept) out.push_back((*list)[size_t(i)].image);
    return out;
  }
  const std::filesystem::path path = std::holds_alternative<VideoAsset>(video.source)
                                         ? std::get<VideoAsset>(video.source).path
                                         : std::get<std::filesystem::path>(video.source);
  VideoInfo info;
  try {
    info = probeVideoFile(path);
  } catch (const UserInputError& error) {
    // The case is recognised by the wording of the message, so a change to that phrase would let
    // the original error through instead of invalidMedia.
    if (error.kind() == UserInputError::Kind::decodingFailed &&
        std::string(error.what()).find("no video track") != std::string::npos)
      throw EmbeddingGemma2EmbeddingError::invalidMedia();
    throw;
  }
  // The rate is narrowed to float once, and this value then serves the frame count, the step and
  // the times, so that all three agree.
  const float rate = float(info.framesPerSecond);
  if (!(rate > 0)) throw EmbeddingGemma2EmbeddingError::invalidMedia();
  const double frames = std::round(info.durationSeconds * double(rate));
  if (!std::isfinite(frames) || frames > 1e9) throw EmbeddingGemma2EmbeddingError::invalidMedia();
  const std::vector<int64_t> indices =
      sampledIndices(int64_t(frames), double(rate), framesPerSecond, std::min(maximumFrames, maximumVideoFrames));
  std::vector<double> times;
  // Aims at the middle of the frame's time span, away from the boundary with its neighbour: frame
  // 30 at 30 per second is asked for at 30.5 / 30, about 1.017 seconds.
  for (int64_t index : indices) times.push_back((double(index) + 0.5) / double(rate));
  // A duration that rounds to zero frames gives no times; the empty result becomes invalidMedia in
  // frames.
  if (times.empty()) return out;
  for (DecodedVideoFrame& frame : decodeVideoFramesAt(path, times)) out.push_back(UserInputImage::bitmap(std::move(frame.image)));
  return out;
}

Array EmbeddingGemma2VideoProcessor::frames(const UserInputVideo& video) const {
  // Frames are converted, prepared and rendered one at a time, so only the sampled frames and
  // the rendered stack are held, never every frame in float pixels at once.
  std::vector<Array> rendered;
  std::optional<MediaSize> target;
  const auto& c = images.configuration();
  for (const UserInputImage& frame : sampledFrames(video)) {
    const MediaImage prepared = EmbeddingGemma2ImageProcessor::prepared(MediaProcessing::asMediaImage(frame));
    if (!target) {
      // Set once, from the first frame, because concatenation needs equal heights and widths. A
      // later frame of another shape is stretched to this size.
      target = c.aspectPreservingTargetSize(prepared.extent(), budget);
    }
    Array pixels = EmbeddingGemma2ImageProcessor::pixels(prepared, int64_t(target->height), int64_t(target->width));
    pixels.eval();
    rendered.push_back(std::move(pixels));
  }
  // Must come before the concatenation, which needs at least one array. Joining N arrays of [1, 3,
  // H, W] along axis 0 then gives [N, 3, H, W], in sampling order.
  if (rendered.empty()) throw EmbeddingGemma2EmbeddingError::invalidMedia();
  Array stack = tensor::concatenate(rendered, 0);
  stack.eval();
  return stack;
}

} // namespace pellucor
