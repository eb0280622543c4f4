/*
 * Generates tokens speculatively: the drafter proposes k tokens, one target pass checks them, and
 * the agreeing prefix plus one token of the target's own is queued. Construction runs the prompt
 * and queues the first token or two; `next()` drains the queue and starts a round when it is
 * empty. Between passes `y_` holds the newest token, which the target cache does not contain yet,
 * and `mainState_` holds what the last target pass published for the drafter. When speculation
 * becomes impossible, the iterator goes on with one target token per step. `finalizeGeneration`
 * belongs after the last `next()`, since it removes cached tokens the caller never took.
 */
#include "PellucorCommon/Generation/MTPSpeculativeTokenIterator.h"

#include "PellucorCommon/Generation/Samplers.h"
#include "PellucorCommon/Generation/SuppressTokensProcessor.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/KVCache/KVCacheTree.h"
#include "PellucorCommon/KVCache/PromptCacheOperations.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Utilities/CancellationError.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>

namespace pellucor {

using tensor::Array;

namespace {

constexpr const char* reasonGreedyOnly = "the selected block drafter requires temperature == 0; generating without speculation";
constexpr const char* reasonSharedKVSource =
    "main model did not report which cache entries its shared K/V came from; continuing without speculation";
constexpr const char* reasonRefusedContinuation = "MTP drafter refused the warm continuation; continuing without speculation";
constexpr const char* reasonMisalignedContinuation =
    "MTP continuation is missing target suffix state or is not aligned; continuing without speculation";
constexpr const char* reasonNoWarmContinuation =
    "stateful MTP drafter has no warm continuation; continuing without speculation";
constexpr const char* reasonWarmSuffix =
    "stateful MTP drafter cannot initialize from a warm target suffix; continuing without speculation";
constexpr const char* reasonCannotFollow = "MTP drafter could not follow the final target-only token; continuation discarded";
constexpr const char* reasonNoDrafterState = "main model did not emit drafter state";
constexpr const char* reasonNoSharedKV = "main model did not emit shared target K/V";
constexpr const char* reasonCannotStage = "main KV cache cannot stage a speculative round; continuing without speculation";
// This reason and the next are only recorded by `finalizeDrafterContinuation`. They do not switch
// the iterator to passthrough, because generation is already over by then.
constexpr const char* reasonBoundary = "MTP continuation boundary could not be normalized; continuation discarded";
constexpr const char* reasonNormalize = "MTP drafter state could not be normalized; continuation discarded";

// [B, T, V] → [B, V] of the last position; anything else unchanged.
Array lastPosition(const Array& logits) {
    if (logits.ndim() != 3) return logits;
    const auto length = logits.shape()[1];
    return tensor::squeeze(tensor::slice(logits, 1, length - 1, length), 1);
}

// One position of [B, P, H] with the position axis kept.
Array positionOf(const Array& hidden, std::int64_t position) { return tensor::slice(hidden, 1, position, position + 1); }

// Arrays without a position axis count as zero positions, so the callers' "at least one" tests
// reject them before anything is sliced.
std::int64_t positionCount(const Array& hidden) { return hidden.ndim() >= 2 ? hidden.shape()[1] : 0; }

std::vector<std::int64_t> readIds(const Array& a) {
    return tensor::reshape(tensor::asType(a, tensor::int64), {-1}).toVector<std::int64_t>();
}

// Brings `y_` and the drafts to one rank and one element type, which their concatenation in
// `speculateRound` needs.
Array flatTokens(const Array& a) { return tensor::asType(tensor::reshape(a, {-1}), tensor::int32); }

LMInput::Text batched(const LMInput::Text& text) {
    return LMInput::Text{tensor::expandDims(text.tokens, 0),
                         text.mask ? std::optional<Array>(tensor::expandDims(*text.mask, 0)) : std::nullopt};
}

// Counters end in a fatal error and do not wrap, since a negative emitted count would defeat the
// `maxTokens_` test.
std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) fatalError("MTPSpeculativeTokenIterator: counter overflow");
    return out;
}

bool isMamba(const KVCachePtr& cache) { return dynamic_cast<const MambaCache*>(cache.get()) != nullptr; }

} // namespace

// ---- Free helpers ------------------------------------------------------------------------------

MTPGreedyVerification batchedGreedyMTPVerification(const Array& logits, const Array& draftTokens) {
    Array predictions = tensor::argMax(logits, -1);
    const std::int64_t k = draftTokens.size();
    // Drafts and predictions are joined so that one read to the host brings both. With drafts [5,
    // 7, 9] and predictions [5, 7, 2, 4], `values` is [5, 7, 9, 5, 7, 2, 4] and k is 3, so
    // prediction i sits at index k + i.
    Array joined = tensor::concatenate({tensor::asType(tensor::reshape(draftTokens, {-1}), predictions.dtype()),
                                        tensor::reshape(predictions, {-1})},
                                       0);
    const auto values = readIds(joined);
    const std::int64_t predicted = std::int64_t(values.size()) - k;
    std::int64_t accepted = 0;
    // Stops at the first mismatch, because later predictions were made after a rejected draft. In
    // the example above `accepted` becomes 2 and the tokens are [5, 7, 2]. The second condition
    // keeps one prediction beyond the accepted drafts, which becomes the final token; `logits`
    // must therefore have at least one row.
    while (accepted < k && accepted + 1 < predicted && values[std::size_t(accepted)] == values[std::size_t(k + accepted)])
        ++accepted;
    MTPGreedyVerification out;
    for (std::int64_t i = 0; i <= accepted; ++i) out.tokens.push_back(values[std::size_t(k + i)]);
    out.accepted = accepted;
    out.finalToken = tensor::reshape(tensor::slice(tensor::reshape(predictions, {-1}), 0, accepted, accepted + 1), {1});
    return out;
}

