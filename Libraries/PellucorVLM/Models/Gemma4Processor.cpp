/*
 * Turns a chat with pictures and videos into model input: token ids, a mask and padded pixel
 * batches. `prepare` drives it. The chat template yields ids holding media placeholders,
 * `preprocess` and `processVideos` resize the media to whole pooling cells, and
 * `expandPlaceholders` widens a placeholder to as many tokens as its picture or frames need. The
 * sizing rules in the configuration tie the two sides together: the soft token count is computed
 * from the same sides the pixels were resized to, before padding. The media must therefore be
 * measured before their placeholders can be expanded, pictures first and then videos.
 */
#include "PellucorVLM/Models/Gemma4Processor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/Gemma4ConfigReaders.h"
#include "PellucorVLM/Models/Gemma4.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorCommon/UserInput/MediaDecoding.h"
#include "PellucorCommon/UserInput/UserInputError.h"
#include "PellucorCommon/UserInput/VideoFramesAt.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace pellucor {

using tensor::Array;
using nlohmann::json;

// A system message carries its content as one plain string, the other roles as the parts built by
// `contentParts`. A role that is neither system, assistant nor tool is written as "user".
json Gemma4MessageGenerator::generate(const Chat::Message& message) const {
  json map = json::object();
  if (message.role == Chat::Role::system) {
    map["role"] = "system";
    map["content"] = message.content;
  } else {
    map["role"] = message.role == Chat::Role::assistant ? "assistant" : message.role == Chat::Role::tool ? "tool" : "user";
    map["content"] = contentParts(message, MessageContentLayout::imagesThenVideosThenText);
  }
  addReasoning(map, message);
  addToolMetadata(map, message);
  return map;
}

// ---- Configuration -------------------------------------------------------------------------------

