/*
 * Turns a user prompt with images into token ids and padded patch tensors, and reads the settings
 * that govern both. decode fills and checks the configuration; prepare then renders the chat
 * template, sends the images through preprocess, and widens each image placeholder to the token
 * count its image gave. preprocess relies on aspectRatioPreservingSize for the target size and on
 * patchify for cutting, and patchify pads to the budget so that images of different shapes can be
 * stacked. The link between pixels and text is softTokens, whose order must follow the order of
 * the placeholders.
 */
#include "PellucorVLM/Models/Gemma4UnifiedProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/Gemma4ConfigReaders.h"
#include "PellucorVLM/Models/Gemma4Processor.h"
#include "PellucorVLM/VLMError.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {

using tensor::Array;
using nlohmann::json;

namespace {

using gemma4config::present;

/// The top-level value, else the nested object's, else absent.
const json* layered(const json& top, const json* nestedObject, const char* key, std::string& path) {
  // The path is written only when a value is found, so a type error raised later names the place
  // the value was read from, such as "image_processor.patch_size".
  if (const json* v = present(top, key)) {
    path = key;
    return v;
  }
  if (nestedObject)
    if (const json* v = present(*nestedObject, key)) {
      path = std::string("image_processor.") + key;
      return v;
    }
  return nullptr;
}

DecodingError mismatch(const std::string& path, const char* expected) {
  return DecodingError(DecodingError::Kind::typeMismatch, path, expected);
}

int64_t asInteger(const json& v, const std::string& path) {
  // A number written as 3.0 parses as a float and is refused here, while asNumber below takes both
  // integers and floats.
  if (!v.is_number_integer()) throw mismatch(path, "Expected an integer.");
  return v.get<int64_t>();
}

bool asBoolean(const json& v, const std::string& path) {
  if (!v.is_boolean()) throw mismatch(path, "Expected a boolean.");
  return v.get<bool>();
}

double asNumber(const json& v, const std::string& path) {
  if (!v.is_number()) throw mismatch(path, "Expected a number.");
  return v.get<double>();
}

std::vector<double> asNumbers(const json& v, const std::string& path) {
  if (!v.is_array()) throw mismatch(path, "Expected a list of numbers.");
  std::vector<double> out;
  // Elements are reported under the path of the list, without their index.
  for (const auto& x : v) out.push_back(asNumber(x, path));
  return out;
}

// Both ends are allowed. The error carries the bare key, whether the value was read from the top
// level, from the nested object, or derived.
void requireRange(int64_t value, int64_t low, int64_t high, const char* key) {
  if (value < low || value > high)
    throw DecodingError(DecodingError::Kind::dataCorrupted, key,
                        std::string(key) + " must lie between " + std::to_string(low) + " and " + std::to_string(high));
}

} // namespace

