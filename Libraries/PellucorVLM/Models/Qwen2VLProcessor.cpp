/*
 * Turns a chat with its images and videos into model input: token ids, a mask, pixel rows and
 * patch grids. The configuration records are decoded and checked first, and the processor then
 * relies on their values without checking them again. Preparation runs in a set order: the
 * template gives the ids, images are cut into patches and their placeholders widened, then videos
 * go through the same steps on the ids the images left behind. The mask comes last, since it needs
 * the final length. The second record type is converted into the first, so one algorithm serves
 * both processors.
 */
#include "PellucorVLM/Models/Qwen2VLProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;

namespace {
// The frame rate videos are sampled at, as the published video processors sample them.
constexpr double videoFramesPerSecond = 2.0;
} // namespace

json Qwen2VLMessageGenerator::generate(const Chat::Message& message) const {
  json map = json::object();
  map["role"] = std::string(rawValue(message.role));
  map["content"] = contentParts(message, MessageContentLayout::imagesThenVideosThenText);
  addToolMetadata(map, message);
  return map;
}

// The optionals are tested for presence, not for their value, so a bound of 0 written in the
// record is returned as 0 and does not fall through to the next source.
std::int64_t Qwen2VLProcessorConfiguration::maxPixels() const {
  if (maxPixelsValue) return *maxPixelsValue;
  if (size) return size->maxPixels;
  return 12845056;
}

std::int64_t Qwen2VLProcessorConfiguration::minPixels() const {
  if (minPixelsValue) return *minPixelsValue;
  if (size) return size->minPixels;
  return 3136;
}

// Entries past the third are ignored. A vector shorter than three makes at() throw
// std::out_of_range, which a record from decode cannot cause, but one filled by hand can.
std::array<double, 3> Qwen2VLProcessorConfiguration::imageMeanTuple() const {
  return {imageMean.at(0), imageMean.at(1), imageMean.at(2)};
}

std::array<double, 3> Qwen2VLProcessorConfiguration::imageStdTuple() const {
  return {imageStd.at(0), imageStd.at(1), imageStd.at(2)};
}

// The results are written one after another, so when a later key throws, the earlier output
// arguments have already been replaced. The decode below passes the fields of a local record,
// which is dropped in that case.
void qwen2vl::decodeNormalizationAndPatches(const json& j, std::vector<double>& imageMean,
                                            std::vector<double>& imageStd, std::int64_t& mergeSize,
                                            std::int64_t& patchSize, std::int64_t& temporalPatchSize) {
  auto floats = [&](const char* key) {
    auto values = optionalFloats(j, key);
    if (!values) throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key ") + key + ".");
    if (values->size() < 3) throw DecodingError(key, "expected at least three entries (red, green, blue)");
    for (float v : *values)
      if (!std::isfinite(v)) throw DecodingError(key, "expected finite numbers");
    return std::vector<double>(values->begin(), values->end());
  };
  imageMean = floats("image_mean");
  imageStd = floats("image_std");
  // Normalisation divides by these values. The loop checks the whole list, so a zero in a fourth
  // entry is refused too, although imageStdTuple reads just the first three.
  for (double s : imageStd)
    if (s == 0) throw DecodingError("image_std", "a standard deviation of zero cannot normalise");
  mergeSize = readInt(j, "merge_size");
  patchSize = readInt(j, "patch_size");
  temporalPatchSize = readInt(j, "temporal_patch_size");
}

// The result refers into the argument and is not a copy, so the caller's JSON must outlive it.
// Passing a temporary would leave the reference dangling.
const json& qwen2vl::imageProcessorSection(const json& j) {
  requireObject(j);
  const json* section = find(j, "image_processor");
  if (!section) return j;
  if (!section->is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "image_processor", "Expected an object.");
  return *section;
}

