#pragma once

// The SSD-streamed engine: answers chat turns for a catalog model installed as a Tarnel
// directory, run by the streaming engine (the dense core and the key-value state in memory, the
// routed experts read from the SSD for every token). The engine holds the catalog entry, the
// directory and the streaming settings; a load makes one session, which owns everything loaded
// and runs one turn at a time.

#include "Engine/CatalogModel.h"
#include "Engine/ChatEngine.h"
#include "Engine/StreamedMoERuntimeSettings.h"
#include "Engine/StreamedMoESession.h"
#include "Engine/TurnThread.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace brindle {

class StreamedMoEEngine : public ChatEngine, public std::enable_shared_from_this<StreamedMoEEngine> {
public:
    using Environment = StreamedMoEEnvironment;

    // Precondition: the entry's backend is `streamedMoE`.
    static std::shared_ptr<StreamedMoEEngine> make(CatalogModel model, std::filesystem::path modelDirectory,
                                                   StreamedMoERuntimeSettings runtimeSettings, Environment environment);
    StreamedMoEEngine(CatalogModel model, std::filesystem::path modelDirectory,
                      StreamedMoERuntimeSettings runtimeSettings, Environment environment);
    ~StreamedMoEEngine() override;

    // The runtime's maker of streamed engines over one environment.
    static std::function<std::shared_ptr<ChatEngine>(const CatalogModel&, const std::filesystem::path&,
                                                     const StreamedMoERuntimeSettings&)>
    maker(Environment environment);

    std::string id() const override { return model_.id; }
    bool isLoaded() const override;
    void load(const LoadProgress& progress) override;
    void unload() override;
    EngineEventStream stream(std::vector<EngineMessage> history, std::string systemPrompt, double temperature,
                             pellucor::Uuid conversationID) override;

    const CatalogModel& model() const { return model_; }
    const std::filesystem::path& modelDirectory() const { return modelDirectory_; }
    const StreamedMoERuntimeSettings& runtimeSettings() const { return runtimeSettings_; }
    // The session of the current load (absent while not loaded).
    std::shared_ptr<StreamedMoESession> session() const;

    // Any load failure as the error the engine reports: cancellation and `EngineError` pass
    // unchanged; everything else becomes "Couldn’t load the SSD-streamed model: " and its text.
    [[noreturn]] static void rethrowMappedLoadError(std::exception_ptr error);

private:
    struct Task {
        std::stop_source stop;
        std::shared_future<void> done;
    };

    void performLoad(std::uint64_t generation, const LoadProgress& progress, std::stop_token stop);

    const CatalogModel model_;
    const std::filesystem::path modelDirectory_;
    const StreamedMoERuntimeSettings runtimeSettings_;
    const std::shared_ptr<const Environment> environment_;

    mutable std::mutex stateLock_;
    std::shared_ptr<StreamedMoESession> session_;
public:
    // The pack's files as the loaded model found them: their size and identity on disk.
    struct PackFile {
        std::uintmax_t size = 0;
        std::uint64_t device = 0, inode = 0;
    };
    using PackFiles = std::map<std::filesystem::path, PackFile>;

private:
    std::shared_ptr<const PackFiles> packFiles_;
    // Set by a turn that found one of them cut short or replaced: the model is loaded anew.
    std::shared_ptr<std::atomic<bool>> packChanged_;
    std::shared_ptr<Task> inFlightLoad_;
    std::uint64_t loadGeneration_ = 0;
    // The newest turn's stop: a newer turn stops it, running or still queued.
    std::shared_ptr<std::stop_source> newestTurn_;
    // Every turn runs here, one after the other.
    TurnThread turns_;
};

} // namespace brindle
