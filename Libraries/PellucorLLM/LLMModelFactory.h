#pragma once
// The text-model factory: a model directory becomes a loaded model context. config.json picks
// the model class through the model-type table, generation_config.json adjusts the end tokens,
// stop strings and suppressed tokens, the chat conventions are settled, and the weights and the
// tokenizer load side by side. The same factory converts float checkpoints into quantized copies.
#include "PellucorCommon/Adapters/LoRAModel.h"
#include "PellucorCommon/Chat/ChatConventionsRegistry.h"
#include "PellucorCommon/Loading/Downloader.h"
#include "PellucorCommon/Loading/GenericModelFactory.h"
#include "PellucorCommon/Loading/ModelConversion.h"
#include "PellucorCommon/Loading/ModelConverter.h"
#include "PellucorCommon/Loading/ResolvedModelConfiguration.h"
#include "PellucorCommon/Registries/AbstractModelRegistry.h"
#include "PellucorLLM/LLMTypeRegistry.h"

#include <memory>
#include <optional>
#include <string>

namespace pellucor {

class LLMModelFactory : public GenericModelFactory {
public:
  LLMModelFactory(LanguageModelTypeRegistry& typeRegistry, AbstractModelRegistry& modelRegistry,
                  ChatConventionsRegistry& conventionsRegistry)
      : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry), conventionsRegistry_(conventionsRegistry) {}

  /// The factory of the process, over the shared model-type table, the known text models and
  /// the shared chat conventions. Its first use also registers TrampolineModelFactory.
  static LLMModelFactory& shared();
  static std::shared_ptr<LLMModelFactory> sharedPointer();

  LanguageModelTypeRegistry& typeRegistry() const { return typeRegistry_; }
  const AbstractModelRegistry& modelRegistry() const override { return modelRegistry_; }
  ChatConventionsRegistry& conventionsRegistry() const { return conventionsRegistry_; }

  /// Loads the model of a resolved configuration. Throws ModelFactoryError for an unreadable or
  /// undecodable config.json, an unknown model type or a configuration the model refuses; the
  /// errors of weight loading, of the tokenizer and of the model's tokenizer check pass unchanged.
  ModelContext load(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader) const;
  ModelContext _load(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader) override {
    return load(configuration, tokenizerLoader);
  }
  using GenericModelFactory::load;

  /// The adapter targets of the model that config.json's bytes describe, without weights
  /// (nothing when that model takes no adapters); decoding errors and an unknown type propagate.
  std::optional<LoRAModelMetadata> loraMetadata(const std::string& configuration) const;

  // ---- Conversion into a quantized copy -------------------------------------------------------

  /// Resolves (downloading a hub model), then converts. Every download progress goes to
  /// `downloadProgressHandler` and, as a `downloading` stage, to `progressHandler`.
  ModelConversionResult convert(Downloader& downloader, const ModelConfiguration& configuration, const std::string& to,
                                const ModelConversionOptions& options, bool useLatest,
                                const ProgressHandler& downloadProgressHandler,
                                const ModelConversionProgressHandler& progressHandler) const;
  /// Converts a model lying on disk. Throws ModelFactoryError for config.json problems,
  /// ModelConversionError::sourceAlreadyQuantized before anything is built, and the errors of the
  /// conversion core unchanged.
  ModelConversionResult convert(const ResolvedModelConfiguration& configuration, const std::string& to,
                                const ModelConversionOptions& options,
                                const ModelConversionProgressHandler& progressHandler = {}) const;
  /// The shorthand: bits and group size (absent: the core's defaults), 5 GiB shards, never
  /// overwriting; the caller sees download progress only.
  ModelConversionResult convert(Downloader& downloader, const ModelConfiguration& configuration, const std::string& to,
                                std::optional<int64_t> bits, std::optional<int64_t> groupSize,
                                tensor::QuantizationMode mode, bool useLatest,
                                const ProgressHandler& progressHandler = {}) const;
  /// From local directories; the tokenizer files come from the model directory when no
  /// tokenizer directory is given.
  ModelConversionResult convert(const std::string& modelDirectory, const std::optional<std::string>& tokenizerDirectory,
                                const std::string& to, const ModelConversionOptions& options,
                                const ModelConversionProgressHandler& progressHandler = {}) const;

private:
  /// config.json of `directory` read whole; ModelFactoryError::configurationFileError on failure.
  static std::string readConfiguration(const std::string& directory, const std::string& name);
  /// The model of config.json's bytes; decoding failures become configurationDecodingError.
  std::shared_ptr<LanguageModel> createModel(const std::string& bytes, const std::string& name,
                                             std::string* modelType = nullptr) const;

  LanguageModelTypeRegistry& typeRegistry_;
  AbstractModelRegistry& modelRegistry_;
  ChatConventionsRegistry& conventionsRegistry_;
};

/// How the factory registry finds the text factory without linking against this library: the
/// name "PellucorLLM.TrampolineModelFactory" in the trampoline table.
class TrampolineModelFactory {
public:
  /// The shared text factory; never null.
  static std::shared_ptr<GenericModelFactory> modelFactory();
  /// Enters the trampoline in the table (again harmlessly). The library does it when the program
  /// starts.
  static void registerTrampoline();
};

} // namespace pellucor
