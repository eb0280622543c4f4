/*
 * Turns a chat with images into model input: message JSON, token ids from the chat template, and
 * patch rows with one grid per image. In prepare, the template runs first and leaves one
 * placeholder per image. Each image is then sized, resampled, normalised and patchified, and its
 * grid decides how many image tokens replace its placeholder. Token count and grid therefore come
 * from the same configuration, and placeholders and grids are paired by order alone.
 */
#include "PellucorVLM/Models/GlmOcrProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;

json GlmOcrMessageGenerator::generate(const Chat::Message& message) const {
  json map = json::object();
  map["role"] = std::string(rawValue(message.role));
  map["content"] = contentParts(message, MessageContentLayout::imagesThenText);
  addToolMetadata(map, message);
  return map;
}

GlmOcrProcessorConfiguration GlmOcrProcessorConfiguration::decode(const json& whole) {
  const json& j = qwen2vl::imageProcessorSection(whole);
  GlmOcrProcessorConfiguration c;
  qwen2vl::decodeNormalizationAndPatches(j, c.imageMean, c.imageStd, c.mergeSize, c.patchSize, c.temporalPatchSize);
  const json* size = find(j, "size");
  if (!size) throw DecodingError(DecodingError::Kind::keyNotFound, "size", "No value associated with key size.");
  try {
    requireObject(*size);
    // Both values are required. An error from inside the object is rethrown with its path prefixed
    // by "size.", so it points into the nested record.
    c.size = Size{readInt(*size, "shortest_edge"), readInt(*size, "longest_edge")};
  } catch (const DecodingError& e) {
    throw DecodingError(e.kind(), "size." + e.codingPath(), e.description());
  }
  // Later code divides by temporalPatchSize and by the square of mergeSize, so values below 1 must
  // be stopped here.
  qwen2vl::validatePatchSizes(c.mergeSize, c.patchSize, c.temporalPatchSize);
  return c;
}

json GlmOcrProcessorConfiguration::encode() const {
  return json{{"image_mean", imageMean}, {"image_std", imageStd}, {"merge_size", mergeSize}, {"patch_size", patchSize},
              {"temporal_patch_size", temporalPatchSize},
              {"size", {{"shortest_edge", size.shortestEdge}, {"longest_edge", size.longestEdge}}}};
}

MediaImage GlmOcrProcessor::preprocess(const MediaImage& image, MediaSize resizedSize) const {
  // As the published image processor: tone-mapped, resized as bytes, then rescaled (tone-mapped
  // row by row as it is resized, never whole at its full size).
  const MediaImage out = MediaProcessing::inSRGBToneCurveSpaceResampledBicubicInBytes(image, resizedSize);
  return MediaProcessing::normalize(out, config.imageMeanTuple(), config.imageStdTuple());
}

std::pair<Array, THW> GlmOcrProcessor::preprocess(const std::vector<MediaImage>& images,
                                                  const std::optional<UserInputProcessing>& processing) const {
  // The target size is taken from the first image, so the list must not be empty.
  if (images.empty()) throw VLMError::imageRequired();
  std::vector<MediaImage> scaled;
  for (const auto& image : images) scaled.push_back(MediaProcessing::apply(image, processing));
  const MediaSize extent = scaled.front().extent();
  // Converting a NaN or an out-of-range double to an integer is undefined, so this check must
  // precede the casts. NaN would pass the 1e12 comparisons, hence isfinite.
  if (!std::isfinite(extent.width) || !std::isfinite(extent.height) || extent.width > 1e12 || extent.height > 1e12)
    throw VLMError::imageProcessingFailure("The image size is not finite.");
  // One size serves all images of the call, which is why prepare passes them one at a time. Sides
  // are fitted to mergeSize * patchSize, for instance 2 * 14 = 28, so that the grid splits into
  // whole merged groups. Both pixel limits are divided by temporalPatchSize: a limit of 8000 with
  // a value of 2 becomes 4000.
  const auto [h, w] = QwenVL::targetSize(std::int64_t(extent.height), std::int64_t(extent.width),
                                         config.mergeSize * config.patchSize,
                                         config.minPixels() / config.temporalPatchSize,
                                         config.maxPixels() / config.temporalPatchSize, true);
  std::vector<Array> arrays;
  for (const auto& image : scaled) arrays.push_back(MediaProcessing::asMLXArray(preprocess(image, {double(w), double(h)})));
  return QwenVL::patchify(arrays, config.mergeSize, config.patchSize, config.temporalPatchSize);
}

