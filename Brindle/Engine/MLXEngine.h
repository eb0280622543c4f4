#pragma once

// The in-memory engine: answers chat turns with a catalog model whose files lie on the local
// disk, loaded whole into memory by the model runtime. The chat session of a conversation is
// kept between turns, stopped ones included, so a turn reads only the tokens its prompt does not
// share with what the session cached: the new message, or from where a stopped, regenerated or
// edited answer differs. Loads and turns run on threads of their own; `unload()` cancels both.

#include "PellucorCommon/Loading/Downloader.h"
#include "Engine/CatalogModel.h"
#include "Engine/ChatEngine.h"
#include "Engine/StreamedMoERuntimeSettings.h"
#include "Engine/ThinkTagFilter.h"
#include "Engine/TurnThread.h"
#include "Engine/Zuruvod2StreamingLoadGate.h"

#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/Generation.h"
#include "PellucorCommon/UserInput/UserInput.h"
#include "PellucorZuruvod2/Zuruvod2Experts.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pellucor {
class ChatSession;
class ModelContainer;
} // namespace pellucor

namespace brindle {

class MLXEngine : public ChatEngine, public std::enable_shared_from_this<MLXEngine> {
public:
    // What the engine needs of the application around it. Absent entries take the plain
    // behaviour named beside them.
    struct Environment {
        // The local hub snapshot of a repository id (absent: the model is not downloaded).
        std::function<std::optional<std::filesystem::path>(const std::string& repoID)> localModelDirectory;
        // Why the folder's files can't be whole (a weight file shorter than its header says), in
        // the user's words, or nothing (absent: not checked).
        std::function<std::optional<std::string>(const std::filesystem::path&)> incompleteFiles;
        // The catalog entry refined from "config.json" (absent: the entry unchanged).
        std::function<CatalogModel(const CatalogModel&, const std::optional<std::string>& configJSON)>
            applyingKnownCapabilities;
        // The user's thinking switch (absent: on).
        std::function<bool()> thinkingEnabled;
        // The machine's physical memory in bytes (absent: read from the system).
        std::function<std::uint64_t()> physicalMemory;
        // Fetches what a model's configuration names on the hub but the disk lacks (the app's
        // hub downloader over the model store's hub client); absent: such a load fails, saying so.
        std::shared_ptr<pellucor::Downloader> downloader;
        // How long after a turn began its prompt's reading is first reported (a turn answered
        // sooner shows no progress row at all), and how often at most after that.
        std::chrono::milliseconds readingReportDelay{250};
        std::chrono::milliseconds readingReportInterval{100};
    };

    // (role, text) of a message the kept session has seen; images are not part of it.
    struct PriorMessageKey {
        EngineMessage::Role role = EngineMessage::Role::user;
        std::string text;
        bool operator==(const PriorMessageKey&) const = default;
    };

    static std::shared_ptr<MLXEngine> make(CatalogModel model, std::optional<StreamedMoERuntimeSettings> streamingSettings,
                                           Environment environment);
    MLXEngine(CatalogModel model, std::optional<StreamedMoERuntimeSettings> streamingSettings, Environment environment);
    ~MLXEngine() override;

    // The runtime's maker of in-memory engines over one environment.
    static std::function<std::shared_ptr<ChatEngine>(const CatalogModel&, std::optional<StreamedMoERuntimeSettings>)>
    maker(Environment environment);

    std::string id() const override { return model_.id; }
    bool isLoaded() const override;
    TokenCounter tokenCounter() const override;
    void load(const LoadProgress& progress) override;
    void unload() override;
    EngineEventStream stream(std::vector<EngineMessage> history, std::string systemPrompt, double temperature,
                             pellucor::Uuid conversationID) override;

    const CatalogModel& model() const { return model_; }
    const std::optional<StreamedMoERuntimeSettings>& streamingSettings() const { return streamingSettings_; }
    // The capabilities refined at load time (absent while not loaded).
    std::optional<CatalogModel> loadedCapabilities() const;
    // The completion report of the newest turn that had one (for diagnostics).
    std::optional<pellucor::GenerateCompletionInfo> lastCompletionInfo() const;
    // How many prompt tokens the newest turn read, the tokens not reused from the session's
    // cache (for diagnostics): as its chunked prompt pass counted them, stopped turns included;
    // for a prompt pass without chunks (one token, or a model that reads its prompt in its first
    // step) as the turn's completion reports them; absent while neither is known.
    std::optional<std::int64_t> lastPromptTokensRead() const;
    // The SSD expert streamer's counters (requests, hits, misses, bytes, read time, slot memory)
    // while a model with streamed experts is loaded; absent otherwise.
    std::optional<pellucor::Zuruvod2StreamingStats> streamingStats() const;

