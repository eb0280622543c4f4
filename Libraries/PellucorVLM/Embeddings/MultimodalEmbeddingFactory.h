#pragma once
// Loading of embedding models the way the text and vision-language models load: a type registry
// maps config.json's "model_type" to a loader, a catalogue lists known hub checkpoints, and the
// factory ties both to the generic factory operations (load from a directory, load by hub id
// through a downloader, progress reporting). Models come back as MultimodalEmbedding.
#include "PellucorVLM/Embeddings/EmbeddingInput.h"

#include "PellucorCommon/Loading/GenericModelFactory.h"
#include "PellucorCommon/Loading/ModelConfiguration.h"
#include "PellucorCommon/Registries/AbstractModelRegistry.h"
#include "PellucorCommon/Registries/ModelTypeRegistry.h"

#include <functional>
#include <memory>
#include <string>

namespace pellucor {

/// Builds an embedding model from resolved local directories.
using EmbeddingLoader =
    std::function<std::shared_ptr<MultimodalEmbedding>(const ResolvedModelConfiguration&, const TokenizerLoader&)>;

namespace MultimodalEmbeddingTypeRegistry {
/// The process's table: "embedding_gemma2" and "embedding_gemma2_text" load EmbeddingGemma2Embedding.
ModelTypeRegistry<EmbeddingLoader>& shared();
} // namespace MultimodalEmbeddingTypeRegistry

/// The catalogue of known embedding checkpoints.
class MultimodalEmbeddingRegistry : public AbstractModelRegistry {
public:
  explicit MultimodalEmbeddingRegistry(const std::vector<ModelConfiguration>& modelConfigurations)
      : AbstractModelRegistry(modelConfigurations) {}
  /// "mlx-community/embeddinggemma-2-bf16" at "main".
  static const ModelConfiguration& embeddinggemma2();
  static MultimodalEmbeddingRegistry& shared();
};

class MultimodalEmbeddingFactory
    : public ModelFactoryOf<std::shared_ptr<MultimodalEmbedding>, std::shared_ptr<MultimodalEmbedding>> {
public:
  MultimodalEmbeddingFactory(ModelTypeRegistry<EmbeddingLoader>& typeRegistry, AbstractModelRegistry& modelRegistry)
      : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry) {}

  static MultimodalEmbeddingFactory& shared();

  ModelTypeRegistry<EmbeddingLoader>& typeRegistry() const { return typeRegistry_; }
  const AbstractModelRegistry& modelRegistry() const override { return modelRegistry_; }

  /// Reads config.json (ModelFactoryError::configurationFileError when it cannot be read),
  /// decodes its model type (configurationDecodingError), finds the loader
  /// (unsupportedModelType) and returns what the loader builds; its errors pass on.
  std::shared_ptr<MultimodalEmbedding> _load(const ResolvedModelConfiguration& configuration,
                                             const TokenizerLoader& tokenizerLoader) override;
  std::shared_ptr<MultimodalEmbedding> _wrap(std::shared_ptr<MultimodalEmbedding> context) override { return context; }

  /// The shared factory's load of a model lying complete in `modelDirectory`.
  static std::shared_ptr<MultimodalEmbedding> load(const std::string& modelDirectory, const TokenizerLoader& tokenizerLoader);
  using ModelFactoryOf::load;

private:
  ModelTypeRegistry<EmbeddingLoader>& typeRegistry_;
  AbstractModelRegistry& modelRegistry_;
};

} // namespace pellucor
