#pragma once

// Multi-token-prediction drafters: the interface a drafter model adopts, its per-generation
// state, the continuation that carries that state to the next chat turn, the loaded drafter's
// context and container, and the state keys through which a target model publishes what a
// drafter reads (hidden states, shared keys and values).

#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Generation/LogitProcessor.h"
#include "PellucorCommon/Loading/ModelConfiguration.h"
#include "PellucorCommon/Utilities/SerialAccessContainer.h"

#include "Tensor/Array.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

// The drafter's own caches and position; the drafter fills the fields, the iterator carries them.
struct MTPDrafterState {
    std::vector<KVCachePtr> cache;
    std::int64_t nextPosition = 0;
    std::optional<tensor::Array> seedToken;
    std::optional<tensor::Array> seedHidden;
    std::int64_t proposalAppended = 0;
};

// A drafter state valid for one target cache at `targetProcessedTokenCount` positions.
struct MTPDrafterContinuation {
    MTPDrafterState state;
    // Batch x 1 x hidden: the target's hidden state at the last kept position.
    tensor::Array targetBoundaryHidden;
    std::int64_t targetProcessedTokenCount = 0;
};

class MTPDrafterCompatibilityError : public std::runtime_error {
public:
    static MTPDrafterCompatibilityError incompatibleTarget(const std::string& drafter, const std::string& expected,
                                                           const std::string& actual) {
        return MTPDrafterCompatibilityError(drafter, expected, actual);
    }
    bool operator==(const MTPDrafterCompatibilityError& o) const {
        return drafter == o.drafter && expected == o.expected && actual == o.actual;
    }
    std::string drafter, expected, actual;

private:
    MTPDrafterCompatibilityError(const std::string& d, const std::string& e, const std::string& a)
        : std::runtime_error(d + " requires " + e + "; received " + a + "."), drafter(d), expected(e), actual(a) {}
};

using MTPSharedKV = std::map<std::string, std::pair<tensor::Array, tensor::Array>>;

// The drafter interface. A drafter is a loadable model (module tree with checkpoint hooks); it
// proposes blockSize - 1 tokens after the last emitted token from the target's hidden state.
class MTPDrafterModel : public LanguageModel {
public:
    // True when `validateCompatibility` accepts the target.
    virtual bool isCompatible(const LanguageModel& target) const;
    // Caps the verification block; absent: no cap.
    virtual std::optional<std::int64_t> maximumBlockSize() const { return std::nullopt; }
    // Demands the target's "full_attention" shared keys and values before every draft.
    virtual bool requiresSharedTargetKV() const { return true; }
    // Prefills the prompt in one step and initialises the drafter from its hidden states.
    virtual bool requiresPromptPrefill() const { return false; }
    // Forbids speculation at a temperature other than 0.
    virtual bool requiresGreedySampling() const { return false; }
    // Fails with MTPDrafterCompatibilityError when the target does not fit.
    virtual void validateCompatibility(const LanguageModel& target) const = 0;
    // Which target layers' features the drafter needs, forwarded under "mtp.targetLayerIds".
    virtual std::optional<std::vector<std::int64_t>> targetLayerIds() const { return std::nullopt; }
    // Exactly blockSize - 1 drafted token ids (any shape).
    virtual tensor::Array draftBlock(LanguageModel& target, const tensor::Array& lastToken, const tensor::Array& lastHidden,
                                     const MTPSharedKV& sharedKV, const std::optional<tensor::Array>& positionDeltas,
                                     std::int64_t queryOffset, std::int64_t blockSize, LogitSampler& sampler) = 0;
    // A drafter runs no prompt step of its own and keeps its caches, if any, in its state.
    PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>& /*caches*/,
                          const PrefillParameters& /*prefill*/) override {
        return wholePromptLeft(input);
    }
    std::vector<std::shared_ptr<KVCache>> newCache(const GenerateParameters& /*parameters*/) const override { return {}; }
    using LanguageModel::prepare;
    std::string typeName() const override { return kind(); }
    const char* kind() const override { return "MTPDrafterModel"; }
};