// The upper limits also protect later arithmetic. At most, factor() is 64 * 1024 = 65536, and 1280
// * factor * factor is then about 5.5e12, which still fits in 64 bits.
void qwen2vl::validatePatchSizes(std::int64_t mergeSize, std::int64_t patchSize, std::int64_t temporalPatchSize) {
  requireAtLeast(mergeSize, 1, "merge_size");
  requireAtLeast(patchSize, 1, "patch_size");
  requireAtLeast(temporalPatchSize, 1, "temporal_patch_size");
  if (mergeSize > 64 || patchSize > 1024 || temporalPatchSize > 64)
    throw DecodingError("patch_size", "the patch sizes are larger than any vision tower uses");
}

// The "size" object is optional, but once present it must give both bounds. Patch sizes are
// validated last, after the reads, so a missing or mistyped key is reported before a size that is
// out of range.
Qwen2VLProcessorConfiguration Qwen2VLProcessorConfiguration::decode(const json& whole) {
  const json& j = qwen2vl::imageProcessorSection(whole);
  Qwen2VLProcessorConfiguration c;
  qwen2vl::decodeNormalizationAndPatches(j, c.imageMean, c.imageStd, c.mergeSize, c.patchSize, c.temporalPatchSize);
  if (const json* size = find(j, "size")) {
    // The reads inside "size" know just their own key. Rethrowing with the prefix turns a path
    // such as "max_pixels" into "size.max_pixels", which tells it apart from the top-level key of
    // the same name.
    try {
      // The published processor writes the bounds as "longest_edge" and "shortest_edge".
      auto bound = [size](const char* key, const char* edge) {
        if (auto value = readOptionalInt(*size, key)) return *value;
        if (auto value = readOptionalInt(*size, edge)) return *value;
        // Reached when neither name is present. The required read then raises the error, under the
        // first of the two names.
        return readInt(*size, key);
      };
      // Size is an aggregate with maxPixels declared first, so the order of these two calls
      // matters: swapping them would exchange the bounds without any compile error.
      c.size = Size{bound("max_pixels", "longest_edge"), bound("min_pixels", "shortest_edge")};
    } catch (const DecodingError& e) {
      throw DecodingError(e.kind(), "size." + e.codingPath(), e.description());
    }
  }
  c.maxPixelsValue = readOptionalInt(j, "max_pixels");
  c.minPixelsValue = readOptionalInt(j, "min_pixels");
  qwen2vl::validatePatchSizes(c.mergeSize, c.patchSize, c.temporalPatchSize);
  return c;
}

// The "size" bounds are written under the names that decode tries first, so they read back
// unchanged. Bounds that were not set are left out rather than written as defaults, which keeps
// the fallback order of maxPixels() and minPixels() intact after a round trip.
json Qwen2VLProcessorConfiguration::encode() const {
  json j = json::object();
  j["image_mean"] = imageMean;
  j["image_std"] = imageStd;
  j["merge_size"] = mergeSize;
  j["patch_size"] = patchSize;
  j["temporal_patch_size"] = temporalPatchSize;
  if (size) j["size"] = json{{"max_pixels", size->maxPixels}, {"min_pixels", size->minPixels}};
  if (maxPixelsValue) j["max_pixels"] = *maxPixelsValue;
  if (minPixelsValue) j["min_pixels"] = *minPixelsValue;
  return j;
}

namespace {

// The fraction is cut off, so 223.9 becomes 223. The range is checked before the cast because
// converting a NaN or a double beyond the integer's range is undefined behaviour in C++.
std::int64_t wholeSide(double side) {
  if (!std::isfinite(side) || side < 0 || side > 1e12) throw VLMError::imageProcessingFailure("The image size is not finite.");
  return std::int64_t(side);
}

// Three ids give shape {1, 3} when batched and {3} otherwise. In prepare, prompts with media use
// the batched form and text-only prompts the flat one.
Array tokenArray(const std::vector<TokenId>& ids, bool batched) {
  const auto n = std::int64_t(ids.size());
  if (batched) return Array(ids, {1, n}, tensor::int32);
  return Array(ids, {n}, tensor::int32);
}

} // namespace

