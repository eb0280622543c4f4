/*
 * Turns a user request into token ids and a channels-last pixel batch, for plain text, one image
 * or one video. The chat template is rendered first; then an image is resized, tiled and given a
 * global view, while a video is sampled into frames of one fixed size. On both media paths the
 * rendered ids are decoded to text, runs of image tokens are written into it, and the result is
 * encoded again. The number and order of those runs must match the views along the first axis of
 * the pixel batch, so prompt building and view building have to change together.
 */
#include "PellucorVLM/Models/SmolVLMProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Utilities/StringReplace.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/Idefics3Processor.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;
using namespace idefics3processing;

namespace {

/// The most image tokens one request may expand to, so that a hostile configuration or image
/// cannot make the prompt grow without bound.
constexpr std::int64_t maximumImageTokens = std::int64_t(1) << 22;

Array batched(const std::vector<TokenId>& ids) { return Array(ids, {1, std::int64_t(ids.size())}, tensor::int32); }

/// [N, 3, S, S] views → [N, S, S, 3].
Array channelsLast(const std::vector<Array>& views) {
  // Concatenation needs equal S in each view and at least one view; views() adds a global view
  // every time, and prepareVideo refuses an empty frame list. A single view skips the
  // concatenation.
  return tensor::transpose(views.size() == 1 ? views[0] : tensor::concatenate(views, 0), {0, 2, 3, 1});
}

} // namespace

// ---- SmolVLM message generator -------------------------------------------------------------------

json SmolVLM2MessageGenerator::content(const std::string& text, std::size_t imageCount, std::size_t videoCount) {
  json parts = json::array();
  for (std::size_t i = 0; i < imageCount; ++i) parts.push_back({{"type", "image"}});
  for (std::size_t i = 0; i < videoCount; ++i) parts.push_back({{"type", "video"}});
  parts.push_back({{"type", "text"}, {"text", text}});
  return parts;
}

// A text prompt carries no per-message media, so the counts come from the whole request; other
// prompt kinds go to the base class.
std::vector<json> SmolVLM2MessageGenerator::generate(const UserInput& input) const {
  const auto& prompt = input.prompt();
  if (prompt.kind == UserInput::Prompt::Kind::text)
    return {json{{"role", "user"}, {"content", content(prompt.text, input.images.size(), input.videos.size())}}};
  return MessageGenerator::generate(input);
}

json SmolVLM2MessageGenerator::generate(const Chat::Message& message) const {
  return json{{"role", std::string(rawValue(message.role))},
              {"content", content(message.content, message.images.size(), message.videos.size())}};
}

// ---- SmolVLM processor ---------------------------------------------------------------------------

SmolVLMProcessorConfiguration SmolVLMProcessorConfiguration::decode(const json& j) {
  requireObject(j);
  SmolVLMProcessorConfiguration c;
  c.imageMean = readNormalization(j, "image_mean");
  c.imageStd = readNormalization(j, "image_std");
  c.sizeLongestEdge = readLongestEdge(j, "size");
  c.maxImageLongestEdge = readLongestEdge(j, "max_image_size");
  const json* sampling = find(j, "video_sampling");
  if (!sampling)
    throw DecodingError(DecodingError::Kind::keyNotFound, "video_sampling", "No value associated with key video_sampling.");
  // Errors inside the nested object are rethrown with the outer key in front, so a bad "fps" is
  // reported as "video_sampling.fps" with its kind and description kept.
  try {
    requireObject(*sampling);
    c.videoFps = readInt(*sampling, "fps");
    c.videoMaxFrames = readInt(*sampling, "max_frames");
  } catch (const DecodingError& e) {
    throw DecodingError(e.kind(), "video_sampling." + e.codingPath(), e.description());
  }
  // Three spellings are accepted and the first one found in this order wins. With none present the
  // optional stays empty and imageSequenceLength() answers 64.
  for (const char* key : {"image_seq_len", "image_sequence_length", "image_sequence_len"})
    if (find(j, key)) {
      c.imageSequenceLengthValue = checkedSequenceLength(readOptionalInt(j, key));
      break;
    }
  // Values no image can be processed with.
  if (c.maxImageLongestEdge < 1 || c.maxImageLongestEdge > 16384)
    throw DecodingError("max_image_size.longest_edge", "the tile side must be between 1 and 16384 pixels");
  requireAtLeast(c.sizeLongestEdge, 1, "size.longest_edge");
  return c;
}

