// Array and state-space caches, cache lists and trees, the type registry, trimming and
// speculative rewind of whole prompt caches.
#include "KVCacheTestSupport.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/ChunkedKVCache.h"
#include "PellucorCommon/KVCache/KVCacheConfigurationError.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/KVCacheTree.h"
#include "PellucorCommon/KVCache/KVCacheTypeRegistry.h"
#include "PellucorCommon/KVCache/PromptCacheOperations.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/LanguageModel.h"

using namespace pellucor;
using namespace pellucor::testing;
using tensor::Array;

namespace {

// Zero yields a cache that was never updated. Otherwise keys and values hold the same position
// numbers, and the offset equals n.
KVCachePtr growing(int64_t n) {
    auto c = std::make_shared<KVCacheSimple>();
    if (n > 0) c->update(positionArray(0, n), positionArray(0, n));
    return c;
}

// Both slots are filled, so the saved metadata lists indices 0 and 1. Slot 0 has length 3 on its
// second axis, which lets the rewind test tell it from a checkpoint of length 1.
std::shared_ptr<MambaCache> mamba() {
    auto m = std::make_shared<MambaCache>();
    m->setSlot(0, tensor::zeros({1, 3, 4}));
    m->setSlot(1, tensor::ones({1, 4}));
    return m;
}

std::vector<int64_t> ints(const Array& a) { return a.toVector<int64_t>(); }

} // namespace

