#pragma once

// Loading multi-token-prediction drafters: the registries that map a drafter checkpoint's
// `model_type` to the code that builds it (one for drafters of text targets, one for drafters
// of vision-language targets), the list of known drafter checkpoints, and the factory that
// turns a resolved model directory into a drafter context and its serialising container.

#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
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

// The plain weight loading of a drafter: the selected safetensors files without the model's
// excluded namespaces, the model's checkpoint preparation, quantization of exactly the layers
// the checkpoint stores quantized, then the checkpoint applied to the module tree.
void loadMTPDrafterWeights(const std::string& modelDirectory, MTPDrafterModel& model,
                           const std::optional<BaseConfiguration::PerLayerQuantization>& quantization,
                           WeightFileSelection selection, const std::set<ModelComponent>& excludedComponents);

class MTPDrafterModelFactory {
public:
    MTPDrafterModelFactory(MTPDrafterTypes& typeRegistry, AbstractModelRegistry& modelRegistry,
                           MTPDrafterWeightLoader weightLoader = loadMTPDrafterWeights)
        : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry), weightLoader_(std::move(weightLoader)) {}

    static MTPDrafterModelFactory& shared();
    static MTPDrafterModelFactory& visionLanguage();

    MTPDrafterTypes& typeRegistry() const { return typeRegistry_; }
    AbstractModelRegistry& modelRegistry() const { return modelRegistry_; }

    // Reads "config.json", builds the drafter its `model_type` names and loads its weights. The
    // context names the model directory. Runs on the calling thread.
    MTPDrafterContext load(const ResolvedModelConfiguration& configuration) const;
    std::shared_ptr<MTPDrafterContainer> wrap(MTPDrafterContext context) const {
        return std::make_shared<MTPDrafterContainer>(std::move(context));
    }
    std::shared_ptr<MTPDrafterContainer> loadContainer(const ResolvedModelConfiguration& configuration) const {
        return wrap(load(configuration));
    }

private:
    MTPDrafterTypes& typeRegistry_;
    AbstractModelRegistry& modelRegistry_;
    MTPDrafterWeightLoader weightLoader_;
};

} // namespace pellucor
