// The cache storage: inferred counts, trimming, plan application and speculative rounds over
// append-only and rotating caches (with a staging cache standing in for the compressed caches'
// module).
#include "KVCacheTestSupport.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/BaseKVCache.h"
#include "PellucorCommon/KVCache/KVCachePlan.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

using namespace pellucor;
using namespace pellucor::testing;
using tensor::Array;
using Config = KVCacheConfiguration;

namespace {

// Holds positions 0 to n − 1 written in one append. With n at 0 no update is made, so the cache
// stays empty and its offset stays 0.
KVCachePtr growing(int64_t n) {
    auto c = std::make_shared<KVCacheSimple>();
    if (n > 0) c->update(positionArray(0, n, 1, 64), positionArray(0, n, 1, 64));
    return c;
}

// Gathers a round's writes in its own arrays and leaves the live cache alone until commit. A
// rotating cache overwrites old positions as it grows, so speculative positions written straight
// into it could not simply be trimmed off again.
class StagingCache : public StagedRotatingKVCache {
public:
    explicit StagingCache(std::shared_ptr<RotatingKVCache> live) : live_(std::move(live)) {}
    // Counts staged positions as if they were already stored: a live offset of 6 with 5 staged
    // gives 11.
    int64_t offset() const override { return live_->offset() + (keys_ ? keys_->shape(2) : 0); }
    std::optional<int64_t> maxSize() const override { return live_->maxCacheSize(); }
    std::vector<Array> innerState() const override { return {}; }
    KeyValues update(const Array& k, const Array& v) override {
        keys_ = keys_ ? tensor::concatenate({*keys_, k}, 2) : k;
        values_ = values_ ? tensor::concatenate({*values_, v}, 2) : v;
        // At most maxSize − 1 live positions go in front of the staged ones, and no staged
        // position is evicted. For a window of 4 holding 2 to 5, the view is 3, 4, 5, and staging
        // 6 to 10 returns eight positions. When the live cache gives no view, the staged positions
        // are returned alone.
        auto view = live_->logicalView(live_->maxCacheSize() - 1);
        if (!view) return {*keys_, *values_};
        return {tensor::concatenate({view->first, *keys_}, 2), tensor::concatenate({view->second, *values_}, 2)};
    }
    std::vector<Array> state() const override { return {}; }
    void setState(const std::vector<Array>&) override {}
    std::vector<std::string> metaState() const override { return {""}; }
    void setMetaState(const std::vector<std::string>&) override {}
    std::string typeName() const override { return "RotatingStagedKVCache"; }
    bool isTrimmable() const override { return false; }
    int64_t trim(int64_t) override { return 0; }
    MaskMode makeMask(int64_t, std::optional<int64_t>, bool) const override { return MaskMode::causal(); }
    KVCachePtr copy() const override { return nullptr; }
    std::optional<Array> stagedKeys() const override { return keys_; }
    std::optional<Array> stagedValues() const override { return values_; }
    void commit(int64_t retaining) override {
        if (keys_ && values_) {
            // Clamps to what is staged: a negative count becomes 0, and one above the staged
            // length becomes that length. At 0 the live cache is not touched, so commit(0) simply
            // discards the round.
            const int64_t n = std::min(std::max<int64_t>(retaining, 0), keys_->shape(2));
            if (n > 0) live_->update(tensor::slice(*keys_, 2, 0, n), tensor::slice(*values_, 2, 0, n));
        }
        // Cleared whatever was retained, so a second commit writes nothing and the offset falls
        // back to the live one.
        keys_.reset();
        values_.reset();
    }

private:
    std::shared_ptr<RotatingKVCache> live_;
    std::optional<Array> keys_, values_;
};

// Swaps the shared staging factory for the lifetime of the object. The destructor puts the
// previous one back even when a failed ASSERT returns from the test early, so later tests are not
// affected.
struct StagingInstalled {
    StagingInstalled() : previous(StagedRotatingKVCache::factory()) {
        StagedRotatingKVCache::factory() = [](std::shared_ptr<RotatingKVCache> live) {
            return std::make_shared<StagingCache>(std::move(live));
        };
    }
    ~StagingInstalled() { StagedRotatingKVCache::factory() = previous; }
    std::function<std::shared_ptr<StagedRotatingKVCache>(std::shared_ptr<RotatingKVCache>)> previous;
};

// The start only labels the content that storedPositions reads back. It does not move a cache, so
// callers pass the offset the caches are at.
void write(const std::vector<KVCachePtr>& caches, int64_t start, int64_t n) {
    for (const auto& c : caches) c->update(positionArray(start, n, 1, 64), positionArray(start, n, 1, 64));
}

} // namespace

