#pragma once
// Loading of rotation-quantized (ParoQuant) Qwen 3.5 checkpoints: recognising the model
// directory, creating the model through a model-type registry, converting the checkpoint's
// tensors (or reading the prepared file an earlier load wrote), replacing the rotated layers,
// loading and evaluating the weights, and returning a model container with a text input
// processor. The prepared file is written on a background thread after a load from the
// checkpoint's own tensor files.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/ModelContainer.h"
#include "PellucorCommon/Registries/ModelTypeRegistry.h"
#include "PellucorCommon/Tokenizer.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include <filesystem>
#include <optional>
#include <thread>

namespace pellucor {

struct ParoQuantConfig {
    int64_t bits = 4;
    int64_t groupSize = 128;
    int64_t krot = 8;
};

/// True for a directory whose config.json names the "paroquant" method and a Qwen 3.5
/// architecture. Never throws.
bool isParoQuantModel(const std::filesystem::path& directory);
bool isSupportedParoQuantModel(const std::string& configBytes);
/// The "quantization_config" settings with their defaults; absent without that object.
std::optional<ParoQuantConfig> readParoQuantConfig(const std::string& configBytes);
/// The keys of "text_config" copied onto the top level; the top-level "model_type" wins.
nlohmann::json flattenParoQuantTextConfig(nlohmann::json config);

/// Turns a user input into token input through the tokenizer's chat template, falling back to
/// the messages' plain text joined by blank lines when the template cannot be applied.
class ParoQuantInputProcessor final : public UserInputProcessor {
public:
    ParoQuantInputProcessor(std::shared_ptr<const Tokenizer> tokenizer, ModelConfiguration configuration,
                            std::shared_ptr<const MessageGenerator> messageGenerator);
    LMInput prepare(const UserInput& input) const override;

private:
    std::shared_ptr<const Tokenizer> tokenizer_;
    ModelConfiguration configuration_;
    std::shared_ptr<const MessageGenerator> messageGenerator_;
};

struct ParoQuantLoadOptions {
    /// When given, used as the model's tool-call format.
    std::optional<ToolCallFormat> toolCallFormat;
    /// Receives the background thread that writes the prepared file (it is detached otherwise),
    /// so that tests and shutdown can wait for it.
    std::thread* preparedWriter = nullptr;
};

/// The niceness the background write of the prepared file runs at.
constexpr int backgroundWriteNiceness = 10;

using ParoQuantModelRegistry = ModelTypeRegistry<std::shared_ptr<LanguageModel>>;

/// Loads the model directory; throws ParoQuantError, the registry's, tokenizer's and file errors.
std::shared_ptr<ModelContainer> loadParoQuantModel(const std::filesystem::path& directory,
                                                   ParoQuantModelRegistry& typeRegistry,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   ParoQuantLoadOptions options = {});

} // namespace pellucor
