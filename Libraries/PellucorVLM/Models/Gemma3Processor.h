#pragma once
// The input processor of Gemma 3 ("Gemma3Processor"): renders the chat through the Qwen2-VL
// message generator (image parts first) and the tokenizer's template, replaces every image
// marker the template emits (255999) with "image_seq_length" soft tokens (262144), and resizes
// each image to the configured square (aspect not kept), tone-mapped and normalised, as
// [N, 3, S, S] pixels. Videos and audio are not used.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

namespace siglip {
/// "image_mean" and "image_std" of a SigLIP processor record: required lists of at least three
/// finite numbers, no zero deviation among the first three (DecodingError naming the key).
void decodeImageNormalization(const nlohmann::json& json, std::vector<double>& imageMean,
                              std::vector<double>& imageStd);
} // namespace siglip

struct Gemma3ProcessorConfiguration {
  struct ImageSize {
    std::int64_t height = 0, width = 0;
  };
  std::string processorClass, imageProcessorType;
  bool doNormalize = true, doRescale = true, doResize = true;
  std::vector<double> imageMean, imageStd;
  std::int64_t imageSeqLength = 0, resample = 0;
  float rescaleFactor = 0;
  ImageSize size;
  std::optional<bool> doConvertRgb, doPanAndScan;
  std::optional<std::int64_t> panAndScanMaxNumCrops, panAndScanMinCropSize;
  std::optional<float> panAndScanMinRatioToActivate;
  std::int64_t imageTokenId = 262144;

  std::array<double, 3> imageMeanTuple() const { return {imageMean[0], imageMean[1], imageMean[2]}; }
  std::array<double, 3> imageStdTuple() const { return {imageStd[0], imageStd[1], imageStd[2]}; }

  /// Missing or mistyped keys are DecodingErrors naming their path; so are mean or deviation
  /// lists of fewer than three finite entries (or a zero deviation), a side below 1 and a
  /// negative or outsized "image_seq_length".
  static Gemma3ProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class Gemma3Processor : public UserInputProcessor {
public:
  /// The marker the chat template writes for each image.
  static constexpr std::int64_t imageMarkerId = 255999;

  Gemma3Processor(Gemma3ProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer)
      : config(std::move(config)), tokenizer(std::move(tokenizer)) {}

  LMInput prepare(const UserInput& input) const override;
  /// Pixels [N, 3, S, S] of the images (S = size.height) and THW (N, S, S); the processing
  /// options are not used.
  std::pair<tensor::Array, THW> preprocess(const std::vector<MediaImage>& images,
                                           const std::optional<UserInputProcessing>& processing) const;

  Gemma3ProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
};

} // namespace pellucor
