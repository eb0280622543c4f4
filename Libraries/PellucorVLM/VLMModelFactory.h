#pragma once
// The vision-language factory: a model directory becomes a loaded model context. config.json
// picks the model class through the vision-language type table; generation_config.json adjusts
// the end tokens, stop strings and suppressed tokens; the chat conventions are settled; the
// tokenizer and the processor configuration load beside the weights; the processor class picks
// the input processor.
#include "PellucorCommon/Adapters/LoRAModel.h"
#include "PellucorCommon/Chat/ChatConventionsRegistry.h"
#include "PellucorCommon/Loading/GenericModelFactory.h"
#include "PellucorCommon/Registries/AbstractModelRegistry.h"
#include "PellucorCommon/Registries/ProcessorTypeRegistry.h"
#include "PellucorVLM/VLMModel.h"
#include "PellucorVLM/VLMProcessorLoading.h"
#include "PellucorVLM/VLMTypeRegistry.h"

#include <memory>
#include <optional>
#include <string>

namespace pellucor {

class VLMModelFactory : public GenericModelFactory {
public:
  VLMModelFactory(VLMModelTypeRegistry& typeRegistry, ProcessorTypeRegistry& processorRegistry,
                  AbstractModelRegistry& modelRegistry, ChatConventionsRegistry& conventionsRegistry,
                  VLMProcessorLoadingRegistry& processorLoadingRegistry)
      : typeRegistry_(typeRegistry), processorRegistry_(processorRegistry), modelRegistry_(modelRegistry),
        conventionsRegistry_(conventionsRegistry), processorLoadingRegistry_(processorLoadingRegistry) {}

  /// The factory of the process over the five shared registries. Its first use also registers
  /// TrampolineModelFactory.
  static VLMModelFactory& shared();
  static std::shared_ptr<VLMModelFactory> sharedPointer();

  VLMModelTypeRegistry& typeRegistry() const { return typeRegistry_; }
  ProcessorTypeRegistry& processorRegistry() const { return processorRegistry_; }
  const AbstractModelRegistry& modelRegistry() const override { return modelRegistry_; }
  ChatConventionsRegistry& conventionsRegistry() const { return conventionsRegistry_; }
  VLMProcessorLoadingRegistry& processorLoadingRegistry() const { return processorLoadingRegistry_; }

  /// Loads the model of a resolved configuration. Throws ModelFactoryError for an unreadable or
  /// undecodable config.json or processor configuration, an unknown model or processor type;
  /// a configuration the model refuses, weight, tokenizer and processor errors pass unchanged.
  ModelContext load(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader) const;
  ModelContext _load(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader) override {
    return load(configuration, tokenizerLoader);
  }
  using GenericModelFactory::load;

  /// The adapter targets of the model that config.json's bytes describe (nothing when it takes
  /// no adapters); decoding errors and an unknown type propagate.
  std::optional<LoRAModelMetadata> loraMetadata(const std::string& configuration) const;

private:
  VLMModelTypeRegistry& typeRegistry_;
  ProcessorTypeRegistry& processorRegistry_;
  AbstractModelRegistry& modelRegistry_;
  ChatConventionsRegistry& conventionsRegistry_;
  VLMProcessorLoadingRegistry& processorLoadingRegistry_;
};

/// How the factory registry finds the vision-language factory without linking against this
/// library: the name "PellucorVLM.TrampolineModelFactory" in the trampoline table.
class VLMTrampolineModelFactory {
public:
  static std::shared_ptr<GenericModelFactory> modelFactory();
  /// Enters the trampoline in the table (again harmlessly). The library does it when the program
  /// starts.
  static void registerTrampoline();
};

} // namespace pellucor