TEST(KVCacheArrays, SlotsMetaStateAndRestore) {
    ArraysCache c(4);
    c.setSlot(1, tensor::ones({2, 3}));
    c.setSlot(3, tensor::zeros({2, 5}));
    // Empty slots are not stored. The two arrays travel with the slot count and the indices "1,3",
    // and restore needs those indices to put the array of width 5 back in slot 3 instead of slot
    // 1.
    EXPECT_EQ(c.state().size(), 2u);
    EXPECT_EQ(c.metaState(), (std::vector<std::string>{"4", "1,3"}));
    auto r = std::static_pointer_cast<ArraysCache>(ArraysCache::restore(c.state(), c.metaState()));
    EXPECT_EQ(r->slotCount(), 4);
    EXPECT_EQ(r->presentSlotIndices(), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ((*r)[3]->shape(1), 5);

    ArraysCache padded(2, std::vector<int64_t>{2, 0});
    // Padding goes in the third entry and lengths in the fourth, and an empty text holds the place
    // of whatever is absent. After finalize the padding is gone, but its entry must remain empty
    // so that "5,7" is still read as lengths.
    EXPECT_EQ(padded.metaState(), (std::vector<std::string>{"2", "", "2,0"}));
    padded.finalize();
    padded.prepare(std::optional<std::vector<int64_t>>(std::vector<int64_t>{5, 7}));
    EXPECT_EQ(padded.metaState(), (std::vector<std::string>{"2", "", "", "5,7"}));

    // Metadata that cannot be read is tolerated by this class: the two arrays simply fill slots 0
    // and 1.
    auto fallback = ArraysCache::restore({tensor::ones({1}), tensor::ones({2})}, {"x"});
    EXPECT_EQ(std::static_pointer_cast<ArraysCache>(fallback)->presentSlotIndices(), (std::vector<int64_t>{0, 1}));
    // A huge slot count is no count at all: the arrays fill the slots in order.
    auto crafted = ArraysCache::restore({tensor::ones({1})}, {"99999999999", "0"});
    EXPECT_EQ(std::static_pointer_cast<ArraysCache>(crafted)->slotCount(), 1);
}

TEST(KVCacheArrays, MasksAndBatches) {
    ArraysCache c(1, std::vector<int64_t>{1, 3});
    auto m = c.makeMask(4);
    ASSERT_TRUE(m);
    // Left padding hides the first columns of each row: padding 1 of 4 gives 0 1 1 1, and padding
    // 3 gives 0 0 0 1.
    EXPECT_EQ(tensor::asType(*m, tensor::int32).toVector<int32_t>(), (std::vector<int32_t>{0, 1, 1, 1, 0, 0, 0, 1}));

    ArraysCache a(1), b(1);
    a.setSlot(0, std::nullopt);
    ArraysCache two(1, std::vector<int64_t>{0, 0});
    b.setSlot(0, tensor::ones({3, 2}));
    two.extend(b);
    ASSERT_TRUE(two[0]);
    // The target has two batch rows but an empty slot, so those rows are filled with zeros when
    // the three rows of the other cache are appended. The sum of 6 comes from the 3 by 2 ones
    // alone.
    EXPECT_EQ(two[0]->shape(0), 5);
    EXPECT_EQ(tensor::sum(*two[0]).item<float>(), 6.f);
    // The index array picks rows 4 and 0, which leaves a batch of 2.
    two.filter(Array(std::vector<int32_t>{4, 0}));
    EXPECT_EQ(two[0]->shape(0), 2);
}

TEST(KVCacheArrays, MambaCheckpoint) {
    MambaCache m;
    m.prepare(std::optional<std::vector<int64_t>>(std::vector<int64_t>{10}));
    m.setOffset(4);
    m.saveSpeculativeCheckpoint(tensor::zeros({1, 2}), tensor::zeros({1, 3}), 3);
    m.advance(3);
    m.setOffset(7);
    EXPECT_TRUE(m.restoreSpeculativeCheckpoint());
    EXPECT_EQ(ints(*m.lengths()), (std::vector<int64_t>{7}));
    // The restore moves the offset from 7 back to 4, undoing the 3 positions the checkpoint was
    // saved for. The checkpoint is used up by it, so a second restore reports false.
    EXPECT_EQ(m.offset(), 4);
    EXPECT_FALSE(m.restoreSpeculativeCheckpoint());
}

TEST(KVCacheArrays, RewindableConvolution) {
    RewindableConvolutionCache c(3, 4);
    Array initial = tensor::zeros({1, 3, 2});
    c.record(tensor::ones({1, 10, 2}), initial, tensor::ones({1, 3, 2}));
    // The history keeps what a full rollback needs: 3 positions of state plus 4 of rollback, 7 in
    // all, out of the 10 recorded.
    EXPECT_EQ(c[1]->shape(1), 7);
    EXPECT_EQ(c.maxTrimCount(), 4);
    // A trim beyond the rollback limit does nothing at all. A trim by 2 shortens the history from
    // 7 to 5, while the state in slot 0 stays 3 long.
    EXPECT_EQ(c.trim(5), 0);
    EXPECT_EQ(c.trim(2), 2);
    EXPECT_EQ(c[1]->shape(1), 5);
    EXPECT_EQ(c[0]->shape(1), 3);
    auto r = RewindableConvolutionCache::restore(c.state(), c.metaState());
    // Ten recorded positions less the two trimmed. The offset comes from the metadata, since the
    // history of 5 could not reveal it.
    EXPECT_EQ(r->offset(), 8);
    for (auto [meta, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"8", "3", "4", "3", "0,1"}, "Corrupt prompt cache: invalid RewindableConvolutionCache state or metadata."},
             {{"-1", "3", "4", "2", "0,1"}, "Corrupt prompt cache: invalid RewindableConvolutionCache state or metadata."},
             // A history reach that cannot be counted (state length plus rollback past 64 bits).
             {{"8", "9223372036854775807", "9223372036854775807", "2", "0,1"},
              "Corrupt prompt cache: invalid RewindableConvolutionCache state or metadata."},
             {{"8", "3", "4", "2", "0,2"}, "Corrupt prompt cache: invalid RewindableConvolutionCache slots."}}) {
        try {
            RewindableConvolutionCache::restore(c.state(), meta);
            ADD_FAILURE();
        } catch (const KVCacheError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // The metadata is well formed and names one filled slot, so the refusal has to come from the
    // array, which has four axes where the recorded ones have three.
    EXPECT_THROW(RewindableConvolutionCache::restore({tensor::zeros({1, 1, 1, 1})}, {"0", "3", "4", "2", "0"}),
                 KVCacheError);
}

TEST(KVCacheList, MetaStateRoundTrip) {
    auto list = std::make_shared<CacheList>(std::vector<KVCachePtr>{growing(3), mamba()});
    // The metadata is flat: the child count, then for each child its class name, its number of
    // arrays, its number of texts and the texts themselves. The first child declares 2 arrays and
    // 1 empty text, the second 2 arrays and the 2 texts "2" and "0,1". The arrays of both children
    // lie end to end in state, so the counts are what divides them again.
    EXPECT_EQ(list->metaState(),
              (std::vector<std::string>{"2", "KVCache", "2", "1", "", "MambaCache", "2", "2", "2", "0,1"}));
    EXPECT_EQ(list->state().size(), 4u);
    auto back = CacheList::fromState(list->state(), list->metaState());
    ASSERT_EQ(back->children().size(), 2u);
    // The growing cache saves no offset in its metadata; 3 is recovered from its arrays.
    EXPECT_EQ(back->children()[0]->offset(), 3);
    EXPECT_TRUE(dynamic_cast<MambaCache*>(back->children()[1].get()));

    // A list inside a list is saved as an ordinary child whose texts are the complete metadata of
    // the inner list, so restoring has to recurse.
    auto nested = std::make_shared<CacheList>(std::vector<KVCachePtr>{growing(2), list});
    auto again = CacheList::fromState(nested->state(), nested->metaState());
    EXPECT_TRUE(dynamic_cast<CacheList*>(again->children()[1].get()));
}

// Each case breaks one part of the layout and expects the message for that part. The last one
// claims 99999999 children with metadata for one, and must end as truncated once the texts run
// out.
TEST(KVCacheList, FromStateErrors) {
    auto k = positionArray(0, 2);
    struct Case {
        std::vector<std::string> meta;
        std::vector<Array> state;
        std::string message;
    } cases[] = {
        {{}, {}, "CacheList metaState missing child count"},
        {{"x"}, {}, "CacheList metaState missing child count"},
        {{"1", "KVCache", "2"}, {k, k}, "CacheList metaState truncated"},
        {{"1", "KVCache", "x", "1", ""}, {k, k}, "CacheList: invalid stateCount for child"},
        {{"1", "KVCache", "-1", "1", ""}, {k, k}, "CacheList: invalid stateCount for child"},
        {{"1", "KVCache", "2", "x", ""}, {k, k}, "CacheList: invalid metaStateCount for child"},
        // A count longer than the list is cut short: the child's restore judges what it got.
        {{"1", "KVCache", "3", "1", "x"}, {k, k},
         "Corrupt prompt cache: KVCacheSimple metadata must contain its single empty placeholder."},
        {{"1", "Nope", "0", "0"}, {}, "Unknown cache class: Nope. Register custom cache types with registerKVCacheType(_:)."},
        {{"99999999", "KVCache", "0", "1", ""}, {}, "CacheList metaState truncated"},
    };
    for (const auto& c : cases) {
        try {
            CacheList::fromState(c.state, c.meta);
            ADD_FAILURE() << c.message;
        } catch (const KVCacheError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Declared counts beyond the end of their lists are cut short, as the arrays and texts are there.
    auto cutShort = CacheList::fromState({k, k}, {"1", "KVCache", "3", "5", ""});
    ASSERT_EQ(cutShort->children().size(), 1u);
    EXPECT_EQ(cutShort->children()[0]->offset(), 2);
    // A child whose arrays lie past the end after an earlier over-long count gets none.
    auto pastEnd = CacheList::fromState({k, k}, {"2", "KVCache", "5", "1", "", "KVCache", "2", "1", ""});
    ASSERT_EQ(pastEnd->children().size(), 2u);
    EXPECT_EQ(pastEnd->children()[0]->offset(), 2);
    EXPECT_EQ(pastEnd->children()[1]->offset(), 0);
    // Deep nesting fails instead of exhausting the stack.
    std::vector<std::string> deep;
    // Every level adds four texts and the innermost list has the single text "0", so the level at
    // index i has 4 * (999 - i) + 1 texts below it: 3997 for the first and 1 for the last. The
    // counts are thus correct, and the depth is the sole reason left to fail.
    for (int i = 0; i < 1000; ++i) deep.insert(deep.end(), {"1", "CacheList", "0", std::to_string(4 * (999 - i) + 1)});
    deep.push_back("0");
    EXPECT_THROW(CacheList::fromState({}, deep), KVCacheError);
}

TEST(KVCacheList, TrimAndCounts) {
    auto rewindable = std::make_shared<RewindableConvolutionCache>(3, 2);
    rewindable->record(tensor::ones({1, 6, 2}), tensor::zeros({1, 3, 2}), tensor::ones({1, 3, 2}));
    auto g = growing(10);
    CacheList list({g, rewindable});
    // The rollback limit of 2 blocks a trim of 3 for the whole list. The growing child must keep
    // offset 10, because children at different positions would no longer describe the same tokens.
    EXPECT_EQ(list.trim(3), 0);
    EXPECT_EQ(g->offset(), 10);
    EXPECT_EQ(list.trim(2), 2);
    EXPECT_EQ(g->offset(), 8);

    auto rotating = std::make_shared<RotatingKVCache>(4);
    for (int64_t t = 0; t < 16; ++t) rotating->update(positionArray(t, 1), positionArray(t, 1));
    CacheList counts({growing(5), growing(9), rotating});
    // Sixteen single steps through a window of 4 evict 12 positions, after which the rotating
    // child cannot go back. The list can trim no further than its most limited child, hence 0 here
    // and 5 for growing caches of 5 and 9.
    EXPECT_EQ(counts.maxTrimCount(), 0);
    EXPECT_EQ(counts.evictedTokenCount(), 12);
    EXPECT_EQ(CacheList({growing(5), growing(9)}).maxTrimCount(), 5);
}

TEST(KVCacheTree, LeavesAndProtectedPaths) {
    auto inner = std::make_shared<CacheList>(std::vector<KVCachePtr>{std::make_shared<MambaCache>()});
    auto outer = std::make_shared<CacheList>(std::vector<KVCachePtr>{std::make_shared<RotatingKVCache>(8), inner});
    auto leaves = KVCacheTree::leaves({growing(0), outer});
    ASSERT_EQ(leaves.size(), 3u);
    // A path lists the index at each depth, so {1, 1, 0} is the first child of the second child of
    // layer 1. Lists are walked through in order and are not leaves themselves, which leaves three
    // entries.
    EXPECT_EQ(leaves[1].path, (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(leaves[2].path, (std::vector<int64_t>{1, 1, 0}));
    EXPECT_EQ(leaves[2].kind(), KVCacheLeaf::Kind::stateSpace);
    EXPECT_EQ(leaves[1].kind(), KVCacheLeaf::Kind::rotating);

    std::vector<KVCachePtr> layers;
    // Attention layers land on the even indices and state-space layers on the odd ones, so the
    // expected paths show whether the odd ones are wrongly counted.
    for (int i = 0; i < 5; ++i) {
        layers.push_back(growing(0));
        layers.push_back(std::make_shared<MambaCache>());
    }
    auto all = KVCacheTree::leaves(layers);
    EXPECT_TRUE(KVCacheTree::turboQuantProtectedPaths(all, 8, 4).empty());
    auto p = KVCacheTree::turboQuantProtectedPaths(all, 4, 4);
    // Of the attention layers 0, 2, 4, 6 and 8, the first two and the last two are protected and
    // the middle one is not. With three layers the protection shrinks to one at each end, and a
    // single layer gets none.
    EXPECT_EQ(p, (std::set<KVCachePath>{{0}, {2}, {6}, {8}}));
    auto three = KVCacheTree::leaves({growing(0), growing(0), growing(0)});
    EXPECT_EQ(KVCacheTree::turboQuantProtectedPaths(three, 4, 4), (std::set<KVCachePath>{{0}, {2}}));
    EXPECT_TRUE(KVCacheTree::turboQuantProtectedPaths(KVCacheTree::leaves({growing(0)}), 4, 4).empty());
}

namespace {
// Reports the same saved name through the instance and through the static function. Saving uses an
// object and registration uses the type, so the two must agree for a saved cache to be found
// again.
class CustomCache : public KVCacheSimple {
public:
    std::optional<std::string> serializedClassName() const override { return "CustomCacheForTests"; }
    static std::optional<std::string> staticSerializedClassName() { return "CustomCacheForTests"; }
    static constexpr const char* staticTypeName = "CustomCache";
    std::string typeName() const override { return staticTypeName; }
};
// An empty name marks a cache that cannot be saved; the registry has to refuse it, even when it
// sits inside a list.
class Nameless : public KVCacheSimple {
public:
    std::optional<std::string> serializedClassName() const override { return std::nullopt; }
    std::string typeName() const override { return "Nameless"; }
};
// Claims a saved name that belongs to another class. Registration is refused before restore could
// be used, so returning null has no effect here.
class FakeMamba : public BaseKVCache {
public:
    static std::optional<std::string> staticSerializedClassName() { return "MambaCache"; }
    static constexpr const char* staticTypeName = "FakeMamba";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<Array>&, const std::vector<std::string>&) { return nullptr; }
};
// Its own name is free, so a conflict can arise only from the aliases passed at registration.
class AliasClash : public BaseKVCache {
public:
    static std::optional<std::string> staticSerializedClassName() { return "AliasClashCache"; }
    static constexpr const char* staticTypeName = "AliasClash";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<Array>&, const std::vector<std::string>&) { return nullptr; }
};
} // namespace

TEST(KVCacheRegistry, NamesAndConflicts) {
    // The registry is shared by the whole process, so the names registered here stay in place for
    // tests that run later.
    auto& r = KVCacheTypeRegistry::shared();
    EXPECT_EQ(r.type("KVCache")->typeName, "KVCacheSimple");
    EXPECT_EQ(r.type("KVCacheSimple")->typeName, "KVCacheSimple");
    EXPECT_FALSE(r.type("kvcache"));
    try {
        registerKVCacheType<FakeMamba>();
        ADD_FAILURE();
    } catch (const KVCacheError& e) {
        EXPECT_STREQ(e.what(), "Cache class name MambaCache is already registered to MambaCache");
    }
    // Names are entered one after another. The alias KVCache is taken and causes the throw, but
    // the names entered before it, AliasClashCache and AliasClashFresh, stay registered, as the
    // next two lines show.
    EXPECT_THROW(r.registerType(KVCacheType::of<AliasClash>(), {"AliasClashFresh", "KVCache"}), KVCacheError);
    EXPECT_TRUE(r.type("AliasClashCache"));
    EXPECT_TRUE(r.type("AliasClashFresh"));
    registerKVCacheType<AliasClash>();  // the same class again is harmless

    std::vector<std::string> warnings;
    r.setWarningSink([&](const std::string& w) { warnings.push_back(w); });
    CustomCache custom;
    // Asking for the name of an unknown class registers it on the spot and warns. The second call
    // finds it registered and stays silent, so there is one warning.
    EXPECT_EQ(r.serializedClassName(custom), "CustomCacheForTests");
    EXPECT_EQ(r.serializedClassName(custom), "CustomCacheForTests");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Registered CustomCache while saving a prompt cache. Call registerKVCacheType(_:) before "
                           "loading it in a new process.");
    // The sink holds a reference to the local vector, so it has to be removed before the test
    // returns; a later warning would otherwise write to a destroyed object.
    r.setWarningSink(nullptr);
    // Registering the class after it was saved makes its files restorable.
    registerKVCacheType<CustomCache>();
    custom.update(positionArray(0, 2), positionArray(0, 2));
    auto restored = r.restoreCacheFromMetaState("CustomCacheForTests", custom.state(), custom.metaState());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->offset(), 2);
    EXPECT_EQ(warnings.size(), 1u);
    Nameless nameless;
    try {
        r.serializedClassName(nameless);
        ADD_FAILURE();
    } catch (const KVCacheError& e) {
        EXPECT_STREQ(e.what(), "Nameless has no serializedClassName, so it cannot be saved");
    }
    CacheList withNameless({growing(1), std::make_shared<Nameless>()});
    EXPECT_THROW(r.serializedClassName(withNameless), KVCacheError);
    try {
        r.restoreCacheFromMetaState("NoSuchCache", {}, {});
        ADD_FAILURE();
    } catch (const KVCacheError& e) {
        EXPECT_STREQ(e.what(), "Unknown cache class: NoSuchCache. Register custom cache types with registerKVCacheType(_:).");
    }
}

TEST(KVCachePromptOperations, ModelCachesFollowTheParameters) {
    // A minimal model whose three entries in kvHeads decide how many caches are made. The
    // using-declaration brings back the inherited prepare overloads, which the override would
    // otherwise hide.
    struct ThreeLayers : LanguageModel, KVCacheDimensionProvider {
        PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>&, const PrefillParameters&) override {
            return wholePromptLeft(input);
        }
        using LanguageModel::prepare;
        std::vector<std::int64_t> kvHeads() const override { return {2, 2, 2}; }
    } model;
    auto plain = makePromptCache(model, std::optional<int64_t>{});
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(plain[2]));
    auto bounded = makePromptCache(model, std::optional<int64_t>{1000});
    ASSERT_EQ(bounded.size(), 3u);
    auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(bounded[0]);
    ASSERT_TRUE(rotating);
    EXPECT_EQ(rotating->maxSize(), std::optional<int64_t>{1000});
    GenerateParameters parameters;
    parameters.maxKVSize = 64;
    // A size limit inside the generation parameters has the same effect as passing the size
    // directly; without any limit, growing caches are made.
    EXPECT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(makePromptCache(model, &parameters)[1]));
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(makePromptCache(model)[0]));
}

