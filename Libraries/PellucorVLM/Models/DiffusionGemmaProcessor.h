#pragma once
// The input processor of the block-diffusion Gemma model: Gemma 4 chat messages, pictures
// resized to whole pooled-patch units within a soft-token budget, and every image or video
// placeholder widened into framed runs of soft-token positions with their token types
// (0 text and frame tokens, 1 image, 2 video).
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct DiffusionGemma4ProcessorConfiguration {
  std::string processorClass = "DiffusionGemma4Processor";
  bool doNormalize = false;
  std::vector<double> imageMean{0, 0, 0}, imageStd{1, 1, 1};
  int64_t imageSeqLength = 280, videoSeqLength = 70;
  int64_t imageTokenId = 258880, boiTokenId = 255999;
  std::optional<int64_t> eoiTokenId = 258882;
  int64_t patchSize = 16, poolingKernelSize = 3, videoFrameLimit = 32;

  /// Reads the nested "image_processor" and "video_processor" objects before the top-level
  /// keys. A zero patch or pooling size, a negative budget or short normalisation lists throw
  /// DecodingError.
  static DiffusionGemma4ProcessorConfiguration decode(const nlohmann::json& json);
  /// A flat object in the record's order.
  nlohmann::ordered_json encode() const;
  MediaSize targetSize(MediaSize size, int64_t maxSoftTokens) const;
  int64_t softTokenCount(int64_t height, int64_t width) const;
};

class DiffusionGemma4Processor : public UserInputProcessor {
public:
  /// One prompt token widened into `blockCount` framed runs of `sequenceLength` positions.
  struct VisualPlaceholder {
    int64_t tokenId;
    int32_t tokenType;
    int64_t blockCount;
    int64_t sequenceLength;
  };

  DiffusionGemma4Processor(DiffusionGemma4ProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer);

  /// Throws DiffusionGemmaVLMError for audio, and for videos when the tokenizer has no "<|video|>".
  LMInput prepare(const UserInput& input) const override;
  tensor::Array preprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing,
                           int64_t maxSoftTokens) const;
  /// A picture or frame in linear light, tone-mapped and resized as bytes within the soft-token
  /// budget, normalised when the configuration asks.
  MediaImage sized(const MediaImage& linear, int64_t maxSoftTokens) const;
  /// The k-th occurrence of a placeholder's token takes the k-th placeholder of that token;
  /// returns the expanded ids and their token types.
  std::pair<std::vector<TokenId>, std::vector<int32_t>> expandPromptTokens(
      const std::vector<TokenId>& ids, const std::vector<VisualPlaceholder>& placeholders) const;
  /// Pictures [1, 3, h, w] on one canvas, zero-padded at the bottom and right; one frame each.
  static std::pair<tensor::Array, std::vector<THW>> canvas(const std::vector<tensor::Array>& pictures);

  DiffusionGemma4ProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::optional<int64_t> videoTokenId;
};

} // namespace pellucor
