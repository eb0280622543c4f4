/*
 * Connects a generation's cache settings to the live layer caches. The settings are resolved into
 * a plan, whose methods convert, check or report on caches held in a plain vector or in a
 * KVCacheStorage. The storage adds state that must move together: the processed count, the
 * terminal flag that ends further application, and at most one open round. A round goes from
 * beginRound() through writes to the round's caches to commit(), after which rewindLastRound() can
 * still take back kept positions.
 */
#include "PellucorCommon/KVCache/KVCachePlan.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/KVCacheCompression.h"
#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "PellucorCommon/KVCache/PromptCacheOperations.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

#include <algorithm>
#include <climits>

namespace pellucor {

// The loop makes the macro a single statement, so it can stand as an else branch without braces.
// The condition is evaluated in every build, and rewindLastRound() relies on that by trimming
// inside it.
#define STORAGE_REQUIRE(condition, message) \
    do {                                    \
        if (!(condition)) PELLUCOR_KV_FATAL(message); \
    } while (0)

KVCachePlan::KVCachePlan(std::optional<KVCacheConfiguration> c, std::optional<KVCacheRequestSource> source)
    : configuration(std::move(c)) {
    if (configuration) requestSource = source.value_or(KVCacheRequestSource::typed);
}

KVCachePlan kvCachePlan(const KVCacheParameters& parameters) {
    auto configuration = parameters.resolvedKVCacheConfiguration();
    if (!configuration) return KVCachePlan::disabled();
    return KVCachePlan(configuration, parameters.kvCache ? KVCacheRequestSource::typed : KVCacheRequestSource::legacy);
}

void maybeQuantizeKVCache(std::vector<KVCachePtr>& cache, std::optional<int64_t> kvBits, int64_t kvGroupSize,
                          int64_t quantizedKVStart, const std::optional<std::string>& kvScheme) {
    // An unknown scheme name ends the call before kvBits is looked at; there is no fallback to
    // plain bits.
    if (kvScheme && !resolveAffineScheme(kvScheme) && !resolveTurboScheme(kvScheme) &&
        !resolveVarianceNormalizedScheme(kvScheme))
        return;
    KVCacheParameters p;
    p.kvBits = kvBits;
    p.kvGroupSize = kvGroupSize;
    p.quantizedKVStart = quantizedKVStart;
    p.kvScheme = kvScheme;
    KVCachePlan plan;
    try {
        plan = kvCachePlan(p);
    } catch (const KVCacheConfigurationError&) {
        // Rejected settings, such as a turbo scheme with a negative start, leave the caches as
        // they were.
        return;
    }
    if (plan.configuration) applyKVCacheConfigurationFast(cache, *plan.configuration);
}

void KVCachePlan::apply(KVCacheStorage& storage) const {
    STORAGE_REQUIRE(storage.plan() == *this, "KVCachePlan applied to a storage of another plan");
    STORAGE_REQUIRE(!storage.roundIsOpen(), "KVCachePlan applied while a round is open");
    // Once terminal, further calls change nothing until replace() clears the flag, so the plan can
    // be applied after each step.
    if (storage.terminal_) return;
    if (!configuration) {
        storage.terminal_ = true;
        return;
    }
    const bool terminal = applyKVCacheConfigurationFast(storage.mutableCache(), *configuration);
    STORAGE_REQUIRE(!storage.roundIsOpen(), "KVCachePlan applied while a round is open");
    // Conversion may have put other cache objects in the slots, so restore points taken earlier
    // are dropped and a later rewind uses plain trimming.
    storage.forgetLastRound();
    storage.terminal_ = terminal;
}

std::optional<KVCacheApplicationResult> KVCachePlan::applyAndValidate(KVCacheStorage& storage) const {
    STORAGE_REQUIRE(storage.plan() == *this, "KVCachePlan applied to a storage of another plan");
    STORAGE_REQUIRE(!storage.roundIsOpen(), "KVCachePlan applied while a round is open");
    if (storage.terminal_) return std::nullopt;
    if (!configuration) {
        storage.terminal_ = true;
        return std::nullopt;
    }
    auto [result, terminal] = applyKVCacheConfigurationValidated(storage.mutableCache(), *configuration);
    storage.forgetLastRound();
    storage.terminal_ = terminal;
    return result;
}

void KVCachePlan::apply(std::vector<KVCachePtr>& caches) const {
    if (configuration) applyKVCacheConfigurationFast(caches, *configuration);
}

std::optional<KVCacheApplicationResult> KVCachePlan::applyAndValidate(std::vector<KVCachePtr>& caches) const {
    if (!configuration) return std::nullopt;
    return applyKVCacheConfigurationValidated(caches, *configuration).first;
}

// The start must be exceeded, not just reached: with a start of 100, 100 processed tokens give
// false and 101 can give true.
bool KVCachePlan::mayConvert(const KVCacheStorage& storage) const {
    return configuration && !storage.terminal_ &&
           configuration->strategy.identifier() != KVCacheStrategyIdentifier::fullPrecision() &&
           storage.processed_ > configuration->strategy.compressionStart();
}

KVCacheStorage& KVCachePlan::validated(KVCacheStorage& storage) const {
    STORAGE_REQUIRE(storage.plan() == *this, "KVCachePlan validated against a storage of another plan");
    STORAGE_REQUIRE(!storage.roundIsOpen(), "KVCachePlan validated while a round is open");
    if (configuration) validateKVCacheCompatibility(storage.cache(), *configuration);
    // The same cache pointers go back in; what counts is that replace() drops the last round and
    // clears the terminal flag, so the plan can be applied afresh.
    storage.replace(storage.cache());
    return storage;
}

const std::vector<KVCachePtr>& KVCachePlan::validated(const std::vector<KVCachePtr>& caches) const {
    if (configuration) validateKVCacheCompatibility(caches, *configuration);
    return caches;
}

std::optional<KVCacheRuntimeReport> KVCachePlan::report(const KVCacheStorage& storage) const {
    if (!configuration) return std::nullopt;
    return KVCacheRuntimeReport{*configuration, kvCacheLayerStatuses(storage.cache(), configuration),
                                storage.processedTokenCount()};
}

std::optional<KVCacheRuntimeReport> KVCachePlan::report(const std::vector<KVCachePtr>& caches) const {
    if (!configuration) return std::nullopt;
    return KVCacheRuntimeReport{*configuration, kvCacheLayerStatuses(caches, configuration), std::nullopt};
}

// ---- KVCacheStorage ----------------------------------------------------------------------------

static bool isStateCache(const KVCache& cache) { return dynamic_cast<const ArraysCache*>(&cache) != nullptr; }

// Without a given count, the smallest leaf offset is used, and leaves that are not state caches
// take precedence. Offsets 12 and 10 with a state cache at 0 give 10; state caches alone at 0 and
// 7 give 0, as does an empty list.
KVCacheStorage::KVCacheStorage(std::vector<KVCachePtr> caches, KVCachePlan plan, std::optional<int64_t> processed)
    : cache_(std::move(caches)), plan_(std::move(plan)) {
    if (processed) {
        processed_ = *processed;
        return;
    }
    auto leaves = KVCacheTree::leaves(cache_);
    std::optional<int64_t> attention, any;
    for (const auto& leaf : leaves) {
        const int64_t o = leaf.cache->offset();
        any = any ? std::min(*any, o) : o;
        if (!isStateCache(*leaf.cache)) attention = attention ? std::min(*attention, o) : o;
    }
    processed_ = attention ? *attention : any.value_or(0);
}

void KVCacheStorage::replace(std::vector<KVCachePtr> caches) {
    cache_ = std::move(caches);
    STORAGE_REQUIRE(!roundIsOpen(), "KVCacheStorage caches replaced while a round is open");
    lastRound_.reset();
    terminal_ = false;
}

// Moves the counter only, for tokens written outside a round. The last round's positions can then
// no longer be assumed to be at the end, so its record is dropped.
void KVCacheStorage::commitProcessedTokens(int64_t n) {
    STORAGE_REQUIRE(n >= 0, "KVCacheStorage.commitProcessedTokens needs a non-negative count");
    processed_ += n;
    lastRound_.reset();
}

int64_t KVCacheStorage::trim(int64_t n) {
    STORAGE_REQUIRE(n >= 0, "KVCacheStorage.trim needs a non-negative count");
    STORAGE_REQUIRE(!roundIsOpen(), "KVCacheStorage trimmed while a round is open");
    const int64_t removed = trimPromptCache(cache_, n);
    STORAGE_REQUIRE(processed_ - removed >= 0, "KVCacheStorage processed count would drop below zero");
    processed_ -= removed;
    lastRound_.reset();
    return removed;
}

int64_t KVCacheStorage::rewindSpeculative(int64_t n) {
    STORAGE_REQUIRE(n >= 0, "KVCacheStorage.rewindSpeculative needs a non-negative count");
    const int64_t removed = rewindSpeculativePromptCache(cache_, n);
    STORAGE_REQUIRE(processed_ - removed >= 0, "KVCacheStorage processed count would drop below zero");
    processed_ -= removed;
    return removed;
}

// The index is a slot of cache_, not of the flattened leaves, and one out of range yields the full
// count. With 5000 processed and a bound of 1024 the answer is 1024.
int64_t KVCacheStorage::emittedLength(int64_t index) const {
    if (index < 0 || index >= int64_t(cache_.size())) return processed_;
    auto bound = cache_[size_t(index)]->maxSize();
    return bound ? std::min(processed_, *bound) : processed_;
}

bool KVCacheStorage::nativeAttentionOffsetsAreAligned() const {
    for (const auto& leaf : KVCacheTree::leaves(cache_))
        if (!isStateCache(*leaf.cache) && leaf.cache->offset() != processed_) return false;
    return true;
}

std::shared_ptr<KVCacheStorage> KVCacheStorage::copy() const {
    STORAGE_REQUIRE(!roundIsOpen(), "KVCacheStorage copied while a round is open");
    std::vector<KVCachePtr> copies;
    for (const auto& c : cache_) copies.push_back(c->copy());
    // The count is passed on so that it is not derived again from offsets. The last round stays
    // behind, so rewindLastRound() on the copy trims.
    auto out = std::make_shared<KVCacheStorage>(std::move(copies), plan_, processed_);
    out->terminal_ = terminal_;
    return out;
}

// Null means that some slot cannot take part, and the caller has to go on without a round.
// Strategies are gathered locally first, so on that path lastRound_ and openRound_ stay as they
// were.
std::shared_ptr<KVCacheRound> KVCacheStorage::beginRound(int64_t maximumPositions) {
    STORAGE_REQUIRE(!roundIsOpen(), "KVCacheStorage round opened while another is open");
    std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies;
    for (size_t slot = 0; slot < cache_.size(); ++slot) {
        const KVCachePtr& c = cache_[slot];
        if (dynamic_cast<AuxiliaryKVCache*>(c.get())) {
            if (!c->isTrimmable(maximumPositions)) return nullptr;
            strategies.push_back(std::make_shared<AppendOnlyRoundStrategy>(int64_t(slot), c));
            continue;
        }
        if (dynamic_cast<CacheList*>(c.get())) return nullptr;
        KVCacheLeaf leaf{{int64_t(slot)}, c};
        switch (leaf.kind()) {
        case KVCacheLeaf::Kind::stateSpace:
            return nullptr;
        case KVCacheLeaf::Kind::rotating: {
            auto& make = StagedRotatingKVCache::factory();
            if (!make) return nullptr;  // no staging cache in this build: the caller runs plain rounds
            auto live = std::static_pointer_cast<RotatingKVCache>(c);
            strategies.push_back(std::make_shared<RotatingRoundStrategy>(int64_t(slot), live, make(live)));
            break;
        }
        default:
            // Commit undoes rejected positions by trimming, so the cache must be able to give up a
            // whole round before anything is written.
            if (!c->isTrimmable(maximumPositions)) return nullptr;
            strategies.push_back(std::make_shared<AppendOnlyRoundStrategy>(int64_t(slot), c));
        }
    }
    lastRound_.reset();
    openRound_ = std::make_shared<KVCacheRound>(std::move(strategies), maximumPositions);
    return openRound_;
}

KVCacheRoundCommit KVCacheStorage::commit(const std::shared_ptr<KVCacheRound>& round, int64_t retaining) {
    STORAGE_REQUIRE(openRound_ && round == openRound_, "KVCacheStorage committed a round that is not the open one");
    const auto& strategies = round->strategies();
    // The first slot's count stands for the round, so the caches are expected to have been written
    // equally. Writing 5 and retaining 3 commits 3 and discards 2; with no slots, only 0 can be
    // retained.
    const int64_t written = strategies.empty() ? 0 : strategies.front()->writtenPositions();
    STORAGE_REQUIRE(retaining >= 0 && retaining <= written, "KVCacheStorage commit retains more than was written");
    std::vector<LeafRewind> records;
    bool anyPoint = false;
    KVCacheRoundCommit result{retaining, written - retaining, {}};
    for (const auto& s : strategies) {
        // Has to precede the strategy's commit, which moves staged positions into the live ring
        // and would leave no earlier state to capture.
        auto point = s->makeRestorePoint(retaining);
        anyPoint = anyPoint || point != nullptr;
        records.push_back({s->slot(), point});
        s->commit(retaining);
        result.emittedLengths.push_back(s->emittedLength());
    }
    processed_ += retaining;
    openRound_.reset();
    if (anyPoint) lastRound_ = CompletedRound{retaining, std::move(records)};
    else lastRound_.reset();
    return result;
}

int64_t KVCacheStorage::rewindLastRound(int64_t n) {
    STORAGE_REQUIRE(n >= 0 && !roundIsOpen(), "KVCacheStorage.rewindLastRound needs a count and no open round");
    if (n == 0) return 0;
    if (!lastRound_) return trim(n);
    const int64_t committed = lastRound_->committedPositions;
    // A rolled-back round kept nothing, so nothing is taken back and older positions are not
    // touched.
    if (committed < 1) return 0;
    // At most the round's own positions go: with 3 committed, a request for 10 removes 3.
    const int64_t count = std::min(committed, n);
    // All leaves are checked before one is changed, so the fallback to trim() starts from caches
    // this call has not altered.
    for (const auto& r : lastRound_->leaves) {
        if (r.slot < 0 || r.slot >= int64_t(cache_.size())) return trim(n);
        const KVCache& c = *cache_[size_t(r.slot)];
        if (r.point ? !r.point->canRestore(c) : !c.isTrimmable()) return trim(n);
    }
    // Both branches take back the same positions. With 5 committed and 2 to remove, a leaf with a
    // restore point returns to its state before the round and replays 3, while one without trims
    // 2.
    for (const auto& r : lastRound_->leaves) {
        KVCache& c = *cache_[size_t(r.slot)];
        if (r.point) r.point->restore(c, committed - count);
        else STORAGE_REQUIRE(c.trim(count) == count, "KVCacheStorage round rewind trimmed short");
    }
    processed_ -= count;
    lastRound_.reset();
    return count;
}

} // namespace pellucor
