#pragma once
// The input processor of Pixtral ("PixtralProcessor"): the prompt text (no chat template) and at
// most one image, scaled so that its longer side has the configured length, padded with black
// to whole patches at the right and bottom, normalised and laid out channels-first; one image
// token per patch goes right after a leading beginning-of-sequence token (id 1). Also the image
// section both Pixtral-vision processors read, and their shared image pipeline.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

/// The "image_processor" section of a Pixtral or Mistral 3 processor configuration.
struct PixtralImageProcessorConfig {
  struct ProcessorSize {
    std::optional<std::int64_t> width, height, longestEdge;
  };
  std::vector<double> imageMean, imageStd;
  ProcessorSize size;
  std::int64_t patchSize = 0;
  std::optional<bool> doNormalize, doRescale, doResize;
  std::optional<float> rescaleFactor;

  std::array<double, 3> imageMeanTuple() const { return {imageMean[0], imageMean[1], imageMean[2]}; }
  std::array<double, 3> imageStdTuple() const { return {imageStd[0], imageStd[1], imageStd[2]}; }

  /// Throws DecodingError for missing or mistyped keys, fewer than three mean or deviation
  /// entries, a deviation that is zero or not finite, and a patch size or longest edge below 1.
  static PixtralImageProcessorConfig decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

struct PixtralProcessorConfiguration {
  using ImageProcessorConfig = PixtralImageProcessorConfig;
  ImageProcessorConfig imageProcessor;
  std::string imageToken;
  std::optional<std::string> imageBreakToken, imageEndToken;
  std::int64_t patchSize = 0;

  /// The longest edge an image is scaled to: "longest_edge", else 1540.
  std::int64_t longestEdge() const { return imageProcessor.size.longestEdge.value_or(1540); }

  static PixtralProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

namespace PixtralImages {

/// The prompt text of a request: the plain prompt, or the content of the last message (empty
/// when it has none or it is not a string).
std::string promptText(const UserInput& input);

/// An image already fitted to the request's resize box, brought to exactly `width` × `height`
/// (tone curve, bicubic resample), placed at the top left of a black `paddedWidth` ×
/// `paddedHeight` canvas, normalised per channel and rendered [1, 3, paddedHeight, paddedWidth].
tensor::Array render(const MediaImage& image, std::int64_t width, std::int64_t height, std::int64_t paddedWidth,
                     std::int64_t paddedHeight, const PixtralImageProcessorConfig& config);

/// `value` rounded up to a whole multiple of `unit`.
std::int64_t roundUp(std::int64_t value, std::int64_t unit);

} // namespace PixtralImages

class PixtralProcessor : public UserInputProcessor {
public:
  PixtralProcessor(PixtralProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer);
  /// Throws VLMError::singleImageAllowed for more than one image, and the image's own errors.
  LMInput prepare(const UserInput& input) const override;

  /// The pixels [1, 3, Hp, Wp] of one image and its padded size (Wp, Hp).
  std::pair<tensor::Array, std::pair<std::int64_t, std::int64_t>>
  preprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing) const;

  PixtralProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::int64_t imageTokenId;
};

} // namespace pellucor