// Cuts the shared K/V to what the source caches still hold: first `discarding` positions come off
// the end, then only the newest `limit` positions stay. With 10 positions, 2 discarded and a
// source cache of 6, `length` is 8, `start` is 2 and positions 2 to 7 remain. Having nothing
// shared counts as success. False means some entry's source cache is unknown, and the state is
// then untouched.
bool reconcileSharedKVState(std::optional<LMOutputState>& state, std::int64_t discarding,
                            const std::function<std::int64_t(std::int64_t)>& lengths) {
    if (!state) return true;
    auto shared = state->get(mtp::sharedKVStatesKey);
    if (!shared) return true;
    auto sources = state->get(mtp::sharedKVSourceIndicesKey);
    if (!sources) return false;
    // Every name is checked before any trimming, so `sources->at(name)` below cannot throw and the
    // state is never half updated.
    for (const auto& entry : *shared)
        if (!sources->count(entry.first)) return false;
    MTPSharedKV trimmed;
    for (const auto& [name, kv] : *shared) {
        const auto& [keys, values] = kv;
        // The sequence axis is the second from last. Its length is read from the keys alone and
        // applied to the values too, so both must cover the same positions.
        const int axis = keys.ndim() - 2;
        std::int64_t length = keys.ndim() >= 2 ? keys.shape()[std::size_t(axis)] : 0;
        if (discarding > 0) length = std::max<std::int64_t>(0, length - discarding);
        const std::int64_t limit = lengths(sources->at(name));
        const std::int64_t start = std::max<std::int64_t>(0, length - limit);
        if (keys.ndim() < 2 || values.ndim() < 2) {
            trimmed.emplace(name, kv);
            continue;
        }
        trimmed.emplace(name, std::make_pair(tensor::slice(keys, axis, start, length),
                                             tensor::slice(values, values.ndim() - 2, start, length)));
    }
    state->set(mtp::sharedKVStatesKey, std::move(trimmed));
    if (discarding > 0) {
        if (auto offsets = state->get(mtp::sharedKVOffsetsKey)) {
            // `speculateRound` uses an offset in place of the processed token count. It therefore
            // drops with discarded tokens but not with positions that a window cut from the front,
            // which were still processed.
            for (auto& [name, offset] : *offsets) offset = std::max<std::int64_t>(0, offset - discarding);
            state->set(mtp::sharedKVOffsetsKey, std::move(*offsets));
        }
    }
    return true;
}

// Keeps only what may outlive a single target pass. Hidden states, shared K/V and checkpoint
// indices describe the pass that made them and would mislead the next prompt. A state left empty
// becomes no state at all.
std::optional<LMOutputState> persistentTargetState(const std::optional<LMOutputState>& state) {
    if (!state) return std::nullopt;
    LMOutputState out = *state;
    for (const auto* id : {"mtp.emitDrafterState", "mtp.cacheCheckpointIndex", "mtp.lastHiddenStates",
                           "mtp.sharedKVStates", "mtp.sharedKVSourceIndices", "mtp.sharedKVOffsets",
                           "mtp.positionDeltas"})
        out.remove(id);
    if (out.isEmpty()) return std::nullopt;
    return out;
}

// ---- Construction -------------------------------------------------------------------------------

MTPSpeculativeTokenIterator::MTPSpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                                                         std::shared_ptr<MTPDrafterModel> drafter,
                                                         std::shared_ptr<KVCacheStorage> mainCacheStorage,
                                                         std::optional<LMOutputState> mainState,
                                                         std::optional<MTPDrafterContinuation> mtpContinuation,
                                                         const GenerateParameters& parameters, std::int64_t blockSize,
                                                         const GenerationComponents& components)
    : mainModel_(std::move(mainModel)), drafter_(std::move(drafter)), mainState_(std::move(mainState)),
      mainCacheStorage_(std::move(mainCacheStorage)), continuationToResume_(std::move(mtpContinuation)),
      blockSize_(blockSize) {
    construct(input, parameters, components);
}

MTPSpeculativeTokenIterator::MTPSpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                                                         std::shared_ptr<MTPDrafterModel> drafter,
                                                         std::optional<std::vector<KVCachePtr>> mainCache,
                                                         const GenerateParameters& parameters, std::int64_t blockSize,
                                                         const GenerationComponents& components)
    : mainModel_(std::move(mainModel)), drafter_(std::move(drafter)), blockSize_(blockSize) {
    // Checked here so that an incompatible drafter fails before any cache is created. `construct`
    // repeats the check because the other constructor relies on it.
    drafter_->validateCompatibility(*mainModel_);
    KVCachePlan plan = parameters.kvCachePlan();
    auto caches = mainCache ? std::move(*mainCache) : mainModel_->newCache(parameters);
    mainCacheStorage_ = std::make_shared<KVCacheStorage>(std::move(caches), plan);
    construct(input, parameters, components);
}

