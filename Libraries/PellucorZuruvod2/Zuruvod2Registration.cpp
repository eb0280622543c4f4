#include "PellucorZuruvod2/Zuruvod2.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorVLM/VLMTypeRegistry.h"

namespace pellucor {

void Zuruvod2::registerModelTypes() {
  const LanguageModelCreator creator = [](const ConfigurationBytes& bytes) -> std::shared_ptr<LanguageModel> {
    return std::make_shared<Zuruvod2>(Zuruvod2Configuration::decode(json5().parse(bytes)));
  };
  for (const auto& type : modelTypes()) {
    VLMTypeRegistry::shared().registerModelType(type, creator);
    LLMTypeRegistry::shared().registerModelType(type, creator);
  }
}

} // namespace pellucor
