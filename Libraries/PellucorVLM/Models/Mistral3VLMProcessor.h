#pragma once
// The input processor of Mistral 3 ("Mistral3Processor"): the conversation goes through the
// chat template (images before the text of each message), the one allowed image is shrunk to the
// configured size (never enlarged), stretched to whole merged blocks of patches and
// normalised, and its placeholder becomes a row of image tokens per row of merged blocks, each
// row ending with a row break and the last with the image end, as the published processor.
#include "PellucorVLM/Models/PixtralProcessor.h"

namespace pellucor {

/// Chat messages with typed content parts (images, then the text) and tool metadata; no
/// reasoning.
class Mistral3MessageGenerator : public MessageGenerator {
public:
  using MessageGenerator::generate;
  nlohmann::json generate(const Chat::Message& message) const override;
};

struct Mistral3VLMProcessorConfiguration {
  using ImageProcessorConfig = PixtralImageProcessorConfig;
  ImageProcessorConfig imageProcessor;
  std::string imageToken;
  std::optional<std::string> imageBreakToken, imageEndToken;
  /// The vision tower's patch; times the merge size it sizes the image (as for Pixtral).
  std::int64_t patchSize = 0;
  std::optional<std::int64_t> spatialMergeSizeValue;

  std::int64_t spatialMergeSize() const { return spatialMergeSizeValue.value_or(2); }

  /// Throws DecodingError for missing or mistyped keys, an image section it cannot use and a
  /// merge size below 1.
  static Mistral3VLMProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class Mistral3VLMProcessor : public UserInputProcessor {
public:
  Mistral3VLMProcessor(Mistral3VLMProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer);
  /// Throws VLMError::singleImageAllowed for more than one image, and the errors of the chat
  /// template, the image and the tokenizer.
  LMInput prepare(const UserInput& input) const override;

  struct PreprocessedImage {
    tensor::Array pixels; // [1, 3, H, W]
    THW frame;            // (1, H, W) in pixels
    std::vector<TokenId> imageTokens; // rows of image tokens with their breaks and the end
  };
  /// One image shrunk to fit `bounds` (never enlarged), stretched to whole merged blocks and
  /// normalised, with its tokens.
  PreprocessedImage preprocessImage(const MediaImage& image, const std::optional<UserInputProcessing>& processing,
                                    std::int64_t patchSize, std::int64_t spatialMergeSize,
                                    const MediaSize& bounds) const;

  Mistral3VLMProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::string imageToken;
  std::int64_t imageTokenId;
  std::int64_t imageBreakTokenId, imageEndTokenId;
};

} // namespace pellucor
