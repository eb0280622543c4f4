// Video frame sampling: how many frames a request asks of a video, at which times, and which
// decoded frames answer them.
#include "PellucorVLM/MediaProcessing.h"

#include "PellucorCommon/UserInput/MediaDecoding.h"
#include "PellucorCommon/UserInput/VideoFramesAt.h"
#include "PellucorCommon/UserInput/UserInputError.h"
#include "PellucorVLM/VLMError.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellucor::MediaProcessing {

namespace {

constexpr std::int32_t fileTimescale = 600;

/// a < b for presentation times of any time scales (exact, in 128-bit products).
bool earlier(const MediaTime& a, const MediaTime& b) {
  return __int128(a.value) * b.timescale < __int128(b.value) * a.timescale;
}

MediaTime fromSeconds(double seconds) {
  return MediaTime{std::int64_t(std::llround(seconds * fileTimescale)), fileTimescale};
}

/// The time range from `a` to `b` in a's time scale (b converted, rounded).
MediaTime span(const MediaTime& a, const MediaTime& b) {
  if (a.timescale == b.timescale) return MediaTime{b.value - a.value, a.timescale};
  const double bInA = b.timescale == 0 ? 0.0 : double(b.value) * a.timescale / b.timescale;
  return MediaTime{std::int64_t(std::llround(bInA)) - a.value, a.timescale};
}

std::int64_t checkedRound(double product) {
  if (!std::isfinite(product) || std::fabs(product) >= 9.2e18)
    throw VLMError::processing("The video's frame count cannot be computed from its duration.");
  return std::int64_t(std::llround(product));
}

/// The refusal of a video whose sampled frames together would hold more than maximumSampledPixels.
VLMError sampledPixelsRefusal(std::int64_t frames, std::int64_t width, std::int64_t height) {
  return VLMError::processing("The video's sampled frames hold more pixels than can be processed (" +
                              std::to_string(frames) + " frames of " + std::to_string(width) + " \u00d7 " +
                              std::to_string(height) + "); sample fewer frames.");
}

/// Refuses `frames` frames of `width` × `height` that together hold more than maximumSampledPixels.
/// Every sampled frame is held until the last one is rendered, and a processor holds the rendered
/// frames again while it cuts them into patches, so a short file asking for many large frames (a
/// long duration at a low frame rate, or huge frames) would otherwise take more memory than the
/// machine has.
void checkSampledPixels(std::int64_t frames, std::int64_t width, std::int64_t height) {
  if (frames < 1 || width < 1 || height < 1) return;
  if (width > maximumSampledPixels / height || frames > maximumSampledPixels / (width * height))
    throw sampledPixelsRefusal(frames, width, height);
}

/// The processed frames rendered in order, each processed image let go once it is an array.
ProcessedFrames render(std::vector<MediaFrame> processed, const MediaTime& duration) {
  ProcessedFrames result;
  result.totalDuration = duration;
  for (auto& frame : processed) {
    result.frames.push_back(asMLXArray(frame.image));
    result.timestamps.push_back(frame.timeStamp);
    frame.image = MediaImage();
  }
  return result;
}

ProcessedFrames sampleFrameList(const std::vector<UserInputVideoFrame>& frames,
                                const UserInputVideoProcessing& processing, const TargetFPS& targetFPS,
                                std::int64_t maxFrames, const FrameProcessing& frameProcessing) {
  if (frames.empty()) throw VLMError::processing("Video frame input must contain at least one frame.");
  const MediaTime duration = span(frames.front().timeStamp, frames.back().timeStamp);
  const std::int64_t count = frameCount(processing, duration, targetFPS);
  const std::int64_t n = std::min<std::int64_t>(std::max<std::int64_t>(std::min(maxFrames, count), 1),
                                                std::int64_t(frames.size()));
  std::vector<MediaFrame> processed;
  size_t cursor = 0;
  // The sample times span the list from its first frame: a list that starts at 5 s is sampled
  // from 5 s to its last frame (counted from 0, none of its frames would be reached).
  const MediaTime& first = frames.front().timeStamp;
  for (MediaTime t : sampleTimes(n, duration)) {
    if (__builtin_add_overflow(t.value, first.value, &t.value)) t.value = std::numeric_limits<std::int64_t>::max();
    if (cursor >= frames.size() || earlier(t, frames[cursor].timeStamp)) continue;
    size_t pick = cursor;
    while (pick + 1 < frames.size() && !earlier(t, frames[pick + 1].timeStamp)) ++pick;
    processed.push_back(frameProcessing(MediaFrame{asMediaImage(frames[pick].image), frames[pick].timeStamp}));
    cursor = pick + 1;
  }
  return render(std::move(processed), duration);
}

ProcessedFrames sampleFile(const std::filesystem::path& path, const UserInputVideoProcessing& processing,
                           const TargetFPS& targetFPS, std::int64_t maxFrames, const FrameProcessing& frameProcessing) {
  VideoInfo info;
  try {
    info = probeVideoFile(path);
  } catch (const UserInputError& error) {
    if (std::string(error.what()).find("no video track") != std::string::npos) throw VLMError::noVideoTrackFound();
    if (error.kind() == UserInputError::Kind::decodingFailed) throw VLMError::videoNotDecodable();
    throw;
  }
  if (!(info.durationSeconds > 0) || !std::isfinite(info.durationSeconds))
    throw MediaProcessingError(-1, "Failed to load the asset's duration");
  const MediaTime duration = fromSeconds(info.durationSeconds);
  const std::int64_t count = frameCount(processing, duration, targetFPS);
  const std::int64_t n = std::min({maxFrames, count, maximumSampledFrames});
  const std::vector<MediaTime> times = sampleTimes(n, duration);
  const auto samples = std::int64_t(times.size());

  std::vector<double> seconds;
  for (const MediaTime& t : times) seconds.push_back(t.seconds());
  VideoDecodingLimits limits;
  limits.maximumFrames = std::max<std::int64_t>(samples, 1);
  // Each sampled frame is processed as soon as it is decoded, so what is held is the processed
  // frames (a processor that makes frames small keeps a long clip of large ones small), and they
  // are held to maximumSampledPixels: the first one tells what all of them will hold, so a file
  // asking for too many is refused before the rest are decoded, and a stream whose later frames
  // are larger than its first is refused once they are.
  std::vector<MediaFrame> processed;
  std::int64_t held = 0;
  forEachVideoFrameAt(path, seconds, limits, [&](DecodedVideoFrame frame) {
    MediaFrame taken{MediaImage::fromBitmap(frame.image), fromSeconds(frame.timeSeconds)};
    frame.image = Bitmap();
    MediaFrame done = frameProcessing(taken);
    const std::int64_t width = done.image.pixelWidth(), height = done.image.pixelHeight();
    if (processed.empty()) checkSampledPixels(samples, width, height);
    if (width > 0 && height > 0) {
      if (width > maximumSampledPixels / height || width * height > maximumSampledPixels - held)
        throw sampledPixelsRefusal(samples, width, height);
      held += width * height;
    }
    processed.push_back(std::move(done));
  });
  return render(std::move(processed), duration);
}

} // namespace

