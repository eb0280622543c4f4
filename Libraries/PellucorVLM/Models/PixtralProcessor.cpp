/*
 * Turns a prompt with at most one image into model input, and reads and writes the configuration
 * that steers this. decode checks the values once, so the later steps can divide by sizes and
 * deviations without testing them again. For an image, fit settles one grid, and that same grid
 * drives both the pixel size render produces and the run of tokens imageTokens builds, which keeps
 * patches and tokens in step. prepare then splices the run into the encoded prompt.
 */
#include "PellucorVLM/Models/PixtralProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/Models/OptionalConfigValues.h"
#include "PellucorVLM/Models/PaliGemmaProcessor.h"
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <tuple>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
using namespace decoderconfig;

namespace {

// Extra entries are kept, so encode writes back the full list; the tuple accessors read the first
// three, which is why a shorter list is refused here.
std::vector<double> normalisation(const json& j, const char* key) {
  const json* list = find(j, key);
  if (!list) throw DecodingError(DecodingError::Kind::keyNotFound, key, std::string("No value associated with key ") + key + ".");
  if (!list->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected to decode Array<Double> but found another value.");
  std::vector<double> values;
  for (const json& v : *list) {
    if (!v.is_number()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "Expected to decode Double but found another value.");
    values.push_back(v.get<double>());
    if (!std::isfinite(values.back())) throw DecodingError(key, "expected finite numbers");
  }
  if (values.size() < 3) throw DecodingError(key, "expected at least three entries (red, green, blue)");
  return values;
}

// An image side no vision tower reads; also keeps every size product far from overflow.
constexpr std::int64_t maximumSidePixtral = 1 << 16;
// More patches than any vision tower's position table holds; refused before the prompt grows.
constexpr std::int64_t maximumImageTokens = std::int64_t(1) << 20;

} // namespace

// ---- Configuration -------------------------------------------------------------------------------

PixtralImageProcessorConfig PixtralImageProcessorConfig::decode(const json& j) {
  requireObject(j);
  PixtralImageProcessorConfig c;
  c.imageMean = normalisation(j, "image_mean");
  c.imageStd = normalisation(j, "image_std");
  // Normalising divides by these three entries, the ones imageStdTuple hands out; a fourth is not
  // looked at.
  for (size_t i = 0; i < 3; ++i)
    if (c.imageStd[i] == 0) throw DecodingError("image_std", "a standard deviation of zero cannot normalise");
  // Going through decodeSection puts the section name in front of an error's path, so a bad side
  // is reported as "size.longest_edge" and not as a bare "longest_edge".
  PixtralVision::decodeSection(j, "size", [&](const json& size) {
    c.size.width = readOptionalInt(size, "width");
    c.size.height = readOptionalInt(size, "height");
    c.size.longestEdge = readOptionalInt(size, "longest_edge");
    auto bound = [](std::int64_t side, const char* key) {
      requireAtLeast(side, 1, key);
      if (side > maximumSidePixtral) throw DecodingError(key, "the side is larger than any vision tower reads");
    };
    // Checks just the sides bounds() will use: a longest edge wins over width and height, and a
    // lone width or height counts for nothing. The lower limit of 1 keeps fit from dividing by
    // zero.
    if (c.size.longestEdge) bound(*c.size.longestEdge, "longest_edge");
    else if (c.size.width && c.size.height) {
      bound(*c.size.width, "width");
      bound(*c.size.height, "height");
    }
  });
  c.patchSize = PixtralImages::patchSize(j);
  // The number alone does not tell which layout was read, so the layout is remembered for encode.
  c.patchSizeAsSides = find(j, "patch_size")->is_object();
  // These stay optional so that encode can tell a value that was read from one that was not, and
  // adds no key of its own.
  c.doNormalize = vlmconfig::optionalBool(j, "do_normalize");
  c.doRescale = vlmconfig::optionalBool(j, "do_rescale");
  c.doResize = vlmconfig::optionalBool(j, "do_resize");
  c.rescaleFactor = vlmconfig::optionalFloat(j, "rescale_factor");
  return c;
}

// With a width of 800 and no height the result is the fallback on both sides, not 800 by the
// fallback.
MediaSize PixtralImageProcessorConfig::bounds(std::int64_t fallback) const {
  if (size.longestEdge) return {double(*size.longestEdge), double(*size.longestEdge)};
  if (size.width && size.height) return {double(*size.width), double(*size.height)};
  return {double(fallback), double(fallback)};
}

json PixtralImageProcessorConfig::encode() const {
  json s = json::object();
  if (size.width) s["width"] = *size.width;
  if (size.height) s["height"] = *size.height;
  if (size.longestEdge) s["longest_edge"] = *size.longestEdge;
  json j{{"image_mean", imageMean}, {"image_std", imageStd}, {"size", s}, {"patch_size", patchSize}};
  // Replaces the plain number set above. A braced list whose items are all string-and-value pairs
  // becomes a JSON object, so this gives two keys and not an array.
  if (patchSizeAsSides) j["patch_size"] = {{"height", patchSize}, {"width", patchSize}};
  if (doNormalize) j["do_normalize"] = *doNormalize;
  if (doRescale) j["do_rescale"] = *doRescale;
  if (doResize) j["do_resize"] = *doResize;
  if (rescaleFactor) j["rescale_factor"] = *rescaleFactor;
  return j;
}

PixtralProcessorConfiguration PixtralProcessorConfiguration::decode(const json& record) {
  requireObject(record);
  // A copy of the record, possibly with the image section added; the reads below use it and not
  // the record, so both layouts take the same path.
  const json j = PixtralImages::withImageSection(record);
  PixtralProcessorConfiguration c;
  PixtralVision::decodeSection(j, "image_processor", [&](const json& image) {
    c.imageProcessor = ImageProcessorConfig::decode(image);
  });
  c.imageToken = readString(j, "image_token");
  c.imageBreakToken = readOptionalString(j, "image_break_token");
  c.imageEndToken = readOptionalString(j, "image_end_token");
  // In a flat file the top-level keys survive next to the nested copy, so "patch_size" is found
  // here as well as inside the image section.
  c.patchSize = PixtralImages::patchSize(j);
  return c;
}

json PixtralProcessorConfiguration::encode() const {
  json j{{"image_processor", imageProcessor.encode()}, {"image_token", imageToken}};
  if (imageBreakToken) j["image_break_token"] = *imageBreakToken;
  if (imageEndToken) j["image_end_token"] = *imageEndToken;
  j["patch_size"] = patchSize;
  return j;
}

// ---- Shared image pipeline -----------------------------------------------------------------------

namespace PixtralImages {

json withImageSection(const json& j) {
  // Mean values at the top level without an image section are what marks a flat file.
  if (find(j, "image_processor") || !find(j, "image_mean")) return j;
  json nested = j;
  // Copies the untouched input, not the object being built, so the section does not contain
  // itself.
  nested["image_processor"] = j;
  if (!find(j, "image_token")) nested["image_token"] = "[IMG]";
  return nested;
}

std::int64_t patchSize(const json& j) {
  // The published library writes an image processor's patch as {"height": p, "width": p}.
  const json* side = find(j, "patch_size");
  std::int64_t p = 0;
  if (side && side->is_object()) {
    // The box is read as a section of its own, so unequal sides are reported at
    // "patch_size.width".
    PixtralVision::decodeSection(j, "patch_size", [&](const json& box) {
      p = readInt(box, "height");
      if (readInt(box, "width") != p) throw DecodingError("width", "the vision tower's patches are square");
    });
  } else {
    p = readInt(j, "patch_size");
  }
  requireAtLeast(p, 1, "patch_size");
  if (p > 1024) throw DecodingError("patch_size", "the patch size is larger than any vision tower uses");
  return p;
}

// With an extent of 2048 × 1000, bounds of 1024 × 1024 and a unit of 16, the ratio is 2 and the
// image shrinks to 1024 × 500. That gives 64 columns and 32 rows, so the pixel size becomes 1024 ×
// 512.
Grid fit(const MediaSize& extent, const MediaSize& bounds, std::int64_t unit) {
  const double longer = std::max(extent.width, extent.height);
  // The negated comparisons also catch a NaN height, which std::max can hide by returning the
  // width.
  if (!std::isfinite(longer) || !(extent.width > 0) || !(extent.height > 0))
    throw VLMError::imageProcessingFailure("The image is empty or its size is not finite.");
  double width = std::max(1.0, std::round(extent.width)), height = std::max(1.0, std::round(extent.height));
  // The larger of the two ratios belongs to the tighter side; dividing both sides by it keeps the
  // proportions and makes both fit.
  const double ratio = std::max(height / bounds.height, width / bounds.width);
  if (ratio > 1) {
    width = std::floor(width / ratio);
    height = std::floor(height / ratio);
  }
  // A side that shrinks below one pixel (a sliver of an image) keeps one: it still has a token.
  Grid g;
  // Division rounding up: with a unit of 16, sides of 1 and 16 give one column and 17 gives two.
  g.columns = (std::max<std::int64_t>(1, std::int64_t(width)) - 1) / unit + 1;
  g.rows = (std::max<std::int64_t>(1, std::int64_t(height)) - 1) / unit + 1;
  // Tested before any token or pixel is produced. Configured bounds stop at 65536 a side, so even
  // with a unit of 1 the product is at most 2^32 and fits.
  if (g.columns * g.rows > maximumImageTokens)
    throw VLMError::processing("The image needs more image tokens than a prompt can hold.");
  g.width = g.columns * unit;
  g.height = g.rows * unit;
  return g;
}

// Two rows of three columns give image × 3, break, image × 3, end: eight ids, or (3 + 1) × 2, as
// reserved.
std::vector<TokenId> imageTokens(const Grid& grid, TokenId image, TokenId rowBreak, TokenId end) {
  std::vector<TokenId> ids;
  ids.reserve(size_t((grid.columns + 1) * grid.rows));
  for (std::int64_t r = 0; r < grid.rows; ++r) {
    ids.insert(ids.end(), size_t(grid.columns), image);
    // An image of a single row therefore has no break at all, just the end.
    ids.push_back(r + 1 == grid.rows ? end : rowBreak);
  }
  return ids;
}

std::pair<TokenId, TokenId> breakAndEndIds(const Tokenizer& tokenizer, const std::optional<std::string>& breakToken,
                                          const std::optional<std::string>& endToken) {
  // There are two fallbacks in turn: a default name when the configuration gives none, then a
  // fixed id when the tokenizer does not know the name.
  return {tokenizer.convertTokenToId(breakToken.value_or("[IMG_BREAK]")).value_or(12),
          tokenizer.convertTokenToId(endToken.value_or("[IMG_END]")).value_or(13)};
}

Array render(const MediaImage& image, std::int64_t width, std::int64_t height, const PixtralImageProcessorConfig& config) {
  // As the published image processors: tone-mapped, resized as bytes, then rescaled (tone-mapped
  // row by row as it is resized, never whole at its full size).
  MediaImage out = MediaProcessing::inSRGBToneCurveSpaceResampledBicubicInBytes(image, {double(width), double(height)});
  out = MediaProcessing::normalize(out, config.imageMeanTuple(), config.imageStdTuple());
  return MediaProcessing::asMLXArray(out);
}

} // namespace PixtralImages

// ---- Processor -----------------------------------------------------------------------------------

PixtralProcessor::PixtralProcessor(PixtralProcessorConfiguration c, std::shared_ptr<const Tokenizer> t)
    : config(std::move(c)), tokenizer(std::move(t)) {
  // Reads the members, because the parameters c and t have been moved from by now.
  imageTokenId = tokenizer->convertTokenToId(config.imageToken).value_or(10);
  std::tie(imageBreakTokenId, imageEndTokenId) =
      PixtralImages::breakAndEndIds(*tokenizer, config.imageBreakToken, config.imageEndToken);
}

std::pair<Array, PixtralImages::Grid> PixtralProcessor::preprocess(const MediaImage& image,
                                                                  const std::optional<UserInputProcessing>& processing) const {
  // The request's own processing comes first, so the grid is computed from the extent it leaves
  // and not from the original one.
  const MediaImage fitted = MediaProcessing::apply(image, processing);
  const PixtralImages::Grid grid = PixtralImages::fit(fitted.extent(), config.bounds(), config.patchSize);
  return {PixtralImages::render(fitted, grid.width, grid.height, config.imageProcessor), grid};
}

LMInput PixtralProcessor::prepare(const UserInput& input) const {
  if (input.images.size() > 1) throw VLMError::singleImageAllowed();
  std::vector<TokenId> ids = tokenizer->encode(PaliGemmaProcessor::promptText(input), true);
  std::optional<LMInput::ProcessedImage> image;
  if (!input.images.empty()) {
    auto [pixels, grid] = preprocess(MediaProcessing::asMediaImage(input.images.front()), input.processing);
    const std::vector<TokenId> run = PixtralImages::imageTokens(grid, imageTokenId, imageBreakTokenId, imageEndTokenId);
    // The run goes in at index 1 after a leading id 1, otherwise at index 0. The test for an empty
    // prompt has to come before front().
    ids.insert(ids.begin() + (!ids.empty() && ids.front() == 1 ? 1 : 0), run.begin(), run.end());
    // The frame records height and width in pixels, not in patches.
    image = LMInput::ProcessedImage{pixels, std::nullopt, std::vector<THW>{THW(1, grid.height, grid.width)}};
  }
  // A batch of one sequence, with a mask of ones because nothing is padded.
  Array tokens(ids, {1, std::int64_t(ids.size())}, tensor::int32);
  return LMInput(LMInput::Text{tokens, tensor::onesLike(tokens)}, std::move(image));
}

} // namespace pellucor
