#include "App/ChatController.h"

#include "Data/TextRules.h"
#include "Engine/PromptBuilder.h"
#include "Engine/PromptPresets.h"
#include "Engine/StreamedMoERuntimeSettings.h"
#include "Models/ModelCatalog.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <variant>

namespace brindle {

namespace {

bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const pellucor::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The engine's load failure names what it met in the model's files (a tensor of an unknown type,
// a header that does not parse, a missing file) but not what a person can do about it.
// The SSD-streamed engine's failures name what they met too (a tokenizer without a token the model
// needs, an architecture the pack does not match).
std::string withLoadAdvice(std::string text) {
    static constexpr std::string_view loadFailure = "Couldn't load the model: ";
    static constexpr std::string_view streamedLoadFailure = "Couldn’t load the SSD-streamed model: ";
    const bool streamed = text.starts_with(streamedLoadFailure);
    if (!streamed && !text.starts_with(loadFailure)) return text;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    if (!text.ends_with('.')) text += '.';
    if (streamed)
        return text + " Its files may be damaged or of a kind this version can't stream: install it again from Manage "
                      "Models, or choose another model.";
    return text + " Its files may be damaged or of a kind this version can't read: download it again from Manage Models, "
                  "or choose another model.";
}

// A store the controller no longer uses reports its saves to nobody: its callbacks would reach a
// controller that was given another store, or one that is gone.
void letGo(ConversationStore& store) {
    store.onSaveError = nullptr;
    store.onSaveSuccess = nullptr;
}

// A failure that names no reason still says what to try.
constexpr const char* unnamedFailure = "The model stopped with an error that gave no reason. Try again, or choose another model.";

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        // The library's own words ("std::bad_alloc") tell a person nothing.
        return "The computer ran out of memory for the model. Close other programs or choose a smaller model, then "
               "try again.";
    } catch (const std::exception& e) {
        const std::string text = e.what() ? e.what() : "";
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) return unnamedFailure;
        return withLoadAdvice(text);
    } catch (...) {
        return unnamedFailure;
    }
}

} // namespace

std::string ChatController::contextCutSentence(const std::string& modelName, std::int64_t contextTokens,
                                               std::int64_t leftOut) {
    return "This message is longer than " + modelName + " can take in (about " +
           text::groupedDigits(std::uint64_t(PromptBuilder::budget(contextTokens))) + " tokens of its " +
           text::groupedDigits(std::uint64_t(contextTokens)) + "-token context): its last " +
           text::groupedDigits(std::uint64_t(leftOut)) + " characters were left out.";
}

std::string ChatController::contextForgetsSentence(const std::string& modelName, std::size_t forgotten) {
    return modelName + " no longer sees " +
           (forgotten == 1 ? std::string("the first message")
                           : "the first " + text::groupedDigits(std::uint64_t(forgotten)) + " messages") +
           " of this long chat. Start a new chat, or repeat what matters.";
}

// The generation task of one turn. Steps posted from elsewhere hold it weakly: once the turn has
// finished (or gone stale and been replaced) they find nothing and do nothing.
struct ChatController::Turn {
    std::uint64_t token = 0;
    std::string modelID;
    ConversationPtr conversation;
    ChatMessagePtr message;
    std::vector<EngineMessage> history;
    std::string systemPrompt;
    double temperature = defaultTemperature;
    bool cancelled = false;
    std::shared_ptr<EngineEventStream> stream;
    std::function<void()> wake; // posts the taking of the stream's events to the main thread
    std::unique_ptr<EngineScheduler::Timer> flushTimer;
    std::optional<AppScheduler::Monotonic::time_point> thinkingStartedAt;
    bool answerStarted = false;
    // The engine's completion came: its speed (or its having none) is the answer's.
    bool completed = false;
    // For the live speed: text pieces received, and when the first one came.
    std::int64_t pieces = 0;
    std::optional<AppScheduler::Monotonic::time_point> firstPieceAt;
    // What of the streaming answer is on disk: the revision last saved, and when.
    std::int64_t savedRevision = -1;
    AppScheduler::Monotonic::time_point savedAt{};
    // The notice that the newest message was cut to fit: information, not a failure to retry.
    std::optional<std::string> cutNotice;
};

