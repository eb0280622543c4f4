#pragma once

// Speculative decoding with a draft model: the draft proposes several tokens one at a time, the
// main model checks them all in one call, and every draft equal to the main model's own token at
// its position is kept, followed by the main model's token at the first disagreement. When the
// caches cannot take part, the iterator falls back for good to one main-model call per token.

#include "PellucorCommon/Generation/TokenIterator.h"

#include <string>

namespace pellucor {

class SpeculativeTokenIterator final : public GenerationFinalizingTokenIterator {
public:
    SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                             std::shared_ptr<LanguageModel> draftModel, std::shared_ptr<KVCacheStorage> mainCacheStorage,
                             std::shared_ptr<KVCacheStorage> draftCacheStorage, std::optional<LMOutputState> mainState,
                             const GenerateParameters& parameters, std::int64_t numDraftTokens,
                             const GenerationComponents& components = {});
    SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                             std::shared_ptr<LanguageModel> draftModel, std::optional<std::vector<KVCachePtr>> mainCache,
                             std::optional<std::vector<KVCachePtr>> draftCache, std::optional<LMOutputState> mainState,
                             const GenerateParameters& parameters, std::int64_t numDraftTokens,
                             const GenerationComponents& components = {});

    std::optional<TokenId> next() override;
    std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
    std::int64_t tokenCount() const override { return telemetry_.emittedTokenCount; }
    double promptPrefillTime() const override { return promptPrefillTime_; }
    std::optional<LMOutputState> state() const override { return state_; }
    std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const override;
    std::optional<DeferredTokenLogProbabilities> lastLogProbabilities() const override { return lastLogProbabilities_; }
    std::int64_t evictedTokenCount() const override;
    std::optional<std::int64_t> reasoningTokenCount() const override;
    void recordEmittedToken(TokenId token) override;
    void discardGeneratedToken() override;
    // Aligns both caches with the tokens actually returned and finalizes the processor.
    void finalizeGeneration() override;

    const std::optional<std::string>& passthroughReason() const { return passthroughReason_; }
    const std::shared_ptr<KVCacheStorage>& mainCacheStorage() const { return mainCacheStorage_; }
    const std::shared_ptr<KVCacheStorage>& draftCacheStorage() const { return draftCacheStorage_; }

private:
    void construct(const LMInput& input, const GenerateParameters& parameters, const GenerationComponents& components);
    void prepare(const LMInput& input, const PrefillParameters& prefill);
    void speculateRound();
    void plainRound();
    TokenId dequeuePendingToken();
    tensor::Array sampleProcessed(LogitProcessor* processor, const tensor::Array& logits, bool reportSample);

    LMInput::Text y_;
    LMInput::Text draftY_;
    std::shared_ptr<LanguageModel> mainModel_;
    std::shared_ptr<LanguageModel> draftModel_;
    std::optional<LMOutputState> state_;
    std::shared_ptr<KVCacheStorage> mainCacheStorage_;
    std::shared_ptr<KVCacheStorage> draftCacheStorage_;
    std::unique_ptr<LogitProcessor> processor_;
    std::shared_ptr<LogitSampler> sampler_;
    std::optional<std::int64_t> logProbabilityTopK_;
    std::optional<DeferredTokenLogProbabilities> lastLogProbabilities_;
    std::optional<std::int64_t> maxTokens_;
    std::int64_t numDraftTokens_ = 0;
    std::vector<TokenId> pendingTokens_;
    std::vector<DeferredTokenLogProbabilities> pendingLogProbabilities_;
    std::size_t pendingIndex_ = 0;
    std::int64_t mainCommittedPendingTokenCount_ = 0;
    std::int64_t draftCommittedPendingTokenCount_ = 0;
    std::optional<std::string> passthroughReason_;
    double promptPrefillTime_ = 0;
    SpeculativeDecodingTelemetry telemetry_;
};

} // namespace pellucor
