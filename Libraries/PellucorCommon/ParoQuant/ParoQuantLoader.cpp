/*
 * Turns a model directory into a ready ModelContainer. loadParoQuantModel checks config.json,
 * creates the model from the flattened settings, and takes its weight table either from the
 * prepared file or by converting the source safetensors. Layers are then patched and quantized to
 * fit that table before the parameters are set, because the update demands matching keys and
 * shapes. Rotation state is derived from the loaded parameters, and a second quantize pass handles
 * embeddings and output heads still in floating point. After a conversion, a background thread
 * writes the converted table for later loads.
 */
#include "PellucorCommon/ParoQuant/ParoQuantLoader.h"

#include "PellucorCommon/Chat/ChatConventionsRegistry.h"
#include "PellucorCommon/Generation/GenerationConfigFile.h"
#include "PellucorCommon/Generation/SuppressTokensProcessor.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/InferenceStatePreparation.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/ParoQuant/ParoQuantError.h"
#include "PellucorCommon/ParoQuant/ParoQuantPreparedCheckpoint.h"
#include "PellucorCommon/ParoQuant/ParoQuantWeightConversion.h"
#include "PellucorCommon/ParoQuant/RotationLayerPatching.h"
#include "PellucorCommon/ParoQuant/PairwiseRotation.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"
#include "Tensor/Eval.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Quantize.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

