#pragma once
// The input processor of LFM2-VL ("Lfm2VlProcessor"): the chat template with image parts first;
// every image is stretched to a whole number of square tiles per side (at most `maxTiles` each
// way), cut into flattened patches over the whole picture, and its placeholder run widened to
// one image token per projected feature row. No video path.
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
  std::optional<std::string> imageTokenValue;

  static constexpr const char* defaultImageToken = "<image>";
  std::vector<double> imageMean() const { return imageMeanValue.value_or(std::vector<double>{0.5, 0.5, 0.5}); }
  std::vector<double> imageStd() const { return imageStdValue.value_or(std::vector<double>{0.5, 0.5, 0.5}); }
  std::array<double, 3> imageMeanTuple() const;
  std::array<double, 3> imageStdTuple() const;
  std::int64_t tileSize() const { return tileSizeValue.value_or(512); }
  std::int64_t encoderPatchSize() const { return encoderPatchSizeValue.value_or(16); }
  std::int64_t maxTiles() const { return maxTilesValue.value_or(10); }
  std::int64_t downsampleFactor() const { return downsampleFactorValue.value_or(2); }
  std::string imageToken() const { return imageTokenValue.value_or(defaultImageToken); }

  /// Every key is optional. Throws DecodingError for mistyped values and for values no image
  /// can be processed with (fewer than three mean or deviation entries, a zero deviation, sizes
  /// below 1, a patch larger than the tile, more than 64 tiles per side).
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
  /// One image: fitted to the request's resize box, stretched to whole tiles, tone-mapped,
  /// normalised and cut into row-major patches.
  Patches splitIntoPatchesAndPreprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing) const;
  LMInput prepare(const UserInput& input) const override;

  LFM2VLProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::optional<TokenId> imageTokenId;
};

} // namespace pellucor