MediaImage Qwen2VLProcessor::preprocess(const MediaImage& image, std::int64_t width, std::int64_t height) const {
  // As the published image and video processors: tone-mapped, resized as bytes, then rescaled;
  // the picture is tone-mapped row by row as it is resized, never whole at its full size.
  const MediaImage out = MediaProcessing::inSRGBToneCurveSpaceResampledBicubicInBytes(image, {double(width), double(height)});
  return MediaProcessing::normalize(out, config.imageMeanTuple(), config.imageStdTuple());
}

MediaImage Qwen2VLProcessor::videoFrame(const MediaImage& image, std::int64_t width, std::int64_t height) const {
  const MediaImage out = MediaProcessing::inSRGBToneCurveSpaceResampledBicubicInBytes(
      image, {double(width), double(height)}, MediaProcessing::ByteResizer::torchvision);
  return MediaProcessing::normalize(out, config.imageMeanTuple(), config.imageStdTuple());
}

// The target size is computed from the first image and applied to the whole list, which is what
// lets a single grid describe the result. Images that should keep their own sizes must be passed
// in separate calls, as prepare does.
std::pair<Array, THW> Qwen2VLProcessor::preprocess(const std::vector<MediaImage>& images,
                                                   const std::optional<UserInputProcessing>& processing) const {
  if (images.empty()) throw VLMError::imageRequired();
  std::vector<MediaImage> scaled;
  for (const auto& image : images) scaled.push_back(MediaProcessing::apply(image, processing));
  const MediaSize extent = scaled.front().extent();
  const std::int64_t height = wholeSide(extent.height), width = wholeSide(extent.width);
  const std::int64_t factor = config.factor();
  // A bound given with the request replaces the configured one outright. Without one, the maximum
  // is also capped at 1280 * factor * factor: with merge size 2 and patch size 14 the factor is 28
  // and the cap 1003520, so the default of 12845056 is not reached. Video frames do not get this
  // cap.
  const std::int64_t minPixels = processing && processing->minPixels ? *processing->minPixels : config.minPixels();
  const std::int64_t maxPixels = processing && processing->maxPixels
                                     ? *processing->maxPixels
                                     : std::min(1280 * factor * factor, config.maxPixels());
  // targetSize returns the height first, while the single-image preprocess takes the width first,
  // hence the swapped arguments in the loop below.
  const auto [h, w] = QwenVL::targetSize(height, width, factor, minPixels, maxPixels, false);
  std::vector<Array> arrays;
  for (const auto& image : scaled) arrays.push_back(MediaProcessing::asMLXArray(preprocess(image, w, h)));
  return QwenVL::patchify(arrays, config.mergeSize, config.patchSize, config.temporalPatchSize);
}

// One generator is created on first use and shared by the processors that use this method. It
// holds no fields of its own, and initialisation of a local static is thread-safe.
const MessageGenerator& Qwen2VLProcessor::messageGenerator() const {
  static const Qwen2VLMessageGenerator generator;
  return generator;
}

// The request's processing options are ignored here, so pixel bounds set on the request affect
// images but not the target size of video frames. An override receives them and may decide
// otherwise.
std::pair<std::int64_t, std::int64_t> Qwen2VLProcessor::videoPixelBounds(const std::optional<UserInputProcessing>&) const {
  return {config.minPixels(), config.maxPixels()};
}

// The frame times are unused in this version. They are passed so that an override can place them
// in the prompt.
std::vector<TokenId> Qwen2VLProcessor::expandVideoPlaceholders(const std::vector<TokenId>& ids,
                                                               const std::vector<THW>& grids,
                                                               const std::vector<std::vector<double>>&) const {
  return QwenVL::replacePaddingTokens(ids, grids, "<|video_pad|>", config.mergeSize, *tokenizer);
}