std::int64_t frameCount(const UserInputVideoProcessing& processing, const MediaTime& duration,
                        const TargetFPS& targetFPS) {
  if (processing.sampling) {
    if (processing.sampling->kind == UserInputVideoProcessing::SamplingMethod::Kind::targetFrames)
      return processing.sampling->frames;
    return checkedRound(processing.sampling->rate * duration.seconds());
  }
  const double rate = targetFPS ? targetFPS(duration) : 1.0;
  return checkedRound(rate * duration.seconds());
}

std::vector<MediaTime> sampleTimes(std::int64_t count, const MediaTime& duration) {
  if (count <= 1) return {MediaTime{0, duration.timescale}};
  std::vector<MediaTime> times;
  times.reserve(size_t(count));
  for (std::int64_t k = 0; k < count; ++k)
    times.push_back(MediaTime{std::int64_t(std::llround(double(duration.value) / double(count - 1) * double(k))),
                              duration.timescale});
  return times;
}

ProcessedFrames asProcessedSequence(const UserInputVideo& video, const UserInputVideoProcessing& processing,
                                    const TargetFPS& targetFPS, std::int64_t maxFrames,
                                    const FrameProcessing& frameProcessing) {
  if (const auto* frames = std::get_if<std::vector<UserInputVideoFrame>>(&video.source))
    return sampleFrameList(*frames, processing, targetFPS, maxFrames, frameProcessing);
  return sampleFile(video.asVideoAsset().path, processing, targetFPS, maxFrames, frameProcessing);
}

ProcessedFrames asProcessedSequence(const UserInputVideo& video, const UserInputProcessing& userProcessing,
                                    const TargetFPS& targetFPS, std::int64_t maxFrames,
                                    const FrameProcessing& frameProcessing) {
  return asProcessedSequence(video, userProcessing.video, targetFPS, maxFrames, frameProcessing);
}

ProcessedFrames asProcessedSequence(const UserInputVideo& video, std::int64_t samplesPerSecond,
                                    const FrameProcessing& frameProcessing) {
  UserInputVideoProcessing processing;
  processing.setTargetFramesPerSecond(double(samplesPerSecond));
  return asProcessedSequence(video, processing, nullptr, std::numeric_limits<std::int64_t>::max(), frameProcessing);
}


std::vector<MediaImage> asImageSequence(const std::filesystem::path& video, std::int64_t samplesPerSecond) {
  VideoInfo info;
  try {
    info = probeVideoFile(video);
  } catch (const UserInputError& error) {
    if (std::string(error.what()).find("no video track") != std::string::npos) throw VLMError::noVideoTrackFound();
    throw;
  }
  if (!(info.durationSeconds > 0) || !std::isfinite(info.durationSeconds))
    throw MediaProcessingError(-1, "Failed to load the asset's duration");
  const MediaTime duration = fromSeconds(info.durationSeconds);
  const double product = duration.seconds() * double(samplesPerSecond);
  if (!std::isfinite(product) || std::fabs(product) >= 9.2e18)
    throw VLMError::processing("The video's frame count cannot be computed from its duration.");
  const std::int64_t count = std::min<std::int64_t>(std::int64_t(product), maximumSampledFrames);
  if (count < 1) return {};
  checkSampledPixels(count, info.width, info.height);
  // Evenly spaced in single precision, both ends included, truncated to the time scale's units.
  std::vector<double> seconds;
  for (std::int64_t k = 0; k < count; ++k) {
    const float value = count == 1 ? 0.0f : float(duration.value) / float(count - 1) * float(k);
    seconds.push_back(double(std::int64_t(value)) / duration.timescale);
  }
  VideoDecodingLimits limits;
  limits.maximumFrames = count;
  std::vector<DecodedVideoFrame> decoded = decodeVideoFramesAt(video, seconds, limits);
  std::vector<MediaImage> images;
  images.reserve(decoded.size());
  for (DecodedVideoFrame& frame : decoded) {
    images.push_back(MediaImage::fromBitmap(frame.image));
    frame.image = Bitmap();
  }
  return images;
}

} // namespace pellucor::MediaProcessing
