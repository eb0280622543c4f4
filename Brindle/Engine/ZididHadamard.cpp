/*
 * Connects the engine to the model runtime for one rotated model type. Recognition is strict and
 * decoding is lenient, so a configuration written as JSON5 can decode in makePolicy and still not
 * be recognised. The creator table feeds the registration, which files each entry in the registry
 * its tag names, both under the same model type. A module that is already loaded takes another
 * path: its parameters go through the policy and are written back.
 */
#include "Engine/ZididHadamard.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Extensions/PlainJson.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/ZididHadamardQwen35.h"
#include "PellucorVLM/Models/ZididHadamardQwen35.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "Tensor/Eval.h"

#include <nlohmann/json.hpp>

namespace brindle {

bool ZididHadamardQwen35::isZididConfig(std::string_view configJSON) {
    // Bounded in depth as the loaders read the file: a page of brackets would otherwise become a
    // value tree some forty times its size before it was found to be no configuration.
    nlohmann::json parsed;
    try {
        parsed = pellucor::parsePlainJSON(configJSON, 256);
    } catch (const std::exception&) {
        // A parser error only means that the text is not this configuration, so it becomes a plain
        // false here.
        return false;
    }
    if (!parsed.is_object() || parsed.empty()) return false;
    auto found = parsed.find("model_type");
    return found != parsed.end() && found->is_string() && found->get_ref<const std::string&>() == modelType;
}

pellucor::HadamardQuantizedCheckpointPolicy ZididHadamardQwen35::makePolicy(std::string_view configJSON) {
    auto manifest = pellucor::HadamardQuantizedManifest::decode(pellucor::json5().parse(configJSON));
    return pellucor::HadamardQuantizedCheckpointPolicy(std::move(manifest), baseModelType, tensorNamespace, pathPrefix);
}

void ZididHadamardQwen35::prepareLoaded(const pellucor::HadamardQuantizedCheckpointPolicy& policy,
                                        tensor::nn::Module& module) {
    pellucor::ModelCheckpoint checkpoint(module.parameters(), {}, {});
    auto prepared = policy.prepare(std::move(checkpoint));
    module.update(prepared.weights);
    std::vector<tensor::Array> arrays;
    // The parameters are read again after the update, so the arrays evaluated are the prepared
    // ones, not those handed to the checkpoint.
    for (auto& [path, array] : module.parameters()) arrays.push_back(array);
    tensor::eval(arrays);
}

const std::vector<ZididHadamardQwen35::Creator>& ZididHadamardQwen35::creators() {
    static const std::vector<Creator> table{
        {Creator::Registry::text,
         [](const std::string& configJSON) { return pellucor::createZididHadamardQwen35Model(configJSON); }},
        {Creator::Registry::vision,
         [](const std::string& configJSON) { return pellucor::createZididHadamardQwen35VLModel(configJSON); }},
    };
    return table;
}

std::size_t ZididHadamardQwen35::registerCreators() {
    std::size_t count = 0;
    for (const auto& creator : creators()) {
        // The lambda below keeps its own copy of the creator, and turns the registry's bytes into
        // the string the creator takes.
        auto create = creator.create;
        auto made = [create](const pellucor::ConfigurationBytes& bytes) { return create(std::string(bytes)); };
        if (creator.registry == Creator::Registry::text)
            pellucor::LLMTypeRegistry::shared().registerModelType(modelType, made);
        else
            pellucor::VLMTypeRegistry::shared().registerModelType(modelType, made);
        ++count;
    }
    return count;
}

} // namespace brindle
