// The growing cache and the chunked cache against plain concatenation.
#include "KVCacheTestSupport.h"
#include "PellucorCommon/KVCache/ChunkedKVCache.h"
#include "PellucorCommon/KVCache/KVCacheCompression.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/KVCacheTree.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <limits>

using namespace pellucor;
using namespace pellucor::testing;
using tensor::Array;

TEST(KVCacheSimple, GrowthInWholeSteps) {
    // The capacity is the length rounded up to whole steps of 256: 300 needs two steps and 1000
    // needs four. An empty update reserves nothing, and an exactly full buffer grows only when the
    // next position arrives.
    struct Case {
        std::vector<int64_t> updates;
        int64_t capacity;
    } cases[] = {{{3}, 256}, {{256}, 256}, {{256, 1}, 512}, {{300}, 512}, {{0}, 0}, {{0, 1}, 256}, {{1000}, 1024}};
    for (const auto& c : cases) {
        KVCacheSimple cache;
        int64_t offset = 0;
        for (int64_t n : c.updates) {
            auto [k, v] = cache.update(positionArray(offset, n), positionArray(offset, n));
            offset += n;
            // The returned arrays end at the offset, not at the capacity.
            EXPECT_EQ(k.shape(2), offset);
        }
        EXPECT_EQ(cache.capacity(), c.capacity);
        EXPECT_EQ(cache.offset(), offset);
    }
}

TEST(KVCacheSimple, TrimThenOverwrite) {
    KVCacheSimple cache;
    cache.update(positionArray(0, 100), positionArray(0, 100));
    EXPECT_EQ(cache.trim(10), 10);
    EXPECT_EQ(cache.state()[0].shape(2), 90);
    // The new positions start at 500, so a row left over from before the trim could not be
    // mistaken for a new one. They go into rows 90 to 94 of the same buffer.
    auto [k, v] = cache.update(positionArray(500, 5), positionArray(500, 5));
    EXPECT_EQ(cache.capacity(), 256);
    auto expected = range(0, 90);
    for (int64_t p = 500; p < 505; ++p) expected.push_back(p);
    EXPECT_EQ(storedPositions(k), expected);
    // A trim larger than the cache takes only what is held, 90 + 5 positions, and reports that
    // number.
    EXPECT_EQ(cache.trim(500), 95);
    EXPECT_EQ(cache.offset(), 0);
}

TEST(KVCacheSimple, AppendingOnePositionWritesInPlace) {
    KVCacheSimple cache;
    cache.update(positionArray(0, 10), positionArray(0, 10));
    // Operations are lazy, so the buffer has to be evaluated before its address can be taken.
    tensor::eval(cache.innerState());
    const void* before = cache.keys()->rawData();
    for (int64_t p = 10; p < 20; ++p) {
        auto kv = cache.update(positionArray(p, 1), positionArray(p, 1));
        // Each step is evaluated at once, and the returned pair goes out of scope before the next
        // update, so no view from an earlier step is left to hold on to the buffer.
        tensor::eval({kv.first, kv.second});
    }
    tensor::eval(cache.innerState());
    // Twenty positions fit in the first step of 256, so no growth can explain a changed address;
    // only a copy could.
    EXPECT_EQ(cache.keys()->rawData(), before);
    EXPECT_EQ(storedPositions(cache.currentKeyValues()->first), range(0, 20));
}

