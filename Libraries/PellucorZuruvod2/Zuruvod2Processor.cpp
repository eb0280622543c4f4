/*
 * Turns a chat request with optional still images into token ids and rows of normalised image
 * patches. The resolver matches two model types and hands the model's own configuration on to be
 * decoded. From there, prepare renders the chat template, sends every image through preprocess
 * along with the coverage taken from its alpha channel, and widens each image token to the number
 * of merged patches in that image's grid. Patch size and merge size drive both the patch layout
 * and the token count, so the two must come from the same configuration.
 */
#include "PellucorZuruvod2/Zuruvod2Processor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/MediaProcessing.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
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

// A source image is taken up to sides of 2^59 pixels (it is already in memory). What is rendered
// after the resizes is held far below that: a resize to 100,000 × 100,000 would ask for 120 GB.
constexpr double maximumSourceSide = double(int64_t(1) << 59);
constexpr double maximumRenderedSide = 1 << 16;

// The finiteness test is needed because NaN compares false with everything and would pass the four
// range checks. Fractional sides below one pixel are accepted here.
void requireUsableExtent(const MediaImage& image, double maximumSide) {
  const MediaSize e = image.extent();
  if (!std::isfinite(e.width) || !std::isfinite(e.height) || e.width <= 0 || e.height <= 0 ||
      e.width > maximumSide || e.height > maximumSide)
    throw VLMError::imageProcessingFailure("The image is empty or unbounded");
}

} // namespace

// The struct's initial values are passed as fallbacks, so an absent vision_config leaves both
// sizes at their defaults, while one that is present but not an object is an error.
Zuruvod2ProcessorConfiguration Zuruvod2ProcessorConfiguration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
  Zuruvod2ProcessorConfiguration c;
  if (const json* vision = find(j, "vision_config")) {
    if (!vision->is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "vision_config", "expected an object");
    c.patchSize = readInt(*vision, "native_patch_size", c.patchSize);
    c.mergeSize = readInt(*vision, "adapter_merge_size", c.mergeSize);
  }
  c.imageTokenId = readInt(j, "image_token_id", c.imageTokenId);
  // These bounds keep patchSize × mergeSize, which preprocess divides by, between 1 and 65,536.
  if (c.patchSize < 1 || c.patchSize > 1024) throw DecodingError("vision_config.native_patch_size", "out of range");
  if (c.mergeSize < 1 || c.mergeSize > 64) throw DecodingError("vision_config.adapter_merge_size", "out of range");
  return c;
}

// Writes the same nested keys that decode reads, so the result can be decoded again.
json Zuruvod2ProcessorConfiguration::encode() const {
  return json{{"vision_config", {{"native_patch_size", patchSize}, {"adapter_merge_size", mergeSize}}},
              {"image_token_id", imageTokenId}};
}

const std::set<std::string>& Zuruvod2ProcessorLoadingResolver::modelTypes() {
  static const std::set<std::string> types{"zuruvod2", "zuruvod2_loop"};
  return types;
}

std::optional<VLMProcessorConfiguration> Zuruvod2ProcessorLoadingResolver::fallbackProcessorConfiguration(
    const VLMProcessorLoadingContext& context) const {
  // An empty result means the model type is not handled here.
  if (!modelTypes().count(context.modelType)) return std::nullopt;
  return VLMProcessorConfiguration{context.configurationData, "Zuruvod2Processor"};
}

std::optional<std::string> Zuruvod2ProcessorLoadingResolver::processorType(const VLMProcessorLoadingContext& context,
                                                                         const std::optional<std::string>&) const {
  if (!modelTypes().count(context.modelType)) return std::nullopt;
  return std::string("Zuruvod2Processor");
}

Zuruvod2Processor::Zuruvod2Processor(Zuruvod2ProcessorConfiguration c, std::shared_ptr<const Tokenizer> t)
    : config(c), tokenizer(std::move(t)) {}

