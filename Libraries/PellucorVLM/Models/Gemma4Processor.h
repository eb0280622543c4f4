#pragma once
// The input processor of Gemma 4 ("Gemma4Processor"): renders the chat through the Gemma 4
// message generator and the tokenizer's template, sizes every image (aspect kept) to whole
// soft-token cells within the soft-token budget, samples and sizes video frames the same way under
// the per-frame budget, and expands each image or video placeholder into its begin, soft and end
// tokens (a video's frames each after their time). Audio is ignored.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

/// System messages as plain text; other roles as typed parts: images, then videos, then text.
class Gemma4MessageGenerator : public MessageGenerator {
public:
  using MessageGenerator::generate;
  nlohmann::json generate(const Chat::Message& message) const override;
};

struct Gemma4ProcessorConfiguration {
  std::string processorClass;
  bool doNormalize = false;
  // The published processors' defaults: normalising without lists leaves the values as they are.
  std::vector<double> imageMean{0.0, 0.0, 0.0}, imageStd{1.0, 1.0, 1.0};
  int64_t imageSeqLength = 280, maxSoftTokens = 280, patchSize = 16, poolingKernelSize = 3;
  int64_t imageTokenId = 258880, boiTokenId = 255999;
  std::optional<int64_t> eoiTokenId = 258882, videoTokenId = 258884;
  int64_t videoSoftTokensPerFrame = 70, videoMaxFrames = 32;

  /// The top-level key wins over the "image_processor" object's, then the defaults apply.
  /// "processor_class" is required. DecodingError also for sizes the processor cannot work with
  /// (patch or pooling size outside 1…1024, a budget outside 0…65536, fewer than three means or
  /// deviations when normalising, a zero deviation, a frame count outside 1…1024).
  static Gemma4ProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;

  /// The size (width, height) of an image of `size` kept in aspect and made of whole cells of
  /// patchSize·poolingKernelSize pixels, at most `maxSoftTokens` of them.
  static MediaSize aspectPreservingTargetSize(MediaSize size, int64_t maxSoftTokens, int64_t patchSize,
                                              int64_t poolingKernelSize);
  MediaSize aspectPreservingTargetSize(MediaSize size, std::optional<int64_t> budget = std::nullopt) const {
    return aspectPreservingTargetSize(size, budget.value_or(maxSoftTokens), patchSize, poolingKernelSize);
  }
  /// (height / patch) · (width / patch) / pooling², integer divisions.
  int64_t softTokenCount(int64_t height, int64_t width) const;
};

class Gemma4Processor : public UserInputProcessor {
public:
  Gemma4Processor(Gemma4ProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer)
      : config(std::move(config)), tokenizer(std::move(tokenizer)) {}

  /// Throws Gemma4Error::imagePlaceholderMismatch when the prompt holds more image
  /// placeholders than the input has images.
  LMInput prepare(const UserInput& input) const override;
  /// One image as pixels [1, 3, H, W] at its target size, and (1, H, W).
  std::pair<tensor::Array, THW> preprocess(const MediaImage& image, const std::optional<UserInputProcessing>& processing) const;
  /// One video as the prompt shows it: the time of each sampled frame and its soft tokens.
  struct VideoLayout {
    std::vector<double> seconds;
    int64_t softTokens = 0;
  };
  struct Videos {
    tensor::Array pixels;       // [F, 3, Hmax, Wmax], each video's frames padded at the bottom and right
    std::vector<THW> frames;    // (1, h, w) of every frame, unpadded
    std::vector<VideoLayout> layouts;
  };
  /// Every video as the published video processor samples and sizes it: n frames at the frame
  /// indices i · total ÷ n (every frame of a shorter video), n being `videoMaxFrames`, the count a
  /// request asks for, or for a requested rate total ÷ the clip's rate × that rate; a clip that
  /// tells no rate is taken at 24 frames a second. Each frame is resized with its aspect kept to at
  /// most `videoSoftTokensPerFrame` soft tokens (the first frame decides the video's size).
  Videos processVideos(const std::vector<UserInputVideo>& videos, const std::optional<UserInputProcessing>& processing) const;
  /// Expands the placeholders of `ids`: images by their own soft-token counts, then each video by
  /// one "mm:ss " time, begin, soft and end run per frame, frames apart by a space (extra video
  /// placeholders dropped).
  std::vector<TokenId> expandPlaceholders(const std::vector<TokenId>& ids, const std::vector<int64_t>& imageSoftTokens,
                                          const std::vector<VideoLayout>& videos) const;

  Gemma4ProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
};

} // namespace pellucor