// The room past a cache's offset is never read, so it is not zeroed: attention over a cache whose
// room holds NaN (what a trim leaves behind; what an unzeroed buffer may hold) is, bit for bit,
// that of a fresh cache, for a prompt's rows and for a decoding step's one after them.
TEST(KVCacheSimple, NothingReadsTheRoomPastTheOffset) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    KVCacheSimple fresh, poisoned;
    // Forty positions of NaN are more than the nine written below, so there is NaN directly past
    // the offset at each step.
    poisoned.update(tensor::full({1, 2, 40, 8}, tensor::Array(nan)), tensor::full({1, 2, 40, 8}, tensor::Array(nan)));
    tensor::eval(poisoned.innerState());
    // Trimming moves the offset back to 0 but leaves the buffer and its contents in place.
    poisoned.trim(40);
    int64_t at = 0;
    for (int64_t n : {5, 1, 3}) {
        SCOPED_TRACE(n);
        // The values start at a number 7 higher than the keys, so mixing up the two would change
        // the result. Four query heads over two key-value heads bring in head sharing as well.
        const Array q = positionArray(at, n, 4, 8), k = positionArray(at, n, 2, 8), v = positionArray(at + 7, n, 2, 8);
        // The mask takes the number of positions held before the update.
        const MaskMode mask = causalMaskMode(n, at, std::nullopt, false);
        const Array a = fresh.updateAndAttend(q, k, v, 0.125f, mask);
        const Array b = poisoned.updateAndAttend(q, k, v, 0.125f, mask);
        // The comparison is exact, and NaN is not equal to itself, so one NaN that leaks into the
        // output fails the test.
        EXPECT_EQ(a.toVector<float>(), b.toVector<float>());
        at += n;
    }
}

// The room a cache grows by holds zeros, also where its buffer comes from the allocator's cache
// with another array's values still in it: a caller reading `keys` or `values` whole past the
// offset sees zeros (or, after a trim, the positions trimmed), never what another array held.
TEST(KVCacheSimple, TheRoomPastTheOffsetIsZeros) {
    // The cases are a first allocation, a growth from an exactly full buffer, and a growth while
    // part of the old room is still unused.
    struct Case {
        std::vector<int64_t> updates;
    } cases[] = {{{3}}, {{256, 1}}, {{100, 200}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.updates.size());
        KVCacheSimple cache;
        int64_t offset = 0;
        for (int64_t n : c.updates) {
            // Buffers of every size the cache may ask for, filled and let go, so that they wait in
            // the allocator's cache.
            for (int64_t blocks = 1; blocks <= 3; ++blocks) {
                // Blocks of 256, 512 and 768 positions are filled with 7, and each array dies at
                // the end of its iteration. A zero check on fresh memory could pass by luck; on
                // these buffers it cannot.
                Array dirty = tensor::full({1, 2, blocks * 256, 4}, Array(7.0f));
                tensor::eval({dirty});
            }
            cache.update(positionArray(offset, n, 2, 4), positionArray(offset, n, 2, 4));
            // Evaluating here makes the cache take its buffers while the dirty ones are available
            // for reuse.
            tensor::eval(cache.innerState());
            offset += n;
        }
        for (const Array& buffer : {*cache.keys(), *cache.values()}) {
            const int64_t capacity = buffer.shape(2);
            // The slice is a view into the larger buffer, so it is made contiguous before its
            // elements are read out in order.
            const Array room = tensor::contiguous(tensor::slice(buffer, {0, 0, offset, 0}, {1, 2, capacity, 4}));
            // Two heads, four values per row: after a single update of 3 positions, 253 spare rows
            // give 2024 zeros.
            EXPECT_EQ(room.toVector<float>(), std::vector<float>(size_t(2 * (capacity - offset) * 4), 0.0f));
        }
    }
}

