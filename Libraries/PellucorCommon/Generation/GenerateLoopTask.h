#pragma once

// The streamed generation loop: one task per generation that pulls tokens from a token iterator
// on its own serial generation worker, hands them to a token-loop handler and streams the
// handler's events, always ending with exactly one completion-information event. After the
// stream has started nothing fails; the generation ends with a `GenerateStopReason`.

#include "PellucorCommon/Decoding/TokenLoopHandler.h"
#include "PellucorCommon/Generation/AsyncEventStream.h"
#include "PellucorCommon/Generation/Generation.h"
#include "PellucorCommon/Generation/MTPSpeculativeTokenIterator.h"
#include "PellucorCommon/Generation/MTPStatsCollecting.h"
#include "PellucorCommon/Generation/Steering.h"
#include "PellucorCommon/Generation/TokenIterator.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorCommon/Tool/ToolCallFormat.h"
#include "PellucorCommon/Tokenizer.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "PellucorCommon/Utilities/GenerationWorker.h"
#include "PellucorCommon/Utilities/SendableBox.h"

#include "Tensor/Eval.h"
#include "Tensor/Memory.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace pellucor {

// What a generation reads of the model's configuration: its end-of-sequence ids, the texts of
// extra end tokens, stop strings, tool-call format and reasoning markers.
struct ModelGenerationConventions {
    std::set<TokenId> eosTokenIds;
    std::vector<std::string> extraEOSTokens;
    std::optional<std::set<std::string>> stopStrings;
    std::optional<ToolCallFormat> toolCallFormat;
    std::optional<ReasoningConfig> reasoningConfig;
};

// The ids that end a generation of this model.
std::unordered_set<TokenId> buildStopTokenIds(const ModelGenerationConventions& model, const Tokenizer* tokenizer);

// Whether the prompt ends inside an opened reasoning block.
bool promptPrimesReasoning(const LMInput& input, const ModelGenerationConventions& model, const Tokenizer& tokenizer);

// What a generation hands back besides its events.
struct RecordedGenerationResult {
    std::vector<TokenId> generatedTokens;
    std::optional<LMOutputState> state;
    // Where a multi-token-prediction drafter stopped (only that iterator leaves one).
    std::optional<MTPDrafterContinuation> mtpDrafterContinuation;
};

struct IgnoringGeneratedTokens {
    struct Result {};
    void record(TokenId) {}
    Result result(const TokenIteratorProtocol&) const { return {}; }
};

struct RecordingGeneratedTokens {
    using Result = std::shared_ptr<SendableBox<RecordedGenerationResult>>;
    std::vector<TokenId> tokens;
    void record(TokenId token) { tokens.push_back(token); }
    Result result(const TokenIteratorProtocol& iterator) const {
        std::optional<MTPDrafterContinuation> continuation;
        if (const auto* providing = dynamic_cast<const MTPDrafterContinuationProviding*>(&iterator))
            continuation = providing->mtpDrafterContinuation();
        return std::make_shared<SendableBox<RecordedGenerationResult>>(
            RecordedGenerationResult{tokens, iterator.state(), std::move(continuation)});
    }
};

// The running generation: cancel it, or wait for its value.
template <typename Result>
class GenerationTask {
public:
    GenerationTask(std::shared_future<Result> value, std::stop_source stop) : value_(std::move(value)), stop_(std::move(stop)) {}
    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    // Waits for the end of the generation.
    Result value() const { return value_.get(); }

private:
    std::shared_future<Result> value_;
    std::stop_source stop_;
};

template <typename Output, typename Result>
struct GenerationStream {
    AsyncEventStream<Output> events;
    GenerationTask<Result> task;
};

