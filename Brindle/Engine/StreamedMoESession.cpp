/*
 * Loads one streamed model and runs chat turns on it, with an optional pre-warm in between. load()
 * builds a LoadedState and publishes it at the end; generate() admits one turn at a time and
 * performGenerate() renders the prompt, decides how much runner state to reuse, runs the
 * completion and records what the runner then holds. lock_ guards the session's fields, and
 * runnerLock_ guards the runner and its scratch. loadGeneration_ goes up with every unload, so
 * work begun before one can tell that its result is out of date.
 */
#include "Engine/StreamedMoESession.h"

#include "Engine/PromptBuilder.h"
#include "Engine/StreamedMoEEventRouter.h"
#include "Engine/StreamedMoEPrompt.h"
#include "Engine/StreamedRunnerAdapter.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "PellucorCommon/Tool/Text.h"
#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"
#include "Skerrow/Runtime/Generation/RawCompletion.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "Skerrow/Tokenization/SkTokenizer.h"
#include "Skerrow/Vision/MultimodalPrefillInput.h"
#include "Skerrow/Vision/MultimodalPromptRenderer.h"
#include "Skerrow/Vision/VisionRuntime.h"
#include "Compute/MetalContext.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace brindle {

// Everything one load creates. Turns and pre-warms hold their own shared pointer to it, so an
// unload can drop the session's pointer while they are still winding down.
struct StreamedMoESession::LoadedState {
    std::filesystem::path directory;
    StreamedMoEArchitecture architecture = StreamedMoEArchitecture::gemma4;
    // Declared so that the runner goes first and the context last.
    std::shared_ptr<skerrow::MetalContext> context;
    std::shared_ptr<const skerrow::SkTokenizer> tokenizer;
    std::shared_ptr<skerrow::Model> model;
    std::shared_ptr<skerrow::ContinuableLogitProducer> runner;
    std::int64_t maxContext = 0;
    // Shared by pre-warms and turns, so it may be used only with runnerLock_ held.
    std::unique_ptr<skerrow::RawCompletionScratch> scratch;
    StreamedMoERuntimeSettings settings;
    // The vision tower, opened by the first image prompt after the load.
    std::shared_ptr<skerrow::VisionRuntime> vision;
};

namespace {

// Serves twice: as the reply limit when the environment gives none, and as the ceiling for one
// that it does give.
constexpr std::int64_t defaultReplyTokens = 8192;
// What the engine takes besides the expert slots once loaded (key-value cache up to 32K tokens,
// prefill scratch, the sampler), kept free when the load sizes the expert cache.
constexpr std::uint64_t kStreamedEngineReserveBytes = std::uint64_t(512) << 20;
constexpr auto prefillEventInterval = std::chrono::milliseconds(100);

// Splits each entry at its first equals sign, so "A=b=c" gives "A" the value "b=c". Entries
// without one are skipped, and of a repeated name the first entry stays, because emplace does not
// overwrite.
std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

// Cancellation is polled: the long jobs call this between their steps, so a stop takes effect at
// the next call and unwinds as an exception.
void checkCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw pellucor::CancellationError();
}

bool isRewindable(const skerrow::ContinuableLogitProducer& runner) {
    return dynamic_cast<const RewindableLogitProducer*>(&runner) != nullptr;
}

// The thinking flags of a turn: the prompt form, and the event router's.
struct ThinkingFlags {
    // Also stored with the key-value cache, where the reuse policy may compare it with the next
    // turn's.
    bool prompt = false;
    bool router = false;
};

// Where thinking is optional both flags follow the user's switch. Flint's prompt does not depend
// on the flag, so it stays false and the cache entries agree from turn to turn, while its router
// must start inside the reasoning. The remaining architectures think regardless of the switch.
ThinkingFlags thinkingFlags(StreamedMoEArchitecture architecture, bool userSwitch) {
    if (thinkingIsOptional(architecture)) return {userSwitch, userSwitch};
    if (architecture == StreamedMoEArchitecture::flint) return {false, true};
    return {true, true};
}

std::string renderPrompt(StreamedMoEArchitecture architecture, const skerrow::SkTokenizer& tokenizer,
                         const std::vector<EngineMessage>& history, const std::string& systemPrompt, bool thinking) {
    // Flint must branch off here: its prompt flag is false, and StreamedMoEPrompt::render() would
    // answer that with the tokenizer's plain chat template.
    if (architecture == StreamedMoEArchitecture::flint)
        return skerrow::SkTokenizer::flintPrompt(StreamedMoEPrompt::flintTurns(history), systemPrompt);
    return StreamedMoEPrompt::render(tokenizer, history, systemPrompt, thinking);
}