// A drafter that keeps caches of its own across rounds.
class StatefulMTPDrafterModel : public MTPDrafterModel {
public:
    virtual MTPDrafterState makeState(const std::optional<GenerateParameters>& parameters) = 0;
    virtual void prepareDrafterState(LanguageModel& /*target*/, const tensor::Array& /*promptTokens*/,
                                     const tensor::Array& /*targetHidden*/, const tensor::Array& /*firstBonus*/,
                                     const std::optional<tensor::Array>& /*positionDeltas*/, MTPDrafterState& /*state*/,
                                     LogitSampler& /*sampler*/) {}
    virtual tensor::Array draftBlockWithState(LanguageModel& target, const tensor::Array& lastToken,
                                              const tensor::Array& lastHidden, const MTPSharedKV& sharedKV,
                                              const std::optional<tensor::Array>& positionDeltas,
                                              std::int64_t queryOffset, std::int64_t blockSize, MTPDrafterState& state,
                                              LogitSampler& sampler) = 0;
    // The default trims the drafter caches by the rejected drafts.
    virtual void commitDrafterState(LanguageModel& target, const tensor::Array& targetHidden,
                                    const tensor::Array& draftTokens, std::int64_t acceptedCount,
                                    const tensor::Array& finalToken, const std::optional<tensor::Array>& positionDeltas,
                                    MTPDrafterState& state, LogitSampler& sampler);
};

// A stateful drafter whose state can be normalised at the end of a generation and resumed in
// the next one.
class ResumableMTPDrafterModel : public StatefulMTPDrafterModel {
public:
    virtual bool finalizeDrafterState(LanguageModel& target, const tensor::Array& targetBoundaryHidden,
                                      std::int64_t targetProcessedTokenCount, std::int64_t discardedTargetTokens,
                                      const std::optional<tensor::Array>& positionDeltas, MTPDrafterState& state) = 0;
    virtual bool resumeDrafterState(LanguageModel& target, const tensor::Array& suffixTokens,
                                    const tensor::Array& suffixTargetHidden, const tensor::Array& targetBoundaryHidden,
                                    const tensor::Array& firstBonus, const std::optional<tensor::Array>& positionDeltas,
                                    MTPDrafterState& state, LogitSampler& sampler) = 0;
};

// Adopted by target models that rewind their state-space layers themselves.
class SpeculativeCacheRewindModel {
public:
    virtual ~SpeculativeCacheRewindModel() = default;
    virtual std::int64_t maximumNativeTargetCacheRewind() const = 0;
};

// For drafters whose cache runs one position behind the target's: trims D + 1 positions so the
// state sits at T - 1. False on any mismatch (after a trim the state is left trimmed).
bool finalizeShiftedMTPDrafterState(std::int64_t targetProcessedTokenCount, std::int64_t discardedTargetTokens,
                                    MTPDrafterState& state);

struct MTPDrafterContext {
    ModelConfiguration configuration;
    std::shared_ptr<MTPDrafterModel> model;
};

// Serialises every use of a loaded drafter.
class MTPDrafterContainer {
public:
    explicit MTPDrafterContainer(MTPDrafterContext context)
        : context(std::make_shared<SerialAccessContainer<MTPDrafterContext>>(std::move(context))) {}
    ModelConfiguration configuration() const {
        return context->read([](const MTPDrafterContext& c) { return c.configuration; });
    }
    // Runs body with exclusive access to the context; its failure propagates.
    template <typename Body> auto perform(Body&& body) {
        return context->update([&](MTPDrafterContext& c) { return std::forward<Body>(body)(c); });
    }
    std::shared_ptr<SerialAccessContainer<MTPDrafterContext>> context;
};

// The state keys of multi-token prediction.
namespace mtp {
inline const LMOutputKey<bool> emitFlagKey{"mtp.emitDrafterState"};
inline const LMOutputKey<std::vector<std::int64_t>> targetLayerIdsKey{"mtp.targetLayerIds"};
inline const LMOutputKey<tensor::Array> lastHiddenStatesKey{"mtp.lastHiddenStates"};
inline const LMOutputKey<MTPSharedKV> sharedKVStatesKey{"mtp.sharedKVStates"};
inline const LMOutputKey<std::map<std::string, std::int64_t>> sharedKVSourceIndicesKey{"mtp.sharedKVSourceIndices"};
inline const LMOutputKey<std::map<std::string, std::int64_t>> sharedKVOffsetsKey{"mtp.sharedKVOffsets"};
inline const LMOutputKey<tensor::Array> positionDeltasKey{"mtp.positionDeltas"};
inline const LMOutputKey<std::int64_t> cacheCheckpointIndexKey{"mtp.cacheCheckpointIndex"};
} // namespace mtp

} // namespace pellucor
