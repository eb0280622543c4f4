/*
 * Generates tokens by letting a draft model guess ahead and a main model check the guesses in one
 * call. Construction validates the two cache storages and runs both models over the prompt; `next`
 * then hands out queued tokens and runs another round when the queue is empty. Between rounds,
 * `y_` and `draftY_` hold the tokens that the main and the draft cache have yet to consume, and
 * both caches must be cut back to the accepted tokens before the next round. `finalizeGeneration`
 * comes last and uses the counts left by the latest round to match the caches to the tokens really
 * handed out.
 */
#include "PellucorCommon/Generation/SpeculativeTokenIterator.h"

#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/KVCache/KVCacheRound.h"
#include "PellucorCommon/KVCache/KVCacheTree.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <chrono>

namespace pellucor {

using tensor::Array;

namespace {

constexpr const char* mainCannotStageOrTrim = "main KV cache can neither stage nor trim a speculative round";
constexpr const char* draftCannotRewind = "draft KV cache could not rewind rejected drafts";

// Reduces [batch, length, V] logits to [batch, V] by keeping the final position. Logits of another
// rank are taken to be reduced already and pass through unchanged.
Array lastPosition(const Array& logits) {
    if (logits.ndim() != 3) return logits;
    const auto length = logits.shape()[1];
    return tensor::squeeze(tensor::slice(logits, 1, length - 1, length), 1);
}

// Adds the leading batch axis of size one that the model calls here use. The mask is dropped
// unless asked for.
LMInput::Text batched(const LMInput::Text& text, bool withMask) {
    return LMInput::Text{tensor::expandDims(text.tokens, 0), withMask ? text.mask : std::nullopt};
}

// Flattening first lets a scalar, a [1] and a longer token array all be read in the same way.
std::vector<std::int64_t> readIds(const Array& a) {
    return tensor::reshape(tensor::asType(a, tensor::int64), {-1}).toVector<std::int64_t>();
}

Array tokenArray(std::vector<std::int64_t> ids) {
    const auto n = std::int64_t(ids.size());
    return Array(ids, {n}, tensor::int32);
}

void requireSupported(const LanguageModel& model) {
    if (model.capabilities().contains(LMModelCapabilities::blockDiffusion))
        throw GenerateError::unsupportedSpeculativeDecoding(model.typeName());
}

} // namespace

SpeculativeTokenIterator::SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                                                   std::shared_ptr<LanguageModel> draftModel,
                                                   std::shared_ptr<KVCacheStorage> mainCacheStorage,
                                                   std::shared_ptr<KVCacheStorage> draftCacheStorage,
                                                   std::optional<LMOutputState> mainState,
                                                   const GenerateParameters& parameters, std::int64_t numDraftTokens,
                                                   const GenerationComponents& components)
    : mainModel_(std::move(mainModel)), draftModel_(std::move(draftModel)), state_(std::move(mainState)),
      mainCacheStorage_(std::move(mainCacheStorage)), draftCacheStorage_(std::move(draftCacheStorage)),
      numDraftTokens_(numDraftTokens) {
    construct(input, parameters, components);
}

SpeculativeTokenIterator::SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                                                   std::shared_ptr<LanguageModel> draftModel,
                                                   std::optional<std::vector<KVCachePtr>> mainCache,
                                                   std::optional<std::vector<KVCachePtr>> draftCache,
                                                   std::optional<LMOutputState> mainState,
                                                   const GenerateParameters& parameters, std::int64_t numDraftTokens,
                                                   const GenerationComponents& components)
    : mainModel_(std::move(mainModel)), draftModel_(std::move(draftModel)), state_(std::move(mainState)),
      numDraftTokens_(numDraftTokens) {
    requireSupported(*mainModel_);
    requireSupported(*draftModel_);
    // Both storages are built from this one plan, which satisfies the equal-plan check in
    // `construct`.
    KVCachePlan plan = parameters.kvCachePlan();
    auto mainCaches = mainCache ? std::move(*mainCache) : mainModel_->newCache(parameters);
    auto draftCaches = draftCache ? std::move(*draftCache) : draftModel_->newCache(parameters);
    mainCacheStorage_ = std::make_shared<KVCacheStorage>(std::move(mainCaches), plan);
    draftCacheStorage_ = std::make_shared<KVCacheStorage>(std::move(draftCaches), plan);
    construct(input, parameters, components);
}