// The order matters: `prepare` samples the first token and may hand state to the drafter, so the
// samplers, the processor and `drafterState_` must be set before it runs.
void MTPSpeculativeTokenIterator::construct(const LMInput& input, const GenerateParameters& parameters,
                                            const GenerationComponents& components) {
    drafter_->validateCompatibility(*mainModel_);
    if (mainModel_->capabilities().contains(LMModelCapabilities::blockDiffusion))
        throw GenerateError::unsupportedSpeculativeDecoding(mainModel_->typeName());
    if (blockSize_ < 2) throw KVCacheError("MTPSpeculativeTokenIterator requires blockSize >= 2 (1 bonus + K-1 drafted)");
    mainCacheStorage_->plan().validated(*mainCacheStorage_);
    y_ = input.text;

    // A continuation's state wins over a fresh one. With a drafter that keeps no state and no
    // continuation, `drafterState_` stays empty and rounds use the plain `draftBlock`.
    if (continuationToResume_) drafterState_ = continuationToResume_->state;
    else if (auto* stateful = dynamic_cast<StatefulMTPDrafterModel*>(drafter_.get()))
        drafterState_ = stateful->makeState(parameters);

    sampler_ = parameters.sampler();
    if (parameters.logProbabilities) logProbabilityTopK_ = std::max<std::int64_t>(0, *parameters.logProbabilities);
    components.validate(parameters);
    processor_ = components.logitProcessor(parameters, mainModel_);
    // Drafts do not pass through `processor_`, so suppressed ids have to be kept out of them by
    // the drafter's own sampler.
    if (auto suppressor = SuppressTokensProcessor::make(suppressedTokenIds(mainModel_)))
        draftSampler_ = std::make_shared<SuppressTokensSampler>(sampler_, std::move(*suppressor));
    else
        draftSampler_ = sampler_;
    maxTokens_ = parameters.maxTokens;

    // Effective block size: the drafter's cap, then the smallest rotating window.
    std::int64_t effective = blockSize_;
    if (auto cap = drafter_->maximumBlockSize(); cap && *cap < effective) effective = *cap;
    std::optional<std::int64_t> smallestWindow;
    for (const auto& leaf : KVCacheTree::leaves(mainCacheStorage_->cache()))
        if (const auto* rotating = dynamic_cast<const RotatingKVCache*>(leaf.cache.get()))
            smallestWindow = smallestWindow ? std::min(*smallestWindow, rotating->maxCacheSize()) : rotating->maxCacheSize();
    if (smallestWindow) {
        const std::int64_t m = *smallestWindow;
        // A block is `y_` plus the drafts, so a window of m allows at most m drafts. With a
        // requested size of 8, a drafter cap of 6 and a window of 4, `effective` is 6 and the
        // block becomes 5. A drafter cap of 1 gives a block of 1; each round then drafts nothing
        // and takes the single-step path.
        blockSize_ = m + 1 > 1 ? std::min(m + 1, effective) : std::min<std::int64_t>(effective, 2);
    } else {
        blockSize_ = effective;
    }

    // Opens a staged round and commits zero tokens, just to learn whether the caches support it.
    // Doing this before the prompt runs makes an unsupported cache fail early, with an exception.
    // The same refusal later, inside a round, only ends speculation.
    if (!nativeRewindPossible(blockSize_ - 1)) {
        auto probe = mainCacheStorage_->beginRound(blockSize_);
        if (!probe) throw MTPInitializationError::unsupportedSpeculativeCache();
        mainCacheStorage_->commit(probe, 0);
    }

    const auto start = std::chrono::steady_clock::now();
    PrefillParameters prefill = parameters.prefill;
    // These drafters need the target's hidden state for every prompt position. Chunking would
    // leave only the last chunk's, and `prepare` would then find fewer positions than prompt
    // tokens.
    if (drafter_->requiresPromptPrefill() || continuationToResume_) {
        prefill.stepSize = std::numeric_limits<std::int64_t>::max();
        prefill.chunking = PrefillParameters::Chunking::unchunked;
    }
    prepare(input, prefill);
    promptPrefillTime_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Comes after `prepare`, which stores a fresh `mainState_`; switching earlier would let the
    // prompt pass put back the drafter entries that the switch removes. Tokens already queued are
    // still delivered.
    if (drafter_->requiresGreedySampling() && parameters.temperature != 0) switchToPassthrough(reasonGreedyOnly);
}

// Tells whether a round may run on the live caches and undo rejected drafts there. The model must
// be able to rewind `positions` tokens, at least one top-level cache must be a Mamba cache, and
// every other one must be trimmable. The extra position stands for `y_`, fed along with the
// drafts: 3 drafts need a cache trimmable by 4. Without a Mamba cache the answer is false and
// rounds are staged.
bool MTPSpeculativeTokenIterator::nativeRewindPossible(std::int64_t positions) const {
    const auto* rewinding = dynamic_cast<const SpeculativeCacheRewindModel*>(mainModel_.get());
    const std::int64_t r = rewinding ? rewinding->maximumNativeTargetCacheRewind() : 0;
    if (r < positions) return false;
    const auto& caches = mainCacheStorage_->cache();
    if (std::none_of(caches.begin(), caches.end(), isMamba)) return false;
    return std::all_of(caches.begin(), caches.end(),
                       [&](const KVCachePtr& c) { return isMamba(c) || c->isTrimmable(positions + 1); });
}

// The flag and the layer ids are set again on every use, because the base may come from a target
// output or have had its drafter entries stripped.
LMOutputState MTPSpeculativeTokenIterator::emittingState(const std::optional<LMOutputState>& base) const {
    LMOutputState state = base ? *base : LMOutputState();
    state.set(mtp::emitFlagKey, true);
    state.set(mtp::targetLayerIdsKey, drafter_->targetLayerIds());
    return state;
}

std::int64_t MTPSpeculativeTokenIterator::storageLength(std::int64_t index) const {
    return mainCacheStorage_->emittedLength(index);
}

// The processor sees the logits before sampling and the token after it. Each call advances the
// processor, so it must run exactly once per generated token. The processed logits are returned
// for the log-probability record.
std::pair<Array, Array> MTPSpeculativeTokenIterator::sampleLast(const Array& logits) {
    Array row = lastPosition(logits);
    Array processed = processor_ ? processor_->process(row) : row;
    Array token = sampler_->sample(processed);
    if (processor_) processor_->didSample(token);
    return {token, processed};
}

// Tokens and records are pushed together because `dequeuePendingToken` reads both queues with one
// index.
void MTPSpeculativeTokenIterator::queueToken(const Array& token, const Array& processedLogits) {
    tensor::eval(token);
    pendingTokens_.push_back(readIds(token).front());
    for (auto& record : DeferredTokenLogProbabilities::recording({token}, {processedLogits}, logProbabilityTopK_))
        pendingLogProbabilities_.push_back(std::move(record));
}

// ---- Prefill ------------------------------------------------------------------------------------