namespace detail {

template <typename Output, typename Collector>
typename Collector::Result runGenerationLoop(std::int64_t promptTokenCount, const std::unordered_set<TokenId>& modelStopIds,
                                             std::optional<TokenId> unknownTokenId, TokenIteratorProtocol& iterator,
                                             bool includeStopToken, Collector collector,
                                             const std::shared_ptr<SteeringControl>& steering,
                                             TokenLoopHandler<Output>& handler,
                                             const typename AsyncEventStream<Output>::Continuation& continuation,
                                             const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    const TaskCancellationScope cancellation(stop);
    auto start = Clock::now();
    double promptLatency = 0;
    bool sawFirstToken = false;
    std::int64_t generated = 0;
    auto emit = [&continuation](const Output& output) { return continuation.yield(output); };
    const bool tracksReasoning = iterator.reasoningTokenCount().has_value();
    std::unordered_set<TokenId> stopSet = modelStopIds;
    for (TokenId id : handler.additionalStopTokenIDs()) stopSet.insert(id);

    std::optional<GenerateStopReason> reason;
    auto endedBy = [&](TokenLoopDisposition d) {
        return d == TokenLoopDisposition::cancelled ? GenerateStopReason::cancelled : GenerateStopReason::stop;
    };
    // A failure of the token source or the handler after the stream has started ends the
    // generation like a cancellation; the stream still ends with its completion event.
    try {
        if (!stop.stop_requested()) {
            while (true) {
                if (steering && handler.canEndForSteering() && steering->wantsEarlyEnd()) {
                    reason = steering->interrupted() ? GenerateStopReason::interrupted : GenerateStopReason::steered;
                    break;
                }
                std::optional<TokenId> token = iterator.next();
                if (!token) break;
                collector.record(*token);
                if (!sawFirstToken) {
                    auto now = Clock::now();
                    promptLatency = std::chrono::duration<double>(now - start).count();
                    start = now;
                    sawFirstToken = true;
                }
                const bool ending = (unknownTokenId && *token == *unknownTokenId) || stopSet.count(*token) > 0;
                if (!ending) {
                    ++generated;
                    if (tracksReasoning) iterator.recordEmittedToken(*token);
                    TokenLoopDisposition d = handler.onTokenWithLogProbabilities(*token, iterator.lastLogProbabilities(), emit);
                    if (d == TokenLoopDisposition::more) {
                        if (stop.stop_requested()) break;
                        continue;
                    }
                    reason = endedBy(d);
                    break;
                }
                if (includeStopToken) {
                    ++generated;
                    if (tracksReasoning) iterator.recordEmittedToken(*token);
                    reason = endedBy(handler.onStopTokenWithLogProbabilities(*token, iterator.lastLogProbabilities(), emit));
                    break;
                }
                iterator.discardGeneratedToken();
                if (!handler.receivesStopTokens() || stopSet.count(*token) == 0) {
                    reason = GenerateStopReason::stop;
                    break;
                }
                // The discarded token's log probabilities go with it.
                reason = endedBy(handler.onStopTokenWithLogProbabilities(*token, std::nullopt, emit));
                break;
            }
        }
    } catch (...) {
        reason = GenerateStopReason::cancelled;
    }
    if (!reason) {
        // Cancellation wins; an iterator that ran dry at its limit ended for length. One that ran
        // dry before it (or without one) gave no end token, so the answer was cut off.
        if (!stop.stop_requested() && iterator.maxTokens() && iterator.tokenCount() >= *iterator.maxTokens())
            reason = GenerateStopReason::length;
        else
            reason = GenerateStopReason::cancelled;
    }

    try {
        if (auto* finalizing = dynamic_cast<GenerationFinalizingTokenIterator*>(&iterator)) finalizing->finalizeGeneration();
    } catch (...) {
        reason = GenerateStopReason::cancelled;
    }
    try {
        switch (handler.onGenerationEnd(emit)) {
        case TokenLoopDisposition::more: break;
        case TokenLoopDisposition::stop:
            if (*reason != GenerateStopReason::cancelled) reason = GenerateStopReason::stop;
            break;
        case TokenLoopDisposition::cancelled: reason = GenerateStopReason::cancelled; break;
        }
    } catch (...) {
        reason = GenerateStopReason::cancelled;
    }
    const auto end = Clock::now();

    GenerateCompletionInfo info;
    info.promptTokenCount = promptTokenCount;
    info.generationTokenCount = generated;
    info.evictedTokenCount = iterator.evictedTokenCount();
    if (auto reasoning = iterator.reasoningTokenCount()) {
        info.reasoningTokenCount = std::clamp<std::int64_t>(*reasoning, 0, generated);
        info.answerTokenCount = generated - *info.reasoningTokenCount;
    }
    info.promptTime = promptLatency + iterator.promptPrefillTime();
    info.generateTime = std::chrono::duration<double>(end - start).count();
    info.stopReason = *reason;
    info.speculativeDecodingTelemetry = iterator.speculativeDecodingTelemetry();
    if (const auto* stats = dynamic_cast<const MTPStatsCollecting*>(&iterator)) {
        info.proposedDraftTokens = stats->proposedDraftTokens();
        info.acceptedDraftTokens = stats->acceptedDraftTokens();
        info.passthroughReason = stats->passthroughReason();
    }
    continuation.yield(handler.infoEvent(info));
    tensor::synchronize();
    auto result = collector.result(iterator);
    continuation.finish();
    return result;
}

} // namespace detail

