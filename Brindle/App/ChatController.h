#pragma once

// The application's one controller: runs one chat turn at a time from the composer's send to the
// saved assistant message, turns the engine's events into observable streaming state and copies
// the streamed text into the message at a pace that grows with its length, keeps the selected
// model (restored, persisted, warm-loaded, with a fallback), and shows the short-lived toast.
//
// Everything runs on the main thread. An engine's events are queued by its own thread; the main
// thread takes them at the flush loop's ticks, and is woken by the stream only for what shows at
// once (the prompt's reading, the first words, the end). Every posted step checks the turn's
// token and drops itself once a newer turn (or the deletion of its conversation) has made it stale.

#include "App/AppScheduler.h"
#include "App/ChatModelStore.h"
#include "Data/ConversationStore.h"
#include "Engine/EngineRuntime.h"
#include "Engine/UserDefaults.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindle {

class ChatController {
public:
    static constexpr const char* appleIntelligenceID = "apple-intelligence";
    static constexpr const char* selectedModelKey = "selectedModelID";
    // Shown for the empty selection ("": no model on this computer yet) and when it sends.
    static constexpr const char* noModelName = "No model";
    static constexpr const char* noModelBanner =
        "No model is set up yet: download one from the models page or open a model folder.";
    static constexpr const char* temperatureKey = "personalization.temperature";
    static constexpr double defaultTemperature = 0.4;
    static constexpr const char* saveErrorPrefix = "Couldn't save chat history:";
    static constexpr std::chrono::milliseconds toastDuration{2200};
    // A streaming answer is saved at least this often, so a crash loses no more than this much.
    static constexpr std::chrono::milliseconds streamingSaveInterval{1000};

    enum class ToastStyleKind { modelSwitch, thinking, stopped };
    struct ToastStyle {
        ToastStyleKind kind = ToastStyleKind::modelSwitch;
        bool enabled = false; // for `thinking`: the toggle's new state
        static ToastStyle modelSwitch() { return {}; }
        static ToastStyle thinking(bool enabled) { return {ToastStyleKind::thinking, enabled}; }
        bool operator==(const ToastStyle& o) const {
            return kind == o.kind && (kind != ToastStyleKind::thinking || enabled == o.enabled);
        }
    };
    struct Attachment {
        std::string name;
        std::string text;
    };

    ChatController(std::shared_ptr<ChatModelStore> modelStore, UserDefaults& defaults, AppScheduler& scheduler,
                   EngineRuntime::EngineMakers makers = {});
    ~ChatController();
    ChatController(const ChatController&) = delete;
    ChatController& operator=(const ChatController&) = delete;

    // Observers run after any observable field changed to a different value.
    std::size_t addObserver(std::function<void()> observer);
    void removeObserver(std::size_t handle);

    ChatModelStore& modelStore() const { return *modelStore_; }
    EngineRuntime& runtime() const { return *runtime_; }

    // The conversation store, handed over by the window when it first appears.
    ConversationStore* conversationStore() const { return conversationStore_; }
    void setConversationStore(ConversationStore* store);

    // The chat turn.
    void send(const std::string& text, const ConversationPtr& conversation,
              std::optional<std::vector<std::uint8_t>> image = std::nullopt,
              std::optional<Attachment> attachment = std::nullopt);
    void retry();
    void regenerate(const ChatMessagePtr& message, const ConversationPtr& conversation);
    void conversationWillBeDeleted(const ConversationPtr& conversation);
    // Stops the running turn (the generation task's cancellation): the partial answer is kept.
    void stopGenerating();
    // The download row's Cancel: stops the download the engine slot waits for, then the turn.
    void cancelDownload();
    bool hasGenerationTask() const { return turn_ != nullptr; }
    void dismissBanner();
    // The composer reports its own attachment errors here.
    void showBanner(const std::string& text);

    // Said when the newest message is cut to what a model of `contextTokens` takes in.
    static std::string contextCutSentence(const std::string& modelName, std::int64_t contextTokens, std::int64_t leftOut);
    // Said when a chat has outgrown what the model takes in and its first `forgotten` messages
    // are no longer read with the new one.
    static std::string contextForgetsSentence(const std::string& modelName, std::size_t forgotten);

    // The suffix of `messages` that a turn of `modelID` gets as history.
    static std::vector<ChatMessagePtr> historyMessages(const std::vector<ChatMessagePtr>& messages,
                                                       const std::string& modelID);

    // Model selection.
    const std::string& selectedModelID() const { return selectedModelID_; }
    void setSelectedModelID(const std::string& id);
    std::string fallbackModelID(const std::optional<std::string>& excluding) const;
    static std::string resolveFallbackModelID(const std::optional<std::string>& excluding,
                                              bool appleIntelligenceAvailable,
                                              const std::vector<std::string>& usableLocalModelIDs);
    // The system's on-device model exists and can answer (never on Linux).
    bool onDeviceModelAvailable() const;
    void handleModelDeleted(const std::string& id);
    void ejectResidentModel();
    std::string modelDisplayName(const std::string& id) const;
    bool isSelectedModelPreparing() const;
    void preloadSelectedModelIfAvailable();
    void presentToast(const std::string& text, ToastStyle style);