void MTPSpeculativeTokenIterator::prepare(const LMInput& input, const PrefillParameters& prefill) {
    if (processor_) processor_->prompt(input.text.tokens);
    if (prefill.prefix) prefill.prefix(mainCacheStorage_->processedTokenCount());
    const std::int64_t promptLength = input.text.cacheSequenceLength();
    // Read before anything is committed, since later commits raise the count. It tells a cold
    // cache (0) from a warm one and is compared with the count stored in the continuation.
    const std::int64_t warmCount = mainCacheStorage_->processedTokenCount();
    const bool resuming = continuationToResume_.has_value();
    auto* stateful = dynamic_cast<StatefulMTPDrafterModel*>(drafter_.get());

    const LMOutputState emitting = emittingState(persistentTargetState(mainState_));
    // The prompt pass publishes drafter data only when the drafter must see the whole prompt.
    // Otherwise the pass that follows the prompt step supplies it.
    const std::optional<LMOutputState> prefillState =
        drafter_->requiresPromptPrefill() || resuming ? std::optional<LMOutputState>(emitting)
                                                      : persistentTargetState(mainState_);
    auto caches = mainCacheStorage_->cache();
    PrepareResult result = mainModel_->prepare(input, caches, prefillState, prefill);
    auto storageLengths = [this](std::int64_t index) { return storageLength(index); };

    // The model either consumed the whole prompt and returned logits, or left a tail of tokens for
    // one more pass here. Both ways end with the prompt in the cache and one sampled token in `y_`
    // that is not, unless the extra step below advances by one more.
    if (result.logits) {
        mainCacheStorage_->commitProcessedTokens(promptLength);
        auto [t1, processed1] = sampleLast(result.logits->logits);
        y_ = LMInput::Text{t1, std::nullopt};
        mainState_ = result.logits->state;
        bool reconciled = reconcileSharedKVState(mainState_, 0, storageLengths);
        if (!reconciled) {
            switchToPassthrough(reasonSharedKVSource);
            mainState_.reset();
        }
        const bool hasHidden = mainState_ && mainState_->get(mtp::lastHiddenStatesKey).has_value();
        const bool hasShared = mainState_ && mainState_->get(mtp::sharedKVStatesKey).has_value();
        // A failed reconciliation also takes this branch: speculation is already off, so an extra
        // pass for drafter data would be wasted.
        if (!reconciled || (hasHidden && (!drafter_->requiresSharedTargetKV() || hasShared))) {
            queueToken(t1, processed1);
        } else {
            // The prompt step published nothing for the drafter: one more target step on t1.
            LMOutputState state = mainState_ ? *mainState_ : emitting;
            state.set(mtp::emitFlagKey, true);
            auto stepCaches = mainCacheStorage_->cache();
            // Feeding t1 puts it into the cache and yields t2, so both are queued and t2 becomes
            // the new `y_`.
            LMOutput output = mainModel_->forward(batched(y_), stepCaches, state);
            mainCacheStorage_->commitProcessedTokens(y_.cacheSequenceLength());
            mainState_ = output.state;
            if (!reconcileSharedKVState(mainState_, 0, storageLengths)) {
                switchToPassthrough(reasonSharedKVSource);
                mainState_.reset();
            }
            auto [t2, processed2] = sampleLast(output.logits);
            y_ = LMInput::Text{t2, std::nullopt};
            queueToken(t1, processed1);
            queueToken(t2, processed2);
            // Of the two queued tokens only t1 is in the cache. If the caller stops before taking
            // it, `finalizeGeneration` uses this count to remove it again.
            committedPendingTokenCount_ = 1;
        }
    } else {
        LMInput::Text remaining = result.tokens ? *result.tokens : input.text;
        const std::int64_t left = remaining.cacheSequenceLength();
        if (left > promptLength) fatalError("The model's prompt step returned more tokens than it was given.");
        // The model has already run this part itself. With 10 prompt tokens and 3 left, 7 are
        // committed here and 3 after the pass below. A tail longer than the prompt would make the
        // count negative, hence the fatal check.
        mainCacheStorage_->commitProcessedTokens(promptLength - left);
        y_ = remaining;
        auto stepCaches = mainCacheStorage_->cache();
        LMOutput output = mainModel_->forward(batched(y_), stepCaches, emitting);
        mainCacheStorage_->commitProcessedTokens(left);
        auto [t1, processed1] = sampleLast(output.logits);
        y_ = LMInput::Text{t1, std::nullopt};
        mainState_ = output.state;
        if (!reconcileSharedKVState(mainState_, 0, storageLengths)) {
            switchToPassthrough(reasonSharedKVSource);
            mainState_.reset();
        }
        queueToken(t1, processed1);
        if (prefill.progress) {
            const std::int64_t n = input.text.tokens.size();
            prefill.progress(n, n);
        }
    }

    const std::optional<Array> hidden = mainState_ ? mainState_->get(mtp::lastHiddenStatesKey) : std::nullopt;
    // This is the hidden state of the newest token in the target cache, the one whose output gave
    // `y_`. A later continuation starts from it.
    if (hidden && positionCount(*hidden) >= 1) targetBoundaryHidden_ = positionOf(*hidden, positionCount(*hidden) - 1);
    const std::optional<Array> deltas = mainState_ ? mainState_->get(mtp::positionDeltasKey) : std::nullopt;
    const Array promptTokens = input.text.tokens;

    if (resuming) {
        auto* resumable = dynamic_cast<ResumableMTPDrafterModel*>(drafter_.get());
        // The continuation fits only if the cache held exactly as many tokens before this prompt
        // as when it was made. Otherwise the drafter and the target would disagree about which
        // tokens came before. Each new prompt position also needs its hidden state.
        const bool usable = continuationToResume_->targetProcessedTokenCount == warmCount && resumable && drafterState_ &&
                            hidden && positionCount(*hidden) >= promptLength;
        if (!usable) {
            switchToPassthrough(reasonMisalignedContinuation);
            continuationToResume_.reset();
            return;
        }
        const bool accepted = resumable->resumeDrafterState(
            *mainModel_, promptTokens, tensor::slice(*hidden, 1, 0, promptLength),
            continuationToResume_->targetBoundaryHidden, y_.tokens, deltas, *drafterState_, *sampler_);
        // Cleared whether or not the drafter accepted, so a continuation is used at most once.
        continuationToResume_.reset();
        if (!accepted) {
            switchToPassthrough(reasonRefusedContinuation);
            return;
        }
    } else if (!drafter_->requiresPromptPrefill()) {
        // This drafter did not need the prompt pass, but its state is new while the cache already
        // holds earlier tokens it never followed. A drafter without state is unaffected and goes
        // on.
        if (warmCount >= 1 && stateful) switchToPassthrough(reasonNoWarmContinuation);
    } else if (warmCount == 0 && stateful && drafterState_ && hidden && positionCount(*hidden) >= promptLength) {
        // Starting from scratch needs a cold cache. The hidden states cover this prompt alone, so
        // with tokens cached earlier the drafter's history would have a gap.
        stateful->prepareDrafterState(*mainModel_, promptTokens, *hidden, y_.tokens, deltas, *drafterState_, *sampler_);
    } else {
        switchToPassthrough(reasonWarmSuffix);
        return;
    }
    mainCacheStorage_->plan().applyAndValidate(*mainCacheStorage_);
}

