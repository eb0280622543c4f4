#pragma once
// The input processor of PaliGemma ("PaliGemmaProcessor"): exactly one image; no chat template:
// the text of the last message, after "image_seq_length" copies of "<image>" and the tokenizer's
// beginning-of-sequence text, ended by a line feed. The image is tone-mapped, scaled by the
// request's resize size when it gives one, resampled to the configured size and normalised.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct PaliGemmaProcessorConfiguration {
  struct Size {
    std::int64_t width = 0, height = 0;
  };
  std::vector<double> imageMean, imageStd;
  Size size;
  std::int64_t imageSequenceLength = 0;

  std::array<double, 3> imageMeanTuple() const { return {imageMean[0], imageMean[1], imageMean[2]}; }
  std::array<double, 3> imageStdTuple() const { return {imageStd[0], imageStd[1], imageStd[2]}; }

  /// Every key is required; a missing or mistyped one, mean or deviation lists of fewer than
  /// three finite entries (or a zero deviation), sides below 1 and a negative or outsized
  /// "image_seq_length" are DecodingErrors.
  static PaliGemmaProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class PaliGemmaProcessor : public UserInputProcessor {
public:
  PaliGemmaProcessor(PaliGemmaProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer)
      : config(std::move(config)), tokenizer(std::move(tokenizer)) {}

  /// Throws VLMError::imageRequired without an image and VLMError::singleImageAllowed with more
  /// than one, before anything else.
  LMInput prepare(const UserInput& input) const override;
  /// The prompt text: plain text, the string "content" of the last template message, or the
  /// content of the last chat message (empty otherwise).
  static std::string promptText(const UserInput& input);
  /// The model's pixels [1, 3, height, width] of one image.
  tensor::Array preprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing) const;

  PaliGemmaProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
};

} // namespace pellucor