json SmolVLMProcessorConfiguration::encode() const {
  json j{{"image_mean", imageMean},
         {"image_std", imageStd},
         {"size", {{"longest_edge", sizeLongestEdge}}},
         {"max_image_size", {{"longest_edge", maxImageLongestEdge}}},
         {"video_sampling", {{"fps", videoFps}, {"max_frames", videoMaxFrames}}}};
  // Written under the first spelling decode looks for, and left out when unset, so decoding the
  // result falls back to the same default.
  if (imageSequenceLengthValue) j["image_seq_len"] = *imageSequenceLengthValue;
  return j;
}

// With e = 2048, a 1000 × 700 picture gives a width of 2048 and a height of trunc(1433.6) = 1433,
// which is odd and becomes 1434. A portrait picture takes the mirrored branch, and a square one
// counts as landscape.
MediaSize SmolVLMProcessor::longestEdgeSize(MediaSize size, double e) {
  // The published arithmetic, truncations included: the second resize and the tiles follow from it.
  const auto scaled = [](MediaSize s, double longest, bool even) {
    const double aspect = s.width / s.height;
    double w = s.width, h = s.height;
    if (w >= h) {
      w = longest;
      h = std::trunc(w / aspect);
      if (even && std::fmod(h, 2.0) != 0) h += 1;
    } else {
      h = longest;
      w = std::trunc(h * aspect);
      if (even && std::fmod(w, 2.0) != 0) w += 1;
    }
    // A very thin picture can truncate to 0: 10000 × 1 at 2048 gives trunc(0.2048) = 0, which is
    // lifted to 1 so that later aspect divisions stay finite.
    return MediaSize{std::max(w, 1.0), std::max(h, 1.0)};
  };
  const MediaSize first = scaled(size, e, true);
  if (std::max(first.width, first.height) <= 4096) return first;
  // The second pass starts from the already rounded size, not the source size, and does not force
  // an even side.
  return scaled(first, 4096, false);
}

// The shorter side is derived from the already rounded longer one, then rounded up itself. With m
// = 512, 2000 × 1000 becomes 2048 wide, then trunc(1024) = 1024 high, which is already a multiple.
MediaSize SmolVLMProcessor::tileMultipleSize(MediaSize size, double m) {
  const double aspect = size.width / size.height;
  if (size.width >= size.height) {
    const double w = std::ceil(size.width / m) * m;
    return {w, std::ceil(std::trunc(w / aspect) / m) * m};
  }
  const double h = std::ceil(size.height / m) * m;
  return {std::ceil(std::trunc(h * aspect) / m) * m, h};
}

MediaSize SmolVLMProcessor::aspectRatioSize(MediaSize size, double e, std::optional<double> m) {
  // Written as a negated conjunction so that NaN sides are caught too. With a multiple the answer
  // is 0 × 0, which tiles() turns into zero rows and columns instead of dividing by a zero side.
  if (!(size.width > 0 && size.height > 0 && std::isfinite(size.width) && std::isfinite(size.height)))
    return m ? MediaSize{0, 0} : size;
  const MediaSize first = longestEdgeSize(size, e);
  return m ? tileMultipleSize(first, *m) : first;
}

namespace {

/// As the published processors resize a byte picture (a picture already at the size is kept).
MediaImage resizedInBytes(const MediaImage& image, MediaSize size,
                          MediaProcessing::ByteResizer resizer = MediaProcessing::ByteResizer::pil) {
  return image.extent() == size ? image : MediaProcessing::resampleLanczosInBytes(image, size, resizer);
}

} // namespace

SmolVLMProcessor::Tiles SmolVLMProcessor::tiles(const MediaImage& image) const {
  const MediaSize extent = image.extent();
  const double s = double(config.maxImageLongestEdge);
  // The longer side goes to the cap whatever the picture's own size, as the published processor
  // resizes it: a small picture is enlarged and tiled like a large one.
  const double e = double(config.sizeLongestEdge);
  const MediaSize target = aspectRatioSize(extent, e, s);
  Tiles result;
  // For a 1000 × 600 picture with cap 2048 and S = 512, the capped size is 2048 × 1228 and the
  // target 2048 × 1536, hence 3 rows and 4 columns.
  result.rows = std::int64_t(std::ceil(target.height / s));
  result.cols = std::int64_t(std::ceil(target.width / s));
  // No grid could be formed, so the picture is passed on unresized and views() still makes a
  // global view from it.
  if (result.rows <= 0 || result.cols <= 0) return Tiles{{}, 0, 0, image};
  // Checked before resizing, so a refused picture costs no pixel work. At 64 tokens per tile the
  // limit is 65536 tiles; the global view is not counted.
  if (result.rows * result.cols * config.imageSequenceLength() > maximumImageTokens)
    throw VLMError::imageProcessingFailure("The image would need too many tiles.");
  // Resized twice, each time as bytes: to the cap, then up to whole tiles.
  result.picture = resizedInBytes(resizedInBytes(image, longestEdgeSize(extent, e)), target);
  const MediaImage normalised = MediaProcessing::normalize(result.picture, config.imageMeanTuple(), config.imageStdTuple());
  const Array whole = MediaProcessing::asMLXArray(normalised); // [1, 3, H, W], top row first
  const auto side = std::int64_t(s);
  // Tiles are cut row by row, left to right, the same order in which imagePromptString writes its
  // row and column labels. Axis 2 is height and axis 3 is width.
  for (std::int64_t r = 0; r < result.rows; ++r)
    for (std::int64_t c = 0; c < result.cols; ++c)
      result.views.push_back(tensor::slice(tensor::slice(whole, 2, r * side, std::min((r + 1) * side, whole.shape(2))), 3,
                                           c * side, std::min((c + 1) * side, whole.shape(3))));
  return result;
}