// ---- Token queue ----------------------------------------------------------------------------------

std::optional<TokenId> MTPSpeculativeTokenIterator::next() {
    // The limit applies to tokens handed out, not to tokens queued, so it holds even when a round
    // has produced more.
    if (maxTokens_ && telemetry_.emittedTokenCount >= *maxTokens_) return std::nullopt;
    // The queue comes before the passthrough test, so tokens verified before a switch are still
    // delivered.
    if (pendingIndex_ < pendingTokens_.size()) return dequeuePendingToken();
    if (!passthrough_) {
        // The old round's queue, index and count are cleared only when a new round starts. Until
        // then `finalizeGeneration` needs them to see how much of the round was taken.
        pendingTokens_.clear();
        pendingLogProbabilities_.clear();
        pendingIndex_ = 0;
        committedPendingTokenCount_ = 0;
        speculateRound();
        if (!pendingTokens_.empty()) return dequeuePendingToken();
        // An empty queue has two meanings. If the round gave up, the plain step below still
        // produces a token in the same call; otherwise the token limit was reached.
        if (!passthrough_) return std::nullopt;
    }
    auto step = passthroughStep(false);
    if (!step) return std::nullopt;
    lastLogProbabilities_ = step->logProbabilities;
    telemetry_.emittedTokenCount = checkedAdd(telemetry_.emittedTokenCount, 1);
    return step->token;
}

TokenId MTPSpeculativeTokenIterator::dequeuePendingToken() {
    if (logProbabilityTopK_) {
        if (pendingIndex_ >= pendingLogProbabilities_.size())
            fatalError("MTPSpeculativeTokenIterator: a queued token has no recorded log probabilities");
        lastLogProbabilities_ = pendingLogProbabilities_[pendingIndex_];
    } else {
        lastLogProbabilities_.reset();
    }
    const TokenId token = pendingTokens_.at(pendingIndex_);
    ++pendingIndex_;
    telemetry_.emittedTokenCount = checkedAdd(telemetry_.emittedTokenCount, 1);
    return token;
}

// Runs the target on `y_` alone and samples one token. With `maintainingDrafterState`, used when a
// round has no room for drafts, it also keeps a stateful drafter in step so that a continuation
// can still be made. Emitted tokens are counted by `next()` or `dequeuePendingToken`; counting
// here would count a queued token twice.
std::optional<MTPSpeculativeTokenIterator::PassthroughToken>
MTPSpeculativeTokenIterator::passthroughStep(bool maintainingDrafterState) {
    if (maxTokens_ && telemetry_.emittedTokenCount >= *maxTokens_) return std::nullopt;
    std::optional<LMOutputState> state = mainState_;
    if (maintainingDrafterState) {
        LMOutputState s = mainState_ ? *mainState_ : LMOutputState();
        s.set(mtp::emitFlagKey, true);
        state = std::move(s);
    }
    auto caches = mainCacheStorage_->cache();
    LMOutput output = mainModel_->forward(batched(y_), caches, state);
    mainState_ = output.state;
    mainCacheStorage_->commitProcessedTokens(y_.cacheSequenceLength());
    auto [token, processed] = sampleLast(output.logits);
    tensor::eval(token);
    const TokenId id = readIds(token).front();

    auto* stateful = dynamic_cast<StatefulMTPDrafterModel*>(drafter_.get());
    if (maintainingDrafterState && stateful) {
        const std::optional<Array> hidden = mainState_ ? mainState_->get(mtp::lastHiddenStatesKey) : std::nullopt;
        if (drafterState_ && hidden && positionCount(*hidden) >= 1) {
            const std::optional<Array> deltas = mainState_->get(mtp::positionDeltasKey);
            // The empty array and the 0 mean a step without drafts: the drafter only follows `y_`
            // and the newly sampled token.
            stateful->commitDrafterState(*mainModel_, *hidden, Array(std::vector<std::int32_t>{}, {0}, token.dtype()), 0,
                                         token, deltas, *drafterState_, *sampler_);
            targetBoundaryHidden_ = positionOf(*hidden, positionCount(*hidden) - 1);
        } else {
            switchToPassthrough(reasonCannotFollow);
        }
    }
    y_ = LMInput::Text{token, std::nullopt};
    mainCacheStorage_->plan().apply(*mainCacheStorage_);
    auto records = DeferredTokenLogProbabilities::recording({token}, {processed}, logProbabilityTopK_);
    PassthroughToken out{id, std::nullopt};
    if (!records.empty()) out.logProbabilities = records.front();
    return out;
}

// Only the first switch is printed, though each call replaces the stored reason. The queue and
// `y_` are left alone, so generation goes on from the same token. Removing the drafter entries
// stops later target passes from receiving stale hidden states and K/V.
void MTPSpeculativeTokenIterator::switchToPassthrough(const std::string& reason) {
    if (!passthroughLoggedOnce_) {
        std::cout << "[MTPSpeculativeTokenIterator] passthrough mode: " << reason << std::endl;
        passthroughLoggedOnce_ = true;
    }
    passthroughReason_ = reason;
    passthrough_ = true;
    discardSpeculativePromptCacheCheckpoints(mainCacheStorage_->cache());
    if (mainState_) {
        mainState_->set(mtp::emitFlagKey, false);
        for (const auto* id : {"mtp.targetLayerIds", "mtp.cacheCheckpointIndex", "mtp.lastHiddenStates",
                               "mtp.sharedKVStates", "mtp.sharedKVSourceIndices", "mtp.sharedKVOffsets",
                               "mtp.positionDeltas"})
            mainState_->remove(id);
    }
}

