#pragma once

// Hooks of the in-memory engine for Qwen 3.5 checkpoints whose quantized weights were stored
// after a signed block Hadamard rotation: recognising their "config.json", building the
// checkpoint policy from its manifest, the model creators the engine registers for the model
// type, and applying the policy to an already loaded model.

#include "PellucorCommon/HadamardQuantizedCheckpointPolicy.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "Tensor/nn/Module.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

struct ZididHadamardQwen35 {
    static constexpr const char* modelType = "zidid_hadamard_qwen35";
    static constexpr const char* baseModelType = "qwen3_5";
    static constexpr const char* tensorNamespace = "vlm-qwen3_5";
    static constexpr const char* pathPrefix = "language_model.";

    // True only for standard JSON (not JSON5) whose top level is a non-empty object with
    // "model_type" equal to "zidid_hadamard_qwen35". Never throws.
    static bool isZididConfig(std::string_view configJSON);

    // The policy of the manifest in `configJSON` (read leniently, JSON5 accepted); throws the
    // decoding error or the policy's validation error.
    static pellucor::HadamardQuantizedCheckpointPolicy makePolicy(std::string_view configJSON);

    // Applies `policy` to the module's current weights and evaluates them; on failure the
    // module keeps its weights and the policy's error is thrown.
    static void prepareLoaded(const pellucor::HadamardQuantizedCheckpointPolicy& policy, tensor::nn::Module& module);

    // A creator for one model-type registry: decodes the manifest, then the model's own
    // configuration, then builds the model.
    struct Creator {
        enum class Registry { text, vision };
        Registry registry;
        std::function<std::shared_ptr<pellucor::LanguageModel>(const std::string& configJSON)> create;
    };
    // The creators, in registration order: the rotated Qwen 3.5 text model, then the rotated
    // Qwen 3.5 vision-language model.
    static const std::vector<Creator>& creators();
    // Registers each creator under `modelType` with its registry (text, then vision); returns
    // how many were registered.
    static std::size_t registerCreators();
};

} // namespace brindle