EngineError notLoaded() { return EngineError::generationFailed("Model is not loaded."); }

std::string trimmedText(const std::string& s) { return std::string(pellucor::text::trim(s)); }

// A directory only this user can enter, removed with everything in it when the holder goes.
class PrivateTemporaryDirectory {
public:
    PrivateTemporaryDirectory() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "brindle-vision-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and holds the real name afterwards.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error(std::string("could not create a temporary directory: ") + std::strerror(errno));
        path_ = pattern; // mkdtemp makes it with mode 0700
    }
    ~PrivateTemporaryDirectory() {
        // The error code form is used because a destructor must not throw; a directory that cannot
        // be removed is left behind silently.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the directory while the other holder still uses it.
    PrivateTemporaryDirectory(const PrivateTemporaryDirectory&) = delete;
    PrivateTemporaryDirectory& operator=(const PrivateTemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes the bytes under a partial name, then renames it into place.
void writeAtomically(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    const std::string partial = path.string() + ".part";
    // O_EXCL makes the call fail if the partial name exists already, rather than write into
    // another file; mode 0600 keeps the image readable by this user alone.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(std::string("could not write the image: ") + std::strerror(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        // One call may take fewer bytes than offered: if 10 of 25 are written, the next round
        // offers the remaining 15. An empty image skips the loop and gives an empty file.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that came late, so its result counts too, but it does not
    // replace an earlier error. The rename happens only when nothing has failed.
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(partial.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(partial.c_str());
        throw std::runtime_error(std::string("could not write the image: ") + std::strerror(error));
    }
}

// The tower projects to the text model's width; the prefill input is laid out in rows of the
// widest tower's width with the model's row at the front of each, so a narrower tower's rows are
// copied into a buffer of that size.
skerrow::VisionFeatures widenedForPrefill(skerrow::VisionFeatures features) {
    constexpr auto width = skerrow::MultimodalPrefillInput::featureWidth;
    // Features that are wide enough or incomplete pass through unchanged. Ruling out zero and
    // negative counts here also keeps the casts to size_t below from turning one into a huge size.
    if (features.hiddenSize >= width || features.hiddenSize <= 0 || features.tokenCount <= 0 || !features.buffer)
        return features;
    const auto used = static_cast<std::size_t>(features.tokenCount) * static_cast<std::size_t>(features.hiddenSize) * 2;
    if (features.buffer->length() < used) return features; // the input's validation refuses it
    auto wide = skerrow::Buffer::allocate(static_cast<std::size_t>(features.tokenCount) * width * 2);
    if (!wide) throw std::bad_alloc();
    std::memcpy(wide->at<std::uint8_t>(0), features.buffer->at<std::uint8_t>(0), used);
    features.buffer = std::move(wide);
    features.hiddenSize = width;
    return features;
}

} // namespace

StreamedMoESession::StreamedMoESession(std::shared_ptr<const StreamedMoEEnvironment> environment)
    : environment_(std::move(environment)) {}

StreamedMoESession::~StreamedMoESession() = default;

bool StreamedMoESession::isLoaded() const {
    std::lock_guard lock(lock_);
    return loadedState_ != nullptr;
}

std::optional<StreamedMoEKVCacheState> StreamedMoESession::kvCache() const {
    std::lock_guard lock(lock_);
    return kvCache_;
}

std::optional<StreamedMoESession::TurnReport> StreamedMoESession::lastTurn() const {
    std::lock_guard lock(lock_);
    return lastTurn_;
}

// The task is copied under the lock and waited for outside it. The pre-warm thread takes lock_ to
// store its cache entry before it signals the end, so waiting with the lock held would never
// finish.
void StreamedMoESession::waitForPrewarm() const {
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(lock_);
        task = prewarmTask_;
    }
    if (task) task->done.wait();
}

// ---- Loading ------------------------------------------------------------------------------------

