// The rotating window cache: the documented ring behaviour, and random update/trim sequences
// against "full history, then window" (what every query may see).
#include "KVCacheTestSupport.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

using namespace pellucor;
using namespace pellucor::testing;
using tensor::Array;

namespace {

// Keys and values both carry their own position numbers, so a test can read from the contents
// which position lies in which slot. The start has to continue from the cache's offset for these
// numbers to mean anything.
KeyValues kvCacheRotatingStep(RotatingKVCache& c, int64_t start, int64_t n) {
    return c.update(positionArray(start, n), positionArray(start, n));
}

// Gives the positions in temporal order, whereas the exported state keeps the order of the slots.
// The cache must already hold arrays, since the optional is dereferenced unchecked.
std::vector<int64_t> current(const RotatingKVCache& c) { return storedPositions(c.currentKeyValues()->first); }

} // namespace

TEST(KVCacheRotating, RingWrapsAndEvicts) {
    // Arguments are the maximum size, the pinned prefix, the growth step and the rewind room.
    RotatingKVCache c(4, 0, 256, 0);
    for (int64_t t = 0; t < 4; ++t) kvCacheRotatingStep(c, t, 1);
    EXPECT_EQ(c.bufferLength(), 4);
    // Filling the last slot is not yet a wrap; only the next write, which goes back to slot 0, is.
    EXPECT_FALSE(c.wrapped());
    auto [k, v] = kvCacheRotatingStep(c, 4, 1);
    EXPECT_TRUE(c.wrapped());
    // An update returns the rows in slot order: position 4 has taken the slot of position 0. The
    // mask has to be built for this order.
    EXPECT_EQ(storedPositions(k), (std::vector<int64_t>{4, 1, 2, 3}));
    kvCacheRotatingStep(c, 5, 1);
    EXPECT_EQ(current(c), (std::vector<int64_t>{2, 3, 4, 5}));
    // Six positions written, four slots.
    EXPECT_EQ(c.evictedTokenCount(), 2);
    EXPECT_FALSE(c.isTrimmable());
    EXPECT_EQ(storedPositions(c.state()[0]), (std::vector<int64_t>{4, 5, 2, 3}));
    // In order: pinned prefix, maximum size, step, offset, next slot to write, origin of the
    // capacity and wrapped flag. The next slot is 2 because positions 4 and 5 went into slots 0
    // and 1.
    EXPECT_EQ(c.metaState(), (std::vector<std::string>{"0", "4", "256", "6", "2", "modelNative", "true"}));

    // A copy continues writing at the same slot.
    auto copy = std::static_pointer_cast<RotatingKVCache>(c.copy());
    // The copy is written first. Both must end with slots 4, 5, 6, 3, which needs the write slot
    // to be copied.
    kvCacheRotatingStep(*copy, 6, 1);
    kvCacheRotatingStep(c, 6, 1);
    EXPECT_EQ(storedPositions(copy->state()[0]), storedPositions(c.state()[0]));
}

TEST(KVCacheRotating, PinnedPrefixAndPrefill) {
    RotatingKVCache c(4, 1, 256, 0);
    for (int64_t t = 0; t < 5; ++t) kvCacheRotatingStep(c, t, 1);
    // The pinned position 0 keeps slot 0, so the wrap goes back to slot 1 and position 4 replaces
    // position 1.
    EXPECT_EQ(storedPositions(c.state()[0]), (std::vector<int64_t>{0, 4, 2, 3}));
    EXPECT_EQ(current(c), (std::vector<int64_t>{0, 2, 3, 4}));

    RotatingKVCache p(4, 0, 256, 0);
    auto [k, v] = kvCacheRotatingStep(p, 0, 10);
    // A prompt longer than the window is returned whole, since its earlier rows still have to
    // attend to positions that the window will later drop.
    EXPECT_EQ(k.shape(2), 10);
    auto [k2, v2] = kvCacheRotatingStep(p, 10, 1);
    EXPECT_EQ(p.bufferLength(), 4);
    // The next single write first cuts the buffer to the newest four, 6 to 9, and then puts
    // position 10 over the oldest, 6.
    EXPECT_EQ(storedPositions(k2), (std::vector<int64_t>{10, 7, 8, 9}));
}

