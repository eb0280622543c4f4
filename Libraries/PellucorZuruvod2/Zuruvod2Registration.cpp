/*
 * Makes the Zuruvod2 model and its input processor loadable by name: one creator is filed under
 * each model type in both the vision and the text registry, and a resolver is added for the
 * processor configuration.
 */
#include "PellucorZuruvod2/Zuruvod2.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorVLM/VLMProcessorLoading.h"
#include "PellucorVLM/VLMProcessorTypeRegistry.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "PellucorZuruvod2/Zuruvod2Processor.h"

#include <mutex>

namespace pellucor {

void Zuruvod2::registerModelTypes(StreamingProvider streaming) {
  const LanguageModelCreator creator = [streaming](const ConfigurationBytes& bytes) -> std::shared_ptr<LanguageModel> {
    // The streaming provider reads the configuration before it is moved into the model; an empty
    // provider yields a null streamer.
    Zuruvod2Configuration configuration = Zuruvod2Configuration::decode(json5().parse(bytes));
    auto streamer = streaming ? streaming(configuration) : nullptr;
    return std::make_shared<Zuruvod2>(std::move(configuration), std::move(streamer));
  };
  for (const auto& type : modelTypes()) {
    VLMTypeRegistry::shared().registerModelType(type, creator);
    LLMTypeRegistry::shared().registerModelType(type, creator);
  }
  VLMProcessorTypeRegistry::shared().registerProcessorType(
      "Zuruvod2Processor", [](const ConfigurationBytes& bytes, std::shared_ptr<const Tokenizer> tokenizer) {
        return std::make_shared<Zuruvod2Processor>(Zuruvod2ProcessorConfiguration::decode(json5().parse(bytes)),
                                                   std::move(tokenizer));
      });
  // The once flag keeps a repeated registration from adding a second resolver.
  static std::once_flag resolver;
  std::call_once(resolver, [] {
    VLMProcessorLoadingRegistry::shared().registerResolver(std::make_shared<Zuruvod2ProcessorLoadingResolver>());
  });
}

} // namespace pellucor