ChatController::ChatController(std::shared_ptr<ChatModelStore> modelStore, UserDefaults& defaults,
                               AppScheduler& scheduler, EngineRuntime::EngineMakers makers)
    : modelStore_(std::move(modelStore)), defaults_(defaults), scheduler_(scheduler) {
    runtime_ = std::make_unique<EngineRuntime>(modelStore_, defaults_, scheduler_, std::move(makers));
    runtimeObserver_ = runtime_->addObserver([this] {
        changed_ = true;
        notify();
    });
    // Restore the selection without running the change handler: nothing is written or loaded.
    // The system's on-device model is kept only where the system has one (never on Linux); with
    // nothing stored and nothing usable on disk no model is selected ("").
    auto stored = defaults_.string(selectedModelKey);
    const bool keep = stored && !stored->empty() &&
                      (*stored == appleIntelligenceID ? onDeviceModelAvailable() : modelStore_->isUsableLocalSelection(*stored));
    selectedModelID_ = keep ? *stored : fallbackModelID(stored);
    // The model chosen last time is gone or can't run now: said at once, not left to a person to
    // find out why the window starts without it.
    if (stored && !stored->empty() && !keep && *stored != appleIntelligenceID) {
        std::string why;
        if (auto missing = modelStore_->whyMissing(*stored)) why = *missing;
        else if (!modelStore_->isAvailable(*stored))
            why = modelDisplayName(*stored) + ", the model chosen last time, isn't on this computer now. Download it "
                  "again from Manage Models, or choose another model.";
        else if (auto reason = modelStore_->unsupportedReason(*stored))
            why = modelDisplayName(*stored) + ", the model chosen last time, can't be used: " + *reason;
        if (!why.empty()) storedErrorBanner_ = why;
    }
}

ChatController::~ChatController() {
    // Quitting during an answer keeps all of its text; it stays marked as cut off.
    if (turn_ && activeMessage_ && conversationStore_) {
        if (turn_->stream)
            for (auto& arrived : turn_->stream->take().events) applyEvent(*turn_, arrived);
        flushBuffers();
        // A regenerated answer with nothing in it yet gives the old one back, as its failure would.
        if (replacedAnswer_ && activeMessage_->content.empty() &&
            (!activeMessage_->thinking || activeMessage_->thinking->empty())) {
            conversationStore_->context().remove(activeMessage_);
            conversationStore_->context().insert(replacedAnswer_, turn_->conversation);
        }
        conversationStore_->persist();
    }
    regenerationHold_.reset();
    if (conversationStore_) letGo(*conversationStore_);
    if (turn_ && turn_->stream) turn_->stream->cancel();
    turn_.reset();
    runtime_->removeObserver(runtimeObserver_);
}

std::size_t ChatController::addObserver(std::function<void()> observer) {
    observers_.emplace_back(nextObserver_, std::move(observer));
    return nextObserver_++;
}

void ChatController::removeObserver(std::size_t handle) {
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [&](const auto& o) { return o.first == handle; }),
                     observers_.end());
}

void ChatController::notify() {
    if (!changed_ || holdingNotifications_) return;
    changed_ = false;
    auto copy = observers_;
    for (auto& o : copy) o.second();
}

void ChatController::setConversationStore(ConversationStore* store) {
    if (conversationStore_ == store) return;
    regenerationHold_.reset();
    if (conversationStore_) letGo(*conversationStore_);
    conversationStore_ = store;
    if (!store) return;
    store->onSaveError = [this](const std::exception& error) {
        set(storedErrorBanner_, std::optional<std::string>(std::string("Couldn't save chat history: ") + error.what()));
        set(retryConversation_, ConversationPtr());
        notify();
    };
    store->onSaveSuccess = [this] {
        if (storedErrorBanner_ && storedErrorBanner_->rfind(saveErrorPrefix, 0) == 0) {
            set(storedErrorBanner_, std::optional<std::string>());
            set(retryConversation_, ConversationPtr());
            notify();
        }
    };
    changed_ = true;
    notify();
}

// MARK: - The turn

void ChatController::send(const std::string& text, const ConversationPtr& conversation,
                          std::optional<std::vector<std::uint8_t>> image, std::optional<Attachment> attachment) {
    if (isStreaming_ || isSelectedModelPreparing() || !conversationStore_ || !conversation) return;
    std::string trimmed = text::trim(text);
    if (trimmed.empty() && !image && !attachment) return;
    if (selectedModelID_.empty()) {
        showBanner(noModelBanner);
        return;
    }
    set(storedErrorBanner_, std::optional<std::string>());
    set(retryConversation_, ConversationPtr());
    ConversationStore::SaveBatch batch(*conversationStore_); // saved once the engine has the prompt
    std::optional<std::string> name, body;
    if (attachment) {
        name = attachment->name;
        body = attachment->text;
    }
    conversationStore_->appendMessage("user", trimmed, conversation, std::nullopt, std::move(image), name, body);
    startAssistantTurn(conversation);
    notify();
}