// ---- One round ------------------------------------------------------------------------------------

void MTPSpeculativeTokenIterator::speculateRound() {
    if (passthrough_) return;
    // The previous round's checkpoints lasted until now because `finalizeGeneration` could still
    // have needed them to rewind into that round.
    discardSpeculativePromptCacheCheckpoints(mainCacheStorage_->cache());

    std::int64_t k = blockSize_ - 1;
    if (maxTokens_) {
        const std::int64_t remaining = *maxTokens_ - telemetry_.emittedTokenCount;
        if (remaining < 1) return;
        // A round yields at most k + 1 tokens. With a block of 5 and 3 tokens remaining, k is
        // min(4, 2) = 2, so no more than 3 come out. With 1 remaining, k is 0 and the single step
        // below runs.
        k = std::min(k, remaining - 1);
    }
    if (k < 1) {
        if (auto step = passthroughStep(true)) {
            pendingTokens_.push_back(step->token);
            if (step->logProbabilities) pendingLogProbabilities_.push_back(*step->logProbabilities);
        }
        return;
    }

    const std::optional<Array> hidden = mainState_ ? mainState_->get(mtp::lastHiddenStatesKey) : std::nullopt;
    if (!hidden || positionCount(*hidden) < 1) {
        switchToPassthrough(reasonNoDrafterState);
        return;
    }
    // A drafter that does not require shared K/V gets an empty map when the target published none.
    const MTPSharedKV sharedKV = mainState_->get(mtp::sharedKVStatesKey).value_or(MTPSharedKV{});
    if (drafter_->requiresSharedTargetKV() && !sharedKV.count("full_attention")) {
        switchToPassthrough(reasonNoSharedKV);
        return;
    }

    // Chosen anew each round, since k may be smaller than at construction. The native way writes
    // to the live caches and rewinds rejected drafts. The staged way writes to the round's caches
    // and commits only the kept tokens.
    const bool native = nativeRewindPossible(k);
    std::shared_ptr<KVCacheRound> round;
    if (!native) {
        round = mainCacheStorage_->beginRound(k + 1);
        if (!round) {
            switchToPassthrough(reasonCannotStage);
            mainState_.reset();
            return;
        }
    }
    // A failure of the drafter or the target leaves no round open behind it.
    struct RoundGuard {
        KVCacheStorage& storage;
        std::shared_ptr<KVCacheRound>& round;
        ~RoundGuard() {
            // The guard holds `round` by reference, so the `round.reset()` after a successful
            // commit disarms it. An exception before that point leads to a rollback.
            if (round && storage.roundIsOpen()) storage.rollback(round);
        }
    } guard{*mainCacheStorage_, round};

    // The hidden state whose output produced y: position a of the last verification pass, else
    // the last position (also when the state came from a shorter pass than that round's).
    const std::int64_t positions = positionCount(*hidden);
    const std::int64_t hiddenPosition =
        lastRoundAccepted_ && *lastRoundAccepted_ < positions ? *lastRoundAccepted_ : positions - 1;
    // After a round that accepted 2 of 4 drafts, the pass covered 5 positions: the old `y_` at 0
    // and the drafts at 1 to 4. Position 2 is the last accepted draft, and its output gave the
    // present `y_`.
    const Array lastHidden = positionOf(*hidden, hiddenPosition);
    std::int64_t queryOffset = mainCacheStorage_->processedTokenCount();
    if (auto offsets = mainState_->get(mtp::sharedKVOffsetsKey); offsets && offsets->count("full_attention"))
        queryOffset = offsets->at("full_attention");
    const std::optional<Array> deltas = mainState_->get(mtp::positionDeltasKey);

    auto* stateful = dynamic_cast<StatefulMTPDrafterModel*>(drafter_.get());
    // The block size passed is k + 1 because it counts `y_`, yet k drafts must come back. The
    // unflattened result is kept for `commitDrafterState`.
    Array rawDrafts = stateful && drafterState_
                          ? stateful->draftBlockWithState(*mainModel_, y_.tokens, lastHidden, sharedKV, deltas, queryOffset,
                                                          k + 1, *drafterState_, *draftSampler_)
                          : drafter_->draftBlock(*mainModel_, y_.tokens, lastHidden, sharedKV, deltas, queryOffset, k + 1,
                                                 *draftSampler_);
    const Array drafts = flatTokens(rawDrafts);
    if (drafts.size() != k) fatalError("MTP drafter returned a block of the wrong size");

    LMOutputState verifyState = emittingState(mainState_);
    if (native) verifyState.set(mtp::cacheCheckpointIndexKey, std::int64_t(1));
    else verifyState.remove("mtp.cacheCheckpointIndex");
    std::vector<KVCachePtr> verifyCaches = native ? mainCacheStorage_->cache() : round->caches();

    const Array x = tensor::concatenate({flatTokens(y_.tokens), drafts}, 0);
    const std::int64_t xLength = x.size();
    // Number of tokens ahead of the last one in `y_`, 0 when `y_` is a single token. Row o + i
    // holds the prediction that judges draft i: with k = 3 and o = 0, rows 0 to 2 judge the drafts
    // and row 3 supplies the token after them.
    const std::int64_t o = xLength - (k + 1);
    LMOutput output = mainModel_->forward(LMInput::Text{tensor::expandDims(x, 0), std::nullopt}, verifyCaches, verifyState);
    mainState_ = output.state;

    std::int64_t accepted = 0;
    Array finalToken;
    const Array rows = tensor::squeeze(tensor::slice(output.logits, 0, 0, 1), 0); // [X, V]
    // This path handles all rows at once and never calls `didSample`. A processor whose result
    // depends on the tokens before it must therefore go row by row below, as must any sampler
    // other than argmax.
    const bool greedy = dynamic_cast<ArgMaxSampler*>(sampler_.get()) &&
                        (!processor_ || dynamic_cast<SuppressTokensProcessor*>(processor_.get()));
    if (greedy) {
        Array g = tensor::slice(rows, 0, o, o + k + 1);
        if (processor_) g = processor_->process(g);
        MTPGreedyVerification verification = batchedGreedyMTPVerification(g, drafts);
        accepted = verification.accepted;
        finalToken = verification.finalToken;
        std::vector<Array> tokens, logits;
        // Runs to `accepted` inclusive: the accepted drafts and then the target's own token. Row i
        // of `g` is the processed row that chose token i, so the records match what was sampled.
        for (std::int64_t i = 0; i <= accepted; ++i) {
            pendingTokens_.push_back(verification.tokens[std::size_t(i)]);
            tokens.push_back(Array(std::vector<std::int32_t>{std::int32_t(verification.tokens[std::size_t(i)])}, {1}));
            logits.push_back(tensor::slice(g, 0, i, i + 1));
        }
        for (auto& record : DeferredTokenLogProbabilities::recording(tokens, logits, logProbabilityTopK_))
            pendingLogProbabilities_.push_back(std::move(record));
    } else {
        tensor::eval(drafts);
        const auto draftIds = readIds(drafts);
        std::vector<Array> tokens, logits;
        accepted = k;
        for (std::int64_t i = 0; i <= k; ++i) {
            Array row = tensor::slice(rows, 0, o + i, o + i + 1);
            // Each row is processed after `didSample` has reported the token before it, so the
            // processor sees the same sequence as in plain generation.
            Array processed = processor_ ? processor_->process(row) : row;
            Array token = sampler_->sample(processed);
            tensor::eval(token);
            if (processor_) processor_->didSample(token);
            const TokenId id = readIds(token).front();
            pendingTokens_.push_back(id);
            tokens.push_back(token);
            logits.push_back(processed);
            // A draft counts as accepted only when the target's own sample equals it, so the
            // output always consists of target samples. With drafts [5, 7, 9] and samples 5 and 8,
            // the loop stops at i = 1, queues both samples and accepts 1. Testing i == k first
            // keeps the index into `draftIds` in range.
            if (i == k || id != draftIds[std::size_t(i)]) {
                accepted = i;
                finalToken = tensor::reshape(token, {1});
                break;
            }
        }
        for (auto& record : DeferredTokenLogProbabilities::recording(tokens, logits, logProbabilityTopK_))
            pendingLogProbabilities_.push_back(std::move(record));
    }

    // One less than the number of queued tokens, because the final token is not in the cache.
    committedPendingTokenCount_ = accepted;
    proposedCount_ = checkedAdd(proposedCount_, k);
    acceptedCount_ = checkedAdd(acceptedCount_, accepted);
    lastRoundAccepted_ = accepted;
    const std::optional<Array> verifyHidden = mainState_ ? mainState_->get(mtp::lastHiddenStatesKey) : std::nullopt;
    if (verifyHidden) {
        // Kept for `finalizeGeneration`, which may have to move the boundary back to an earlier
        // position of this pass.
        lastVerifyHidden_ = verifyHidden;
        lastVerifyStart_ = o;
        lastVerifyAccepted_ = accepted;
        targetBoundaryHidden_ = positionOf(*verifyHidden, o + accepted);
    }
    telemetry_.roundCount = checkedAdd(telemetry_.roundCount, 1);
    telemetry_.draftTokenCount = checkedAdd(telemetry_.draftTokenCount, k);
    telemetry_.acceptedDraftTokenCount = checkedAdd(telemetry_.acceptedDraftTokenCount, accepted);
    telemetry_.targetModelCallCount = checkedAdd(telemetry_.targetModelCallCount, 1);
    telemetry_.draftModelCallCount = checkedAdd(telemetry_.draftModelCallCount, 1);
    // Counts `y_` along with the k drafts, since the target pass ran over both. Emitted tokens are
    // counted only when they leave the queue.
    telemetry_.targetVerifiedTokenCount = checkedAdd(telemetry_.targetVerifiedTokenCount, k + 1);

    if (stateful && drafterState_) {
        const std::optional<Array> newDeltas = mainState_ ? mainState_->get(mtp::positionDeltasKey) : std::nullopt;
        // The drafter receives the full block with the accepted count, so it can tell which drafts
        // to keep; after a full rejection the count is 0.
        stateful->commitDrafterState(*mainModel_, verifyHidden ? *verifyHidden : *hidden, rawDrafts, accepted, finalToken,
                                     newDeltas, *drafterState_, *sampler_);
    }

    const std::int64_t rejected = k - accepted;
    bool reconciled = false;
    if (native) {
        if (rejected == 0) {
            mainCacheStorage_->commitProcessedTokens(xLength);
        } else {
            // A partial rewind would leave rejected tokens in the cache and spoil every later
            // prediction, so it is fatal. With k = 4 and 2 accepted, 5 tokens were fed, 2 are
            // rewound and 3 are committed: `y_` and the two accepted drafts.
            if (rewindSpeculativePromptCache(mainCacheStorage_->cache(), rejected) != rejected)
                fatalError("MTPSpeculativeTokenIterator: the target cache did not rewind the rejected drafts");
            mainCacheStorage_->commitProcessedTokens(xLength - rejected);
        }
        // Runs after the rewind and the commit because `storageLength` must report the shortened
        // caches.
        reconciled = reconcileSharedKVState(mainState_, rejected, [this](std::int64_t i) { return storageLength(i); });
    } else {
        KVCacheRoundCommit commit = mainCacheStorage_->commit(round, xLength - rejected);
        round.reset();
        // The lengths come from the commit result, which describes the caches as this round left
        // them.
        reconciled = reconcileSharedKVState(mainState_, rejected, [&commit](std::int64_t i) {
            if (i < 0 || i >= std::int64_t(commit.emittedLengths.size()))
                fatalError("MTPSpeculativeTokenIterator: shared K/V source index outside the committed caches");
            return commit.emittedLengths[std::size_t(i)];
        });
    }
    if (reconciled) {
        mainCacheStorage_->plan().apply(*mainCacheStorage_);
    } else {
        // The tokens of this round are already queued and stay valid; only further speculation
        // ends.
        switchToPassthrough(reasonSharedKVSource);
        mainState_.reset();
    }
    // The final token was sampled but never fed to the target, so it opens the next pass.
    y_ = LMInput::Text{finalToken, std::nullopt};
}

