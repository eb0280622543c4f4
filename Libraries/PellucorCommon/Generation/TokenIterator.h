#pragma once

// The token sources of a generation. `TokenIterator` runs a language model one token at a time:
// it prefills the prompt, then each `next()` returns the token computed by the previous step and
// has already queued the computation of the following one.

#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/LMInput.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Generation/LogitProcessor.h"
#include "PellucorCommon/Generation/SpeculativeDecoding.h"
#include "PellucorCommon/Generation/TokenLogProbabilities.h"
#include "PellucorCommon/KVCache/KVCachePlan.h"
#include "PellucorCommon/Tokenizer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pellucor {

class TokenIteratorProtocol {
public:
    virtual ~TokenIteratorProtocol() = default;
    virtual std::optional<TokenId> next() = 0;
    virtual std::optional<std::int64_t> maxTokens() const = 0;
    virtual std::int64_t tokenCount() const = 0;
    // Seconds spent in the prompt prefill.
    virtual double promptPrefillTime() const = 0;
    virtual std::optional<LMOutputState> state() const { return std::nullopt; }
    virtual std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const { return std::nullopt; }
    // Those of the token last returned.
    virtual std::optional<DeferredTokenLogProbabilities> lastLogProbabilities() const { return std::nullopt; }
    virtual std::int64_t evictedTokenCount() const { return 0; }
    virtual std::optional<std::int64_t> reasoningTokenCount() const { return std::nullopt; }
    virtual void recordEmittedToken(TokenId) {}
    virtual void discardGeneratedToken() {}
};

// An iterator the generation loop tells, once, that the generation has ended.
class GenerationFinalizingTokenIterator : public virtual TokenIteratorProtocol {
public:
    virtual void finalizeGeneration() = 0;
};

class TokenIterator final : public GenerationFinalizingTokenIterator {
public:
    // Over an existing storage, whose own plan is checked first.
    TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::shared_ptr<KVCacheStorage> cacheStorage,
                  std::optional<LMOutputState> state, const GenerateParameters& parameters,
                  const GenerationComponents& components = {});
    // Over the given layer caches (or the model's new caches) with the parameters' cache plan.
    TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                  std::optional<std::vector<KVCachePtr>> cache, std::optional<LMOutputState> state,
                  const GenerateParameters& parameters, const GenerationComponents& components = {});
    // The prompt ids alone (no mask, no media, no state), otherwise as the form above.
    TokenIterator(const tensor::Array& prompt, std::shared_ptr<LanguageModel> model,
                  std::optional<std::vector<KVCachePtr>> cache, const GenerateParameters& parameters,
                  const GenerationComponents& components = {});
    // With an explicit processor and sampler, no cache plan and no log probabilities.
    TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                  std::optional<std::vector<KVCachePtr>> cache, std::optional<LMOutputState> state,
                  std::unique_ptr<LogitProcessor> processor, std::shared_ptr<LogitSampler> sampler,
                  const PrefillParameters& prefill, std::optional<std::int64_t> maxTokens);
    // The same with only a prefill step size (balanced chunking, no callbacks).
    TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                  std::optional<std::vector<KVCachePtr>> cache, std::optional<LMOutputState> state,
                  std::unique_ptr<LogitProcessor> processor, std::shared_ptr<LogitSampler> sampler,
                  std::optional<std::int64_t> prefillStepSize, std::optional<std::int64_t> maxTokens);

    // A copy shares the model, the storage and the arrays; it has its own counters and its own
    // copy of the processor.
    TokenIterator(const TokenIterator& other);
    TokenIterator& operator=(const TokenIterator& other);
    TokenIterator(TokenIterator&&) = default;
    TokenIterator& operator=(TokenIterator&&) = default;

    std::optional<TokenId> next() override;
    std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
    std::int64_t tokenCount() const override { return tokenCount_; }
    double promptPrefillTime() const override { return promptPrefillTime_; }
    std::optional<LMOutputState> state() const override { return state_; }
    std::optional<DeferredTokenLogProbabilities> lastLogProbabilities() const override { return lastLogProbabilities_; }
    std::int64_t evictedTokenCount() const override;
    std::optional<std::int64_t> reasoningTokenCount() const override;
    void recordEmittedToken(TokenId token) override;
    void finalizeGeneration() override;

    const std::shared_ptr<KVCacheStorage>& cacheStorage() const { return cacheStorage_; }
    const std::shared_ptr<LanguageModel>& model() const { return model_; }

private:
    void initialise(const LMInput& input, const PrefillParameters& prefill);
    void prepare(const LMInput& input, const PrefillParameters& prefill);
    tensor::Array step(const LMInput::Text& previous);
    tensor::Array convertToToken(const tensor::Array& logits);
    std::vector<tensor::Array> evaluationArrays(const tensor::Array& token, bool withCaches) const;
    void startEvaluation(const tensor::Array& token, bool withCaches, int threads = 0);

    std::shared_ptr<LanguageModel> model_;
    std::optional<LMOutputState> state_;
    LMInput::Text y_;
    std::shared_ptr<KVCacheStorage> cacheStorage_;
    std::unique_ptr<LogitProcessor> processor_;
    std::shared_ptr<LogitSampler> sampler_;
    std::optional<std::int64_t> logProbabilityTopK_;
    std::optional<DeferredTokenLogProbabilities> deferredLogProbabilities_;
    std::optional<DeferredTokenLogProbabilities> lastLogProbabilities_;
    /// The arrays of the step built by the last next(), evaluated by the following one (queued
    /// on the executor by it, on one thread, when `pendingStepQueued_`).
    std::vector<tensor::Array> pendingStep_;
    bool pendingStepQueued_ = false;
    std::int64_t tokenCount_ = 0;
    std::optional<std::int64_t> maxTokens_;
    int decodeThreads_ = 0; // 0: the pool's count
    double promptPrefillTime_ = 0;
};

} // namespace pellucor
