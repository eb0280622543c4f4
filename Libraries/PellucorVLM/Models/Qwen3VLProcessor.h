#pragma once
// The input processor of Qwen3-VL and Qwen 3.5 ("Qwen3VLProcessor" and its Qwen 3.5 / 3.8
// aliases): the Qwen2-VL image and video pipeline with the Qwen3-VL message generator (reasoning
// kept apart) and the Qwen3-VL pixel budget.
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/Models/Qwen3VL.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct Qwen3VLProcessorConfiguration {
  /// The optional "size" object; its "longest_edge" and "shortest_edge" are pixel counts.
  struct SizeBudget {
    std::optional<std::int64_t> maxPixels, minPixels, longestEdge, shortestEdge;
  };
  struct Size {
    std::int64_t maxPixels = 0, minPixels = 0;
  };

  std::vector<double> imageMean, imageStd;
  std::optional<std::int64_t> _minPixels, _maxPixels;
  std::optional<SizeBudget> _size;
  std::int64_t mergeSize = 0, patchSize = 0, temporalPatchSize = 0;
  std::string imageProcessorType;

  /// "max_pixels", else the size object's "max_pixels" or "longest_edge", else 12845056.
  std::int64_t maxPixels() const;
  /// "min_pixels", else the size object's "min_pixels" or "shortest_edge", else 3136.
  std::int64_t minPixels() const;
  Size size() const { return {maxPixels(), minPixels()}; }

  Qwen3VLProcessorConfiguration() = default;
  /// The configuration a Qwen 3.5 checkpoint without a processor file gets from its tower.
  explicit Qwen3VLProcessorConfiguration(const Qwen3VLConfiguration::VisionConfiguration& qwen35VisionConfiguration);

  /// Throws DecodingError for missing or mistyped keys, fewer than three mean or deviation
  /// entries, a zero deviation, or patch sizes out of range.
  static Qwen3VLProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class Qwen3VLProcessor : public Qwen2VLProcessor {
public:
  Qwen3VLProcessor(const Qwen3VLProcessorConfiguration& config, std::shared_ptr<const Tokenizer> tokenizer);
  Qwen3VLProcessorConfiguration qwen3Config;

  /// As the Qwen2-VL processor, but a text-only prompt keeps its batch axis too: [1, L].
  LMInput prepare(const UserInput& input) const override;
  using Qwen2VLProcessor::preprocess;
  /// An empty list: VLMError::imageProcessingFailure("No image provided").
  std::pair<tensor::Array, THW> preprocess(const std::vector<MediaImage>& images,
                                           const std::optional<UserInputProcessing>& processing) const;

protected:
  const MessageGenerator& messageGenerator() const override;
  std::pair<std::int64_t, std::int64_t> videoPixelBounds(const std::optional<UserInputProcessing>& processing) const override;
  /// As the published processor writes a video: every temporal group of frames framed by its own
  /// vision start and end and preceded by its time, "<1.5 seconds>".
  std::vector<TokenId> expandVideoPlaceholders(const std::vector<TokenId>& ids, const std::vector<THW>& grids,
                                               const std::vector<std::vector<double>>& frameSeconds) const override;
};

} // namespace pellucor
