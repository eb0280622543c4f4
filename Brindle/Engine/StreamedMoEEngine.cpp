#include "Engine/StreamedMoEEngine.h"

#include "Engine/PromptBuilder.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Skerrow/Runtime/Generation/RawCompletion.h"

#include <thread>

namespace brindle {

namespace {

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const pellucor::CancellationError&) {
        return true;
    } catch (const skerrow::GenerationCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::filesystem::path standardized(const std::filesystem::path& directory) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(directory, error);
    auto out = (error ? directory : absolute).lexically_normal();
    // "dir/" and "dir" are one directory.
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

} // namespace

std::shared_ptr<StreamedMoEEngine> StreamedMoEEngine::make(CatalogModel model, std::filesystem::path modelDirectory,
                                                           StreamedMoERuntimeSettings runtimeSettings,
                                                           Environment environment) {
    return std::make_shared<StreamedMoEEngine>(std::move(model), std::move(modelDirectory), runtimeSettings,
                                               std::move(environment));
}

StreamedMoEEngine::StreamedMoEEngine(CatalogModel model, std::filesystem::path modelDirectory,
                                     StreamedMoERuntimeSettings runtimeSettings, Environment environment)
    : model_(std::move(model)), modelDirectory_(standardized(modelDirectory)),
      // Through the constructor that keeps each value to its allowed list.
      runtimeSettings_(runtimeSettings.contextTokens, runtimeSettings.expertCacheSlots),
      environment_(std::make_shared<const Environment>(std::move(environment))), turns_("brindle.turn") {}

StreamedMoEEngine::~StreamedMoEEngine() = default;

std::function<std::shared_ptr<ChatEngine>(const CatalogModel&, const std::filesystem::path&,
                                          const StreamedMoERuntimeSettings&)>
StreamedMoEEngine::maker(Environment environment) {
    return [environment](const CatalogModel& model, const std::filesystem::path& directory,
                         const StreamedMoERuntimeSettings& settings) {
        return std::static_pointer_cast<ChatEngine>(make(model, directory, settings, environment));
    };
}

bool StreamedMoEEngine::isLoaded() const {
    std::lock_guard lock(stateLock_);
    return session_ != nullptr;
}

std::shared_ptr<StreamedMoESession> StreamedMoEEngine::session() const {
    std::lock_guard lock(stateLock_);
    return session_;
}

void StreamedMoEEngine::rethrowMappedLoadError(std::exception_ptr error) {
    if (isCancellation(error)) throw pellucor::CancellationError();
    try {
        std::rethrow_exception(error);
    } catch (const EngineError&) {
        throw;
    } catch (const std::exception& e) {
        throw EngineError::generationFailed(std::string("Couldn’t load the SSD-streamed model: ") + e.what());
    } catch (...) {
        throw EngineError::generationFailed("Couldn’t load the SSD-streamed model: an unknown error occurred.");
    }
}

void StreamedMoEEngine::load(const LoadProgress& progress) {
    std::shared_ptr<Task> task;
    std::shared_future<void> done;
    std::uint64_t generation = 0;
    bool started = false;
    {
        std::lock_guard lock(stateLock_);
        if (session_) return;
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
    done.wait();
    if (started) {
        std::lock_guard lock(stateLock_);
        if (loadGeneration_ == generation && inFlightLoad_ == task) inFlightLoad_.reset();
    }
    done.get();
}

void StreamedMoEEngine::performLoad(std::uint64_t generation, const LoadProgress& progress, std::stop_token stop) {
    std::optional<StreamedMoEArchitecture> architecture;
    if (environment_->variantArchitecture) architecture = environment_->variantArchitecture(model_.id);
    if (!architecture) throw EngineError::unavailable("This SSD-streamed model is not supported.");

    auto session = std::make_shared<StreamedMoESession>(environment_);
    try {
        session->load(modelDirectory_, model_.id, *architecture, runtimeSettings_, progress, stop);
    } catch (...) {
        rethrowMappedLoadError(std::current_exception());
    }
    if (stop.stop_requested()) {
        session->unload();
        throw pellucor::CancellationError();
    }
    bool current = false;
    {
        std::lock_guard lock(stateLock_);
        current = loadGeneration_ == generation;
        if (current) session_ = session;
    }
    if (!current) {
        session->unload();
        throw pellucor::CancellationError();
    }
    session->prewarm(environment_->systemPrompt ? environment_->systemPrompt()
                                                : PromptBuilder::systemPrompt(std::nullopt));
}

void StreamedMoEEngine::unload() {
    std::shared_ptr<Task> load;
    std::shared_ptr<StreamedMoESession> session;
    {
        std::lock_guard lock(stateLock_);
        ++loadGeneration_;
        load = std::exchange(inFlightLoad_, nullptr);
        session = std::exchange(session_, nullptr);
    }
    if (load) load->stop.request_stop();
    // Off the caller's thread: dropping a model releases its buffers and files. The model goes
    // when the last turn still using it has wound down.
    if (session) std::thread([session] { session->unload(); }).detach();
}

EngineEventStream StreamedMoEEngine::stream(std::vector<EngineMessage> history, std::string systemPrompt,
                                            double temperature, pellucor::Uuid conversationID) {
    auto channel = makeEngineEventStream();
    EngineEventSink sink = channel.second;
    auto session = this->session();
    if (!session) {
        sink.fail(std::make_exception_ptr(EngineError::generationFailed("Model is not loaded.")));
        return std::move(channel.first);
    }
    auto stop = std::make_shared<std::stop_source>();
    sink.setOnTermination([stop] { stop->request_stop(); });
    // A new turn stops the one before it: the running turn winds down, a queued one ends cancelled
    // when its turn comes.
    std::shared_ptr<std::stop_source> previous;
    {
        std::lock_guard lock(stateLock_);
        previous = std::exchange(newestTurn_, stop);
    }
    if (previous) previous->request_stop();
    turns_.post([session, sink, stop, history = std::move(history), systemPrompt = std::move(systemPrompt), temperature,
                 conversationID]() mutable {
        try {
            auto speed = session->generate(
                std::move(history), systemPrompt, temperature, conversationID,
                [&sink](EngineEvent event) { sink.send(std::move(event)); }, stop->get_token());
            sink.send(EngineEvent::completed(speed));
            sink.finish();
        } catch (...) {
            auto error = std::current_exception();
            if (isCancellation(error)) {
                sink.send(EngineEvent::completed());
                sink.finish();
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const EngineError&) {
                sink.fail(error);
            } catch (const std::exception& e) {
                sink.fail(std::make_exception_ptr(
                    EngineError::generationFailed(std::string("SSD-streamed generation failed: ") + e.what())));
            } catch (...) {
                sink.fail(std::make_exception_ptr(
                    EngineError::generationFailed("SSD-streamed generation failed: an unknown error occurred.")));
            }
        }
    });
    return std::move(channel.first);
}

} // namespace brindle