// ---- End of generation ----------------------------------------------------------------------------

void MTPSpeculativeTokenIterator::finalizeGeneration() {
    // If a round accepted 3 drafts, 4 tokens were queued and the first 3 are in the cache. A
    // caller that took 1 leaves `unhanded` at 2, which must leave the cache. A caller that took
    // all 4 leaves 0, as the last one was never cached.
    const std::int64_t handed = std::min<std::int64_t>(std::int64_t(pendingIndex_), committedPendingTokenCount_);
    const std::int64_t unhanded = committedPendingTokenCount_ - handed;
    std::int64_t discarded = 0;
    if (unhanded >= 1) {
        const auto& caches = mainCacheStorage_->cache();
        const auto* rewinding = dynamic_cast<const SpeculativeCacheRewindModel*>(mainModel_.get());
        const bool native = rewinding && rewinding->maximumNativeTargetCacheRewind() >= blockSize_ - 1 &&
                            std::any_of(caches.begin(), caches.end(), isMamba) &&
                            std::all_of(caches.begin(), caches.end(),
                                        [](const KVCachePtr& c) { return c->isTrimmable() || isMamba(c); });
        if (native) {
            discarded = mainCacheStorage_->trim(unhanded);
            // A plain trim is tried first. When it removes nothing, the speculative rewind is
            // used.
            if (discarded == 0) discarded = mainCacheStorage_->rewindSpeculative(unhanded);
        } else {
            discarded = mainCacheStorage_->rewindLastRound(unhanded);
        }
        if (discarded == unhanded && lastVerifyHidden_)
            targetBoundaryHidden_ = positionOf(*lastVerifyHidden_, lastVerifyAccepted_ + lastVerifyStart_ - unhanded);
        else if (discarded != unhanded)
            targetBoundaryHidden_.reset();
        reconcileSharedKVState(mainState_, discarded, [this](std::int64_t i) { return storageLength(i); });
    }
    // Must follow the rewinds above, which may need the checkpoints.
    discardSpeculativePromptCacheCheckpoints(mainCacheStorage_->cache());
    finalizeDrafterContinuation(discarded);
    if (processor_) processor_->finalizeGeneration();
}

