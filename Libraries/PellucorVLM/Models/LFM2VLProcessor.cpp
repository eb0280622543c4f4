/*
 * Turns a chat request with pictures into model input: token ids in which each picture's
 * placeholder is expanded, plus a batch of flattened, normalised patches and the patch grid of
 * each piece. The decoded configuration sets the limits that the sizing helpers rely on, so its
 * checks are what keep their divisions and grid search well defined. For each picture the
 * processor chooses between one resized view and a grid of tiles, optionally followed by a
 * thumbnail, and stores the pieces in a Layout. That order of pieces is shared state: the prompt
 * labels and the pixel batch both walk it, and they must agree. The number of image tokens written
 * per piece must likewise equal the number of features the model makes from it.
 */
#include "PellucorVLM/Models/LFM2VLProcessor.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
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

// Only the first three values are checked, and longer lists are returned whole, so encoding writes
// them back unchanged. A missing key gives nullopt, which leaves the choice of default to the
// configuration's accessors.
std::optional<std::vector<double>> readTriple(const json& j, const char* key, bool deviation) {
  auto values = optionalFloats(j, key);
  if (!values) return std::nullopt;
  if (values->size() < 3) throw DecodingError(key, "three values (red, green, blue) are needed");
  for (size_t i = 0; i < 3; ++i)
    if (!std::isfinite((*values)[i]) || (deviation && (*values)[i] == 0))
      throw DecodingError(key, deviation ? "the deviations must be finite and non-zero" : "the means must be finite");
  return std::vector<double>(values->begin(), values->end());
}

// The nearest multiple of `factor`, halves to even as Python's round.
std::int64_t roundByFactor(double number, std::int64_t factor) {
  // With factor 32, 48 is 1.5 steps and becomes 64, while 80 is 2.5 steps and also becomes 64. A
  // side of 16 or less rounds to 0, so callers must apply their own lower bound. The tie rule
  // comes from the floating-point environment's default rounding mode.
  return std::int64_t(std::nearbyint(number / double(factor))) * factor;
}

// The single view: both sides multiples of patch × downsampling, the area between the least and
// the most image tokens' worth of pixels, the aspect ratio kept as closely as that allows.
std::pair<std::int64_t, std::int64_t> singleViewSize(std::int64_t height, std::int64_t width,
                                                     const LFM2VLProcessorConfiguration& c) {
  // One image token covers factor × factor pixels, because the downsampling folds that many
  // patches together. Patch 16 with downsampling 2 gives 32 × 32 pixels per token.
  const std::int64_t factor = c.encoderPatchSize() * c.downsampleFactor();
  const double pixelsPerToken = double(factor) * double(factor);
  const double least = double(c.minImageTokens()) * pixelsPerToken, most = double(c.maxImageTokens()) * pixelsPerToken;
  std::int64_t h = std::max(factor, roundByFactor(double(height), factor));
  std::int64_t w = std::max(factor, roundByFactor(double(width), factor));
  if (double(h) * double(w) > most) {
    // Scales from the original sides, not the rounded ones, so rounding error does not build up.
    // With factor 32 and 256 tokens at most, a 1000 wide, 600 high picture first rounds to 992 ×
    // 608, above 262144 pixels; beta is about 1.51 and flooring gives 640 × 384, or 240 tokens.
    // The max with factor stops a thin side from becoming 0. A limit of zero tokens makes beta
    // infinite, which leaves one factor on each side.
    const double beta = std::sqrt(double(height) * double(width) / most);
    h = std::max(factor, std::int64_t(std::floor(double(height) / beta / double(factor))) * factor);
    w = std::max(factor, std::int64_t(std::floor(double(width) / beta / double(factor))) * factor);
  } else if (double(h) * double(w) < least) {
    // Rounds up so the enlarged view does not fall below the minimum. With factor 32 and 64 tokens
    // at least, a 100 wide, 50 high picture has beta of about 3.62 and becomes 384 × 192, or 72
    // tokens. Positive sides cannot round up to 0, so no lower bound is needed here.
    const double beta = std::sqrt(least / (double(height) * double(width)));
    h = std::int64_t(std::ceil(double(height) * beta / double(factor))) * factor;
    w = std::int64_t(std::ceil(double(width) * beta / double(factor))) * factor;
  }
  return {h, w};
}

