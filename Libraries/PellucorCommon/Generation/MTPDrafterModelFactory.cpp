#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"

#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/ConcurrentCheckpointLoader.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/Loading/WeightFiles.h"

#include "Tensor/nn/Quantize.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellucor {

namespace MTPDrafterTypeRegistry {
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

MTPDrafterModelFactory& MTPDrafterModelFactory::visionLanguage() {
    static MTPDrafterModelFactory factory(MTPDrafterTypeRegistry::visionLanguage(), MTPDrafterRegistry::shared());
    return factory;
}

void loadMTPDrafterWeights(const std::string& modelDirectory, MTPDrafterModel& model,
                           const std::optional<BaseConfiguration::PerLayerQuantization>& quantization,
                           WeightFileSelection selection, const std::set<ModelComponent>&) {
    const auto urls = safetensorWeightURLs(modelDirectory, selection);
    ModelCheckpoint checkpoint = loadModelCheckpoint(urls, model.excludedCheckpointNamespaces());
    checkpoint.perLayerQuantization = quantization;
    ModelCheckpoint prepared = model.prepareCheckpoint(std::move(checkpoint));
    if (prepared.perLayerQuantization) {
        const auto& plan = *prepared.perLayerQuantization;
        // Only the layers whose scales the checkpoint carries are quantized.
        tensor::nn::quantize(model, 64, 4, tensor::QuantizationMode::affine,
                             [&](const std::string& path, const tensor::nn::Module&) -> std::optional<tensor::nn::QuantizationSpec> {
                                 if (!prepared.weights.count(path + ".scales")) return std::nullopt;
                                 auto q = plan.quantizationFor(path);
                                 if (!q) return std::nullopt;
                                 return tensor::nn::QuantizationSpec{int(q->groupSize), int(q->bits), q->mode()};
                             });
    }
    applyCheckpoint(prepared, model);
}

MTPDrafterContext MTPDrafterModelFactory::load(const ResolvedModelConfiguration& configuration) const {
    const auto file = std::filesystem::path(configuration.modelDirectory) / "config.json";
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read config.json of " + configuration.name + " in " + configuration.modelDirectory);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    const BaseConfiguration base = BaseConfiguration::decode(std::string_view(bytes));
    std::shared_ptr<MTPDrafterModel> drafter = typeRegistry_.createModel(bytes, base.modelType);
    if (!drafter) throw ModelFactoryError::unsupportedModelType(base.modelType);
    weightLoader_(configuration.modelDirectory, *drafter, base.perLayerQuantization(), configuration.weightFileSelection,
                  configuration.excludedComponents);
    return MTPDrafterContext{ModelConfiguration::directory(configuration.modelDirectory), std::move(drafter)};
}

} // namespace pellucor