void ChatController::retry() {
    if (isStreaming_ || isSelectedModelPreparing() || !retryConversation_ || !conversationStore_) return;
    if (selectedModelID_.empty()) { // said as a send says it; Retry stays for when a model is set up
        set(storedErrorBanner_, std::optional<std::string>(noModelBanner));
        notify();
        return;
    }
    auto conversation = retryConversation_;
    set(storedErrorBanner_, std::optional<std::string>());
    set(retryConversation_, ConversationPtr());
    startAssistantTurn(conversation);
    notify();
}

void ChatController::regenerate(const ChatMessagePtr& message, const ConversationPtr& conversation) {
    if (isStreaming_ || isSelectedModelPreparing() || !message || !conversation) return;
    auto ordered = conversation->orderedMessages();
    if (message->role != "assistant" || ordered.empty() || ordered.back()->id != message->id) return;
    // Only an answer to a question can be answered again (a recovered history can hold two answers
    // in a row): anything else would take the answer out of the chat and start no turn.
    if (ordered.size() < 2 || ordered[ordered.size() - 2]->role != "user") return;
    if (!conversationStore_) return;
    if (selectedModelID_.empty()) {
        showBanner(noModelBanner);
        return;
    }
    set(storedErrorBanner_, std::optional<std::string>());
    set(retryConversation_, ConversationPtr());
    // The old answer leaves the conversation, but is put back when the new turn produces nothing
    // (no model to answer with, a failed load): a failed regenerate never costs an answer.
    // On disk it stays until the new one has text: nothing is saved before then.
    regenerationHold_ = std::make_unique<ConversationStore::SaveBatch>(*conversationStore_);
    conversationStore_->context().remove(message);
    replacedAnswer_ = message;
    startAssistantTurn(conversation);
    if (!isStreaming_) regenerationHold_.reset();
    notify();
}

std::vector<ChatMessagePtr> ChatController::historyMessages(const std::vector<ChatMessagePtr>& messages,
                                                            const std::string& modelID) {
    for (std::size_t i = messages.size(); i-- > 0;) {
        const auto& m = messages[i];
        if (m->role == "user") continue;
        if (m->role == "assistant" && m->modelID && *m->modelID == modelID) continue;
        return std::vector<ChatMessagePtr>(messages.begin() + std::ptrdiff_t(i) + 1, messages.end());
    }
    return messages;
}

std::vector<EngineMessage> ChatController::engineHistory(const Conversation& conversation, const std::string& modelID,
                                                        bool vision, const pellucor::Uuid& newAnswer) {
    // Everything but the new answer, without empty answers, since the other model's last answer.
    std::vector<ChatMessagePtr> candidates;
    for (auto& m : conversation.orderedMessages()) {
        if (m->id == newAnswer) continue;
        if (m->role == "assistant" && m->content.empty()) continue;
        candidates.push_back(m);
    }
    auto history = historyMessages(candidates, modelID);
    std::ptrdiff_t lastUser = -1;
    for (std::size_t i = history.size(); i-- > 0;)
        if (history[i]->role == "user") {
            lastUser = std::ptrdiff_t(i);
            break;
        }
    std::vector<EngineMessage> engineMessages;
    for (std::size_t i = 0; i < history.size(); ++i) {
        const auto& m = history[i];
        if (m->role == "user") {
            EngineMessage em = EngineMessage::user(m->content);
            if (m->attachmentName && m->attachmentText)
                em.text += "\n\n[File: " + *m->attachmentName + "]\n" + *m->attachmentText;
            if (vision && std::ptrdiff_t(i) == lastUser && m->imageData) em.images.push_back(*m->imageData);
            engineMessages.push_back(std::move(em));
        } else {
            engineMessages.push_back(EngineMessage::assistant(m->content));
        }
    }
    return engineMessages;
}