// Whether the picture is too large for one view: its rounded area above the most image tokens'
// worth of pixels times the tolerance.
bool tooLargeForOneView(std::int64_t height, std::int64_t width, const LFM2VLProcessorConfiguration& c) {
  // Works on the picture's own rounded size, since the fitted size from singleViewSize has already
  // been shrunk. With factor 32, 256 tokens and a tolerance of 2 the threshold is 524288 pixels,
  // so a 1000 × 600 picture, rounded to 992 × 608 = 603136, is split.
  const std::int64_t p = c.encoderPatchSize(), factor = p * c.downsampleFactor();
  const double h = double(std::max(p, roundByFactor(double(height), factor)));
  const double w = double(std::max(p, roundByFactor(double(width), factor)));
  return h * w > double(c.maxImageTokens()) * double(factor) * double(factor) * c.maxPixelsTolerance();
}

// The tile grid (columns, rows) whose aspect ratio is closest to the picture's among the grids of
// `minTiles` to `maxTiles` tiles, fewer tiles first; of two equally close grids the later one wins
// when the picture covers more than half of its area.
std::pair<std::int64_t, std::int64_t> tileGrid(std::int64_t height, std::int64_t width,
                                               const LFM2VLProcessorConfiguration& c) {
  std::vector<std::pair<std::int64_t, std::int64_t>> grids;
  // The same pair turns up for several n, hence the duplicate search. The order of insertion
  // matters too: the stable sort keeps it among grids with equal tile counts, and the tie rule
  // below depends on which grid comes later.
  for (std::int64_t n = c.minTiles(); n <= c.maxTiles(); ++n)
    for (std::int64_t w = 1; w <= n; ++w)
      for (std::int64_t h = 1; h <= n; ++h)
        if (w * h >= c.minTiles() && w * h <= c.maxTiles() &&
            std::find(grids.begin(), grids.end(), std::pair(w, h)) == grids.end())
          grids.emplace_back(w, h);
  std::stable_sort(grids.begin(), grids.end(),
                   [](const auto& a, const auto& b) { return a.first * a.second < b.first * b.second; });
  const double aspect = double(width) / double(height), area = double(width) * double(height);
  const double tile = double(c.tileSize());
  double bestDiff = std::numeric_limits<double>::infinity();
  std::pair<std::int64_t, std::int64_t> best{1, 1};
  // For a square picture with tile size 512 and at least 2 tiles, 2 × 2 and 3 × 3 both differ by
  // 0. The later 3 × 3 wins only above 0.5 · 512² · 9 = 1179648 pixels: 1200 × 1200 takes it, 1000
  // × 1000 stays at 2 × 2. This keeps small pictures from being enlarged over many tiles.
  for (const auto& grid : grids) {
    const double diff = std::abs(aspect - double(grid.first) / double(grid.second));
    if (diff < bestDiff) {
      bestDiff = diff;
      best = grid;
    } else if (diff == bestDiff && area > 0.5 * tile * tile * double(grid.first * grid.second)) {
      best = grid;
    }
  }
  return best;
}

// The picture's region in normalised values [1, H, W, 3] as row-major flattened patches.
LFM2VLProcessor::Patches patchesOf(const Array& pixels, std::int64_t top, std::int64_t left, std::int64_t height,
                                   std::int64_t width, std::int64_t p) {
  // Integer division drops pixels at the bottom and right that do not fill a patch: a 500 pixel
  // tile with patch 16 gives 31 patches, or 496 pixels.
  const std::int64_t rows = height / p, cols = width / p;
  Array region = tensor::slice(tensor::slice(pixels, 1, top, top + rows * p), 2, left, left + cols * p);
  // Swapping the middle axes puts the two grid axes first, so the next reshape keeps each patch's
  // pixels together. Without it a row of the result would mix pixels from neighbouring patches.
  // Value (y·p + x)·3 + k of a patch is channel k of its pixel (y, x).
  region = tensor::transpose(tensor::reshape(region, {rows, p, cols, p, 3}), {0, 2, 1, 3, 4});
  return {tensor::reshape(region, {1, rows * cols, p * p * 3}), rows, cols};
}

} // namespace

// Uses the first three values only; at() throws if a list set by other means than decode is
// shorter.
std::array<double, 3> LFM2VLProcessorConfiguration::imageMeanTuple() const {
  const auto m = imageMean();
  return {m.at(0), m.at(1), m.at(2)};
}

std::array<double, 3> LFM2VLProcessorConfiguration::imageStdTuple() const {
  const auto s = imageStd();
  return {s.at(0), s.at(1), s.at(2)};
}