namespace {

using gemma4config::present;

/// The top-level value of `key`, else the nested one, else absent; typed by `read`.
template <typename T, typename Read>
std::optional<T> layered(const json& top, const json* nestedObject, const char* key, Read read) {
  // A value found at the top level settles the matter: if its type is wrong, `read` throws and the
  // nested one is not tried. The path handed to `read` differs between the two levels, so an error
  // names the place the value came from.
  if (const json* v = present(top, key)) return read(*v, std::string(key));
  if (nestedObject)
    if (const json* v = present(*nestedObject, key)) return read(*v, std::string("image_processor.") + key);
  return std::nullopt;
}

// Only JSON integers pass: 16 is read, while 16.0 is a floating-point number to the parser and is
// refused.
int64_t readInteger(const json& v, const std::string& path) {
  if (!v.is_number_integer()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected an integer.");
  return v.get<int64_t>();
}

bool readBoolean(const json& v, const std::string& path) {
  if (!v.is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected a boolean.");
  return v.get<bool>();
}

// Whole numbers are accepted as well as fractions. The length is not checked here: an empty list
// is a value too and replaces the default, and `decode` asks for three entries only when
// normalization is on.
std::vector<double> readDoubles(const json& v, const std::string& path) {
  if (!v.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected a list of numbers.");
  std::vector<double> out;
  for (const auto& x : v) {
    if (!x.is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected a list of numbers.");
    out.push_back(x.get<double>());
  }
  return out;
}

// Both bounds are allowed values.
void requireRange(int64_t value, int64_t low, int64_t high, const char* key) {
  if (value < low || value > high)
    throw DecodingError(DecodingError::Kind::dataCorrupted, key,
                        std::string(key) + " must lie between " + std::to_string(low) + " and " + std::to_string(high));
}

} // namespace

// Only "processor_class" must be there; other keys have a fallback. The image settings may stand
// at the top level or under "image_processor", the former winning. Values are read first and
// checked for range afterwards, so a fallback passes through the same checks as a value from the
// file.
Gemma4ProcessorConfiguration Gemma4ProcessorConfiguration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a configuration object.");
  const json* nestedObject = present(j, "image_processor");
  if (nestedObject && !nestedObject->is_object())
    throw DecodingError(DecodingError::Kind::typeMismatch, "image_processor", "Expected an object.");
  Gemma4ProcessorConfiguration c;
  const json* cls = present(j, "processor_class");
  if (!cls) throw DecodingError(DecodingError::Kind::keyNotFound, "processor_class", "No value associated with key processor_class.");
  if (!cls->is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "processor_class", "Expected a string.");
  c.processorClass = cls->get<std::string>();
  c.doNormalize = layered<bool>(j, nestedObject, "do_normalize", readBoolean).value_or(false);
  c.imageMean = layered<std::vector<double>>(j, nestedObject, "image_mean", readDoubles).value_or(c.imageMean);
  c.imageStd = layered<std::vector<double>>(j, nestedObject, "image_std", readDoubles).value_or(c.imageStd);
  c.imageSeqLength = layered<int64_t>(j, nestedObject, "image_seq_length", readInteger).value_or(280);
  c.maxSoftTokens = layered<int64_t>(j, nestedObject, "max_soft_tokens", readInteger).value_or(280);
  c.patchSize = layered<int64_t>(j, nestedObject, "patch_size", readInteger).value_or(16);
  c.poolingKernelSize = layered<int64_t>(j, nestedObject, "pooling_kernel_size", readInteger).value_or(3);
  // For keys that are looked up at the top level only: the token ids and the two video limits. The
  // same key under "image_processor" has no effect.
  auto topInt = [&](const char* key, int64_t fallback) {
    const json* v = present(j, key);
    return v ? readInteger(*v, key) : fallback;
  };
  c.imageTokenId = topInt("image_token_id", c.imageTokenId);
  c.boiTokenId = topInt("boi_token_id", c.boiTokenId);
  // This id and the video token id are optional members, but a decoded configuration always has
  // both. The branches for a missing id matter to configurations built in another way.
  c.eoiTokenId = topInt("eoi_token_id", 258882);
  c.videoTokenId = topInt("video_token_id", 258884);
  c.videoSoftTokensPerFrame = topInt("video_soft_tokens_per_frame", c.videoSoftTokensPerFrame);
  c.videoMaxFrames = topInt("video_max_frames", c.videoMaxFrames);
  // The sizes are divisors and buffer sizes below: refuse what no checkpoint ships.
  requireRange(c.patchSize, 1, 1024, "patch_size");
  requireRange(c.poolingKernelSize, 1, 1024, "pooling_kernel_size");
  // The upper limits also keep the pixel budget in `aspectPreservingTargetSize` within 64 bits:
  // 65536 · 1024² · 1024² is 2^56. Zero is allowed here, and that function then still returns one
  // cell.
  requireRange(c.maxSoftTokens, 0, 65536, "max_soft_tokens");
  requireRange(c.videoSoftTokensPerFrame, 1, 65536, "video_soft_tokens_per_frame");
  requireRange(c.videoMaxFrames, 1, 1024, "video_max_frames");
  // Mean and deviation are used only when normalizing, so otherwise they may have any length or
  // value. Three entries are the minimum; further ones are neither checked nor used.
  if (c.doNormalize) {
    if (c.imageMean.size() < 3 || c.imageStd.size() < 3)
      throw DecodingError(DecodingError::Kind::dataCorrupted, "image_mean", "image_mean and image_std need three values");
    for (int i = 0; i < 3; ++i)
      if (!std::isfinite(c.imageMean[size_t(i)]) || !std::isfinite(c.imageStd[size_t(i)]) || c.imageStd[size_t(i)] == 0)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "image_std", "image_std must be finite and non-zero");
  }
  return c;
}

// Writes all keys at the top level, where `decode` looks first, whatever level they were read
// from.
json Gemma4ProcessorConfiguration::encode() const {
  json j{{"processor_class", processorClass},
         {"do_normalize", doNormalize},
         {"image_mean", imageMean},
         {"image_std", imageStd},
         {"image_seq_length", imageSeqLength},
         {"max_soft_tokens", maxSoftTokens},
         {"patch_size", patchSize},
         {"pooling_kernel_size", poolingKernelSize},
         {"image_token_id", imageTokenId},
         {"boi_token_id", boiTokenId},
         {"video_soft_tokens_per_frame", videoSoftTokensPerFrame},
         {"video_max_frames", videoMaxFrames}};
  // An id that is not set is left out, and decoding the result then fills in the default id.
  if (eoiTokenId) j["eoi_token_id"] = *eoiTokenId;
  if (videoTokenId) j["video_token_id"] = *videoTokenId;
  return j;
}

// Scales the picture, up or down, so its area meets the budget, then rounds both sides down to
// whole cells. With 280 tokens, patch 16 and kernel 3, a cell is 48 pixels and the budget 645120.
// A 640×480 picture gets scale √2.1 ≈ 1.449, so 927.5×695.6 becomes 19×14 cells, or 912×672. That
// makes 266 tokens; rounding down is what keeps the count within 280.
MediaSize Gemma4ProcessorConfiguration::aspectPreservingTargetSize(MediaSize size, int64_t maxSoftTokens, int64_t patchSize,
                                                                   int64_t poolingKernelSize) {
  const int64_t cell = patchSize * poolingKernelSize;
  const double budget = double(maxSoftTokens * poolingKernelSize * poolingKernelSize * patchSize * patchSize);
  // A side that is not finite counts as 0, and the area is raised to at least 1 so that the
  // division below has a usable divisor. An empty picture thus ends up as a single cell.
  const double w = std::isfinite(size.width) ? size.width : 0, h = std::isfinite(size.height) ? size.height : 0;
  double area = w * h;
  if (area <= 1) area = 1;
  const double scale = std::sqrt(budget / area);
  // Bounded before the conversion: a degenerate size must not overflow the integer sides.
  auto cells = [](double v) { return int64_t(std::clamp(std::floor(v), 0.0, 1e9)); };
  int64_t rows = cells(h * scale / double(cell)), columns = cells(w * scale / double(cell));
  // `std::clamp` needs an upper bound no smaller than its lower bound of 1, also with a budget of
  // 0 tokens.
  const int64_t upper = std::max<int64_t>(maxSoftTokens, 1);
  // A very flat picture would round to no rows at all. It gets one row, and as many columns as its
  // width holds heights, within the budget: 10000×10 gives a ratio of 1000, cut to 280 columns, so
  // 13440×48 with the cell of 48. The next branch does the same for a very tall one.
  if (rows == 0) {
    rows = 1;
    columns = std::clamp<int64_t>(cells(w / std::max(h, 1.0)), 1, upper);
  } else if (columns == 0) {
    columns = 1;
    rows = std::clamp<int64_t>(cells(h / std::max(w, 1.0)), 1, upper);
  }
  return {double(columns * cell), double(rows * cell)};
}

// Counts patches per side, then divides by the patches in one pooling cell: 672×912 at patch 16 is
// 42·57 = 2394 patches, and 2394 ÷ 9 = 266. The divisions are exact for sides that are multiples
// of the cell, as the target sizes are. Height comes first.
int64_t Gemma4ProcessorConfiguration::softTokenCount(int64_t height, int64_t width) const {
  return (height / patchSize) * (width / patchSize) / (poolingKernelSize * poolingKernelSize);
}

// ---- Processor -----------------------------------------------------------------------------------

namespace {

// The range check comes before the rounding because `llround` has no defined result for values
// that do not fit.
std::int64_t wholeSide(double side) {
  if (!std::isfinite(side) || side < 0 || side > 1e9) throw VLMError::imageProcessingFailure("The image size is not finite.");
  return std::int64_t(std::llround(side));
}

/// Zeros at the bottom and on the right up to (height, width).
Array padTo(const Array& pixels, int64_t height, int64_t width) {
  // Height and width are axes 2 and 3. The target must be at least as large as the pixels in both;
  // callers pass the maximum over the batch.
  const int64_t h = pixels.shape(2), w = pixels.shape(3);
  if (h == height && w == width) return pixels;
  return tensor::pad(pixels, {2, 3}, {0, 0}, {height - h, width - w}, Array(0.0f));
}

} // namespace

// The caller's own processing runs first, and the target size follows from what it leaves, so a
// requested resize can change the shape but does not set the final size. The returned THW holds
// the target sides, before any batch padding.
std::pair<Array, THW> Gemma4Processor::preprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing) const {
  const MediaImage fitted = MediaProcessing::apply(image, processing);
  const MediaSize target = config.aspectPreservingTargetSize(fitted.extent());
  // Tone-mapped and resized as bytes, as the published processors resize a picture before rescaling
  // it; tone-mapped row by row as it is resized, never whole at its full size.
  MediaImage picture = fitted.extent() != target ? MediaProcessing::inSRGBToneCurveSpaceResampledBicubicInBytes(fitted, target)
                                                 : MediaProcessing::inSRGBToneCurveSpace(fitted);
  if (config.doNormalize)
    picture = MediaProcessing::normalize(picture, {config.imageMean[0], config.imageMean[1], config.imageMean[2]},
                                         {config.imageStd[0], config.imageStd[1], config.imageStd[2]});
  return {MediaProcessing::asMLXArray(picture), THW(1, wholeSide(target.height), wholeSide(target.width))};
}

namespace {

// The published sampler's frame indices: `wanted` of `total` at i · total ÷ wanted, or every
// frame of a shorter video (where the published one refuses).
std::vector<int64_t> publishedFrameIndices(int64_t total, int64_t wanted) {
  // For 10 frames and 4 wanted this gives 0, 2, 5, 7; for 3 frames and 4 wanted it gives 0, 1, 2.
  // The indices rise strictly and stay below `total`, so they can index a frame list directly. A
  // total of 0 gives an empty result.
  std::vector<int64_t> out;
  const int64_t count = std::min(total, wanted);
  for (int64_t i = 0; i < count; ++i) out.push_back(count < wanted ? i : int64_t((__int128(i) * total) / wanted));
  return out;
}

// The rate the published prompt writes frame times at where a clip does not tell its own.
constexpr double assumedFramesPerSecond = 24;

// How many of `total` frames at `rate` a second the published sampler takes: `maxFrames` without
// a request, else the count asked for, or for a rate the frames it gives over the clip
// (total ÷ rate × asked, truncated); at least one, at most maximumSampledFrames.
int64_t framesToSample(const UserInputProcessing& request, int64_t total, double rate, int64_t maxFrames) {
  using Kind = UserInputVideoProcessing::SamplingMethod::Kind;
  const auto& sampling = request.video.sampling;
  // The configured maximum applies only without a request. A request may go above it, up to
  // maximumSampledFrames. For example, 240 frames at 24 a second, asked for at 2 a second, give
  // 20.
  double wanted = double(maxFrames);
  if (sampling)
    wanted = sampling->kind == Kind::targetFrames ? double(sampling->frames)
                                                  : std::floor(double(total) / rate * sampling->rate);
  // `std::clamp` would pass NaN through, and converting that to an integer is undefined.
  if (std::isnan(wanted)) wanted = 1;
  return int64_t(std::clamp(wanted, 1.0, double(MediaProcessing::maximumSampledFrames)));
}

// "mm:ss" of a frame's time, as the published prompt writes it.
std::string minutesAndSeconds(double seconds) {
  // Negative times and NaN become 0; the upper bound keeps the conversion defined. Fractions are
  // cut and minutes run on past an hour: 75.9 gives "01:15", 3725 gives "62:05".
  const auto whole = int64_t(std::max(0.0, std::min(seconds, 1e15)));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", (long long)(whole / 60), (long long)(whole % 60));
  return text;
}

} // namespace

// Puts the frames of all videos into one batch along axis 0, in order, and returns one layout per
// video, also for a video without frames. `expandPlaceholders` pairs layouts with placeholders by
// position, so none may be skipped.
Gemma4Processor::Videos Gemma4Processor::processVideos(const std::vector<UserInputVideo>& videos,
                                                       const std::optional<UserInputProcessing>& processing) const {
  const UserInputProcessing request = processing.value_or(UserInputProcessing());
  std::vector<Array> frames;
  Videos out;
  int64_t maxH = 0, maxW = 0;
  for (const auto& video : videos) {
    // The first frame decides the video's size, as the published processor resizes the whole clip.
    std::optional<MediaSize> target;
    // `target` is set by the first call for a video and kept for the rest, so frames must pass
    // through in order. A later frame of another shape is resized to the same sides, which lets
    // one soft token count stand for each frame of the video.
    auto step = [&](const MediaProcessing::MediaFrame& frame) {
      if (!target) target = config.aspectPreservingTargetSize(frame.image.extent(), config.videoSoftTokensPerFrame);
      // The published frames are tone-mapped and resized as bytes (here row by row together).
      MediaImage picture = frame.image.extent() != *target
                               ? MediaProcessing::inSRGBToneCurveSpaceResampledBicubicInBytes(frame.image, *target)
                               : MediaProcessing::inSRGBToneCurveSpace(frame.image);
      if (config.doNormalize)
        picture = MediaProcessing::normalize(picture, {config.imageMean[0], config.imageMean[1], config.imageMean[2]},
                                             {config.imageStd[0], config.imageStd[1], config.imageStd[2]});
      return MediaProcessing::MediaFrame{picture, frame.timeStamp};
    };
    VideoLayout layout;
    std::vector<Array> rendered;
    const auto* list = std::get_if<std::vector<UserInputVideoFrame>>(&video.source);
    std::filesystem::path path;
    if (!list)
      path = std::holds_alternative<VideoAsset>(video.source) ? std::get<VideoAsset>(video.source).path
                                                              : std::get<std::filesystem::path>(video.source);
    VideoInfo info;
    if (!list) {
      try {
        info = probeVideoFile(path);
      } catch (const UserInputError& error) {
        // The case is recognized by the wording of the message. If that text changes, the
        // UserInputError itself goes on to the caller.
        if (std::string(error.what()).find("no video track") != std::string::npos) throw VLMError::noVideoTrackFound();
        throw;
      }
    }
    // Frames are taken by index, at the clip's own rate or, where it tells none (a file without
    // one, frames whose times do not advance), at the rate the published prompt assumes.
    const double span = list && list->size() > 1 ? list->back().timeStamp.seconds() - list->front().timeStamp.seconds() : 0;
    // n frames span n − 1 intervals: 5 frames from 0 s to 2 s make 2 a second. A list without
    // advancing times gives 0, which selects the assumed rate on the next line.
    const double ownRate = list ? (span > 0 ? double(list->size() - 1) / span : 0) : info.framesPerSecond;
    const double rate = std::isfinite(ownRate) && ownRate > 0 ? ownRate : assumedFramesPerSecond;
    const double total = list ? double(list->size()) : std::round(info.durationSeconds * rate);
    const int64_t wanted = framesToSample(request, int64_t(std::clamp(total, 0.0, 1e9)), rate, config.videoMaxFrames);
    if (list && !list->empty()) {
      for (int64_t index : publishedFrameIndices(int64_t(list->size()), wanted)) {
        const UserInputVideoFrame& frame = (*list)[size_t(index)];
        rendered.push_back(MediaProcessing::asMLXArray(
            step({MediaProcessing::asMediaImage(frame.image), frame.timeStamp}).image));
        // The frames' own times are used only if they advance; otherwise the time follows from the
        // index at the assumed rate, so index 12 is written as 0.5 s.
        layout.seconds.push_back(ownRate > 0 ? frame.timeStamp.seconds() : double(index) / rate);
      }
    } else if (!list && total >= 1 && total < 1e9) {
      std::vector<double> times;
      for (int64_t index : publishedFrameIndices(int64_t(total), wanted)) {
        // Only the time to decode at is moved to the middle of the frame; the prompt gets its
        // start. At 24 a second, index 12 is decoded at about 0.521 s and written as 0.5 s.
        times.push_back((double(index) + 0.5) / rate); // within the frame, not on its edge
        layout.seconds.push_back(double(index) / rate);
      }
      for (const DecodedVideoFrame& frame : decodeVideoFramesAt(path, times))
        rendered.push_back(MediaProcessing::asMLXArray(step({MediaImage::fromBitmap(frame.image), {}}).image));
      // Decoding may return fewer frames than asked for. The prompt gets one run of video tokens
      // per entry of `seconds`, so the surplus times must go.
      layout.seconds.resize(std::min(layout.seconds.size(), rendered.size()));
    } else {
      // No frames to take (an empty list, a file whose duration is unknown): sampled in time,
      // which says why.
      const ProcessedFrames sampled = MediaProcessing::asProcessedSequence(
          video, request,
          [&](const MediaTime& duration) {
            // Spreads the configured maximum over the whole clip: 32 frames over 8 s would be 4 a
            // second. A duration of zero falls back to 1 instead of dividing by it.
            return duration.seconds() > 0 ? double(config.videoMaxFrames) / duration.seconds() : 1.0;
          },
          config.videoMaxFrames, step);
      rendered = sampled.frames;
      for (const MediaTime& time : sampled.timestamps) layout.seconds.push_back(time.seconds());
      // Keeps one time per frame, cutting extra times or filling missing ones with 0.
      layout.seconds.resize(rendered.size(), 0.0);
    }
    if (rendered.empty()) { // no run in the prompt, but the next video keeps its placeholder
      // This layout has no times, so its placeholder is replaced by nothing.
      out.layouts.push_back(std::move(layout));
      continue;
    }
    const int64_t h = rendered.front().shape(2), w = rendered.front().shape(3);
    layout.softTokens = config.softTokenCount(h, w);
    maxH = std::max(maxH, h);
    maxW = std::max(maxW, w);
    for (auto& frame : rendered) {
      frames.push_back(std::move(frame));
      out.frames.emplace_back(1, h, w);
    }
    out.layouts.push_back(std::move(layout));
  }
  if (frames.empty()) throw VLMError::processing("Video frame input must contain at least one frame.");
  // Padding has to wait until here because the largest sides are known only after the last video,
  // and concatenation needs equal sides. `out.frames` keeps the unpadded ones.
  for (auto& frame : frames) frame = padTo(frame, maxH, maxW);
  out.pixels = frames.size() == 1 ? frames.front() : tensor::concatenate(frames, 0);
  return out;
}

// With one picture of 4 tokens, a lone image token becomes boi, 4 image tokens and, if set, eoi.
// The inserted tokens carry the same id as the placeholder, so a second call with image counts
// would expand them again. An empty list leaves that kind of token untouched, which is how
// `prepare` handles pictures and videos in separate calls.
std::vector<TokenId> Gemma4Processor::expandPlaceholders(const std::vector<TokenId>& ids,
                                                         const std::vector<int64_t>& imageSoftTokens,
                                                         const std::vector<VideoLayout>& videos) const {
  std::vector<TokenId> out;
  const auto boi = TokenId(config.boiTokenId), image = TokenId(config.imageTokenId);
  int64_t k = 0;
  const bool images = !imageSoftTokens.empty();
  for (TokenId id : ids) {
    if (!images || id != image) {
      out.push_back(id);
      continue;
    }
    // Thrown at the first placeholder without a picture, so the second number counts the
    // placeholders met so far, not those in the whole prompt.
    if (k >= int64_t(imageSoftTokens.size()))
      throw Gemma4Error::imagePlaceholderMismatch(int64_t(imageSoftTokens.size()), k + 1);
    out.push_back(boi);
    out.insert(out.end(), size_t(imageSoftTokens[size_t(k)]), image);
    if (config.eoiTokenId) out.push_back(TokenId(*config.eoiTokenId));
    ++k;
  }
  if (videos.empty() || !config.videoTokenId) return out;
  std::vector<TokenId> expanded;
  const auto video = TokenId(*config.videoTokenId);
  size_t v = 0;
  for (TokenId id : out) {
    if (id != video) {
      expanded.push_back(id);
      continue;
    }
    // A placeholder beyond the last layout adds nothing to the output.
    if (v < videos.size())
      for (size_t f = 0; f < videos[v].seconds.size(); ++f) {
        // Each frame is introduced by its time as text. Frames at 0 s and 1.5 s give "00:00 " and
        // " 00:01 ", each followed by its own boi, video tokens and eoi.
        const std::vector<TokenId> time =
            tokenizer->encode((f == 0 ? "" : " ") + minutesAndSeconds(videos[v].seconds[f]) + " ", false);
        expanded.insert(expanded.end(), time.begin(), time.end());
        expanded.push_back(boi);
        expanded.insert(expanded.end(), size_t(videos[v].softTokens), video);
        if (config.eoiTokenId) expanded.push_back(TokenId(*config.eoiTokenId));
      }
    ++v;
  }
  return expanded;
}

LMInput Gemma4Processor::prepare(const UserInput& input) const {
  static const Gemma4MessageGenerator generator;
  // The cleaned copy serves only to build the messages; pictures, videos, tools and context are
  // taken from `input` itself.
  const UserInput cleaned = input.removingSpecialTokenLabels(*tokenizer);
  const std::vector<json> messages = generator.generate(cleaned);
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);

