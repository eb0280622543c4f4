#pragma once
// Gemma 4 vision-language ("gemma4"): the Gemma 4 image tower and its projector in front of the
// text zoo's Gemma 4 decoder. Image (and video-frame) soft tokens replace their placeholder
// tokens in the scaled token embeddings; the tokens of one image attend to each other both ways
// when the checkpoint asks for it. A plain step can hand a drafter the keys and values of the
// last layer of each attention kind.
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorCommon/Models/Gemma4Encoders.h"
#include "PellucorLLM/Models/Gemma4Text.h"
#include "PellucorVLM/VLMModel.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace pellucor {

/// The errors of the Gemma 4 models' media handling; what() is the user-readable text.
class Gemma4Error : public std::runtime_error {
public:
  enum class Case { multimodalTokenCountMismatch, imagePlaceholderMismatch };
  static Gemma4Error multimodalTokenCountMismatch(const std::string& modality, int64_t produced, int64_t expected);
  static Gemma4Error imagePlaceholderMismatch(int64_t images, int64_t placeholders);
  Case errorCase() const { return case_; }

private:
  Gemma4Error(Case c, const std::string& what) : std::runtime_error(what), case_(c) {}
  Case case_;
};

/// The record of a Gemma 4 vision-language "config.json". Named apart from the text zoo's
/// wrapper record of the same checkpoints, which reads the text settings without a tower.
struct Gemma4VLConfiguration {
  Gemma4TextConfiguration textConfiguration;
  Gemma4VisionConfiguration visionConfiguration;
  std::string modelType = "gemma4";
  std::optional<BaseConfiguration::Quantization> quantization;
  int64_t imageTokenId = 258880;
  std::optional<int64_t> audioTokenId = 258881, videoTokenId = 258884;
  int64_t boiTokenId = 255999;
  std::optional<int64_t> eoiTokenId = 258882;
  int64_t visionSoftTokensPerImage = 280; // the vision record's default output length when absent
  int64_t visionSoftTokensPerVideoFrame = 70;
  bool tieWordEmbeddings = true; // ties the language model's head
  std::optional<int64_t> _vocabularySize, _hiddenSize, _padTokenId;

  int64_t vocabularySize() const { return _vocabularySize.value_or(textConfiguration.vocabSize); }
  int64_t hiddenSize() const { return _hiddenSize.value_or(textConfiguration.hiddenSize); }
  int64_t padTokenId() const { return _padTokenId.value_or(0); }

  /// "text_config" and "vision_config" are required (DecodingError); a mistyped key fails.
  static Gemma4VLConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The limits the model is built within (ModelFactoryError::invalidConfiguration).
  void validateModelConfiguration() const;
};

/// A model whose Gemma 4 text decoder an assistant drafter reads.
class Gemma4BackboneProviding {
public:
  virtual ~Gemma4BackboneProviding() = default;
  virtual std::shared_ptr<Gemma4TextModelInner> textBackbone() const = 0;
  virtual int64_t vocabularySize() const = 0;
};

namespace gemma4vl {

/// Logits of final hidden states: the output head or the tied embeddings, then the soft cap.
tensor::Array logits(const Gemma4TextModel& languageModel, const tensor::Array& hidden);

/// The text prompt preparation of both Gemma 4 models: all but the last token through the
/// decoder in chunks, the rest in one last pass; progress (n, n) once.
PrepareResult prepareTextOnly(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill,
                              const Gemma4TextModel& languageModel);

/// The media prompt preparation of both Gemma 4 models: the whole prompt, media included, enters
/// the caches in one pass so that every image's tokens see each other; progress (n, n) once. The
/// logits are those of the last position.
PrepareResult prepareEmbedded(const Gemma4TextModel& languageModel, const Gemma4BackboneInputs& in,
                              std::vector<KVCachePtr>& caches, const PrefillParameters& prefill);

/// One step of both Gemma 4 models, handing the drafter its state when the state asks for it.
LMOutput step(const Gemma4TextModel& languageModel, const LMInput::Text& input, std::vector<KVCachePtr>& caches,
              const std::optional<LMOutputState>& state);

/// The text decoder's checkpoint names: leading "model." removed, "language_model." given its
/// "model." scope, rotary tables and the key/value weights of shared layers dropped, published
/// experts split, the head dropped when tied (or taken from the embeddings when untied and
/// missing). Names outside the language model keep their (unscoped) names.
tensor::nn::ArrayMap sanitizeLanguageModel(const Gemma4TextModel& languageModel, tensor::nn::ArrayMap weights);

} // namespace gemma4vl

class Gemma4 : public VLMModel,
               public KVCacheDimensionProvider,
               public SuppressedTokensProviding,
               public ModelComponentsProviding,
               public Gemma4BackboneProviding {
public:
  explicit Gemma4(Gemma4VLConfiguration configuration);
  const char* kind() const override { return "Gemma4"; }

  int64_t vocabularySize() const override { return config.vocabularySize(); }
  std::vector<int64_t> kvHeads() const override { return languageModel->kvHeads(); }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  std::set<int64_t>& suppressedTokenIds() override { return suppressed; }
  std::shared_ptr<Gemma4TextModelInner> textBackbone() const override { return languageModel->model; }

  /// Scaled token embeddings with the image (and video) soft tokens written over their
  /// placeholders, and the per-layer token embeddings of the ids (placeholders read as id 0).
  /// Throws Gemma4Error when the tower's soft tokens and the placeholders differ in number. With
  /// `encoding`, the soft tokens are evaluated (and reported) through it before they are written.
  std::pair<tensor::Array, std::optional<tensor::Array>> getInputEmbeddings(
      const tensor::Array& inputIds, const std::optional<LMInput::ProcessedImage>& image,
      const std::optional<LMInput::ProcessedVideo>& video, const PrefillParameters* encoding = nullptr) const;
  /// Final hidden states of a whole input without caches (media merged).
  tensor::Array hiddenStates(const LMInput& input) const;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>& state,
                        const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override;

  /// The language model's names, audio tensors dropped, and the tower's clip bounds dropped
  /// unless the tower uses them.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::gemma4; }
  std::optional<ReasoningConfig> reasoningConfig() const override { return ReasoningConfig::gemma4(); }
  std::map<ModelComponent, std::vector<CheckpointComponent>> modelComponents() const override {
    return Gemma4Checkpoint::components();
  }
  std::vector<OnDemandComponentPtr> onDemandComponents() const override { return {}; }

  std::shared_ptr<Gemma4VisionModel> visionTower;
  std::shared_ptr<Gemma4TextModel> languageModel;
  std::shared_ptr<Gemma4MultimodalEmbedder> embedVision;
  Gemma4VLConfiguration config;
  std::set<int64_t> suppressed;
};

} // namespace pellucor
