#include "PellucorCommon/Generation/TokenIterator.h"

#include "PellucorCommon/Generation/Samplers.h"
#include "PellucorCommon/KVCache/KVCacheTree.h"

#include "Tensor/Eval.h"
#include "Tensor/LentCore.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/RandomState.h"
#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <chrono>

namespace pellucor {

using tensor::Array;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<KVCachePtr> cachesOrNew(std::optional<std::vector<KVCachePtr>> cache, LanguageModel& model,
                                    const GenerateParameters& parameters) {
    return cache ? std::move(*cache) : model.newCache(parameters);
}

} // namespace

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::shared_ptr<KVCacheStorage> cacheStorage, std::optional<LMOutputState> state,
                             const GenerateParameters& parameters, const GenerationComponents& components)
    : model_(std::move(model)), state_(std::move(state)), cacheStorage_(std::move(cacheStorage)) {
    cacheStorage_->plan().validated(*cacheStorage_);
    components.validate(parameters);
    processor_ = components.logitProcessor(parameters, model_);
    sampler_ = parameters.sampler();
    if (parameters.logProbabilities) logProbabilityTopK_ = std::max<std::int64_t>(0, *parameters.logProbabilities);
    maxTokens_ = parameters.maxTokens;
    decodeThreads_ = std::max(0, parameters.decodeThreads.value_or(0));
    initialise(input, parameters.prefill);
}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<std::vector<KVCachePtr>> cache, std::optional<LMOutputState> state,
                             const GenerateParameters& parameters, const GenerationComponents& components)
    : model_(std::move(model)), state_(std::move(state)) {
    KVCachePlan plan = parameters.kvCachePlan();
    cacheStorage_ = std::make_shared<KVCacheStorage>(cachesOrNew(std::move(cache), *model_, parameters), plan);
    plan.validated(*cacheStorage_);
    components.validate(parameters);
    processor_ = components.logitProcessor(parameters, model_);
    sampler_ = parameters.sampler();
    if (parameters.logProbabilities) logProbabilityTopK_ = std::max<std::int64_t>(0, *parameters.logProbabilities);
    maxTokens_ = parameters.maxTokens;
    decodeThreads_ = std::max(0, parameters.decodeThreads.value_or(0));
    initialise(input, parameters.prefill);
}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<std::vector<KVCachePtr>> cache, std::optional<LMOutputState> state,
                             std::unique_ptr<LogitProcessor> processor, std::shared_ptr<LogitSampler> sampler,
                             const PrefillParameters& prefill, std::optional<std::int64_t> maxTokens)
    : model_(std::move(model)), state_(std::move(state)), processor_(std::move(processor)),
      sampler_(std::move(sampler)), maxTokens_(maxTokens) {
    std::vector<KVCachePtr> caches = cache ? std::move(*cache) : model_->newCache(GenerateParameters{});
    cacheStorage_ = std::make_shared<KVCacheStorage>(std::move(caches), KVCachePlan::disabled());
    initialise(input, prefill);
}

TokenIterator::TokenIterator(const tensor::Array& prompt, std::shared_ptr<LanguageModel> model,
                             std::optional<std::vector<KVCachePtr>> cache, const GenerateParameters& parameters,
                             const GenerationComponents& components)
    : TokenIterator(LMInput::fromTokens(prompt), std::move(model), std::move(cache), std::nullopt, parameters,
                    components) {}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<std::vector<KVCachePtr>> cache, std::optional<LMOutputState> state,
                             std::unique_ptr<LogitProcessor> processor, std::shared_ptr<LogitSampler> sampler,
                             std::optional<std::int64_t> prefillStepSize, std::optional<std::int64_t> maxTokens)
    : TokenIterator(input, std::move(model), std::move(cache), std::move(state), std::move(processor), std::move(sampler),
                    PrefillParameters(prefillStepSize, PrefillParameters::Chunking::balanced), maxTokens) {}

TokenIterator::TokenIterator(const TokenIterator& other)
    : model_(other.model_), state_(other.state_), y_(other.y_), cacheStorage_(other.cacheStorage_),
      processor_(other.processor_ ? other.processor_->copy() : nullptr), sampler_(other.sampler_),
      logProbabilityTopK_(other.logProbabilityTopK_), deferredLogProbabilities_(other.deferredLogProbabilities_),
      lastLogProbabilities_(other.lastLogProbabilities_), pendingStep_(other.pendingStep_),
      pendingStepQueued_(other.pendingStepQueued_),
      tokenCount_(other.tokenCount_), maxTokens_(other.maxTokens_), decodeThreads_(other.decodeThreads_),
      promptPrefillTime_(other.promptPrefillTime_) {}

