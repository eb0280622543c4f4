/*
 * Runs one chat response, looping through rounds for as long as tool results or steering text give
 * the model something further to read. A round renders the full prompt, decides how much of the KV
 * caches can stay, picks a token iterator, hands it to the caller's round function and commits
 * what comes back. The working state (main and draft storage, model state, drafter continuation,
 * conversation) sits in a single object and reaches the caller's cache through writeBack. Order
 * matters: the working state is formed first, then each round goes through preparation, cache
 * reuse and launch, and cleanUp repairs transcript and caches according to how far the round got.
 */
#include "PellucorCommon/ChatSession/ChatTurn.h"

#include "PellucorCommon/ChatSession/ChatSessionError.h"
#include "PellucorCommon/Decoding/StandardTokenStreamDecoder.h"
#include "PellucorCommon/Decoding/ToolCallFormatDecoders.h"
#include "PellucorCommon/Generation/BlockDiffusionTokenIterator.h"
#include "PellucorCommon/Generation/Generate.h"
#include "PellucorCommon/Generation/MTPSpeculativeTokenIterator.h"
#include "PellucorCommon/Generation/PreparedInputSplitting.h"
#include "PellucorCommon/Generation/PromptCacheReusePolicy.h"
#include "PellucorCommon/Generation/SpeculativeTokenIterator.h"
#include "PellucorCommon/Generation/TokenIterator.h"
#include "PellucorCommon/KVCache/KVCacheRuntime.h"
#include "PellucorCommon/Loading/ModelComponent.h"
#include "PellucorCommon/Loading/ModelContainer.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorCommon/Tool/RejectedToolCall.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <limits>

namespace pellucor::chatsession {

namespace {

using Strategy = SpeculativeDecodingConfig::Strategy;
using Source = SpeculativeDecodingConfig::DraftModelSource;

bool carriesMedia(const LMInput& input) { return input.image || input.video || input.audio; }

// Flattens whatever shape the processor produced, so a 1 x 5 tensor gives five ids. An empty input
// returns before any tensor operation is applied to it.
std::vector<TokenId> tokensOf(const LMInput& input) {
    if (input.text.tokens.size() == 0) return {};
    return tensor::reshape(tensor::asType(input.text.tokens, tensor::int64), {-1}).toVector<std::int64_t>();
}

// Builds a one-dimensional input from the tail of the prompt: ten tokens with start 7 give three.
// start must lie between 0 and the token count, since the iterator arithmetic is unchecked. A
// start equal to the count gives an empty input, which afterReuse rejects.
LMInput inputFrom(const std::vector<TokenId>& tokens, std::int64_t start) {
    std::vector<std::int64_t> rest(tokens.begin() + start, tokens.end());
    const auto count = static_cast<std::int64_t>(rest.size());
    return LMInput::fromTokens(tensor::Array(rest, tensor::Shape{count}, tensor::int64));
}

std::int64_t inputTokenCount(const LMInput& input) { return input.text.tokens.size(); }

std::vector<CacheLayerKind> layerKinds(const std::vector<KVCacheLayerStatus>& layers) {
    std::vector<CacheLayerKind> kinds;
    kinds.reserve(layers.size());
    for (const auto& layer : layers) kinds.push_back(layer.kind);
    return kinds;
}

// A rewind takes the same number of positions from both storages, so the layer that can give back
// least sets the limit: layers allowing 40, 12 and 30 give 12. Null storages and null layers do
// not count, and with no layer at all the answer is 0.
std::int64_t smallestTrimCount(const std::shared_ptr<KVCacheStorage>& main, const std::shared_ptr<KVCacheStorage>& draft) {
    std::optional<std::int64_t> smallest;
    for (const auto* storage : {main.get(), draft.get()}) {
        if (!storage) continue;
        for (const auto& layer : storage->cache()) {
            if (!layer) continue;
            const auto n = layer->maxTrimCount();
            smallest = smallest ? std::min(*smallest, n) : n;
        }
    }
    return smallest.value_or(0);
}

std::int64_t nonNegative(std::int64_t n) { return std::max<std::int64_t>(n, 0); }

// The per-response state of the turn body.
class Turn {
public:
    Turn(TurnSettings& settings, Cache& cache, const EmitGeneration& emit, const RunRound& runRound)
        : s_(settings), cache_(cache), emit_(emit), runRound_(runRound) {}

    void run();

private:
    // The flags here tell cleanUp how far a round got, so each must be set at the moment its state
    // becomes true, neither earlier nor later.
    struct Round {
        // Transcript length before this round appended its messages; a rollback cuts back to it.
        std::size_t baseLength = 0;
        // Tool results at the head of the new messages. A rollback drops the other new messages
        // but puts these back, so calls already in the transcript keep their answers.
        std::vector<Chat::Message> leadingToolResults;
        bool hadConversation = false;
        bool committed = false;
        bool finished = false;
        // Results of the tools run in this round. Normally the next round appends them to the
        // transcript through its new messages; this copy is used when an interruption or a failure
        // means that no such round follows.
        std::vector<Chat::Message> batchToolResults;
        // Values of the preparation.
        LMInput prepared;
        // What the iterator will read: the whole prepared prompt, or the part after the reused
        // prefix.
        LMInput input;
        std::vector<TokenId> promptTokens;
        // The tokens the caches hold once the round input is read, when they are not the prompt
        // tokens: a format's restart after a tool call keeps the call as the model wrote it.
        std::optional<std::vector<TokenId>> heldTokens;
        std::int64_t reusedPrefix = 0;
        // The main cache kept a prefix that no draft cache matches. draftModelGeneration then
        // gives up that prefix so both models can start level.
        bool freshStart = false;
        bool primesReasoning = false;
        bool toolResultContinuation = false;
        // Makes chooseGeneration use plain generation for this round, because the draft side no
        // longer matches the main cache.
        bool discarded = false;
        bool draftWillNotFit = false;
        // The reuse step has left the caches holding the first `reusedPrefix` prompt tokens.
        bool reuseDone = false;
        // An iterator began the prompt pass: from here a failure leaves the caches in part written.
        bool promptPassStarted = false;
        // Based on the estimated size of a draft model that is loaded on demand; empty when there
        // is no such model or no memory policy.
        std::optional<SpeculativeDecodingMemoryEvaluation> preCheck;
        std::optional<SpeculativeDecodingFallbackReason> fallbackReason;
        PromptCacheTurn turnRecord;
    };