void StreamedMoESession::load(const std::filesystem::path& directory, const std::string& modelID,
                              StreamedMoEArchitecture architecture, const StreamedMoERuntimeSettings& settings,
                              const LoadProgress& progress, std::stop_token stop) {
    // The generation seen here is compared again before the result is published. A session that is
    // loaded already returns at once, without any progress report.
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(lock_);
        generation = loadGeneration_;
        if (loadedState_) return;
    }
    auto report = [&](double fraction) {
        if (progress) progress(fraction);
    };
    // Runs before anything large is opened, so a refused directory costs little.
    if (environment_->validationError)
        if (auto message = environment_->validationError(directory, modelID))
            throw EngineError::unavailable(*message);
    report(0.05);

    // The state is built in a local pointer. An exception at any later step releases what was made
    // so far and leaves the session not loaded.
    auto state = std::make_shared<LoadedState>();
    state->directory = directory;
    state->architecture = architecture;
    state->settings = settings;
    state->maxContext = settings.contextTokens;
    // Has to come before the model and the runner: the model is loaded onto this context's device,
    // and the runner and the scratch are made with it.
    state->context = std::make_shared<skerrow::MetalContext>();
    checkCancelled(stop);
    report(0.3);

    state->tokenizer = std::make_shared<const skerrow::SkTokenizer>(
        skerrow::SkTokenizer::load(directory, processEnvironment()));
    checkCancelled(stop);
    report(0.45);

    // The slot setting caps the cache, which the load sizes from the memory there is (Auto: no cap).
    const bool fixedSlots = settings.expertCacheSlots != StreamedMoERuntimeSettings::automaticExpertCacheSlots;
    const auto configuration = skerrow::RuntimeConfiguration::make(
        fixedSlots ? settings.expertCacheSlots : 32, skerrow::RuntimeExpertCachePolicy::lfu, skerrow::RDAdvicePolicyMode::off, true, 128,
        skerrow::RuntimePrefillAttentionPath::fullTensorOps2DPreferred, true, skerrow::RuntimeEarlyExpertRead::router);
    // With a setting of 16 the cap is 16; with Auto it is 0, which stands for no cap. Either way
    // 512 MiB is kept out of the sizing.
    const auto streaming = skerrow::ExpertStreamingMode::automaticUpTo(fixedSlots ? settings.expertCacheSlots : 0,
                                                                       kStreamedEngineReserveBytes);
    const auto integrity = skerrow::ModelIntegrityPolicy::sizeCheckTrustedReceipt;
    state->model = std::make_shared<skerrow::Model>(
        environment_->expectedArchitecture
            ? skerrow::Model::load(directory.string(), state->context->device(), *environment_->expectedArchitecture,
                                   streaming, skerrow::ExpertCachePolicy::lfu, integrity)
            : skerrow::Model::load(directory.string(), state->context->device(), streaming,
                                   skerrow::ExpertCachePolicy::lfu, integrity));
    checkCancelled(stop);
    report(0.8);

    // The environment may bring its own runner maker; otherwise makeStreamedRunner is used. A
    // maker that returns null fails the load below, so a published state has a runner.
    const auto maker =
        environment_->makeRunner ? environment_->makeRunner : StreamedMoEEnvironment::RunnerMaker(makeStreamedRunner);
    state->runner = maker(architecture, *state->model, state->context, state->maxContext, configuration);
    if (!state->runner) throw std::runtime_error("no forward runner was made.");
    const auto& arch = state->model->config();
    state->scratch = std::make_unique<skerrow::RawCompletionScratch>(*state->context, arch.vocabSize,
                                                                     static_cast<float>(arch.finalLogitSoftcap));
    checkCancelled(stop);
    {
        std::lock_guard lock(lock_);
        // An unload came while this load was working. Publishing now would bring back a model that
        // the caller has already let go.
        if (loadGeneration_ != generation) throw pellucor::CancellationError();
        loadedState_ = std::move(state);
        // The new runner has seen no tokens, so an entry that describes an earlier one must not
        // survive.
        kvCache_.reset();
    }
    // Reported after the lock is released, so the callback may call back into the session.
    report(1.0);
}

void StreamedMoESession::unload() {
    std::shared_ptr<Task> prewarm, turn;
    // Declared outside the locked block so that the model, if this was its last holder, is
    // destroyed after lock_ is released.
    std::shared_ptr<LoadedState> dropped;
    {
        std::lock_guard lock(lock_);
        // From here on, a load, pre-warm or turn that started earlier fails its generation check
        // and cannot store a result for the session.
        ++loadGeneration_;
        prewarm = std::exchange(prewarmTask_, nullptr);
        turn = activeGenerationTask_; // the field itself is left to the turn
        dropped = std::exchange(loadedState_, nullptr);
        kvCache_.reset();
    }
    // The stops are requested without the lock, because request_stop runs registered callbacks on
    // this thread. unload() does not wait for either task to end.
    if (prewarm) prewarm->stop.request_stop();
    if (turn) turn->stop.request_stop();
    // `dropped` goes here, or with the last turn or pre-warm still using it.
}

// ---- Pre-warm -----------------------------------------------------------------------------------

