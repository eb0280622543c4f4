#pragma once
// The input processor of Qwen2-VL ("Qwen2VLProcessor"): renders the chat through the Qwen2-VL
// message generator and the tokenizer's template, resizes and normalises every image and sampled
// video frame, cuts them into patch rows and expands each vision placeholder into its pad tokens.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

/// Chat messages with typed content parts: images, then videos, then the text; no reasoning.
class Qwen2VLMessageGenerator : public MessageGenerator {
public:
  using MessageGenerator::generate;
  nlohmann::json generate(const Chat::Message& message) const override;
};

namespace qwen2vl {

/// The normalisation and patch keys the Qwen-style processor records share: "image_mean" and
/// "image_std" (required, at least three finite entries, no zero deviation), then "merge_size",
/// "patch_size" and "temporal_patch_size". Throws DecodingError.
void decodeNormalizationAndPatches(const nlohmann::json& json, std::vector<double>& imageMean,
                                   std::vector<double>& imageStd, std::int64_t& mergeSize, std::int64_t& patchSize,
                                   std::int64_t& temporalPatchSize);
/// The image processor's settings: the "image_processor" object of a whole processor's
/// configuration (as transformers 5 saves one, in "processor_config.json"), else the file's top
/// level (an image processor's own "preprocessor_config.json"). Throws DecodingError when
/// "image_processor" is not an object.
const nlohmann::json& imageProcessorSection(const nlohmann::json& json);
/// Refuses patch sizes below 1 or larger than any vision tower uses (DecodingError).
void validatePatchSizes(std::int64_t mergeSize, std::int64_t patchSize, std::int64_t temporalPatchSize);

} // namespace qwen2vl

struct Qwen2VLProcessorConfiguration {
  struct Size {
    std::int64_t maxPixels = 0, minPixels = 0;
  };
  std::vector<double> imageMean, imageStd;
  std::int64_t mergeSize = 0, patchSize = 0, temporalPatchSize = 0;
  std::optional<Size> size;
  std::optional<std::int64_t> maxPixelsValue, minPixelsValue;

  /// Top-level bound, else the `size` object's, else 12845056 / 3136.
  std::int64_t maxPixels() const;
  std::int64_t minPixels() const;
  std::array<double, 3> imageMeanTuple() const;
  std::array<double, 3> imageStdTuple() const;
  std::int64_t factor() const { return mergeSize * patchSize; }

  /// Throws DecodingError for missing or mistyped keys, fewer than three mean or deviation
  /// entries, or patch sizes below 1.
  static Qwen2VLProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class Qwen2VLProcessor : public UserInputProcessor {
public:
  Qwen2VLProcessor(Qwen2VLProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer)
      : config(std::move(config)), tokenizer(std::move(tokenizer)) {}

  LMInput prepare(const UserInput& input) const override;

  /// Pixel rows and grid of images (all at the first image's target size).
  std::pair<tensor::Array, THW> preprocess(const std::vector<MediaImage>& images,
                                           const std::optional<UserInputProcessing>& processing) const;
  /// Tone curve, bicubic resample to (width, height), normalisation.
  MediaImage preprocess(const MediaImage& image, std::int64_t width, std::int64_t height) const;
  /// The same step for a sampled video frame, resized in the order of the published video
  /// processors (torchvision's: the horizontal pass first).
  MediaImage videoFrame(const MediaImage& image, std::int64_t width, std::int64_t height) const;

  Qwen2VLProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;

protected:
  /// Renders one chat message for the template.
  virtual const MessageGenerator& messageGenerator() const;
  /// (minPixels, maxPixels) of the frames of a video: the configuration's bounds.
  virtual std::pair<std::int64_t, std::int64_t> videoPixelBounds(const std::optional<UserInputProcessing>& processing) const;
  /// The prompt with each video placeholder widened for its grid (`frameSeconds`: the times of
  /// each video's sampled frames): one run of pads per video.
  virtual std::vector<TokenId> expandVideoPlaceholders(const std::vector<TokenId>& ids, const std::vector<THW>& grids,
                                                       const std::vector<std::vector<double>>& frameSeconds) const;
};

} // namespace pellucor

namespace pellucor {

/// The Qwen2.5-VL processor record: every key required; the pixel bounds at the top level or,
/// as transformers 5 writes them, in "size" {"shortest_edge", "longest_edge"}.
struct Qwen25VLProcessorConfiguration {
  std::vector<double> imageMean, imageStd;
  std::int64_t minPixels = 0, maxPixels = 0, mergeSize = 0, patchSize = 0, temporalPatchSize = 0;
  std::string imageProcessorType;

  Qwen2VLProcessorConfiguration::Size size() const { return {maxPixels, minPixels}; }
  /// Throws DecodingError for missing or mistyped keys.
  static Qwen25VLProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// The input processor of Qwen2.5-VL ("Qwen2_5_VLProcessor"): the Qwen2-VL algorithm with the
/// record's bounds.
class Qwen25VLProcessor : public Qwen2VLProcessor {
public:
  Qwen25VLProcessor(const Qwen25VLProcessorConfiguration& config, std::shared_ptr<const Tokenizer> tokenizer);
};

} // namespace pellucor