// Random chunked appends and trims against a plain list of positions.
TEST(KVCacheSimple, MatchesConcatenation) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        KVCacheSimple cache;
        // Steps of 4, 8, 16 or 32 make growth frequent within a few updates.
        cache.setStep(int64_t(1) << (rng() % 4 + 2));
        std::vector<int64_t> reference;
        int64_t next = 0;
        for (int op = 0; op < 25; ++op) {
            if (rng() % 4 == 0) {
                // From 0 to 5 positions, which may be more than the cache holds; the reported
                // count must then be the held length.
                int64_t n = rng() % 6;
                int64_t removed = cache.trim(n);
                EXPECT_EQ(removed, std::min<int64_t>(n, int64_t(reference.size())));
                reference.resize(reference.size() - size_t(removed));
                continue;
            }
            // Mostly single positions, otherwise 0 to 39, so empty updates and updates spanning
            // several steps both occur.
            int64_t n = rng() % 3 == 0 ? rng() % 40 : 1;
            auto [k, v] = cache.update(positionArray(next, n), positionArray(next, n));
            for (int64_t i = 0; i < n; ++i) reference.push_back(next + i);
            // The counter is not moved back by a trim, so numbers are never used twice. A trimmed
            // row that was not overwritten would show up as a wrong number.
            next += n;
            ASSERT_EQ(storedPositions(k), reference);
            ASSERT_EQ(storedPositions(v), reference);
            ASSERT_GE(cache.capacity(), cache.offset());
        }
        auto restored = KVCacheSimple::restore(cache.state(), cache.metaState());
        EXPECT_EQ(restored->offset(), int64_t(reference.size()));
        auto copy = cache.copy();
        // The copy is taken before this append and must not follow it.
        cache.update(positionArray(9999, 1), positionArray(9999, 1));
        EXPECT_EQ(copy->offset(), int64_t(reference.size()));
        // With nothing held there may be no arrays behind the optional, so it is not dereferenced.
        if (!reference.empty()) {
            EXPECT_EQ(storedPositions(copy->currentKeyValues()->first), reference);
        }
    }
}

