/*
 * Loads an SSD-streamed model on a background thread and runs chat turns on it, sending their
 * events to a stream. load() publishes a session under `stateLock_`, stream() takes a shared
 * reference to it and posts the turn to a queue, and unload() detaches it from the engine. A
 * generation number tells a finished load whether an unload() overtook it. Alongside the session
 * the engine keeps a record of the pack's files; a turn that fails compares it with the disk and
 * can flag the pack as changed, which makes the next load() start afresh.
 */
#include "Engine/StreamedMoEEngine.h"

#include "Engine/PromptBuilder.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Skerrow/Runtime/Generation/RawCompletion.h"

#include <sys/stat.h>

#include <optional>
#include <thread>

namespace brindle {

namespace {

// An exception_ptr can't be inspected directly, so it is rethrown to test its type. Both
// cancellation types count, since the runtime throws its own.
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
    // If no absolute path can be had, the path is normalized as given. Normalizing is purely
    // textual: ".." is folded without following symbolic links.
    auto out = (error ? directory : absolute).lexically_normal();
    // "dir/" and "dir" are one directory.
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

// Every file of the pack, a few folders deep.
StreamedMoEEngine::PackFiles packFilesUnder(const std::filesystem::path& root) {
    StreamedMoEEngine::PackFiles out;
    std::error_code error;
    auto it = std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::skip_permission_denied, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // Direct children of the root have depth 0, so folders at depth 3 are still entered and
        // files up to four folders down are recorded.
        if (it.depth() > 3) it.disable_recursion_pending();
        struct stat st {};
        // stat() follows symbolic links, so for a linked file the size and identity recorded are
        // those of its target.
        if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out[it->path()] = {std::uintmax_t(st.st_size), std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    }
    return out;
}

// The first of the loaded pack's files that is now shorter, gone or another file.
std::optional<std::filesystem::path> changedPackFile(const StreamedMoEEngine::PackFiles& files) {
    for (const auto& [path, file] : files) {
        struct stat st {};
        // Device and inode catch a file replaced by another of the same size. A file that has
        // grown in place does not count as changed.
        if (::stat(path.c_str(), &st) != 0 || std::uintmax_t(st.st_size) < file.size ||
            std::uint64_t(st.st_dev) != file.device || std::uint64_t(st.st_ino) != file.inode)
            return path;
    }
    return std::nullopt;
}

// A turn's failure in words. One that met a pack file cut short or replaced on disk since the
// load (a short read, an offset past its end) says which, and marks the model to be loaded anew.
std::exception_ptr turnFailure(std::exception_ptr error, const StreamedMoEEngine::PackFiles& files,
                               std::atomic<bool>* packChanged) {
    // The disk is checked before the error's type, so a changed pack is reported as the cause
    // whatever the turn threw.
    if (auto changed = changedPackFile(files)) {
        // The flag makes isLoaded() false and lets the next load() drop this session.
        if (packChanged) *packChanged = true;
        return std::make_exception_ptr(EngineError::unavailable(
            "\"" + changed->filename().string() + "\" changed on disk while in use, so the answer stopped. Send "
            "again to reload the model."));
    }
    try {
        std::rethrow_exception(error);
    } catch (const EngineError&) {
        return error;
    } catch (const std::exception& e) {
        return std::make_exception_ptr(
            EngineError::generationFailed(std::string("SSD-streamed generation failed: ") + e.what()));
    } catch (...) {
        return std::make_exception_ptr(
            EngineError::generationFailed("SSD-streamed generation failed: an unknown error occurred."));
    }
}

} // namespace

std::shared_ptr<StreamedMoEEngine> StreamedMoEEngine::make(CatalogModel model, std::filesystem::path modelDirectory,
                                                           StreamedMoERuntimeSettings runtimeSettings,
                                                           Environment environment) {
    // The engine has to be owned by a shared_ptr, because load() calls shared_from_this().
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
    // The environment is captured by value, so the maker can outlive the caller's copy and each
    // engine gets its own.
    return [environment](const CatalogModel& model, const std::filesystem::path& directory,
                         const StreamedMoERuntimeSettings& settings) {
        return std::static_pointer_cast<ChatEngine>(make(model, directory, settings, environment));
    };
}

bool StreamedMoEEngine::isLoaded() const {
    std::lock_guard lock(stateLock_);
    return session_ != nullptr && !(packChanged_ && *packChanged_);
}

std::shared_ptr<StreamedMoESession> StreamedMoEEngine::session() const {
    std::lock_guard lock(stateLock_);
    // The caller gets shared ownership, so the session object outlives an unload() that clears the
    // member meanwhile.
    return session_;
}

void StreamedMoEEngine::rethrowMappedLoadError(std::exception_ptr error) {
    // Cancellation is sorted out first; otherwise the handlers below could turn it into a load
    // failure shown to the user.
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

// Blocks until the model is loaded or the load fails. Callers that arrive during a load wait on
// the same shared future and get the same result or exception; progress goes to the callback of
// the caller that started it.
void StreamedMoEEngine::load(const LoadProgress& progress) {
    std::shared_ptr<Task> task;
    std::shared_future<void> done;
    std::uint64_t generation = 0;
    bool started = false;
    std::shared_ptr<StreamedMoESession> stale;
    {
        std::lock_guard lock(stateLock_);
        // A model whose pack changed on disk under it is dropped and loaded again.
        if (session_ && packChanged_ && *packChanged_) {
            stale = std::exchange(session_, nullptr);
            packFiles_.reset();
            packChanged_.reset();
        }
        if (session_) return;
        if (inFlightLoad_) {
            task = inFlightLoad_;
        } else {
            generation = loadGeneration_;
            task = std::make_shared<Task>();
            auto promise = std::make_shared<std::promise<void>>();
            task->done = promise->get_future().share();
            // The thread is detached, so this reference keeps the engine alive until the load
            // ends.
            auto self = shared_from_this();
            std::thread([self, promise, generation, progress, stop = task->stop.get_token()] {
                try {
                    self->performLoad(generation, progress, stop);
                    promise->set_value();
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            }).detach();
            // Set after the thread has started: if creating the thread throws, no task stays
            // behind for later callers to wait on forever. The lock is still held, so the load
            // can't publish its session before this.
            inFlightLoad_ = task;
            started = true;
        }
        done = task->done;
    }
    if (stale) std::thread([stale] { stale->unload(); }).detach();
    // wait() does not throw, so the task is cleared below even after a failed load and a later
    // call can try again. The get() at the end then rethrows the failure.
    done.wait();
    if (started) {
        std::lock_guard lock(stateLock_);
        // After an unload() the slot may already hold a newer load, which must not be cleared
        // here.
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
    // A stop may arrive too late for the session's load to notice it, so it is checked again
    // before the pack is scanned.
    if (stop.stop_requested()) {
        session->unload();
        throw pellucor::CancellationError();
    }
    // The scan touches the disk, so it is done before the lock is taken.
    auto files = std::make_shared<const PackFiles>(packFilesUnder(modelDirectory_));
    bool current = false;
    {
        std::lock_guard lock(stateLock_);
        // An unload() can still slip in after the stop check. If this load began at generation 4
        // and unload() made it 5, the session is discarded instead of being published.
        current = loadGeneration_ == generation;
        if (current) {
            session_ = session;
            packFiles_ = std::move(files);
            // Each load gets a new flag. A late turn of an earlier session still holds the old one
            // and can't mark this pack as changed.
            packChanged_ = std::make_shared<std::atomic<bool>>(false);
        }
    }
    if (!current) {
        session->unload();
        throw pellucor::CancellationError();
    }
    // The session is already published here, but load() returns only after this call has ended.
    session->prewarm(environment_->systemPrompt ? environment_->systemPrompt()
                                                : PromptBuilder::systemPrompt(std::nullopt));
}

void StreamedMoEEngine::unload() {
    std::shared_ptr<Task> load;
    std::shared_ptr<StreamedMoESession> session;
    {
        std::lock_guard lock(stateLock_);
        // Raising the number under the lock invalidates a load that is past its last stop check.
        // Clearing the task as well lets a following load() start a new one rather than join the
        // cancelled one.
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
    // When the stream terminates, the turn's stop source is triggered, so generation is asked to
    // end.
    sink.setOnTermination([stop] { stop->request_stop(); });
    // A new turn stops the one before it: the running turn winds down, a queued one ends cancelled
    // when its turn comes.
    std::shared_ptr<std::stop_source> previous;
    {
        std::lock_guard lock(stateLock_);
        previous = std::exchange(newestTurn_, stop);
    }
    // Outside the lock, because request_stop() runs registered stop callbacks on this thread.
    if (previous) previous->request_stop();
    std::shared_ptr<const PackFiles> files;
    std::shared_ptr<std::atomic<bool>> packChanged;
    {
        std::lock_guard lock(stateLock_);
        files = packFiles_;
        packChanged = packChanged_;
    }
    // The task holds its own references to the session, file record and flag, so it does not read
    // engine members that unload() or load() may replace while it waits.
    turns_.post([session, sink, stop, history = std::move(history), systemPrompt = std::move(systemPrompt), temperature,
                 conversationID, files, packChanged]() mutable {
        try {
            auto speed = session->generate(
                std::move(history), systemPrompt, temperature, conversationID,
                [&sink](EngineEvent event) { sink.send(std::move(event)); }, stop->get_token());
            sink.send(EngineEvent::completed(speed));
            sink.finish();
        } catch (...) {
            auto error = std::current_exception();
            if (isCancellation(error)) {
                // A cancelled turn ends as a normal completion without a speed, not as an error.
                sink.send(EngineEvent::completed());
                sink.finish();
                return;
            }
            // Without a file record an empty one is used, which finds no changed file, so the
            // error is only put into words.
            sink.fail(turnFailure(error, files ? *files : PackFiles{}, packChanged.get()));
        }
    });
    return std::move(channel.first);
}

} // namespace brindle
