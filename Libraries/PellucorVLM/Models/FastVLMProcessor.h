#pragma once
// The input processor of FastVLM ("FastVLMProcessor"): the chat template, then for one image the
// rendered text cut at every "<image>" and joined again with the single image id -200; the image
// padded to a square over black, resized as bytes to the crop size and normalised, channels first.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <vector>

namespace pellucor {

struct FastVLMProcessorConfiguration {
  std::vector<double> imageMean, imageStd;
  std::int64_t cropWidth = 0, cropHeight = 0; // "crop_size"

  std::array<double, 3> imageMeanTuple() const { return {imageMean.at(0), imageMean.at(1), imageMean.at(2)}; }
  std::array<double, 3> imageStdTuple() const { return {imageStd.at(0), imageStd.at(1), imageStd.at(2)}; }

  /// Every key required; DecodingError also for fewer than three mean or deviation entries, a
  /// zero deviation or a crop side outside 1 … 8192.
  static FastVLMProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class FastVLMProcessor : public UserInputProcessor {
public:
  FastVLMProcessor(FastVLMProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer)
      : config(std::move(config)), tokenizer(std::move(tokenizer)) {}

  LMInput prepare(const UserInput& input) const override;
  /// [1, 3, cropHeight, cropWidth].
  tensor::Array preprocess(const MediaImage& image) const;

  FastVLMProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
  static constexpr const char* imageToken = "<image>";
  static constexpr TokenId imageTokenIndex = -200;
};

} // namespace pellucor
