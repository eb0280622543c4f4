#pragma once
// The input processor of LFM2-VL ("Lfm2VlProcessor"), as the published processor lays a picture
// out: a picture of at most about `maxImageTokens` features is resized on its own (aspect kept,
// sides multiples of patch × downsampling); a larger one is stretched to the tile grid whose
// aspect ratio is closest (between `minTiles` and `maxTiles` tiles), cut into those tiles, and
// followed by a thumbnail of the single-view size. Each piece is cut into flattened patches and
// padded to the longest piece there can be; the placeholder becomes the start marker, per tile
// its row and column marker and its image tokens, the thumbnail marker and tokens, and the end
// marker (each marker only when the tokenizer knows it). No video path.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct LFM2VLProcessorConfiguration {
  std::optional<std::vector<double>> imageMeanValue, imageStdValue;
  std::optional<std::int64_t> tileSizeValue, encoderPatchSizeValue, maxTilesValue, downsampleFactorValue;
  std::optional<std::int64_t> minTilesValue, minImageTokensValue, maxImageTokensValue;
  std::optional<double> maxPixelsToleranceValue;
  std::optional<bool> useThumbnailValue, doImageSplittingValue;
  std::optional<std::string> imageTokenValue;

  static constexpr const char* defaultImageToken = "<image>";
  std::vector<double> imageMean() const { return imageMeanValue.value_or(std::vector<double>{0.5, 0.5, 0.5}); }
  std::vector<double> imageStd() const { return imageStdValue.value_or(std::vector<double>{0.5, 0.5, 0.5}); }
  std::array<double, 3> imageMeanTuple() const;
  std::array<double, 3> imageStdTuple() const;
  std::int64_t tileSize() const { return tileSizeValue.value_or(512); }
  std::int64_t encoderPatchSize() const { return encoderPatchSizeValue.value_or(16); }
  /// Tiles in the whole grid of a large picture, not per side.
  std::int64_t minTiles() const { return minTilesValue.value_or(2); }
  std::int64_t maxTiles() const { return maxTilesValue.value_or(10); }
  std::int64_t downsampleFactor() const { return downsampleFactorValue.value_or(2); }
  std::int64_t minImageTokens() const { return minImageTokensValue.value_or(64); }
  std::int64_t maxImageTokens() const { return maxImageTokensValue.value_or(256); }
  double maxPixelsTolerance() const { return maxPixelsToleranceValue.value_or(2.0); }
  bool useThumbnail() const { return useThumbnailValue.value_or(true); }
  bool doImageSplitting() const { return doImageSplittingValue.value_or(true); }
  std::string imageToken() const { return imageTokenValue.value_or(defaultImageToken); }
  /// The patches every piece is padded to: a single view's most, or a whole tile's when splitting.
  std::int64_t paddedPatches() const;

  /// Every key is optional. Throws DecodingError for mistyped values and for values no image
  /// can be processed with (fewer than three mean or deviation entries, a zero deviation, sizes
  /// below 1, a patch larger than the tile, more tiles at least than at most, negative token
  /// counts) or that would exhaust memory (more than 256 tiles, tokens wider than 1024 pixels,
  /// tiles or a single view of more than 2^26 pixels), and a tolerance that is not a finite number.
  static LFM2VLProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class LFM2VLProcessor : public UserInputProcessor {
public:
  LFM2VLProcessor(LFM2VLProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer);

  struct Patches {
    tensor::Array pixels; // [1, hP · wP, p · p · 3]
    std::int64_t rows = 0, cols = 0; // the patch grid (hP, wP)
  };
  /// One picture's pieces: its tiles in row-major order and then its thumbnail, or its single view.
  struct Layout {
    std::vector<Patches> pieces;
    std::int64_t tileRows = 1, tileCols = 1;
    bool thumbnail = false;
  };
  /// One image: fitted to the request's resize box, laid out as above, tone-mapped, normalised
  /// and each piece cut into row-major patches.
  Layout splitIntoPatchesAndPreprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing) const;
  LMInput prepare(const UserInput& input) const override;

  LFM2VLProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::optional<TokenId> imageTokenId;
};

} // namespace pellucor