namespace pellucor {

namespace fs = std::filesystem;
using tensor::nn::ArrayMap;

namespace {

// A failed open is reported as no_such_file_or_directory whatever stopped it, and an empty file
// gives an empty string. Callers that treat a file as optional catch the exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::no_such_file_or_directory));
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    return s.str();
}

int64_t intOr(const nlohmann::json& object, const char* key, int64_t fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

/// The quantization of a layer path from the prepared checkpoint: its own entry, else the default.
std::optional<tensor::nn::QuantizationSpec> layerQuantization(const ModelCheckpoint& checkpoint,
                                                              const std::string& path) {
    // An empty result tells the quantize predicates below to leave the layer as it is.
    if (!checkpoint.perLayerQuantization) return std::nullopt;
    auto q = checkpoint.perLayerQuantization->quantizationFor(path);
    if (!q) return std::nullopt;
    return tensor::nn::QuantizationSpec{int(q->groupSize), int(q->bits), q->mode()};
}

// Times consecutive phases: each mark stores the seconds since the previous mark, or since
// construction for the first, so a name labels the work that has just ended. Call mark after a
// phase, not before it.
class PhaseClock {
public:
    void mark(const std::string& name) {
        const auto now = std::chrono::steady_clock::now();
        phases_.push_back({name, std::chrono::duration<double>(now - last_).count()});
        last_ = now;
    }
    std::string line() const {
        std::string out = "ParoQuant load phases:";
        char buffer[64];
        for (const auto& [name, seconds] : phases_) {
            std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
            out += " " + name + "=" + buffer + "s";
        }
        // The total runs up to this call, so it also includes time after the last mark and can
        // exceed the sum of the phases.
        std::snprintf(buffer, sizeof buffer, "%.2f",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
        return out + " total=" + buffer + "s";
    }

private:
    // last_ is initialised from start_, so start_ has to stay declared first.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_;
    std::vector<std::pair<std::string, double>> phases_;
};

} // namespace

// Answers false for malformed JSON and for a missing or mistyped field, so callers need no error
// handling. A single matching entry in "architectures" is enough.
bool isSupportedParoQuantModel(const std::string& configBytes) {
    // The last argument turns parse exceptions off; bad input comes back as a discarded value
    // instead.
    auto j = nlohmann::json::parse(configBytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto q = j.find("quantization_config");
    if (q == j.end() || !q->is_object()) return false;
    auto method = q->find("quant_method");
    if (method == q->end() || !method->is_string() || method->get<std::string>() != "paroquant") return false;
    auto architectures = j.find("architectures");
    if (architectures == j.end() || !architectures->is_array()) return false;
    for (const auto& a : *architectures)
        if (a.is_string() && (a == "Qwen3_5ForConditionalGeneration" || a == "Qwen3_5MoeForConditionalGeneration"))
            return true;
    return false;
}

bool isParoQuantModel(const fs::path& directory) {
    try {
        // readFile throws when config.json cannot be opened; the catch turns that into "not this
        // kind of model".
        return isSupportedParoQuantModel(readFile(directory / "config.json"));
    } catch (const std::exception&) {
        return false;
    }
}

// Only a missing or non-object "quantization_config" gives an empty result. Inside the object each
// setting falls back separately: {"bits": 8} gives bits 8, group size 128 and krot 8.
std::optional<ParoQuantConfig> readParoQuantConfig(const std::string& configBytes) {
    auto j = nlohmann::json::parse(configBytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto q = j.find("quantization_config");
    if (q == j.end() || !q->is_object()) return std::nullopt;
    return ParoQuantConfig{intOr(*q, "bits", 4), intOr(*q, "group_size", 128), intOr(*q, "krot", 8)};
}

// For {"model_type": "outer", "text_config": {"model_type": "inner", "hidden_size": 64}} the
// result has hidden_size 64 and model_type "outer", and keeps text_config itself. Without a
// top-level model_type, the inner one stays. Other keys present at both levels take the inner
// value.
nlohmann::json flattenParoQuantTextConfig(nlohmann::json config) {
    auto text = config.find("text_config");
    if (text == config.end() || !text->is_object()) return config;
    std::optional<nlohmann::json> modelType;
    // Saved by value before the loop, which may overwrite the key.
    if (auto t = config.find("model_type"); t != config.end()) modelType = *t;
    // Iterating over a copy keeps the source intact while config is written, even if text_config
    // has a key that is itself named "text_config".
    const nlohmann::json copy = *text;
    for (auto it = copy.begin(); it != copy.end(); ++it) config[it.key()] = it.value();
    if (modelType) config["model_type"] = *modelType;
    return config;
}

ParoQuantInputProcessor::ParoQuantInputProcessor(std::shared_ptr<const Tokenizer> tokenizer,
                                                 ModelConfiguration configuration,
                                                 std::shared_ptr<const MessageGenerator> messageGenerator)
    : tokenizer_(std::move(tokenizer)), configuration_(std::move(configuration)),
      messageGenerator_(std::move(messageGenerator)) {}

// Tools and additional context reach the template as pointers, null when the input has none. The
// result is a one-dimensional int32 array of token ids, without a batch axis.
LMInput ParoQuantInputProcessor::prepare(const UserInput& input) const {
    const auto messages = messageGenerator_->generate(input);
    const nlohmann::json messageArray = messages;
    std::optional<nlohmann::json> tools;
    if (input.tools) tools = nlohmann::json(*input.tools);
    std::vector<TokenId> ids;
    try {
        ids = tokenizer_->applyChatTemplate(messageArray, tools ? &*tools : nullptr,
                                            input.additionalContext ? &*input.additionalContext : nullptr);
    } catch (const std::exception&) {
        // The fallback keeps neither roles nor tools. Messages without string content are skipped,
        // and the first flag puts separators only between kept texts: "Hi", a list-valued content,
        // then "Bye" gives "Hi", a blank line, "Bye".
        std::string text;
        bool first = true;
        for (const auto& m : messages) {
            auto content = m.find("content");
            if (content == m.end() || !content->is_string()) continue;
            if (!first) text += "\n\n";
            text += content->get<std::string>();
            first = false;
        }
        ids = tokenizer_->encode(text);
    }
    std::vector<int32_t> tokens(ids.begin(), ids.end());
    return LMInput::fromTokens(tensor::Array(tokens, {int64_t(tokens.size())}, tensor::int32));
}

// Configuration is checked before the model is created, and the model is created before weights
// are read, so an unsupported directory fails early.
std::shared_ptr<ModelContainer> loadParoQuantModel(const fs::path& directory, ParoQuantModelRegistry& typeRegistry,
                                                   const TokenizerLoader& tokenizerLoader, ParoQuantLoadOptions options) {
    PhaseClock clock;
    std::string configBytes = readFile(directory / "config.json");
    if (!isSupportedParoQuantModel(configBytes)) throw ParoQuantError::unsupportedModel();
    // Parsing cannot fail on syntax here, since the check above accepted the same bytes.
    auto parsed = nlohmann::json::parse(configBytes);
    if (!parsed.is_object()) throw ParoQuantError::missingConfig();
    // From here on configBytes holds the flattened text, so the base configuration, the rotation
    // settings and the model creation all read the same values.
    if (parsed.contains("text_config")) configBytes = flattenParoQuantTextConfig(parsed).dump();
    const auto base = BaseConfiguration::decode(std::string_view(configBytes));
    const auto paro = readParoQuantConfig(configBytes);
    // Checked again because flattening may have replaced the top-level "quantization_config" with
    // a value from "text_config".
    if (!paro) throw ParoQuantError::missingConfig();
    paroQuantLog(ParoQuantLogLevel::info, "ParoQuant config: bits=" + std::to_string(paro->bits) + ", groupSize=" +
                                              std::to_string(paro->groupSize) + ", krot=" + std::to_string(paro->krot));
    std::shared_ptr<LanguageModel> model = typeRegistry.createModel(configBytes, base.modelType);
    clock.mark("createModel");

    std::set<int64_t> eosTokenIds = base.effectiveEOSTokenIds();
    std::optional<GenerationConfigFile> generation;
    // generation_config.json is optional: if it is missing or cannot be parsed, the load goes on
    // with the end tokens from config.json.
    try {
        generation = GenerationConfigFile::parse(readFile(directory / "generation_config.json"));
    } catch (const std::exception&) {
        generation.reset();
    }
    // The file's ids replace those of config.json instead of joining them: {1} there and {2, 3}
    // here leave {2, 3}.
    if (generation && generation->eosTokenIds) {
        const auto& ids = generation->eosTokenIds->values;
        eosTokenIds = std::set<int64_t>(ids.begin(), ids.end());
    }
    mergeGenerationConfigSuppressedTokens(generation, model);

    ModelConfiguration configuration = ModelConfiguration::directory(directory.string());
    configuration.defaultPrompt = "";
    if (generation) configuration.stopStrings = generation->stopStrings;
    configuration.eosTokenIds = eosTokenIds;
    const std::string modelId = configuration.name();  // the parent folder's name and the directory's
    // The order of precedence is the caller's option, then the registry's entry for this model id
    // and type, then what is resolved from the directory and the model's own format.
    if (options.toolCallFormat) {
        configuration.toolCallFormat = options.toolCallFormat;
    } else {
        configuration.toolCallFormat = ChatConventionsRegistry::shared().toolCallFormat(modelId, base.modelType);
        if (!configuration.toolCallFormat)
            configuration.toolCallFormat = resolvedToolCallFormat(directory, model->toolCallFormat());
    }
    configuration.reasoningConfig = ChatConventionsRegistry::shared().reasoningConfig(modelId, base.modelType);
    if (!configuration.reasoningConfig) configuration.reasoningConfig = model->reasoningConfig();

    // Taken before the weights are read, and stored with them later. If a source file's size or
    // modification time changes during the load, the stored manifest no longer matches and the
    // next load converts again.
    const auto manifest = ParoQuantPreparedCheckpoint::currentManifest(directory);
    auto prepared = ParoQuantPreparedCheckpoint::load(directory, manifest);
    ArrayMap table;
    std::optional<ArrayMap> toWrite;
    if (prepared) {
        table = std::move(*prepared);
        paroQuantLog(ParoQuantLogLevel::info,
                     "Loaded " + std::to_string(table.size()) + " weight keys from the Prepared Checkpoint");
        clock.mark("preparedLoad");
    } else {
        // When two files hold the same tensor name, the later file wins; sourceURLs sorts its
        // result, so the winner does not depend on directory order.
        for (const auto& url : ParoQuantPreparedCheckpoint::sourceURLs(directory))
            for (auto& [name, array] : tensor::loadArrays(url.string())) table[name] = array;
        paroQuantLog(ParoQuantLogLevel::info, "Loaded " + std::to_string(table.size()) + " weight keys from safetensors");
        clock.mark("rawLoad");
        // One name ending in ".qweight" is enough to treat the whole table as AutoAWQ.
        bool awq = false;
        for (const auto& [name, a] : table) awq = awq || name.ends_with(".qweight");
        if (awq) {
            convertAutoAWQ(table, int(paro->groupSize));
            paroQuantLog(ParoQuantLogLevel::info, "Converted AutoAWQ weights to MLX format");
        }
        clock.mark("convertGraph");
        // These passes edit the table in place and run before the copy for the prepared file is
        // taken, so a load from that file can skip them.
        splitFusedMambaProjections(table);
        stackMoEExpertWeights(table);
        remapSharedMoERotations(table);
        clock.mark("moePasses");
        // The copy is taken here because the table is moved into the checkpoint below.
        // prepareCheckpoint, patching and quantizing are not reflected in it, and they run on both
        // paths.
        toWrite = table;
    }

    BaseConfiguration::PerLayerQuantization quantization;
    // The default that layerQuantization returns for a path without an entry of its own, unless
    // prepareCheckpoint changes it.
    quantization.quantization = BaseConfiguration::Quantization(paro->groupSize, paro->bits);
    ModelCheckpoint checkpoint(std::move(table), {}, {}, quantization);
    checkpoint = model->prepareCheckpoint(std::move(checkpoint));
    // A reference into checkpoint, which must stay alive and not be moved from while the patching,
    // the predicates and the update use it.
    const ArrayMap& weights = checkpoint.weights;
    clock.mark("prepareCheckpoint");

    // Layers are replaced first, because quantize and update work on the modules the model holds
    // at that moment.
    patchMoESwitchGLULayers(*model, weights, int(paro->groupSize));
    patchRotationLayers(*model, weights, int(paro->bits), int(paro->groupSize));
    clock.mark("patch");

    // Runs before the update so that layers stored quantized already have quantized parameters
    // when keys and shapes are verified. Layers without quantized weights in the table are left in
    // floating point.
    tensor::nn::quantize(*model, int(paro->groupSize), int(paro->bits), tensor::QuantizationMode::affine,
                         [&](const std::string& path, const tensor::nn::Module&) -> std::optional<tensor::nn::QuantizationSpec> {
                             if (!isCheckpointQuantizedLayer(path, weights)) return std::nullopt;
                             return layerQuantization(checkpoint, path);
                         });
    clock.mark("quantize");

    // Every parameter set with its shape; tensors the model has no parameter for stay unused.
    model->update(weights, tensor::nn::Verify::allModelKeysSet | tensor::nn::Verify::shapeMismatch);
    clock.mark("update");

    // Has to follow the update, since the state is computed from loaded parameters. The arrays of
    // all rotation layers are collected so that a single eval computes them together.
    std::vector<tensor::Array> derived;
    for (auto& [path, module] : rotationLeafModules(*model))
        if (auto* r = dynamic_cast<RotationStatePreparing*>(module.get())) {
            auto d = r->prepareDerivedRotationState();
            derived.insert(derived.end(), d.begin(), d.end());
        }
    tensor::eval(derived);
    clock.mark("rotState");

    // Only a layer still in floating point: one the checkpoint quantized (the first pass) holds
    // packed words, which quantizing again would read as float weights.
    tensor::nn::quantize(*model, int(paro->groupSize), int(paro->bits), tensor::QuantizationMode::affine,
                         [&](const std::string& path, const tensor::nn::Module& layer) -> std::optional<tensor::nn::QuantizationSpec> {
                             // Matching by suffix accepts any prefix, such as
                             // "model.embed_tokens".
                             if (!path.ends_with("embed_tokens") && !path.ends_with("lm_head")) return std::nullopt;
                             if (dynamic_cast<const tensor::nn::Quantized*>(&layer)) return std::nullopt;
                             return layerQuantization(checkpoint, path);
                         });
    clock.mark("quantizeIO");

    materializeModelForInference(*model);
    clock.mark("eval");
    paroQuantLog(ParoQuantLogLevel::info, "ParoQuant model loaded and evaluated");
    paroQuantLog(ParoQuantLogLevel::info, clock.line());

    // Set only when this load converted the sources. The thread starts after the model has been
    // evaluated and owns copies of the manifest and path plus the moved table, so it can outlive
    // this function.
    if (toWrite) {
        std::thread writer([weights = std::move(*toWrite), manifest, directory] {
            // A background utility task: the write gives way to the model's own work.
            const id_t self = id_t(::gettid());
            // Linux keeps niceness per thread, so using the thread id leaves the other threads
            // alone. The test only ever lowers the priority: niceness 0 becomes 10, while 15 stays
            // 15.
            if (getpriority(PRIO_PROCESS, self) < backgroundWriteNiceness)
                setpriority(PRIO_PROCESS, self, backgroundWriteNiceness);
            ParoQuantPreparedCheckpoint::write(weights, manifest, directory);
        });
        // The caller's thread object must not be joinable at this point, since assigning over a
        // running std::thread terminates the program. The caller then has to join or detach it.
        if (options.preparedWriter) *options.preparedWriter = std::move(writer);
        else writer.detach();
    }

    // An exception from here on leaves the writer running, so a caller that passed preparedWriter
    // must deal with the thread even when the load fails.
    std::shared_ptr<Tokenizer> tokenizer = tokenizerLoader.load(directory);
    auto processor = std::make_shared<ParoQuantInputProcessor>(tokenizer, configuration,
                                                               std::make_shared<DefaultMessageGenerator>());
    model->train(false);
    return std::make_shared<ModelContainer>(ModelContext(configuration, model, processor, tokenizer));
}

} // namespace pellucor
