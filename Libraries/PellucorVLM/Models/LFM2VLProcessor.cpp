#include "PellucorVLM/Models/LFM2VLProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;

namespace {

std::optional<std::vector<double>> readTriple(const json& j, const char* key, bool deviation) {
  auto values = optionalFloats(j, key);
  if (!values) return std::nullopt;
  if (values->size() < 3) throw DecodingError(key, "three values (red, green, blue) are needed");
  for (size_t i = 0; i < 3; ++i)
    if (!std::isfinite((*values)[i]) || (deviation && (*values)[i] == 0))
      throw DecodingError(key, deviation ? "the deviations must be finite and non-zero" : "the means must be finite");
  return std::vector<double>(values->begin(), values->end());
}

} // namespace

std::array<double, 3> LFM2VLProcessorConfiguration::imageMeanTuple() const {
  const auto m = imageMean();
  return {m.at(0), m.at(1), m.at(2)};
}

std::array<double, 3> LFM2VLProcessorConfiguration::imageStdTuple() const {
  const auto s = imageStd();
  return {s.at(0), s.at(1), s.at(2)};
}

LFM2VLProcessorConfiguration LFM2VLProcessorConfiguration::decode(const json& j) {
  requireObject(j);
  LFM2VLProcessorConfiguration c;
  c.imageMeanValue = readTriple(j, "image_mean", false);
  c.imageStdValue = readTriple(j, "image_std", true);
  c.tileSizeValue = readOptionalInt(j, "tile_size");
  c.encoderPatchSizeValue = readOptionalInt(j, "encoder_patch_size");
  c.maxTilesValue = readOptionalInt(j, "max_tiles");
  c.downsampleFactorValue = readOptionalInt(j, "downsample_factor");
  c.imageTokenValue = readOptionalString(j, "image_token");
  requireAtLeast(c.encoderPatchSize(), 1, "encoder_patch_size");
  requireAtLeast(c.tileSize(), c.encoderPatchSize(), "tile_size");
  requireAtLeast(c.maxTiles(), 1, "max_tiles");
  requireAtLeast(c.downsampleFactor(), 1, "downsample_factor");
  if (c.maxTiles() > 64) throw DecodingError("max_tiles", "at most 64 tiles per side are supported");
  if (c.tileSize() > 16384) throw DecodingError("tile_size", "the tile side must be at most 16384 pixels");
  return c;
}

json LFM2VLProcessorConfiguration::encode() const {
  json j = json::object();
  if (imageMeanValue) j["image_mean"] = *imageMeanValue;
  if (imageStdValue) j["image_std"] = *imageStdValue;
  if (tileSizeValue) j["tile_size"] = *tileSizeValue;
  if (encoderPatchSizeValue) j["encoder_patch_size"] = *encoderPatchSizeValue;
  if (maxTilesValue) j["max_tiles"] = *maxTilesValue;
  if (downsampleFactorValue) j["downsample_factor"] = *downsampleFactorValue;
  if (imageTokenValue) j["image_token"] = *imageTokenValue;
  return j;
}

LFM2VLProcessor::LFM2VLProcessor(LFM2VLProcessorConfiguration c, std::shared_ptr<const Tokenizer> t)
    : config(std::move(c)), tokenizer(std::move(t)) {
  imageTokenId = tokenizer->convertTokenToId(config.imageToken());
}

LFM2VLProcessor::Patches LFM2VLProcessor::splitIntoPatchesAndPreprocess(
    const MediaImage& source, const std::optional<UserInputProcessing>& processing) const {
  MediaImage image = MediaProcessing::apply(source, processing);
  const MediaSize extent = image.extent();
  if (!std::isfinite(extent.width) || !std::isfinite(extent.height) || extent.width > 1e9 || extent.height > 1e9)
    throw VLMError::imageProcessingFailure("The image size is not finite.");
  const double t = double(config.tileSize());
  const auto tilesFor = [&](double side) {
    return std::clamp<std::int64_t>(std::int64_t(std::ceil(std::trunc(side) / t)), 1, config.maxTiles());
  };
  const std::int64_t rows = tilesFor(extent.height), cols = tilesFor(extent.width);
  image = MediaProcessing::inSRGBToneCurveSpace(image);
  // The published processor's filter: bilinear, antialiased when shrinking.
  image = MediaProcessing::resampleBilinear(image, {double(cols) * t, double(rows) * t});
  image = MediaProcessing::normalize(image, config.imageMeanTuple(), config.imageStdTuple());
  Array pixels = tensor::transpose(MediaProcessing::asMLXArray(image), {0, 2, 3, 1}); // [1, H, W, 3]
  const std::int64_t p = config.encoderPatchSize(), k = config.tileSize() / p;
  const std::int64_t hP = rows * k, wP = cols * k;
  pixels = tensor::slice(tensor::slice(pixels, 1, 0, hP * p), 2, 0, wP * p);
  pixels = tensor::reshape(pixels, {hP, p, wP, p, 3});
  pixels = tensor::transpose(pixels, {0, 2, 1, 3, 4});
  return {tensor::reshape(pixels, {1, hP * wP, p * p * 3}), hP, wP};
}

LMInput LFM2VLProcessor::prepare(const UserInput& request) const {
  const UserInput input = request.removingSpecialTokenLabels(*tokenizer);
  const std::vector<json> messages = Qwen2VLMessageGenerator().generate(input);
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  const std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);
  if (input.images.empty())
    return LMInput(LMInput::Text{Array(ids, {std::int64_t(ids.size())}, tensor::int32), std::nullopt});

  std::vector<Patches> images;
  for (const auto& item : input.images)
    images.push_back(splitIntoPatchesAndPreprocess(MediaProcessing::asMediaImage(item), input.processing));
  if (!imageTokenId)
    throw VLMError::processing("The tokenizer has no '" + config.imageToken() +
                               "' token, so the image placeholder cannot be expanded.");

  const std::int64_t d = config.downsampleFactor();
  std::vector<TokenId> expanded;
  size_t image = 0;
  for (size_t i = 0; i < ids.size();) {
    if (ids[i] != *imageTokenId) {
      expanded.push_back(ids[i++]);
      continue;
    }
    while (i < ids.size() && ids[i] == *imageTokenId) ++i;
    if (image < images.size()) {
      const auto count = size_t((images[image].rows / d) * (images[image].cols / d));
      expanded.insert(expanded.end(), count, *imageTokenId);
      ++image;
    }
  }

  // Images of different sizes share the longest patch count; the padding slots are dropped by
  // the model, which reads each image's grid from the frames.
  std::int64_t longest = 0;
  for (const auto& one : images) longest = std::max(longest, one.pixels.shape(1));
  std::vector<Array> arrays;
  std::vector<THW> frames;
  for (const auto& one : images) {
    Array pixels = one.pixels;
    if (pixels.shape(1) < longest)
      pixels = tensor::concatenate({pixels, tensor::zeros({1, longest - pixels.shape(1), pixels.shape(2)}, pixels.dtype())}, 1);
    arrays.push_back(pixels);
    frames.emplace_back(1, one.rows, one.cols);
  }
  Array tokens(expanded, {1, std::int64_t(expanded.size())}, tensor::int32);
  return LMInput(LMInput::Text{tokens, tensor::ones(tokens.shape(), tensor::int8)},
                 LMInput::ProcessedImage{arrays.size() == 1 ? arrays[0] : tensor::concatenate(arrays, 0), std::nullopt,
                                         frames});
}

} // namespace pellucor
