#pragma once
// The public value types of the embedding models: what a caller hands over (an EmbeddingInput of
// ordered text, image, video and audio parts, with an optional title), what the vectors should
// be good for (EmbeddingTask), which kinds of content a model takes (EmbeddingModality), the
// interface every embedding model offers (MultimodalEmbedding), and the error of the embedding
// model and its media processors.
#include "PellucorCommon/UserInput/UserInput.h"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace pellucor {

/// The task selects the instruction prefix put in front of the text; `none` adds nothing.
enum class EmbeddingTask {
  searchQuery,
  document,
  clustering,
  classification,
  questionAnswering,
  factChecking,
  codeRetrieval,
  sentenceSimilarity,
  none,
};

enum class EmbeddingModality { text, image, video, audio };

struct EmbeddingInput {
  /// One run of content: text, or one image, video or audio clip.
  struct Part {
    std::variant<std::string, UserInputImage, UserInputVideo, UserInputAudio> value;

    static Part text(std::string text) { return {std::move(text)}; }
    static Part image(UserInputImage image) { return {std::move(image)}; }
    static Part video(UserInputVideo video) { return {std::move(video)}; }
    static Part audio(UserInputAudio audio) { return {std::move(audio)}; }

    EmbeddingModality modality() const { return EmbeddingModality(value.index()); }
    /// The text of a text part, else null.
    const std::string* textValue() const { return std::get_if<std::string>(&value); }
  };

  std::vector<Part> parts;
  /// Used only with the `document` task.
  std::optional<std::string> title;

  EmbeddingInput() = default;
  explicit EmbeddingInput(std::vector<Part> parts_, std::optional<std::string> title_ = std::nullopt)
      : parts(std::move(parts_)), title(std::move(title_)) {}
  /// One text part followed by one image part per image, in order.
  static EmbeddingInput text(std::string text, std::optional<std::string> title = std::nullopt,
                             std::vector<UserInputImage> images = {});
};

/// The error of the embedding model object and of its media processors.
class EmbeddingGemma2EmbeddingError : public std::runtime_error {
public:
  enum class Kind {
    emptyInput,
    unsupportedMedia,
    invalidMedia,
    placeholderInText,
    contextExceeded,
    invalidEmbedding,
    invalidDimension,
  };
  explicit EmbeddingGemma2EmbeddingError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}
  static EmbeddingGemma2EmbeddingError emptyInput() { return EmbeddingGemma2EmbeddingError(Kind::emptyInput); }
  static EmbeddingGemma2EmbeddingError unsupportedMedia() { return EmbeddingGemma2EmbeddingError(Kind::unsupportedMedia); }
  static EmbeddingGemma2EmbeddingError invalidMedia() { return EmbeddingGemma2EmbeddingError(Kind::invalidMedia); }
  static EmbeddingGemma2EmbeddingError placeholderInText() { return EmbeddingGemma2EmbeddingError(Kind::placeholderInText); }
  static EmbeddingGemma2EmbeddingError contextExceeded() { return EmbeddingGemma2EmbeddingError(Kind::contextExceeded); }
  static EmbeddingGemma2EmbeddingError invalidEmbedding() { return EmbeddingGemma2EmbeddingError(Kind::invalidEmbedding); }
  static EmbeddingGemma2EmbeddingError invalidDimension() { return EmbeddingGemma2EmbeddingError(Kind::invalidDimension); }

  Kind kind() const { return kind_; }
  bool operator==(const EmbeddingGemma2EmbeddingError& other) const { return kind_ == other.kind_; }
  static std::string description(Kind kind);

private:
  Kind kind_;
};

/// What every embedding model offers. Calls on one model run one at a time.
class MultimodalEmbedding {
public:
  virtual ~MultimodalEmbedding() = default;
  /// The kinds of content the model accepts; a text-only model answers {text}.
  virtual std::set<EmbeddingModality> supportedModalities() const = 0;
  /// One vector per input, in input order. A requested stop ends the call with CancellationError.
  virtual std::vector<std::vector<float>> embed(const std::vector<EmbeddingInput>& inputs, EmbeddingTask task,
                                                std::stop_token stop = {}) = 0;
};

} // namespace pellucor