void MTPSpeculativeTokenIterator::finalizeDrafterContinuation(std::int64_t discardedTargetTokens) {
    // Cleared first, so every early return below leaves no continuation behind.
    finalizedContinuation_.reset();
    auto* resumable = dynamic_cast<ResumableMTPDrafterModel*>(drafter_.get());
    const std::int64_t processed = mainCacheStorage_->processedTokenCount();
    if (passthrough_ || !resumable || processed <= 0) return;
    if (!drafterState_ || !targetBoundaryHidden_) {
        passthroughReason_ = reasonBoundary;
        return;
    }
    MTPDrafterState copy = *drafterState_;
    const std::optional<Array> deltas = mainState_ ? mainState_->get(mtp::positionDeltasKey) : std::nullopt;
    // Works on `copy`, and `drafterState_` is assigned only after the drafter has accepted the
    // boundary.
    if (!resumable->finalizeDrafterState(*mainModel_, *targetBoundaryHidden_, processed, discardedTargetTokens, deltas,
                                         copy)) {
        passthroughReason_ = reasonNormalize;
        return;
    }
    std::vector<Array> toEvaluate{*targetBoundaryHidden_};
    for (const auto& cache : copy.cache)
        for (const auto& a : cache->state()) toEvaluate.push_back(a);
    if (copy.seedToken) toEvaluate.push_back(*copy.seedToken);
    if (copy.seedHidden) toEvaluate.push_back(*copy.seedHidden);
    // Evaluates all arrays of the continuation together, so it holds finished values and not
    // pending work when it is handed on.
    tensor::eval(toEvaluate);
    drafterState_ = copy;
    // The stored count is the one `prepare` later compares with the warm cache's token count.
    finalizedContinuation_ = MTPDrafterContinuation{copy, *targetBoundaryHidden_, processed};
}

// ---- Reports --------------------------------------------------------------------------------------

std::optional<SpeculativeDecodingTelemetry> MTPSpeculativeTokenIterator::speculativeDecodingTelemetry() const {
    // A run that never completed a speculative round reports nothing, even if it produced tokens.
    if (telemetry_.roundCount <= 0) return std::nullopt;
    return telemetry_;
}

std::int64_t MTPSpeculativeTokenIterator::evictedTokenCount() const {
    std::int64_t largest = 0;
    for (const auto& leaf : KVCacheTree::leaves(mainCacheStorage_->cache()))
        largest = std::max(largest, leaf.cache->evictedTokenCount());
    // The largest value and not the sum: the caches follow the same token sequence, so adding them
    // would count one evicted token several times.
    return largest;
}

std::optional<std::int64_t> MTPSpeculativeTokenIterator::reasoningTokenCount() const {
    return processor_ ? processor_->generationReasoningTokenCount() : std::nullopt;
}

void MTPSpeculativeTokenIterator::recordEmittedToken(TokenId token) {
    // Separate from `didSample`, which also sees tokens that are sampled but never handed out.
    // `next()` does not call this, so the caller has to report each token it really emits.
    if (processor_) processor_->didEmit(token);
}

void MTPSpeculativeTokenIterator::discardGeneratedToken() {
    // Gives one token back to the `maxTokens_` allowance. The queue and the cache do not change,
    // and the count stops at 0.
    telemetry_.emittedTokenCount = std::max<std::int64_t>(0, telemetry_.emittedTokenCount - 1);
}

} // namespace pellucor