// Both constructors end here. The cache checks come before the prompt step, so an unsuitable pair
// of caches is refused before either model has run.
void SpeculativeTokenIterator::construct(const LMInput& input, const GenerateParameters& parameters,
                                         const GenerationComponents& components) {
    if (!(mainCacheStorage_->plan() == draftCacheStorage_->plan()))
        fatalError("Speculative decoding needs the same cache plan for the main and the draft caches.");
    mainCacheStorage_->plan().validated(*mainCacheStorage_);
    draftCacheStorage_->plan().validated(*draftCacheStorage_);
    // A round feeds the same continuation to both models, so the caches have to start from the
    // same position.
    if (mainCacheStorage_->processedTokenCount() != draftCacheStorage_->processedTokenCount())
        throw KVCacheError("Speculative caches must represent the same processed-token position.");
    if (!canTrimPromptCache(draftCacheStorage_->cache()))
        throw KVCacheError("Speculative decoding requires a trimmable draft KV cache.");
    if (!canTrimPromptCache(mainCacheStorage_->cache())) {
        // A main cache that cannot be trimmed may still take part if it can stage a round. The
        // probe opens one for the drafts plus one input token, then commits zero positions so that
        // nothing of it is kept.
        auto probe = mainCacheStorage_->beginRound(numDraftTokens_ + 1);
        if (!probe) throw KVCacheError("Speculative decoding requires a trimmable or stageable main KV cache.");
        mainCacheStorage_->commit(probe, 0);
    }
    y_ = input.text;
    draftY_ = input.text;
    sampler_ = parameters.sampler();
    // A negative request becomes zero. Zero still counts as a request and is different from an
    // empty optional, which turns recording off.
    if (parameters.logProbabilities) logProbabilityTopK_ = std::max<std::int64_t>(0, *parameters.logProbabilities);
    components.validate(parameters);
    processor_ = components.logitProcessor(parameters, mainModel_);
    maxTokens_ = parameters.maxTokens;
    const auto start = std::chrono::steady_clock::now();
    prepare(input, parameters.prefill);
    promptPrefillTime_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A null processor means the raw logits are sampled. The sample is reported after it is drawn, so
// it affects the processing of later positions and not its own.
Array SpeculativeTokenIterator::sampleProcessed(LogitProcessor* processor, const Array& logits, bool reportSample) {
    Array processed = processor ? processor->process(logits) : logits;
    Array token = sampler_->sample(processed);
    if (processor && reportSample) processor->didSample(token);
    return token;
}

// Runs the prompt through both models. A model may return logits, meaning it consumed the whole
// prompt, or hand back a remainder that becomes the input of the first round. The storage's
// processed count advances only by what was consumed.
void SpeculativeTokenIterator::prepare(const LMInput& input, const PrefillParameters& prefill) {
    if (processor_) processor_->prompt(input.text.tokens);
    if (prefill.prefix) prefill.prefix(mainCacheStorage_->processedTokenCount());
    const std::int64_t promptLength = input.text.cacheSequenceLength();

    auto mainCaches = mainCacheStorage_->cache();
    PrepareResult main = mainModel_->prepare(input, mainCaches, state_, prefill);
    if (main.logits) {
        mainCacheStorage_->commitProcessedTokens(promptLength);
        Array logits = lastPosition(main.logits->logits);
        Array processed = processor_ ? processor_->process(logits) : logits;
        Array token = sampler_->sample(processed);
        if (processor_) processor_->didSample(token);
        y_ = LMInput::Text{token, std::nullopt};
        state_ = main.logits->state;
        // This first token is queued for the caller but is not in the main cache yet; it also sits
        // in `y_` so that the next round feeds it.
        pendingTokens_.push_back(readIds(token).front());
        for (auto& record : DeferredTokenLogProbabilities::recording({token}, {processed}, logProbabilityTopK_))
            pendingLogProbabilities_.push_back(std::move(record));
    } else {
        LMInput::Text remaining = main.tokens ? *main.tokens : input.text;
        const std::int64_t left = remaining.cacheSequenceLength();
        if (left > promptLength) throw std::logic_error("The model's prompt step returned more tokens than it was given.");
        // With a prompt of 100 tokens and 1 left over, 99 are recorded as processed. The check
        // above keeps this difference from going negative.
        mainCacheStorage_->commitProcessedTokens(promptLength - left);
        y_ = remaining;
        if (prefill.progress) {
            const std::int64_t n = input.text.tokens.size();
            prefill.progress(n, n);
        }
    }

    PrefillParameters draftPrefill(prefill.stepSize, prefill.chunking, {}, prefill.prefix);
    auto draftCaches = draftCacheStorage_->cache();
    PrepareResult draft = draftModel_->prepare(input, draftCaches, std::nullopt, draftPrefill);
    if (draft.logits) {
        draftCacheStorage_->commitProcessedTokens(promptLength);
        Array logits = lastPosition(draft.logits->logits);
        Array token = sampler_->sample(processor_ ? processor_->process(logits) : logits);
        tensor::asyncEval(token);
        draftY_ = LMInput::Text{token, std::nullopt};
    } else {
        LMInput::Text remaining = draft.tokens ? *draft.tokens : input.text;
        const std::int64_t left = remaining.cacheSequenceLength();
        if (left > promptLength) throw std::logic_error("The model's prompt step returned more tokens than it was given.");
        draftCacheStorage_->commitProcessedTokens(promptLength - left);
        draftY_ = remaining;
    }
    mainCacheStorage_->plan().applyAndValidate(*mainCacheStorage_);
    draftCacheStorage_->plan().applyAndValidate(*draftCacheStorage_);
}

std::optional<TokenId> SpeculativeTokenIterator::next() {
    // `tokenCount()` counts tokens handed out, not tokens computed, so queued tokens beyond the
    // limit stay in the queue. Returning before the reset below also preserves the last round's
    // counts for `finalizeGeneration`.
    if (maxTokens_ && tokenCount() >= *maxTokens_) return std::nullopt;
    if (pendingIndex_ >= pendingTokens_.size()) {
        // The previous queue has been handed out completely, so its committed counts no longer
        // matter. They must be cleared together with the tokens because they are compared with
        // `pendingIndex_` at the end.
        pendingTokens_.clear();
        pendingLogProbabilities_.clear();
        pendingIndex_ = 0;
        mainCommittedPendingTokenCount_ = 0;
        draftCommittedPendingTokenCount_ = 0;
        speculateRound();
        if (pendingTokens_.empty()) return std::nullopt;
    }
    return dequeuePendingToken();
}

// Requires a non-empty rest of the queue. Log-probability records are matched to tokens by index,
// so both lists must be filled in the same order.
TokenId SpeculativeTokenIterator::dequeuePendingToken() {
    if (logProbabilityTopK_ && pendingIndex_ < pendingLogProbabilities_.size())
        lastLogProbabilities_ = pendingLogProbabilities_[pendingIndex_];
    else
        lastLogProbabilities_.reset();
    TokenId token = pendingTokens_[pendingIndex_];
    ++pendingIndex_;
    telemetry_.emittedTokenCount += 1;
    return token;
}

// Fallback round: one main-model call yields one token. The draft cache and `draftY_` are left
// alone, since `passthroughReason_` is not cleared again and the draft model is no longer
// consulted. Round telemetry is not touched either.
void SpeculativeTokenIterator::plainRound() {
    auto caches = mainCacheStorage_->cache();
    LMOutput output = mainModel_->nextTokenLogits(batched(y_, true), caches, state_);
    mainCacheStorage_->commitProcessedTokens(y_.cacheSequenceLength());
    state_ = output.state;
    Array logits = lastPosition(output.logits);
    Array processed = processor_ ? processor_->process(logits) : logits;
    Array token = sampler_->sample(processed);
    if (processor_) processor_->didSample(token);
    tensor::eval(token);
    pendingTokens_.push_back(readIds(token).front());
    for (auto& record : DeferredTokenLogProbabilities::recording({token}, {processed}, logProbabilityTopK_))
        pendingLogProbabilities_.push_back(std::move(record));
    // The new token has been sampled but not fed to a cache, so no pending token is committed.
    mainCommittedPendingTokenCount_ = 0;
    draftCommittedPendingTokenCount_ = 0;
    y_ = LMInput::Text{token, std::nullopt};
    mainCacheStorage_->plan().apply(*mainCacheStorage_);
}

void SpeculativeTokenIterator::speculateRound() {
    std::int64_t d = numDraftTokens_;
    // Keeps drafting within the remaining allowance. With a limit of 10, 8 tokens handed out and 4
    // drafts configured, d becomes 2. The round can still queue 3 tokens, and `next` holds back
    // the last.
    if (maxTokens_) d = std::min(d, *maxTokens_ - tokenCount());
    if (d < 1) return;
    if (passthroughReason_) {
        plainRound();
        return;
    }
    // Usually 1, the main model's own token from the round before. It can be larger in the first
    // round, when the prompt step left several tokens over.
    const std::int64_t v = y_.cacheSequenceLength();

    // Main cache mode: a staged round, else trimming afterwards.
    std::shared_ptr<KVCacheRound> round;
    // The round must have room for the pending input and all drafts, v + d positions, because
    // verification feeds them in one call.
    if (!mainCacheStorage_->cache().empty()) round = mainCacheStorage_->beginRound(v + d);
    if (!round) {
        for (const auto& cache : mainCacheStorage_->cache()) {
            // Every cache is tested before anything is drafted. If one fails, both models' caches
            // and inputs are still as they were, and the plain round can start from `y_` directly.
            if (!cache->isTrimmable(v + d)) {
                passthroughReason_ = mainCannotStageOrTrim;
                plainRound();
                return;
            }
        }
    }

    // Drafting on a copy of the processor.
    std::unique_ptr<LogitProcessor> draftProcessor = processor_ ? processor_->copy() : nullptr;
    std::optional<LMOutputState> draftState;
    std::vector<Array> drafts;
    auto draftCaches = draftCacheStorage_->cache();
    // Each pass feeds the previous token and samples the next, so the last draft is sampled but
    // not fed. Afterwards the draft cache holds the old `draftY_` plus d - 1 drafts. A mask can
    // only belong to the pending input, hence its use on the first pass alone.
    for (std::int64_t i = 0; i < d; ++i) {
        LMOutput output = draftModel_->nextTokenLogits(batched(draftY_, i == 0), draftCaches, draftState);
        draftCacheStorage_->commitProcessedTokens(draftY_.cacheSequenceLength());
        draftState = output.state;
        Array token = sampleProcessed(draftProcessor.get(), lastPosition(output.logits), true);
        // Starts the computation in the background while the next step is being set up.
        tensor::asyncEval(token);
        drafts.push_back(token);
        draftY_ = LMInput::Text{token, std::nullopt};
    }

    // Verification: one main call over the pending input and the drafts.
    std::vector<Array> pieces{tensor::asType(tensor::reshape(y_.tokens, {-1}), tensor::int32)};
    for (const auto& t : drafts) pieces.push_back(tensor::asType(tensor::reshape(t, {-1}), tensor::int32));
    LMInput::Text verify{tensor::expandDims(tensor::concatenate(pieces, 0), 0), std::nullopt};
    std::vector<KVCachePtr> verifyCaches = round ? round->caches() : mainCacheStorage_->cache();
    LMOutput output = mainModel_->nextTokenLogits(verify, verifyCaches, state_);
    // Without a staged round the real caches have just taken in all v + d positions, rejected
    // drafts included. The count must say so before `trim` takes the excess off again.
    if (!round) mainCacheStorage_->commitProcessedTokens(v + d);
    state_ = output.state;

    // The main model's token after each prefix.
    Array window = tensor::squeeze(tensor::slice(output.logits, 1, v - 1, v + d), 0); // [d + 1, V]
    std::vector<Array> processedRows;
    Array targets;
    if (processor_) {
        // Processing row j depends on the tokens chosen before it, so the rows go one by one on a
        // second copy. Rows past the first mismatch are computed from tokens that do not match the
        // drafts fed to the model, but their results are not used.
        auto targetProcessor = processor_->copy();
        std::vector<Array> tokens;
        for (std::int64_t j = 0; j <= d; ++j) {
            Array row = targetProcessor->process(tensor::slice(window, 0, j, j + 1));
            Array token = sampler_->sample(row);
            targetProcessor->didSample(token);
            processedRows.push_back(row);
            tokens.push_back(tensor::reshape(token, {1}));
        }
        targets = tensor::concatenate(tokens, 0);
    } else {
        // Without a processor the rows do not depend on one another and can be sampled in one
        // call.
        targets = sampler_->sample(window);
        for (std::int64_t j = 0; j <= d; ++j) processedRows.push_back(tensor::slice(window, 0, j, j + 1));
    }
    // Targets and drafts are evaluated together, so the reads below find finished values.
    std::vector<Array> toEvaluate{targets};
    for (const auto& t : drafts) toEvaluate.push_back(t);
    tensor::eval(toEvaluate);
    auto targetIds = readIds(targets);
    std::vector<std::int64_t> draftIds;
    for (const auto& t : drafts) draftIds.push_back(readIds(t).front());

    // Acceptance by exact match.
    std::int64_t g = 0;
    // Drafts 5, 7, 9 against targets 5, 8, 2, 4 give g = 1: token 5 is accepted, 7 differs from 8,
    // and 5 and 8 are queued. The bound g < d matters because there is one target more than there
    // are drafts.
    while (g < d && targetIds[std::size_t(g)] == draftIds[std::size_t(g)]) {
        if (processor_) processor_->didSample(tokenArray({draftIds[std::size_t(g)]}));
        pendingTokens_.push_back(targetIds[std::size_t(g)]);
        ++g;
    }
    // The main model's choice at the first mismatch, or its extra token if every draft matched.
    // This index is valid in both cases, so a round that gets this far queues at least one token.
    const TokenId own = targetIds[std::size_t(g)];
    if (processor_) processor_->didSample(tokenArray({own}));
    pendingTokens_.push_back(own);
    if (logProbabilityTopK_) {
        std::vector<Array> tokens, rows;
        // Covers the g accepted tokens and the main model's own one. Each is paired with the
        // processed row it was sampled from.
        for (std::int64_t j = 0; j <= g; ++j) {
            tokens.push_back(tokenArray({targetIds[std::size_t(j)]}));
            rows.push_back(processedRows[std::size_t(j)]);
        }
        for (auto& record : DeferredTokenLogProbabilities::recording(tokens, rows, logProbabilityTopK_))
            pendingLogProbabilities_.push_back(std::move(record));
    }
    // These count how many queued tokens each cache already contains. The own token is in neither.
    // When all drafts match, the draft cache also lacks the last of them, so its count is one
    // lower.
    mainCommittedPendingTokenCount_ = g;
    draftCommittedPendingTokenCount_ = g == d ? std::max<std::int64_t>(g - 1, 0) : g;

    telemetry_.roundCount += 1;
    telemetry_.draftTokenCount += d;
    telemetry_.acceptedDraftTokenCount += g;
    telemetry_.targetModelCallCount += 1;
    telemetry_.draftModelCallCount += d;
    telemetry_.targetVerifiedTokenCount += d + 1;

    // Either way the main cache ends up with v + g positions. With v = 1, d = 3, g = 1, a staged
    // round commits 2, while the trimming path removes 2 of the 4 positions fed.
    if (round)
        mainCacheStorage_->commit(round, v + g);
    else if (d - g > 0)
        mainCacheStorage_->trim(d - g);

    // One less than the main excess, because the last draft was not fed to the draft model. With d
    // = 3 and g = 1, one position has to go.
    const std::int64_t draftExcess = std::max<std::int64_t>(d - g - 1, 0);
    if (draftExcess > 0) {
        const std::int64_t trimmed = draftCacheStorage_->trim(draftExcess);
        // An incomplete trim leaves rejected tokens in the draft cache, so later rounds use the
        // main model alone. The tokens queued in this round stay valid, since the main model chose
        // them.
        if (trimmed < draftExcess && !draftCacheStorage_->cache().empty()) passthroughReason_ = draftCannotRewind;
    }
    // Applied after the rejected positions are gone, so the plan works on the kept tokens only.
    mainCacheStorage_->plan().apply(*mainCacheStorage_);
    draftCacheStorage_->plan().apply(*draftCacheStorage_);

    y_ = LMInput::Text{tokenArray({own}), std::nullopt};
    // After full acceptance the draft model still has to consume its last draft before the own
    // token, hence two input tokens. After a mismatch both models continue from the own token
    // alone.
    if (g == d)
        draftY_ = LMInput::Text{tokenArray({draftIds.back(), own}), std::nullopt};
    else
        draftY_ = LMInput::Text{tokenArray({own}), std::nullopt};
}

void SpeculativeTokenIterator::finalizeGeneration() {
    const auto dequeued = std::int64_t(pendingIndex_);
    // A cancelled generation skips the draft model's catch-up call: the draft caches then stay one
    // position behind the main ones, which a later turn notices and rebuilds.
    if (draftCommittedPendingTokenCount_ < mainCommittedPendingTokenCount_ && dequeued >= mainCommittedPendingTokenCount_ &&
        !passthroughReason_ && !currentTaskIsCancelled()) {
        // The first token of `draftY_` is the last accepted draft, the one position the main cache
        // has and the draft cache lacks. This is reached only if the caller has taken all accepted
        // tokens.
        Array first = tensor::slice(tensor::reshape(draftY_.tokens, {-1}), 0, 0, 1);
        auto caches = draftCacheStorage_->cache();
        draftModel_->nextTokenLogits(LMInput::Text{tensor::expandDims(first, 0), std::nullopt}, caches, std::nullopt);
        // The logits of this call are discarded, so the cache arrays are evaluated explicitly;
        // otherwise the update would remain a pending computation.
        std::vector<Array> states;
        for (const auto& cache : caches)
            for (auto& a : cache->state()) states.push_back(a);
        tensor::eval(states);
        draftCacheStorage_->commitProcessedTokens(1);
        draftCommittedPendingTokenCount_ += 1;
    }
    // Removes accepted tokens that were queued but not handed out. If g = d = 3 and the caller
    // took 1, the main cache counts 3 and gives back 2, while the draft cache counts 2 and gives
    // back 1.
    const std::int64_t mainExcess = mainCommittedPendingTokenCount_ - std::min(mainCommittedPendingTokenCount_, dequeued);
    if (mainExcess > 0) mainCacheStorage_->rewindLastRound(mainExcess);
    const std::int64_t draftExcess =
        draftCommittedPendingTokenCount_ - std::min(draftCommittedPendingTokenCount_, dequeued);
    if (draftExcess > 0) draftCacheStorage_->trim(draftExcess);
    if (processor_) processor_->finalizeGeneration();
}

std::optional<SpeculativeDecodingTelemetry> SpeculativeTokenIterator::speculativeDecodingTelemetry() const {
    // Plain rounds do not raise `roundCount`, so a generation that used only those reports no
    // telemetry.
    if (telemetry_.roundCount > 0) return telemetry_;
    return std::nullopt;
}

std::int64_t SpeculativeTokenIterator::evictedTokenCount() const {
    // Takes the largest count among the main cache's leaves, not their sum, and gives zero when
    // there are none.
    std::int64_t largest = 0;
    for (const auto& leaf : KVCacheTree::leaves(mainCacheStorage_->cache()))
        largest = std::max(largest, leaf.cache->evictedTokenCount());
    return largest;
}

std::optional<std::int64_t> SpeculativeTokenIterator::reasoningTokenCount() const {
    return processor_ ? processor_->generationReasoningTokenCount() : std::nullopt;
}

void SpeculativeTokenIterator::recordEmittedToken(TokenId token) {
    if (processor_) processor_->didEmit(token);
}

void SpeculativeTokenIterator::discardGeneratedToken() {
    // Lowering this count also lowers `tokenCount()`, so the discarded token no longer uses up the
    // token limit. The queue position and the caches are not moved.
    telemetry_.emittedTokenCount = std::max<std::int64_t>(0, telemetry_.emittedTokenCount - 1);
}

} // namespace pellucor
