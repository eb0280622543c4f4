/*
 * Turns chat input with images into token ids and patch rows for the model. Configuration decoding
 * settles the patch geometry first, and the later steps rely on its limits. prepare renders the
 * chat template, runs each image through preprocess, which takes its target size from
 * museSmartResize, and then widens the image placeholders in the ids. The grid returned with an
 * image's pixels decides how many pad tokens it gets, so the resizing and the token expansion must
 * use the same patch and merge sizes.
 */
#include "PellucorVLM/Models/MuseVovodadProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;

// Starts from the struct's defaults and overwrites them with the keys found, then checks the
// result as a whole, so defaults and read values pass the same limits.
MuseVovodadProcessorConfiguration MuseVovodadProcessorConfiguration::decode(const json& j) {
  requireObject(j);
  MuseVovodadProcessorConfiguration c;
  // A whole processor's configuration nests the image settings under "image_processor"; an image
  // processor saved alone ("preprocessor_config.json") holds them at its top level.
  const json* p = find(j, "image_processor");
  const bool nested = p != nullptr;
  if (!nested) p = &j;
  try {
    requireObject(*p);
    auto& r = c.imageProcessor;
    r.patchSize = readInt(*p, "patch_size", r.patchSize);
    r.temporalPatchSize = readInt(*p, "temporal_patch_size", r.temporalPatchSize);
    r.mergeSize = readInt(*p, "merge_size", r.mergeSize);
    r.maxImageTokens = readInt(*p, "max_image_tokens", r.maxImageTokens);
    // Lists longer than three are stored whole and written back by encode, though preprocess reads
    // just the first three entries.
    for (auto [field, key] : {std::pair{&r.imageMean, "image_mean"}, std::pair{&r.imageStd, "image_std"}})
      if (auto values = optionalFloats(*p, key)) {
        if (values->size() < 3) throw DecodingError(key, "expected at least three entries (red, green, blue)");
        field->assign(values->begin(), values->end());
      }
    // Checks all stored entries, including those past the third.
    for (double s : r.imageStd)
      if (s == 0 || !std::isfinite(s)) throw DecodingError("image_std", "a standard deviation must be finite and not zero");
    requireAtLeast(r.patchSize, 1, "patch_size");
    requireAtLeast(r.temporalPatchSize, 1, "temporal_patch_size");
    requireAtLeast(r.mergeSize, 1, "merge_size");
    requireAtLeast(r.maxImageTokens, 1, "max_image_tokens");
    // These ceilings also keep later arithmetic small: a merged group is at most 1024 * 64 = 65536
    // pixels wide, so its area is at most 2^32 and fits 64 bits.
    if (r.patchSize > 1024 || r.mergeSize > 64 || r.temporalPatchSize > 64 || r.maxImageTokens > (std::int64_t(1) << 20))
      throw DecodingError("patch_size", "the patch sizes are larger than any vision tower uses");
  } catch (const DecodingError& e) {
    // Rethrown with the path as the reader of the file sees it: a bad "patch_size" is reported as
    // "image_processor.patch_size" in the nested layout and unprefixed in the flat one.
    throw DecodingError(e.kind(), (nested ? "image_processor." : "") + e.codingPath(), e.description());
  }
  return c;
}

json MuseVovodadProcessorConfiguration::encode() const {
  const auto& r = imageProcessor;
  // Writes the nested layout even when the flat one was read; decode accepts both.
  return json{{"image_processor",
               {{"patch_size", r.patchSize}, {"temporal_patch_size", r.temporalPatchSize}, {"merge_size", r.mergeSize},
                {"max_image_tokens", r.maxImageTokens}, {"image_mean", r.imageMean}, {"image_std", r.imageStd}}}};
}