LMInput Qwen2VLProcessor::prepare(const UserInput& input) const {
  // The cleaned copy is used for the messages alone. Images, videos, tools and processing options
  // are read from the original input further down.
  const UserInput cleaned = input.removingSpecialTokenLabels(*tokenizer);
  const std::vector<json> messages = messageGenerator().generate(cleaned);
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);

  // A text-only prompt leaves here with flat ids and no mask, unlike the batched ids and mask of
  // ones at the end, so callers have to accept both shapes.
  if (input.images.empty() && input.videos.empty()) return LMInput(LMInput::Text{tokenArray(ids, false), std::nullopt});

  std::optional<LMInput::ProcessedImage> image;
  if (!input.images.empty()) {
    std::vector<Array> rows;
    std::vector<THW> grids;
    for (const auto& item : input.images) {
      // Each image goes in as a list of one, so it gets its own target size and grid instead of
      // the first image's.
      auto [pixels, grid] = preprocess({MediaProcessing::asMediaImage(item)}, input.processing);
      rows.push_back(pixels);
      grids.push_back(grid);
    }
    ids = QwenVL::replacePaddingTokens(ids, grids, "<|image_pad|>", config.mergeSize, *tokenizer);
    image = LMInput::ProcessedImage{rows.size() == 1 ? rows[0] : tensor::concatenate(rows, 0), std::nullopt, grids};
  }

  std::optional<LMInput::ProcessedVideo> video;
  if (!input.videos.empty()) {
    std::vector<Array> rows;
    std::vector<THW> grids;
    std::vector<std::vector<double>> frameSeconds;
    std::vector<double> secondsPerGrid;
    const std::int64_t factor = config.factor();
    for (const auto& item : input.videos) {
      std::optional<std::pair<std::int64_t, std::int64_t>> size; // (width, height), fixed by the first frame
      auto step = [&](const MediaProcessing::MediaFrame& frame) {
        MediaImage picture = MediaProcessing::apply(frame.image, input.processing);
        // The first frame decides the size for its video, and later frames are resampled to it
        // even if their own size differs, because patchify combines them into one grid. The
        // variable is declared inside the loop over videos, so the next video starts afresh.
        if (!size) {
          const MediaSize extent = picture.extent();
          const auto [minPixels, maxPixels] = videoPixelBounds(input.processing);
          const auto [h, w] = QwenVL::targetSize(wholeSide(extent.height), wholeSide(extent.width), factor,
                                                 minPixels, maxPixels, false);
          size = std::make_pair(w, h);
        }
        return MediaProcessing::MediaFrame{videoFrame(picture, size->first, size->second), frame.timeStamp};
      };
      const ProcessedFrames sampled = MediaProcessing::asProcessedSequence(
          item, input.processing, [](const MediaTime&) { return videoFramesPerSecond; },
          std::numeric_limits<std::int64_t>::max(), step);
      auto [pixels, grid] = QwenVL::patchify(sampled.frames, config.mergeSize, config.patchSize, config.temporalPatchSize);
      rows.push_back(pixels);
      grids.push_back(grid);
      std::vector<double>& seconds = frameSeconds.emplace_back();
      for (const MediaTime& time : sampled.timestamps) seconds.push_back(time.seconds());
      // A grid step spans the frames of a temporal patch at the rate the frames were sampled at
      // (the published processors' sampled fps: frames kept over the duration).
      const double duration = sampled.totalDuration.seconds();
      // Twenty frames kept over 10 seconds give a rate of 2, and with a temporal patch size of 2
      // each grid step covers 1 second. A zero duration or an empty frame list would make the
      // division meaningless, so the nominal rate stands in.
      const double sampledRate = duration > 0 && !sampled.frames.empty() ? double(sampled.frames.size()) / duration
                                                                          : videoFramesPerSecond;
      secondsPerGrid.push_back(double(config.temporalPatchSize) / sampledRate);
    }
    // This works on the ids already widened for the images, and the mask below is sized after it,
    // so both have to stay behind the last expansion.
    ids = expandVideoPlaceholders(ids, grids, frameSeconds);
    video = LMInput::ProcessedVideo{rows.size() == 1 ? rows[0] : tensor::concatenate(rows, 0), std::nullopt, grids,
                                    std::move(secondsPerGrid)};
  }

  Array tokens = tokenArray(ids, true);
  Array mask = tensor::ones(tokens.shape(), tensor::int8);
  return LMInput(LMInput::Text{tokens, mask}, std::move(image), std::move(video));
}

} // namespace pellucor

