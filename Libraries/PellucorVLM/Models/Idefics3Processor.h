#pragma once
// The plain input processor of the Idefics3 model ("Idefics3Processor"): the last message's text
// as a plain prompt, one image stretched to 384 × 384, channels-last. The helpers below are
// shared with the SmolVLM processor.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

namespace idefics3processing {
/// The first three entries of a "image_mean" / "image_std" list (DecodingError when fewer, or
/// when a deviation is zero or not finite).
std::vector<double> readNormalization(const nlohmann::json& json, const char* key);
/// "longest_edge" of the object under `key`.
std::int64_t readLongestEdge(const nlohmann::json& json, const char* key);
/// A sequence length within 1 … 65536 ("image sequence length must be positive" below 1).
std::optional<std::int64_t> checkedSequenceLength(std::optional<std::int64_t> n);
/// The chat template's ids of the messages with the request's tools and extra context.
std::vector<TokenId> chatTemplateIds(const Tokenizer& tokenizer, const std::vector<nlohmann::json>& messages,
                                     const UserInput& input);
/// Ids as [1, L] int32 with a mask of ones.
LMInput::Text maskedText(const std::vector<TokenId>& ids);
} // namespace idefics3processing

struct Idefics3ProcessorConfiguration {
  std::vector<double> imageMean, imageStd;
  std::int64_t longestEdge = 0; // "size" → "longest_edge"
  std::optional<std::int64_t> imageSequenceLength;

  std::array<double, 3> imageMeanTuple() const { return {imageMean.at(0), imageMean.at(1), imageMean.at(2)}; }
  std::array<double, 3> imageStdTuple() const { return {imageStd.at(0), imageStd.at(1), imageStd.at(2)}; }

  /// Throws DecodingError for missing or mistyped keys, fewer than three mean or deviation
  /// entries, a zero deviation, or a sequence length outside 1 … 65536.
  static Idefics3ProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class Idefics3Processor : public UserInputProcessor {
public:
  Idefics3Processor(Idefics3ProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer)
      : config(std::move(config)), tokenizer(std::move(tokenizer)) {}

  /// No image: the encoded prompt. One image: the encoded prompt with a run of image tokens in
  /// the middle ("image_seq_len" of them, 169 when the configuration gives none) and the image
  /// as [1, 384, 384, 3]. More images: VLMError::singleImageAllowed.
  LMInput prepare(const UserInput& input) const override;
  /// The image tone-mapped, fitted to the request's resize box, stretched to 384 × 384 and
  /// normalised: [1, 384, 384, 3].
  tensor::Array preprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing) const;

  Idefics3ProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
  static constexpr std::int64_t fixedImageSize = 384;
  static constexpr TokenId imageTokenId = 49153;
  /// The published processor's image run when the configuration names none.
  static constexpr std::int64_t publishedImageSequenceLength = 169;
};

} // namespace pellucor