    // The template context of a turn (nothing: leave the session's value unchanged).
    static std::optional<nlohmann::json> additionalContext(bool isZuruvod2, const std::optional<ThinkingConfig>& thinking,
                                                           bool thinkingEnabled);
    // The generation settings of a new chat session: the reply cap, the sampling settings and the
    // cache settings (full-precision caches, capped at the streamed context when experts are
    // streamed).
    static pellucor::GenerateParameters sessionParameters(double temperature,
                                                          const std::optional<StreamedMoERuntimeSettings>& streaming);
    // The sampler's temperature for the caller's: greedy (0) at zero, below zero or for NaN.
    static float samplingTemperature(double temperature);
    // Any load failure as the error the user sees.
    static EngineError mapLoadError(const std::exception& error);
    // This computer's physical memory in bytes (0 when the system does not say).
    static std::uint64_t systemPhysicalMemory();
    // A chat template's failure as the error the user sees.
    static std::string templateFailure(const std::string& what);
    // Registers the application's own model types (LFM3's reading of its configuration, Zoziv25,
    // Zuruvod2) with the runtime's registries, as every load does.
    static void registerInAppModelTypes();
    // The array library's buffer-cache limit for a machine with `physicalMemory` bytes.
    static std::size_t bufferCacheLimit(std::uint64_t physicalMemory, bool streaming);
    // The attached image files that decode (at most `pellucor::Bitmap::maximumPixels` each);
    // the others are skipped.
    static std::vector<pellucor::UserInputImage> decodeImages(const std::vector<std::vector<std::uint8_t>>& files);
    // True when config.json names a model type of the vision-language zoo.
    static bool isVisionLanguageConfig(const std::string& configJSON);
    // Whether the folder's checkpoint loads through the vision-language factory: its type is one
    // the vision-language zoo builds, and either the text zoo has no model of that type or the
    // model takes images and the checkpoint holds a vision tower's weights. A text-only checkpoint
    // of a type both zoos build (no vision tower) loads as a text model.
    static bool loadsAsVisionLanguage(const std::filesystem::path& directory, const std::string& configJSON,
                                      bool supportsVision);
    // True when a weight of the folder's checkpoint (its index, else its files' headers) lies in
    // a vision tower's or its projector's namespace.
    static bool checkpointHasVisionWeights(const std::filesystem::path& directory);
    // Whether two texts are canonically equivalent Unicode.
    static bool canonicallyEqual(const std::string& a, const std::string& b);
    static bool sameSignature(const std::vector<PriorMessageKey>& a, const std::vector<PriorMessageKey>& b);

private:
    struct Task;
    struct Snapshot;

    void performLoad(std::uint64_t generation, const LoadProgress& progress, std::stop_token stop);
    void runTurn(std::uint64_t token, const std::shared_ptr<Task>& task, const std::shared_ptr<Task>& previous,
                 const EngineEventSink& sink, std::vector<EngineMessage> history, const std::string& systemPrompt,
                 double temperature, const pellucor::Uuid& conversationID);
    void applyCacheLimit() const;
    // The template context a turn of the loaded model renders with (nothing: the session's own).
    std::optional<nlohmann::json> templateContext(pellucor::ModelContainer& container,
                                                  const CatalogModel& capabilities) const;
    std::optional<Zuruvod2StreamingConfig> streamingConfig(const std::filesystem::path& directory) const;

    const CatalogModel model_;
    const std::optional<StreamedMoERuntimeSettings> streamingSettings_;
    const Environment environment_;
    // Every turn runs here, one after the other (a turn waits for the one before it anyway).
    TurnThread turns_;

    mutable std::mutex stateLock_;
    std::shared_ptr<pellucor::ModelContainer> container_;
    std::optional<CatalogModel> loadedCapabilities_;
    std::function<void()> streamingCleanup_;
    std::function<std::exception_ptr()> streamingErrorPoller_;
    // The folder the loaded model's weights were mapped from (see `weightsCutFailure`).
    std::string loadedDirectory_;
    std::function<std::optional<pellucor::Zuruvod2StreamingStats>()> streamingStatsReader_;
    std::shared_ptr<pellucor::ChatSession> session_;
    std::optional<pellucor::Uuid> sessionConversationID_;
    std::optional<std::string> sessionSystemPrompt_;
    std::vector<PriorMessageKey> sessionKnownPriorSignature_;
    // False when the session's transcript is not known to match the signature (after a stopped
    // turn): the next turn of its conversation hands it the history.
    bool sessionSignatureKnown_ = false;
    std::shared_ptr<Task> inFlightLoad_;
    std::uint64_t loadGeneration_ = 0;
    std::shared_ptr<Task> activeStreamTask_;
    std::uint64_t activeStreamToken_ = 0;
    std::optional<pellucor::GenerateCompletionInfo> lastCompletionInfo_;
    std::optional<std::int64_t> lastPromptTokensRead_;
};

} // namespace brindle