TEST(KVCacheSimple, RestoreErrors) {
    auto k = positionArray(0, 4);
    auto expectError = [](std::vector<Array> s, std::vector<std::string> m, const char* text) {
        try {
            KVCacheSimple::restore(s, m);
            ADD_FAILURE() << "restored";
        } catch (const KVCacheError& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    const char* shape = "Corrupt prompt cache: invalid KVCacheSimple state or metadata shape.";
    // The cases are one array instead of two, two metadata entries instead of one, keys with two
    // dimensions instead of four, keys and values of different lengths, and a placeholder that is
    // not empty.
    expectError({k}, {""}, shape);
    expectError({k, k}, {"", ""}, shape);
    expectError({tensor::zeros({4, 4}), k}, {""}, shape);
    expectError({k, positionArray(0, 3)}, {""}, shape);
    expectError({}, {"x"}, "Corrupt prompt cache: KVCacheSimple metadata must contain its single empty placeholder.");
    // The metadata holds no offset, so it is taken from the number of rows.
    EXPECT_EQ(KVCacheSimple::restore({k, k}, {""})->offset(), 4);
}

TEST(KVCacheSimpleDeathTest, StateCount) {
    KVCacheSimple cache;
    auto k = positionArray(0, 1);
    // A wrong array count through setState ends the process instead of throwing, unlike restore,
    // so it needs a death test, which runs the call in a child process.
    EXPECT_DEATH(cache.setState({k, k, k}), "KVCacheSimple state must have exactly 2 arrays");
}

TEST(KVCacheSimple, DebugDescription) {
    KVCacheSimple cache;
    cache.update(positionArray(0, 3, 2, 4), positionArray(0, 3, 2, 4));
    std::string d = cache.debugDescription();
    // Sixteen characters cover the name, a space and the 0x; the address after them changes from
    // run to run.
    EXPECT_EQ(d.substr(0, 16), "KVCacheSimple 0x");
    // The shapes are those of the buffers, so they show 256 rows next to an offset of 3.
    EXPECT_NE(d.find(", offset: 3, step: 256, keys: [1, 2, 256, 4], values: [1, 2, 256, 4]"), std::string::npos);
}

TEST(KVCacheChunked, FrontTrimCutsTheBufferToTheChunk) {
    ChunkedKVCache cache(512);
    cache.update(positionArray(0, 600), positionArray(0, 600));
    EXPECT_EQ(cache.capacity(), 768);
    cache.maybeTrimFront();
    // The buffer, spare room included, is cut to 512 positions: 344 of them are held.
    EXPECT_EQ(cache.startPosition(), 256);
    EXPECT_EQ(cache.capacity(), 512);
    EXPECT_EQ(cache.heldPositions(), 344);
    auto [k, v] = cache.update(positionArray(600, 1), positionArray(600, 1));
    // The offset goes on counting from the very first position, although only 345 rows are
    // returned.
    EXPECT_EQ(cache.offset(), 601);
    EXPECT_EQ(positions(k), 345);
    EXPECT_EQ(storedPositions(k), range(256, 601));

    ChunkedKVCache small(512);
    small.update(positionArray(0, 300), positionArray(0, 300));
    small.maybeTrimFront();
    // Three hundred positions take a buffer of 512, no larger than the chunk, so nothing is cut.
    EXPECT_EQ(small.startPosition(), 0);
    EXPECT_EQ(small.heldPositions(), 300);

    // A chunk size below the spare room of the last growth never drops held positions.
    ChunkedKVCache tiny(4);
    // Three positions lie at the start of a buffer of 256. Keeping just its last four rows would
    // keep only spare room and lose them.
    tiny.update(positionArray(0, 3), positionArray(0, 3));
    tiny.maybeTrimFront();
    EXPECT_EQ(storedPositions(tiny.currentKeyValues()->first), range(0, 3));
}

TEST(KVCacheChunked, TrimAndRoundTrip) {
    ChunkedKVCache cache(8);
    int64_t next = 0;
    for (int i = 0; i < 5; ++i) {
        cache.update(positionArray(next, 7), positionArray(next, 7));
        next += 7;
        cache.maybeTrimFront();
    }
    EXPECT_EQ(cache.offset(), 35);
    // Of 35 positions the newest 8 remain, so the first one held is 27.
    EXPECT_EQ(cache.startPosition(), 27);
    auto restored = ChunkedKVCache::restore(cache.state(), cache.metaState());
    EXPECT_EQ(restored->offset(), 35);
    EXPECT_EQ(storedPositions(restored->currentKeyValues()->first), range(27, 35));
    // Only the held positions can be taken back. The offset therefore stops at the start position
    // 27 and does not reach 0.
    EXPECT_EQ(cache.trim(100), 8);
    EXPECT_EQ(cache.offset(), 27);
    auto copy = cache.copy();
    EXPECT_EQ(copy->offset(), 27);
    // Chunk size, then start position; without the latter a restored cache would number its rows
    // from 0.
    EXPECT_EQ(copy->metaState(), (std::vector<std::string>{"8", "27"}));
}

// After a front trim the cache returns only the positions from startPosition on, while its
// offset still counts all of them: its masks must span what it returns, and the compressed forms,
// which keep one count for both, must leave it as it is.
TEST(KVCacheChunked, FrontTrimmedCacheMasksAndConversions) {
    // Builds a new cache on each call, since the updates below change theirs. Of 20 positions the
    // last 8 are kept, numbers 12 to 19, and a head dimension of 64 fits the group size asked for
    // later.
    auto frontTrimmed = [] {
        auto cache = std::make_shared<ChunkedKVCache>(8);
        cache->update(positionArray(0, 20, 1, 64), positionArray(0, 20, 1, 64));
        cache->maybeTrimFront();
        return cache;
    };
    auto cache = frontTrimmed();
    ASSERT_EQ(cache->startPosition(), 12);
    struct Case {
        int64_t n;
        std::optional<int64_t> window;
        bool returnArray;
    } cases[] = {{3, std::nullopt, true}, {5, 2, false}, {4, std::nullopt, false}};
    // The cases run on one cache without trimming it again, so they start at offsets 20, 23 and 28
    // while the first held position stays 12.
    for (const auto& c : cases) {
        const int64_t start = cache->offset();
        // Built before the update, from a cache whose row count and offset differ. A mask as wide
        // as the offset would not fit the returned keys.
        MaskMode mask = cache->makeMask(c.n, c.window, c.returnArray);
        auto [k, v] = cache->update(positionArray(start, c.n, 1, 64), positionArray(start, c.n, 1, 64));
        const auto keys = storedPositions(k);
        ASSERT_EQ(keys, range(12, start + c.n));
        auto visible = visiblePositions(mask, keys, c.n);
        for (int64_t i = 0; i < c.n; ++i) {
            const int64_t p = start + i;
            std::multiset<int64_t> expected;
            for (int64_t j : keys)
                if (j <= p && (!c.window || j > p - *c.window)) expected.insert(j);
            EXPECT_EQ(visible[size_t(i)], expected) << "n " << c.n << " row " << i;
        }
    }

    using Config = KVCacheConfiguration;
    const Config affine{std::nullopt, Config::Strategy::affine({4, 64, 0}),
                        Config::CompatibilityPolicy::allowPartial, std::nullopt};
    const std::function<bool(std::vector<KVCachePtr>&)> conversions[] = {
        [](auto& caches) { return maybeAffineQuantizeKVCache(caches, 4, 64, 0); },
        [](auto& caches) { return maybeVarianceNormalizeKVCache(caches, 4, 4, 128, 8, 0); },
        [](auto& caches) { return maybeTurboQuantizeKVCache(caches, 4, 4, 0); },
    };
    for (const auto& convert : conversions) {
        std::vector<KVCachePtr> caches = {frontTrimmed()};
        const KVCachePtr before = caches[0];
        EXPECT_TRUE(convert(caches));  // nothing left waiting
        // The pointers are compared: the same cache object must still be in the list, not a
        // converted one with equal contents.
        EXPECT_EQ(caches[0], before);
        EXPECT_EQ(storedPositions(caches[0]->currentKeyValues()->first), range(12, 20));
    }
    const KVCacheLeaf trimmedLeaf{{0}, frontTrimmed()}, freshLeaf{{0}, std::make_shared<ChunkedKVCache>(8)};
    // The configuration has the same numbers as the first conversion above. Asked in advance, the
    // trimmed cache must answer no, while a chunked cache that was never trimmed answers yes, so
    // the type alone does not decide.
    EXPECT_EQ(trimmedLeaf.supports(affine, {}), false);
    EXPECT_EQ(freshLeaf.supports(affine, {}), true);
}

TEST(KVCacheChunked, MetaStateAndRestoreErrors) {
    ChunkedKVCache none;
    EXPECT_EQ(none.metaState(), (std::vector<std::string>{"None", "0"}));
    // Setting metadata on an existing cache does not throw on a word in place of the start
    // position but leaves it at 0. Restoring, below, throws on a chunk size that is no number.
    none.setMetaState({"None", "x"});
    EXPECT_FALSE(none.chunkSize());
    EXPECT_EQ(none.startPosition(), 0);
    auto k = positionArray(0, 2);
    const char* shape = "Corrupt prompt cache: invalid ChunkedKVCache state or metadata shape.";
    // A missing values array, a third metadata entry, and keys with three dimensions.
    for (auto [s, m] : std::vector<std::pair<std::vector<Array>, std::vector<std::string>>>{
             {{k}, {"None", "0"}}, {{}, {"None", "0", "1"}}, {{tensor::zeros({1, 2, 3}), k}, {"None", "0"}}}) {
        try {
            ChunkedKVCache::restore(s, m);
            ADD_FAILURE();
        } catch (const KVCacheError& e) {
            EXPECT_STREQ(e.what(), shape);
        }
    }
    try {
        ChunkedKVCache::restore({}, {"abc", "0"});
        ADD_FAILURE();
    } catch (const KVCacheError& e) {
        EXPECT_STREQ(e.what(), "Corrupt prompt cache: ChunkedKVCache metadata must contain integers.");
    }
    auto empty = ChunkedKVCache::restore({}, {"None", "0"});
    // No arrays at all is a valid state: it restores an empty cache.
    EXPECT_EQ(empty->offset(), 0);
    // A chunk of nothing is a chunk size the cache can use; a negative one is not.
    auto zero = ChunkedKVCache::restore({k, k}, {"0", "0"});
    auto* z = static_cast<ChunkedKVCache*>(zero.get());
    // The front trim then drops both positions, yet the offset stays 2, because dropped positions
    // still count.
    z->maybeTrimFront();
    EXPECT_EQ(z->heldPositions(), 0);
    EXPECT_EQ(z->offset(), 2);
    EXPECT_THROW(ChunkedKVCache::restore({}, {"-1", "0"}), KVCacheError);
}
