#include "Engine/MLXEngine.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/io/JpegHuffmanCheck.h"
#include "Tensor/io/MappedFile.h"

#include "Engine/LoadProgressEstimate.h"
#include "Engine/PromptBuilder.h"
#include "Engine/ZididHadamard.h"

#include "PellucorCommon/ChatSession/ChatSession.h"
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Extensions/PlainJson.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorCommon/Loading/ModelContainer.h"
#include "PellucorCommon/Loading/ModelLoadSteps.h"
#include "PellucorCommon/Loading/ResolvedModelConfiguration.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/LFM3.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorZuruvod2/DazovozFrameSanitizer.h"
#include "PellucorZuruvod2/Streaming/Zuruvod2ExpertStreamer.h"
#include "PellucorZuruvod2/Zoziv25.h"
#include "PellucorZuruvod2/Zuruvod2.h"
#include "Tensor/Memory.h"
#include "Tensor/io/Safetensors.h"
#include "Tokenizers/TokenizerError.h"

#include <nlohmann/json.hpp>
#include <utf8proc.h>
// Declarations only: the decoder itself is compiled into the model runtime's bitmap loader.
#include <stb/stb_image.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <span>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace brindle {

// A background task: how to stop it and when it has ended.
struct MLXEngine::Task {
    std::stop_source stop;
    std::shared_future<void> done;
};

namespace {

constexpr std::uint64_t largeMachineBytes = 25ull << 27; // 3,355,443,200
constexpr std::size_t largeCacheCap = 512ull << 20;
constexpr std::size_t smallCacheLimit = 64ull << 20;
constexpr std::int64_t maxReplyTokens = 8192;
// Stands in for the hub when the engine was given no downloader.
class NoDownloader final : public pellucor::Downloader {
public:
    std::string download(const std::string& id, const std::optional<std::string>&, const std::vector<std::string>&, bool,
                         const pellucor::ProgressHandler&) override {
        throw std::runtime_error("The model's files from " + id + " are missing and can't be fetched here.");
    }
};

// A weights file of the folder cut short (or rewritten) on disk under the loaded model: what it
// read past the cut are zeros, so the answer stops and the model is loaded again from its files.
std::optional<EngineError> weightsCutFailure(const std::string& directory) {
    if (directory.empty()) return std::nullopt;
    const auto cut = tensor::MappedFile::cutUnder(directory);
    if (!cut) return std::nullopt;
    return EngineError::unavailable("\"" + std::filesystem::path(*cut).filename().string() +
                                    "\" changed on disk while in use, so the answer stopped. Send again to reload "
                                    "the model.");
}

// A model type the application registers with the runtime's registries on every load.
struct InAppModelType {
    const char* modelType;
    std::function<void()> registerType;
};

// The Zuruvod2 creator's source of streamed experts: the configuration in force inside the load
// gate builds the SSD expert streamer over the model directory's shards (its failure fails the
// load); outside a streamed load the experts stay resident.
std::shared_ptr<pellucor::Zuruvod2ExpertSource> zuruvod2StreamingProvider(const pellucor::Zuruvod2Configuration& configuration) {
    const auto active = Zuruvod2StreamingLoadGate::activeConfig();
    if (!active) return nullptr;
    return pellucor::Zuruvod2ExpertStreamer::create(configuration.textConfiguration,
                                                   pellucor::Zuruvod2StreamingConfig::fromApp(*active));
}

// The application's LFM3: the library's decoder with the model defaults for chat conventions
// (no tool-call format, no reasoning delimiters) and any tokenizer accepted.
class InAppLFM3Model final : public pellucor::LFM3Model {
public:
    using pellucor::LFM3Model::LFM3Model;
    void validate(const pellucor::Tokenizer&) const override {}
    std::optional<pellucor::ToolCallFormat> toolCallFormat() const override { return std::nullopt; }
    std::optional<pellucor::ReasoningConfig> reasoningConfig() const override { return std::nullopt; }
    // A checkpoint that holds its decoder under "language_model." loads those weights alone;
    // whatever else it carries (a vision tower, a top-level copy) is dropped before the names
    // are mapped.
    pellucor::ModelCheckpoint prepareCheckpoint(pellucor::ModelCheckpoint checkpoint) const override {
        const auto nested = [](const std::string& name) { return name.rfind("language_model.", 0) == 0; };
        if (std::any_of(checkpoint.weights.begin(), checkpoint.weights.end(),
                        [&](const auto& entry) { return nested(entry.first); }))
            checkpoint = checkpoint.mapNames(
                [&](const std::string& name) { return nested(name) ? std::optional<std::string>(name) : std::nullopt; });
        return pellucor::LFM3Model::prepareCheckpoint(std::move(checkpoint));
    }
};

// The in-application model types, registered in this order on every load (LFM3 under both of
// its model types). A registration replaces whatever the registry held for the type.
const std::vector<InAppModelType>& inAppModelTypes() {
    static const std::vector<InAppModelType> table{
        {"lfm3",
         [] {
             // The application's reading of the configuration (its layer kinds, rotary
             // entries and norm defaults) over the library's decoder.
             for (const char* type : {"lfm3", "lfm3_omni"})
                 pellucor::LLMTypeRegistry::shared().registerModelType(
                     type, [](const pellucor::ConfigurationBytes& bytes) -> std::shared_ptr<pellucor::LanguageModel> {
                         return std::make_shared<InAppLFM3Model>(
                             pellucor::LFM3Configuration::decodeInApp(pellucor::json5().parse(bytes)));
                     });
         }},
        {"zoziv2_5", [] { pellucor::Zoziv25Model::registerModelType(); }},
        {"zuruvod2", [] { pellucor::Zuruvod2::registerModelTypes(zuruvod2StreamingProvider); }},
    };
    return table;
}

// A model folder's small files (config.json, the weights index) are read whole: one larger than
// any of them can be (a sparse file of gigabytes, say) is left unread, as if absent, and the loader
// that reads it in its turn refuses it by name.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::error_code error;
    if (const auto size = std::filesystem::file_size(path, error);
        !error && size > pellucor::maximumModelConfigurationBytes)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

bool containsIgnoringCase(const std::string& text, const std::string& needle) {
    auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
    std::string a, b;
    std::transform(text.begin(), text.end(), std::back_inserter(a), lower);
    std::transform(needle.begin(), needle.end(), std::back_inserter(b), lower);
    return a.find(b) != std::string::npos;
}

std::string nfc(const std::string& text) {
    auto* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
    if (!out) return text; // not valid UTF-8: compared byte for byte
    std::string result(reinterpret_cast<const char*>(out));
    std::free(out);
    return result;
}

} // namespace

