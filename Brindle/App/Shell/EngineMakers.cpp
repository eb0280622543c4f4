#include "App/Shell/EngineMakers.h"

#include "App/LibraryModelStore.h"
#include "Engine/MLXEngine.h"
#include "Engine/PromptBuilder.h"
#include "Engine/PromptPresets.h"
#include "Engine/StreamedMoEEngine.h"
#include "Models/HubDownloader.h"
#include "Models/ModelCatalog.h"
#include "Models/ModelStore.h"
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

namespace {

std::optional<StreamedMoEArchitecture> packArchitecture(const std::filesystem::path& directory) {
    try {
        switch (skerrow::ManifestReader::peekFamily(directory.string())) {
        case skerrow::ModelFamily::gemma4: return StreamedMoEArchitecture::gemma4;
        case skerrow::ModelFamily::qwen36: return StreamedMoEArchitecture::qwen36;
        case skerrow::ModelFamily::lfm2moe: return StreamedMoEArchitecture::lfm2moe;
        case skerrow::ModelFamily::flint: return StreamedMoEArchitecture::flint;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace

EngineRuntime::EngineMakers appEngineMakers(const std::shared_ptr<ChatModelStore>& models,
                                            const std::shared_ptr<UserDefaults>& defaults) {
    EngineRuntime::EngineMakers makers;
    MLXEngine::Environment environment;
    if (auto library = std::dynamic_pointer_cast<LibraryModelStore>(models)) {
        // A file cut short since the folder was opened (or downloaded) is named before the load
        // reads offsets past its end.
        environment.incompleteFiles = [](const std::filesystem::path& directory) -> std::optional<std::string> {
            if (auto cut = ModelDirectories::shortWeightFile(directory)) return DirectoryModelStore::incompleteFilesMessage(*cut);
            return std::nullopt;
        };
        environment.applyingKnownCapabilities = [](const CatalogModel& model, const std::optional<std::string>& config) {
            return ModelCatalog::applyingKnownCapabilities(model, config);
        };
        // What a model's configuration names on the hub comes through the store's own client, into
        // its hub cache.
        environment.downloader = std::make_shared<HubDownloader>(library->store().hubClient());
    }
    environment.thinkingEnabled = [defaults] { return ThinkingPreference::isEnabled(*defaults); };
    // The in-memory engine loads the folder the store resolved, asked again from the loading
    // thread only whether it still holds the model: a checkpoint its weights, an opened folder itself.
    makers.inMemory = [environment](const ResolvedModel& model, std::optional<StreamedMoERuntimeSettings> settings) {
        auto engineEnvironment = environment;
        engineEnvironment.localModelDirectory = [location = model.location, opened = model.openedFolder](
                                                    const std::string&) -> std::optional<std::filesystem::path> {
            std::error_code ec;
            if (!location) return std::nullopt;
            const bool present = opened ? std::filesystem::is_directory(*location, ec)
                                        : ModelDirectories::directoryHasWeights(*location);
            return present ? location : std::nullopt;
        };
        return std::static_pointer_cast<ChatEngine>(
            MLXEngine::make(model.model, std::move(settings), std::move(engineEnvironment)));
    };

    // The SSD-streamed engine serves the streamed variants installed by the repacker: the
    // variant's row gives the architecture and the install validation the verdict on the folder.
    // A Tarnel folder the user opened runs too: its manifest names the family, and the model load
    // checks its install receipt and file sizes.
    StreamedMoEEngine::Environment streamed;
    streamed.thinkingEnabled = [defaults] { return ThinkingPreference::isEnabled(*defaults); };
    // The prompt the chat sends with every turn, which the streamed engine's load reads ahead.
    streamed.systemPrompt = [defaults] {
        PromptPresets presets(*defaults);
        return PromptBuilder::systemPrompt(presets.effectiveText(presets.selected()));
    };
    if (auto library = std::dynamic_pointer_cast<LibraryModelStore>(models))
        installStreamedTokenizerFallback(library->store().hubClient());
    makers.streamed = [streamed](const ResolvedModel& model, const std::filesystem::path& directory,
                                 const StreamedMoERuntimeSettings& settings) {
        auto engineEnvironment = streamed;
        const StreamedMoEVariant* variant = model.streamedVariant;
        const bool openedPack = model.openedFolder && model.kind == ResolvedModel::Kind::tarnelPack;
        engineEnvironment.variantArchitecture = [variant, openedPack, directory](
                                                    const std::string&) -> std::optional<StreamedMoEArchitecture> {
            if (variant) return variant->architecture;
            if (openedPack) return packArchitecture(directory);
            return std::nullopt;
        };
        engineEnvironment.validationError = [variant, openedPack](const std::filesystem::path& at,
                                                                  const std::string&) -> std::optional<std::string> {
            if (variant) return StreamedInstallValidation::validationError(at, *variant);
            if (openedPack) return std::nullopt;
            return "This SSD-streamed model is not supported.";
        };
        return std::static_pointer_cast<ChatEngine>(
            StreamedMoEEngine::make(model.model, directory, settings, std::move(engineEnvironment)));
    };
    return makers;
}

} // namespace brindle
