/*
 * Finds the loader for a model directory by the model type in its configuration and runs it. The
 * type registry yields a loader function, not a model, so constructing the model waits until _load
 * calls that function with the resolved directories and the tokenizer loader. The registries and
 * the factory are process-wide objects made on first use.
 */
#include "PellucorVLM/Embeddings/MultimodalEmbeddingFactory.h"

#include "PellucorVLM/Embeddings/EmbeddingGemma2Embedding.h"

#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/ModelLoadSteps.h"

namespace pellucor {

namespace {

std::shared_ptr<MultimodalEmbedding> embeddingGemma2(const ResolvedModelConfiguration& configuration,
                                                     const TokenizerLoader& tokenizerLoader) {
  return std::make_shared<EmbeddingGemma2Embedding>(configuration, tokenizerLoader, ComponentLoading::onFirstUse);
}

} // namespace

// Both creators ignore the configuration bytes and hand back the same function, so the two type
// names differ in nothing here. A new model type needs its own entry in this map.
ModelTypeRegistry<EmbeddingLoader>& MultimodalEmbeddingTypeRegistry::shared() {
  static ModelTypeRegistry<EmbeddingLoader> registry(std::map<std::string, ModelTypeRegistry<EmbeddingLoader>::Creator>{
      {"embedding_gemma2", [](const ConfigurationBytes&) -> EmbeddingLoader { return embeddingGemma2; }},
      {"embedding_gemma2_text", [](const ConfigurationBytes&) -> EmbeddingLoader { return embeddingGemma2; }},
  });
  return registry;
}

const ModelConfiguration& MultimodalEmbeddingRegistry::embeddinggemma2() {
  static const ModelConfiguration configuration = ModelConfiguration("mlx-community/embeddinggemma-2-bf16", "main");
  return configuration;
}

MultimodalEmbeddingRegistry& MultimodalEmbeddingRegistry::shared() {
  static MultimodalEmbeddingRegistry registry({embeddinggemma2()});
  return registry;
}

// The factory keeps references to the two registries. They are function-local statics completed
// before the factory is, so they are also destroyed after it.
MultimodalEmbeddingFactory& MultimodalEmbeddingFactory::shared() {
  static MultimodalEmbeddingFactory factory(MultimodalEmbeddingTypeRegistry::shared(), MultimodalEmbeddingRegistry::shared());
  return factory;
}

std::shared_ptr<MultimodalEmbedding> MultimodalEmbeddingFactory::_load(const ResolvedModelConfiguration& configuration,
                                                                       const TokenizerLoader& tokenizerLoader) {
  const std::string& name = configuration.name;
  const std::string bytes = readModelConfiguration(configuration.modelDirectory, name);
  // BaseConfiguration::decode gets a view into `bytes`, so that string has to stay alive and
  // unchanged during the call; the loader lookup below reads it again.
  const BaseConfiguration base = decodingModelConfiguration(name, [&] { return BaseConfiguration::decode(std::string_view(bytes)); });
  const EmbeddingLoader loader = decodingModelConfiguration(name, [&] { return typeRegistry_.createModel(bytes, base.modelType); });
  return loader(configuration, tokenizerLoader);
}

std::shared_ptr<MultimodalEmbedding> MultimodalEmbeddingFactory::load(const std::string& modelDirectory,
                                                                      const TokenizerLoader& tokenizerLoader) {
  return shared().ModelFactoryOf::load(modelDirectory, tokenizerLoader, LoadProgressHandlers{});
}

} // namespace pellucor
