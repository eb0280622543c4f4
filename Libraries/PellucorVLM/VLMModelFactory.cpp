/*
 * Builds a ready ModelContext from a resolved model directory. The bytes of config.json are read
 * once and serve three readers: the base settings, the model class and the processor resolvers.
 * The calling thread reads the weights while two tasks fetch the tokenizer and the processor
 * configuration, and all three must have ended before the input processor is made, because it
 * takes the tokenizer. Failures of the processor task are translated so that they name the file at
 * fault. The process-wide factory and its trampoline entry are set up here too.
 */
#include "PellucorVLM/VLMModelFactory.h"

#include "PellucorCommon/Adapters/LoRA/LoRAAttachment.h"
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Generation/GenerationConfigFile.h"
#include "PellucorCommon/Generation/SuppressTokensProcessor.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/ConfigurationValueError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/LoadWeights.h"
#include "PellucorCommon/Loading/ModelFactoryRegistry.h"
#include "PellucorCommon/Loading/ModelLoadSteps.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/VLMProcessorTypeRegistry.h"
#include "PellucorVLM/VLMRegistry.h"
#include "Tensor/Memory.h"

#include <future>

namespace pellucor {

namespace {

constexpr const char* configFileName = "config.json";

/// The processor configuration's errors as the factory reports them.
VLMProcessorConfiguration awaitProcessorConfiguration(std::future<VLMProcessorConfiguration>& task,
                                                      const std::string& name) {
  try {
    // Rethrows whatever the task threw and leaves the future invalid, so the clean-up in load does
    // not wait on it again.
    return task.get();
  } catch (const ProcessorConfigError& error) {
    try {
      // The wrapper's what() is only text; rethrowing the stored cause brings back its real type,
      // which decides between a decoding error and a file error.
      std::rethrow_exception(error.underlying);
    } catch (const std::exception& cause) {
      if (isConfigurationDecodingError(cause))
        throw ModelFactoryError::configurationDecodingError(error.filename, name, cause);
      throw ModelFactoryError::configurationFileError(error.filename, name, cause.what());
    }
  } catch (const ModelFactoryError&) {
    throw;
  } catch (const std::exception& error) {
    // An error without the ProcessorConfigError wrapper did not come from a processor file. The
    // Qwen 3.5 fallback, for one, decodes config.json itself, so a decoding error here is reported
    // against that file.
    if (isConfigurationDecodingError(error))
      throw ModelFactoryError::configurationDecodingError(configFileName, name, error);
    throw;
  }
}

} // namespace

BaseProcessorConfiguration BaseProcessorConfiguration::decode(const nlohmann::json& json) {
  decoderconfig::requireObject(json);
  return {decoderconfig::readString(json, "processor_class")};
}

nlohmann::json BaseProcessorConfiguration::encode() const { return {{"processor_class", processorClass}}; }

std::shared_ptr<VLMModelFactory> VLMModelFactory::sharedPointer() {
  // Built once on first use, even with several threads calling. The factory keeps references to
  // the registries, so they have to outlive it.
  static const std::shared_ptr<VLMModelFactory> factory = [] {
    auto& types = VLMTypeRegistry::shared();
    auto& processors = VLMProcessorTypeRegistry::shared();
    auto& models = VLMRegistry::shared();
    auto& conventions = ChatConventionsRegistry::shared();
    auto& loading = VLMProcessorLoadingRegistry::shared();
    return std::make_shared<VLMModelFactory>(types, processors, models, conventions, loading);
  }();
  return factory;
}

VLMModelFactory& VLMModelFactory::shared() { return *sharedPointer(); }

std::shared_ptr<GenericModelFactory> VLMTrampolineModelFactory::modelFactory() { return VLMModelFactory::sharedPointer(); }

void VLMTrampolineModelFactory::registerTrampoline() {
  // Only the function's address goes into the table; the factory and its registries are not built
  // until that function is called, which keeps start-up independent of their initialisation.
  registerModelFactoryTrampoline(vlmTrampolineModelFactoryName, &VLMTrampolineModelFactory::modelFactory);
}

namespace {
// The factory is found by its name as soon as this library is part of the program, before
// anything has used it.
const bool trampolineRegistered = (VLMTrampolineModelFactory::registerTrampoline(), true);
} // namespace

ModelContext VLMModelFactory::load(const ResolvedModelConfiguration& configuration,
                                   const TokenizerLoader& tokenizerLoader) const {
  const std::string& name = configuration.name;
  const std::string bytes = readModelConfiguration(configuration.modelDirectory, name);
  const BaseConfiguration base = decodingModelConfiguration(name, [&] { return BaseConfiguration::decode(std::string_view(bytes)); });
  const std::string modelType = base.modelType;
  std::shared_ptr<LanguageModel> model =
      decodingModelConfiguration(name, [&] { return typeRegistry_.createModel(bytes, modelType); });

  // Settled before any task starts, so a failure up to here leaves no thread to wait for.
  const ResolvedModelConfiguration working =
      resolveLoadSettings(configuration, base, modelType, model, conventionsRegistry_);

  // Tokenizer and processor configuration load beside the weights; a failure waits for both.
  auto tokenizerTask = std::async(std::launch::async, [&tokenizerLoader, directory = configuration.tokenizerDirectory] {
    return tokenizerLoader.load(directory);
  });
  // Holds its own copies of the strings, and the task below copies it in turn; only the tokenizer
  // loader and this factory are borrowed by the tasks, and so must outlast them.
  VLMProcessorLoadingContext context{name, modelType, bytes};
  auto processorTask = std::async(std::launch::async, [this, context, directory = configuration.modelDirectory] {
    return resolveProcessorConfiguration(directory, context, processorLoadingRegistry_);
  });
  std::shared_ptr<const Tokenizer> tokenizer;
  VLMProcessorConfiguration processorConfiguration;
  try {
    LoadWeightsOptions options;
    options.perLayerQuantization = base.perLayerQuantization();
    options.weightFileSelection = configuration.weightFileSelection;
    options.excludedComponents = configuration.excludedComponents;
    options.componentLoading = ComponentLoading::onFirstUse;
    // Runs on the calling thread. When several parts fail, the weights' error is the one reported,
    // then the tokenizer's, then the processor's.
    loadWeights(configuration.modelDirectory, *model, options);
    tokenizer = tokenizerTask.get();
    model->validate(*tokenizer);
    processorConfiguration = awaitProcessorConfiguration(processorTask, name);
    // As in the text models' load: the freed memory of the loading threads, now ended, goes
    // back to the system before the model runs.
    tensor::releaseFreeHeapMemory();
  } catch (...) {
    // A future already consumed by get() is no longer valid, and waiting on it would be undefined.
    // If the tokenizer's get() throws, only the processor task is waited for; wait() does not
    // raise that task's own error, so the first one survives.
    if (tokenizerTask.valid()) tokenizerTask.wait();
    if (processorTask.valid()) processorTask.wait();
    throw;
  }

  std::shared_ptr<const UserInputProcessor> processor =
      processorRegistry_.createModel(processorConfiguration.data, processorConfiguration.processorType, tokenizer);
  // The wrapper keeps the plain processor inside it and shares the tokenizer, which is why neither
  // is moved before the return.
  if (working.messageGenerator)
    processor = std::make_shared<MessageGeneratorUserInputProcessor>(processor, working.messageGenerator, tokenizer);

  ModelConfiguration contextConfiguration = loadedContextConfiguration(working);
  return ModelContext(std::move(contextConfiguration), std::move(model), std::move(processor), std::move(tokenizer));
}

std::optional<LoRAModelMetadata> VLMModelFactory::loraMetadata(const std::string& configuration) const {
  // The qualification is needed: inside the class the plain name finds this member, not the free
  // function.
  return pellucor::loraMetadata(typeRegistry_, configuration);
}

} // namespace pellucor