void ChatController::startAssistantTurn(const ConversationPtr& conversation) {
    if (!conversationStore_) return;
    auto ordered = conversation->orderedMessages();
    if (ordered.empty() || ordered.back()->role != "user") return;
    const std::string modelID = selectedModelID_;
    cancelWarmLoad();
    const std::uint64_t token = ++activeTurnToken_;
    // The new messages are saved after the engine has been handed the prompt, in one save.
    ConversationStore::SaveBatch batch(*conversationStore_);

    auto message = conversationStore_->appendMessage("assistant", "", conversation, modelID);
    // Marked as being written until the turn ends; a crash leaves the mark for the next launch.
    message->inProgress = true;
    set(activeMessage_, message);
    set(streamingMessageID_, std::optional<pellucor::Uuid>(message->id));
    set(isStreaming_, true);
    set(isInThinkPhase_, false);
    set(contentBuffer_, std::string());
    set(thinkingBuffer_, std::string());
    set(contentCharacterCount_, std::int64_t(0));
    set(thinkingCharacterCount_, std::int64_t(0));
    set(liveTokensPerSecond_, std::optional<double>());

    PromptPresets presets(defaults_);
    std::string systemPrompt = PromptBuilder::systemPrompt(presets.effectiveText(presets.selected()));
    double temperature = defaultTemperature;
    if (auto v = defaults_.value(temperatureKey)) {
        if (auto* d = std::get_if<double>(&*v)) temperature = *d;
        else if (auto* i = std::get_if<std::int64_t>(&*v)) temperature = double(*i);
    }
    if (!std::isfinite(temperature)) temperature = defaultTemperature; // "nan" or "inf" in a settings file
    bool vision = false;
    if (auto model = modelStore_->model(modelID)) vision = model->supportsVision;

    auto engineMessages = engineHistory(*conversation, modelID, vision, message->id);

    // The newest message alone over what the model takes in: its end is left out, and said so.
    // Older messages are dropped by the engine as the budget asks: said too, or the model's
    // answers would seem to forget the chat's beginning for no reason.
    std::optional<std::string> cutNotice;
    if (!engineMessages.empty() && engineMessages.back().role == EngineMessage::Role::user) {
        const auto model = modelStore_->model(modelID);
        std::int64_t context = model ? model->ctxTokens : 0;
        // An SSD-streamed model reads as much as its run-time setting gives it, as its engine
        // cuts the history by, not its catalogue's context.
        if (model && CatalogModel::isSSDStreamed(model->backend))
            context = StreamedMoERuntimeSettings::current(defaults_).contextTokens;
        // The loaded model's own count where it can tell: the engine cuts the history by it too.
        TokenCounter count;
        if (const auto& engine = runtime_->residentEngine(); engine && engine->id() == modelID)
            count = engine->tokenCounter();
        if (context > 0) {
            if (const auto leftOut = PromptBuilder::fitNewest(engineMessages.back(), context, count); leftOut > 0)
                cutNotice = contextCutSentence(modelDisplayName(modelID), context, leftOut);
            else if (const auto kept = PromptBuilder::trimmed(engineMessages, context, count).size();
                     kept < engineMessages.size())
                cutNotice = contextForgetsSentence(modelDisplayName(modelID), engineMessages.size() - kept);
            if (cutNotice) {
                set(storedErrorBanner_, cutNotice);
                chosenModelBanner_ = cutNotice;
            }
        }
    }

    auto turn = std::make_shared<Turn>();
    turn->cutNotice = std::move(cutNotice);
    turn->token = token;
    turn->modelID = modelID;
    turn->conversation = conversation;
    turn->message = message;
    turn->history = std::move(engineMessages);
    turn->systemPrompt = std::move(systemPrompt);
    turn->temperature = temperature;
    turn->savedAt = scheduler_.monotonicNow();
    turn_ = turn;
    changed_ = true;

    // The engine first: a loaded model starts reading the prompt now, while this thread saves
    // the new messages and the window lays out their rows. Nothing is told on the way to it (the
    // runtime records the model's use as it hands the engine over): the window's layout of the
    // turn would run before the engine started, on the thread that starts it.
    std::weak_ptr<Turn> weak = turn;
    holdingNotifications_ = true;
    runtime_->engine(modelID, [this, weak](EngineRuntime::EnginePtr engine, std::exception_ptr error) {
        holdingNotifications_ = false;
        if (auto t = weak.lock()) engineObtained(t, std::move(engine), error);
    });
    holdingNotifications_ = false;
    if (turn_ == turn) conversationStore_->persist();
    notify();
}

void ChatController::engineObtained(const std::shared_ptr<Turn>& turn, EngineRuntime::EnginePtr engine,
                                    std::exception_ptr error) {
    if (turn->cancelled || turn->token != activeTurnToken_ || turn_ != turn) return;
    if (error || !engine) {
        if (!error) error = std::make_exception_ptr(EngineError::generationFailed("The model could not be loaded."));
        reportError(*turn, error);
        finishTurn(turn->conversation, turn->token);
        return;
    }
    try {
        turn->stream = std::make_shared<EngineEventStream>(engine->stream(
            turn->history, turn->systemPrompt, turn->temperature, turn->conversation->id));
    turn->stream->timeArrivalsBy([scheduler = &scheduler_] { return scheduler->monotonicNow(); });
    } catch (...) {
        reportError(*turn, std::current_exception());
        finishTurn(turn->conversation, turn->token);
        return;
    }
    runtime_->beginGenerating(turn->modelID);
    scheduleFlush(turn, std::chrono::milliseconds(0));
    // No thread waits for each piece: the engine's thread queues them and wakes the window's
    // thread only for what is to be shown at once (the prompt's reading, the first words, the
    // end); the flush loop takes the rest at its ticks.
    std::weak_ptr<Turn> weak = turn;
    AppScheduler* scheduler = &scheduler_;
    turn->wake = [this, weak, scheduler] {
        scheduler->postToMain([this, weak] {
            if (auto t = weak.lock()) takeEvents(t, true);
        });
    };
    turn->stream->wakeOnNext(turn->wake);
    notify();
}

