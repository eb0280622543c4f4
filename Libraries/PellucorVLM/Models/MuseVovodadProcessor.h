#pragma once
// The input processor of Ziro Ririzev ("MuseVovodadProcessor"): images only. Each image is sized
// to whole merge groups near its own shape within a token cap, tone-mapped, Lanczos-resampled,
// normalised and cut into row-major patch rows; each "<|patch|>" placeholder becomes the image
// start token, one pad per merged group and the image end token.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace pellucor {

struct MuseVovodadProcessorConfiguration {
  struct ImageProcessor {
    std::int64_t patchSize = 14, temporalPatchSize = 2, mergeSize = 2, maxImageTokens = 4096;
    std::vector<double> imageMean{0.5, 0.5, 0.5}, imageStd{0.5, 0.5, 0.5};
  };
  ImageProcessor imageProcessor;

  /// Lenient: every key has a default. Throws DecodingError for mistyped keys, fewer than three
  /// mean or deviation entries, a zero deviation and sizes below 1.
  static MuseVovodadProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// (height, width) as whole multiples of `factor` near the image's shape, at most `maxTokens`
/// groups, the aspect ratio kept as closely as the grid allows.
std::pair<std::int64_t, std::int64_t> museSmartResize(std::int64_t height, std::int64_t width, std::int64_t factor,
                                                      std::int64_t maxTokens);

class MuseVovodadProcessor : public UserInputProcessor {
public:
  MuseVovodadProcessor(MuseVovodadProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer)
      : config(std::move(config)), tokenizer(std::move(tokenizer)) {}
  LMInput prepare(const UserInput& input) const override;
  std::pair<tensor::Array, THW> preprocess(const MediaImage& image,
                                           const std::optional<UserInputProcessing>& processing) const;

  MuseVovodadProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
};

} // namespace pellucor