// Reads each key over the struct's defaults, then derives the values that depend on others, then
// checks. The order matters: model_patch_size defaults to a product of two keys read before it,
// and image_seq_length to the budget.
Gemma4UnifiedProcessorConfiguration Gemma4UnifiedProcessorConfiguration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a configuration object.");
  const json* nestedObject = present(j, "image_processor");
  if (nestedObject && !nestedObject->is_object()) throw mismatch("image_processor", "Expected an object.");
  Gemma4UnifiedProcessorConfiguration c;
  std::string path;
  if (const json* v = present(j, "processor_class")) {
    if (!v->is_string()) throw mismatch("processor_class", "Expected a string.");
    c.processorClass = v->get<std::string>();
  }
  if (const json* v = layered(j, nestedObject, "do_resize", path)) c.doResize = asBoolean(*v, path);
  if (const json* v = layered(j, nestedObject, "do_rescale", path)) c.doRescale = asBoolean(*v, path);
  if (const json* v = layered(j, nestedObject, "rescale_factor", path)) c.rescaleFactor = asNumber(*v, path);
  if (const json* v = layered(j, nestedObject, "do_normalize", path)) c.doNormalize = asBoolean(*v, path);
  if (const json* v = layered(j, nestedObject, "image_mean", path)) c.imageMean = asNumbers(*v, path);
  if (const json* v = layered(j, nestedObject, "image_std", path)) c.imageStd = asNumbers(*v, path);
  if (const json* v = layered(j, nestedObject, "patch_size", path)) c.patchSize = asInteger(*v, path);
  if (const json* v = layered(j, nestedObject, "pooling_kernel_size", path)) c.poolingKernelSize = asInteger(*v, path);
  // Both factors are bounded before they are multiplied, so the product is at most 1024 · 1024 and
  // cannot overflow.
  requireRange(c.patchSize, 1, 1024, "patch_size");
  requireRange(c.poolingKernelSize, 1, 1024, "pooling_kernel_size");
  // The default is the product, 16 · 3 = 48; an explicit model_patch_size replaces it. Either way
  // the result must itself pass the 1024 limit.
  c.modelPatchSize = c.patchSize * c.poolingKernelSize;
  if (const json* v = layered(j, nestedObject, "model_patch_size", path)) c.modelPatchSize = asInteger(*v, path);
  requireRange(c.modelPatchSize, 1, 1024, "model_patch_size");
  // Two names are accepted for the budget. The search goes max_soft_tokens then num_soft_tokens at
  // the top level, then the same two in image_processor, so either top-level name beats both
  // nested ones.
  const json* budget = present(j, "max_soft_tokens");
  path = "max_soft_tokens";
  if (!budget && (budget = present(j, "num_soft_tokens"))) path = "num_soft_tokens";
  if (!budget && nestedObject && (budget = present(*nestedObject, "max_soft_tokens"))) path = "image_processor.max_soft_tokens";
  if (!budget && nestedObject && (budget = present(*nestedObject, "num_soft_tokens"))) path = "image_processor.num_soft_tokens";
  if (budget) c.maxSoftTokens = asInteger(*budget, path);
  requireRange(c.maxSoftTokens, 1, 65536, "max_soft_tokens");
  c.imageSeqLength = c.maxSoftTokens;
  if (const json* v = present(j, "image_seq_length")) c.imageSeqLength = asInteger(*v, "image_seq_length");
  requireRange(c.imageSeqLength, 0, 65536, "image_seq_length");
  if (const json* v = present(j, "audio_seq_length")) c.audioSeqLength = asInteger(*v, "audio_seq_length");
  if (const json* v = present(j, "audio_ms_per_token")) c.audioMsPerToken = asInteger(*v, "audio_ms_per_token");
  if (const json* v = layered(j, nestedObject, "size", path)) {
    if (!v->is_object()) throw mismatch(path, "Expected an object.");
    // A side missing from the object stays 0.
    ImageSize s;
    if (const json* h = present(*v, "height")) s.height = asInteger(*h, path + ".height");
    if (const json* w = present(*v, "width")) s.width = asInteger(*w, path + ".width");
    c.size = s;
  }
  // Token ids are read from the top level only; image_processor is not consulted for them.
  auto topInt = [&](const char* key, int64_t fallback) {
    const json* v = present(j, key);
    return v ? asInteger(*v, key) : fallback;
  };
  c.imageTokenId = topInt("image_token_id", c.imageTokenId);
  c.audioTokenId = topInt("audio_token_id", c.audioTokenId);
  // The fallback is spelled out here and for the end token because those fields are optional and
  // topInt needs a plain integer. After decode both hold a value.
  c.videoTokenId = topInt("video_token_id", 258884);
  c.boiTokenId = topInt("boi_token_id", c.boiTokenId);
  c.eoiTokenId = topInt("eoi_token_id", 258882);
  // The lists are checked only when normalising is on, so a configuration with it off may carry
  // lists of another length. preprocess relies on the three values and divides by the deviations.
  if (c.doNormalize) {
    if (c.imageMean.size() != 3 || c.imageStd.size() != 3)
      throw DecodingError(DecodingError::Kind::dataCorrupted, "image_mean", "image_mean and image_std need three values");
    for (size_t i = 0; i < 3; ++i)
      if (!std::isfinite(c.imageMean[i]) || !std::isfinite(c.imageStd[i]) || c.imageStd[i] == 0)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "image_std", "image_std must be finite and non-zero");
  }
  if (!std::isfinite(c.rescaleFactor))
    throw DecodingError(DecodingError::Kind::dataCorrupted, "rescale_factor", "rescale_factor must be finite");
  return c;
}