TEST(KVCacheRotating, RewindCapacity) {
    RotatingKVCache c(4, 0, 256, 2);
    for (int64_t t = 0; t < 5; ++t) {
        auto [k, v] = kvCacheRotatingStep(c, t, 1);
        // The rewind room keeps older positions stored, but a decoding step must not be handed
        // more than the window of 4.
        EXPECT_LE(k.shape(2), 4);
    }
    EXPECT_TRUE(c.isTrimmable());
    EXPECT_FALSE(c.isTrimmable(int64_t(1)));
    EXPECT_EQ(c.trim(2), 2);
    EXPECT_EQ(c.offset(), 3);
    // Position 0 had already left the window of the five written positions, yet it is back after
    // the trim: the two extra places had kept it.
    EXPECT_EQ(current(c), (std::vector<int64_t>{0, 1, 2}));
    for (int64_t t = 3; t < 12; ++t) kvCacheRotatingStep(c, t, 1);
    EXPECT_EQ(current(c), (std::vector<int64_t>{8, 9, 10, 11}));
    // After wrapping, the rewind room is the limit on what can be taken back.
    EXPECT_EQ(c.maxTrimCount(), 2);
    // One entry more than with no rewind room: the rewind capacity is added at the end.
    EXPECT_EQ(c.metaState().size(), 8u);
}

TEST(KVCacheRotating, DecodeMaskWithoutRewind) {
    RotatingKVCache c(8, 0, 256, 0);
    for (int64_t t = 0; t < 5; ++t) kvCacheRotatingStep(c, t, 1);
    // The mask is asked for before the update, so its six columns stand for the five held
    // positions and the one about to be written. The window of 4 is shorter than that, so an array
    // is needed even though none was requested, and only the last four columns are open.
    MaskMode m = c.makeMask(1, 4, false);
    ASSERT_EQ(m.kind, MaskMode::Kind::array);
    auto bits = tensor::asType(m.arrays[0], tensor::uint8).toVector<uint8_t>();
    EXPECT_EQ(bits, (std::vector<uint8_t>{0, 0, 1, 1, 1, 1}));
}

