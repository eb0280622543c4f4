/*
 * Runs chat turns against a cache that outlives them. The respond, stream and observe calls all
 * end in streamMap, which copies the session's settings, starts a detached thread and returns the
 * stream at once. That thread runs the turn inside an update of the shared cache container, the
 * same container that clearing, forking, saving and the status calls go through. Steering and
 * cancellation take a separate path, through a control object and a stop token, so they need no
 * access to the cache.
 */
#include "PellucorCommon/ChatSession/ChatSession.h"

#include "PellucorCommon/ChatSession/ChatSessionError.h"
#include "PellucorCommon/ChatSession/ChatTurn.h"
#include "PellucorCommon/Loading/ModelContainer.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include "Tensor/Eval.h"

#include <algorithm>
#include <thread>

namespace pellucor {

using chatsession::Cache;
using chatsession::RealizedCache;
using chatsession::SessionShared;

namespace {

// Realized caches from given layer caches: evaluated, under the parameters' plan (the disabled
// plan when none can be derived), with the processed count read off the caches.
Cache realizedFrom(std::vector<KVCachePtr> caches, std::optional<LMOutputState> state, const GenerateParameters& parameters) {
    // Null layers are skipped for the evaluation only; they keep their position in the list given
    // to the storage.
    std::vector<tensor::Array> arrays;
    for (const auto& layer : caches)
        if (layer)
            for (auto& array : layer->innerState()) arrays.push_back(array);
    if (!arrays.empty()) tensor::eval(arrays);
    KVCachePlan plan;
    // Parameters without a valid plan do not make the construction fail here. The error shows up
    // later in kvCacheRuntimeReport, which derives the plan again without catching.
    try {
        plan = parameters.kvCachePlan();
    } catch (const std::exception&) {
        plan = KVCachePlan::disabled();
    }
    RealizedCache realized;
    realized.main = std::make_shared<KVCacheStorage>(std::move(caches), std::move(plan));
    realized.state = std::move(state);
    return Cache::fromRealized(std::move(realized));
}

// These overloads let one turn loop look at the plain event inside either output type. When the
// result is absent, the loop records nothing but still offers the output to the consumer.
std::optional<Generation> asGeneration(const Generation& output) { return output; }
std::optional<Generation> asGeneration(const LogProbabilityGeneration<Generation>& output) { return output.generation(); }

// The output type of a token-loop handler.
template <typename Output>
Output handlerOutput(const TokenLoopHandler<Output>*);

// The opposite direction, for events that the turn emits itself. The compile-time branch means
// that only output types other than Generation need a fromGeneration.
template <typename Output>
Output wrapGeneration(const Generation& event) {
    if constexpr (std::is_same_v<Output, Generation>)
        return event;
    else
        return Output::fromGeneration(event);
}

std::vector<Chat::Message> oneMessage(const std::string& content, Chat::Role role, std::vector<UserInput::Image> images,
                                      std::vector<UserInput::Video> videos, std::vector<UserInput::Audio> audios) {
    return {Chat::Message(role, content, std::move(images), std::move(videos), std::move(audios))};
}

// An absent item gives an empty list, not a list with one empty element.
template <typename T>
std::vector<T> listOf(std::optional<T> item) {
    std::vector<T> out;
    if (item) out.push_back(std::move(*item));
    return out;
}

} // namespace

// ---- Construction ---------------------------------------------------------------------------------

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, Options options)
    : instructions(std::move(options.instructions)), processing(std::move(options.processing)),
      generateParameters(std::move(options.generateParameters)), components(std::move(options.components)),
      additionalContext(std::move(options.additionalContext)), tools(std::move(options.tools)),
      toolDispatch(std::move(options.toolDispatch)), model_(std::move(model)),
      speculativeDecoding_(std::move(options.speculativeDecoding)) {
    initialize(Cache::empty());
}

// A bare context is wrapped in a container of its own, so the rest of the session deals with
// containers only.
ChatSession::ChatSession(ModelContext context, Options options)
    : ChatSession(ModelContainer::make(std::move(context)), std::move(options)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::vector<Chat::Message> history, Options options)
    : ChatSession(std::move(model), std::move(options)) {
    // The delegated constructor has already built shared_ around an empty cache. Swapping the
    // container is still possible here because no turn can have captured it yet.
    shared_->cache = std::make_shared<SerialAccessContainer<Cache>>(Cache::fromHistory(std::move(history)));
}