bool ChatController::takeEvents(const std::shared_ptr<Turn>& turn, bool woken) {
    if (turn->cancelled || turn->token != activeTurnToken_ || turn_ != turn || !turn->stream) return false;
    auto taken = turn->stream->take();
    const bool firstPiece = !turn->firstPieceAt;
    for (auto& arrived : taken.events) {
        applyEvent(*turn, arrived);
        // Every report of the prompt's reading is shown (they come a few times a second).
        if (arrived.event.is<EngineEvent::Prefill>()) notify();
    }
    if (taken.ended) {
        streamEnded(turn, taken.failure);
        return true;
    }
    if (!woken) return false;
    // The loop ticks at once for the turn's first words and keeps its interval from there: they
    // show when they come, not up to an interval later (the ticks before them found nothing to
    // write). Until they come, the next event wakes this thread again.
    if (firstPiece && turn->firstPieceAt) scheduleFlush(turn, std::chrono::milliseconds(0));
    else if (!turn->firstPieceAt) turn->stream->wakeOnNext(turn->wake);
    notify();
    return false;
}

void ChatController::applyEvent(Turn& turn, const EngineEventStream::Arrived& arrived) {
    const auto& event = arrived.event;
    auto& message = *turn.message;
    if (event.is<EngineEvent::Delta>() || event.is<EngineEvent::ThinkingDelta>()) {
        if (!turn.firstPieceAt) turn.firstPieceAt = scheduler_.monotonicNow();
        ++turn.pieces;
    }
    if (auto* p = event.as<EngineEvent::Prefill>()) {
        if (turn.answerStarted || turn.thinkingStartedAt || p->total < 1) return;
        const double fraction = double(p->done) / double(p->total);
        set(prefillProgress_, std::optional<double>(fraction));
        set(prefillIsImage_, p->image);
    } else if (auto* d = event.as<EngineEvent::Delta>()) {
        // A piece goes into the buffer only: the window sees it at the next flush, not once a
        // token (each notification re-evaluates the window's bindings on the thread that draws it).
        set(prefillProgress_, std::optional<double>());
        contentBuffer_ += d->text;
        contentCharacterCount_ += std::int64_t(d->text.size());
        if (!turn.answerStarted) {
            set(isInThinkPhase_, false);
            if (turn.thinkingStartedAt)
                message.thinkingSeconds =
                    std::chrono::duration<double>(arrived.at - *turn.thinkingStartedAt).count();
            turn.answerStarted = true;
        }
    } else if (auto* t = event.as<EngineEvent::ThinkingDelta>()) {
        set(prefillProgress_, std::optional<double>());
        thinkingBuffer_ += t->text;
        thinkingCharacterCount_ += std::int64_t(t->text.size());
        if (!turn.thinkingStartedAt) {
            turn.thinkingStartedAt = arrived.at;
            set(isInThinkPhase_, true);
        }
    } else if (auto* c = event.as<EngineEvent::Completed>()) {
        message.tokensPerSecond = c->tokensPerSecond;
        turn.completed = true;
    } else if (event.is<EngineEvent::ThinkingReclassified>()) {
        set(thinkingBuffer_, std::string());
        set(thinkingCharacterCount_, std::int64_t(0));
        message.thinkingSeconds = std::nullopt;
        set(isInThinkPhase_, false);
    }
}

void ChatController::streamEnded(const std::shared_ptr<Turn>& turn, std::exception_ptr error) {
    if (turn->cancelled || turn->token != activeTurnToken_ || turn_ != turn) return;
    if (error) reportError(*turn, error);
    // An answer that ended of itself without a word of text or reasoning goes with its row: said,
    // so that the question is not left without an answer and without a word.
    const bool nothing = !error && activeMessage_ && contentBuffer_.empty() && thinkingBuffer_.empty() &&
                         activeMessage_->content.empty() && (!activeMessage_->thinking || activeMessage_->thinking->empty());
    const bool regenerated = replacedAnswer_ != nullptr;
    const auto conversation = turn->conversation;
    const std::string name = modelDisplayName(turn->modelID);
    finishTurn(conversation, turn->token);
    if (!nothing) return;
    if (regenerated) {
        showBanner(name + " wrote nothing this time, so its earlier answer was kept. Try again, or choose another model.");
    } else {
        showBanner(name + " ended its answer without writing anything. Try again, or choose another model.");
        set(retryConversation_, conversation);
        notify();
    }
}