std::shared_ptr<MLXEngine> MLXEngine::make(CatalogModel model, std::optional<StreamedMoERuntimeSettings> streamingSettings,
                                           Environment environment) {
    return std::make_shared<MLXEngine>(std::move(model), std::move(streamingSettings), std::move(environment));
}

MLXEngine::MLXEngine(CatalogModel model, std::optional<StreamedMoERuntimeSettings> streamingSettings,
                     Environment environment)
    : model_(std::move(model)), streamingSettings_(std::move(streamingSettings)), environment_(std::move(environment)),
      turns_("brindle.turn") {}

MLXEngine::~MLXEngine() = default;

std::function<std::shared_ptr<ChatEngine>(const CatalogModel&, std::optional<StreamedMoERuntimeSettings>)>
MLXEngine::maker(Environment environment) {
    return [environment](const CatalogModel& model, std::optional<StreamedMoERuntimeSettings> settings) {
        return std::static_pointer_cast<ChatEngine>(make(model, std::move(settings), environment));
    };
}

bool MLXEngine::isLoaded() const {
    std::lock_guard lock(stateLock_);
    return container_ != nullptr;
}

float MLXEngine::samplingTemperature(double temperature) {
    // Zero and below (and a value that is no number) sample greedily: a negative temperature would
    // scale the logits upside down and pick the tokens the model likes least.
    return temperature > 0 ? static_cast<float>(temperature) : 0.0f;
}

pellucor::GenerateParameters MLXEngine::sessionParameters(double temperature,
                                                        const std::optional<StreamedMoERuntimeSettings>& streaming) {
    // Full-precision key-value caches: no typed cache setting, bit width or cache scheme, affine
    // groups of 64 from the first position should one be set.
    pellucor::GenerateParameters parameters;
    parameters.maxTokens = maxReplyTokens;
    parameters.kvCache.reset();
    parameters.kvBits.reset();
    parameters.kvScheme.reset();
    parameters.kvGroupSize = 64;
    parameters.quantizedKVStart = 0;
    parameters.temperature = samplingTemperature(temperature);
    parameters.topP = 1.0f;
    parameters.topK = 0;
    parameters.minP = 0.0f;
    parameters.toolCallPolicy = pellucor::ToolCallPolicy{};
    // The window draws beside the answer: decoding leaves it a core where there are many (a
    // decode step reads memory about as fast on one core fewer, and a worker that the window's
    // thread puts off its core holds up every other; the prompt still takes them all).
    if (const int threads = tensor::threadCount(); threads >= 6) parameters.decodeThreads = threads - 1;
    if (streaming) {
        parameters.maxKVSize = streaming->contextTokens;
        parameters.setPrefillStepSize(512);
    }
    return parameters;
}

std::optional<CatalogModel> MLXEngine::loadedCapabilities() const {
    std::lock_guard lock(stateLock_);
    return loadedCapabilities_;
}

std::optional<pellucor::GenerateCompletionInfo> MLXEngine::lastCompletionInfo() const {
    std::lock_guard lock(stateLock_);
    return lastCompletionInfo_;
}

std::optional<std::int64_t> MLXEngine::lastPromptTokensRead() const {
    std::lock_guard lock(stateLock_);
    return lastPromptTokensRead_;
}

std::optional<pellucor::Zuruvod2StreamingStats> MLXEngine::streamingStats() const {
    std::function<std::optional<pellucor::Zuruvod2StreamingStats>()> reader;
    {
        std::lock_guard lock(stateLock_);
        reader = streamingStatsReader_;
    }
    // Read outside the state lock: the streamer takes its own statistics lock.
    return reader ? reader() : std::nullopt;
}