ChatSession::ChatSession(ModelContext context, std::vector<Chat::Message> history, Options options)
    : ChatSession(ModelContainer::make(std::move(context)), std::move(history), std::move(options)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::vector<KVCachePtr> cache,
                         std::optional<LMOutputState> state, Options options)
    : ChatSession(std::move(model), std::move(options)) {
    // Uses the member generateParameters, which the delegated constructor has filled by now; the
    // options themselves have been moved from.
    shared_->cache = std::make_shared<SerialAccessContainer<Cache>>(
        realizedFrom(std::move(cache), std::move(state), generateParameters));
}

ChatSession::ChatSession(ModelContext context, std::vector<KVCachePtr> cache, std::optional<LMOutputState> state,
                         Options options)
    : ChatSession(ModelContainer::make(std::move(context)), std::move(cache), std::move(state), std::move(options)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, PromptCacheSnapshot promptCache, Options options)
    : ChatSession(std::move(model), std::move(promptCache.cache), std::move(promptCache.state), std::move(options)) {}

ChatSession::ChatSession(ModelContext context, PromptCacheSnapshot promptCache, Options options)
    : ChatSession(ModelContainer::make(std::move(context)), std::move(promptCache), std::move(options)) {}

// A fork gets the source's settings but a new SessionShared, and with it a steering state, a list
// of running turns and a cache container of its own. Only the draft-model container is shared, so
// a draft model placed there by one session is available to the other.
ChatSession::ChatSession(ForkTag, const ChatSession& source, Cache cache)
    : instructions(source.instructions), processing(source.processing), generateParameters(source.generateParameters),
      components(source.components), additionalContext(source.additionalContext), tools(source.tools),
      toolDispatch(source.toolDispatch), model_(source.model_), speculativeDecoding_(source.speculativeDecoding_) {
    shared_ = std::make_shared<SessionShared>();
    shared_->cache = std::make_shared<SerialAccessContainer<Cache>>(std::move(cache));
    shared_->loadedDraftModel = source.shared_->loadedDraftModel;
}

void ChatSession::initialize(Cache cache) {
    shared_ = std::make_shared<SessionShared>();
    shared_->cache = std::make_shared<SerialAccessContainer<Cache>>(std::move(cache));
    // Holds null when speculative decoding is off. Turns receive the container rather than its
    // content, so what one turn stores there is seen by later ones.
    shared_->loadedDraftModel = std::make_shared<SerialAccessContainer<std::shared_ptr<ModelContainer>>>(
        speculativeDecoding_ ? speculativeDecoding_->draftModel() : nullptr);
}

ChatSession::~ChatSession() = default;

// ---- Turns --------------------------------------------------------------------------------------