void ChatController::reportError(Turn& turn, std::exception_ptr error) {
    if (isCancellation(error) || turn.token != activeTurnToken_) return;
    set(storedErrorBanner_, std::optional<std::string>(describe(error)));
    set(retryConversation_, ConversationPtr());
}

void ChatController::stopGenerating() {
    auto turn = turn_;
    if (!turn) return;
    // What the engine sent before the stop is kept, though no tick has taken it yet.
    if (turn->stream && turn->token == activeTurnToken_)
        for (auto& arrived : turn->stream->take().events) applyEvent(*turn, arrived);
    turn->cancelled = true;
    if (turn->stream) turn->stream->cancel();
    if (activeMessage_ && turn->token == activeTurnToken_) activeMessage_->stopped = true;
    // Stopped before any text, the answer goes with its row: said, so the question is not left
    // without a word.
    const bool nothingYet = activeMessage_ && contentBuffer_.empty() && thinkingBuffer_.empty() &&
                            activeMessage_->content.empty() && !activeMessage_->thinking;
    finishTurn(turn->conversation, turn->token);
    if (nothingYet) presentToast("Stopped before the answer began", ToastStyle{ToastStyleKind::stopped});
}

void ChatController::cancelDownload() {
    const auto& state = runtime_->state();
    if (state.kind == EngineRuntime::EngineState::Kind::downloading) modelStore_->cancelDownload(state.id);
    stopGenerating();
}

void ChatController::finishTurn(const ConversationPtr& conversation, std::uint64_t token) {
    if (token != activeTurnToken_) return;
    set(prefillProgress_, std::optional<double>());
    if (turn_) turn_->flushTimer.reset();
    flushBuffers();
    if (activeMessage_) {
        activeMessage_->inProgress = false;
        // A stopped or failed answer has no speed from the engine: it keeps the one measured while
        // it streamed. A completion without a speed leaves none.
        if (turn_ && !turn_->completed && !activeMessage_->tokensPerSecond) {
            updateLiveSpeed(*turn_);
            activeMessage_->tokensPerSecond = liveTokensPerSecond_;
        }
    }
    if (activeMessage_ && activeMessage_->content.empty() &&
        (!activeMessage_->thinking || activeMessage_->thinking->empty())) {
        if (conversationStore_) conversationStore_->deleteMessage(activeMessage_);
        if (replacedAnswer_ && conversationStore_) conversationStore_->context().insert(replacedAnswer_, conversation);
        else if (storedErrorBanner_ && !(turn_ && storedErrorBanner_ == turn_->cutNotice))
            set(retryConversation_, conversation);
    }
    replacedAnswer_.reset();
    regenerationHold_.reset();
    if (conversationStore_) conversationStore_->persist();
    runtime_->endGenerating();
    set(isStreaming_, false);
    set(streamingMessageID_, std::optional<pellucor::Uuid>());
    set(isInThinkPhase_, false);
    set(activeMessage_, ChatMessagePtr());
    turn_.reset();
    changed_ = true;
    notify();
}

void ChatController::conversationWillBeDeleted(const ConversationPtr& conversation) {
    if (!conversation) return;
    if (activeMessage_) {
        auto owner = activeMessage_->conversation.lock();
        if (owner && owner->id == conversation->id) {
            ++activeTurnToken_;
            if (turn_) {
                turn_->cancelled = true;
                if (turn_->stream) turn_->stream->cancel();
                turn_->flushTimer.reset();
            }
            turn_.reset();
            replacedAnswer_.reset();
            regenerationHold_.reset();
            set(activeMessage_, ChatMessagePtr());
            set(prefillProgress_, std::optional<double>());
            set(isStreaming_, false);
            set(streamingMessageID_, std::optional<pellucor::Uuid>());
            set(isInThinkPhase_, false);
            set(contentBuffer_, std::string());
            set(thinkingBuffer_, std::string());
            set(contentCharacterCount_, std::int64_t(0));
            set(thinkingCharacterCount_, std::int64_t(0));
            runtime_->endGenerating();
        }
    }
    if (retryConversation_ && retryConversation_->id == conversation->id) {
        set(storedErrorBanner_, std::optional<std::string>());
        set(retryConversation_, ConversationPtr());
    }
    changed_ = true;
    notify();
}