void StreamedMoESession::prewarm(const std::string& systemPrompt) {
    // Prefills the part of the prompt that comes before the user's text, so that the next turn can
    // start from it. The work runs on a thread of its own, and this call returns without a result
    // or an error.
    std::shared_ptr<LoadedState> state;
    std::uint64_t generation = 0;
    std::optional<StreamedMoEKVCacheState> cache;
    {
        std::lock_guard lock(lock_);
        state = loadedState_;
        generation = loadGeneration_;
        cache = kvCache_;
        // A finished pre-warm stays in prewarmTask_ until a turn or an unload takes it out, so a
        // second call before then ends here.
        if (!state || prewarmTask_ || activeGenerationTask_) return;
    }
    // Other runners reuse state only within the same conversation, and a pre-warm belongs to none.
    if (!isRewindable(*state->runner)) return;
    const bool userSwitch = environment_->thinkingEnabled ? environment_->thinkingEnabled() : true;
    // Must give the same value as thinkingFlags().prompt. Otherwise the prefix would be rendered
    // in another form than the turn's prompt and share fewer tokens with it.
    const bool thinking = state->architecture == StreamedMoEArchitecture::flint ? false
                          : thinkingIsOptional(state->architecture) ? userSwitch
                                                                        : true;
    std::vector<std::int32_t> prefix;
    try {
        // Two prompts that differ only in the user's text show where that text begins: ids 5 6 7
        // 20 9 and 5 6 7 45 9 give the prefix 5 6 7. Comparing ids instead of text keeps out a
        // token that merges the user's first letter with what stands before it.
        const auto probe = [&](const char* text) {
            return state->tokenizer->encode(
                renderPrompt(state->architecture, *state->tokenizer, {EngineMessage::user(text)}, systemPrompt, thinking),
                false);
        };
        const auto a = probe("a"), z = probe("z");
        const auto mismatch = std::mismatch(a.begin(), a.end(), z.begin(), z.end());
        prefix.assign(a.begin(), mismatch.first);
    } catch (const std::exception&) {
        // A pre-warm is optional, so a prompt that cannot be rendered is left for the turn to
        // report.
        return;
    }
    if (prefix.empty()) return;
    // The runner already holds this prefix. The size test keeps std::equal within the held ids.
    if (cache && cache->kvTokenIDs.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), cache->kvTokenIDs.begin()))
        return;

    auto task = std::make_shared<Task>();
    auto promise = std::make_shared<std::promise<void>>();
    task->done = promise->get_future().share();
    {
        std::lock_guard lock(lock_);
        // The prompts were encoded without the lock, so a turn, another pre-warm or an unload may
        // have come in between; the conditions are checked again in the same locked step that
        // claims the slot.
        if (prewarmTask_ || activeGenerationTask_ || loadGeneration_ != generation) return;
        prewarmTask_ = task;
    }
    // The thread is detached, so it keeps the session and the loaded state alive itself. This
    // needs a session that is owned by a shared_ptr.
    auto self = shared_from_this();
    std::thread([self, state, task, promise, prefix = std::move(prefix), systemPrompt, thinking, generation] {
        const std::stop_token stop = task->stop.get_token();
        bool ok = false;
        try {
            std::lock_guard runnerLock(self->runnerLock_);
            checkCancelled(stop);
            auto* cancellable = dynamic_cast<CancellablePrefill*>(state->runner.get());
            if (cancellable) cancellable->setCancellation(stop);
            skerrow::runRawPrefill(*state->runner, prefix, *state->scratch,
                                   skerrow::PrefillRuntimeConfig::defaultChunked(), skerrow::RawCompletionStart::reset(),
                                   stop);
            if (cancellable) cancellable->setCancellation({});
            // A prefill that returns after a stop request may have covered only part of the
            // prefix, so it does not count as done.
            ok = !stop.stop_requested();
        } catch (...) {
            ok = false;
        }
        // The random conversation id stands for no real chat; rewindable runners are matched by
        // token ids alone. After a failure or a stop the runner's contents are uncertain, so the
        // entry is cleared and the next turn starts fresh.
        if (ok)
            self->setCacheIfCurrent(generation,
                                    StreamedMoEKVCacheState{pellucor::Uuid::random(), systemPrompt, thinking, prefix});
        else
            self->setCacheIfCurrent(generation, std::nullopt);
        // Signalled last: a turn that waits for the pre-warm then finds the cache entry in its
        // final form.
        promise->set_value();
    }).detach();
}

// A result from before an unload describes a runner that the session no longer uses, so it is
// dropped.
void StreamedMoESession::setCacheIfCurrent(std::uint64_t generation, std::optional<StreamedMoEKVCacheState> value) {
    std::lock_guard lock(lock_);
    if (loadGeneration_ == generation) kvCache_ = std::move(value);
}