template <typename Transformer, typename Element, typename Transform>
ChatResponseStream<Element> ChatSession::streamMap(std::vector<Chat::Message> messages, bool failOnRejectedToolCall,
                                                   const Transformer& transformer, Transform transform) {
    using Output = decltype(handlerOutput(std::declval<typename Transformer::Handler*>()));
    // Named variables rather than a structured binding: the response's thread captures them.
    auto made = ChatResponseStream<Element>::make();
    auto stream = std::move(made.first);
    auto continuation = std::move(made.second);
    auto control = std::make_shared<SteeringControl>();
    // Registered on the calling thread before the stream is returned, so a steer or interrupt
    // issued right after the call can already find this response.
    shared_->steering->registerControl(control);

    // The turn works on copies of the settings, so assigning new instructions, tools or parameters
    // to the session affects later turns only.
    auto settings = std::make_shared<chatsession::TurnSettings>();
    settings->control = control;
    settings->steering = shared_->steering;
    settings->toolDispatch = toolDispatch;
    settings->tools = tools;
    settings->loadedDraftModel = shared_->loadedDraftModel;
    settings->model = model_;
    settings->instructions = instructions;
    settings->parameters = generateParameters;
    // Receives the turn's copy, so what a transformer changes for its own output does not stay in
    // the session's parameters.
    transformer.configure(settings->parameters);
    settings->processing = processing;
    settings->additionalContext = additionalContext;
    settings->speculativeDecoding = speculativeDecoding_;
    settings->components = components;
    settings->messages = std::move(messages);
    settings->failOnRejectedToolCall = failOnRejectedToolCall;

    std::stop_source stop;
    settings->stop = stop.get_token();
    // A cancelled response stops its prompt pass too, not only the tokens after it.
    settings->parameters.prefill.cancellation = settings->stop;
    // From here on the thread is given copies and shared pointers but not `this`, so the session
    // may be destroyed while a turn is still running.
    auto cacheContainer = shared_->cache;
    // The thread is detached and cannot be joined; this promise is what synchronize waits on
    // instead.
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> finished = done->get_future().share();
    {
        // A wait of zero seconds only polls. Finished turns are dropped whenever a new one starts,
        // which keeps the list from growing with the length of the conversation.
        std::lock_guard lock(shared_->runningLock);
        auto& running = shared_->running;
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [](const std::shared_future<void>& f) {
                                         return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                                     }),
                      running.end());
        running.push_back(finished);
    }

    std::thread([settings, cacheContainer, continuation, transformer, transform, done]() mutable {
        // An output that the transform maps to nothing counts as accepted. Otherwise the first
        // event that is not text would look to the text stream like a consumer that has left.
        auto yieldOutput = [&](const Output& output) {
            if (auto element = transform(output)) return continuation.yield(std::move(*element));
            return true;
        };
        // The turn's own events bypass the token loop but pass the same transform. Whether the
        // consumer took them is not reported back to runTurn.
        chatsession::EmitGeneration emit = [&](const Generation& event) { yieldOutput(wrapGeneration<Output>(event)); };
        // One round of generation, as runTurn requests it. The text and events go into `record`,
        // the tool calls left to the dispatcher into `pending`, and the return value is what the
        // finished task hands back.
        chatsession::RunRound runRound = [&](chatsession::RoundLaunch launch, chatsession::AssistantGeneration& record,
                                             std::vector<ToolCall>& pending) {
            std::unique_ptr<TokenLoopHandler<Output>> handler = transformer.makeHandler(std::move(launch.handler));
            auto generation = generateTaskRecordingTokens<Output>(launch.promptTokenCount, launch.conventions,
                                                                  launch.tokenizer, std::move(launch.iterator),
                                                                  settings->control, std::move(handler));
            auto task = generation.task;
            // If the stop was requested before the task existed, constructing the callback runs it
            // at once, so an early cancellation is not missed. It is unregistered when this round
            // returns.
            std::stop_callback cancelGeneration(settings->stop, [task]() mutable { task.cancel(); });
            // The generation's thread passes each event on as it makes it: this thread waits
            // for the round's end, not for each token.
            bool stoppedReading = false;
            generation.events.consumeOnProducer([&](Output& output) {
                if (auto event = asGeneration(output)) {
                    // Recording comes before delivery, so the record also contains the event at
                    // which the consumer turned out to be gone.
                    record.consume(*event);
                    // With a dispatcher, a tool call is collected for the turn and not offered to
                    // the consumer here. Without one it is delivered like any other event.
                    if (event->kind == Generation::Kind::toolCall && settings->toolDispatch && event->toolCall) {
                        pending.push_back(*event->toolCall);
                        return true;
                    }
                }
                if (yieldOutput(output)) return true;
                // Marks the answer as cut short by the reader, so that runTurn can tell it from
                // one that the model ended.
                record.wasTerminatedByConsumer = true;
                stoppedReading = true;
                return false;
            });
            if (stoppedReading) task.cancel();
            // A stop can end the reading without any event having been refused, so the record
            // needs its mark here too. The stop callback may already have cancelled the task by
            // now.
            if (settings->stop.stop_requested()) {
                record.wasTerminatedByConsumer = true;
                task.cancel();
            }
            return task.value()->consume();
        };

        std::exception_ptr failure;
        try {
            // One update spans all rounds of the turn, and runTurn changes the cache in place
            // through the reference.
            cacheContainer->update([&](Cache& cache) {
                // The inner handler keeps a failed turn from throwing through update; the outer
                // one catches errors of update itself. Either way the failure ends up in the
                // stream and does not escape the thread, which would terminate the process.
                try {
                    chatsession::runTurn(*settings, cache, emit, runRound);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (...) {
            failure = std::current_exception();
        }
        // On failure the control is finished before the stream, so a consumer that catches the
        // error no longer finds a response in progress.
        if (failure) settings->control->finish();
        continuation.finish(failure);
        // After a failure this is the second call, so finish() has to tolerate being repeated.
        settings->control->finish();
        settings->steering->remove(settings->control);
        // Comes last: a caller that sees this future ready can rely on the stream being finished
        // and the control being removed from the steering.
        done->set_value();
    }).detach();

    // Copies of a stop_source share one state, so a request made through the control or through
    // the termination handler reaches the token in the turn's settings.
    control->setTask([stop]() mutable { stop.request_stop(); });
    // Held weakly so that the stream's handler does not prolong the control's life. The stop is
    // requested even when the control is already gone.
    std::weak_ptr<SteeringControl> weakControl = control;
    continuation.setOnTermination([weakControl, stop]() mutable {
        if (auto c = weakControl.lock()) c->cancel();
        stop.request_stop();
    });
    return stream;
}

std::string ChatSession::respond(const std::string& content, Chat::Role role, std::vector<UserInput::Image> images,
                                 std::vector<UserInput::Video> videos, std::vector<UserInput::Audio> audios) {
    return respond(oneMessage(content, role, std::move(images), std::move(videos), std::move(audios)));
}

std::string ChatSession::respond(std::vector<Chat::Message> messages) {
    auto stream = streamResponse(std::move(messages));
    // Collects on the calling thread until the stream ends. If the turn fails, next() throws and
    // the text gathered so far is discarded.
    std::string text;
    while (auto piece = stream.next()) text += *piece;
    return text;
}

std::string ChatSession::respond(const std::string& content, Chat::Role role, std::optional<UserInput::Image> image,
                                 std::optional<UserInput::Video> video, std::optional<UserInput::Audio> audio) {
    return respond(content, role, listOf(std::move(image)), listOf(std::move(video)), listOf(std::move(audio)));
}

ChatResponseStream<std::string> ChatSession::streamResponse(const std::string& content,
                                                            std::optional<UserInput::Image> image,
                                                            std::optional<UserInput::Video> video,
                                                            std::optional<UserInput::Audio> audio) {
    // This form has no role parameter and sends the content as the user.
    return streamResponse(content, Chat::Role::user, listOf(std::move(image)), listOf(std::move(video)),
                          listOf(std::move(audio)));
}

ChatResponseStream<std::string> ChatSession::streamResponse(const std::string& content, Chat::Role role,
                                                            std::vector<UserInput::Image> images,
                                                            std::vector<UserInput::Video> videos,
                                                            std::vector<UserInput::Audio> audios) {
    return streamResponse(oneMessage(content, role, std::move(images), std::move(videos), std::move(audios)));
}

ChatResponseStream<std::string> ChatSession::streamResponse(std::vector<Chat::Message> messages) {
    // Passes on the text of chunk events only, so a rejected tool call would stay invisible to the
    // reader. The `true` therefore asks the turn to fail on one, while the event streams below
    // pass `false`.
    return streamMap<TextGenerationTransformer, std::string>(
        std::move(messages), true, TextGenerationTransformer{}, [](const Generation& event) -> std::optional<std::string> {
            if (event.kind == Generation::Kind::chunk) return event.text;
            return std::nullopt;
        });
}

ChatResponseStream<Generation> ChatSession::streamDetails(const std::string& content, Chat::Role role,
                                                          std::vector<UserInput::Image> images,
                                                          std::vector<UserInput::Video> videos,
                                                          std::vector<UserInput::Audio> audios) {
    return streamDetails(oneMessage(content, role, std::move(images), std::move(videos), std::move(audios)));
}

ChatResponseStream<Generation> ChatSession::streamDetails(std::vector<Chat::Message> messages) {
    return observe(std::move(messages), TextGenerationTransformer{});
}

ChatResponseStream<Generation> ChatSession::observe(std::vector<Chat::Message> messages,
                                                    const TextGenerationTransformer& transformer) {
    // The transform is the identity, so the consumer gets tool calls and other non-text events as
    // well.
    return streamMap<TextGenerationTransformer, Generation>(
        std::move(messages), false, transformer, [](const Generation& event) -> std::optional<Generation> { return event; });
}

ChatResponseStream<LogProbabilityGeneration<Generation>>
ChatSession::observe(std::vector<Chat::Message> messages, const LogProbabilityGenerationTransformer& transformer) {
    using Output = LogProbabilityGeneration<Generation>;
    // Runs the same turn as the plain form. The output type follows from the transformer's handler
    // and selects the matching asGeneration and wrapGeneration conversions.
    return streamMap<LogProbabilityGenerationTransformer, Output>(
        std::move(messages), false, transformer, [](const Output& event) -> std::optional<Output> { return event; });
}

ChatResponseStream<Generation> ChatSession::observe(const std::string& content, Chat::Role role,
                                                    std::vector<UserInput::Image> images,
                                                    std::vector<UserInput::Video> videos,
                                                    std::vector<UserInput::Audio> audios,
                                                    const TextGenerationTransformer& transformer) {
    return observe(oneMessage(content, role, std::move(images), std::move(videos), std::move(audios)), transformer);
}

ChatResponseStream<LogProbabilityGeneration<Generation>>
ChatSession::observe(const std::string& content, Chat::Role role, std::vector<UserInput::Image> images,
                     std::vector<UserInput::Video> videos, std::vector<UserInput::Audio> audios,
                     const LogProbabilityGenerationTransformer& transformer) {
    return observe(oneMessage(content, role, std::move(images), std::move(videos), std::move(audios)), transformer);
}

// ---- Steering -----------------------------------------------------------------------------------

std::optional<ChatSession::ResponseID> ChatSession::latestResponse() const { return shared_->steering->latestResponse(); }

// The steering calls use only the steering state and not the cache container, so they can act on a
// turn that is still inside its update.
bool ChatSession::canSteer(std::optional<ResponseID> response) const { return shared_->steering->canSteer(response); }

Uuid ChatSession::steer(const std::string& instruction, SteeringPolicy policy, std::optional<ResponseID> response) {
    return shared_->steering->steer(instruction, policy, response);
}

void ChatSession::interrupt(std::optional<ResponseID> response) { shared_->steering->interrupt(response); }

// ---- Maintenance --------------------------------------------------------------------------------

void ChatSession::clear() {
    // Only the conversation is reset; instructions, tools, parameters and the draft model stay.
    shared_->cache->update([](Cache& cache) { cache = Cache::empty(); });
}

void ChatSession::replaceTranscript(std::vector<Chat::Message> history) {
    shared_->cache->update([&](Cache& cache) { cache.replaceTranscript(std::move(history)); });
}

std::shared_ptr<ChatSession> ChatSession::fork(std::optional<std::vector<Chat::Message>> history) {
    Cache forked = shared_->cache->read([&](const Cache& cache) {
        // A given but empty history still counts as given and replaces the transcript in the fork.
        // The source session is only read.
        if (history) return cache.replacingTranscript(std::move(*history));
        // A plain copy would share the `main` storage, which is held by shared pointer, and tokens
        // added by one session would appear in the other.
        if (cache.kind == Cache::Kind::kvcache) return Cache::fromRealized(cache.realized->copy());
        return cache;
    });
    return std::shared_ptr<ChatSession>(new ChatSession(ForkTag{}, *this, std::move(forked)));
}

void ChatSession::synchronize() {
    std::vector<std::shared_future<void>> running;
    {
        // The list is copied so that the waiting happens without the lock. Turns started in the
        // meantime can register themselves, but the loop does not wait for them.
        std::lock_guard lock(shared_->runningLock);
        running = shared_->running;
    }
    for (auto& turn : running) turn.wait();
    shared_->cache->read([](const Cache&) {});
}

KVCacheStatus ChatSession::cacheStatus() {
    std::optional<KVCacheStatus> realized = shared_->cache->read([](const Cache& cache) -> std::optional<KVCacheStatus> {
        if (cache.kind != Cache::Kind::kvcache) return std::nullopt;
        const auto& main = *cache.realized->main;
        // Reports the plan under which the cache was built, even when generateParameters has
        // changed since.
        return KVCacheStatus(main.cache(), main.plan(), KVCacheStatus::Phase::realized, main.processedTokenCount());
    });
    // Without a realized cache, as in a session that is empty or holds only a history, the model
    // derives the status from the current parameters.
    if (realized) return *realized;
    auto model = model_->perform([](ModelContext& context) { return context.model; });
    return model->cacheStatus(generateParameters);
}

std::optional<KVCacheRuntimeReport> ChatSession::kvCacheRuntimeReport() {
    // Derived before the cache is looked at, so parameters without a valid plan throw even when
    // there would be nothing to report.
    const KVCachePlan plan = generateParameters.kvCachePlan();
    return shared_->cache->read([&](const Cache& cache) -> std::optional<KVCacheRuntimeReport> {
        if (cache.kind != Cache::Kind::kvcache) return std::nullopt;
        const auto& realized = *cache.realized;
        // The parameters can be changed between turns, so the current plan is checked against the
        // realized cache before its numbers are reported.
        realized.requirePlan(plan);
        const auto& main = *realized.main;
        if (!main.plan().configuration) return std::nullopt;
        validateKVCacheCompatibility(main.cache(), *main.plan().configuration);
        // The qualified name is needed because the member function of the same name hides the free
        // one.
        KVCacheRuntimeReport report = pellucor::kvCacheRuntimeReport(main.cache(), *main.plan().configuration);
        report.processedTokenCount = main.processedTokenCount();
        return report;
    });
}

void ChatSession::saveCache(const std::string& path) {
    shared_->cache->read([&](const Cache& cache) {
        // An empty session and one that holds only a history both end here, before anything is
        // written.
        if (cache.kind != Cache::Kind::kvcache) throw ChatSessionError::noCacheAvailable();
        // Writes the main layer caches and the output state, the two parts that the constructor
        // from caches accepts. The plan is not passed along, so a session restored that way
        // derives it from its own parameters.
        savePromptCache(path, cache.realized->main->cache(), {}, cache.realized->state);
    });
}

} // namespace pellucor