namespace {

// Answers of a Zuruvod2 model (exactly that class) pass through the frame sanitizer instead of the
// think-tag filter, and its template takes a reasoning effort.
bool runsZuruvod2(pellucor::ModelContainer& container) {
    return container.perform([](pellucor::ModelContext& context) {
        const auto* model = context.model.get();
        return model && typeid(*model) == typeid(pellucor::Zuruvod2);
    });
}

// How many tokens of history a prompt keeps: SSD-streamed experts cap the key-value size at the
// user's context setting.
std::int64_t contextBudgetOf(const std::optional<StreamedMoERuntimeSettings>& streaming, const CatalogModel& model) {
    return streaming && CatalogModel::isSSDStreamed(model.backend) ? streaming->contextTokens : model.ctxTokens;
}

// The tokens the model's tokenizer makes of a text (without the special tokens it adds).
TokenCounter counterOf(const std::shared_ptr<pellucor::ModelContainer>& container) {
    auto tokenizer = container ? container->tokenizer() : nullptr;
    if (!tokenizer) return {};
    return [tokenizer](std::string_view text) { return std::int64_t(tokenizer->encode(text, false).size()); };
}

// The messages before a prompt's pending one, as a session's transcript and as the signature the
// kept session is compared by.
std::vector<pellucor::Chat::Message> transcriptOf(std::span<const EngineMessage> messages) {
    std::vector<pellucor::Chat::Message> transcript;
    for (const auto& message : messages)
        transcript.push_back(message.role == EngineMessage::Role::assistant
                                 ? pellucor::Chat::Message::assistant(message.text)
                                 : pellucor::Chat::Message::user(message.text));
    return transcript;
}

std::vector<MLXEngine::PriorMessageKey> signatureOf(std::span<const EngineMessage> messages) {
    std::vector<MLXEngine::PriorMessageKey> keys;
    for (const auto& message : messages) keys.push_back({message.role, message.text});
    return keys;
}

// A new chat session over the loaded model, as the first turn of a conversation begins one: plain
// decoding (no speculative configuration), pictures fitted into 512 × 512.
std::shared_ptr<pellucor::ChatSession> newChatSession(const std::shared_ptr<pellucor::ModelContainer>& container,
                                                      const std::string& systemPrompt,
                                                      pellucor::GenerateParameters parameters,
                                                      std::vector<pellucor::Chat::Message> transcript) {
    pellucor::ChatSession::Options options;
    options.instructions = systemPrompt;
    options.generateParameters = std::move(parameters);
    options.processing.resize = pellucor::UserInputProcessing::Size{512, 512};
    return std::make_shared<pellucor::ChatSession>(container, std::move(transcript), std::move(options));
}

} // namespace

TokenCounter MLXEngine::tokenCounter() const {
    std::shared_ptr<pellucor::ModelContainer> container;
    {
        std::lock_guard lock(stateLock_);
        container = container_;
    }
    return counterOf(container);
}

// ---- Loading ------------------------------------------------------------------------------------

std::size_t MLXEngine::bufferCacheLimit(std::uint64_t physicalMemory, bool streaming) {
    if (physicalMemory < largeMachineBytes || streaming) return smallCacheLimit;
    return static_cast<std::size_t>(std::min<std::uint64_t>(physicalMemory / 50, largeCacheCap));
}

void MLXEngine::applyCacheLimit() const {
    const std::uint64_t memory = environment_.physicalMemory ? environment_.physicalMemory() : MLXEngine::systemPhysicalMemory();
    tensor::setCacheLimit(bufferCacheLimit(memory, streamingSettings_.has_value()));
}

std::optional<Zuruvod2StreamingConfig> MLXEngine::streamingConfig(const std::filesystem::path& directory) const {
    if (!streamingSettings_) return std::nullopt;
    Zuruvod2StreamingConfig config;
    std::error_code error;
    auto absolute = std::filesystem::absolute(directory, error);
    config.modelDirectory = (error ? directory : absolute).lexically_normal();
    // This engine's expert cache has a fixed size: Auto takes its usual 16 slots.
    const auto slots = streamingSettings_->expertCacheSlots;
    config.expertCacheSlots = slots == StreamedMoERuntimeSettings::automaticExpertCacheSlots ? 16 : slots;
    return config;
}

void MLXEngine::registerInAppModelTypes() {
    for (const auto& type : inAppModelTypes()) type.registerType();
}

std::uint64_t MLXEngine::systemPhysicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

// A template that does not parse or render is the model folder's fault, and no retry mends it; what
// a template raises on purpose (roles out of order, say) is its own sentence and stays as it is.
std::string MLXEngine::templateFailure(const std::string& what) {
    if (what.rfind("Chat template ", 0) != 0) return what;
    return what + (what.ends_with('.') ? "" : ".") + " The model's chat template can't be used: correct it in the model folder (tokenizer_config.json "
                  "or chat_template.jinja), or choose another model.";
}

EngineError MLXEngine::mapLoadError(const std::exception& error) {
    const std::string text = error.what();
    if (text.find("[quantize]") != std::string::npos)
        return EngineError::generationFailed("This model's quantization isn't supported by the in-memory runtime in this build.");
    if (containsIgnoringCase(text, "not supported") || containsIgnoringCase(text, "unsupported") ||
        containsIgnoringCase(text, "model type"))
        return EngineError::generationFailed("This model's architecture isn't supported by the in-memory runtime.");
    return EngineError::generationFailed("Couldn't load the model: " + text);
}