// Reads the keys first, then checks the effective values through the accessors, so defaults and
// combinations of given and default values pass through the same limits.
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
  c.minTilesValue = readOptionalInt(j, "min_tiles");
  c.minImageTokensValue = readOptionalInt(j, "min_image_tokens");
  c.maxImageTokensValue = readOptionalInt(j, "max_image_tokens");
  if (find(j, "max_pixels_tolerance")) c.maxPixelsToleranceValue = readFloat(j, "max_pixels_tolerance");
  if (find(j, "use_thumbnail")) c.useThumbnailValue = readBool(j, "use_thumbnail");
  if (find(j, "do_image_splitting")) c.doImageSplittingValue = readBool(j, "do_image_splitting");
  requireAtLeast(c.encoderPatchSize(), 1, "encoder_patch_size");
  requireAtLeast(c.tileSize(), c.encoderPatchSize(), "tile_size");
  requireAtLeast(c.minTiles(), 1, "min_tiles");
  // With splitting on, this guarantees that tileGrid has a candidate, since 1 × minTiles always
  // qualifies. With splitting off no grid is searched, so a maximum below min_tiles is accepted.
  requireAtLeast(c.maxTiles(), c.doImageSplitting() ? c.minTiles() : 1, "max_tiles");
  requireAtLeast(c.downsampleFactor(), 1, "downsample_factor");
  requireAtLeast(c.minImageTokens(), 0, "min_image_tokens");
  requireAtLeast(c.maxImageTokens(), 0, "max_image_tokens");
  if (c.maxTiles() > 256) throw DecodingError("max_tiles", "at most 256 tiles are supported");
  if (c.tileSize() > 16384) throw DecodingError("tile_size", "the tile side must be at most 16384 pixels");
  // The order protects the product from overflow: the patch size is already bounded by the tile
  // side of at most 16384, and the first test bounds the other factor before they are multiplied.
  if (c.downsampleFactor() > 1024 || c.encoderPatchSize() * c.downsampleFactor() > 1024)
    throw DecodingError("downsample_factor", "a token may cover at most 1024 × 1024 pixels");
  // What one picture may become: its tiles, or a single view of about this many tokens of
  // (patch × downsampling)² pixels each (the published defaults give 2.6 million pixels).
  constexpr double mostPixels = double(std::int64_t(1) << 26);
  const double tokenSide = double(c.encoderPatchSize() * c.downsampleFactor()), tokenPixels = tokenSide * tokenSide;
  // Computed in doubles, as are the token limits below, whose counts have no earlier upper bound
  // and could overflow an integer product. The limit itself is allowed: 256 tiles of 512 × 512
  // hold exactly 2^26 pixels, while tiles of 1024 allow 64.
  if (double(c.maxTiles()) * double(c.tileSize()) * double(c.tileSize()) > mostPixels)
    throw DecodingError("max_tiles", "the tiles of one picture must hold at most 2^26 pixels");
  for (const auto& [key, tokens] : {std::pair{"min_image_tokens", c.minImageTokens()}, {"max_image_tokens", c.maxImageTokens()}})
    if (double(tokens) * tokenPixels > mostPixels)
      throw DecodingError(key, "a single view must hold at most 2^26 pixels");
  if (!std::isfinite(c.maxPixelsTolerance()))
    throw DecodingError("max_pixels_tolerance", "the tolerance must be a finite number");
  return c;
}

// Writes only options that were set, so a default stays absent and decoding the result leaves it a
// default.
json LFM2VLProcessorConfiguration::encode() const {
  json j = json::object();
  if (imageMeanValue) j["image_mean"] = *imageMeanValue;
  if (imageStdValue) j["image_std"] = *imageStdValue;
  if (tileSizeValue) j["tile_size"] = *tileSizeValue;
  if (encoderPatchSizeValue) j["encoder_patch_size"] = *encoderPatchSizeValue;
  if (maxTilesValue) j["max_tiles"] = *maxTilesValue;
  if (downsampleFactorValue) j["downsample_factor"] = *downsampleFactorValue;
  if (imageTokenValue) j["image_token"] = *imageTokenValue;
  if (minTilesValue) j["min_tiles"] = *minTilesValue;
  if (minImageTokensValue) j["min_image_tokens"] = *minImageTokensValue;
  if (maxImageTokensValue) j["max_image_tokens"] = *maxImageTokensValue;
  if (maxPixelsToleranceValue) j["max_pixels_tolerance"] = *maxPixelsToleranceValue;
  if (useThumbnailValue) j["use_thumbnail"] = *useThumbnailValue;
  if (doImageSplittingValue) j["do_image_splitting"] = *doImageSplittingValue;
  return j;
}