// Returns one row per patch and the grid counted in patches. With patch size 16 and merge size 2,
// a 100 × 50 image is padded to 128 × 64 and gives 32 rows of 768 values with grid (1, 4, 8).
std::pair<Array, THW> Zuruvod2Processor::preprocess(const MediaImage& source,
                                                    const std::optional<UserInputProcessing>& processing,
                                                    const std::optional<MediaImage>& alphaSource) const {
  requireUsableExtent(source, maximumSourceSide);
  MediaImage image = MediaProcessing::apply(source, processing);
  // The coverage goes through the same resizes as the colours, so it is known at the final size.
  std::optional<MediaImage> alpha;
  // The coverage takes the source's extent first, so that resizes computed from the extent come
  // out the same for both.
  if (alphaSource) alpha = MediaProcessing::apply(alphaSource->withExtent(source.extent()), processing);
  requireUsableExtent(image, maximumRenderedSide);
  if (processing && processing->maxPixels) {
    const double w = image.extent().width, h = image.extent().height, budget = double(*processing->maxPixels);
    // Both sides shrink by the square root of the area ratio. For 4000 × 3000 and a budget of
    // 1,000,000 the scale is about 0.2887, giving 1154 × 866, or 999,364 pixels. The minimum of 1
    // keeps a very thin image from losing a side.
    if (w * h > budget) {
      const MediaSize size{std::max(std::floor(std::sqrt(budget / (w * h)) * w), 1.0),
                           std::max(std::floor(std::sqrt(budget / (w * h)) * h), 1.0)};
      image = MediaProcessing::resampleBicubic(image, size);
      if (alpha) alpha = MediaProcessing::resampleBicubic(*alpha, size);
      requireUsableExtent(image, maximumRenderedSide);
    }
  }
  image = MediaProcessing::inSRGBToneCurveSpace(image);
  // [1, 3, H, W] at the extent rounded to whole pixels, in [0, 1].
  Array pixels = tensor::clip(MediaProcessing::asMLXArray(image), Array(0.0f), Array(1.0f));
  const int64_t height = pixels.shape(2), width = pixels.shape(3);
  // A side such as 0.3 passes the extent checks but can round to no pixels.
  if (height < 1 || width < 1) throw VLMError::imageProcessingFailure("The image is empty");
  if (alpha) {
    // Transparent parts show a grey checkerboard of 8 × 8 pixel squares (0.8 at the top left,
    // else 0.6): colour + background × (1 − alpha) on the rendered, premultiplied pixels.
    Array coverage = tensor::clip(MediaProcessing::asMLXArray(*alpha), Array(0.0f), Array(1.0f));
    std::vector<float> squares(size_t(height * width));
    for (int64_t y = 0; y < height; ++y)
      for (int64_t x = 0; x < width; ++x) squares[size_t(y * width + x)] = ((x / 8) + (y / 8)) % 2 == 0 ? 0.8f : 0.6f;
    Array background(squares, {1, 1, height, width}, tensor::float32);
    // The one-channel background broadcasts over the three colours. A premultiplied 0.3 at
    // coverage 0.5 over a 0.8 square becomes 0.3 + 0.8 × 0.5 = 0.7.
    pixels = tensor::add(pixels, tensor::multiply(background, tensor::subtract(Array(1.0f), coverage)));
  }
  Array hwc = tensor::transpose(tensor::squeeze(pixels, 0), {1, 2, 0});
  hwc = tensor::divide(tensor::subtract(hwc, Array(0.5f)), Array(0.5f));

  const int64_t p = config.patchSize, m = config.mergeSize, u = p * m;
  // Rounds up to whole merge blocks, so both grid sides are multiples of mergeSize.
  const int64_t gh = (height + u - 1) / u, gw = (width + u - 1) / u;
  // About -1.008, just below the -1 that black maps to, so padding differs from every image pixel.
  // It is already on the normalised scale and must be applied after that step.
  const float padValue = -257.0f / 255.0f;
  // Padding goes only at the bottom and right, leaving patch positions counted from the top left
  // unchanged.
  hwc = tensor::pad(hwc, {0, 1}, {0, 0}, {gh * u - height, gw * u - width}, Array(padValue));
  Array patches = tensor::reshape(hwc, {gh, m, p, gw, m, p, 3});
  // Reorders to block row, block column, patch row and column within the block, then pixels. The m
  // × m patches of one block thus become consecutive rows, in the block order that prepare's token
  // count relies on.
  patches = tensor::transpose(patches, {0, 3, 1, 4, 2, 5, 6});
  patches = tensor::reshape(patches, {gh * gw * m * m, p * p * 3});
  return {tensor::asType(patches, tensor::float32), THW(1, gh * m, gw * m)};
}

