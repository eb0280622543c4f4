#include "App/Shell/EngineMakers.h"

#include "Engine/MLXEngine.h"
#include "Engine/ThinkTagFilter.h"

namespace brindle {

EngineRuntime::EngineMakers appEngineMakers(const std::shared_ptr<ChatModelStore>& models,
                                            const std::shared_ptr<UserDefaults>& defaults) {
    EngineRuntime::EngineMakers makers;
    MLXEngine::Environment environment;
    environment.localModelDirectory = [models](const std::string& id) { return models->availableDirectory(id); };
    environment.thinkingEnabled = [defaults] { return ThinkingPreference::isEnabled(*defaults); };
    makers.inMemory = MLXEngine::maker(std::move(environment));
    return makers;
}

} // namespace brindle