TEST(KVCacheStorage, InferredCountsAndTrim) {
    // Without an explicit count the storage takes the smallest layer offset, here 7 of 10, 10 and
    // 7. The same holds for the offsets 3 and 5 set by hand below, and a storage with no layers
    // counts 0.
    KVCacheStorage s({growing(10), growing(10), growing(7)}, KVCachePlan::disabled());
    EXPECT_EQ(s.processedTokenCount(), 7);
    auto a = std::make_shared<MambaCache>(), b = std::make_shared<MambaCache>();
    a->setOffset(3);
    b->setOffset(5);
    EXPECT_EQ(KVCacheStorage({a, b}, KVCachePlan::disabled()).processedTokenCount(), 3);
    EXPECT_EQ(KVCacheStorage({}, KVCachePlan::disabled()).processedTokenCount(), 0);

    // The processed count is given as 1000, but layer 0 cannot report more than its window of 512.
    // Index −1 names no layer and yields the full 1000.
    KVCacheStorage r({std::make_shared<RotatingKVCache>(512)}, KVCachePlan::disabled(), 1000);
    EXPECT_EQ(r.emittedLength(0), 512);
    EXPECT_EQ(r.emittedLength(-1), 1000);

    KVCacheStorage t({growing(10), growing(10)}, KVCachePlan::disabled());
    EXPECT_EQ(t.trim(4), 4);
    EXPECT_EQ(t.processedTokenCount(), 6);
    EXPECT_TRUE(t.nativeAttentionOffsetsAreAligned());
    auto copy = t.copy();
    // Trims a layer of the copy only. The original must stay at 6, which shows that the copy does
    // not share its layers.
    copy->cache()[0]->trim(1);
    EXPECT_EQ(t.cache()[0]->offset(), 6);
}

TEST(KVCacheStorage, PlanApplication) {
    KVCacheParameters fullPrecision;
    // A size limit without quantization leaves nothing pending, so the first apply is already
    // terminal and a repeated one changes nothing.
    fullPrecision.maxKVSize = 100;
    auto plan = kvCachePlan(fullPrecision);
    KVCacheStorage s({growing(5)}, plan);
    plan.apply(s);
    EXPECT_TRUE(s.isApplicationTerminal());
    plan.apply(s);
    EXPECT_TRUE(s.isApplicationTerminal());

    KVCacheParameters affine;
    affine.kvBits = 4;
    // Quantization starts at 8 positions and the layer holds 5, so the first application succeeds
    // with one layer pending and is not terminal.
    affine.quantizedKVStart = 8;
    auto affinePlan = kvCachePlan(affine);
    EXPECT_EQ(affinePlan.requestSource, KVCacheRequestSource::legacy);
    KVCacheStorage q({growing(5)}, affinePlan);
    auto result = affinePlan.applyAndValidate(q);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->pendingLayerCount, 1);
    EXPECT_FALSE(q.isApplicationTerminal());
    // Brings the layer to 10 positions, past the threshold of 8, so the next apply can convert it.
    q.cache()[0]->update(positionArray(5, 5, 1, 64), positionArray(5, 5, 1, 64));
    affinePlan.apply(q);
    EXPECT_TRUE(q.isApplicationTerminal());
    // Conversion replaces the object in the storage's layer list. The layer has to be read from
    // the storage again, as a pointer taken earlier would still name the unquantized cache.
    EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(q.cache()[0]));
    affinePlan.validated(q);
    EXPECT_FALSE(q.isApplicationTerminal());
    // The count was inferred as 5 when the storage was built. The later write went to the layer
    // directly and not through the storage, so the report still says 5 although the layer holds
    // 10.
    EXPECT_EQ(affinePlan.report(q)->processedTokenCount, 5);
}