// A token stands for downsampling² patches, so 256 tokens at downsampling 2 need 1024 slots; a 512
// pixel tile with patch 16 also has 32² = 1024. The tile side is divided as in patchesOf, so
// partial patches do not count.
std::int64_t LFM2VLProcessorConfiguration::paddedPatches() const {
  const std::int64_t tile = tileSize() / encoderPatchSize();
  return std::max(maxImageTokens() * downsampleFactor() * downsampleFactor(), doImageSplitting() ? tile * tile : 0);
}

LFM2VLProcessor::LFM2VLProcessor(LFM2VLProcessorConfiguration c, std::shared_ptr<const Tokenizer> t)
    : config(std::move(c)), tokenizer(std::move(t)) {
  // The lookup may find nothing; that is tolerated here because text-only requests work without
  // the token, and prepare reports it once a request has images.
  imageTokenId = tokenizer->convertTokenToId(config.imageToken());
}

LFM2VLProcessor::Layout LFM2VLProcessor::splitIntoPatchesAndPreprocess(
    const MediaImage& source, const std::optional<UserInputProcessing>& processing) const {
  MediaImage image = MediaProcessing::apply(source, processing);
  const MediaSize extent = image.extent();
  // Checked before the casts below, as converting NaN or a value outside the integer range is
  // undefined behaviour in C++.
  if (!std::isfinite(extent.width) || !std::isfinite(extent.height) || extent.width > 1e9 || extent.height > 1e9)
    throw VLMError::imageProcessingFailure("The image size is not finite.");
  // A side below one pixel counts as 1, which keeps the aspect ratio and the scale factors free of
  // division by zero.
  const auto width = std::max<std::int64_t>(1, std::int64_t(extent.width));
  const auto height = std::max<std::int64_t>(1, std::int64_t(extent.height));
  const auto [viewHeight, viewWidth] = singleViewSize(height, width, config);
  // When one tile is the only grid allowed, splitting would just squeeze the picture into a
  // square, so the single view is used instead.
  const bool split = config.doImageSplitting() && !(config.minTiles() == 1 && config.maxTiles() == 1) &&
                     tooLargeForOneView(height, width, config);
  // Must come before the first call of the lambda below, which captures image by reference and
  // resamples whatever it then holds.
  image = MediaProcessing::inSRGBToneCurveSpace(image);
  const std::int64_t p = config.encoderPatchSize(), t = config.tileSize();
  // The published filter: bilinear, antialiased when shrinking, always from the whole picture.
  auto normalized = [&](std::int64_t w, std::int64_t h) {
    MediaImage resized = MediaProcessing::resampleBilinear(image, {double(w), double(h)});
    resized = MediaProcessing::normalize(resized, config.imageMeanTuple(), config.imageStdTuple());
    return tensor::transpose(MediaProcessing::asMLXArray(resized), {0, 2, 3, 1}); // [1, H, W, 3]
  };
  Layout layout;
  if (split) {
    const auto [cols, rows] = tileGrid(height, width, config);
    // Resizes the whole picture to the full grid once and cuts the tiles from it, so neighbouring
    // tiles meet without a seam. The picture is stretched to fit the grid's aspect ratio.
    const Array tiles = normalized(cols * t, rows * t);
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < cols; ++c) layout.pieces.push_back(patchesOf(tiles, r * t, c * t, t, t, p));
    layout.tileRows = rows;
    layout.tileCols = cols;
    // A 1 × 1 grid gets no thumbnail, as its only tile already shows the whole picture. The
    // thumbnail must be appended after the tiles, because prepare recognises it by its position.
    layout.thumbnail = config.useThumbnail() && rows * cols != 1;
    if (layout.thumbnail)
      layout.pieces.push_back(patchesOf(normalized(viewWidth, viewHeight), 0, 0, viewHeight, viewWidth, p));
  } else {
    layout.pieces.push_back(patchesOf(normalized(viewWidth, viewHeight), 0, 0, viewHeight, viewWidth, p));
  }
  return layout;
}