    // Observable state.
    bool isStreaming() const { return isStreaming_; }
    const std::optional<pellucor::Uuid>& streamingMessageID() const { return streamingMessageID_; }
    bool isInThinkPhase() const { return isInThinkPhase_; }
    const std::optional<double>& prefillProgress() const { return prefillProgress_; }
    bool prefillIsImage() const { return prefillIsImage_; }
    const std::optional<std::string>& storedErrorBanner() const { return storedErrorBanner_; }
    const ConversationPtr& retryConversation() const { return retryConversation_; }
    const std::optional<std::string>& switchToast() const { return switchToast_; }
    const ToastStyle& switchToastStyle() const { return switchToastStyle_; }
    std::int64_t transcriptRevision() const { return transcriptRevision_; }
    std::uint64_t activeTurnToken() const { return activeTurnToken_; }
    const ChatMessagePtr& activeMessage() const { return activeMessage_; }
    const std::string& contentBuffer() const { return contentBuffer_; }
    const std::string& thinkingBuffer() const { return thinkingBuffer_; }
    std::int64_t contentCharacterCount() const { return contentCharacterCount_; }
    std::int64_t thinkingCharacterCount() const { return thinkingCharacterCount_; }
    bool hasWarmLoad() const { return warmLoad_ != nullptr; }
    // The running turn's speed so far, from the text pieces received since the first one (each
    // is about one token); absent before two pieces have arrived. Updated at each flush.
    const std::optional<double>& liveTokensPerSecond() const { return liveTokensPerSecond_; }

    // The flush loop's pause after a flush, from the larger of the two byte counts.
    static std::chrono::milliseconds flushInterval(std::int64_t contentBytes, std::int64_t thinkingBytes);
    // Copies the buffers into the active message; bumps the revision when something changed.
    void flushBuffers();

private:
    struct Turn;
    struct WarmLoad {
        bool cancelled = false;
    };

    void startAssistantTurn(const ConversationPtr& conversation);
    // The history a turn of `modelID` sends: every message but `newAnswer` (the answer the turn
    // is to write), the picture only on the last user message and only when `vision`.
    static std::vector<EngineMessage> engineHistory(const Conversation& conversation, const std::string& modelID,
                                                    bool vision, const pellucor::Uuid& newAnswer);
    void engineObtained(const std::shared_ptr<Turn>& turn, EngineRuntime::EnginePtr engine, std::exception_ptr error);
    // Applies the events the stream has queued; true when it ended (the turn is then finished).
    // `woken`: called for the stream's wake-up, which asks for the next one where needed.
    bool takeEvents(const std::shared_ptr<Turn>& turn, bool woken);
    // `arrivedAt` is when the engine queued the event: the reasoning's time runs from arrival to
    // arrival, not from one tick that took the events to another.
    void applyEvent(Turn& turn, const EngineEventStream::Arrived& arrived);
    void streamEnded(const std::shared_ptr<Turn>& turn, std::exception_ptr error);
    void reportError(Turn& turn, std::exception_ptr error);
    void finishTurn(const ConversationPtr& conversation, std::uint64_t token);
    void scheduleFlush(const std::shared_ptr<Turn>& turn, std::chrono::milliseconds delay);
    void updateLiveSpeed(const Turn& turn);
    void warmSwitchedModel();
    void scheduleWarmLoad(const std::string& id, bool toastWhenDone);
    void cancelWarmLoad();
    bool isUsableFallback(const CatalogModel& model) const;
    void notify();

    template <typename T> void set(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        changed_ = true;
    }

    std::shared_ptr<ChatModelStore> modelStore_;
    UserDefaults& defaults_;
    AppScheduler& scheduler_;
    std::unique_ptr<EngineRuntime> runtime_;
    std::size_t runtimeObserver_ = 0;
    ConversationStore* conversationStore_ = nullptr;

    std::string selectedModelID_;
    std::optional<std::string> switchToast_;
    ToastStyle switchToastStyle_;
    std::unique_ptr<EngineScheduler::Timer> toastTimer_;
    bool isStreaming_ = false;
    std::optional<pellucor::Uuid> streamingMessageID_;
    bool isInThinkPhase_ = false;
    std::optional<double> prefillProgress_;
    bool prefillIsImage_ = false;
    std::optional<std::string> storedErrorBanner_;
    // The last banner that speaks of the chosen model (it reads only part of the chat, it failed
    // to load): it goes when another is chosen.
    std::optional<std::string> chosenModelBanner_;
    ConversationPtr retryConversation_;
    std::shared_ptr<Turn> turn_; // the generation task of the running turn
    std::shared_ptr<WarmLoad> warmLoad_;
    std::uint64_t activeTurnToken_ = 0;
    ChatMessagePtr activeMessage_;
    ChatMessagePtr replacedAnswer_; // the answer a running regenerate replaces, until it has a successor
    // Holds the history's saves from a regenerate until its new answer has text (or the turn
    // ends): a crash while the prompt is read finds the old answer on disk.
    std::unique_ptr<ConversationStore::SaveBatch> regenerationHold_;
    std::string contentBuffer_, thinkingBuffer_;
    std::int64_t contentCharacterCount_ = 0, thinkingCharacterCount_ = 0;
    std::int64_t transcriptRevision_ = 0;
    std::optional<double> liveTokensPerSecond_;

    bool changed_ = false;
    // While set, notify() only records the change (it is told once the hold ends).
    bool holdingNotifications_ = false;
    std::vector<std::pair<std::size_t, std::function<void()>>> observers_;
    std::size_t nextObserver_ = 0;
};

} // namespace brindle