// With the defaults √280 ≈ 16.7 is cut to 16, which gives a side of 16 · 16 · 3 = 768.
MediaSize Gemma4UnifiedProcessorConfiguration::fixedSize() const {
  const double side = double(std::max<int64_t>(int64_t(std::sqrt(double(maxSoftTokens))), 1) * patchSize * poolingKernelSize);
  return {side, side};
}

// Scales the area to the budget, then rounds each side down to whole cells, so the cell count
// cannot exceed the budget. Small images are enlarged as well. With 48-pixel cells and a budget of
// 280, an image 1000 × 500 gets s ≈ 1.136, giving 23 × 11 cells, 253 in all, and a size of 1104 ×
// 528.
MediaSize Gemma4UnifiedProcessorConfiguration::aspectRatioPreservingSize(MediaSize size) const {
  // A side that is not finite counts as 1, and the clamp keeps the division by w · h away from
  // zero.
  auto side = [](double v) { return std::isfinite(v) ? std::clamp(std::ceil(v), 1.0, 1e9) : 1.0; };
  const double w = side(size.width), h = side(size.height);
  const double cell = double(std::max<int64_t>(patchSize * poolingKernelSize, 1));
  const double budget = double(std::max<int64_t>(maxSoftTokens, 1));
  const double s = std::sqrt(budget * cell * cell / (w * h));
  const double tw = std::floor(s * w / cell) * cell, th = std::floor(s * h / cell) * cell;
  if (tw > 0 && th > 0) return {tw, th};
  // For very long images the short side rounds down to no cell. It is then set to one cell and the
  // long side to the aspect ratio in cells, capped at the budget: 20000 × 20 would ask for 1000
  // cells and gets 280, so 13440 × 48.
  if (tw > 0) return {std::max(std::min(cell * std::floor(w / h), budget * cell), cell), cell};
  if (th > 0) return {cell, std::max(std::min(cell * std::floor(h / w), budget * cell), cell)};
  throw VLMError::processing("Image is too small to resize for Gemma4 unified vision.");
}

std::tuple<Array, Array, int64_t, THW> Gemma4UnifiedProcessor::patchify(const Array& image) const {
  const int64_t c = image.shape(1), height = image.shape(2), width = image.shape(3), d = config.modelPatchSize;
  const int64_t m = config.maxSoftTokens, rowsOfCells = height / d, columns = width / d, n = rowsOfCells * columns;
  // The cap matters when resizing is off or when model_patch_size differs from patch_size ·
  // pooling_kernel_size, since n can then exceed the budget. Cells beyond it are dropped from the
  // end in row order.
  const int64_t real = std::min(m, n), width2 = d * d * c;
  Array rows = tensor::zeros({0, width2});
  if (n > 0) {
    // Sides that are not whole cells lose their last partial cell.
    Array x = tensor::slice(image, {0, 0, 0, 0}, {1, c, rowsOfCells * d, columns * d});
    x = tensor::reshape(x, {1, c, rowsOfCells, d, columns, d});
    // The axes become [1, row, column, y, x, channel], so the reshape below yields one row per
    // cell, cells in reading order, with the channels of each pixel side by side.
    x = tensor::transpose(x, {0, 2, 4, 3, 5, 1});
    rows = tensor::slice(tensor::reshape(x, {n, width2}), 0, 0, real);
  }
  if (real < m) rows = tensor::concatenate({rows, tensor::zeros({m - real, width2}, rows.dtype())}, 0);
  // Padding rows keep −1 in both coordinates. With 23 columns, cell 25 gets column 2 and row 1.
  // When the image holds no whole cell the loop does not run, so a column count of zero is never
  // divided by.
  std::vector<int32_t> positions(size_t(2 * m), -1);
  for (int64_t i = 0; i < real; ++i) {
    positions[size_t(2 * i)] = int32_t(i % columns);
    positions[size_t(2 * i + 1)] = int32_t(i / columns);
  }
  return {rows, Array(positions, {m, 2}, tensor::int32), real, THW(1, height, width)};
}