TEST(KVCacheRotating, RestoreErrors) {
    auto k = positionArray(0, 4);
    // Each case breaks one thing: a missing values array, four metadata entries, a maximum size
    // that is no number, an unknown origin, an unknown flag, a negative rewind capacity, a write
    // slot of 9 over four rows, and a step beyond the 32-bit range. The last one does parse as an
    // integer, so it is reported as a bad shape.
    struct Case {
        std::vector<Array> state;
        std::vector<std::string> meta;
        std::string message;
    } cases[] = {
        {{k}, {"0", "4", "256", "4", "4"}, "Corrupt prompt cache: invalid RotatingKVCache state or metadata shape."},
        {{}, {"0", "4", "256", "4"}, "Corrupt prompt cache: invalid RotatingKVCache state or metadata shape."},
        {{}, {"0", "None", "256", "0", "0"}, "Corrupt prompt cache: RotatingKVCache metadata must contain integers."},
        {{k, k}, {"0", "4", "256", "4", "4", "native"},
         "Corrupt prompt cache: invalid RotatingKVCache capacity origin 'native'."},
        {{k, k}, {"0", "4", "256", "4", "4", "requested", "yes"},
         "Corrupt prompt cache: invalid RotatingKVCache wrapped flag 'yes'."},
        {{k, k}, {"0", "4", "256", "4", "4", "requested", "false", "-1"},
         "Corrupt prompt cache: invalid rewind capacity."},
        {{k, k}, {"0", "4", "256", "4", "9"}, "Corrupt prompt cache: invalid RotatingKVCache state or metadata shape."},
        {{k, k}, {"0", "4", "99999999999", "4", "4"},
         "Corrupt prompt cache: invalid RotatingKVCache state or metadata shape."},
    };
    for (const auto& c : cases) {
        try {
            RotatingKVCache::restore(c.state, c.meta);
            ADD_FAILURE() << c.message;
        } catch (const KVCacheError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Five metadata entries are enough. The origin then defaults to modelNative, and the cache
    // counts as wrapped, with an offset of 6 over four rows.
    auto old = std::static_pointer_cast<RotatingKVCache>(RotatingKVCache::restore({k, k}, {"0", "4", "256", "6", "2"}));
    EXPECT_EQ(old->capacityOrigin(), CapacityOrigin::modelNative);
    EXPECT_TRUE(old->wrapped());
    EXPECT_THROW(RotatingKVCache(4).toQuantized(64, 4), KVCacheError);
}

// Random sequences of updates and trims (within what the cache reports it can trim), with and
// without a pinned prefix and rewind room: every query must see exactly the positions a
// sliding window over the full history allows, and the cache must hold them in order.
TEST(KVCacheRotating, MatchesFullHistoryThenWindow) {
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        // Sizes run from 3 to 8 and pinned prefixes from 0 to 2, so at least one slot is left to
        // rotate. About half the rounds have no rewind room at all.
        const int64_t maxSize = 3 + rng() % 6, keep = rng() % 3, rewind = rng() % 2 ? rng() % 4 : 0;
        RotatingKVCache c(maxSize, keep, 1 + rng() % 3, rewind);
        std::vector<int64_t> history;
        int64_t next = 0;
        for (int op = 0; op < 40; ++op) {
            if (rng() % 5 == 0 && c.maxTrimCount() > 0) {
                int64_t n = 1 + int64_t(rng() % uint64_t(c.maxTrimCount()));
                ASSERT_EQ(c.trim(n), n);
                // Positions are numbered by their index in the history, so after a trim the next
                // number falls back to the new length and the cache's offset stays equal to it.
                history.resize(history.size() - size_t(n));
                next = int64_t(history.size());
                continue;
            }
            const int64_t n = rng() % 3 == 0 ? 2 + rng() % 5 : 1;
            std::optional<int64_t> window;
            // A window is tried only for single-position updates.
            if (n == 1 && rng() % 2) window = 1 + rng() % maxSize;
            // This must come before the update, because the mask predicts the layout that the
            // update will return.
            MaskMode mask = c.makeMask(n, window, false);
            auto [k, v] = kvCacheRotatingStep(c, next, n);
            for (int64_t i = 0; i < n; ++i) history.push_back(next + i);
            next += n;
            auto visible = visiblePositions(mask, storedPositions(k), n);
            for (int64_t i = 0; i < n; ++i) {
                // The counter has already moved past this update, so row i stands for position
                // next - n + i.
                const int64_t p = next - n + i;
                std::multiset<int64_t> expected;
                if (window && *window < maxSize && *window <= p) {
                    // A decode window shorter than the cache: the `window` newest positions the
                    // cache holds, in temporal order (the pinned prefix only when it is among them).
                    auto held = current(c);
                    // The update has already run, so the held positions include the query's own.
                    // Taking them from the end means a pinned position appears only when the
                    // window reaches back to it.
                    expected.insert(held.end() - std::min<int64_t>(*window, int64_t(held.size())), held.end());
                    // While the window fits in the unpinned part, it must equal the plain range
                    // ending at p: for a window of 3 and p = 9 that is 7, 8, 9.
                    if (*window <= maxSize - keep) {
                        std::multiset<int64_t> slidingWindow;
                        for (int64_t j = p - *window + 1; j <= p; ++j) slidingWindow.insert(j);
                        ASSERT_EQ(expected, slidingWindow);
                    }
                } else {
                    // With maximum size 5, pinned prefix 1 and p = 9, the visible positions are 0
                    // and 6 to 9, five in total.
                    for (int64_t j = 0; j <= p; ++j)
                        if (j < keep || j > p - (maxSize - keep)) expected.insert(j);
                }
                ASSERT_EQ(visible[size_t(i)], expected)
                    << "round " << round << " op " << op << " max " << maxSize << " keep " << keep << " rewind "
                    << rewind << " row " << i;
            }
            // What the cache holds is the pinned prefix and then the newest positions, in order.
            auto held = current(c);
            // This may exceed the maximum size, after a long update or with rewind room, so only
            // the lower bound is asserted.
            const int64_t r = int64_t(held.size());
            ASSERT_GE(r, std::min<int64_t>(int64_t(history.size()), maxSize));
            std::vector<int64_t> expectedHeld;
            const int64_t len = int64_t(history.size());
            if (r >= len) expectedHeld = history;
            else {
                // The pinned positions come first and the rest is counted back from the end. With
                // 10 positions of history, 5 held and 1 pinned, that gives 0 and then 6 to 9.
                for (int64_t j = 0; j < std::min(keep, r); ++j) expectedHeld.push_back(j);
                for (int64_t j = len - (r - std::min(keep, r)); j < len; ++j) expectedHeld.push_back(j);
            }
            ASSERT_EQ(held, expectedHeld);
            ASSERT_EQ(c.offset(), len);
        }
        // A restored cache holds the same positions and carries on the same way.
        auto restored = std::static_pointer_cast<RotatingKVCache>(RotatingKVCache::restore(c.state(), c.metaState()));
        EXPECT_EQ(current(*restored), current(c));
        // Equal contents do not prove an equal write slot. One more step on both caches shows
        // whether the next position replaces the same row.
        kvCacheRotatingStep(*restored, next, 1);
        kvCacheRotatingStep(c, next, 1);
        EXPECT_EQ(current(*restored), current(c));
    }
}