void MLXEngine::load(const LoadProgress& progress) {
    std::shared_ptr<Task> task;
    // Each waiter reads the result through its own copy of the future.
    std::shared_future<void> done;
    std::uint64_t generation = 0;
    bool started = false;
    {
        std::lock_guard lock(stateLock_);
        if (container_) return;
        if (inFlightLoad_) {
            task = inFlightLoad_;
        } else {
            generation = loadGeneration_;
            task = std::make_shared<Task>();
            auto promise = std::make_shared<std::promise<void>>();
            task->done = promise->get_future().share();
            auto self = shared_from_this();
            std::thread([self, promise, generation, progress, stop = task->stop.get_token()] {
                try {
                    self->performLoad(generation, progress, stop);
                    promise->set_value();
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            }).detach();
            inFlightLoad_ = task;
            started = true;
        }
        done = task->done;
    }
    auto clear = [&] {
        if (!started) return;
        std::lock_guard lock(stateLock_);
        if (loadGeneration_ == generation && inFlightLoad_ == task) inFlightLoad_.reset();
    };
    try {
        done.get();
    } catch (...) {
        clear();
        throw;
    }
    clear();
}

void MLXEngine::performLoad(std::uint64_t generation, const LoadProgress& progress, std::stop_token stop) {
    const std::string repoID = model_.sourceRepoID.value_or(model_.id);
    std::optional<std::filesystem::path> directory;
    if (environment_.localModelDirectory) directory = environment_.localModelDirectory(repoID);
    if (!directory) throw EngineError::unavailable("This model is not downloaded or its files are missing.");

    if (environment_.incompleteFiles)
        if (auto why = environment_.incompleteFiles(*directory)) throw EngineError::unavailable(*why);

    const std::optional<std::string> configJSON = readFile(*directory / "config.json");
    const CatalogModel capabilities = environment_.applyingKnownCapabilities
                                          ? environment_.applyingKnownCapabilities(model_, configJSON)
                                          : model_;

    // A hub snapshot that lacks its tokenizer (only the weights were fetched) takes it from its
    // repository through the downloader; a folder opened on this computer has no repository.
    std::optional<pellucor::TokenizerSource> tokenizerSource;
    std::error_code ec;
    const bool hasTokenizer = std::filesystem::exists(*directory / "tokenizer.json", ec) ||
                              std::filesystem::exists(*directory / "tokenizer.model", ec);
    if (environment_.downloader && !hasTokenizer && repoID.rfind("local/", 0) != 0 &&
        std::count(repoID.begin(), repoID.end(), '/') == 1)
        tokenizerSource = pellucor::TokenizerRepository{repoID, "main"};
    auto configuration = pellucor::ModelConfiguration::directory(directory->string(), std::nullopt, tokenizerSource);
    configuration.extraEOSTokens = capabilities.extraEOSTokens;
    NoDownloader refusing;
    pellucor::Downloader& downloader = environment_.downloader ? *environment_.downloader : refusing;

    std::optional<pellucor::HadamardQuantizedCheckpointPolicy> policy;
    if (configJSON && ZididHadamardQwen35::isZididConfig(*configJSON)) {
        try {
            policy.emplace(ZididHadamardQwen35::makePolicy(*configJSON));
        } catch (const std::exception& e) {
            throw EngineError::generationFailed(std::string("Couldn't load the model: ") + e.what());
        }
        ZididHadamardQwen35::registerCreators();
    }
    registerInAppModelTypes();

    const auto streaming = streamingConfig(*directory);
    applyCacheLimit();

    try {
        pellucor::LoadProgressHandlers handlers;
        // One bar for the reading of the weights and the preparation after it, which takes a while
        // of its own on a large model: the share of the load's time gone by. Each report is also
        // where an unload (a quit, another model chosen) stops the load: the weights are reported
        // every few megabytes read and after every one copied, so the load ends within moments
        // rather than after the last weight came from the disk.
        struct Estimate {
            std::mutex lock;
            LoadProgressEstimate estimate{LoadProgressEstimate::Clock::now()};
        };
        auto shared = std::make_shared<Estimate>();
        auto publish = [progress, shared, stop](std::optional<double> read, std::optional<double> prepared) {
            if (stop.stop_requested()) throw pellucor::CancellationError();
            if (!progress) return;
            double fraction = 0;
            {
                std::lock_guard lock(shared->lock);
                const auto now = LoadProgressEstimate::Clock::now();
                fraction = read ? shared->estimate.reading(*read, now) : shared->estimate.preparing(*prepared, now);
            }
            progress(fraction);
        };
        handlers.weights = [publish](const pellucor::Progress& p) { publish(p.fractionCompleted(), std::nullopt); };
        handlers.preparation = [publish](const pellucor::Progress& p) {
            publish(std::nullopt, p.totalUnitCount > 0 ? p.fractionCompleted() : 1.0);
        };
        // A model type the vision-language zoo builds loads through its factory (image input,
        // processor configuration); every other model through the text factory.
        const bool vision = configJSON && loadsAsVisionLanguage(*directory, *configJSON, capabilities.supportsVision);
        auto container = Zuruvod2StreamingLoadGate::shared().withStreamingConfig(streaming, [&] {
            const pellucor::HuggingFaceTokenizerLoader tokenizerLoader;
            if (vision)
                return pellucor::VLMModelFactory::shared().loadContainer(downloader, tokenizerLoader, configuration, false, handlers);
            return pellucor::LLMModelFactory::shared().loadContainer(downloader, tokenizerLoader, configuration, false, handlers);
        });

        // Only the in-application Zuruvod2 model streams its experts.
        std::function<void()> cleanup;
        std::function<std::exception_ptr()> poller;
        std::function<std::optional<pellucor::Zuruvod2StreamingStats>()> statsReader;
        if (streaming) {
            std::shared_ptr<pellucor::LanguageModel> loaded =
                container->perform([](pellucor::ModelContext& context) { return context.model; });
            auto* zuruvod2 = dynamic_cast<pellucor::Zuruvod2*>(loaded.get());
            if (!zuruvod2 || !zuruvod2->isStreamingExpertsActive())
                throw EngineError::generationFailed("SSD-streamed expert loader did not activate for " +
                                                    model_.displayName + ".");
            // Both do nothing once the model is gone.
            std::weak_ptr<pellucor::LanguageModel> weak = loaded;
            cleanup = [weak] {
                if (auto model = weak.lock()) static_cast<pellucor::Zuruvod2&>(*model).releaseStreamingResources();
            };
            poller = [weak]() -> std::exception_ptr {
                if (auto model = weak.lock()) return static_cast<pellucor::Zuruvod2&>(*model).consumeStreamingError();
                return nullptr;
            };
            statsReader = [weak]() -> std::optional<pellucor::Zuruvod2StreamingStats> {
                if (auto model = weak.lock()) return static_cast<pellucor::Zuruvod2&>(*model).streamingStats();
                return std::nullopt;
            };
        }
        if (policy)
            container->perform([&](pellucor::ModelContext& context) {
                ZididHadamardQwen35::prepareLoaded(*policy, *context.model);
            });

        if (stop.stop_requested()) throw pellucor::CancellationError();
        const std::string weightsDirectory = (*directory / "").string();
        if (auto cut = weightsCutFailure(weightsDirectory)) throw *cut;
        {
            std::lock_guard lock(stateLock_);
            if (loadGeneration_ == generation) {
                container_ = std::move(container);
                loadedDirectory_ = weightsDirectory;
                loadedCapabilities_ = capabilities;
                streamingCleanup_ = std::move(cleanup);
                streamingErrorPoller_ = std::move(poller);
                streamingStatsReader_ = std::move(statsReader);
                return;
            }
        }
        if (cleanup) cleanup();
        throw pellucor::CancellationError();
    } catch (const pellucor::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        throw mapLoadError(e);
    }
}

std::optional<nlohmann::json> MLXEngine::templateContext(pellucor::ModelContainer& container,
                                                         const CatalogModel& capabilities) const {
    const bool isZuruvod2 = runsZuruvod2(container);
    const bool thinkingEnabled = environment_.thinkingEnabled ? environment_.thinkingEnabled() : true;
    return additionalContext(isZuruvod2, capabilities.thinking, thinkingEnabled);
}

void MLXEngine::unload() {
    std::shared_ptr<Task> load, turn;
    std::function<void()> cleanup;
    {
        std::lock_guard lock(stateLock_);
        ++loadGeneration_;
        ++activeStreamToken_;
        load = std::exchange(inFlightLoad_, nullptr);
        turn = std::exchange(activeStreamTask_, nullptr);
        cleanup = std::exchange(streamingCleanup_, nullptr);
        streamingErrorPoller_ = nullptr;
        streamingStatsReader_ = nullptr;
        session_.reset();
        sessionConversationID_.reset();
        sessionSystemPrompt_.reset();
        container_.reset();
        loadedCapabilities_.reset();
        sessionKnownPriorSignature_.clear();
        sessionSignatureKnown_ = false;
    }
    if (load) load->stop.request_stop();
    if (turn) turn->stop.request_stop();
    if (cleanup) cleanup();
    tensor::setCacheLimit(0);
    tensor::clearCache();
}

// ---- Turns --------------------------------------------------------------------------------------

std::optional<nlohmann::json> MLXEngine::additionalContext(bool isZuruvod2, const std::optional<ThinkingConfig>& thinking,
                                                           bool thinkingEnabled) {
    if (isZuruvod2) {
        const bool off = thinking && thinking->toggleable && !thinkingEnabled;
        return nlohmann::json{{"reasoning_effort", off ? "none" : "high"}};
    }
    if (!thinking) return std::nullopt;
    if (thinking->open == "<|content_thinking|>" && thinking->close == "<|end_message|>" && !thinking->startsInside &&
        !thinking->toggleable)
        return nlohmann::json{{"reasoning_effort", "high"}};
    if (thinking->toggleable) return nlohmann::json{{"enable_thinking", thinkingEnabled}};
    return std::nullopt;
}

bool MLXEngine::isVisionLanguageConfig(const std::string& configJSON) {
    try {
        const auto config = pellucor::json5().parse(configJSON);
        if (!config.is_object()) return false;
        const auto type = config.find("model_type");
        return type != config.end() && type->is_string() &&
               pellucor::VLMTypeRegistry::shared().contains(type->get<std::string>());
    } catch (const std::exception&) {
        return false;
    }
}

bool MLXEngine::loadsAsVisionLanguage(const std::filesystem::path& directory, const std::string& configJSON,
                                      bool supportsVision) {
    if (!isVisionLanguageConfig(configJSON)) return false;
    const auto config = pellucor::json5().parse(configJSON);
    const std::string type = config.at("model_type").get<std::string>();
    if (!pellucor::LLMTypeRegistry::shared().contains(type)) return true;
    return supportsVision && config.contains("vision_config") && checkpointHasVisionWeights(directory);
}

bool MLXEngine::checkpointHasVisionWeights(const std::filesystem::path& directory) {
    static const char* const namespaces[] = {"vision_tower.", "model.vision_tower.", "visual.", "model.visual.",
                                             "vision_model.", "model.vision_model.", "vision_encoder.",
                                             "multi_modal_projector.", "model.multi_modal_projector.",
                                             "embed_vision.", "model.embed_vision."};
    auto isVision = [](const std::string& name) {
        for (const char* prefix : namespaces)
            if (name.starts_with(prefix)) return true;
        return false;
    };
    std::error_code ec;
    if (const auto index = readFile(directory / "model.safetensors.index.json")) {
        // Bounded as the loader reads it: a page of brackets would become a value tree some forty
        // times its size. One that does not parse leaves the weights files to say.
        nlohmann::json parsed;
        try {
            parsed = pellucor::parsePlainJSON(*index, 8);
        } catch (const std::exception&) {
        }
        const auto map = parsed.is_object() ? parsed.find("weight_map") : parsed.end();
        if (map != parsed.end() && map->is_object()) {
            for (const auto& [name, file] : map->items())
                if (isVision(name)) return true;
            return false;
        }
    }
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".safetensors") continue;
        try {
            for (const auto& [name, array] : tensor::loadSafetensors(it->path().string()).arrays)
                if (isVision(name)) return true;
        } catch (const std::exception&) {
            // An unreadable file fails the load itself, with its own message.
        }
    }
    return false;
}