void ChatController::dismissBanner() {
    set(storedErrorBanner_, std::optional<std::string>());
    set(retryConversation_, ConversationPtr());
    notify();
}

void ChatController::showBanner(const std::string& text) {
    set(storedErrorBanner_, std::optional<std::string>(text));
    set(retryConversation_, ConversationPtr());
    notify();
}

// MARK: - Flushing

std::chrono::milliseconds ChatController::flushInterval(std::int64_t contentBytes, std::int64_t thinkingBytes) {
    const std::int64_t n = std::max(contentBytes, thinkingBytes);
    if (n < 2000) return std::chrono::milliseconds(100);
    if (n < 8000) return std::chrono::milliseconds(180);
    if (n < 20000) return std::chrono::milliseconds(260);
    return std::chrono::milliseconds(350);
}

void ChatController::scheduleFlush(const std::shared_ptr<Turn>& turn, std::chrono::milliseconds delay) {
    std::weak_ptr<Turn> weak = turn;
    auto tick = [this, weak] {
        auto t = weak.lock();
        if (!t || t->cancelled || t->token != activeTurnToken_) return;
        if (takeEvents(t, false)) return; // the stream ended: the turn is over
        flushBuffers();
        updateLiveSpeed(*t);
        // The answer so far goes to disk about once a second while it grows.
        const auto now = scheduler_.monotonicNow();
        if (conversationStore_ && t->savedRevision != transcriptRevision_ && now - t->savedAt >= streamingSaveInterval) {
            t->savedRevision = transcriptRevision_;
            t->savedAt = now;
            conversationStore_->persist();
        }
        notify();
        scheduleFlush(t, flushInterval(contentCharacterCount_, thinkingCharacterCount_));
    };
    if (delay.count() == 0) {
        tick();
        return;
    }
    turn->flushTimer = scheduler_.scheduleAfter(delay, std::move(tick));
}

void ChatController::updateLiveSpeed(const Turn& turn) {
    if (!turn.firstPieceAt || turn.pieces < 2) return;
    const double seconds = std::chrono::duration<double>(scheduler_.monotonicNow() - *turn.firstPieceAt).count();
    if (seconds <= 0) return;
    set(liveTokensPerSecond_, std::optional<double>(double(turn.pieces - 1) / seconds));
}

void ChatController::flushBuffers() {
    if (!activeMessage_) return;
    bool changed = false;
    if (activeMessage_->content != contentBuffer_) {
        activeMessage_->content = contentBuffer_;
        changed = true;
    }
    std::optional<std::string> reasoning;
    if (!thinkingBuffer_.empty()) reasoning = thinkingBuffer_;
    if (activeMessage_->thinking != reasoning) {
        activeMessage_->thinking = reasoning;
        changed = true;
    }
    if (changed) {
        ++transcriptRevision_;
        changed_ = true;
    }
    // The regenerated answer has text: it replaces the old one on disk, in one save.
    if (regenerationHold_ && (!activeMessage_->content.empty() || activeMessage_->thinking)) regenerationHold_.reset();
}

// MARK: - Model selection

void ChatController::setSelectedModelID(const std::string& id) {
    defaults_.setValue(selectedModelKey, id);
    if (id == selectedModelID_) return;
    selectedModelID_ = id;
    // With a model there, the banner that said there was none is wrong; one that offers Retry
    // stays, for its Retry now works.
    if (!id.empty() && storedErrorBanner_ == std::optional<std::string>(noModelBanner) && !retryConversation_)
        set(storedErrorBanner_, std::optional<std::string>());
    // What the last model could not read or load says nothing of this one: its context and files
    // are its own.
    if (chosenModelBanner_ && storedErrorBanner_ == chosenModelBanner_ && !retryConversation_)
        set(storedErrorBanner_, std::optional<std::string>());
    changed_ = true;
    warmSwitchedModel();
    notify();
}

bool ChatController::isUsableFallback(const CatalogModel& model) const {
    if (!modelStore_->isAvailable(model.id)) return false;
    return modelStore_->isStreamedMoEVariant(model.id) || !modelStore_->unsupportedReason(model.id);
}

std::string ChatController::fallbackModelID(const std::optional<std::string>& excluding) const {
    std::vector<std::string> usable;
    auto consider = [&](const std::vector<CatalogModel>& list) {
        for (auto& m : list)
            if ((!excluding || m.id != *excluding) && isUsableFallback(m)) usable.push_back(m.id);
    };
    consider(modelStore_->catalogModels());
    consider(modelStore_->customModels());
    return resolveFallbackModelID(excluding, onDeviceModelAvailable(), usable);
}