LMInput LFM2VLProcessor::prepare(const UserInput& request) const {
  const UserInput input = request.removingSpecialTokenLabels(*tokenizer);
  const std::vector<json> messages = Qwen2VLMessageGenerator().generate(input);
  std::optional<json> tools;
  if (input.tools) tools = json(*input.tools);
  // Points into the local input, so input must outlive the template call.
  const json* context = input.additionalContext ? &*input.additionalContext : nullptr;
  const std::vector<TokenId> ids = tokenizer->applyChatTemplate(json(messages), tools ? &*tools : nullptr, context);
  // Without images the ids stay one-dimensional and carry no mask; the path with images returns
  // shape [1, n] and a mask.
  if (input.images.empty())
    return LMInput(LMInput::Text{Array(ids, {std::int64_t(ids.size())}, tensor::int32), std::nullopt});

  std::vector<Layout> images;
  for (const auto& item : input.images)
    images.push_back(splitIntoPatchesAndPreprocess(MediaProcessing::asMediaImage(item), input.processing));
  if (!imageTokenId)
    throw VLMError::processing("The tokenizer has no '" + config.imageToken() +
                               "' token, so the image placeholder cannot be expanded.");

  // A piece of hP × wP patches gives ceil(hP / d) · ceil(wP / d) features.
  const std::int64_t d = config.downsampleFactor();
  // Rounds up because pixelUnshuffle pads odd grids with zeros: with d = 2, 31 × 31 patches give
  // 16 × 16 = 256 features, as 32 × 32 do. A different count here would make the model's
  // inputEmbeddings throw.
  const auto features = [&](const Patches& piece) {
    return size_t(((piece.rows + d - 1) / d) * ((piece.cols + d - 1) / d));
  };
  std::vector<TokenId> expanded;
  // Markers the vocabulary lacks are left out silently, unlike the image token, whose absence
  // throws above.
  const auto marker = [&](const std::string& text) {
    if (auto id = tokenizer->convertTokenToId(text)) expanded.push_back(*id);
  };
  size_t image = 0;
  // A whole run of adjacent image tokens is one placeholder and takes the next picture in order.
  // Runs beyond the last picture are removed from the prompt.
  for (size_t i = 0; i < ids.size();) {
    if (ids[i] != *imageTokenId) {
      expanded.push_back(ids[i++]);
      continue;
    }
    while (i < ids.size() && ids[i] == *imageTokenId) ++i;
    if (image >= images.size()) continue;
    const Layout& layout = images[image++];
    marker("<|image_start|>");
    const bool tiled = layout.tileRows * layout.tileCols > 1;
    for (size_t piece = 0; piece < layout.pieces.size(); ++piece) {
      // Tiles are stored row by row, so division recovers their place. In a grid of 2 rows and 3
      // columns, piece 4 is labelled row 2, column 2, and piece 6 gives r = 2, past the last row,
      // which marks it as the thumbnail.
      const auto r = std::int64_t(piece) / layout.tileCols, c = std::int64_t(piece) % layout.tileCols;
      if (tiled && r < layout.tileRows)
        marker("<|img_row_" + std::to_string(r + 1) + "_col_" + std::to_string(c + 1) + "|>");
      else if (tiled)
        marker("<|img_thumbnail|>");
      expanded.insert(expanded.end(), features(layout.pieces[piece]), *imageTokenId);
    }
    marker("<|image_end|>");
  }

  // Every piece is padded to the same patch count; the model reads each piece's grid from the
  // frames and drops the padding.
  std::int64_t padded = config.paddedPatches();
  // Raises the target to the largest piece, so none needs cutting and the arrays have equal shapes
  // for joining along the batch axis.
  for (const auto& one : images)
    for (const auto& piece : one.pieces) padded = std::max(padded, piece.pixels.shape(1));
  std::vector<Array> arrays;
  std::vector<THW> frames;
  for (const auto& one : images)
    for (const auto& piece : one.pieces) {
      Array pixels = piece.pixels;
      if (pixels.shape(1) < padded)
        pixels = tensor::concatenate(
            {pixels, tensor::zeros({1, padded - pixels.shape(1), pixels.shape(2)}, pixels.dtype())}, 1);
      // Arrays and frames grow together, so entry i of frames describes batch row i. The frame
      // holds the grid before padding, which the padded shape no longer reveals.
      arrays.push_back(pixels);
      frames.emplace_back(1, piece.rows, piece.cols);
    }
  Array tokens(expanded, {1, std::int64_t(expanded.size())}, tensor::int32);
  // The mask is all ones because the batch is a single sequence without text padding; only the
  // patch slots are padded.
  return LMInput(LMInput::Text{tokens, tensor::ones(tokens.shape(), tensor::int8)},
                 LMInput::ProcessedImage{arrays.size() == 1 ? arrays[0] : tensor::concatenate(arrays, 0), std::nullopt,
                                         frames});
}

} // namespace pellucor