std::vector<pellucor::UserInputImage> MLXEngine::decodeImages(const std::vector<std::vector<std::uint8_t>>& files) {
    std::vector<pellucor::UserInputImage> images;
    for (const auto& file : files) {
        if (file.empty() || file.size() > pellucor::Bitmap::maximumFileBytes ||
            file.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            continue;
        const int length = static_cast<int>(file.size());
        int width = 0, height = 0, channels = 0;
        if (!tensor::imageDecoderInputFits(file.data(), file.size()) ||
            !stbi_info_from_memory(file.data(), length, &width, &height, &channels) || width <= 0 || height <= 0 ||
            static_cast<std::int64_t>(width) * height > pellucor::Bitmap::maximumPixels)
            continue;
        std::unique_ptr<unsigned char, void (*)(void*)> pixels(
            stbi_load_from_memory(file.data(), length, &width, &height, &channels, 4), stbi_image_free);
        if (!pixels) continue;
        pellucor::Bitmap bitmap;
        bitmap.width = width;
        bitmap.height = height;
        bitmap.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        images.push_back(pellucor::UserInputImage::bitmap(std::move(bitmap)));
    }
    return images;
}

bool MLXEngine::canonicallyEqual(const std::string& a, const std::string& b) { return a == b || nfc(a) == nfc(b); }

bool MLXEngine::sameSignature(const std::vector<PriorMessageKey>& a, const std::vector<PriorMessageKey>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].role != b[i].role || !canonicallyEqual(a[i].text, b[i].text)) return false;
    return true;
}