// Gives no coverage for a fully opaque bitmap, or when the byte count does not match the
// dimensions; preprocess then skips the checkerboard.
std::optional<MediaImage> Zuruvod2Processor::coverage(const Bitmap& bitmap) {
  const size_t count = bitmap.rgba.size() / 4;
  bool transparent = false;
  for (size_t i = 0; i < count && !transparent; ++i) transparent = bitmap.rgba[4 * i + 3] != 255;
  if (!transparent || bitmap.width < 1 || bitmap.height < 1 || count != size_t(bitmap.width * bitmap.height))
    return std::nullopt;
  std::vector<float> alpha(count * 3);
  // Alpha is repeated in three channels so that it can pass through the same image operations as
  // the colours.
  for (size_t i = 0; i < count; ++i) alpha[3 * i] = alpha[3 * i + 1] = alpha[3 * i + 2] = bitmap.rgba[4 * i + 3] / 255.0f;
  return MediaImage(bitmap.width, bitmap.height, std::move(alpha));
}

LMInput Zuruvod2Processor::prepare(const UserInput& input) const {
  if (!input.videos.empty()) throw VLMError::singleMediaTypeAllowed();
  const std::vector<json> messages = Qwen2VLMessageGenerator().generate(input);
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);
  auto tokens = [](const std::vector<TokenId>& list) {
    return Array(list, {1, int64_t(list.size())}, tensor::int32);
  };
  if (input.images.empty()) return LMInput(LMInput::Text{tokens(ids), std::nullopt});

  std::vector<Array> rows;
  std::vector<THW> grids;
  for (const auto& item : input.images) {
    const Bitmap bitmap = item.asBitmap();
    // Its own background goes under the coverage: the colours stay premultiplied.
    const MediaImage colours = MediaImage::fromBitmap(bitmap, MediaImage::Transparency::premultiplied);
    auto [pixels, grid] = preprocess(colours, input.processing, coverage(bitmap));
    rows.push_back(pixels);
    grids.push_back(grid);
  }
  // The template must yield exactly one image token per image, matched in order. A grid of (1, 4,
  // 8) with merge size 2 turns its token into 32 / 4 = 8 copies; the division is exact because
  // preprocess pads to whole blocks.
  std::vector<TokenId> widened;
  size_t used = 0;
  int64_t seen = 0;
  for (TokenId id : ids) {
    if (int64_t(id) != config.imageTokenId) {
      widened.push_back(id);
      continue;
    }
    ++seen;
    if (used >= grids.size()) throw VLMError::processing("The prompt has more image tokens than images");
    const THW& g = grids[used++];
    widened.insert(widened.end(), size_t(g.t * g.h * g.w / (config.mergeSize * config.mergeSize)), id);
  }
  if (used < grids.size())
    throw VLMError::processing("The prompt has " + std::to_string(seen) + " image tokens for " +
                               std::to_string(grids.size()) + " images");
  Array t = tokens(widened);
  LMInput result(LMInput::Text{t, tensor::ones(t.shape(), tensor::int8)});
  // Rows have the same width whatever the image size, so they can be joined in image order; the
  // grids tell where each image ends.
  result.image = LMInput::ProcessedImage{rows.size() == 1 ? rows[0] : tensor::concatenate(rows, 0), std::nullopt, grids};
  return result;
}

} // namespace pellucor
