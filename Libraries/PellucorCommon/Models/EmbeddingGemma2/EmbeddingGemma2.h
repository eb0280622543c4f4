#pragma once
// The EmbeddingGemma 2 core model: the bidirectional text encoder with mean pooling, the
// projection to the embedding width and unit-length normalisation. Media features (image, video
// frame and audio soft tokens) enter the text sequence at the positions of their placeholder ids.
// The Gemma 4 vision and audio towers, each followed by its projection, are built when the
// configuration has their sections; the loader may detach them and load them on first use.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/Loading/ModelComponent.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorCommon/Models/Gemma4AudioEncoder.h"
#include "PellucorCommon/Models/Gemma4Encoders.h"
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Configuration.h"
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2TextModel.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace pellucor {

/// A media encoder followed by its projection into the text width; its keys are the model's own
/// ("vision_tower"/"embed_vision" or "audio_tower"/"embed_audio").
template <typename Tower> class EmbeddingGemma2MediaStack : public tensor::nn::Module {
public:
  EmbeddingGemma2MediaStack(const char* towerKey, const char* projectionKey, std::shared_ptr<Tower> tower,
                            std::shared_ptr<Gemma4MultimodalEmbedder> projection)
      : tower(std::move(tower)), projection(std::move(projection)) {
    registerModule(towerKey, this->tower);
    registerModule(projectionKey, this->projection);
  }
  const char* kind() const override { return "EmbeddingGemma2MediaStack"; }
  tensor::Array operator()(const tensor::Array& x) const { return (*projection)((*tower)(x)); }
  std::shared_ptr<Tower> tower;
  std::shared_ptr<Gemma4MultimodalEmbedder> projection;
};

/// The multimodal embedding model: the text model and, when configured, the Gemma 4 image and
/// audio encoders whose projected features replace the placeholder tokens' embeddings.
class EmbeddingGemma2 : public LanguageModel, public ModelComponentsProviding {
public:
  /// Refuses soft-token ids outside the 32-bit range with ModelFactoryError::invalidConfiguration.
  explicit EmbeddingGemma2(EmbeddingGemma2Configuration config);
  const char* kind() const override { return "EmbeddingGemma2"; }

  const EmbeddingGemma2Configuration& config() const { return config_; }

  // ---- Media ---------------------------------------------------------------------------------
  using VisionStack = EmbeddingGemma2MediaStack<Gemma4VisionModel>;
  using AudioStack = EmbeddingGemma2MediaStack<Gemma4AudioModel>;

  /// "vision" / "audio" when the encoder is built in, or can still be loaded on first use.
  virtual std::set<ModelComponent> supportedComponents() const;
  /// Loads the pending on-demand components among `components`; others are skipped.
  virtual void loadMediaComponents(const std::set<ModelComponent>& components);
  /// Pixels of a batch of images → soft-token features [images, tokens, hidden]; absent without
  /// a vision section. A component left out at load time throws OnDemandComponentError.
  virtual std::optional<tensor::Array> imageFeatures(const tensor::Array& pixels);
  /// Audio features [frames, bins] (or batched) → [clips, tokens, hidden]; absent without an
  /// audio section.
  virtual std::optional<tensor::Array> audioFeatures(const tensor::Array& features);

  std::map<ModelComponent, std::vector<CheckpointComponent>> modelComponents() const override {
    return Gemma4Checkpoint::components();
  }
  std::vector<OnDemandComponentPtr> onDemandComponents() const override;

  // ---- Embedding -----------------------------------------------------------------------------
  /// Token ids [B, L] (L ≥ 1), an optional padding mask of the same shape (nonzero = real token)
  /// and optional soft-token rows [..., hidden] → float32 rows [B, embeddingDim] of unit length
  /// (zero rows stay zero). Soft-token rows replace, in order, the scaled embeddings of the
  /// positions holding a soft-token id. Shapes that break these rules stop the process.
  tensor::Array embed(const tensor::Array& inputIds, const std::optional<tensor::Array>& attentionMask,
                      const std::optional<tensor::Array>& softTokens) const;
  /// The mean of hidden states [B, L, H] over the positions the mask marks (all without one).
  static tensor::Array meanPooling(const tensor::Array& hiddenStates, const std::optional<tensor::Array>& attentionMask);

  // ---- Checkpoint ----------------------------------------------------------------------------
  /// Drops a leading "model.", puts the text model's keys under "language_model", keeps only the
  /// modules the model has, turns channel-first kernels channel-last where that gives the
  /// expected shape, and widens float16 tensors to float32.
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// An embedder encodes whole inputs: no prompt step and no caches of its own.
  PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>& /*caches*/,
                        const PrefillParameters& /*prefill*/) override {
    return wholePromptLeft(input);
  }
  using LanguageModel::prepare;
  std::vector<std::shared_ptr<KVCache>> newCache(const GenerateParameters& /*parameters*/) const override { return {}; }

  std::shared_ptr<EmbeddingGemma2TextModel> languageModel;
  std::shared_ptr<Gemma4VisionModel> visionTower;
  std::shared_ptr<Gemma4MultimodalEmbedder> embedVision;
  std::shared_ptr<Gemma4AudioModel> audioTower;
  std::shared_ptr<Gemma4MultimodalEmbedder> embedAudio;
  std::shared_ptr<OnDemandComponent<VisionStack>> onDemandVision;
  std::shared_ptr<OnDemandComponent<AudioStack>> onDemandAudio;

protected:
  /// Top-level module keys a checkpoint may fill.
  virtual std::set<std::string> allowedModules() const;

private:
  EmbeddingGemma2Configuration config_;
  std::vector<int32_t> softTokenIDs_;
  std::map<std::string, tensor::Shape> checkpointShapes_;
};

} // namespace pellucor