TEST(KVCachePromptOperations, TrimAndRewind) {
    auto made = makePromptCacheWithLayerCount(3, 1000);
    ASSERT_EQ(made.size(), 3u);
    auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(made[0]);
    ASSERT_TRUE(rotating);
    EXPECT_EQ(rotating->keep(), 4);
    EXPECT_EQ(rotating->capacityOrigin(), CapacityOrigin::requested);
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(makePromptCacheWithLayerCount(2, std::nullopt)[1]));
    // Zero is an error and is not treated as having no limit, which is expressed by an empty
    // optional.
    EXPECT_THROW(makePromptCacheWithLayerCount(1, 0), KVCacheConfigurationError);

    EXPECT_TRUE(canTrimPromptCache(std::vector<KVCachePtr>{}, 5));
    EXPECT_FALSE(canTrimPromptCache({growing(3)}, -1));
    std::vector<KVCachePtr> two = {growing(10), growing(10)};
    EXPECT_EQ(trimPromptCache(two, 0), 0);
    EXPECT_EQ(trimPromptCache(two, 4), 4);
    EXPECT_EQ(two[1]->offset(), 6);
    std::vector<KVCachePtr> small = {growing(3), growing(3)};
    // trimPromptCache cuts an excessive request down to what is stored: 5 requested, 3 removed,
    // caches empty. rewindSpeculativePromptCache refuses such a request outright, as the shallow
    // list at the end shows.
    EXPECT_EQ(trimPromptCache(small, 5), 3);
    EXPECT_EQ(small[0]->offset(), 0);

    // A chunked cache holding only its last 3 of 20 positions: a rewind of 4 would trim it short,
    // so the whole rewind is refused and nothing changes.
    auto chunked = std::make_shared<ChunkedKVCache>(3);
    chunked->update(positionArray(0, 20), positionArray(0, 20));
    chunked->maybeTrimFront();
    ASSERT_EQ(chunked->maxTrimCount(), 3);
    auto g = growing(20);
    std::vector<KVCachePtr> mixed = {g, chunked};
    EXPECT_EQ(trimPromptCache(mixed, 4), 0);
    EXPECT_EQ(rewindSpeculativePromptCache(mixed, 4), 0);
    EXPECT_EQ(g->offset(), 20);
    EXPECT_EQ(chunked->offset(), 20);
    // Three positions are exactly what the chunked cache still holds, so both layers move together
    // from 20 to 17.
    EXPECT_EQ(rewindSpeculativePromptCache(mixed, 3), 3);
    EXPECT_EQ(chunked->offset(), 17);
    EXPECT_EQ(g->offset(), 17);

    auto m = mamba();
    auto g2 = growing(20);
    std::vector<KVCachePtr> hybrid = {g2, m};
    // The returned number is the positions rewound, so a request for 0 returns 0. An empty list
    // has nothing to hold it back and grants the full 3.
    EXPECT_EQ(rewindSpeculativePromptCache(hybrid, 0), 0);
    EXPECT_EQ(rewindSpeculativePromptCache(std::vector<KVCachePtr>{}, 3), 3);
    m->saveSpeculativeCheckpoint(tensor::zeros({1, 1}), tensor::zeros({1, 1}), 1);
    // The state-space layer can go back solely to its checkpoint, which was saved for 1 position.
    // A rewind of 2 is refused and must leave the checkpoint unused, or the matching rewind on the
    // next line would fail.
    EXPECT_EQ(rewindSpeculativePromptCache(hybrid, 2), 0);
    EXPECT_EQ(rewindSpeculativePromptCache(hybrid, 1), 1);
    EXPECT_EQ(g2->offset(), 19);
    // Length 1 proves that the checkpoint's array replaced the original of length 3, while the
    // growing layer was trimmed from 20 to 19.
    EXPECT_EQ((*m)[0]->shape(1), 1);
    m->saveSpeculativeCheckpoint(std::nullopt, std::nullopt, 1);
    // Once the checkpoint is discarded the state-space layer has nothing to return to, so even the
    // matching count is refused for the whole list.
    discardSpeculativePromptCacheCheckpoints(hybrid);
    EXPECT_EQ(rewindSpeculativePromptCache(hybrid, 1), 0);
    std::vector<KVCachePtr> shallow = {growing(2), growing(20)};
    // The first layer holds 2 positions and cannot give up 3. Nothing may be trimmed in that case,
    // so the second layer stays at 20.
    EXPECT_EQ(rewindSpeculativePromptCache(shallow, 3), 0);
    EXPECT_EQ(shallow[1]->offset(), 20);
}
