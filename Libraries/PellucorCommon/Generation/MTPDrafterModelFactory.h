#pragma once

// Loading multi-token-prediction drafters: the registries that map a drafter checkpoint's
// `model_type` to the code that builds it (one for drafters of text targets, one for drafters
// of vision-language targets), the list of known drafter checkpoints, and the factory that
// turns a resolved model directory into a drafter context and its serialising container.

#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/GenericModelFactory.h"
#include "PellucorCommon/Loading/ResolvedModelConfiguration.h"
#include "PellucorCommon/Registries/AbstractModelRegistry.h"
#include "PellucorCommon/Registries/ModelTypeRegistry.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellucor {

using MTPDrafterTypes = ModelTypeRegistry<std::shared_ptr<MTPDrafterModel>>;

namespace MTPDrafterTypeRegistry {
// Drafters of text targets; the model families register their drafter types here.
MTPDrafterTypes& shared();
// Drafters of vision-language targets.
MTPDrafterTypes& visionLanguage();
} // namespace MTPDrafterTypeRegistry

// The known drafter checkpoints on the hub.
class MTPDrafterRegistry : public AbstractModelRegistry {
public:
    MTPDrafterRegistry() = default;
    explicit MTPDrafterRegistry(const std::vector<ModelConfiguration>& modelConfigurations)
        : AbstractModelRegistry(modelConfigurations) {}

    static const ModelConfiguration gemma4_26B_assistant_bf16;
    static const ModelConfiguration gemma4_31B_assistant_bf16;
    static const ModelConfiguration qwen3_8_27b_mtp_4bit;
    static const ModelConfiguration lfm2_1_2B_instruct_dspark;
    static const ModelConfiguration lfm2_2_6B_dspark;
    static const ModelConfiguration lfm2_8B_A1B_dspark;
    // The six, in this order.
    static std::vector<ModelConfiguration> all();
    static MTPDrafterRegistry& shared();
};

// Reads a drafter's weights from its directory into the model: (directory, model, the
// checkpoint's quantization, weight-file selection, excluded components).
using MTPDrafterWeightLoader =
    std::function<void(const std::string&, MTPDrafterModel&, const std::optional<BaseConfiguration::PerLayerQuantization>&,
                       WeightFileSelection, const std::set<ModelComponent>&)>;

// The drafter's weight loading: the selected safetensors files without the model's excluded
// namespaces, its checkpoint preparation, quantization of exactly the layers the checkpoint
// stores quantized, the verified update, all on a worker thread with read progress reported to
// the calling thread's progress reporter.
void loadMTPDrafterWeights(const std::string& modelDirectory, MTPDrafterModel& model,
                           const std::optional<BaseConfiguration::PerLayerQuantization>& quantization,
                           WeightFileSelection selection, const std::set<ModelComponent>& excludedComponents);

// Every public load operation of the generic factory (by id through a downloader, by
// configuration, from a directory, with or without progress) works for drafters. A drafter gets
// no tokenizer: the tokenizer loader is never used.
class MTPDrafterModelFactory : public ModelFactoryOf<MTPDrafterContext, std::shared_ptr<MTPDrafterContainer>> {
public:
    MTPDrafterModelFactory(MTPDrafterTypes& typeRegistry, AbstractModelRegistry& modelRegistry,
                           MTPDrafterWeightLoader weightLoader = loadMTPDrafterWeights)
        : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry), weightLoader_(std::move(weightLoader)) {}

    static MTPDrafterModelFactory& shared();
    static MTPDrafterModelFactory& visionLanguage();

    MTPDrafterTypes& typeRegistry() const { return typeRegistry_; }
    AbstractModelRegistry& modelRegistry() const override { return modelRegistry_; }

    // Reads "config.json", builds the drafter its `model_type` names and loads its weights. The
    // context names the model directory. Fails with ModelFactoryError's configurationFileError
    // (no readable "config.json"), configurationDecodingError (the file or the family's own
    // configuration does not decode) or unsupportedModelType; weight-loading errors pass unchanged.
    MTPDrafterContext _load(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader) override;
    std::shared_ptr<MTPDrafterContainer> _wrap(MTPDrafterContext context) override {
        return std::make_shared<MTPDrafterContainer>(std::move(context));
    }

    using ModelFactoryOf::load;
    using ModelFactoryOf::loadContainer;
    // The resolved forms without a tokenizer loader.
    MTPDrafterContext load(const ResolvedModelConfiguration& configuration, const LoadProgressHandlers& progress = {});
    std::shared_ptr<MTPDrafterContainer> loadContainer(const ResolvedModelConfiguration& configuration,
                                                       const LoadProgressHandlers& progress = {}) {
        return _wrap(load(configuration, progress));
    }
    // A local drafter directory.
    MTPDrafterContext load(const std::string& directory) {
        return load(ResolvedModelConfiguration::forDirectory(directory));
    }

    // A loader for the generic operations' tokenizer argument; drafters never call it.
    static const TokenizerLoader& noTokenizer();

private:
    MTPDrafterTypes& typeRegistry_;
    AbstractModelRegistry& modelRegistry_;
    MTPDrafterWeightLoader weightLoader_;
};

} // namespace pellucor