  std::optional<LMInput::ProcessedImage> image;
  std::vector<int64_t> softTokens;
  if (!input.images.empty()) {
    std::vector<Array> arrays;
    std::vector<THW> sizes;
    int64_t maxH = 0, maxW = 0;
    for (const auto& item : input.images) {
      auto [pixels, size] = preprocess(MediaProcessing::asMediaImage(item), input.processing);
      arrays.push_back(pixels);
      sizes.push_back(size);
      maxH = std::max(maxH, size.h);
      maxW = std::max(maxW, size.w);
      // Counted from the picture's own sides, before padding, and stored in input order, as the
      // n-th count goes to the n-th image token.
      softTokens.push_back(config.softTokenCount(size.h, size.w));
    }
    for (auto& a : arrays) a = padTo(a, maxH, maxW);
    image = LMInput::ProcessedImage{arrays.size() == 1 ? arrays.front() : tensor::concatenate(arrays, 0), std::nullopt, sizes};
  }
  // Image placeholders are expanded (and a missing image reported) before any video is read.
  ids = expandPlaceholders(ids, softTokens, {});
  std::optional<LMInput::ProcessedVideo> video;
  // Without a video token id there is no placeholder to expand, so the videos are not read and
  // `video` stays empty.
  if (!input.videos.empty() && config.videoTokenId) {
    Videos videos = processVideos(input.videos, input.processing);
    video = LMInput::ProcessedVideo{videos.pixels, std::nullopt, videos.frames, std::nullopt};
    // The layouts describe the frames really obtained, so this must follow `processVideos`. The
    // image list is empty here so the image tokens already inserted are copied as they are.
    ids = expandPlaceholders(ids, {}, videos.layouts);
  }

  // Taken after both expansions, as the token array and the mask must cover the inserted tokens.
  const auto n = int64_t(ids.size());
  Array tokens(ids, {1, n}, tensor::int32);
  if (!image && !video) return LMInput(LMInput::Text{tokens, std::nullopt});
  // One prompt forms the whole batch, so no position is padding and the mask is all ones.
  // Text-only input goes without a mask.
  Array mask = tensor::ones(tokens.shape(), tensor::int8);
  return LMInput(LMInput::Text{tokens, mask}, std::move(image), std::move(video));
}

} // namespace pellucor