TEST(KVCacheStorage, AppendOnlyRounds) {
    auto g = growing(100);
    KVCacheStorage s({g}, KVCachePlan::disabled(), 100);
    auto round = s.beginRound(5);
    ASSERT_TRUE(round);
    write(round->caches(), 100, 5);
    // Keeps 2 of the 5 positions written: 100 + 2 gives 102, and the other 3 are trimmed off.
    auto commit = s.commit(round, 2);
    EXPECT_EQ(commit.committedPositions, 2);
    EXPECT_EQ(commit.discardedPositions, 3);
    EXPECT_EQ(commit.emittedLengths, (std::vector<int64_t>{102}));
    EXPECT_EQ(g->offset(), 102);
    EXPECT_EQ(s.processedTokenCount(), 102);
    EXPECT_EQ(s.rewindLastRound(3), 3);  // no restore point: a plain trim
    EXPECT_EQ(g->offset(), 99);

    // A rollback keeps none of the round: 4 are written, 4 discarded, and the offset is back at
    // 99.
    auto r2 = s.beginRound(4);
    write(r2->caches(), 99, 4);
    auto rolled = s.rollback(r2);
    EXPECT_EQ(rolled.discardedPositions, 4);
    EXPECT_EQ(g->offset(), 99);

    // A single layer that cannot take part is enough for the whole storage to decline the round,
    // even though the other one is append-only.
    KVCacheStorage withState({growing(3), std::make_shared<MambaCache>()}, KVCachePlan::disabled());
    EXPECT_FALSE(withState.beginRound(2));
}

TEST(KVCacheStorage, RotatingRoundsRestoreAndReplay) {
    StagingInstalled staging;
    auto live = std::make_shared<RotatingKVCache>(4);
    // Six single writes into a window of 4 make it wrap, leaving positions 2 to 5 stored at offset
    // 6.
    for (int64_t t = 0; t < 6; ++t) live->update(positionArray(t, 1, 1, 64), positionArray(t, 1, 1, 64));
    ASSERT_TRUE(live->wrapped());
    KVCacheStorage s({live}, KVCachePlan::disabled(), 6);
    auto round = s.beginRound(5);
    ASSERT_TRUE(round);
    auto [k, v] = round->caches()[0]->update(positionArray(6, 5, 1, 64), positionArray(6, 5, 1, 64));
    EXPECT_EQ(storedPositions(k), (std::vector<int64_t>{3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(live->offset(), 6);  // untouched during the round
    auto commit = s.commit(round, 2);
    EXPECT_EQ(commit.emittedLengths, (std::vector<int64_t>{4}));
    EXPECT_EQ(live->offset(), 8);
    // A multi-position append keeps maxSize − 1 older positions beside the new ones.
    EXPECT_EQ(storedPositions(live->currentKeyValues()->first), (std::vector<int64_t>{3, 4, 5, 6, 7}));
    // Rewinding more than was committed rewinds the committed count: back to before the round.
    EXPECT_EQ(s.rewindLastRound(5), 2);
    // Position 2 had been evicted by the commit and is stored again. Trimming could not bring it
    // back, so the round has to keep a snapshot of the window.
    EXPECT_EQ(live->offset(), 6);
    EXPECT_EQ(storedPositions(live->currentKeyValues()->first), (std::vector<int64_t>{2, 3, 4, 5}));
    EXPECT_EQ(s.processedTokenCount(), 6);

    // Rewind part of a commit: the snapshot comes back and the kept staged positions replay.
    auto again = s.beginRound(3);
    // The commit moves the offset from 6 to 9. Rewinding 1 restores the snapshot at 6 and replays
    // 6 and 7, which ends in the same state as committing 2 did above.
    again->caches()[0]->update(positionArray(6, 3, 1, 64), positionArray(6, 3, 1, 64));
    s.commit(again, 3);
    EXPECT_EQ(s.rewindLastRound(1), 1);
    EXPECT_EQ(live->offset(), 8);
    EXPECT_EQ(storedPositions(live->currentKeyValues()->first), (std::vector<int64_t>{3, 4, 5, 6, 7}));

    RotatingRestorePoint point({}, {}, std::nullopt);
    KVCacheSimple other;
    // A restore point refuses a cache that is not a rotating one and reports it by returning
    // false.
    EXPECT_FALSE(point.restore(other, 0));
}

TEST(KVCacheStorage, RotatingRoundsWithoutStagingAreDeclined) {
    auto installed = StagedRotatingKVCache::factory();
    // With no factory the rotating layer cannot be staged. The round is declined as a whole and
    // the storage is left without an open round, so a caller can go on without speculation.
    StagedRotatingKVCache::factory() = nullptr;
    KVCacheStorage s({std::make_shared<RotatingKVCache>(8), growing(2)}, KVCachePlan::disabled());
    EXPECT_FALSE(s.beginRound(2));
    EXPECT_FALSE(s.roundIsOpen());
    // The checks above are EXPECTs, which do not return on failure, so this restore is still
    // reached. An ASSERT placed before it could leave the factory null for later tests.
    StagedRotatingKVCache::factory() = installed;
    // The built-in staging cache takes rotating layers into rounds.
    KVCacheStorage staged({std::make_shared<RotatingKVCache>(8), growing(2)}, KVCachePlan::disabled());
    EXPECT_TRUE(staged.beginRound(2));
}