Array SmolVLMProcessor::globalView(const MediaImage& toneMapped) const {
  const double s = double(config.maxImageLongestEdge);
  const MediaImage view = resizedInBytes(toneMapped, {s, s});
  return MediaProcessing::asMLXArray(MediaProcessing::normalize(view, config.imageMeanTuple(), config.imageStdTuple()));
}

// Both resizes use the torchvision variant, unlike the image path. The last one stretches to a
// square without keeping proportions, which gives the frames one shape so they can be batched.
MediaImage SmolVLMProcessor::videoFrame(const MediaImage& toneMapped) const {
  const double s = double(config.maxImageLongestEdge);
  const auto torchvision = MediaProcessing::ByteResizer::torchvision;
  const MediaSize capped = aspectRatioSize(toneMapped.extent(), double(config.sizeLongestEdge), std::nullopt);
  const MediaImage frame = resizedInBytes(resizedInBytes(toneMapped, capped, torchvision), {s, s}, torchvision);
  return MediaProcessing::normalize(frame, config.imageMeanTuple(), config.imageStdTuple());
}

SmolVLMProcessor::Tiles SmolVLMProcessor::views(const MediaImage& toneMapped) const {
  Tiles tiled = tiles(toneMapped);
  // A picture that fits one tile is not split: its global view is its only view.
  if (tiled.rows * tiled.cols <= 1) tiled.views.clear();
  // The global view goes last because its token run ends the prompt string. It is taken from the
  // resized picture, not from the argument.
  tiled.views.push_back(globalView(tiled.picture));
  return tiled;
}

std::string SmolVLMProcessor::formatTimestamp(const MediaTime& time) {
  const double seconds = std::ceil(time.seconds());
  // The clamp comes before the cast because converting an out-of-range double to an integer is
  // undefined; negative and non-finite times print as 0:00:00. For example, 3661.2 s rounds up to
  // 3662 and prints as "1:01:02".
  const auto total = std::int64_t(std::isfinite(seconds) ? std::clamp(seconds, 0.0, 3.6e12) : 0.0);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%lld:%02d:%02d", static_cast<long long>(total / 3600), int((total / 60) % 60),
                int(total % 60));
  return buffer;
}

// A 3 × 4 grid with 64 tokens per view yields 12 labelled runs plus the global one, 13 × 64 = 832
// image tokens for 13 views. Row and column labels count from 1.
std::string SmolVLMProcessor::imagePromptString(std::int64_t rows, std::int64_t cols) const {
  std::string run;
  for (std::int64_t i = 0; i < config.imageSequenceLength(); ++i) run += imageToken;
  const std::string global = std::string(fakeImageToken) + globalImageToken + run + fakeImageToken;
  // One tile is no split: the global view alone, as the published processor prompts it.
  if (rows * cols <= 1) return global;
  std::string text;
  for (std::int64_t r = 1; r <= rows; ++r) {
    for (std::int64_t c = 1; c <= cols; ++c)
      text += std::string(fakeImageToken) + "<row_" + std::to_string(r) + "_col_" + std::to_string(c) + ">" + run;
    text += "\n";
  }
  return text + "\n" + global;
}

