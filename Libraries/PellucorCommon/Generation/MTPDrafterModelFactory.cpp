/*
 * Turns a resolved drafter directory into a ready drafter context. `_load` reads config.json,
 * decodes the shared base configuration, lets the type registry build the drafter for its model
 * type, and then passes that drafter to the weight loader. The two shared factories differ only in
 * their type registry and use one list of known checkpoints. The registries and factories are
 * function-local statics, so each is built on first call and lives until the program ends.
 */
#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"

#include "PellucorCommon/Loading/LoadWeights.h"
#include "PellucorCommon/Loading/ModelLoadSteps.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellucor {

namespace MTPDrafterTypeRegistry {
// A local static is built on first call, so code in another file can register a type during its
// own static initialization without depending on initialization order.
MTPDrafterTypes& shared() {
    static MTPDrafterTypes registry;
    return registry;
}
MTPDrafterTypes& visionLanguage() {
    static MTPDrafterTypes registry;
    return registry;
}
} // namespace MTPDrafterTypeRegistry

const ModelConfiguration MTPDrafterRegistry::gemma4_26B_assistant_bf16{"mlx-community/gemma-4-26B-A4B-it-assistant-bf16", "main"};
const ModelConfiguration MTPDrafterRegistry::gemma4_31B_assistant_bf16{"mlx-community/gemma-4-31B-it-assistant-bf16", "main"};
const ModelConfiguration MTPDrafterRegistry::qwen3_8_27b_mtp_4bit{"mlx-community/Qwen3.8-27B-MTP-4bit", "main"};
const ModelConfiguration MTPDrafterRegistry::lfm2_1_2B_instruct_dspark{"LiquidAI/LFM2.5-1.2B-Instruct-DSpark", "main"};
const ModelConfiguration MTPDrafterRegistry::lfm2_2_6B_dspark{"LiquidAI/LFM2.5-2.6B-DSpark", "main"};
const ModelConfiguration MTPDrafterRegistry::lfm2_8B_A1B_dspark{"LiquidAI/LFM2.5-8B-A1B-DSpark", "main"};

// `shared()` is filled from this list alone, so a new checkpoint constant stays unknown to the
// registry until it is added here too.
std::vector<ModelConfiguration> MTPDrafterRegistry::all() {
    return {gemma4_26B_assistant_bf16, gemma4_31B_assistant_bf16, qwen3_8_27b_mtp_4bit,
            lfm2_1_2B_instruct_dspark, lfm2_2_6B_dspark,          lfm2_8B_A1B_dspark};
}

MTPDrafterRegistry& MTPDrafterRegistry::shared() {
    static MTPDrafterRegistry registry(all());
    return registry;
}

MTPDrafterModelFactory& MTPDrafterModelFactory::shared() {
    static MTPDrafterModelFactory factory(MTPDrafterTypeRegistry::shared(), MTPDrafterRegistry::shared());
    return factory;
}

// Only the type registry differs from `shared()`. A drafter type registered just for text targets
// is therefore not found through this factory, even though its checkpoint is in the common list.
MTPDrafterModelFactory& MTPDrafterModelFactory::visionLanguage() {
    static MTPDrafterModelFactory factory(MTPDrafterTypeRegistry::visionLanguage(), MTPDrafterRegistry::shared());
    return factory;
}

void loadMTPDrafterWeights(const std::string& modelDirectory, MTPDrafterModel& model,
                           const std::optional<BaseConfiguration::PerLayerQuantization>& quantization,
                           WeightFileSelection selection, const std::set<ModelComponent>& excludedComponents) {
    LoadWeightsOptions options;
    options.perLayerQuantization = quantization;
    options.weightFileSelection = selection;
    options.excludedComponents = excludedComponents;
    options.componentLoading = ComponentLoading::onFirstUse;
    loadWeights(modelDirectory, model, options);
}

namespace {

// Fills the tokenizer argument of the generic load operations. `_load` ignores that argument, so
// the throw is reached only if some other path asks a drafter for a tokenizer.
class NoTokenizerLoader final : public TokenizerLoader {
public:
    std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override {
        throw std::logic_error("A drafter has no tokenizer.");
    }
};

} // namespace

const TokenizerLoader& MTPDrafterModelFactory::noTokenizer() {
    static const NoTokenizerLoader loader{};
    return loader;
}

// Goes through the base class's progress wrapper because `_load` itself takes no progress
// handlers.
MTPDrafterContext MTPDrafterModelFactory::load(const ResolvedModelConfiguration& configuration,
                                               const LoadProgressHandlers& progress) {
    return _loadWithProgress(configuration, noTokenizer(), progress);
}

MTPDrafterContext MTPDrafterModelFactory::_load(const ResolvedModelConfiguration& configuration, const TokenizerLoader&) {
    const auto file = std::filesystem::path(configuration.modelDirectory) / "config.json";
    const std::string fileName = file.filename().string();
    std::string bytes;
    {
        std::error_code ec;
        // The overload with an error code does not throw, so a filesystem error also surfaces as
        // configurationFileError, with the system's own message when there is one.
        if (!std::filesystem::is_regular_file(file, ec))
            throw ModelFactoryError::configurationFileError(
                fileName, configuration.name, ec ? ec.message() : "The file \"" + file.string() + "\" does not exist.");
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        // An empty file sets the fail bit on `text` and not on `in`, so it passes this check and
        // reaches the decoder as an empty string.
        if (!in || in.bad())
            throw ModelFactoryError::configurationFileError(fileName, configuration.name,
                                                            "The file \"" + file.string() + "\" could not be read.");
        bytes = text.str();
    }
    std::optional<BaseConfiguration> base;
    try {
        base = BaseConfiguration::decode(std::string_view(bytes));
    } catch (const ModelFactoryError&) {
        throw;
    } catch (const std::exception& e) {
        // Only errors recognized as decoding failures are given the file and model name. Anything
        // else leaves unchanged, so an unrelated failure is not reported as a bad configuration.
        if (!isConfigurationDecodingError(e)) throw;
        throw ModelFactoryError::configurationDecodingError(fileName, configuration.name, e);
    }
    std::shared_ptr<MTPDrafterModel> drafter;
    try {
        // The registry gets the raw bytes and not `base`, because the drafter's family decodes its
        // own fields from the same JSON.
        drafter = typeRegistry_.createModel(bytes, base->modelType);
    } catch (const ModelFactoryError&) {
        throw;
    } catch (const std::exception& e) {
        if (!isConfigurationDecodingError(e)) throw;
        throw ModelFactoryError::configurationDecodingError(fileName, configuration.name, e);
    }
    // Must come before the weight loader, which dereferences the pointer.
    if (!drafter) throw ModelFactoryError::unsupportedModelType(base->modelType);
    // No handler surrounds this call. If it throws, the local pointer releases the partly loaded
    // drafter and no context is returned.
    weightLoader_(configuration.modelDirectory, *drafter, base->perLayerQuantization(), configuration.weightFileSelection,
                  configuration.excludedComponents);
    return MTPDrafterContext{ModelConfiguration::directory(configuration.modelDirectory), std::move(drafter)};
}

} // namespace pellucor