// Starts a generation and returns at once with its event stream and its task. Dropping or
// cancelling the stream cancels the generation. With a wired-memory ticket the whole loop runs
// inside the ticket's scope.
template <typename Output, typename Collector = IgnoringGeneratedTokens>
GenerationStream<Output, typename Collector::Result>
generateLoopTask(std::int64_t promptTokenCount, const ModelGenerationConventions& stopTokens,
                 std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
                 bool includeStopToken, std::unique_ptr<TokenLoopHandler<Output>> handler, Collector collector = {},
                 std::shared_ptr<SteeringControl> steering = nullptr,
                 std::optional<tensor::WiredMemoryTicket> wiredMemoryTicket = std::nullopt) {
    using Result = typename Collector::Result;
    // Named variables rather than a structured binding: the worker lambda captures them.
    auto made = AsyncEventStream<Output>::make();
    auto events = std::move(made.first);
    auto continuation = std::move(made.second);
    std::stop_source stop;
    auto promise = std::make_shared<std::promise<Result>>();
    std::shared_future<Result> value = promise->get_future().share();
    auto iteratorBox = std::make_shared<SendableBox<std::unique_ptr<TokenIteratorProtocol>>>(std::move(iterator));
    auto handlerBox = std::make_shared<SendableBox<std::unique_ptr<TokenLoopHandler<Output>>>>(std::move(handler));
    std::unordered_set<TokenId> stopIds = buildStopTokenIds(stopTokens, tokenizer.get());
    std::optional<TokenId> unknown = tokenizer ? tokenizer->unknownTokenId() : std::nullopt;

    std::thread([=, collector = std::move(collector), token = stop.get_token()]() mutable {
        GenerationWorker worker;
        try {
            Result result = tensor::WiredMemoryTicket::withWiredLimit(
                wiredMemoryTicket ? &*wiredMemoryTicket : nullptr, [&] {
                    return worker.run([&] {
                        auto iteratorValue = iteratorBox->consume();
                        auto handlerValue = handlerBox->consume();
                        return detail::runGenerationLoop<Output>(promptTokenCount, stopIds, unknown, *iteratorValue,
                                                                 includeStopToken, std::move(collector), steering,
                                                                 *handlerValue, continuation, token);
                    });
                });
            promise->set_value(std::move(result));
        } catch (...) {
            // Only the end of the loop (its completion event or the collector's result) can get
            // here; the stream is ended all the same and the task reports the failure.
            continuation.finish();
            promise->set_exception(std::current_exception());
        }
    }).detach();
    continuation.setOnTermination([stop]() mutable { stop.request_stop(); });
    return {std::move(events), GenerationTask<Result>(std::move(value), stop)};
}

// The chat session's form: records every generated id and hands back the final model state.
template <typename Output>
GenerationStream<Output, RecordingGeneratedTokens::Result>
generateTaskRecordingTokens(std::int64_t promptTokenCount, const ModelGenerationConventions& stopTokens,
                            std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
                            std::shared_ptr<SteeringControl> steering, std::unique_ptr<TokenLoopHandler<Output>> handler) {
    return generateLoopTask<Output, RecordingGeneratedTokens>(promptTokenCount, stopTokens, std::move(tokenizer),
                                                               std::move(iterator), false, std::move(handler),
                                                               RecordingGeneratedTokens{}, std::move(steering));
}

} // namespace pellucor