    // Cancellation travels as an exception, so it takes the same rollback path as any other
    // failure.
    void checkCancellation() const {
        if (s_.stop.stop_requested()) throw CancellationError();
    }
    // Shares the storages by pointer but copies the conversation. Later changes to conversation_
    // therefore stay invisible to the caller until the next call.
    void writeBack() {
        RealizedCache realized{main_, draft_, state_, continuation_, conversation_};
        cache_ = Cache::fromRealized(std::move(realized));
    }
    // Sends one event for the whole batch, with ids and instructions in matching order. An empty
    // batch sends nothing, so callers can pass on whatever the control hands back without testing
    // it.
    void reportSteeringFailure(const std::vector<SteeringControl::Request>& requests, SteeringError::Kind reason) {
        if (requests.empty()) return;
        SteeringFailure failure{{}, {}, reason};
        for (const auto& r : requests) {
            failure.ids.push_back(r.id);
            failure.instructions.push_back(r.text);
        }
        SteeringEvent event;
        event.kind = SteeringEvent::Kind::failed;
        event.failure = std::move(failure);
        emit_(Generation::steeringEvent(std::move(event)));
    }
    // A response that fails still hands back what was queued for it (a cancelled one has emptied
    // its queue); the failure itself goes on to the caller.
    void reportQueuedAsEnded() {
        // Runs while another exception is being handled. If emitting threw from here, that new
        // error would replace the one the caller needs to see, so it is swallowed.
        try {
            reportSteeringFailure(s_.control->closeAndTake(), SteeringError::Kind::responseEnded);
        } catch (...) {
        }
    }
    // Reads model_ and requestedPlan_, so both must be set before the first call.
    std::shared_ptr<KVCacheStorage> newMainStorage() const {
        return std::make_shared<KVCacheStorage>(model_->newCache(s_.parameters), requestedPlan_);
    }

    void formWorkingState();
    void runRounds(std::vector<Chat::Message> newMessages);
    void prepareRound(Round& round, const std::vector<Chat::Message>& newMessages);
    void reuseStep(Round& round, DraftCacheState standing, bool usesSpeculativeDecoding);
    void afterReuse(Round& round);
    void rebuildMain(Round& round);
    RoundLaunch chooseGeneration(Round& round);
    RoundLaunch chooseMTPGeneration(Round& round);
    RoundLaunch draftModelGeneration(Round& round);
    RoundLaunch defaultGeneration(Round& round);
    RoundLaunch startGeneration(Round& round, std::unique_ptr<TokenIteratorProtocol> iterator);
    void cleanUp(Round& round);

    TurnSettings& s_;
    Cache& cache_;
    const EmitGeneration& emit_;
    const RunRound& runRound_;

    ModelConfiguration configuration_{"", ""};
    ModelGenerationConventions conventions_;
    std::shared_ptr<const UserInputProcessor> processor_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::shared_ptr<LanguageModel> model_;
    // Kept out of conversation_ and placed before it in each prompt, so changed instructions need
    // no edit of the stored transcript.
    std::vector<Chat::Message> systemMessages_;
    KVCachePlan requestedPlan_;
    std::vector<std::shared_ptr<const PromptCacheReuseRule>> rules_;