// ---- Turns --------------------------------------------------------------------------------------

std::optional<double> StreamedMoESession::generate(std::vector<EngineMessage> history, const std::string& systemPrompt,
                                                   double temperature, const pellucor::Uuid& conversationID,
                                                   const OnEvent& onEvent, std::stop_token stop) {
    // Wait for the running turn to wind down (cancelling it) before this one starts.
    std::unique_lock lock(lock_);
    // A loop, because several callers can wait for the same turn and another of them may have
    // started its own by the time this one gets the lock back.
    while (activeGenerationTask_) {
        auto running = activeGenerationTask_;
        const std::uint64_t token = activeGenerationToken_;
        // The running turn needs lock_ to finish, so it must be free during the wait.
        lock.unlock();
        running->stop.request_stop();
        running->done.wait();
        lock.lock();
        if (activeGenerationToken_ == token && activeGenerationTask_ == running) activeGenerationTask_.reset();
    }
    // A caller that was stopped while it waited leaves before it claims the slot.
    if (stop.stop_requested()) throw pellucor::CancellationError();
    const std::uint64_t token = ++activeGenerationToken_;
    auto task = std::make_shared<Task>();
    std::promise<void> promise;
    task->done = promise.get_future().share();
    activeGenerationTask_ = task;
    lock.unlock();

    // The caller's stop also stops this turn.
    std::stop_callback forward(stop, [task] { task->stop.request_stop(); });
    std::optional<double> speed;
    std::exception_ptr failure;
    try {
        speed = performGenerate(std::move(history), systemPrompt, temperature, conversationID, onEvent,
                                task->stop.get_token());
    } catch (...) {
        // The exception is kept until the task is marked done and the slot is free. Leaving at
        // once would keep activeGenerationTask_ set, and prewarm() would go on returning early.
        failure = std::current_exception();
    }
    promise.set_value();
    lock.lock();
    // A waiter may have cleared the slot already and started its own turn. If turn 7 ends here
    // when the token is 8, the slot belongs to turn 8 and must stay.
    if (activeGenerationToken_ == token) activeGenerationTask_.reset();
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return speed;
}

