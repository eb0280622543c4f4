/*
 * Keeps at most one catalog model's engine in a slot, modelEngine_, and takes a request from id to
 * loaded engine: engine() resolves the id and downloads missing files, then prepareEngine() builds
 * and loads. A request holds a token, and once a later one is issued its remaining steps end as
 * cancelled. Background work changes no state itself; it posts its result to the main thread,
 * where alive_ tells whether the runtime still exists. The on-device engine lives outside the
 * slot. beginGenerating() and endGenerating() bracket a turn, and a repeating timer frees a model
 * left idle.
 */
#include "Engine/EngineRuntime.h"

#include "PellucorCommon/Utilities/CancellationError.h"

#include <algorithm>

namespace brindle {

namespace {

constexpr const char* switchWhileGenerating = "Stop the current response before switching models.";
constexpr const char* missingTarnelDirectory = "Choose this model’s completed .tarnel directory in Manage Models.";
constexpr const char* engineNotBuilt = "Its engine is not part of this build.";

std::exception_ptr cancelled() { return std::make_exception_ptr(pellucor::CancellationError()); }

} // namespace

EngineRuntime::EngineRuntime(std::shared_ptr<EngineModelStore> modelStore, UserDefaults& defaults,
                             EngineScheduler& scheduler, EngineMakers makers,
                             std::shared_ptr<AppleIntelligenceEngine> appleEngine)
    : lastUsedAt_(scheduler.now()), modelStore_(std::move(modelStore)), defaults_(defaults), scheduler_(scheduler),
      makers_(std::move(makers)),
      appleEngine_(appleEngine ? std::move(appleEngine) : std::make_shared<AppleIntelligenceEngine>()) {
    // The posted task holds only a weak reference to alive_, so it can outlive the runtime and
    // then does nothing. The timer callback uses the copied scheduler pointer and leaves the
    // members behind `this` alone until that check has passed on the main thread.
    std::weak_ptr<int> alive = alive_;
    EngineScheduler* sched = &scheduler_;
    unloadTimer_ = scheduler_.scheduleRepeating(idleCheckInterval, [alive, sched, this] {
        sched->postToMain([alive, this] {
            if (alive.lock()) autoUnloadTick();
        });
    });
}

EngineRuntime::~EngineRuntime() {
    // The timer goes first so that it posts no more ticks, then alive_, which turns tasks already
    // posted into no-ops. Their completions are then not called at all.
    unloadTimer_.reset();
    alive_.reset();
    // A load or an answer still running stops now: the application's end waits for its
    // background work, which would otherwise read the rest of a model it will never use.
    if (modelEngine_) modelEngine_->unload();
}

std::size_t EngineRuntime::addObserver(std::function<void()> observer) {
    observers_.emplace_back(nextObserver_, std::move(observer));
    return nextObserver_++;
}

void EngineRuntime::removeObserver(std::size_t handle) {
    std::erase_if(observers_, [&](const auto& o) { return o.first == handle; });
}

// An observer added during a round is first called in the next one, and one removed during a round
// still gets the current call.
void EngineRuntime::notify() {
    auto observers = observers_; // an observer may add or remove observers
    for (auto& [handle, observer] : observers) observer();
}

// An unchanged state notifies nobody, so callers may set a state without checking it first.
// Observers run after the assignment and read the new state.
void EngineRuntime::setState(EngineState state) {
    if (state == state_) return;
    state_ = std::move(state);
    notify();
}

void EngineRuntime::setLastUsedAt(Clock::time_point t) {
    if (t == lastUsedAt_) return;
    lastUsedAt_ = t;
    notify();
}

void EngineRuntime::onMain(std::function<void()> task) {
    std::weak_ptr<int> alive = alive_;
    scheduler_.postToMain([alive, task = std::move(task)] {
        if (alive.lock()) task();
    });
}

// The completion may run before this returns: for a refusal, for the on-device engine and for a
// model that is already loaded. Otherwise it runs later on the main thread. A switch refused
// because of a running turn returns before a token is taken, so it does not supersede a request
// still under way.
void EngineRuntime::engine(const std::string& id, Completion completion) {
    const bool onDevice = id == AppleIntelligenceEngine::engineID;
    if (!onDevice && isGenerating() && modelEngine_ && modelEngine_->id() != id) {
        completion(nullptr, std::make_exception_ptr(EngineError::unavailable(switchWhileGenerating)));
        return;
    }
    const std::uint64_t token = nextRequestToken();

    if (onDevice) {
        if (auto message = appleEngine_->availabilityMessage()) {
            completion(nullptr, std::make_exception_ptr(EngineError::unavailable(*message)));
            return;
        }
        // The on-device engine needs no slot, so an idle catalog model is released. One that is
        // generating stays until a later request replaces it.
        if (modelEngine_ && !isGenerating()) unloadSlotPreservingRequestToken();
        completion(appleEngine_, nullptr);
        return;
    }

    // The one question to the store about this id; what follows reads the answer.
    auto model = modelStore_->resolve(id);
    // Checked before the slot is emptied, so an unknown id does not cost the user the model that
    // is loaded.
    if (!model) {
        completion(nullptr, std::make_exception_ptr(EngineError::generationFailed("Unknown model: " + id)));
        return;
    }
    if (modelEngine_ && modelEngine_->id() != id && !isGenerating()) unloadSlotPreservingRequestToken();

    if (!model->isAvailable) {
        // Set before the state, because observers notified by setState() may call slotModel(),
        // which compares the two ids.
        slotModel_ = *model;
        setState(EngineState::downloading(id));
        std::weak_ptr<int> alive = alive_;
        EngineScheduler* sched = &scheduler_;
        // The background task works on copies of the store and token pointers, since the runtime
        // may be destroyed while it runs.
        auto store = modelStore_;
        auto currentToken = activeRequestToken_;
        scheduler_.runInBackground([=, this, model = *model] {
            std::exception_ptr error;
            try {
                // A request superseded before its download starts skips it. A download already
                // running is not stopped by a newer request; afterDownload() then reports the old
                // request as cancelled.
                if (currentToken->load() != token) throw pellucor::CancellationError();
                store->downloadAndWait(id);
            } catch (...) {
                error = std::current_exception();
            }
            sched->postToMain([=, this] {
                if (alive.lock()) afterDownload(model, token, error, completion);
            });
        });
        return;
    }
    prepareEngine(*model, token, completion);
}

void EngineRuntime::afterDownload(const ResolvedModel& model, std::uint64_t token, std::exception_ptr error,
                                  const Completion& completion) {
    // An error reaches the completion even for a superseded request, but only the current one may
    // reset the state, which by now may describe a newer request.
    if (error) {
        if (isCurrent(token)) setState(EngineState::empty());
        completion(nullptr, error);
        return;
    }
    if (!isCurrent(token)) {
        completion(nullptr, cancelled());
        return;
    }
    // The files exist now: where they landed is resolved again.
    prepareEngine(modelStore_->resolve(model.id()).value_or(model), token, completion);
}

EngineRuntime::EnginePtr EngineRuntime::makeEngine(const ResolvedModel& resolved, std::uint64_t token) {
    const CatalogModel& model = resolved.model;
    // Always throws, so code after a refusal can rely on the condition it tested, such as a
    // location being present.
    auto refuse = [&](const std::string& message) {
        if (isCurrent(token)) setState(EngineState::empty());
        throw EngineError::unavailable(message);
    };
    EnginePtr engine;
    // When set, the factory replaces the makers entirely, and the .tarnel location is not checked.
    if (localEngineFactory) {
        engine = localEngineFactory(model);
        if (!engine) refuse(model.displayName + " can't run in this build: " + engineNotBuilt);
        return engine;
    }
    switch (model.backend) {
    case CatalogModel::Backend::mlx:
        if (makers_.inMemory) engine = makers_.inMemory(resolved, std::nullopt);
        break;
    case CatalogModel::Backend::mlxStreamed:
        if (makers_.inMemory) engine = makers_.inMemory(resolved, StreamedMoERuntimeSettings::current(defaults_));
        // The streaming settings are read once, when the engine is built. That is why
        // streamedModelSettingsDidChange() unloads a streamed model: the next request builds an
        // engine with the new values.
        break;
    case CatalogModel::Backend::streamedMoE:
        if (!resolved.location) refuse(missingTarnelDirectory);
        if (makers_.streamed)
            engine = makers_.streamed(resolved, *resolved.location, StreamedMoERuntimeSettings::current(defaults_));
        break;
    }
    if (!engine) refuse(model.displayName + " can't run in this build: " + engineNotBuilt);
    return engine;
}

// Reuses the slot's engine when it serves the same id, otherwise builds one, then loads it in the
// background unless it is already resident. Runs directly from engine() or after a download, so it
// checks again what may have changed in between.
void EngineRuntime::prepareEngine(const ResolvedModel& resolved, std::uint64_t token, const Completion& completion) {
    const CatalogModel& model = resolved.model;
    const std::string& id = model.id;
    // A turn may have started while the model downloaded.
    if (isGenerating() && modelEngine_ && modelEngine_->id() != id) {
        completion(nullptr, std::make_exception_ptr(EngineError::unavailable(switchWhileGenerating)));
        return;
    }
    if (model.backend == CatalogModel::Backend::mlx || model.backend == CatalogModel::Backend::mlxStreamed) {
        if (const auto& reason = resolved.unsupportedReason) {
            if (isCurrent(token)) setState(EngineState::empty());
            completion(nullptr, std::make_exception_ptr(
                                    EngineError::unavailable(model.displayName + " can't run in this build: " + *reason)));
            return;
        }
    }
    if (isCurrent(token)) slotModel_ = resolved;

    EnginePtr engine;
    if (modelEngine_ && modelEngine_->id() == id) {
        engine = modelEngine_;
    } else {
        if (modelEngine_ && !isGenerating()) unloadSlotPreservingRequestToken();
        try {
            engine = makeEngine(resolved, token);
        } catch (...) {
            // Also covers a maker that throws by itself. After a refusal the state is already
            // empty and this changes nothing.
            if (isCurrent(token) && state_.kind != EngineState::Kind::generating) setState(EngineState::empty());
            completion(nullptr, std::current_exception());
            return;
        }
        // The engine enters the slot before it is loaded, so a second request for the same id
        // finds it and joins the running load, and unloading the slot reaches a load in progress.
        modelEngine_ = engine;
    }

    if (engine->isLoaded()) {
        if (!isCurrent(token)) {
            completion(nullptr, cancelled());
            return;
        }
        loadDidSucceed(engine, id);
        completion(engine, nullptr);
        return;
    }

    // A repeated request for a model already loading keeps the fraction reached: at 0.4, the
    // display does not fall back to 0.0.
    if (!(state_.kind == EngineState::Kind::loading && state_.id == id)) setState(EngineState::loading(id, 0.0));
    std::weak_ptr<int> alive = alive_;
    EngineScheduler* sched = &scheduler_;
    // Weak, so that a progress callback kept somewhere does not keep a discarded engine alive.
    std::weak_ptr<ChatEngine> weakEngine = engine;
    LoadProgress progress = [alive, sched, this, token, weakEngine, id](double fraction) {
        sched->postToMain([=, this] {
            if (!alive.lock() || !isCurrent(token)) return;
            auto e = weakEngine.lock();
            if (!e || e != modelEngine_) return;
            // Progress posted late must not turn a ready or generating state back into loading.
            if (state_.kind == EngineState::Kind::loading && state_.id == id)
                setState(EngineState::loading(id, fraction));
        });
    };
    auto currentToken = activeRequestToken_;
    scheduler_.runInBackground([=, this] {
        std::exception_ptr error;
        // A flag rather than an exception: an error leads to loadDidFail(), which would drop the
        // engine from the slot although a newer request for the same model may be using it.
        bool superseded = false;
        try {
            // A request superseded before its load started does not load at all.
            if (currentToken->load() != token)
                superseded = true;
            else
                engine->load(progress);
        } catch (...) {
            error = std::current_exception();
        }
        sched->postToMain([=, this] {
            if (!alive.lock()) return;
            if (superseded) {
                completion(nullptr, cancelled());
                return;
            }
            if (error) {
                loadDidFail(engine);
                completion(nullptr, error);
                return;
            }
            // Superseded while loading: the engine stays where it is, and the newer request
            // decides what becomes of the slot.
            if (!isCurrent(token)) {
                completion(nullptr, cancelled());
                return;
            }
            if (engine != modelEngine_ || engine->id() != id) {
                completion(nullptr, cancelled());
                return;
            }
            loadDidSucceed(engine, id);
            completion(engine, nullptr);
        });
    });
}

void EngineRuntime::loadDidSucceed(const EnginePtr& engine, const std::string& id) {
    if (engine != modelEngine_ || engine->id() != id) throw pellucor::CancellationError();
    setState(EngineState::ready(id));
    // Idle time counts from the end of the load, so a model that was slow to load is not unloaded
    // at the next tick.
    setLastUsedAt(scheduler_.now());
}

void EngineRuntime::loadDidFail(const EnginePtr& engine) {
    // A failed engine that has already been replaced must not clear its successor.
    if (engine != modelEngine_) return;
    modelEngine_.reset();
    setState(EngineState::empty());
}

// Leaves the token alone because engine() and prepareEngine() call this in the middle of their own
// request, which a new token would cancel. Callers acting from outside a request take a new token
// first, so that pending requests end as cancelled.
void EngineRuntime::unloadSlotPreservingRequestToken() {
    if (modelEngine_) modelEngine_->unload();
    modelEngine_.reset();
    setState(EngineState::empty());
}

void EngineRuntime::beginGenerating(const std::string& id) {
    // A turn on the on-device engine, or on an engine no longer in the slot, leaves the state as
    // it is and so does not block switching models.
    if (id == AppleIntelligenceEngine::engineID || !modelEngine_ || modelEngine_->id() != id) return;
    setState(EngineState::generating(id));
}

void EngineRuntime::endGenerating() {
    if (isGenerating()) setState(EngineState::ready(state_.id));
    setLastUsedAt(scheduler_.now());
}

void EngineRuntime::unloadSlot() {
    nextRequestToken();
    unloadSlotPreservingRequestToken();
}

// slotModel_ is kept when the slot is unloaded, so it counts only while its id matches the
// state's.
const ResolvedModel* EngineRuntime::slotModel() const {
    if (state_.kind == EngineState::Kind::empty || !slotModel_ || slotModel_->id() != state_.id) return nullptr;
    return &*slotModel_;
}

void EngineRuntime::modelDeleted(const std::string& id) {
    if (state_.kind == EngineState::Kind::empty) return;
    const std::string current = state_.id;
    if (current != id) {
        const ResolvedModel* slot = slotModel();
        // A streamed variant reads from its source model, so deleting the source unloads the
        // variant too. An empty sourceModelID never equals an id.
        if (!slot || slot->sourceModelID != id) return;
    }
    nextRequestToken();
    unloadSlotPreservingRequestToken();
}

void EngineRuntime::streamedModelSettingsDidChange() {
    // A running turn is left to finish with the settings it started with.
    if (state_.kind == EngineState::Kind::generating || state_.kind == EngineState::Kind::empty) return;
    const ResolvedModel* slot = slotModel();
    if (!slot || !CatalogModel::isSSDStreamed(slot->model.backend)) return;
    nextRequestToken();
    unloadSlotPreservingRequestToken();
}

void EngineRuntime::autoUnloadTick() {
    std::int64_t minutes = defaultAutoUnloadMinutes;
    // A missing value, or one of another type, leaves the default in force. Anything below 1
    // switches automatic unloading off.
    if (auto value = defaults_.value(autoUnloadMinutesKey))
        if (auto* i = std::get_if<std::int64_t>(&*value)) minutes = *i;
    if (minutes < 1) return;
    if (state_.kind != EngineState::Kind::ready) return;
    const double idleSeconds = std::chrono::duration<double>(scheduler_.now() - lastUsedAt_).count();
    // Strictly more than the limit: with 10 minutes set, 600 seconds of idling keep the model and
    // the first tick after that unloads it.
    if (idleSeconds > static_cast<double>(minutes) * 60.0) {
        nextRequestToken();
        unloadSlotPreservingRequestToken();
    }
}

} // namespace brindle
