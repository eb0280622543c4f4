#pragma once
// The input processor of Zuruvod2: renders the conversation with the chat template, turns each
// image into pixel patches in the vision tower's merge-block order (padded, never cropped or
// stretched), and widens each image token into one token per merge block.
#include "PellucorCommon/Tokenizer.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaImage.h"
#include "PellucorVLM/VLMProcessorLoading.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <set>
#include <string>

namespace pellucor {

struct Zuruvod2ProcessorConfiguration {
  int64_t patchSize = 20;
  int64_t mergeSize = 2;
  int64_t imageTokenId = 200054;

  /// Reads "vision_config" → "native_patch_size" / "adapter_merge_size" and "image_token_id"
  /// (each optional); other keys are ignored, so the model's config.json decodes too. Sizes
  /// below 1 or beyond any real image are refused with DecodingError.
  static Zuruvod2ProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// Names this processor (and the model's config.json as its configuration) for Zuruvod2 models.
class Zuruvod2ProcessorLoadingResolver : public VLMProcessorLoadingResolver {
public:
  static const std::set<std::string>& modelTypes();
  std::optional<VLMProcessorConfiguration> fallbackProcessorConfiguration(
      const VLMProcessorLoadingContext& context) const override;
  std::optional<std::string> processorType(const VLMProcessorLoadingContext& context,
                                           const std::optional<std::string>& declared) const override;
};

class Zuruvod2Processor : public UserInputProcessor {
public:
  Zuruvod2Processor(Zuruvod2ProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer);
  LMInput prepare(const UserInput& input) const override;
  /// One image → (patches [gh·gw·m², 3·P²] float32, grid (1, gh·m, gw·m) in patches). With
  /// `alpha` (the image's coverage, from coverage()), transparent parts are laid over a grey
  /// checkerboard of 8 × 8 squares of the final size (0.8 at the top left, else 0.6).
  std::pair<tensor::Array, THW> preprocess(const MediaImage& image,
                                           const std::optional<UserInputProcessing>& processing,
                                           const std::optional<MediaImage>& alpha = std::nullopt) const;

  /// The alpha channel of a bitmap as an image (the same value in all three channels), or none
  /// when the bitmap is fully opaque.
  static std::optional<MediaImage> coverage(const Bitmap& bitmap);

  Zuruvod2ProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
};

} // namespace pellucor
