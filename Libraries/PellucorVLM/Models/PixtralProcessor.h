#pragma once
// The input processor of Pixtral ("PixtralProcessor"): the prompt text (no chat template) and at
// most one image, shrunk (never enlarged) to fit the configured size, stretched to whole
// patches, normalised and laid out channels-first; its tokens (a row of image tokens per row of
// patches, each row ending with a row break, the last with the image end) go right after a
// leading beginning-of-sequence token (id 1), as the published processor lays them out. Also the
// image section both Pixtral-vision processors read, and their shared image pipeline.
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
  bool patchSizeAsSides = false; // read as {"height": p, "width": p}, and written back so
  std::optional<bool> doNormalize, doRescale, doResize;
  std::optional<float> rescaleFactor;

  std::array<double, 3> imageMeanTuple() const { return {imageMean[0], imageMean[1], imageMean[2]}; }
  /// The box an image is fitted into: "longest_edge" on both sides, else the "width" and
  /// "height" of "size" (as the published processor reads a size without a longest edge), else
  /// `fallback` on both sides.
  MediaSize bounds(std::int64_t fallback) const;
  std::array<double, 3> imageStdTuple() const { return {imageStd[0], imageStd[1], imageStd[2]}; }

  /// Throws DecodingError for missing or mistyped keys, fewer than three mean or deviation
  /// entries, a deviation that is zero or not finite, and a patch size or bounding side below 1.
  static PixtralImageProcessorConfig decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

struct PixtralProcessorConfiguration {
  using ImageProcessorConfig = PixtralImageProcessorConfig;
  ImageProcessorConfig imageProcessor;
  std::string imageToken;
  std::optional<std::string> imageBreakToken, imageEndToken;
  /// The vision tower's patch, which sizes the image and its tokens (as the published processor
  /// sizes them by its own "patch_size", whatever the image section says).
  std::int64_t patchSize = 0;

  /// The box an image is fitted into: "longest_edge" (or "width" and "height"), else 1540 a side.
  MediaSize bounds() const { return imageProcessor.bounds(1540); }

  /// The nested layout, or a flat image-processor file (PixtralImages::withImageSection).
  static PixtralProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

namespace PixtralImages {

/// A processor configuration as both processors read it: a flat image-processor file (the layout
/// in which transformers 4 saved "preprocessor_config.json": the image keys at the top level and
/// no "image_processor" section) is read as that section, the processor's "image_token" taking
/// its published default "[IMG]" when absent; any other configuration is returned as it is.
nlohmann::json withImageSection(const nlohmann::json& json);
/// The "patch_size" of a processor or of its image section: a number, or a square's
/// {"height", "width"} (DecodingError below 1, above 1024 or not square).
std::int64_t patchSize(const nlohmann::json& json);

/// An image already fitted to the request's resize box, brought to exactly `width` × `height`
/// (tone curve, bicubic resize as bytes), normalised per channel and rendered [1, 3, height, width].
tensor::Array render(const MediaImage& image, std::int64_t width, std::int64_t height,
                     const PixtralImageProcessorConfig& config);

/// The pixel size an image is brought to and its grid of image tokens.
struct Grid {
  std::int64_t width = 0, height = 0;  // pixels, whole multiples of the unit
  std::int64_t columns = 0, rows = 0;  // tokens
};
/// The published processors' sizing: an image that does not fit in `bounds` shrinks to fit (each
/// side rounded down; one that would fit is left as it is), then each side is stretched
/// up to a whole number of `unit` pixels (the patch, times the merge size where patches merge);
/// at least one unit a side. Throws VLMError for an empty or unbounded size.
Grid fit(const MediaSize& extent, const MediaSize& bounds, std::int64_t unit);
/// An image's tokens: each row of `columns` image tokens is followed by a row break, the last
/// row by the image end instead.
std::vector<TokenId> imageTokens(const Grid& grid, TokenId image, TokenId rowBreak, TokenId end);
/// The ids of a processor's break and end tokens ("[IMG_BREAK]" and "[IMG_END]" unless the
/// configuration names others); 12 and 13, the ids of Pixtral's own vocabulary, when the
/// tokenizer has no such token.
std::pair<TokenId, TokenId> breakAndEndIds(const Tokenizer& tokenizer, const std::optional<std::string>& breakToken,
                                          const std::optional<std::string>& endToken);

} // namespace PixtralImages

class PixtralProcessor : public UserInputProcessor {
public:
  PixtralProcessor(PixtralProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer);
  /// Throws VLMError::singleImageAllowed for more than one image, and the image's own errors.
  LMInput prepare(const UserInput& input) const override;

  /// The pixels [1, 3, H, W] of one image and its size and token grid.
  std::pair<tensor::Array, PixtralImages::Grid> preprocess(const MediaImage& image,
                                                           const std::optional<UserInputProcessing>& processing) const;

  PixtralProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::int64_t imageTokenId;
  std::int64_t imageBreakTokenId, imageEndTokenId;
};

} // namespace pellucor
