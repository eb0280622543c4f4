#include "Models/ModelSupport.h"

#include "Engine/MLXEngine.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorVLM/VLMTypeRegistry.h"

namespace brindle {

std::vector<std::string> ModelSupport::registeredModelTypes() {
    // The application's types are in the registries only once registered; the engine does that
    // on every load, and it is done here so the list does not depend on a load having happened.
    MLXEngine::registerInAppModelTypes();
    auto types = pellucor::LLMTypeRegistry::shared().modelTypes();
    auto vision = pellucor::VLMTypeRegistry::shared().modelTypes();
    types.insert(types.end(), vision.begin(), vision.end());
    return types;
}

} // namespace brindle