LMInput SmolVLMProcessor::prepare(const UserInput& request) const {
  // Everything below uses this copy, not the request: replaceAll expands each "<image>" found in
  // the rendered text, wherever it came from.
  const UserInput input = request.removingSpecialTokenLabels(*tokenizer);
  std::vector<json> messages = SmolVLM2MessageGenerator().generate(input);
  const std::size_t images = input.images.size(), videos = input.videos.size();
  // Tested before the counts, so a request mixing images and videos gets this error even when it
  // holds several of one kind.
  if (images > 0 && videos > 0) throw VLMError::singleMediaTypeAllowed();
  if (images > 1) throw VLMError::singleImageAllowed();
  if (videos > 1) throw VLMError::singleVideoAllowed();
  if (images == 0 && videos == 0) return LMInput(LMInput::Text{batched(chatTemplateIds(*tokenizer, messages, input)), std::nullopt});
  if (videos == 1) return prepareVideo(input, std::move(messages));

  const std::vector<TokenId> ids = chatTemplateIds(*tokenizer, messages, input);
  std::string text = tokenizer->decode(ids, false);
  const MediaImage image = MediaProcessing::inSRGBToneCurveSpace(MediaProcessing::asMediaImage(input.images.front()));
  const Tiles tiled = views(image);
  replaceAll(text, imageToken, imagePromptString(tiled.rows, tiled.cols));
  return LMInput(maskedText(tokenizer->encode(text, true)),
                 LMInput::ProcessedImage{channelsLast(tiled.views), std::nullopt, std::nullopt});
}

LMInput SmolVLMProcessor::prepareVideo(const UserInput& input, std::vector<json> messages) const {
  const bool hasSystem = std::any_of(messages.begin(), messages.end(), [](const json& m) {
    // The contains test must come first, since reading a missing key of a const json object is
    // undefined.
    return m.is_object() && m.contains("role") && m["role"] == "system";
  });
  if (!hasSystem)
    messages.insert(messages.begin(),
                    json{{"role", "system"},
                         {"content", json::array({json{{"type", "text"}, {"text", defaultVideoSystemMessage}}})}});
  const std::vector<TokenId> ids = chatTemplateIds(*tokenizer, messages, input);
  std::string text = tokenizer->decode(ids, false);

  const double fps = double(config.videoFps);
  const double s = double(config.maxImageLongestEdge);
  // A configured maximum of 0 or less still lets one frame through.
  const std::int64_t maxFrames = std::max<std::int64_t>(1, config.videoMaxFrames);
  // The frame callback captures its own copy of the processor, so it does not depend on the
  // lifetime of this object.
  const SmolVLMProcessor self = *this;
  // The rate function falls as the clip gets longer: with fps = 1, 5 s gives 5.5, 10 s gives 1,
  // and longer clips stay at the floor of 1.
  ProcessedFrames sampled = MediaProcessing::asProcessedSequence(
      input.videos.front(), input.processing,
      [fps](const MediaTime& duration) { return std::max(1.0, (10.0 - 0.9 * duration.seconds()) * fps); }, maxFrames,
      [self](const MediaProcessing::MediaFrame& frame) {
        return MediaProcessing::MediaFrame{self.videoFrame(MediaProcessing::inSRGBToneCurveSpace(frame.image)),
                                           frame.timeStamp};
      });
  if (sampled.frames.empty()) throw VLMError::processing("The video gave no frames.");
  // The prompt loop indexes the time stamps by frame, so a shorter list would be read past its
  // end; extra stamps are ignored.
  if (sampled.timestamps.size() < sampled.frames.size())
    throw VLMError::processing("The video frames lack time stamps.");
  const std::int64_t count = std::int64_t(sampled.frames.size());
  // The 3 stands for the two fake tokens and the global-image token written around each frame's
  // run.
  if (count * (config.imageSequenceLength() + 3) > maximumImageTokens)
    throw VLMError::processing("The video would need too many image tokens.");

  std::string run;
  for (std::int64_t i = 0; i < config.imageSequenceLength(); ++i) run += imageToken;
  std::string block = "You are provided the following series of " + std::to_string(count) + " frames from a " +
                      formatTimestamp(sampled.totalDuration) + " [H:MM:SS] video.\n";
  for (std::int64_t i = 0; i < count; ++i)
    block += "\nFrame from " + formatTimestamp(sampled.timestamps[size_t(i)]) + ":" + fakeImageToken + globalImageToken +
             run + fakeImageToken;
  block += "\n\n";
  // The frame list goes right after the first "User: " (six characters), ahead of the user's own
  // words; without that marker it is appended.
  const size_t user = text.find("User: ");
  if (user == std::string::npos) text += "\n" + block;
  else text.insert(user + 6, block);

  std::vector<THW> frames;
  for (std::int64_t i = 0; i < count; ++i) frames.emplace_back(i, std::int64_t(s), std::int64_t(s));
  return LMInput(maskedText(tokenizer->encode(text, true)),
                 LMInput::ProcessedImage{channelsLast(sampled.frames), std::nullopt, frames});
}

} // namespace pellucor