std::optional<double> StreamedMoESession::performGenerate(std::vector<EngineMessage> history,
                                                          const std::string& systemPrompt, double temperature,
                                                          const pellucor::Uuid& conversationID, const OnEvent& onEvent,
                                                          std::stop_token stop) {
    // The body of one turn, called by generate() once the turn holds the slot. All checks on the
    // prompt come before the runner is touched, so a refused turn leaves the runner's state and
    // its cache entry as they were.
    std::uint64_t generation = 0;
    std::shared_ptr<Task> prewarm;
    {
        std::lock_guard lock(lock_);
        generation = loadGeneration_;
        prewarm = prewarmTask_;
    }
    if (prewarm) {
        // The pre-warm is allowed to finish rather than stopped, since this turn can continue from
        // the prefix it computes.
        prewarm->done.wait();
        std::lock_guard lock(lock_);
        if (prewarmTask_ == prewarm) prewarmTask_.reset();
        // An unload during the wait has dropped the model this turn was meant for.
        if (loadGeneration_ != generation) throw notLoaded();
    }
    std::shared_ptr<LoadedState> state;
    {
        std::lock_guard lock(lock_);
        state = loadedState_;
    }
    if (!state) throw notLoaded();
    checkCancelled(stop);

    auto trimmed = PromptBuilder::trimmed(std::move(history), state->settings.contextTokens);
    // Trimming may drop messages, so the check looks at what is left: the prompt must end with a
    // user message for the model to answer.
    if (trimmed.empty() || trimmed.back().role != EngineMessage::Role::user)
        throw EngineError::generationFailed("No pending user message.");

    const bool userSwitch = environment_->thinkingEnabled ? environment_->thinkingEnabled() : true;
    const ThinkingFlags flags = thinkingFlags(state->architecture, userSwitch);

    const bool hasImages =
        std::any_of(trimmed.begin(), trimmed.end(), [](const EngineMessage& m) { return !m.images.empty(); });
    std::optional<skerrow::MultimodalPrefillInput> multimodal;
    // Images are encoded before runnerLock_ is taken. Errors from this step already carry their
    // own text and pass on unchanged.
    if (hasImages) multimodal.emplace(encodeMultimodalPrompt(trimmed, systemPrompt, *state->tokenizer, stop));

    std::vector<std::int32_t> promptIDs;
    if (multimodal) {
        promptIDs = multimodal->effectiveTokenIDs();
    } else {
        try {
            promptIDs = state->tokenizer->encode(
                renderPrompt(state->architecture, *state->tokenizer, trimmed, systemPrompt, flags.prompt), false);
        } catch (const EngineError&) {
            throw;
        } catch (const std::exception& e) {
            throw EngineError::generationFailed(std::string("SSD-streamed generation failed: ") + e.what());
        }
    }
    const auto promptCount = static_cast<std::int64_t>(promptIDs.size());
    if (promptCount == 0) throw EngineError::generationFailed("SSD-streamed generation failed: the prompt is empty.");

    // Prompt and reply share the context. With 4096 tokens and a prompt of 4000 the reply may take
    // 96; a prompt of 4096 leaves nothing and is refused.
    const std::int64_t room = state->maxContext - promptCount;
    if (room < 1)
        throw EngineError::contextExceeded("This conversation exceeds the streamed model’s " +
                                           std::to_string(state->settings.contextTokens / 1024) +
                                           "K in-memory context. Start a new chat, shorten the prompt, or raise "
                                           "Context in the model’s SSD settings.");
    std::int64_t cap = environment_->maxReplyTokens ? environment_->maxReplyTokens() : defaultReplyTokens;
    // A limit of 0 or less becomes 1 and one of 20000 becomes 8192; the room left in the context
    // can lower it further.
    cap = std::clamp<std::int64_t>(cap, 1, defaultReplyTokens);
    const std::int64_t maxNewTokens = std::min(room, cap);

    // The chat template renders an image prompt without opening the reasoning: its reply is
    // answer text from the first token.
    StreamedMoEEventRouter router(*state->tokenizer, flags.router && !multimodal);

    skerrow::GenerationConfig config;
    config.maxNewTokens = maxNewTokens;
    // A zero, negative or NaN temperature fails the comparison and becomes 0.
    config.temperature = temperature > 0 ? static_cast<float>(temperature) : 0.0f;
    config.topK = state->architecture == StreamedMoEArchitecture::flint ? 20 : 64;
    config.topP = 0.95f;
    config.repetitionPenalty = 1.0f;

    auto& runner = *state->runner;
    // Held from reading the runner's position until the completion ends, so the reuse decision
    // stays true while it is acted on. lock_ is taken inside this lock; taking the two in the
    // opposite order could deadlock.
    std::unique_lock runnerLock(runnerLock_);
    StreamedMoEKVReusePolicy::Runner runnerInfo;
    runnerInfo.rewindable = isRewindable(runner);
    runnerInfo.position = runner.continuationPosition();
    if (auto* rewindable = dynamic_cast<const RewindableLogitProducer*>(&runner))
        runnerInfo.maxRewindDistance = rewindable->maxRewindDistance();
    if (auto* keeping = dynamic_cast<const PrefixKeepingLogitProducer*>(&runner)) {
        // A runner of this kind can go back only within its own conversation, and its distance
        // replaces the one read above.
        runnerInfo.keepsPrefix = true;
        runnerInfo.maxRewindDistance = keeping->maxRewindDistance();
    }
    std::optional<StreamedMoEKVCacheState> cache;
    {
        std::lock_guard lock(lock_);
        cache = kvCache_;
    }
    // For a rewindable runner at position 300 that shares 280 ids with a prompt of 350, this gives
    // 280 if it can go back 20, and 70 tokens are left to compute. Without a value the completion
    // starts from a reset runner.
    const auto cached = StreamedMoEKVReusePolicy::cachedPromptTokens(
        cache, promptIDs, {conversationID, systemPrompt, flags.prompt, multimodal.has_value()}, runnerInfo);
    const auto start = cached ? skerrow::RawCompletionStart::resume(*cached) : skerrow::RawCompletionStart::reset();

    const auto emit = [&](EngineEvent event) { onEvent(std::move(event)); };
    std::optional<std::chrono::steady_clock::time_point> lastPrefillEvent;
    const auto onProgress = [&](const skerrow::RawDecodeProgress& p) {
        switch (p.kind) {
        case skerrow::RawDecodeProgress::Kind::prefill: {
            const auto now = std::chrono::steady_clock::now();
            // The first report and the final one always go out, the others once 100 ms have passed
            // since the last one sent. With reports at 0, 40 and 110 ms, the one at 40 is left
            // out.
            if (p.done >= p.total || !lastPrefillEvent || now - *lastPrefillEvent >= prefillEventInterval) {
                lastPrefillEvent = now;
                emit(EngineEvent::prefill(p.done, p.total));
            }
            break;
        }
        case skerrow::RawDecodeProgress::Kind::token: router.consume(p.tokenID, p.text, emit); break;
        case skerrow::RawDecodeProgress::Kind::tail: router.consumeTail(p.text, emit); break;
        }
    };

    auto* cancellable = dynamic_cast<CancellablePrefill*>(&runner);
    if (cancellable) cancellable->setCancellation(stop);
    skerrow::RawDecodeResult result;
    try {
        result = skerrow::runRawCompletion(runner, *state->tokenizer, promptIDs, multimodal ? &*multimodal : nullptr,
                                           config, *state->scratch,
                                           skerrow::PrefillRuntimeConfig::defaultChunked(), start, nullptr, onProgress,
                                           stop);
        // Taken back on both ways out, so that this turn's stop cannot cancel a later use of the
        // runner.
        if (cancellable) cancellable->setCancellation({});
    } catch (...) {
        if (cancellable) cancellable->setCancellation({});
        // The stop token decides, not the type of the exception, because a stopped step can fail
        // with an error of its own.
        const bool cancelled = stop.stop_requested();
        if (!cancelled) {
            // After a real failure it is not known what the runner holds, so the next turn must
            // not build on it.
            setCacheIfCurrent(generation, std::nullopt);
            throw;
        }
        // Sends on what the router still holds, so the reply shown is complete up to the stop.
        router.flushOnCancel(emit);
        // The prompt tokens the runner had reached when the turn stopped.
        const std::int64_t n = std::min(promptCount, runner.continuationPosition());
        std::optional<StreamedMoEKVCacheState> kept;
        // Only a runner that rewinds by token prefix keeps a stopped prompt. Stopped at position
        // 320 of 500, it keeps the first 320 ids; stopped at 530, in the middle of the reply, it
        // keeps the 500 of the prompt. Other runners start fresh next time.
        if (runnerInfo.rewindable) {
            if (n >= 1)
                kept = StreamedMoEKVCacheState{conversationID, systemPrompt, flags.prompt,
                                               std::vector<std::int32_t>(promptIDs.begin(), promptIDs.begin() + n)};
        }
        std::lock_guard lock(lock_);
        if (loadGeneration_ == generation) kvCache_ = std::move(kept);
        else kvCache_.reset();
        // Of 320 tokens reached with 200 taken from the cache, 120 were computed. The maximum
        // guards against a stop before the cached part was reached. The report gives no reply
        // tokens and no speed.
        lastTurn_ = TurnReport{promptCount, cached.value_or(0), std::max<std::int64_t>(0, n - cached.value_or(0)), 0,
                               std::nullopt, std::nullopt};
        throw pellucor::CancellationError();
    }
    // The runner can be released before the cache entry is written, because generate() admits one
    // turn at a time and prewarm() returns while a turn is active.
    runnerLock.unlock();

    std::optional<double> speed;
    // 120 tokens in 4 seconds give 30 per second; without any decode time there is no speed, which
    // also avoids a division by zero.
    if (result.decodeSeconds > 0) speed = static_cast<double>(result.newTokens) / result.decodeSeconds;
    {
        std::lock_guard lock(lock_);
        if (loadGeneration_ == generation)
            kvCache_ = StreamedMoEKVCacheState{conversationID, systemPrompt, flags.prompt, result.kvBackedTokenIDs};
        lastTurn_ = TurnReport{promptCount, result.cachedPromptTokens, result.computedPrefillTokens, result.newTokens,
                               result.reason, speed};
    }
    // Comes after the report is stored and the locks are released, so a listener that gets the
    // last events can already read lastTurn().
    router.finish(emit);
    return speed;
}

