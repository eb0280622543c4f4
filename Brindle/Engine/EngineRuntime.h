#pragma once

// The application's single engine slot. At most one local engine (in-memory or SSD-streamed) is
// resident; the on-device engine is made once and always kept. Before every turn the chat
// controller asks for the engine of the selected model; the runtime downloads the model when it
// is missing, makes and loads the engine while publishing progress, and hands it out. Every
// request carries a token: work of a superseded request ends with a cancellation error and
// publishes nothing. An idle model is unloaded after the configured number of minutes.
//
// Everything here runs on the main thread (the scheduler's); downloads and loads run in the
// background and come back to the main thread, where the token is tested again.

#include "Engine/AppleIntelligenceEngine.h"
#include "Engine/CatalogModel.h"
#include "Engine/ChatEngine.h"
#include "Engine/EngineModelStore.h"
#include "Engine/EngineScheduler.h"
#include "Engine/StreamedMoERuntimeSettings.h"
#include "Engine/UserDefaults.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindle {

class EngineRuntime {
public:
    using EnginePtr = std::shared_ptr<ChatEngine>;
    using Clock = EngineScheduler::Clock;
    // Receives the engine, or the failure (an `EngineError`, the store's or the load's own error,
    // or `pellucor::CancellationError` for a superseded request).
    using Completion = std::function<void(EnginePtr, std::exception_ptr)>;
    using LocalEngineFactory = std::function<EnginePtr(const CatalogModel&)>;

    // The published state of the slot.
    struct EngineState {
        enum class Kind { downloading, loading, ready, generating, empty };
        Kind kind = Kind::empty;
        std::string id;
        double fraction = 0.0; // loading progress, only for `loading`

        static EngineState downloading(std::string id) { return {Kind::downloading, std::move(id), 0.0}; }
        static EngineState loading(std::string id, double fraction) { return {Kind::loading, std::move(id), fraction}; }
        static EngineState ready(std::string id) { return {Kind::ready, std::move(id), 0.0}; }
        static EngineState generating(std::string id) { return {Kind::generating, std::move(id), 0.0}; }
        static EngineState empty() { return {}; }
        bool operator==(const EngineState&) const = default;
    };

    // How the built-in choice by backend makes local engines, given the model as the store
    // resolved it. The in-memory engine serves `mlx` (no streaming settings) and `mlxStreamed`
    // (with them); the SSD-streamed engine serves `streamedMoE` over its installed directory. A
    // missing maker means this build cannot run that backend.
    struct EngineMakers {
        std::function<EnginePtr(const ResolvedModel&, std::optional<StreamedMoERuntimeSettings>)> inMemory;
        std::function<EnginePtr(const ResolvedModel&, const std::filesystem::path&, const StreamedMoERuntimeSettings&)>
            streamed;
    };

    static constexpr const char* autoUnloadMinutesKey = "autoUnloadMinutes";
    static constexpr std::int64_t defaultAutoUnloadMinutes = 10;
    static constexpr std::chrono::seconds idleCheckInterval{60};

    EngineRuntime(std::shared_ptr<EngineModelStore> modelStore, UserDefaults& defaults, EngineScheduler& scheduler,
                  EngineMakers makers = {}, std::shared_ptr<AppleIntelligenceEngine> appleEngine = nullptr);
    ~EngineRuntime();
    EngineRuntime(const EngineRuntime&) = delete;
    EngineRuntime& operator=(const EngineRuntime&) = delete;

    const EngineState& state() const { return state_; }
    Clock::time_point lastUsedAt() const { return lastUsedAt_; }
    const std::shared_ptr<AppleIntelligenceEngine>& appleEngine() const { return appleEngine_; }
    // Called whenever `state` or `lastUsedAt` changes to a different value.
    std::size_t addObserver(std::function<void()> observer);
    void removeObserver(std::size_t handle);

    // When set, makes every local engine instead of the built-in choice by backend.
    LocalEngineFactory localEngineFactory;

    // The engine that answers turns for `id`, ready for `stream`. The completion runs on the
    // main thread: at once when nothing has to be waited for, later otherwise.
    void engine(const std::string& id, Completion completion);
    // The chat controller starts a turn of the resident engine `id`.
    void beginGenerating(const std::string& id);
    // A turn of any engine ended (or its conversation was deleted).
    void endGenerating();
    // Ejects the resident model.
    void unloadSlot();
    // The files of model `id` were removed.
    void modelDeleted(const std::string& id);
    // The SSD-streaming settings changed: a resident streamed model loads again on its next turn.
    void streamedModelSettingsDidChange();
    // The idle check, run by the timer every minute.
    void autoUnloadTick();

    std::uint64_t activeRequestToken() const { return activeRequestToken_->load(); }
    const EnginePtr& residentEngine() const { return modelEngine_; }

private:
    bool isGenerating() const { return state_.kind == EngineState::Kind::generating; }
    bool isCurrent(std::uint64_t token) const { return token == activeRequestToken_->load(); }
    std::uint64_t nextRequestToken() { return activeRequestToken_->fetch_add(1) + 1; }
    void setState(EngineState state);
    void setLastUsedAt(Clock::time_point t);
    void notify();
    void unloadSlotPreservingRequestToken();
    void loadDidSucceed(const EnginePtr& engine, const std::string& id);
    void loadDidFail(const EnginePtr& engine);
    void afterDownload(const ResolvedModel& model, std::uint64_t token, std::exception_ptr error,
                       const Completion& completion);
    void prepareEngine(const ResolvedModel& model, std::uint64_t token, const Completion& completion);
    EnginePtr makeEngine(const ResolvedModel& model, std::uint64_t token);
    // The model the slot's state names, as resolved by the request that named it.
    const ResolvedModel* slotModel() const;
    // Runs `task` on the main thread later, unless the runtime is gone by then.
    void onMain(std::function<void()> task);

    EngineState state_;
    Clock::time_point lastUsedAt_;
    std::shared_ptr<EngineModelStore> modelStore_;
    UserDefaults& defaults_;
    EngineScheduler& scheduler_;
    EngineMakers makers_;
    std::shared_ptr<AppleIntelligenceEngine> appleEngine_;
    EnginePtr modelEngine_;
    // The resolution behind the state's id (kept so that later events need not ask the store).
    std::optional<ResolvedModel> slotModel_;
    // Written only on the main thread; background work reads it to skip a download or a load
    // that a newer request has already superseded.
    std::shared_ptr<std::atomic<std::uint64_t>> activeRequestToken_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unique_ptr<EngineScheduler::Timer> unloadTimer_;
    std::vector<std::pair<std::size_t, std::function<void()>>> observers_;
    std::size_t nextObserver_ = 0;
    // Tasks that come back to the main thread hold this weakly: gone means the runtime is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace brindle
