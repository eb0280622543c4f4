#pragma once
// The EmbeddingGemma 2 core model: the bidirectional text encoder with mean pooling, the
// projection to the embedding width and unit-length normalisation. Media features (image, video
// frame and audio soft tokens) enter the text sequence at the positions of their placeholder ids.
//
// The Gemma 4 vision and audio towers are not part of this build of the core: the media hooks
// report no components and no features, so checkpoints embed text only and their tower tensors
// are left unread. The hooks are virtual so that a core with towers can supply them.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/Loading/ModelComponent.h"
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Configuration.h"
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2TextModel.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace pellucor {

class EmbeddingGemma2 : public LanguageModel {
public:
  /// Refuses soft-token ids outside the 32-bit range with ModelFactoryError::invalidConfiguration.
  explicit EmbeddingGemma2(EmbeddingGemma2Configuration config);
  const char* kind() const override { return "EmbeddingGemma2"; }

  const EmbeddingGemma2Configuration& config() const { return config_; }

  // ---- Media hooks ---------------------------------------------------------------------------
  /// The media components that are present or can still be loaded.
  virtual std::set<ModelComponent> supportedComponents() const { return {}; }
  /// Loads those of `components` that wait for their first use.
  virtual void loadMediaComponents(const std::set<ModelComponent>& /*components*/) {}
  /// Pixels of a batch of images → soft-token features [images, tokens, hidden]; absent without
  /// a vision tower.
  virtual std::optional<tensor::Array> imageFeatures(const tensor::Array& /*pixels*/) { return std::nullopt; }
  /// Audio features [frames, bins] (or batched) → [1, tokens, hidden]; absent without an audio tower.
  virtual std::optional<tensor::Array> audioFeatures(const tensor::Array& /*features*/) { return std::nullopt; }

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

  std::shared_ptr<EmbeddingGemma2TextModel> languageModel;

protected:
  /// Top-level module keys a checkpoint may fill.
  virtual std::set<std::string> allowedModules() const { return {"language_model"}; }

private:
  EmbeddingGemma2Configuration config_;
  std::vector<int32_t> softTokenIDs_;
  std::map<std::string, tensor::Shape> checkpointShapes_;
};

} // namespace pellucor