// ---- Images -------------------------------------------------------------------------------------

skerrow::MultimodalPrefillInput StreamedMoESession::encodeMultimodalPrompt(const std::vector<EngineMessage>& history,
                                                                           const std::string& systemPrompt,
                                                                           const skerrow::SkTokenizer& tokenizer,
                                                                           std::stop_token stop) {
    // Builds the prefill input for a history with images: opens the vision runtime if needed,
    // encodes the images and has the renderer join them with the text. The state is read anew, as
    // an unload may have come since the turn began.
    std::shared_ptr<LoadedState> state;
    {
        std::lock_guard lock(lock_);
        state = loadedState_;
    }
    if (!state) throw notLoaded();
    // Only the Gemma 4 family has a vision tower.
    if (state->architecture != StreamedMoEArchitecture::gemma4)
        throw EngineError::generationFailed("This SSD-streamed model cannot use images.");

    std::shared_ptr<skerrow::VisionRuntime> vision;
    {
        std::lock_guard lock(lock_);
        vision = state->vision;
    }
    // Opened without the lock, so that other calls on the session are not held up meanwhile.
    if (!vision) {
        try {
            const skerrow::VisionConfig config =
                environment_->visionConfig ? *environment_->visionConfig : skerrow::VisionConfig();
            const skerrow::ArchConfig expecting = environment_->expectedArchitecture
                                                      ? *environment_->expectedArchitecture
                                                      : skerrow::ArchConfig::gemma4_26B_A4B();
            vision = skerrow::VisionRuntime::open(state->directory.string(), state->context, std::nullopt,
                                                  processEnvironment(), config, expecting);
        } catch (const std::exception& e) {
            throw EngineError::generationFailed(std::string("Couldn’t open the vision pack: ") + e.what());
        }
        std::lock_guard lock(lock_);
        // Kept for later turns only if the same model is still loaded. After an unload, the
        // runtime opened here serves this turn alone.
        if (loadedState_ == state) {
            if (state->vision) vision = state->vision; // another call opened it meanwhile
            else state->vision = vision;
        }
    }

    // Each image gets a random id. The message holds the id, this map holds the features, and the
    // renderer brings the two together.
    std::map<std::string, skerrow::VisionFeatures> features;
    std::vector<skerrow::MultimodalMessage> messages;
    if (auto prompt = trimmedText(systemPrompt); !prompt.empty()) {
        skerrow::MultimodalMessage system;
        system.role = skerrow::SkTokenizer::Role::system;
        system.content.push_back(skerrow::MultimodalContentPart::text(std::move(prompt)));
        messages.push_back(std::move(system));
    }
    for (const auto& message : history) {
        skerrow::MultimodalMessage out;
        out.role = message.role == EngineMessage::Role::assistant ? skerrow::SkTokenizer::Role::assistant
                                                                  : skerrow::SkTokenizer::Role::user;
        if (auto text = trimmedText(message.text); !text.empty())
            out.content.push_back(skerrow::MultimodalContentPart::text(std::move(text)));
        for (const auto& image : message.images) {
            const std::string id = pellucor::Uuid::random().string();
            // This covers every image in the trimmed history, those of earlier messages included,
            // so a chat with many images makes this step longer.
            features.emplace(id, encodeAttachedImage(image, *vision, *state->model, stop));
            out.content.push_back(skerrow::MultimodalContentPart::image(id));
        }
        // A message with neither text nor images still gets an empty part, so its turn stays in
        // the prompt.
        if (out.content.empty()) out.content.push_back(skerrow::MultimodalContentPart::text(""));
        messages.push_back(std::move(out));
    }
    try {
        return skerrow::MultimodalPromptRenderer::render(messages, features, tokenizer, {});
    } catch (const std::exception& e) {
        throw EngineError::generationFailed(std::string("Couldn’t prepare the image prompt: ") + e.what());
    }
}

