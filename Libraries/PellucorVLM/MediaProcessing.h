#pragma once
// The image operations every vision-language processor builds on: tone curves, exact-size
// resampling, per-channel normalisation, crops, fits, square padding, the user's resize request,
// and rendering into the image array a vision tower reads ([1, 3, H, W] float32), plus the video
// frame sampler (MediaProcessingVideo.cpp).
//
// Inputs come from users: every operation that allocates pixels checks the pixel count against
// Bitmap::maximumPixels first and refuses larger images with VLMError::imageProcessingFailure.
#include "PellucorCommon/UserInput/UserInput.h"
#include "PellucorVLM/MediaImage.h"

#include "Tensor/Array.h"

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

enum class ResamplingMethod { bicubic, lanczos };

/// Sampled video frames: image arrays [1, 3, H, W], their time stamps and the whole duration.
struct ProcessedFrames {
  std::vector<tensor::Array> frames;
  std::vector<MediaTime> timestamps;
  MediaTime totalDuration;
};

namespace MediaProcessing {

// ---- Colour --------------------------------------------------------------------------------

/// Linear light to sRGB-encoded values (the sRGB transfer curve, extended oddly below zero).
MediaImage inSRGBToneCurveSpace(const MediaImage& image);
/// sRGB-encoded values to linear light.
MediaImage inLinearToneCurveSpace(const MediaImage& image);
/// (value − mean) / deviation per colour channel. A zero deviation gives infinities.
MediaImage normalize(const MediaImage& image, const std::array<double, 3>& mean, const std::array<double, 3>& std);

// ---- Sizes ---------------------------------------------------------------------------------

/// The uniform scale that fits `size` in `bounds`.
double bestFitScale(MediaSize size, MediaSize bounds);
/// `size` scaled by bestFitScale, each side rounded half away from zero.
MediaSize bestFit(MediaSize size, MediaSize bounds);
/// (target w / target h) / (extent w / extent h) in single precision.
float aspectRatioForResample(const MediaImage& image, MediaSize target);
/// True when `size` is at least as wide and as high as the rectangle.
bool rectSmallerOrEqual(MediaRect rect, MediaSize size);
/// The centred crop rectangle of `size` (clamped to the rectangle) in `rect`.
MediaRect centerCrop(MediaRect rect, MediaSize size);
/// The size whose shorter side is `shortestEdge` (aspect kept, no rounding).
MediaSize fitIn(MediaSize size, std::int64_t shortestEdge);
/// The size whose longer side is at most `longestEdge` (unchanged when it already fits).
MediaSize fitInLongestEdge(MediaSize size, std::int64_t longestEdge);

// ---- Images --------------------------------------------------------------------------------

/// The image resampled to exactly `target` (rounded to whole pixels) with a Lanczos-3 or a
/// bicubic (Catmull-Rom) filter, widened when shrinking so that every source pixel counts.
MediaImage resampleLanczos(const MediaImage& image, MediaSize target);
MediaImage resampleBicubic(const MediaImage& image, MediaSize target);
/// Whose resize of byte pictures to follow: PIL runs the vertical pass first where the picture
/// widens and shortens, torchvision always the horizontal one; the order changes the bytes.
enum class ByteResizer { pil, torchvision };
/// The bicubic and Lanczos resamples with each pass rounded to whole bytes within black and
/// white: the resize of byte pictures in the published processors (PIL's and torchvision's).
MediaImage resampleBicubicInBytes(const MediaImage& image, MediaSize target, ByteResizer resizer = ByteResizer::pil);
MediaImage resampleLanczosInBytes(const MediaImage& image, MediaSize target, ByteResizer resizer = ByteResizer::pil);
/// resampleBicubicInBytes of inSRGBToneCurveSpace of the image, the same values, without the
/// tone-mapped copy at full size: each source row goes through the curve as it is read.
MediaImage inSRGBToneCurveSpaceResampledBicubicInBytes(const MediaImage& image, MediaSize target,
                                                       ByteResizer resizer = ByteResizer::pil);
/// resampleBicubic of inSRGBToneCurveSpace of the image, the same values, mapped row by row likewise.
MediaImage inSRGBToneCurveSpaceResampledBicubic(const MediaImage& image, MediaSize target);
/// The same with a triangle (bilinear) filter, widened when shrinking: the antialiased bilinear
/// resize of the published Gemma 3 and LFM2-VL image processors.
MediaImage resampleBilinear(const MediaImage& image, MediaSize target);
MediaImage resampled(const MediaImage& image, MediaSize target, ResamplingMethod method);
/// The centred crop of `size`, at the origin; the image itself when it already fits.
MediaImage centerCrop(const MediaImage& image, MediaSize size);
/// A square of the longer side filled with `background`, the image centred on it.
MediaImage padToSquare(const MediaImage& image, MediaColor background);
/// The image scaled uniformly to fit the request's resize size (lazily: only the extent
/// changes); the image itself without a request or a resize size.
MediaImage apply(const MediaImage& image, const std::optional<UserInputProcessing>& processing);
/// The image array [1, 3, H, W] float32 of the image at its extent rounded half away from zero.
tensor::Array asMLXArray(const MediaImage& image);
/// The user's image as a MediaImage (decoding files through Bitmap::load).
MediaImage asMediaImage(const UserInputImage& image);

// ---- Video ---------------------------------------------------------------------------------

/// A failure of the sampler itself rather than of the video: what() is the description, with a
/// domain ("MediaProcessing") and a code (-1: the duration could not be loaded).
class MediaProcessingError : public std::runtime_error {
public:
  MediaProcessingError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
  std::string domain() const { return "MediaProcessing"; }
  int code() const { return code_; }

private:
  int code_;
};

/// One video frame on its way through a processor: the image recipe and its presentation time.
struct MediaFrame {
  MediaImage image;
  MediaTime timeStamp;
};
/// A processor's per-frame step (resize, normalise); it may throw, which ends the sampling.
using FrameProcessing = std::function<MediaFrame(const MediaFrame&)>;
using TargetFPS = std::function<double(const MediaTime& duration)>;

/// The number of frames a request asks of a duration: rate × seconds rounded half away from
/// zero, or the target frame count; with no sampling, targetFPS(duration) (else 1) per second.
/// Throws VLMError::processing when the product is not finite or leaves the 64-bit range.
std::int64_t frameCount(const UserInputVideoProcessing& processing, const MediaTime& duration,
                        const TargetFPS& targetFPS);
/// `count` times from 0 to the duration's value, both ends included (a single 0 for count ≤ 1),
/// in the duration's time scale.
std::vector<MediaTime> sampleTimes(std::int64_t count, const MediaTime& duration);

/// The most frames one video may yield, whatever the request asks.
inline constexpr std::int64_t maximumSampledFrames = 1024;
/// The most pixels the sampled frames of one video file may hold together once processed (half
/// those of the largest picture: the frames are held about three times over on their way to a
/// vision tower). A file asking for more is refused with VLMError::processing once its first
/// sampled frame is processed, before the others are decoded.
inline constexpr std::int64_t maximumSampledPixels = Bitmap::maximumPixels / 2;

/// Samples a video: a file is opened and checked for a decodable video track; a frame list is
/// sampled as given. Every kept frame goes through `frameProcessing` and is rendered.
ProcessedFrames asProcessedSequence(const UserInputVideo& video, const UserInputVideoProcessing& processing,
                                    const TargetFPS& targetFPS, std::int64_t maxFrames,
                                    const FrameProcessing& frameProcessing);
/// The same with a request's video settings.
ProcessedFrames asProcessedSequence(const UserInputVideo& video, const UserInputProcessing& userProcessing,
                                    const TargetFPS& targetFPS, std::int64_t maxFrames,
                                    const FrameProcessing& frameProcessing);
/// The frames of a video file, `samplesPerSecond` per second of its duration (truncated), spread
/// evenly from the start to the end, without per-frame processing or rendering. The asset is
/// not validated beyond what decoding needs; at most maximumSampledFrames frames.
std::vector<MediaImage> asImageSequence(const std::filesystem::path& video, std::int64_t samplesPerSecond);
/// `samplesPerSecond` frames per second, no frame limit.
ProcessedFrames asProcessedSequence(const UserInputVideo& video, std::int64_t samplesPerSecond,
                                    const FrameProcessing& frameProcessing);

} // namespace MediaProcessing

} // namespace pellucor