EngineEventStream MLXEngine::stream(std::vector<EngineMessage> history, std::string systemPrompt, double temperature,
                                    pellucor::Uuid conversationID) {
    auto channel = makeEngineEventStream();
    EngineEventSink sink = channel.second;
    std::uint64_t token = 0;
    std::shared_ptr<Task> previous;
    {
        std::lock_guard lock(stateLock_);
        token = ++activeStreamToken_;
        previous = activeStreamTask_;
    }
    if (previous) previous->stop.request_stop();

    auto task = std::make_shared<Task>();
    auto promise = std::make_shared<std::promise<void>>();
    task->done = promise->get_future().share();
    {
        std::lock_guard lock(stateLock_);
        if (activeStreamToken_ == token)
            activeStreamTask_ = task;
        else
            task->stop.request_stop();
    }
    std::weak_ptr<Task> weakTask = task;
    sink.setOnTermination([weakTask] {
        if (auto t = weakTask.lock()) t->stop.request_stop();
    });
    auto self = shared_from_this();
    turns_.post([self, token, task, previous, promise, sink, history = std::move(history),
                 systemPrompt = std::move(systemPrompt), temperature, conversationID]() mutable {
        self->runTurn(token, task, previous, sink, std::move(history), systemPrompt, temperature, conversationID);
        promise->set_value();
    });
    return std::move(channel.first);
}