TokenIterator& TokenIterator::operator=(const TokenIterator& other) {
    if (this != &other) {
        TokenIterator copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void TokenIterator::initialise(const LMInput& input, const PrefillParameters& prefill) {
    y_ = input.text;
    const auto start = std::chrono::steady_clock::now();
    if (maxTokens_ && !prefill.followingTokens) {
        // Each token but the last is fed back as the next step's input: the limit is the number
        // of positions the generation adds after the prompt.
        PrefillParameters limited = prefill;
        limited.followingTokens = std::max<std::int64_t>(*maxTokens_, 0);
        prepare(input, limited);
    } else {
        prepare(input, prefill);
    }
    promptPrefillTime_ = secondsSince(start);
}

void TokenIterator::prepare(const LMInput& input, const PrefillParameters& prefill) {
    if (processor_) processor_->prompt(input.text.tokens);
    if (prefill.prefix) prefill.prefix(cacheStorage_->processedTokenCount());
    const std::int64_t promptLength = input.text.cacheSequenceLength();
    // The list handed to the model is let go before the plan converts the caches below: while it
    // holds every layer, none of their full-precision rows can be freed as each converts.
    PrepareResult result = [&] {
        auto cacheList = cacheStorage_->cache();
        return model_->prepare(input, cacheList, state_, prefill);
    }();
    if (result.logits) {
        cacheStorage_->commitProcessedTokens(promptLength);
        state_ = result.logits->state;
        y_ = LMInput::Text{convertToToken(result.logits->logits), std::nullopt};
        // Logits already computed (the prompt's last chunk evaluated them with the caches): the
        // first token is sampled here, on this thread and the pool it just used. Handed to the
        // background executor, its thread had to find a core while the pool's workers still spun
        // after the prompt and this thread built the next step: with as many threads as cores the
        // first token waited some 3.5 ms for it (8 threads, 16-token prompt of the 0.6B model).
        if (result.logits->logits.isEvaluated()) tensor::eval(evaluationArrays(y_.tokens, false));
        else startEvaluation(y_.tokens, false);
    } else {
        LMInput::Text remaining = result.tokens ? *result.tokens : input.text;
        const std::int64_t left = remaining.cacheSequenceLength();
        if (left > promptLength)
            throw std::logic_error("The model's prompt step returned more tokens than it was given.");
        cacheStorage_->commitProcessedTokens(promptLength - left);
        y_ = remaining;
        Array first = step(y_);
        y_ = LMInput::Text{first, std::nullopt};
        startEvaluation(y_.tokens, false);
        if (prefill.progress) {
            const std::int64_t n = input.text.tokens.size();
            prefill.progress(n, n);
        }
    }
    if (cacheStorage_->plan().mayConvert(*cacheStorage_)) tensor::eval(y_.tokens);
    cacheStorage_->plan().applyAndValidate(*cacheStorage_);
}

Array TokenIterator::step(const LMInput::Text& previous) {
    LMOutput output = [&] {
        auto caches = cacheStorage_->cache();
        LMInput::Text batched{tensor::expandDims(previous.tokens, 0), previous.mask};
        return withPreparedCache(caches, previous.sequenceLengths(),
                                 [&] { return model_->nextTokenLogits(batched, caches, state_); });
    }();
    cacheStorage_->commitProcessedTokens(previous.cacheSequenceLength());
    state_ = output.state;
    // The step whose caches convert is evaluated first (once a conversation): until then its
    // graph holds every layer's full-precision rows, and the conversion could free none of them.
    if (cacheStorage_->plan().mayConvert(*cacheStorage_)) tensor::eval(output.logits);
    cacheStorage_->plan().apply(*cacheStorage_);
    return convertToToken(output.logits);
}

Array TokenIterator::convertToToken(const Array& logitsIn) {
    Array logits = logitsIn;
    if (logits.ndim() == 3) logits = tensor::squeeze(tensor::slice(logits, 1, logits.shape()[1] - 1, logits.shape()[1]), 1);
    if (processor_) logits = processor_->process(logits);
    Array token;
    if (!logProbabilityTopK_) {
        deferredLogProbabilities_.reset();
        token = sampler_->sample(logits);
    } else {
        Array distribution = logProbabilityDistribution(logits);
        if (auto* topP = dynamic_cast<TopPSampler*>(sampler_.get()))
            token = tensor::random::withRandomState(topP->randomState(), [&] { return topP->sampleLogProbabilities(distribution); });
        else
            token = sampler_->sample(logits);
        deferredLogProbabilities_.emplace(distribution, token, *logProbabilityTopK_);
    }
    if (processor_) processor_->didSample(token);
    return token;
}

std::vector<Array> TokenIterator::evaluationArrays(const Array& token, bool withCaches) const {
    std::vector<Array> arrays{token};
    // The arrays the caches hold, not their state(): that cuts each buffer to its valid length,
    // two slice operations a layer on every step only to be evaluated.
    if (withCaches)
        for (const auto& cache : cacheStorage_->cache())
            for (auto& a : cache->innerState()) arrays.push_back(a);
    if (deferredLogProbabilities_)
        for (auto& a : deferredLogProbabilities_->arrays()) arrays.push_back(a);
    return arrays;
}

void TokenIterator::startEvaluation(const Array& token, bool withCaches, int threads) {
    tensor::asyncEval(evaluationArrays(token, withCaches), threads);
}

namespace {
// From this many threads on, a decode step is evaluated on the background executor while this
// thread builds the next step beside it. Building takes about a tenth of a step at all cores
// (0.84 ms of 9 ms on the 0.6B model). With fewer threads the core it takes costs more than the
// building it hides.
constexpr int kOverlapThreads = 8;
// Below this many threads the step runs at the full width, and the pool's last worker leaves its
// core to this thread only while it builds (asyncEvalBuildingNext): on 8 of 15 Zen 5 cores a
// step took 3-11 % less time than over one thread fewer all along (0.6B to 8B shapes, 4 bits).
// On more cores the memory is about as busy on one core fewer, and the step runs over one thread
// fewer: there the lent core cost the 0.6B shape 2-6 % (9 to 15 threads), as the building thread,
// woken while every core is busy, takes one from a thread in the middle of its share.
constexpr int kLentCoreBelow = 9;
} // namespace

std::optional<TokenId> TokenIterator::next() {
    if (maxTokens_ && tokenCount_ >= *maxTokens_) return std::nullopt;
    // The first call reads the first token, which may still wait on the prompt's last products:
    // those keep the pool's count.
    tensor::ScopedThreadCount width(tokenCount_ > 0 ? decodeThreads_ : 0);
    // How this token's step (built by the previous call) is evaluated:
    // - one thread: on the executor, while this thread builds the next step on an idle core;
    // - from kOverlapThreads on: the same, the executor using the pool's last worker's core only
    //   while this thread does not build (kLentCoreBelow), or one thread fewer all along;
    // - in between: here on this thread, while its graph is still in this core's cache, and the
    //   next step is only built. Handing the step to the executor at the full width measured
    //   8-19 % slower: building beside the pool takes a core from it, and a worker descheduled
    //   in the middle of its share holds up the whole operation.
    if (!pendingStep_.empty()) {
        if (pendingStepQueued_) tensor::asyncEval(pendingStep_, 1);
        else tensor::eval(pendingStep_);
        pendingStep_.clear();
        pendingStepQueued_ = false;
    }
    Array current = y_.tokens;
    auto currentLogProbabilities = deferredLogProbabilities_;
    const int threads = tensor::threadCount();
    // From kOverlapThreads on, the first token (sampled where the prompt was read, so already
    // there) goes out while the first step runs, not after it: the pool's last worker is lent to
    // this thread from here, as it is after each step, until the next step is queued (below
    // kLentCoreBelow) or this one ends with none queued. The pool's workers still spin after the
    // prompt, and the executor woken beside them took this thread's core: the token went out
    // when the step was done, about 3 ms late in every other run (16-token prompt, 8 threads on
    // 8 cores). The allocator's cache is then cleared before the step runs, not beside it, where
    // the step's allocations waited for the clearing (up to 1.8 ms on 15 threads).
    const bool first = tokenCount_ == 0 && threads >= kOverlapThreads && current.isEvaluated();
    if (first) {
        tensor::setLastWorkerLent(true);
        tensor::clearCache();
    }
    y_ = LMInput::Text{step(LMInput::Text{current, std::nullopt}), std::nullopt};
    if (threads >= kOverlapThreads && threads < kLentCoreBelow) {
        // (The first step keeps the worker lent, as a step queued after it would.)
        if (first) startEvaluation(y_.tokens, true, threads);
        else tensor::asyncEvalBuildingNext(evaluationArrays(y_.tokens, true), threads);
    } else if (threads >= kOverlapThreads) startEvaluation(y_.tokens, true, threads - 1);
    else if (threads > 1) pendingStep_ = evaluationArrays(y_.tokens, true);
    else if (tokenCount_ == 0) {
        // One thread: the first step goes to the executor when the next token is asked for.
        // Queued here, it took this thread's only core as soon as it was woken, and the first
        // token went out when the step (or the scheduler's slice of it) was done: a 16-token
        // prompt of a 0.6B model on one core read its first token in 49.6 ms, with 77 of the
        // step's 113 products in them.
        pendingStep_ = evaluationArrays(y_.tokens, true);
        pendingStepQueued_ = true;
    } else startEvaluation(y_.tokens, true);
    if (tokenCount_ % 256 == 0 && !first) tensor::clearCache();
    lastLogProbabilities_ = std::move(currentLogProbabilities);
    tokenCount_ += 1;
    // The one host read per token (it waits for the token's evaluation).
    if (current.size() == 1) return TokenId(current.item<double>());
    return tensor::reshape(tensor::asType(current, tensor::int64), {-1}).toVector<std::int64_t>().front();
}

std::int64_t TokenIterator::evictedTokenCount() const {
    std::int64_t largest = 0;
    for (const auto& leaf : KVCacheTree::leaves(cacheStorage_->cache()))
        largest = std::max(largest, leaf.cache->evictedTokenCount());
    return largest;
}

std::optional<std::int64_t> TokenIterator::reasoningTokenCount() const {
    return processor_ ? processor_->generationReasoningTokenCount() : std::nullopt;
}

void TokenIterator::recordEmittedToken(TokenId token) {
    if (processor_) processor_->didEmit(token);
}

void TokenIterator::finalizeGeneration() {
    if (processor_) processor_->finalizeGeneration();
}

} // namespace pellucor
