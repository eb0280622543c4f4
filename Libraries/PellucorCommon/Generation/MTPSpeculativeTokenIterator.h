#pragma once

// Multi-token-prediction speculative decoding. After the prompt, each round lets the drafter
// propose K tokens from the target's last hidden state, runs the target once over the last
// emitted token and the K drafts, keeps the longest agreeing prefix plus the target's own next
// token, and leaves the target cache holding exactly the accepted positions. Whenever
// speculation is impossible the iterator switches for good to plain target steps
// ("passthrough"). At the end it rewinds what the consumer did not take and offers a drafter
// continuation for the next chat turn.

#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/Generation/MTPStatsCollecting.h"
#include "PellucorCommon/Generation/TokenIterator.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

class MTPInitializationError : public std::runtime_error {
public:
    enum class Kind { unsupportedSpeculativeCache };
    static MTPInitializationError unsupportedSpeculativeCache() { return MTPInitializationError(); }
    Kind kind = Kind::unsupportedSpeculativeCache;

private:
    MTPInitializationError() : std::runtime_error("MTP speculative decoding requires a stageable main KV cache.") {}
};

class MTPDrafterContinuationProviding {
public:
    virtual ~MTPDrafterContinuationProviding() = default;
    virtual std::optional<MTPDrafterContinuation> mtpDrafterContinuation() const = 0;
};

// The outcome of the greedy acceptance test of one round.
struct MTPGreedyVerification {
    std::vector<TokenId> tokens;
    std::int64_t accepted = 0;
    tensor::Array finalToken;
};

// Arg-max of K + 1 logit rows against K drafts, read with one device read.
MTPGreedyVerification batchedGreedyMTPVerification(const tensor::Array& logits, const tensor::Array& draftTokens);

// Trims the shared keys and values of a target state after `discarding` positions were dropped,
// to at most lengths(source cache index) positions each. False when the state cannot say which
// cache an entry came from.
bool reconcileSharedKVState(std::optional<LMOutputState>& state, std::int64_t discarding,
                            const std::function<std::int64_t(std::int64_t)>& lengths);

// The state without the per-round mtp keys ("mtp.targetLayerIds" stays); empty becomes absent.
std::optional<LMOutputState> persistentTargetState(const std::optional<LMOutputState>& state);

class MTPSpeculativeTokenIterator final : public GenerationFinalizingTokenIterator,
                                          public MTPStatsCollecting,
                                          public MTPDrafterContinuationProviding {
public:
    MTPSpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                                std::shared_ptr<MTPDrafterModel> drafter, std::shared_ptr<KVCacheStorage> mainCacheStorage,
                                std::optional<LMOutputState> mainState,
                                std::optional<MTPDrafterContinuation> mtpContinuation,
                                const GenerateParameters& parameters, std::int64_t blockSize,
                                const GenerationComponents& components = {});
    // Over the given caches (or the model's new ones) with the parameters' cache plan.
    MTPSpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                                std::shared_ptr<MTPDrafterModel> drafter,
                                std::optional<std::vector<KVCachePtr>> mainCache, const GenerateParameters& parameters,
                                std::int64_t blockSize, const GenerationComponents& components = {});

    std::optional<TokenId> next() override;
    std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
    std::int64_t tokenCount() const override { return telemetry_.emittedTokenCount; }
    double promptPrefillTime() const override { return promptPrefillTime_; }
    void setPromptPrefillTime(double seconds) { promptPrefillTime_ = seconds; }
    std::optional<LMOutputState> state() const override { return persistentTargetState(mainState_); }
    std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const override;
    std::optional<DeferredTokenLogProbabilities> lastLogProbabilities() const override { return lastLogProbabilities_; }
    std::int64_t evictedTokenCount() const override;
    std::optional<std::int64_t> reasoningTokenCount() const override;
    void recordEmittedToken(TokenId token) override;
    void discardGeneratedToken() override;
    void finalizeGeneration() override;

    std::optional<MTPDrafterContinuation> mtpDrafterContinuation() const override { return finalizedContinuation_; }
    std::int64_t proposedDraftTokens() const override { return proposedCount_; }
    std::int64_t acceptedDraftTokens() const override { return acceptedCount_; }
    std::optional<std::string> passthroughReason() const override { return passthroughReason_; }

    std::int64_t blockSize() const { return blockSize_; }
    bool isPassthrough() const { return passthrough_; }
    LogitProcessor* processor() const { return processor_.get(); }
    void setProcessor(std::unique_ptr<LogitProcessor> processor) { processor_ = std::move(processor); }
    const std::shared_ptr<KVCacheStorage>& mainCacheStorage() const { return mainCacheStorage_; }
    const std::optional<MTPDrafterState>& drafterState() const { return drafterState_; }
    const std::optional<tensor::Array>& targetBoundaryHidden() const { return targetBoundaryHidden_; }

private:
    void construct(const LMInput& input, const GenerateParameters& parameters, const GenerationComponents& components);
    void prepare(const LMInput& input, const PrefillParameters& prefill);
    void speculateRound();
    struct PassthroughToken {
        TokenId token;
        std::optional<DeferredTokenLogProbabilities> logProbabilities;
    };
    std::optional<PassthroughToken> passthroughStep(bool maintainingDrafterState);
    void switchToPassthrough(const std::string& reason);
    TokenId dequeuePendingToken();
    void finalizeDrafterContinuation(std::int64_t discardedTargetTokens);

    // Logits of the last position, through the processor, sampled; didSample reported.
    std::pair<tensor::Array, tensor::Array> sampleLast(const tensor::Array& logits);
    void queueToken(const tensor::Array& token, const tensor::Array& processedLogits);
    bool nativeRewindPossible(std::int64_t positions) const;
    LMOutputState emittingState(const std::optional<LMOutputState>& base) const;
    std::int64_t storageLength(std::int64_t index) const;

    LMInput::Text y_;
    std::shared_ptr<LanguageModel> mainModel_;
    std::shared_ptr<MTPDrafterModel> drafter_;
    std::optional<LMOutputState> mainState_;
    std::shared_ptr<KVCacheStorage> mainCacheStorage_;
    std::optional<MTPDrafterState> drafterState_;
    std::optional<MTPDrafterContinuation> continuationToResume_;
    std::optional<MTPDrafterContinuation> finalizedContinuation_;
    std::optional<tensor::Array> targetBoundaryHidden_;
    std::optional<tensor::Array> lastVerifyHidden_;
    std::int64_t lastVerifyStart_ = 0;
    std::int64_t lastVerifyAccepted_ = 0;
    std::unique_ptr<LogitProcessor> processor_;
    std::shared_ptr<LogitSampler> sampler_;
    std::optional<std::int64_t> logProbabilityTopK_;
    std::optional<DeferredTokenLogProbabilities> lastLogProbabilities_;
    std::shared_ptr<LogitSampler> draftSampler_;
    std::optional<std::int64_t> maxTokens_;
    std::int64_t blockSize_ = 0;
    std::vector<TokenId> pendingTokens_;
    std::vector<DeferredTokenLogProbabilities> pendingLogProbabilities_;
    std::size_t pendingIndex_ = 0;
    std::int64_t committedPendingTokenCount_ = 0;
    bool passthrough_ = false;
    bool passthroughLoggedOnce_ = false;
    std::optional<std::int64_t> lastRoundAccepted_;
    double promptPrefillTime_ = 0;
    SpeculativeDecodingTelemetry telemetry_;
    std::int64_t acceptedCount_ = 0;
    std::int64_t proposedCount_ = 0;
    std::optional<std::string> passthroughReason_;
};

} // namespace pellucor