std::string ChatController::resolveFallbackModelID(const std::optional<std::string>& excluding,
                                                   bool appleIntelligenceAvailable,
                                                   const std::vector<std::string>& usableLocalModelIDs) {
    if (appleIntelligenceAvailable) return appleIntelligenceID;
    for (auto& id : usableLocalModelIDs)
        if (!excluding || id != *excluding) return id;
    return {};
}

bool ChatController::onDeviceModelAvailable() const {
    return runtime_->appleEngine() && !runtime_->appleEngine()->availabilityMessage();
}

void ChatController::warmSwitchedModel() {
    const std::string id = selectedModelID_;
    const std::string name = modelDisplayName(id);
    cancelWarmLoad();
    if (id == appleIntelligenceID) {
        if (!isStreaming_) runtime_->unloadSlot();
        presentToast("Switched to " + name, ToastStyle::modelSwitch());
        return;
    }
    if (!modelStore_->isAvailable(id)) return;
    if (isStreaming_) return;
    const auto& state = runtime_->state();
    if (state.kind == EngineRuntime::EngineState::Kind::ready && state.id == id) {
        presentToast("Switched to " + name, ToastStyle::modelSwitch());
        return;
    }
    scheduleWarmLoad(id, true);
}

void ChatController::cancelWarmLoad() {
    if (warmLoad_) warmLoad_->cancelled = true;
    warmLoad_.reset();
}

void ChatController::scheduleWarmLoad(const std::string& id, bool toastWhenDone) {
    cancelWarmLoad();
    auto load = std::make_shared<WarmLoad>();
    warmLoad_ = load;
    std::weak_ptr<WarmLoad> weak = load;
    runtime_->engine(id, [this, weak, id, toastWhenDone](EngineRuntime::EnginePtr engine, std::exception_ptr error) {
        auto l = weak.lock();
        if (!l || l->cancelled) return;
        // The chosen model did not load: said now, not after the next message has waited
        // through another load to find out.
        if (error) {
            if (!isCancellation(error) && selectedModelID_ == id && !isStreaming_) {
                showBanner(describe(error));
                chosenModelBanner_ = storedErrorBanner_;
            }
            return;
        }
        if (!engine) return;
        if (toastWhenDone && selectedModelID_ == id) presentToast("Switched to " + modelDisplayName(id),
                                                                  ToastStyle::modelSwitch());
    });
}

void ChatController::preloadSelectedModelIfAvailable() {
    const std::string id = selectedModelID_;
    if (id == appleIntelligenceID || !modelStore_->isAvailable(id)) return;
    const auto& state = runtime_->state();
    if (state.kind != EngineRuntime::EngineState::Kind::empty && state.id == id) return;
    scheduleWarmLoad(id, false);
}

void ChatController::ejectResidentModel() {
    if (isStreaming_) return;
    runtime_->unloadSlot();
    // Without another usable model the ejected one stays selected (it loads again on the next send).
    if (selectedModelID_ != appleIntelligenceID)
        if (auto fallback = fallbackModelID(selectedModelID_); !fallback.empty()) setSelectedModelID(fallback);
}

void ChatController::handleModelDeleted(const std::string& id) {
    runtime_->modelDeleted(id);
    bool affected = selectedModelID_ == id;
    if (!affected) {
        auto source = modelStore_->streamedVariantSourceModelID(selectedModelID_);
        affected = source && *source == id;
    }
    if (!affected || isStreaming_) return;
    setSelectedModelID(fallbackModelID(selectedModelID_));
}

std::string ChatController::modelDisplayName(const std::string& id) const {
    if (id.empty()) return noModelName;
    if (id == appleIntelligenceID) return "Apple Intelligence";
    if (auto m = modelStore_->model(id)) return ModelCatalog::pickerDisplayName(*m);
    return id;
}

bool ChatController::isSelectedModelPreparing() const {
    const auto& s = runtime_->state();
    using K = EngineRuntime::EngineState::Kind;
    return (s.kind == K::downloading || s.kind == K::loading) && s.id == selectedModelID_;
}

void ChatController::presentToast(const std::string& text, ToastStyle style) {
    toastTimer_.reset();
    set(switchToastStyle_, style);
    set(switchToast_, std::optional<std::string>(text));
    changed_ = true; // a repeated text still restarts its time
    toastTimer_ = scheduler_.scheduleAfter(toastDuration, [this] {
        set(switchToast_, std::optional<std::string>());
        notify();
    });
    notify();
}

} // namespace brindle
