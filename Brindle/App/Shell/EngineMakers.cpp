#include "App/Shell/EngineMakers.h"

#include "App/LibraryModelStore.h"
#include "Engine/MLXEngine.h"
#include "Engine/PromptBuilder.h"
#include "Engine/PromptPresets.h"
#include "Engine/StreamedMoEEngine.h"
#include "Models/HubDownloader.h"
#include "Models/ModelCatalog.h"
#include "Models/ModelStore.h"
#include "Models/ModelWeightNormalizer.h"
#include "Models/StreamedInstallValidation.h"
#include "Models/StreamedMoEInstall.h"
#include "Skerrow/Infrastructure/ModelIO/ManifestReader.h"
#include "Skerrow/Tokenization/SkTokenizer.h"
#include "Tokenizers/Tokenizer.h"
#include "Engine/ThinkTagFilter.h"

namespace brindle {

void installStreamedTokenizerFallback(std::shared_ptr<hub::HubClient> client) {
    if (!client) return;
    // A streamed model folder without tokenizer files of its own takes the engine's hub
    // tokenizer, fetched into the model store's hub cache like any model file.
    skerrow::SkTokenizer::setPretrainedLoader([client](const std::string& repoID) {
        const std::string folder = HubDownloader(client).download(
            repoID, std::nullopt, {"tokenizer.json", "tokenizer_config.json", "chat_template.jinja", "special_tokens_map.json"},
            false, {});
        return std::shared_ptr<const tokenizers::Tokenizer>(tokenizers::Tokenizer::fromDirectory(folder));
    });
}

EngineRuntime::EngineMakers appEngineMakers(const std::shared_ptr<ChatModelStore>& models,
                                            const std::shared_ptr<UserDefaults>& defaults) {
    EngineRuntime::EngineMakers makers;
    MLXEngine::Environment environment;
    if (auto library = std::dynamic_pointer_cast<LibraryModelStore>(models)) {
        // Asked from the loading thread: the thread-safe lookup, not the main-thread memo.
        environment.localModelDirectory = [library](const std::string& id) { return library->localModelDirectory(id); };
        // A file cut short since the folder was opened (or downloaded) is named before the load
        // reads offsets past its end.
        environment.incompleteFiles = [](const std::filesystem::path& directory) -> std::optional<std::string> {
            if (auto cut = ModelDirectories::shortWeightFile(directory)) return DirectoryModelStore::incompleteFilesMessage(*cut);
            return std::nullopt;
        };
        environment.normalizeWeights = [](const std::filesystem::path& directory) {
            ModelWeightNormalizer::normalizeIfNeeded(directory);
        };
        environment.applyingKnownCapabilities = [](const CatalogModel& model, const std::optional<std::string>& config) {
            return ModelCatalog::applyingKnownCapabilities(model, config);
        };
        // What a model's configuration names on the hub comes through the store's own client, into
        // its hub cache.
        environment.downloader = std::make_shared<HubDownloader>(library->store().hubClient());
    } else {
        environment.localModelDirectory = [models](const std::string& id) { return models->availableDirectory(id); };
    }
    environment.thinkingEnabled = [defaults] { return ThinkingPreference::isEnabled(*defaults); };
    makers.inMemory = MLXEngine::maker(std::move(environment));

    // The SSD-streamed engine serves the streamed variants installed by the repacker: the
    // variant table gives the architecture and the install validation the verdict on the folder.
    // A Tarnel folder the user opened runs too: its manifest names the family, and
    // the model load checks its install receipt and file sizes.
    std::shared_ptr<DirectoryModelStore> directoryModel;
    if (auto library = std::dynamic_pointer_cast<LibraryModelStore>(models)) directoryModel = library->directoryModel();
    else directoryModel = std::dynamic_pointer_cast<DirectoryModelStore>(models); // the reply without a window
    auto isDirectoryModel = [directoryModel](const std::string& id) {
        auto model = directoryModel ? directoryModel->model(id) : std::nullopt;
        return model && model->backend == CatalogModel::Backend::streamedMoE;
    };
    StreamedMoEEngine::Environment streamed;
    streamed.variantArchitecture = [directoryModel, isDirectoryModel](
                                       const std::string& id) -> std::optional<StreamedMoEArchitecture> {
        if (auto* variant = StreamedMoEInstall::variant(id)) return variant->architecture;
        if (!isDirectoryModel(id)) return std::nullopt;
        auto directory = directoryModel->availableDirectory(id);
        if (!directory) return std::nullopt;
        try {
            switch (skerrow::ManifestReader::peekFamily(directory->string())) {
            case skerrow::ModelFamily::gemma4: return StreamedMoEArchitecture::gemma4;
            case skerrow::ModelFamily::qwen36: return StreamedMoEArchitecture::qwen36;
            case skerrow::ModelFamily::lfm2moe: return StreamedMoEArchitecture::lfm2moe;
            case skerrow::ModelFamily::flint: return StreamedMoEArchitecture::flint;
            }
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    streamed.validationError = [isDirectoryModel](const std::filesystem::path& directory,
                                                  const std::string& id) -> std::optional<std::string> {
        if (auto* variant = StreamedMoEInstall::variant(id))
            return StreamedInstallValidation::validationError(directory, *variant);
        if (isDirectoryModel(id)) return std::nullopt;
        return "This SSD-streamed model is not supported.";
    };
    streamed.thinkingEnabled = [defaults] { return ThinkingPreference::isEnabled(*defaults); };
    streamed.systemPrompt = [defaults] {
        PromptPresets presets(*defaults);
        return PromptBuilder::systemPrompt(presets.effectiveText(presets.selected()));
    };
    if (auto library = std::dynamic_pointer_cast<LibraryModelStore>(models))
        installStreamedTokenizerFallback(library->store().hubClient());
    makers.streamed = StreamedMoEEngine::maker(std::move(streamed));
    return makers;
}

} // namespace brindle
