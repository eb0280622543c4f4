#pragma once
// The input processor of GLM-OCR ("Glm46VProcessor"): images only. Each image is scaled to a
// multiple of the merged patch (small images scaled up), tone-mapped, resampled, normalised and
// cut into patch rows; its "<|begin_of_image|><|image|><|end_of_image|>" placeholder becomes one
// "<|image|>" per merged group.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace pellucor {

/// Chat messages with typed content parts: images, then the text; no reasoning.
class GlmOcrMessageGenerator : public MessageGenerator {
public:
  using MessageGenerator::generate;
  nlohmann::json generate(const Chat::Message& message) const override;
};

struct GlmOcrProcessorConfiguration {
  struct Size {
    std::int64_t shortestEdge = 0, longestEdge = 0; // pixel counts, despite the names
  };
  std::vector<double> imageMean, imageStd;
  std::int64_t mergeSize = 0, patchSize = 0, temporalPatchSize = 0;
  Size size;

  std::int64_t minPixels() const { return size.shortestEdge; }
  std::int64_t maxPixels() const { return size.longestEdge; }
  std::array<double, 3> imageMeanTuple() const { return {imageMean.at(0), imageMean.at(1), imageMean.at(2)}; }
  std::array<double, 3> imageStdTuple() const { return {imageStd.at(0), imageStd.at(1), imageStd.at(2)}; }

  /// Throws DecodingError for missing or mistyped keys, fewer than three mean or deviation
  /// entries, a zero deviation or patch sizes below 1.
  static GlmOcrProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class GlmOcrProcessor : public UserInputProcessor {
public:
  GlmOcrProcessor(GlmOcrProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer)
      : config(std::move(config)), tokenizer(std::move(tokenizer)) {}

  LMInput prepare(const UserInput& input) const override;
  std::pair<tensor::Array, THW> preprocess(const std::vector<MediaImage>& images,
                                           const std::optional<UserInputProcessing>& processing) const;
  MediaImage preprocess(const MediaImage& image, MediaSize resizedSize) const;

  GlmOcrProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;

private:
  std::vector<TokenId> replacePaddingTokens(const std::vector<TokenId>& ids, const std::vector<THW>& frames) const;
};

} // namespace pellucor