    // The working state.
    std::shared_ptr<KVCacheStorage> main_;
    // Null when no draft cache stands beside the main one.
    std::shared_ptr<KVCacheStorage> draft_;
    std::optional<LMOutputState> state_;
    // Holds good only while its target token count equals that of main_; whoever rebuilds main_
    // must drop it.
    std::optional<MTPDrafterContinuation> continuation_;
    // Empty when the caller supplied a KV cache without a transcript. Such a turn has no reuse
    // step, no transcript rollback and no steering.
    std::optional<Conversation> conversation_;
};

// Turns the caller's cache, whatever its kind, into the one set of members that the rounds work
// on.
void Turn::formWorkingState() {
    requestedPlan_ = s_.parameters.kvCachePlan();
    switch (cache_.kind) {
    case Cache::Kind::history:
    case Cache::Kind::empty: {
        main_ = newMainStorage();
        Conversation conversation;
        // The conversation takes over the messages but no cached tokens, which agrees with the
        // new, still empty storage.
        if (cache_.kind == Cache::Kind::history) conversation.messages = cache_.history;
        conversation_ = std::move(conversation);
        writeBack();
        return;
    }
    case Cache::Kind::kvcache: {
        const RealizedCache& realized = *cache_.realized;
        const auto realizedKinds =
            layerKinds(kvCacheLayerStatuses(realized.main->cache(), realized.main->plan().configuration));
        const auto requestedStatus = model_->cacheStatus(s_.parameters);
        // Without a transcript there is nothing to rebuild from, so the storage is kept and
        // requirePlan is the check on it. With one, both the plan and the kind of each layer must
        // match what the current parameters ask for.
        const bool keep = !realized.conversation ||
                          (realized.main->plan() == requestedPlan_ && realizedKinds == layerKinds(requestedStatus.layers));
        if (keep) {
            realized.requirePlan(requestedPlan_);
            main_ = realized.main;
            draft_ = realized.draft;
            state_ = realized.state;
            continuation_ = realized.mtpDrafterContinuation;
            conversation_ = realized.conversation;
        } else {
            // The cache plan or the layer kinds changed: rebuild from the retained transcript.
            main_ = newMainStorage();
            // The messages survive, but the token records described the old storage and must go.
            // The draft cache, model state and continuation are not taken over either, as they
            // belong to positions that the new storage does not have.
            Conversation conversation = *realized.conversation;
            conversation.cachedTokens.clear();
            conversation.uncommittedTokens.clear();
            conversation_ = std::move(conversation);
        }
        return;
    }
    }
}

// Everything up to formWorkingState stays outside the try block: main_ is still null until then,
// and a writeBack from the handler would replace the caller's cache with that unformed state.
void Turn::run() {
    s_.steering->start(s_.control);
    configuration_ = s_.model->configuration();
    processor_ = s_.model->processor();
    tokenizer_ = s_.model->tokenizer();
    conventions_ = generationConventions(configuration_);
    if (s_.instructions) systemMessages_.push_back(Chat::Message::system(*s_.instructions));
    model_ = s_.model->perform([](ModelContext& context) { return context.model; });

    formWorkingState();

    // Moves the messages out of the settings, so one settings object serves one run.
    std::vector<Chat::Message> messages = std::move(s_.messages);
    try {
        reportSteeringFailure(s_.control->setSteerable(conversation_.has_value()), SteeringError::Kind::notSteerable);
        // The tool-call format's own rules stand ahead of the standard ones in the list given to
        // the reuse policy.
        if (configuration_.toolCallFormat) rules_ = promptCacheReuseRules(*configuration_.toolCallFormat, tokenizer_);
        const auto& standard = PromptCacheReusePolicy::standardRules();
        rules_.insert(rules_.end(), standard.begin(), standard.end());

        // With nothing to answer no round runs, yet the newly formed cache is still stored and
        // queued steering requests are still reported as ended.
        if (messages.empty()) {
            writeBack();
            reportSteeringFailure(s_.control->closeAndTake(), SteeringError::Kind::responseEnded);
            return;
        }
        runRounds(std::move(messages));
    } catch (...) {
        writeBack();
        tensor::synchronize();
        reportQueuedAsEnded();
        throw;
    }
}

// Each pass is one model response. Tool results and steering text gathered at its end become the
// new messages of the next pass, and the loop stops when there are none.
void Turn::runRounds(std::vector<Chat::Message> newMessages) {
    // Lives outside the loop because requests taken at the end of one round are announced as
    // applied in the next.
    std::vector<SteeringControl::Request> announced;
    while (true) {
        Round round;
        try {
            prepareRound(round, newMessages);
            RoundLaunch launch = chooseGeneration(round);

            AssistantGeneration record;
            if (conversation_ && round.primesReasoning && configuration_.reasoningConfig)
                record.prefilledReasoningStartDelimiter = configuration_.reasoningConfig->startDelimiter;
            // Announced only after chooseGeneration has returned, so a round that fails while
            // being prepared does not claim that the steering text was applied.
            if (!announced.empty()) {
                SteeringEvent event;
                event.kind = SteeringEvent::Kind::applied;
                for (const auto& r : announced) event.applied.push_back(r.id);
                emit_(Generation::steeringEvent(std::move(event)));
            }
            std::vector<ToolCall> pending;
            RecordedGenerationResult result = runRound_(std::move(launch), record, pending);

            // Commit.
            state_ = result.state;
            continuation_ = result.mtpDrafterContinuation;
            if (conversation_) {
                // A false result means the response is not kept. With 6 messages before the round
                // and a tool result plus a user message added, the transcript is cut back to 6 and
                // the tool result is put back, leaving 7.
                const bool recorded = conversation_->record(record, result.generatedTokens, main_->processedTokenCount());
                if (!recorded) {
                    continuation_.reset();
                    if (round.hadConversation) {
                        conversation_->messages.resize(round.baseLength);
                        conversation_->messages.insert(conversation_->messages.end(), round.leadingToolResults.begin(),
                                                       round.leadingToolResults.end());
                    }
                } else if (continuation_) {
                    // Permits one rebuild from the whole prompt if the drafter later loses its
                    // place. chooseMTPGeneration clears the flag before it starts the drafter, so
                    // it takes another committed round with a continuation to earn the next
                    // rebuild.
                    conversation_->allowsMTPRecovery = true;
                }
            }
            writeBack();
            // From here on cleanUp no longer rolls the transcript back: a failure in the tool
            // phase keeps the response that was just stored.
            round.committed = true;

            // Thrown after the commit, so the response containing the rejected call stays in the
            // caller's cache.
            if (!record.rejectedToolCalls.empty() && (s_.failOnRejectedToolCall || s_.toolDispatch))
                throw RejectedToolCallError(record.rejectedToolCalls.front());

            std::vector<Chat::Message> followUps;
            bool dispatched = false;
            // An interrupted response runs no more tools: the user asked it to end, and a model
            // that keeps calling tools would otherwise never reach a point where it can stop.
            if (record.rejectedToolCalls.empty() && s_.toolDispatch && !pending.empty() && !s_.stop.stop_requested() &&
                !s_.control->interrupted()) {
                // Without a transcript the next prompt is built from the follow-ups alone, so the
                // assistant message with the calls has to come before their results.
                if (!conversation_) followUps.push_back(Chat::Message::assistant("", {}, {}, pending));
                for (const auto& call : pending) {
                    checkCancellation();
                    // Calls not yet run are skipped, while those already answered keep their
                    // results.
                    if (s_.control->interrupted()) break;
                    std::string text = s_.toolDispatch(call);
                    auto message = Chat::Message::toolResult(std::move(text), call.id, call.function.name);
                    followUps.push_back(message);
                    round.batchToolResults.push_back(std::move(message));
                }
                checkCancellation();
                dispatched = true;
            }
            if (!dispatched) checkCancellation();

            announced.clear();
            // Tool results must reach the model first, so steering requests stay queued in that
            // case and are looked at again after a later round.
            const bool waitsForTools = std::any_of(followUps.begin(), followUps.end(),
                                                   [](const Chat::Message& m) { return m.role == Chat::Role::tool; });
            if (!waitsForTools) {
                auto taken = s_.control->take(followUps.empty());
                if (!taken.empty()) {
                    std::optional<SteeringError::Kind> failure;
                    // Steering text becomes a user message after the response, which needs a
                    // transcript, no tool calls left unanswered and a response that was recorded.
                    // The first condition that fails names the reason.
                    if (!conversation_)
                        failure = SteeringError::Kind::notSteerable;
                    else if (!record.toolCalls.empty() && !s_.toolDispatch)
                        failure = SteeringError::Kind::toolResultsRequired;
                    else if (!record.shouldRecord())
                        failure = SteeringError::Kind::emptyResponse;
                    if (failure) {
                        reportSteeringFailure(taken, *failure);
                    } else {
                        std::string content;
                        // Several requests become one user message, separated by blank lines: "a"
                        // and "b" give "a\n\nb".
                        for (std::size_t i = 0; i < taken.size(); ++i) content += (i ? "\n\n" : "") + taken[i].text;
                        followUps.push_back(Chat::Message::user(std::move(content)));
                        announced = std::move(taken);
                    }
                }
            }

            if (dispatched && s_.control->interrupted()) {
                // Interrupted while its tools ran: no further round. The calls answered so far
                // keep their results in the transcript.
                if (conversation_)
                    conversation_->messages.insert(conversation_->messages.end(), round.batchToolResults.begin(),
                                                   round.batchToolResults.end());
                followUps.clear();
            }

            // Set before cleanUp because the tool results are by now either in the follow-ups or
            // already in the transcript; otherwise cleanUp would add them a second time.
            round.finished = true;
            cleanUp(round);
            if (followUps.empty()) break;
            newMessages = std::move(followUps);
        } catch (...) {
            cleanUp(round);
            throw;
        }
    }
    // Requests that arrived too late for any round are handed back as ended.
    reportSteeringFailure(s_.control->closeAndTake(), SteeringError::Kind::responseEnded);
    writeBack();
}

// Acts on how far the round got. Uncommitted with the prompt pass begun: new caches and a
// rolled-back transcript. Uncommitted before that: the transcript rolls back and the reused prefix
// may stay. Committed but unfinished: the tool results obtained so far are added. Finished: the
// state is just written back.
void Turn::cleanUp(Round& round) {
    if (!round.committed && round.promptPassStarted) {
        // A prompt pass that failed or was stopped part way (a cancelled long prompt) leaves
        // chunks in the caches that no token record describes, perhaps the last of them half
        // computed: start the caches afresh, which also gives their memory back at once.
        main_ = newMainStorage();
        draft_.reset();
        state_.reset();
    }
    if (!round.committed && round.hadConversation && conversation_) {
        // The minimum matters because resize with a larger number would append blank messages.
        conversation_->messages.resize(std::min(round.baseLength, conversation_->messages.size()));
        conversation_->messages.insert(conversation_->messages.end(), round.leadingToolResults.begin(),
                                       round.leadingToolResults.end());
        continuation_.reset();
        const auto kept = static_cast<std::size_t>(std::max<std::int64_t>(round.reusedPrefix, 0));
        // afterReuse has already recorded the whole prompt as cached, ahead of the prompt pass.
        // With 100 of 120 prompt tokens reused and main_ still at 100, the record is cut from 120
        // to 100 so that it matches the cache again.
        if (round.reuseDone && !round.promptPassStarted && main_->processedTokenCount() == round.reusedPrefix &&
            kept <= conversation_->cachedTokens.size()) {
            // Failed before the prompt pass: the caches still hold the reused prefix.
            conversation_->cachedTokens.resize(kept);
        } else {
            // An empty record beside a filled cache makes the next reuse step see a mismatch, so
            // those positions are not taken for known tokens.
            conversation_->cachedTokens.clear();
        }
        conversation_->uncommittedTokens.clear();
    } else if (round.committed && !round.finished && conversation_) {
        // If the second of three tool calls throws, the first result is still kept next to the
        // response that asked for it.
        conversation_->messages.insert(conversation_->messages.end(), round.batchToolResults.begin(),
                                       round.batchToolResults.end());
    }
    writeBack();
}

// Appends the new messages to the transcript before the steps that can throw, relying on cleanUp
// to take them out again. The base length therefore has to be read first.
void Turn::prepareRound(Round& round, const std::vector<Chat::Message>& newMessages) {
    round.hadConversation = conversation_.has_value();
    if (conversation_) round.baseLength = conversation_->messages.size();
    for (const auto& m : newMessages) {
        // Stops at the first message of another role: tool, tool, user yields two leading results.
        if (m.role != Chat::Role::tool) break;
        round.leadingToolResults.push_back(m);
    }
    const bool hasToolMessage = std::any_of(newMessages.begin(), newMessages.end(),
                                            [](const Chat::Message& m) { return m.role == Chat::Role::tool; });
    // Looks at the last stored message, so it must run before the new messages are appended. The
    // round counts as a continuation if that message made tool calls.
    if (hasToolMessage && conversation_ && !conversation_->messages.empty() && conversation_->transcriptBuiltCache) {
        const auto& last = conversation_->messages.back();
        const auto* calls = last.tool ? last.tool->calls() : nullptr;
        round.toolResultContinuation = calls && !calls->empty();
    }

    std::vector<Chat::Message> promptMessages = systemMessages_;
    if (conversation_) {
        conversation_->messages.insert(conversation_->messages.end(), newMessages.begin(), newMessages.end());
        promptMessages.insert(promptMessages.end(), conversation_->messages.begin(), conversation_->messages.end());
    } else {
        promptMessages.insert(promptMessages.end(), newMessages.begin(), newMessages.end());
    }
    checkCancellation();

    std::size_t firstMedia = newMessages.size();
    for (std::size_t i = 0; i < newMessages.size(); ++i)
        if (newMessages[i].carriesMedia()) {
            firstMedia = i;
            break;
        }
    // Concerns the new messages only; media from earlier in the transcript shows up in the check
    // on the prepared prompt instead.
    const bool carriesNewMedia = firstMedia < newMessages.size();
    std::optional<std::int64_t> structuredCount;
    if (configuration_.toolCallFormat)
        structuredCount = promptCacheStructuredToolCallCount(*configuration_.toolCallFormat, promptMessages);

    // The full transcript is rendered and tokenized each round; how much of it the model has to
    // read again is settled later by the reuse step.
    UserInput userInput = UserInput::fromChat(promptMessages, s_.processing, s_.tools, s_.additionalContext);
    round.prepared = processor_->prepare(userInput);
    // Loads the parts of the model that this particular input needs and that are still pending,
    // before any iterator runs the model.
    loadOnDemandComponents(pendingOnDemandComponents(*model_, ModelComponent::needed(round.prepared)));

    round.input = round.prepared;
    round.promptTokens = tokensOf(round.prepared);
    round.reusedPrefix = 0;
    round.freshStart = false;
    round.primesReasoning = tokenizer_ && promptPrimesReasoning(round.prepared, conventions_, *tokenizer_);

    // The speculative pre-steps that come before the reuse step.
    const auto& speculative = s_.speculativeDecoding;
    const bool isMTP = speculative && speculative->strategy.kind == Strategy::Kind::mtp;
    // A deferred draft model can be judged by its estimated size before it is loaded.
    // draftModelGeneration repeats the check with the real weights.
    if (speculative && !isMTP && speculative->strategy.draftModel.kind == Source::Kind::deferred && speculative->memoryPolicy) {
        const auto& policy = *speculative->memoryPolicy;
        SpeculativeDecodingMemoryEvaluation e0;
        e0.mainModelBytes = nonNegative(SpeculativeDecodingMemoryPolicy::modelWeightBytes(*model_));
        e0.draftModelBytes = speculative->strategy.draftModel.estimatedBytes;
        e0.additionalBytes = policy.additionalBytes;
        e0.limitBytes = policy.limitBytes;
        e0.action = policy.action;
        round.preCheck = e0;
        // With a limit of 10, a main model of 6, a draft of 3 and 2 additional, the sum of 11
        // exceeds the limit. The flag then stops reuseStep from planning a fresh start for a draft
        // model that will not run. Under the fail action it stays false, and chooseGeneration
        // throws.
        if (policy.limitBytes && policy.action == SpeculativeDecodingMemoryAction::fallbackToDefault &&
            *policy.limitBytes < e0.mainModelBytes + e0.draftModelBytes + e0.additionalBytes)
            round.draftWillNotFit = true;
    }

    // Initialized by position, so the values must follow the field order of the struct. The
    // uncommitted tokens are captured here because afterReuse clears them. Whether model state and
    // speculation are in play is set by reuseStep on its own copy.
    round.turnRecord = PromptCacheTurn{round.promptTokens,
                                       carriesNewMedia,
                                       carriesMedia(round.prepared),
                                       round.prepared.text.mask.has_value(),
                                       false,
                                       round.toolResultContinuation,
                                       conversation_ ? conversation_->uncommittedTokens : std::vector<TokenId>{},
                                       structuredCount,
                                       false,
                                       dynamic_cast<const PreparedInputSplitting*>(model_.get()) != nullptr};
}

// Drops everything tied to positions in the old main cache together with it, and makes the whole
// prepared prompt the input again. Keeping any one of them would pair it with an empty cache.
void Turn::rebuildMain(Round& round) {
    main_ = newMainStorage();
    draft_.reset();
    state_.reset();
    continuation_.reset();
    round.input = round.prepared;
    round.reusedPrefix = 0;
    round.heldTokens.reset();
}

// Asks the policy what to keep and carries the answer out; if a split or trim does not succeed, it
// rebuilds. Afterwards either a prefix is kept and the rest is read, or the whole prompt is read.
// Requires conversation_, which both callers test first.
void Turn::reuseStep(Round& round, DraftCacheState standing, bool usesSpeculativeDecoding) {
    PromptCacheTurn turn = round.turnRecord;
    turn.carriesModelState = state_.has_value();
    turn.usesSpeculativeDecoding = usesSpeculativeDecoding;
    PromptCacheState cache;
    cache.cachedTokens = conversation_->cachedTokens;
    cache.processedTokenCount = main_->processedTokenCount();
    // A record of 90 tokens beside a cache that has processed 92 does not match, so the record
    // cannot vouch for what the cache holds.
    cache.cacheMatchesTokens = cache.processedTokenCount == static_cast<std::int64_t>(cache.cachedTokens.size());
    cache.draftCacheState = standing;
    cache.maxTrimCount = smallestTrimCount(main_, draft_);

    const auto decision = PromptCacheReusePolicy(rules_).decide(turn, cache);
    using Kind = PromptCacheReuseDecision::Kind;
    bool keptPrefix = true;
    // For a prompt of 100 tokens and n of 80, the model reads the last 20 and 80 count as reused.
    auto extend = [&](std::int64_t n) {
        round.input = inputFrom(round.promptTokens, n);
        round.reusedPrefix = n;
    };
    auto extendDecided = [&] {
        extend(decision.suffixStart);
        if (!decision.tokens.empty() && decision.tokens != round.promptTokens) round.heldTokens = decision.tokens;
    };
    // Trims k positions so that p remain; false when a storage cannot.
    auto rewind = [&](std::int64_t p, std::int64_t k, bool withDraft) {
        // Trimming changes a storage in place, so copies are made first; otherwise the other
        // session's caches would shrink too.
        if (conversation_->storagesShared) {
            // The caches may still be shared with the session this one was forked from.
            main_ = main_->copy();
            if (draft_) draft_ = draft_->copy();
        }
        // Trimming 15 from 115 must report 15 and leave 100. Anything else returns false, and the
        // caller then discards the partly trimmed storage by rebuilding. The draft is left
        // untrimmed when the caller is about to drop it.
        if (main_->trim(k) != k || main_->processedTokenCount() != p) return false;
        if (withDraft && draft_ && (draft_->trim(k) != k || draft_->processedTokenCount() != p)) return false;
        extend(p);
        return true;
    };
    switch (decision.kind) {
    case Kind::extend: extendDecided(); break;
    case Kind::extendDiscardingDraft:
        extendDecided();
        draft_.reset();
        continuation_.reset();
        round.discarded = true;
        break;
    case Kind::extendSplittingMedia: {
        std::optional<LMInput> split;
        if (const auto* splitting = dynamic_cast<const PreparedInputSplitting*>(model_.get()))
            split = splitting->splitPreparedInput(round.prepared, decision.suffixStart);
        // The clamp keeps a start beyond the end of the prompt from forming an invalid iterator;
        // the expected tail is then empty.
        const std::vector<TokenId> expected(round.promptTokens.begin() + std::min<std::size_t>(decision.suffixStart, round.promptTokens.size()),
                                            round.promptTokens.end());
        // The split is used only if its tokens are exactly the prompt's tail. Otherwise the model
        // would read tokens that do not follow on from the cached prefix.
        if (split && tokensOf(*split) == expected) {
            round.input = *split;
            round.reusedPrefix = decision.suffixStart;
        } else {
            rebuildMain(round);
            keptPrefix = false;
        }
        break;
    }
    case Kind::rewind:
        if (!rewind(decision.keep, decision.trim, true)) {
            rebuildMain(round);
            keptPrefix = false;
        }
        break;
    case Kind::rewindDiscardingDraft:
        if (rewind(decision.keep, decision.trim, false)) {
            draft_.reset();
            continuation_.reset();
            round.discarded = true;
        } else {
            rebuildMain(round);
            keptPrefix = false;
        }
        break;
    // Nothing to do: the input is still the whole prompt from prepareRound and the cache is empty.
    case Kind::prefillEmptyCache: keptPrefix = false; break;
    case Kind::rebuild:
        rebuildMain(round);
        keptPrefix = false;
        break;
    }
    const auto& speculative = s_.speculativeDecoding;
    // The draft model has to read the kept prefix as well, so its absence calls for a restart of
    // both. If the draft will not fit in memory, the prefix stays useful for plain generation.
    if (keptPrefix && speculative && speculative->strategy.kind == Strategy::Kind::draftModel && !round.draftWillNotFit && !draft_)
        round.freshStart = true;
}

// Records what the caches will hold once the prompt pass is over, before it has begun; cleanUp
// corrects the record if the pass does not complete.
void Turn::afterReuse(Round& round) {
    round.reuseDone = true;
    if (conversation_) {
        conversation_->cachedTokens = round.heldTokens ? *round.heldTokens : round.promptTokens;
        conversation_->uncommittedTokens.clear();
        conversation_->transcriptBuiltCache = true;
        conversation_->storagesShared = false;
    }
    // An iterator needs at least one token to read. The prompt pass has not begun at this point,
    // so cleanUp can still keep the reused prefix.
    if (inputTokenCount(round.input) == 0) throw ChatSessionError::emptyPreparedInput();
}

RoundLaunch Turn::chooseGeneration(Round& round) {
    const auto& speculative = s_.speculativeDecoding;
    if (speculative && speculative->strategy.kind == Strategy::Kind::mtp) return chooseMTPGeneration(round);

    if (conversation_) {
        // The draft cache counts as aligned only when it has processed as many tokens as are
        // recorded: 90 and 90 match, 88 and 90 do not and leave it unusable. Absent is reported
        // only if speculation was requested.
        DraftCacheState standing = DraftCacheState::unusable;
        if (draft_ && draft_->processedTokenCount() == static_cast<std::int64_t>(conversation_->cachedTokens.size()))
            standing = DraftCacheState::aligned;
        else if (speculative && !draft_)
            standing = DraftCacheState::absent;
        reuseStep(round, standing, speculative.has_value());
    }
    afterReuse(round);

    const bool media = carriesMedia(round.prepared);
    // Read after the reuse step, which may have replaced or trimmed main_.
    const bool mainFilled = main_->processedTokenCount() > 0;
    // A filled main cache without a draft cache cannot be continued speculatively. The exception
    // is a text-only fresh start, where draftModelGeneration empties the main cache first.
    if (!draft_ && mainFilled) {
        if (media || !round.freshStart) {
            continuation_.reset();
            round.discarded = true;
        }
    } else if (media) {
        draft_.reset();
        continuation_.reset();
        round.discarded = true;
    }

    if (auto diffusion = std::dynamic_pointer_cast<BlockDiffusionLanguageModel>(model_)) {
        if (speculative) throw GenerateError::unsupportedSpeculativeDecoding(model_->typeName());
        // Set ahead of the constructor, so that if it throws part way cleanUp treats the caches as
        // partly written.
        round.promptPassStarted = true;
        auto iterator = std::make_unique<BlockDiffusionTokenIterator>(round.input, diffusion, main_, s_.parameters,
                                                                      s_.components);
        return startGeneration(round, std::move(iterator));
    }
    if (round.discarded || !speculative) {
        if (speculative)
            round.fallbackReason = media ? SpeculativeDecodingFallbackReason::unsupportedMedia
                                         : SpeculativeDecodingFallbackReason::unavailableContinuation;
        return defaultGeneration(round);
    }
    // Under the fail action this throws before a deferred draft model is loaded; otherwise the
    // round goes on without speculation and carries the reason.
    if (round.preCheck && !round.preCheck->shouldUseSpeculativeDecoding()) {
        if (round.preCheck->action == SpeculativeDecodingMemoryAction::fail)
            throw SpeculativeDecodingMemoryError(*round.preCheck);
        round.fallbackReason = SpeculativeDecodingFallbackReason::memoryBudgetExceeded;
        return defaultGeneration(round);
    }
    return draftModelGeneration(round);
}

RoundLaunch Turn::draftModelGeneration(Round& round) {
    const auto& speculative = *s_.speculativeDecoding;
    auto container = s_.loadedDraftModel->read([](std::shared_ptr<ModelContainer>& held) { return held; });
    const bool freshlyLoaded = !container;
    if (freshlyLoaded) container = speculative.loadDraftModel();
    auto draftModel = container->perform([](ModelContext& context) { return context.model; });
    if (draftModel->capabilities().contains(LMModelCapabilities::blockDiffusion))
        throw GenerateError::unsupportedSpeculativeDecoding(draftModel->typeName());
    // Uses the real weights of the loaded draft. It comes before the fresh start below, so a
    // fallback can still use the kept main prefix, and before the draft is stored, so a newly
    // loaded one that does not fit is not held for later turns.
    if (speculative.memoryPolicy) {
        const auto& policy = *speculative.memoryPolicy;
        SpeculativeDecodingMemoryEvaluation e1;
        e1.mainModelBytes = nonNegative(SpeculativeDecodingMemoryPolicy::modelWeightBytes(*model_));
        e1.draftModelBytes = nonNegative(SpeculativeDecodingMemoryPolicy::modelWeightBytes(*draftModel));
        e1.additionalBytes = policy.additionalBytes;
        e1.limitBytes = policy.limitBytes;
        e1.action = policy.action;
        if (!e1.shouldUseSpeculativeDecoding()) {
            if (e1.action == SpeculativeDecodingMemoryAction::fail) throw SpeculativeDecodingMemoryError(e1);
            round.fallbackReason = SpeculativeDecodingFallbackReason::memoryBudgetExceeded;
            return defaultGeneration(round);
        }
    }
    // Another holder may have stored a draft model during the load. The first one stored stays,
    // and this round goes on with the container it has.
    if (freshlyLoaded)
        s_.loadedDraftModel->update([&](std::shared_ptr<ModelContainer>& held) {
            if (!held) held = container;
        });
    // If 150 of 200 prompt tokens were kept, that prefix is given up and both models read all 200,
    // which leaves their caches at the same position.
    if (round.freshStart) {
        // The kept main prefix has no draft cache beside it: both models start from the whole prompt.
        main_ = newMainStorage();
        state_.reset();
        round.input = round.prepared;
        round.reusedPrefix = 0;
        // afterReuse recorded the tokens the old cache would have held. The new cache reads the
        // prompt as rendered, so the record has to say the same.
        if (conversation_ && round.heldTokens) conversation_->cachedTokens = round.promptTokens;
        round.heldTokens.reset();
    }
    if (!draft_) {
        draft_ = std::make_shared<KVCacheStorage>(draftModel->newCache(s_.parameters), requestedPlan_);
        writeBack();
    }
    round.promptPassStarted = true;
    auto iterator = std::make_unique<SpeculativeTokenIterator>(round.input, model_, draftModel, main_, draft_, state_,
                                                               s_.parameters, speculative.numDraftTokens, s_.components);
    state_ = iterator->state();
    return startGeneration(round, std::move(iterator));
}

// The drafter's place is held in continuation_, not in draft_. Both the recovery decision and the
// final choice depend on whether that place still matches main_.
RoundLaunch Turn::chooseMTPGeneration(Round& round) {
    const auto& speculative = *s_.speculativeDecoding;
    auto drafter = speculative.strategy.drafter->perform([](MTPDrafterContext& context) { return context.model; });
    // A drafter that needs greedy sampling cannot run with a nonzero temperature; its
    // compatibility with the model is then not checked either.
    const bool samplingBlocked = drafter->requiresGreedySampling() && s_.parameters.temperature != 0;
    if (!samplingBlocked) drafter->validateCompatibility(*model_);
    const bool stateful = dynamic_cast<const StatefulMTPDrafterModel*>(drafter.get()) != nullptr;
    const bool resumable = dynamic_cast<const ResumableMTPDrafterModel*>(drafter.get()) != nullptr;
    const bool media = carriesMedia(round.prepared);
    // A stateless drafter can always start. A stateful one needs a resumable continuation made at
    // exactly the current length: 130 against 130 will do, 128 against 130 will not. It reads
    // main_ when called, so the answer can change once the cache is trimmed.
    auto usable = [&] {
        return !stateful || (continuation_ && resumable &&
                             continuation_->targetProcessedTokenCount == main_->processedTokenCount());
    };
    const bool mainFilled = main_->processedTokenCount() > 0;
    bool cannotUse = samplingBlocked;
    if (!conversation_) {
        if (stateful && mainFilled && !usable()) cannotUse = true;
    } else if (resumable && !usable() && conversation_->allowsMTPRecovery && mainFilled && !samplingBlocked && !media &&
               !round.toolResultContinuation) {
        // Recovery: the drafter lost its place; start both from the whole prompt.
        rebuildMain(round);
    } else {
        // Tells the policy whether shortening the main cache would matter to the drafter: a
        // stateless one has no place to lose, while a stateful one is either in step or stale.
        const DraftCacheState standing =
            !stateful ? DraftCacheState::aligned : (usable() ? DraftCacheState::alignedStateful : DraftCacheState::stale);
        reuseStep(round, standing, !samplingBlocked);
    }
    afterReuse(round);

    // Checked again because the reuse step may have moved main_ away from the position the
    // continuation was made for. With an empty main cache a stateful drafter starts anew and needs
    // no continuation.
    if (stateful && main_->processedTokenCount() > 0) {
        if (!continuation_ || continuation_->targetProcessedTokenCount != main_->processedTokenCount() || media) {
            draft_.reset();
            continuation_.reset();
            cannotUse = true;
        }
    } else if (media) {
        draft_.reset();
        continuation_.reset();
        cannotUse = true;
    }
    if (std::dynamic_pointer_cast<BlockDiffusionLanguageModel>(model_))
        throw GenerateError::unsupportedSpeculativeDecoding(model_->typeName());
    if (cannotUse) {
        // Several causes can hold at once; sampling is reported before media, and media before a
        // lost continuation.
        round.fallbackReason = samplingBlocked ? SpeculativeDecodingFallbackReason::unsupportedSampling
                               : media         ? SpeculativeDecodingFallbackReason::unsupportedMedia
                                               : SpeculativeDecodingFallbackReason::unavailableContinuation;
        return defaultGeneration(round);
    }
    if (conversation_) conversation_->allowsMTPRecovery = false;
    std::unique_ptr<MTPSpeculativeTokenIterator> iterator;
    try {
        round.promptPassStarted = true;
        iterator = std::make_unique<MTPSpeculativeTokenIterator>(round.input, model_, drafter, main_, state_, continuation_,
                                                                 s_.parameters, speculative.strategy.blockSize, s_.components);
    } catch (const MTPInitializationError&) {
        // Plain generation now reads the same input into the same main cache, which requires the
        // initialization error to be thrown before the iterator has advanced that cache.
        continuation_.reset();
        round.fallbackReason = SpeculativeDecodingFallbackReason::unsupportedCache;
        return defaultGeneration(round);
    }
    state_ = iterator->state();
    return startGeneration(round, std::move(iterator));
}

// Serves both as the normal path without speculation and as the fallback; in the second case the
// caller has already set the reason on the round.
RoundLaunch Turn::defaultGeneration(Round& round) {
    round.promptPassStarted = true;
    auto iterator = std::make_unique<TokenIterator>(round.input, model_, main_, state_, s_.parameters, s_.components);
    state_ = iterator->state();
    return startGeneration(round, std::move(iterator));
}

// Common last step for every kind of iterator: it adds the handler that turns tokens into text,
// reasoning and tool calls. A model without a tool-call format of its own is read as json.
RoundLaunch Turn::startGeneration(Round& round, std::unique_ptr<TokenIteratorProtocol> iterator) {
    std::set<std::string> stopStrings = configuration_.effectiveStopStrings();
    std::optional<ReasoningPair> reasoning;
    if (configuration_.reasoningConfig) reasoning = ReasoningPair{*configuration_.reasoningConfig, round.primesReasoning};
    auto handler = std::make_unique<TextToolTokenLoopHandler>(tokenizer_, stopStrings,
                                                              configuration_.toolCallFormat.value_or(ToolCallFormat::json),
                                                              s_.tools, s_.parameters.toolCallPolicy, reasoning);
    handler->cachedPromptTokenCount = round.reusedPrefix;
    handler->speculativeDecodingFallbackReason = round.fallbackReason;
    RoundLaunch launch;
    launch.iterator = std::move(iterator);
    launch.handler = std::move(handler);
    // Counts only what is still to be read: a prompt of 120 tokens with 100 reused gives 20 here,
    // while the handler carries the 100.
    launch.promptTokenCount = inputTokenCount(round.input);
    launch.conventions = conventions_;
    launch.tokenizer = tokenizer_;
    return launch;
}

} // namespace

void runTurn(TurnSettings& settings, Cache& cache, const EmitGeneration& emit, const RunRound& runRound) {
    Turn(settings, cache, emit, runRound).run();
}

} // namespace pellucor::chatsession