skerrow::VisionFeatures StreamedMoESession::encodeAttachedImage(const std::vector<std::uint8_t>& image,
                                                                skerrow::VisionRuntime& vision,
                                                                const skerrow::Model& languageModel,
                                                                std::stop_token stop) {
    // The vision runtime reads an image from a path, so the bytes go through a private temporary
    // file. The stop is checked before the file is made, after it is written and from within the
    // encode.
    checkCancelled(stop);
    try {
        // The directory and the file in it go when this scope ends, however it ends.
        PrivateTemporaryDirectory directory;
        std::string id = pellucor::Uuid::random().string();
        // The parameter is an unsigned char because toupper is undefined for most negative values.
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        const auto file = directory.path() / ("brindle-vision-" + id + ".jpg");
        writeAtomically(file, image);
        checkCancelled(stop);
        // The text model's expert cache is handed over for the encode; the model reads its
        // experts from the SSD again when the prompt's prefill needs them.
        return widenedForPrefill(vision.encodeImage(file.string(), &languageModel, skerrow::VisionResidencyPolicy::onDemand,
                                                    [&stop] { checkCancelled(stop); }));
    } catch (const pellucor::CancellationError&) {
        // The cancellation types are caught ahead of the general handler, so that a stop is not
        // reported as an image that could not be encoded.
        throw pellucor::CancellationError();
    } catch (const skerrow::GenerationCancelled&) {
        throw pellucor::CancellationError();
    } catch (const std::exception& e) {
        // A stop can also surface as some other error from the encode; with the stop requested it
        // still counts as a cancellation.
        if (stop.stop_requested()) throw pellucor::CancellationError();
        throw EngineError::generationFailed(std::string("Couldn’t encode the attached image: ") + e.what());
    }
}

} // namespace brindle
