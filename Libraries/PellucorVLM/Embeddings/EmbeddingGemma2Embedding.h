#pragma once
// The EmbeddingGemma 2 embedding model: the core model, its tokenizer and, made on first need,
// the image, video and audio processors. Each input becomes one unit-length vector for a task:
// the task's instruction prefix goes in front of the text, text runs are tokenized and media
// parts turned into soft-token features, the sequence is laid out between a beginning and an end
// token within 8192 tokens, the core pools and normalises, and the vector is cut to the requested
// width and normalised again. Inputs with media run one at a time; text-only inputs run in
// length-sorted, padded batches of at most 1024 tokens.
//
// Calls on one object run one at a time (an internal lock).
#include "PellucorVLM/Embeddings/EmbeddingGemma2AudioProcessor.h"
#include "PellucorVLM/Embeddings/EmbeddingGemma2ImageProcessor.h"
#include "PellucorVLM/Embeddings/EmbeddingGemma2Sequence.h"
#include "PellucorVLM/Embeddings/EmbeddingGemma2VideoProcessor.h"
#include "PellucorVLM/Embeddings/EmbeddingInput.h"

#include "PellucorCommon/Loading/ModelMemory.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorCommon/Loading/ResolvedModelConfiguration.h"
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2.h"
#include "PellucorCommon/Tokenizer.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellucor {

class EmbeddingGemma2Embedding : public MultimodalEmbedding, public ModelMemoryReporting {
public:
  using Error = EmbeddingGemma2EmbeddingError;

  /// Text-only inputs are batched up to this many padded tokens per forward pass.
  static constexpr int64_t batchTokenBudget = 1024;

  /// Loads the checkpoint of a resolved configuration: config.json (JSON5 accepted), the core,
  /// its weights (quantized as config.json says, without the excluded components) and the
  /// tokenizer. Errors of reading, decoding, weight loading and the tokenizer pass on.
  EmbeddingGemma2Embedding(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader,
                           ComponentLoading componentLoading = ComponentLoading::onFirstUse, std::stop_token stop = {});
  /// From a model directory; media towers left out unless asked for.
  EmbeddingGemma2Embedding(const std::string& modelDirectory, const TokenizerLoader& tokenizerLoader, bool loadVision,
                           bool loadAudio, std::set<ModelComponent> excludedComponents = {},
                           ComponentLoading componentLoading = ComponentLoading::onFirstUse, std::stop_token stop = {});
  /// Over a core with loaded weights (media processors read their settings from `modelDirectory`).
  EmbeddingGemma2Embedding(std::shared_ptr<EmbeddingGemma2> model, std::shared_ptr<const Tokenizer> tokenizer,
                           std::string modelDirectory);

  std::set<EmbeddingModality> supportedModalities() const override { return supportedModalities_; }

  /// One vector per input, `dimensions` wide (absent: the checkpoint's width; else 128, 256, 512
  /// not above it, or the full width).
  std::vector<std::vector<float>> embed(const std::vector<EmbeddingInput>& inputs, EmbeddingTask task,
                                        std::optional<int64_t> dimensions, std::stop_token stop = {});
  std::vector<float> embed(const EmbeddingInput& input, EmbeddingTask task, std::optional<int64_t> dimensions,
                           std::stop_token stop = {});
  std::vector<std::vector<float>> embed(const std::vector<EmbeddingInput>& inputs, EmbeddingTask task,
                                        std::stop_token stop = {}) override;

  /// The memory of the core model.
  ModelMemory memory() override;

  const EmbeddingGemma2& model() const { return *model_; }
  const std::string& modelDirectory() const { return modelDirectory_; }

  // ---- Steps (the request's own steps; `sequence` takes no lock and fills the processor caches,
  // so a caller that shares the object serialises its calls itself) --------------------------
  /// The text with the task's instruction prefix (unchanged when it starts with "task:" or
  /// "title:").
  static std::string prompt(const std::string& text, const std::optional<std::string>& title, EmbeddingTask task);
  /// The parts with the prefix put on the leading text part (or on a new empty one in front).
  static std::vector<EmbeddingInput::Part> prompted(const EmbeddingInput& input, EmbeddingTask task);
  /// The vector width a request gets; invalidDimension for widths the model does not offer.
  int64_t outputDimension(std::optional<int64_t> dimensions) const;
  /// The core's rows [B, width] cut to `dimension` and scaled to unit length; invalidEmbedding
  /// for a row holding a non-finite value or only zeros.
  static std::vector<std::vector<float>> unitRows(const tensor::Array& output, int64_t dimension);

  struct Sequence {
    std::vector<int64_t> tokens;
    std::optional<tensor::Array> softTokens;
  };
  /// The token ids of one input and the soft-token rows of its media, in order.
  Sequence sequence(const EmbeddingInput& input, EmbeddingTask task, std::stop_token stop = {});

private:
  struct Encoded {
    EmbeddingGemma2Sequence::Segment segment;
    std::optional<tensor::Array> features;
  };
  Encoded encode(const EmbeddingInput::Part& part, std::stop_token stop);
  std::vector<std::vector<float>> embedLocked(const std::vector<EmbeddingInput>& inputs, EmbeddingTask task,
                                              std::optional<int64_t> dimensions, std::stop_token stop);
  void computeModalities();

  std::mutex lock_;
  std::set<EmbeddingModality> supportedModalities_;
  std::shared_ptr<EmbeddingGemma2> model_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::string modelDirectory_;
  std::optional<EmbeddingGemma2ImageProcessor> imageProcessor_;
  std::optional<EmbeddingGemma2VideoProcessor> videoProcessor_;
  std::optional<EmbeddingGemma2AudioProcessor> audioProcessor_;
};

} // namespace pellucor