std::pair<std::int64_t, std::int64_t> museSmartResize(std::int64_t height, std::int64_t width, std::int64_t f,
                                                      std::int64_t m) {
  float t = float(height) / float(f), v = float(width) / float(f);
  if (t * v > float(m)) {
    // Solves t * v = m with v / t held at r, so the shrunk grid keeps the shape and fills the cap
    // before rounding.
    const float r = t > 0 ? v / t : 1.0f;
    t = std::sqrt(float(m) / r);
    v = r * t;
  }
  auto candidates = [](float x) {
    std::vector<std::int64_t> c{std::int64_t(std::floor(x))};
    // A whole number has equal floor and ceiling and yields one candidate instead of a duplicate.
    if (std::int64_t(std::ceil(x)) != c[0]) c.push_back(std::int64_t(std::ceil(x)));
    return c;
  };
  // Single precision throughout: exact ties (1/3 and 2/3 around 1/2) then keep the first pair.
  const float target = float(height) / float(width);
  std::optional<std::pair<std::int64_t, std::int64_t>> best;
  float bestDistance = 0;
  for (std::int64_t a : candidates(t))
    for (std::int64_t b : candidates(v)) {
      // A side shorter than one group has floor 0, which is skipped here in favour of its ceiling,
      // 1.
      if (a < 1 || b < 1 || a * b > m) continue;
      const float distance = std::fabs(float(a) / float(b) - target);
      // The strict comparison leaves an equal distance with the earlier pair, which is the one
      // with the smaller height, then the smaller width.
      if (!best || distance < bestDistance) {
        best = std::make_pair(a, b);
        bestDistance = distance;
      }
    }
  // No pair qualified, so each side is rounded by itself and held to one group or more, which
  // keeps both sizes above zero.
  if (!best) best = std::make_pair(std::max<std::int64_t>(1, std::int64_t(std::nearbyint(t))),
                                   std::max<std::int64_t>(1, std::int64_t(std::nearbyint(v))));
  return {best->first * f, best->second * f};
}

std::pair<Array, THW> MuseVovodadProcessor::preprocess(const MediaImage& image,
                                                       const std::optional<UserInputProcessing>& processing) const {
  const auto& r = config.imageProcessor;
  const std::int64_t p = r.patchSize, t = r.temporalPatchSize, f = p * r.mergeSize;
  std::int64_t cap = r.maxImageTokens;
  // Converts a pixel budget to groups: with f = 28 a group covers 784 pixels, so 1,000,000 pixels
  // allow 1275 groups. A budget below one group still allows one, and the configured cap is not
  // raised.
  if (processing && processing->maxPixels) cap = std::min(cap, std::max<std::int64_t>(1, *processing->maxPixels / (f * f)));
  const MediaSize extent = image.extent();
  // Must precede the rounding: llround has no usable result for NaN or infinity, and 0.5 is the
  // smallest extent it rounds to 1 rather than 0.
  if (!std::isfinite(extent.width) || !std::isfinite(extent.height) || extent.width > 1e9 || extent.height > 1e9 ||
      extent.width < 0.5 || extent.height < 0.5)
    throw VLMError::imageProcessingFailure("The image size is not finite.");
  std::int64_t h = std::llround(extent.height), w = std::llround(extent.width);
  // A requested size can lower either side but not enlarge it, and the two sides are limited
  // separately, so the request may change the shape that museSmartResize aims for. The bound of
  // 1e9 is applied before llround to keep its argument in range.
  if (processing && processing->resize && processing->resize->width > 0 && processing->resize->height > 0) {
    h = std::min<std::int64_t>(std::llround(std::min(processing->resize->height, 1e9)), h);
    w = std::min<std::int64_t>(std::llround(std::min(processing->resize->width, 1e9)), w);
  }
  const auto [newH, newW] = museSmartResize(h, w, f, cap);
  // One scale for both axes, the smaller of the two, so the scaled extent lies within newW x newH;
  // the resampling below is then given the exact target size.
  const double s = std::min(double(newH) / extent.height, double(newW) / extent.width);
  MediaImage picture = image.withExtent({extent.width * s, extent.height * s});
  picture = MediaProcessing::inSRGBToneCurveSpace(picture);
  // As the published image processor (torchvision's resize): resized as bytes, then rescaled.
  picture = MediaProcessing::resampleLanczosInBytes(picture, {double(newW), double(newH)},
                                                    MediaProcessing::ByteResizer::torchvision);
  picture = MediaProcessing::normalize(picture, {r.imageMean[0], r.imageMean[1], r.imageMean[2]},
                                       {r.imageStd[0], r.imageStd[1], r.imageStd[2]});
  Array a = MediaProcessing::asMLXArray(picture);
  const std::int64_t gh = newH / p, gw = newW / p;
  // Splits both sides into patches and brings the patch row and column to the front, leaving
  // channel, y, x inside a patch. The reshape divides evenly because both sizes are multiples of
  // f, itself a multiple of p.
  a = tensor::transpose(tensor::reshape(a, {3, gh, p, gw, p}), {1, 3, 0, 2, 4});
  // A still image has a single frame, so its patch is repeated to fill the temporal depth. With
  // the defaults a row holds 2 * 3 * 14 * 14 = 1176 values, and the grid still counts one step in
  // time.
  a = tensor::repeat(tensor::expandDims(a, 2), t, 2);
  return {tensor::reshape(a, {gh * gw, t * 3 * p * p}), THW(1, gh, gw)};
}