Gemma4UnifiedProcessor::Patches Gemma4UnifiedProcessor::preprocess(const std::vector<MediaImage>& images,
                                                                   const std::optional<UserInputProcessing>& processing) const {
  Patches out;
  std::vector<Array> pixels, positions;
  for (const auto& source : images) {
    const MediaImage fitted = MediaProcessing::apply(source, processing);
    // As the published image processor (torchvision's resize): tone-mapped, resized as bytes, then
    // rescaled; tone-mapped row by row as it is resized, never whole at its full size.
    MediaImage picture = config.doResize ? MediaProcessing::inSRGBToneCurveSpaceResampledBicubicInBytes(
                                               fitted, config.aspectRatioPreservingSize(fitted.extent()),
                                               MediaProcessing::ByteResizer::torchvision)
                                         : MediaProcessing::inSRGBToneCurveSpace(fitted);
    Array array = MediaProcessing::asMLXArray(picture);
    // One factor covers both settings, taking the array as holding values from 0 to 1. With
    // rescaling off it brings back the byte range by 255; with the default 1/255 it comes to 1 and
    // the multiplication is skipped.
    const float factor = float(config.doRescale ? config.rescaleFactor * 255.0 : 255.0);
    if (!(config.doRescale && factor == 1.0f)) array = tensor::multiply(array, Array(factor));
    if (config.doNormalize) {
      Array mean(std::vector<float>(config.imageMean.begin(), config.imageMean.end()), {1, 3, 1, 1});
      Array std(std::vector<float>(config.imageStd.begin(), config.imageStd.end()), {1, 3, 1, 1});
      array = tensor::divide(tensor::subtract(array, mean), std);
    }
    auto [rows, places, real, size] = patchify(array);
    pixels.push_back(rows);
    positions.push_back(places);
    out.softTokens.push_back(real);
    out.sizes.push_back(size);
  }
  // Stacking needs equal shapes, which patchify ensures by padding each image to maxSoftTokens
  // rows. prepare returns before calling this when there are no images.
  out.pixels = tensor::stack(pixels, 0);
  out.positions = tensor::stack(positions, 0);
  return out;
}

LMInput Gemma4UnifiedProcessor::prepare(const UserInput& input) const {
  static const Gemma4MessageGenerator generator;
  // Only the messages are made from the cleaned input; tools, context, images and processing
  // options are taken from the original.
  const UserInput cleaned = input.removingSpecialTokenLabels(*tokenizer);
  const std::vector<json> messages = generator.generate(cleaned);
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);
  // Without images the ids go out as the template gave them, with no mask and no expansion of
  // placeholders.
  if (input.images.empty()) {
    const auto n = int64_t(ids.size());
    return LMInput(LMInput::Text{Array(ids, {1, n}, tensor::int32), std::nullopt});
  }
  std::vector<MediaImage> images;
  for (const auto& item : input.images) images.push_back(MediaProcessing::asMediaImage(item));
  Patches patches = preprocess(images, input.processing);
  std::vector<TokenId> expanded;
  // Counts the placeholders met so far; the placeholder at index j belongs to the image at index
  // j.
  size_t j = 0;
  for (TokenId id : ids) {
    if (id != TokenId(config.imageTokenId)) {
      expanded.push_back(id);
      continue;
    }
    // A placeholder without an image gets the configured length; the model reports the
    // disagreement of counts.
    const int64_t count = j < patches.softTokens.size() ? patches.softTokens[j] : config.imageSeqLength;
    // An image of 253 cells turns one placeholder into 255 ids: begin, 253 image tokens, end. The
    // number of image tokens must equal the unpadded patch rows for the two to be matched up.
    expanded.push_back(TokenId(config.boiTokenId));
    expanded.insert(expanded.end(), size_t(count), TokenId(config.imageTokenId));
    if (config.eoiTokenId) expanded.push_back(TokenId(*config.eoiTokenId));
    ++j;
  }
  const auto n = int64_t(expanded.size());
  Array tokens(expanded, {1, n}, tensor::int32);
  return LMInput(LMInput::Text{tokens, tensor::ones(tokens.shape(), tensor::int8)},
                 LMInput::ProcessedImage{patches.pixels, patches.positions, patches.sizes});
}

} // namespace pellucor