void MLXEngine::runTurn(std::uint64_t token, const std::shared_ptr<Task>& task, const std::shared_ptr<Task>& previous,
                        const EngineEventSink& sink, std::vector<EngineMessage> history,
                        const std::string& systemPrompt, double temperature, const pellucor::Uuid& conversationID) {
    const std::stop_token stop = task->stop.get_token();
    std::optional<ThinkingEventRouter> router;
    std::string answer;
    auto emitAnswer = [&](EngineEvent event) {
        if (auto* delta = event.as<EngineEvent::Delta>()) answer += delta->text;
        sink.send(std::move(event));
    };
    auto dropSession = [&] {
        std::lock_guard lock(stateLock_);
        session_.reset();
        sessionKnownPriorSignature_.clear();
        sessionSignatureKnown_ = false;
    };
    // The session in use by this turn, once chosen.
    std::shared_ptr<pellucor::ChatSession> session;

    try {
        if (previous) std::shared_future<void>(previous->done).wait();
        if (stop.stop_requested()) throw pellucor::CancellationError();

        bool isCurrent = false;
        std::uint64_t generation = 0;
        std::shared_ptr<pellucor::ModelContainer> container;
        std::optional<CatalogModel> snapshotCapabilities;
        std::shared_ptr<pellucor::ChatSession> keptSession;
        std::optional<pellucor::Uuid> keptConversation;
        std::optional<std::string> keptSystemPrompt;
        std::vector<PriorMessageKey> keptSignature;
        bool keptSignatureKnown = false;
        std::function<std::exception_ptr()> poller;
        std::string weightsDirectory;
        {
            std::lock_guard lock(stateLock_);
            isCurrent = token == activeStreamToken_;
            weightsDirectory = loadedDirectory_;
            generation = loadGeneration_;
            container = container_;
            snapshotCapabilities = loadedCapabilities_;
            keptSession = session_;
            keptConversation = sessionConversationID_;
            keptSystemPrompt = sessionSystemPrompt_;
            keptSignature = sessionKnownPriorSignature_;
            keptSignatureKnown = sessionSignatureKnown_;
            poller = streamingErrorPoller_;
        }
        if (!isCurrent) throw pellucor::CancellationError();
        if (!container) throw EngineError::generationFailed("Model is not loaded.");

        const CatalogModel capabilities =
            snapshotCapabilities ? *snapshotCapabilities
                                 : (environment_.applyingKnownCapabilities
                                        ? environment_.applyingKnownCapabilities(model_, std::nullopt)
                                        : model_);
        auto trimmed = PromptBuilder::trimmed(std::move(history), contextBudgetOf(streamingSettings_, capabilities),
                                              counterOf(container));
        if (trimmed.empty() || trimmed.back().role != EngineMessage::Role::user)
            throw EngineError::generationFailed("No pending user message.");
        const EngineMessage pending = trimmed.back();
        const std::span<const EngineMessage> prior(trimmed.data(), trimmed.size() - 1);
        std::vector<PriorMessageKey> priorKeys = signatureOf(prior);
        auto priorTranscript = [prior] { return transcriptOf(prior); };
        auto storeSignature = [&](bool storeSession) {
            std::lock_guard lock(stateLock_);
            if (activeStreamToken_ != token || loadGeneration_ != generation) return;
            if (storeSession) {
                session_ = session;
                sessionConversationID_ = conversationID;
                sessionSystemPrompt_ = systemPrompt;
            }
            sessionKnownPriorSignature_ = priorKeys;
            sessionSignatureKnown_ = true;
        };
        const bool samePrompt = keptSystemPrompt && canonicallyEqual(*keptSystemPrompt, systemPrompt);
        if (keptSession && keptConversation == conversationID && samePrompt) {
            session = keptSession;
            session->generateParameters.temperature = samplingTemperature(temperature);
            if (!keptSignatureKnown || !sameSignature(keptSignature, priorKeys)) {
                // The conversation went on otherwise than the session saw it (a stopped or
                // regenerated answer, an edit, a message trimmed away): the session takes the
                // history as it is now and keeps the cached tokens the two share, so that only
                // what differs is read again.
                session->replaceTranscript(priorTranscript());
                storeSignature(false);
            }
        } else {
            session = newChatSession(container, systemPrompt, sessionParameters(temperature, streamingSettings_),
                                     priorTranscript());
            storeSignature(true);
        }
        // The prompt pass calls this after every chunk, and within one as its evaluation goes
        // on, with the count of tokens it reads in all (a prompt of one token has no chunk). A
        // turn still reading its prompt a moment after it began shows how far it got, a few
        // times a second; a short one, answered before the window could show it, sends nothing,
        // nor does the end of the last chunk, which the answer follows at once.
        struct Reading {
            std::atomic<std::int64_t> total{0};
            std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> lastSent;
            std::chrono::steady_clock::duration delay, interval;
            // Whether a report is due now: past the first moment and the interval since the last.
            bool due() {
                const auto now = std::chrono::steady_clock::now();
                if (now - began < delay || (lastSent && now - *lastSent < interval)) return false;
                lastSent = now;
                return true;
            }
        };
        auto reading = std::make_shared<Reading>();
        reading->delay = environment_.readingReportDelay;
        reading->interval = environment_.readingReportInterval;
        session->generateParameters.prefill.progress = [sink, reading](std::int64_t done, std::int64_t total) {
            reading->total.store(total);
            if (done + 1 < total && reading->due()) sink.send(EngineEvent::prefill(done, total));
        };
        // A picture's encoding comes before the prompt's chunks and may take longer than all of
        // them: it is told the same way, as its own stage.
        session->generateParameters.prefill.imageProgress = [sink, reading](std::int64_t done, std::int64_t total) {
            if (done < total && reading->due()) sink.send(EngineEvent::imageEncoding(done, total));
        };
        bool readingNoted = false;
        auto noteReading = [&](std::optional<std::int64_t> reported) {
            if (readingNoted) return;
            const std::int64_t total = reading->total.load();
            if (total > 0) reported = total;
            if (!reported) return;
            readingNoted = true;
            std::lock_guard lock(stateLock_);
            lastPromptTokensRead_ = *reported;
        };
        {
            std::lock_guard lock(stateLock_);
            lastPromptTokensRead_.reset();
        }

        applyCacheLimit();
        const bool isZuruvod2 = runsZuruvod2(*container);
        std::optional<pellucor::DazovozFrameSanitizer> frames;
        if (isZuruvod2) frames.emplace();
        const bool runtimeSplitsReasoning = container->perform(
            [](pellucor::ModelContext& context) { return context.configuration.reasoningConfig.has_value(); });

        const bool thinkingEnabled = environment_.thinkingEnabled ? environment_.thinkingEnabled() : true;
        if (auto context = additionalContext(isZuruvod2, capabilities.thinking, thinkingEnabled))
            session->additionalContext = std::move(*context);

        if (!isZuruvod2 && !runtimeSplitsReasoning) {
            if (capabilities.thinking) {
                const bool enabled = !(capabilities.thinking->toggleable && !thinkingEnabled);
                router.emplace(capabilities.thinking->makeFilter(enabled, false));
            } else {
                router.emplace(ThinkTagFilter(ThinkTagFilter::Mode::content, "", ""));
            }
        }

        std::vector<pellucor::UserInputImage> images;
        if (capabilities.supportsVision) images = decodeImages(pending.images);
        auto checkPoller = [&] {
            if (auto cut = weightsCutFailure(weightsDirectory)) {
                // The weights read as zeros now: the next turn loads the model again.
                std::lock_guard lock(stateLock_);
                if (loadGeneration_ == generation) {
                    container_.reset();
                    loadedCapabilities_.reset();
                }
                throw *cut;
            }
            if (!poller) return;
            if (auto error = poller()) std::rethrow_exception(error);
        };
        std::optional<double> tokensPerSecond;
        std::optional<pellucor::GenerateCompletionInfo> info;
        // Whether the session keeps this exchange in its transcript: it drops a reply that showed
        // nothing, or that held a tool call it rejected.
        bool producedOutput = false, rejectedCall = false;
        {
            auto events = session->streamDetails(pending.text, pellucor::Chat::Role::user, std::move(images));
            // A cancelled turn stops the response even while it is still reading the prompt:
            // cancelling the response's stream stops its prompt pass within a chunk, and the
            // wait for its events below ends at once.
            std::stop_callback interrupt(stop, [session, &events] {
                try {
                    session->interrupt();
                } catch (...) {
                }
                events.cancel();
            });
            std::exception_ptr failed;
            try {
                // The response's own thread runs this on each event as it comes: no thread
                // here waits for each token.
                events.consumeOnProducer([&](pellucor::Generation& event) {
                    try {
                        if (stop.stop_requested()) throw pellucor::CancellationError();
                        checkPoller();
                        if (event.kind == pellucor::Generation::Kind::info && event.info)
                            noteReading(event.info->promptTokenCount);
                        else
                            noteReading(std::nullopt);
                        switch (event.kind) {
                        case pellucor::Generation::Kind::chunk:
                            if (event.text.empty()) break;
                            producedOutput = true;
                            if (frames) {
                                frames->append(event.text);
                                if (auto text = frames->drain(false); !text.empty()) emitAnswer(EngineEvent::delta(text));
                            } else if (router)
                                router->consume(event.text, emitAnswer);
                            else
                                emitAnswer(EngineEvent::delta(event.text));
                            break;
                        case pellucor::Generation::Kind::reasoning:
                            producedOutput = true;
                            if (!event.text.empty()) sink.send(EngineEvent::thinkingDelta(event.text));
                            break;
                        case pellucor::Generation::Kind::toolCall: producedOutput = true; break;
                        case pellucor::Generation::Kind::rejectedToolCall: rejectedCall = true; break;
                        case pellucor::Generation::Kind::info:
                            info = event.info;
                            if (event.info && event.info->generateTime > 0)
                                tokensPerSecond =
                                    static_cast<double>(event.info->generationTokenCount) / event.info->generateTime;
                            break;
                        default: break;
                        }
                        return true;
                    } catch (...) {
                        failed = std::current_exception();
                        return false;
                    }
                });
                if (failed) std::rethrow_exception(failed);
            } catch (...) {
                // The response must be over before the next turn may use the model.
                events.cancel();
                session->synchronize();
                throw;
            }
            if (stop.stop_requested()) {
                session->synchronize();
                throw pellucor::CancellationError();
            }
        }
        checkPoller();
        if (router) router->finish(emitAnswer);
        if (frames)
            if (auto text = frames->drain(true); !text.empty()) emitAnswer(EngineEvent::delta(text));

        auto signature = priorKeys;
        signature.push_back({EngineMessage::Role::user, pending.text});
        signature.push_back({EngineMessage::Role::assistant, answer});
        {
            std::lock_guard lock(stateLock_);
            if (info) lastCompletionInfo_ = info;
            if (activeStreamToken_ == token && loadGeneration_ == generation && session_ == session) {
                // An exchange the session dropped leaves what it saw unknown: the next turn hands
                // it the history as the chat shows it.
                const bool kept = producedOutput && !rejectedCall &&
                                  !(info && info->stopReason == pellucor::GenerateStopReason::cancelled);
                sessionKnownPriorSignature_ = std::move(signature);
                sessionSignatureKnown_ = kept;
            }
        }
        sink.send(EngineEvent::completed(tokensPerSecond));
        sink.finish();
    } catch (const pellucor::CancellationError&) {
        if (router) router->flushOnCancel(emitAnswer);
        {
            // The session stays, with the tokens it cached (a stopped answer's among them); what
            // its transcript now holds is not known here, so the next turn hands it the history.
            std::lock_guard lock(stateLock_);
            if (session && session_ == session) sessionSignatureKnown_ = false;
        }
        // What the stopped work held goes back to the system.
        tensor::clearCache();
        sink.send(EngineEvent::completed());
        sink.finish();
    } catch (const EngineError&) {
        dropSession();
        sink.fail(std::current_exception());
    } catch (const tokenizers::TemplateError& e) {
        dropSession();
        sink.fail(std::make_exception_ptr(EngineError::generationFailed(templateFailure(e.what()))));
    } catch (const std::exception& e) {
        dropSession();
        sink.fail(std::make_exception_ptr(EngineError::generationFailed(e.what())));
    }
    std::lock_guard lock(stateLock_);
    if (activeStreamToken_ == token) activeStreamTask_.reset();
}

} // namespace brindle
