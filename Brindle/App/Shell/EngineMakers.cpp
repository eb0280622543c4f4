#include "App/Shell/EngineMakers.h"

#include "App/LibraryModelStore.h"
#include "Engine/MLXEngine.h"
#include "Models/ModelCatalog.h"
#include "Models/ModelWeightNormalizer.h"
#include "Engine/ThinkTagFilter.h"

namespace brindle {

EngineRuntime::EngineMakers appEngineMakers(const std::shared_ptr<ChatModelStore>& models,
                                            const std::shared_ptr<UserDefaults>& defaults) {
    EngineRuntime::EngineMakers makers;
    MLXEngine::Environment environment;
    if (auto library = std::dynamic_pointer_cast<LibraryModelStore>(models)) {
        // Asked from the loading thread: the thread-safe lookup, not the main-thread memo.
        environment.localModelDirectory = [library](const std::string& id) { return library->localModelDirectory(id); };
        environment.normalizeWeights = [](const std::filesystem::path& directory) {
            ModelWeightNormalizer::normalizeIfNeeded(directory);
        };
        environment.applyingKnownCapabilities = [](const CatalogModel& model, const std::optional<std::string>& config) {
            return ModelCatalog::applyingKnownCapabilities(model, config);
        };
    } else {
        environment.localModelDirectory = [models](const std::string& id) { return models->availableDirectory(id); };
    }
    environment.thinkingEnabled = [defaults] { return ThinkingPreference::isEnabled(*defaults); };
    makers.inMemory = MLXEngine::maker(std::move(environment));
    return makers;
}

} // namespace brindle