namespace pellucor {

Qwen25VLProcessorConfiguration Qwen25VLProcessorConfiguration::decode(const json& whole) {
  // The shared keys read as the Qwen2-VL record does; the bounds and the type are required here.
  const json& j = qwen2vl::imageProcessorSection(whole);
  // "size" is removed from a copy because the shared decoder would insist on both bounds inside
  // it, while here one bound may come from the top level and the other from "size". The lookup
  // below still reads the untouched original.
  json shared = j;
  shared.erase("size");
  const Qwen2VLProcessorConfiguration common = Qwen2VLProcessorConfiguration::decode(shared);
  // A top-level bound wins; without one, the "size" object's under either name (transformers 5
  // writes only "size" {"shortest_edge", "longest_edge"}).
  auto bound = [&j](const char* key, const char* edge) {
    if (auto value = readOptionalInt(j, key)) return *value;
    // A "size" that is not an object is passed over, and the required read at the end then reports
    // the top-level key. Inside the object the edge name is tried before the pixel name, the
    // reverse of the order in the other record's decode.
    if (const json* size = find(j, "size"); size && size->is_object()) {
      try {
        if (auto value = readOptionalInt(*size, edge)) return *value;
        if (auto value = readOptionalInt(*size, key)) return *value;
      } catch (const DecodingError& e) {
        throw DecodingError(e.kind(), "size." + e.codingPath(), e.description());
      }
    }
    return readInt(j, key);
  };
  Qwen25VLProcessorConfiguration c;
  c.imageMean = common.imageMean;
  c.imageStd = common.imageStd;
  c.mergeSize = common.mergeSize;
  c.patchSize = common.patchSize;
  c.temporalPatchSize = common.temporalPatchSize;
  c.minPixels = bound("min_pixels", "shortest_edge");
  c.maxPixels = bound("max_pixels", "longest_edge");
  c.imageProcessorType = readString(j, "image_processor_type");
  return c;
}

// The bounds are written at the top level, where decode looks first, so no "size" object is needed
// to read the record back.
json Qwen25VLProcessorConfiguration::encode() const {
  return json{{"image_mean", imageMean},   {"image_std", imageStd},   {"min_pixels", minPixels},
              {"max_pixels", maxPixels},   {"merge_size", mergeSize}, {"patch_size", patchSize},
              {"temporal_patch_size", temporalPatchSize}, {"image_processor_type", imageProcessorType}};
}

namespace {

// Both bounds are stored as top-level values, so maxPixels() and minPixels() return them and never
// reach their defaults. The processor type has no counterpart in the target record and is dropped.
Qwen2VLProcessorConfiguration asQwen2VL(const Qwen25VLProcessorConfiguration& c) {
  Qwen2VLProcessorConfiguration out;
  out.imageMean = c.imageMean;
  out.imageStd = c.imageStd;
  out.mergeSize = c.mergeSize;
  out.patchSize = c.patchSize;
  out.temporalPatchSize = c.temporalPatchSize;
  out.minPixelsValue = c.minPixels;
  out.maxPixelsValue = c.maxPixels;
  return out;
}

} // namespace

Qwen25VLProcessor::Qwen25VLProcessor(const Qwen25VLProcessorConfiguration& config,
                                     std::shared_ptr<const Tokenizer> tokenizer)
    : Qwen2VLProcessor(asQwen2VL(config), std::move(tokenizer)) {}

} // namespace pellucor