std::vector<TokenId> GlmOcrProcessor::replacePaddingTokens(const std::vector<TokenId>& ids,
                                                           const std::vector<THW>& frames) const {
  // Without special tokens: a GLM tokenizer would put "[gMASK]<sop>" in front of both.
  const auto placeholder = tokenizer->encode("<|begin_of_image|><|image|><|end_of_image|>", false);
  std::vector<size_t> starts;
  // An empty placeholder would match everywhere without moving i, so the scan is skipped. After a
  // match, i jumps past the whole placeholder and matches never overlap.
  if (!placeholder.empty())
    for (size_t i = 0; i + placeholder.size() <= ids.size();) {
      if (std::equal(placeholder.begin(), placeholder.end(), ids.begin() + std::ptrdiff_t(i))) {
        starts.push_back(i);
        i += placeholder.size();
      } else {
        ++i;
      }
    }
  if (starts.size() != frames.size())
    throw VLMError::processing("Number of placeholder tokens (" + std::to_string(starts.size()) +
                               ") does not match number of frames (" + std::to_string(frames.size()) + ")");
  std::vector<TokenId> result;
  size_t cursor = 0;
  const std::int64_t unit = config.mergeSize * config.mergeSize;
  for (size_t i = 0; i < starts.size(); ++i) {
    result.insert(result.end(), ids.begin() + std::ptrdiff_t(cursor), ids.begin() + std::ptrdiff_t(starts[i]));
    // One token stands for each mergeSize × mergeSize group: a grid product of 24 with mergeSize 2
    // gives 24 / 4 = 6 image tokens.
    const std::int64_t count = frames[i].product() / unit;
    if (count > (std::int64_t(1) << 24)) throw VLMError::processing("The image grid is too large.");
    std::string text = "<|begin_of_image|>";
    for (std::int64_t k = 0; k < count; ++k) text += "<|image|>";
    text += "<|end_of_image|>";
    const auto replacement = tokenizer->encode(text, false);
    result.insert(result.end(), replacement.begin(), replacement.end());
    // The cursor advances by the length of the original placeholder, not of its replacement,
    // because it indexes ids.
    cursor = starts[i] + placeholder.size();
  }
  result.insert(result.end(), ids.begin() + std::ptrdiff_t(cursor), ids.end());
  return result;
}

LMInput GlmOcrProcessor::prepare(const UserInput& input) const {
  const UserInput cleaned = input.removingSpecialTokenLabels(*tokenizer);
  const std::vector<json> messages = GlmOcrMessageGenerator().generate(cleaned);
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);
  // A lambda, not a constant, because ids grows when the placeholders are expanded.
  const auto n = [&] { return std::int64_t(ids.size()); };
  if (input.images.empty() && input.videos.empty()) return LMInput(LMInput::Text{Array(ids, {n()}, tensor::int32), std::nullopt});

  std::optional<LMInput::ProcessedImage> image;
  if (!input.images.empty()) {
    std::vector<Array> rows;
    std::vector<THW> grids;
    for (const auto& item : input.images) {
      // A separate call per image lets each keep its own target size and grid; the patch rows are
      // joined along axis 0 afterwards, in the same order as the grids.
      auto [pixels, grid] = preprocess({MediaProcessing::asMediaImage(item)}, input.processing);
      rows.push_back(pixels);
      grids.push_back(grid);
    }
    ids = replacePaddingTokens(ids, grids);
    image = LMInput::ProcessedImage{rows.size() == 1 ? rows[0] : tensor::concatenate(rows, 0), std::nullopt, grids};
  }
  Array tokens(ids, {1, n()}, tensor::int32);
  return LMInput(LMInput::Text{tokens, tensor::ones(tokens.shape(), tensor::int8)}, std::move(image));
}

} // namespace pellucor