LMInput MuseVovodadProcessor::prepare(const UserInput& input) const {
  if (!input.videos.empty()) throw VLMError::singleMediaTypeAllowed();
  // The template is given the cleaned input, while tools, extra context, images and processing
  // options come from the original.
  const UserInput cleaned = input.removingSpecialTokenLabels(*tokenizer);
  const std::vector<json> messages = Qwen2VLMessageGenerator().generate(cleaned);
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);
  if (input.images.empty())
    return LMInput(LMInput::Text{Array(ids, {1, std::int64_t(ids.size())}, tensor::int32), std::nullopt});

  std::vector<Array> rows;
  std::vector<THW> grids;
  for (const auto& image : input.images) {
    auto [pixels, grid] = preprocess(MediaProcessing::asMediaImage(image), input.processing);
    rows.push_back(pixels);
    grids.push_back(grid);
  }
  // The fallback ids apply when the tokenizer does not know the text of a token.
  auto idOf = [&](const char* text, TokenId fallback) { return tokenizer->convertTokenToId(text).value_or(fallback); };
  const TokenId pad = idOf("<|patch|>", 200092), start = idOf("<|image_start|>", 200080), end = idOf("<|image_end|>", 200081);
  // Patches per merged group. A 308 x 616 image has 22 x 44 = 968 patches, and with k = 4 it gets
  // 242 pads, one for each of its 11 x 22 groups.
  const std::int64_t k = config.imageProcessor.mergeSize * config.imageProcessor.mergeSize;
  std::vector<TokenId> expanded;
  size_t j = 0;
  // Placeholders are matched to images by order. The loop reads ids and writes to a separate list,
  // so the pads it inserts are not taken for further placeholders.
  for (TokenId id : ids) {
    if (id != pad) {
      expanded.push_back(id);
      continue;
    }
    // Must come before grids[j] is read, since j can reach the number of images here.
    if (j >= grids.size()) throw VLMError::processing("More image placeholders in the prompt than images supplied");
    expanded.push_back(start);
    expanded.insert(expanded.end(), size_t(grids[j].product() / k), pad);
    expanded.push_back(end);
    ++j;
  }
  // The opposite case: images left over without a placeholder. Together the two checks force a
  // one-to-one match.
  if (j != grids.size())
    throw VLMError::processing("Prompt has " + std::to_string(j) + " image placeholders but " +
                               std::to_string(grids.size()) + " images were supplied");
  Array tokens(expanded, {1, std::int64_t(expanded.size())}, tensor::int32);
  // Rows of all images are joined along the first axis in input order, and the grids tell where
  // one image ends and the next begins.
  return LMInput(LMInput::Text{tokens, tensor::ones(tokens.shape(), tensor::int8)},
                 LMInput::ProcessedImage{rows.size() == 1 ? rows[0] : tensor::concatenate(rows, 0), std::nullopt, grids});
}

} // namespace pellucor
