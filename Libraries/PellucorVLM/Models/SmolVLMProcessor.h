#pragma once
// The SmolVLM input processor ("SmolVLMProcessor") of the Idefics3 model: the chat template, one
// image cut into square tiles plus a global view, or one video sampled into time-stamped frames,
// with structured runs of "<image>" tokens. Pixels are channels-last.
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorVLM/MediaProcessing.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

/// Chat messages whose content is one {"type": "image"} per image, one {"type": "video"} per
/// video, then the text; no reasoning, no tool metadata.
class SmolVLM2MessageGenerator : public MessageGenerator {
public:
  using MessageGenerator::generate;
  /// A text prompt is one user message with the request's image and video counts.
  std::vector<nlohmann::json> generate(const UserInput& input) const override;
  nlohmann::json generate(const Chat::Message& message) const override;
  static nlohmann::json content(const std::string& text, std::size_t imageCount, std::size_t videoCount);
};

struct SmolVLMProcessorConfiguration {
  std::vector<double> imageMean, imageStd;
  std::int64_t sizeLongestEdge = 0;    // "size" → "longest_edge": the cap before tiling
  std::int64_t maxImageLongestEdge = 0; // "max_image_size" → "longest_edge": the tile side S
  std::int64_t videoFps = 0, videoMaxFrames = 0;
  std::optional<std::int64_t> imageSequenceLengthValue;

  std::int64_t imageSequenceLength() const { return imageSequenceLengthValue.value_or(64); }
  std::array<double, 3> imageMeanTuple() const { return {imageMean.at(0), imageMean.at(1), imageMean.at(2)}; }
  std::array<double, 3> imageStdTuple() const { return {imageStd.at(0), imageStd.at(1), imageStd.at(2)}; }

  /// Throws DecodingError for missing or mistyped keys, a sequence length of 0 or less ("image
  /// sequence length must be positive"), and values no processor can work with.
  static SmolVLMProcessorConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class SmolVLMProcessor : public UserInputProcessor {
public:
  SmolVLMProcessor(SmolVLMProcessorConfiguration config, std::shared_ptr<const Tokenizer> tokenizer)
      : config(std::move(config)), tokenizer(std::move(tokenizer)) {}

  LMInput prepare(const UserInput& input) const override;

  /// The size of the image to tile: scaled so that its longer side is `longestEdge`, then, with
  /// a multiple, each side rounded up to it. The published processor resizes the picture to each
  /// of the two sizes in turn: `longestEdgeSize`, then `tileMultipleSize` of that.
  static MediaSize aspectRatioSize(MediaSize size, double longestEdge, std::optional<double> multiple);
  /// The longer side at `longestEdge` and the shorter one in proportion, truncated and made even,
  /// the whole within 4096 pixels.
  static MediaSize longestEdgeSize(MediaSize size, double longestEdge);
  /// The longer side rounded up to a multiple, the shorter one in proportion and rounded up too.
  static MediaSize tileMultipleSize(MediaSize size, double multiple);
  struct Tiles {
    std::vector<tensor::Array> views; // normalised [1, 3, S, S] tiles, top row first
    std::int64_t rows = 0, cols = 0;
    MediaImage picture;               // the picture at its tiling size, before normalising
  };
  /// The tone-mapped image resized as bytes to its tiling size, normalised and cut into S × S tiles.
  Tiles tiles(const MediaImage& image) const;
  /// "H:MM:SS" of the time rounded up to whole seconds.
  static std::string formatTimestamp(const MediaTime& time);
  /// The tile and global-view token runs of one image; the global view's run alone for one tile.
  std::string imagePromptString(std::int64_t rows, std::int64_t cols) const;
  /// What the model sees of a tone-mapped picture: its tiles, then the global view (alone when the
  /// picture fits one tile), each [1, 3, S, S].
  Tiles views(const MediaImage& toneMapped) const;
  /// A tone-mapped video frame as the published video processor (torchvision's) brings it: resized
  /// as bytes so that its longer side is the cap, then to S × S; normalised.
  MediaImage videoFrame(const MediaImage& toneMapped) const;
  /// The normalised view of the image resized as bytes to exactly S × S, [1, 3, S, S]; the
  /// published processor takes it from the picture at its tiling size.
  tensor::Array globalView(const MediaImage& toneMapped) const;

  SmolVLMProcessorConfiguration config;
  std::shared_ptr<const Tokenizer> tokenizer;
  static constexpr const char* imageToken = "<image>";
  static constexpr const char* fakeImageToken = "<fake_token_around_image>";
  static constexpr const char* globalImageToken = "<global-img>";
  static constexpr const char* defaultVideoSystemMessage =
      "You are a helpful assistant that can understand videos. Describe what type of video this is and what's "
      "happening in it.";

private:
  LMInput prepareVideo(const UserInput& input, std::vector<nlohmann::json> messages) const;
};

} // namespace pellucor
