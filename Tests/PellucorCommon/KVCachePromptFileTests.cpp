// Prompt-cache files: round trips of every cache class, nested lists and model state, the header
// layout, and crafted or damaged files.
#include "KVCacheTestSupport.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/ChunkedKVCache.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/KVCacheTypeRegistry.h"
#include "PellucorCommon/KVCache/PromptCacheFile.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "Tensor/io/Safetensors.h"

#include <filesystem>

using namespace pellucor;
using namespace pellucor::testing;
using tensor::Array;

namespace {

// Gives the tests a place for their files and two ways to produce them: savePromptCache for
// well-formed ones, and the raw write below for layouts that the saver would not produce.
class KVCachePromptFile : public ::testing::Test {
protected:
    std::string path(const std::string& name) {
        // All tests share this directory and a name maps to the same file on each run, so names
        // must be distinct between tests or one would overwrite another's file.
        auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "kvcache-prompt-files";
        std::filesystem::create_directories(dir);
        return (dir / (name + ".safetensors")).string();
    }
    // Loads through the snapshot function, because loadPromptCache turns away files with model
    // state and would hide the message under test. Loading without an error is a failure, and an
    // exception of another type leaves this helper and fails the test.
    void expectLoadError(const std::string& file, const std::string& message) {
        try {
            loadPromptCacheSnapshot(file);
            ADD_FAILURE() << "loaded; expected " << message;
        } catch (const KVCacheError& e) {
            // The message is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(e.what(), message);
        }
    }
    // Writes tensors and header exactly as given, with none of the saver's checks or key layout
    // applied.
    void write(const std::string& file, const std::map<std::string, Array>& arrays,
               const std::map<std::string, std::string>& header) {
        tensor::saveSafetensors(file, arrays, header);
    }
};

// Appends one position at a time, since a rotating cache then stays within its window. A
// multi-position append may hold more than the window for a while.
KVCachePtr filled(KVCachePtr c, int64_t n) {
    for (int64_t t = 0; t < n; ++t) c->update(positionArray(t, 1, 2, 64), positionArray(t, 1, 2, 64));
    return c;
}

} // namespace

TEST_F(KVCachePromptFile, EveryClassRoundTrips) {
    auto quantized = std::make_shared<QuantizedKVCache>(64, 8);
    quantized->updateQuantized(positionArray(0, 9, 2, 64), positionArray(0, 9, 2, 64));
    // Ten positions against a chunk size of 4 give the front trim something to drop, so the saved
    // cache no longer starts at its first position.
    auto chunked = std::make_shared<ChunkedKVCache>(4);
    chunked->update(positionArray(0, 10, 2, 64), positionArray(0, 10, 2, 64));
    chunked->maybeTrimFront();
    auto mambaCache = std::make_shared<MambaCache>();
    // Only slot 1 is set and slot 0 stays empty. The file has to keep which slot an array belongs
    // to, not just the arrays; the three-slot cache below, with only its last slot set, checks the
    // same.
    mambaCache->setSlot(1, tensor::ones({1, 4}));
    auto arrays = std::make_shared<ArraysCache>(3, std::vector<int64_t>{1});
    arrays->setSlot(2, tensor::ones({1, 2}));
    auto conv = std::make_shared<RewindableConvolutionCache>(2, 2);
    conv->record(tensor::ones({1, 3, 2}), tensor::zeros({1, 2, 2}), tensor::ones({1, 2, 2}));
    // A list inside a list, with a wrapped rotating cache and an empty one at the inner level, so
    // that children are rebuilt at each depth with their own metadata.
    auto nested = std::make_shared<CacheList>(std::vector<KVCachePtr>{
        filled(std::make_shared<KVCacheSimple>(), 2),
        std::make_shared<CacheList>(std::vector<KVCachePtr>{filled(std::make_shared<RotatingKVCache>(4, 1), 7),
                                                            std::make_shared<MambaCache>()})});
    // Covers each class in a mix of states. The plain cache at the end was never written to and
    // has no arrays, so only its header entries can bring it back.
    std::vector<KVCachePtr> caches = {filled(std::make_shared<KVCacheSimple>(), 5),
                                      filled(std::make_shared<RotatingKVCache>(4, 1, 256, 2), 9),
                                      quantized,
                                      chunked,
                                      mambaCache,
                                      arrays,
                                      conv,
                                      nested,
                                      std::make_shared<KVCacheSimple>()};
    const std::string file = path("every-class");
    // The key "x.y" contains the separator that header keys are joined with, so the loader must
    // put the remaining pieces together again instead of taking only the first.
    savePromptCache(file, caches, {{"model", "tiny"}, {"x.y", "dots"}});
    auto [loaded, metadata] = loadPromptCache(file);
    EXPECT_EQ(metadata, (std::map<std::string, std::string>{{"model", "tiny"}, {"x.y", "dots"}}));
    ASSERT_EQ(loaded.size(), caches.size());
    for (size_t i = 0; i < caches.size(); ++i) {
        EXPECT_EQ(loaded[i]->typeName(), caches[i]->typeName()) << i;
        EXPECT_EQ(loaded[i]->offset(), caches[i]->offset()) << i;
        EXPECT_EQ(loaded[i]->metaState(), caches[i]->metaState()) << i;
        auto a = caches[i]->state(), b = loaded[i]->state();
        // An ASSERT, because the loop below indexes both lists by the length of the first.
        ASSERT_EQ(a.size(), b.size()) << i;
        for (size_t j = 0; j < a.size(); ++j) {
            EXPECT_EQ(a[j].shape(), b[j].shape());
            // Both tolerances are 0, so the values must match exactly.
            EXPECT_TRUE(tensor::allClose(a[j], b[j], 0, 0));
        }
    }
    // Restored caches carry on: the rotating one keeps its window.
    auto rot = std::dynamic_pointer_cast<RotatingKVCache>(loaded[1]);
    // The window is 4 with 1 position kept at the front. After positions 0 to 8, writing 9 must
    // leave 0 and the newest three, 7, 8 and 9. A write index lost in the file would evict the
    // wrong position here.
    rot->update(positionArray(9, 1, 2, 64), positionArray(9, 1, 2, 64));
    EXPECT_EQ(storedPositions(rot->currentKeyValues()->first), (std::vector<int64_t>{0, 7, 8, 9}));
}

namespace {
// A cache class the registry has never seen, which says how it rebuilds itself.
class SelfRestoringCache : public KVCacheSimple {
public:
    // The name written to the file. It differs from typeName, so a lookup by the wrong one of the
    // two would not find the class.
    std::optional<std::string> serializedClassName() const override { return "SelfRestoringCacheForTests"; }
    std::string typeName() const override { return "SelfRestoringCache"; }
    // Ties the restorer to this exact class through its static restore function. A subclass that
    // does not override this passes on a restorer that builds the base.
    KVCacheRestorer restorer() const override { return KVCacheRestorer::of<SelfRestoringCache>(); }
    static KVCachePtr restore(const std::vector<Array>& state, const std::vector<std::string>& metaState) {
        auto cache = std::make_shared<SelfRestoringCache>();
        // An untouched cache is saved without arrays, so the state is set only when there is some.
        // The metadata is set in either case.
        if (!state.empty()) cache->setState(state);
        cache->setMetaState(metaState);
        return cache;
    }
};
// A subclass with a name of its own that inherits its base's restorer: rebuilding it as the base
// would hand back another class than was saved, so it stays unrestorable until registered.
class InheritsRestorer : public SelfRestoringCache {
public:
    std::optional<std::string> serializedClassName() const override { return "InheritsRestorerForTests"; }
    std::string typeName() const override { return "InheritsRestorer"; }
};
} // namespace

TEST_F(KVCachePromptFile, AClassSavedBeforeRegisteringIsRestoredByItsOwnRestorer) {
    std::vector<std::string> warnings;
    // The registry is shared by the whole process and the sink captures a local vector by
    // reference, so it has to be removed before this test returns.
    KVCacheTypeRegistry::shared().setWarningSink([&](const std::string& w) { warnings.push_back(w); });
    const std::string file = path("self-restoring");
    // Nothing in this test registers the class. Saving an instance is what makes its restorer
    // known, so the load further down works within the same process.
    savePromptCache(file, {filled(std::make_shared<SelfRestoringCache>(), 3)}, {});
    const std::string inherited = path("inherits-restorer");
    savePromptCache(inherited, {filled(std::make_shared<InheritsRestorer>(), 2)}, {});
    KVCacheTypeRegistry::shared().setWarningSink(nullptr);
    // One warning for each of the two unregistered classes, including the one that cannot be
    // restored later: saving it still succeeds.
    EXPECT_EQ(warnings.size(), 2u);

    auto [loaded, metadata] = loadPromptCache(file);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<SelfRestoringCache>(loaded[0]));
    EXPECT_EQ(loaded[0]->offset(), 3);
    // The save went through, but the inherited restorer is not accepted for this class name, so
    // the load throws instead of returning a SelfRestoringCache.
    EXPECT_THROW(loadPromptCache(inherited), KVCacheError);
}

TEST_F(KVCachePromptFile, HeaderLayoutAndEmptyFiles) {
    const std::string file = path("layout");
    // Two empty caches and one user entry show the bare layout. Keys "0.i.j" hold metadata entry j
    // of cache i, "1.key" the user's metadata, and "2.i" the class name of cache i. An empty cache
    // still writes its blank "0.i.0" entry, and from these the loader can count two caches in a
    // file without arrays.
    savePromptCache(file, {std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>()}, {{"a", "b"}});
    auto raw = tensor::loadSafetensors(file);
    EXPECT_TRUE(raw.arrays.empty());
    EXPECT_EQ(raw.metadata, (std::map<std::string, std::string>{
                                {"0.0.0", ""}, {"0.1.0", ""}, {"1.a", "b"}, {"2.0", "KVCache"}, {"2.1", "KVCache"}}));
    EXPECT_EQ(loadPromptCache(file).first.size(), 2u);

    const std::string none = path("none");
    // A file with no caches at all is valid, and the user's metadata still comes back.
    savePromptCache(none, {}, {{"a", "b"}});
    auto [caches, metadata] = loadPromptCache(none);
    EXPECT_TRUE(caches.empty());
    EXPECT_EQ(metadata.at("a"), "b");
}

TEST_F(KVCachePromptFile, ModelState) {
    LMOutputState state;
    // Set in the order b, a but stored sorted by key: index 0 below is "a", and its tensor has the
    // shape {3}.
    state.set("b", tensor::ones({2}));
    state.set("a", tensor::zeros({3}));
    const std::string file = path("state");
    // State needs at least one cache beside it. The compatibility marker is a prefix on the class
    // name in "2.0", which would not exist for an empty list.
    EXPECT_THROW(savePromptCache(file, {}, {}, state), KVCacheError);
    // User metadata shares group 1 with the state entries, so keys with the reserved prefix are
    // refused on save; otherwise they could be read back as state.
    EXPECT_THROW(savePromptCache(file, {std::make_shared<KVCacheSimple>()}, {{"__lm_state_x", "1"}}), KVCacheError);
    savePromptCache(file, {filled(std::make_shared<KVCacheSimple>(), 2)}, {{"u", "v"}}, state);
    auto raw = tensor::loadSafetensors(file);
    EXPECT_EQ(raw.metadata.at("1.__lm_state_0_key"), "a");
    EXPECT_EQ(raw.metadata.at("1.__lm_state_count"), "2");
    EXPECT_EQ(raw.metadata.at("2.0"), "__lm_state_v1__:KVCache");
    EXPECT_EQ(raw.arrays.at("__lm_state_tensor_0").shape(), (tensor::Shape{3}));
    try {
        // This function returns only caches and metadata. It throws when the file has model state,
        // so a caller cannot lose that state without noticing.
        loadPromptCache(file);
        ADD_FAILURE();
    } catch (const KVCacheError& e) {
        EXPECT_STREQ(e.what(), "Prompt cache contains model state; use loadPromptCacheSnapshot(url:) to restore it");
    }
    auto snapshot = loadPromptCacheSnapshot(file);
    ASSERT_TRUE(snapshot.state);
    // The state's own entries also sit in group 1 of the raw header, but they are filtered out,
    // and the caller gets back only the u entry it saved.
    EXPECT_EQ(snapshot.metadata, (std::map<std::string, std::string>{{"u", "v"}}));
    EXPECT_EQ(snapshot.state->serializedArrays().at("b").shape(), (tensor::Shape{2}));

    LMOutputState opaque;
    // An opaque value carries a type name and no tensor, so it cannot be written. The error names
    // both the key and the type, and has its own exception class.
    opaque.set("k", LMOutputState::OpaqueValue{"String"});
    try {
        savePromptCache(file, {std::make_shared<KVCacheSimple>()}, {}, opaque);
        ADD_FAILURE();
    } catch (const LMOutputStateSerializationError& e) {
        EXPECT_STREQ(e.what(), "LMOutput.State key 'k' contains unsupported value type 'String'");
    }
    // A state object without entries is saved as no state at all, so the snapshot has none and the
    // file needs no marker.
    savePromptCache(path("empty-state"), {std::make_shared<KVCacheSimple>()}, {}, LMOutputState());
    EXPECT_FALSE(loadPromptCacheSnapshot(path("empty-state")).state);
}

TEST_F(KVCachePromptFile, CorruptFiles) {
    Array a = positionArray(0, 2);
    // Same shape as the float array but of integer type, so the rows using it can fail only on the
    // element type and not on the shape.
    Array whole = tensor::asType(a, tensor::int32);
    using Header = std::map<std::string, std::string>;
    using Tensors = std::map<std::string, Array>;
    // One row per damaged file. Several state rows hold no cache entries and no marker and still
    // expect a state message, so the rows also fix the order of checks: the state entries are
    // examined before the marker, and the caches after that. Moving a check in the loader changes
    // which message such a row gets.
    struct Case {
        // Serves as the file name too, so it must be unique among the rows.
        const char* name;
        // A tensor key "c.i" means array i of cache c. The key "0.2" alone leaves 0 and 1 missing
        // and is a gap, while "1.0" points past the single cache in its row. In the restore row
        // one array is present where the class expects keys and values, so the error comes from
        // rebuilding the cache and not from the key.
        Tensors tensors;
        // Indices in header keys are bounded: an entry such as "0.0.4000000000" must be refused
        // before anything is sized by it. Values are checked as well. The two rotating rows with
        // metadata differ in the third entry, where a step of 256 gets as far as the element type
        // check and 999999999999 fails as invalid metadata.
        Header header;
        // The full text is compared, so rewording an error in the loader means changing its row
        // here.
        std::string message;
    } cases[] = {
        {"marker-no-state", {}, {{"0.0.0", ""}, {"2.0", "__lm_state_v1__:KVCache"}},
         "Prompt cache compatibility marker has no model state"},
        {"state-no-marker", {{"__lm_state_tensor_0", a}},
         {{"0.0.0", ""}, {"2.0", "KVCache"}, {"1.__lm_state_version", "1"}, {"1.__lm_state_count", "1"},
          {"1.__lm_state_0_key", "k"}},
         "Prompt cache model state is missing its compatibility marker"},
        {"state-version", {{"__lm_state_tensor_0", a}}, {{"1.__lm_state_version", "2"}},
         "Unsupported prompt cache state format"},
        {"state-count", {}, {{"1.__lm_state_version", "1"}, {"1.__lm_state_count", "0"}},
         "Invalid prompt cache state count"},
        {"state-entry", {}, {{"1.__lm_state_version", "1"}, {"1.__lm_state_count", "1"}},
         "Invalid prompt cache state entry at index 0"},
        {"state-duplicate", {{"__lm_state_tensor_0", a}, {"__lm_state_tensor_1", a}},
         {{"1.__lm_state_version", "1"}, {"1.__lm_state_count", "2"}, {"1.__lm_state_0_key", "k"},
          {"1.__lm_state_1_key", "k"}},
         "Duplicate prompt cache state key: k"},
        {"state-extra-key", {{"__lm_state_tensor_0", a}},
         {{"1.__lm_state_version", "1"}, {"1.__lm_state_count", "1"}, {"1.__lm_state_0_key", "k"},
          {"1.__lm_state_extra", "x"}},
         "Unexpected prompt cache state metadata"},
        {"state-extra-tensor", {{"__lm_state_tensor_0", a}, {"__lm_state_tensor_9", a}},
         {{"1.__lm_state_version", "1"}, {"1.__lm_state_count", "1"}, {"1.__lm_state_0_key", "k"}},
         "Unexpected prompt cache state tensors"},
        {"counts", {}, {{"0.0.0", ""}, {"0.1.0", ""}, {"2.0", "KVCache"}}, "Mismatch in cache counts"},
        {"last-without-meta", {}, {{"0.0.0", ""}, {"2.0", "KVCache"}, {"2.1", "KVCache"}}, "Mismatch in cache counts"},
        {"array-key-3", {{"0.1.2", a}}, {{"0.0.0", ""}, {"2.0", "KVCache"}},
         "Corrupt prompt cache: invalid array key '0.1.2'."},
        {"array-key-alpha", {{"a.1", a}}, {{"0.0.0", ""}, {"2.0", "KVCache"}},
         "Corrupt prompt cache: invalid array key 'a.1'."},
        {"array-key-negative", {{"-1.0", a}}, {{"0.0.0", ""}, {"2.0", "KVCache"}},
         "Corrupt prompt cache: invalid array key '-1.0'."},
        {"array-key-range", {{"1.0", a}}, {{"0.0.0", ""}, {"2.0", "KVCache"}},
         "Corrupt prompt cache: invalid array key '1.0'."},
        {"gap", {{"0.2", a}}, {{"0.0.0", ""}, {"2.0", "KVCache"}},
         "Corrupt prompt cache: cache 0 has non-contiguous array indices."},
        {"unknown", {}, {{"0.0.0", ""}, {"2.0", "Mystery"}},
         "Unknown cache class: Mystery. Register custom cache types with registerKVCacheType(_:)."},
        {"restore", {{"0.0", a}}, {{"0.0.0", ""}, {"2.0", "KVCache"}},
         "Corrupt prompt cache: invalid KVCacheSimple state or metadata shape."},
        {"huge-meta-index", {}, {{"0.0.0", ""}, {"0.0.4000000000", "x"}, {"2.0", "KVCache"}},
         "Corrupt prompt cache: invalid metadata key '0.0.4000000000'."},
        {"huge-class-index", {}, {{"0.0.0", ""}, {"2.99999999999", "KVCache"}},
         "Corrupt prompt cache: invalid metadata key '2.99999999999'."},
        {"negative-class-index", {}, {{"0.0.0", ""}, {"2.-1", "KVCache"}},
         "Corrupt prompt cache: invalid metadata key '2.-1'."},
        // Keys and values of another element type would be converted into on the next update.
        {"integer-keys", {{"0.0", whole}, {"0.1", whole}}, {{"0.0.0", ""}, {"2.0", "KVCache"}},
         "Corrupt prompt cache: KVCacheSimple keys and values must be floating point."},
        {"boolean-rotating-values", {{"0.0", a}, {"0.1", tensor::asType(a, tensor::bool_)}},
         {{"0.0.0", "0"}, {"0.0.1", "4"}, {"0.0.2", "256"}, {"0.0.3", "2"}, {"0.0.4", "2"},
          {"2.0", "RotatingKVCache"}},
         "Corrupt prompt cache: RotatingKVCache keys and values must be floating point."},
        {"integer-chunked-keys", {{"0.0", whole}, {"0.1", a}}, {{"0.0.0", "4"}, {"0.0.1", "0"}, {"2.0", "ChunkedKVCache"}},
         "Corrupt prompt cache: ChunkedKVCache keys and values must be floating point."},
        {"float-quantized-weights",
         {{"0.0", a}, {"0.1", a}, {"0.2", a}, {"0.3", a}, {"0.4", a}, {"0.5", a}},
         {{"0.0.0", "256"}, {"0.0.1", "2"}, {"0.0.2", "64"}, {"0.0.3", "4"}, {"2.0", "QuantizedKVCache"}},
         "Corrupt prompt cache: invalid QuantizedKVCache state or metadata shape."},
        {"huge-rotating-step", {{"0.0", a}, {"0.1", a}},
         {{"0.0.0", "0"}, {"0.0.1", "4"}, {"0.0.2", "999999999999"}, {"0.0.3", "2"}, {"0.0.4", "2"},
          {"2.0", "RotatingKVCache"}},
         "Corrupt prompt cache: invalid RotatingKVCache state or metadata shape."},
    };
    for (const auto& c : cases) {
        const std::string file = path(c.name);
        write(file, c.tensors, c.header);
        // Adds the row's name to a failure, which would otherwise point at the same line for each
        // row.
        SCOPED_TRACE(c.name);
        expectLoadError(file, c.message);
    }
    // Ignored entries: non-numeric indices, other groups, single pieces; "0..1" is array 1 of cache 0.
    const std::string lenient = path("lenient");
    // Empty pieces of a key are dropped, so "0..0" reads as "0.0" and supplies the keys, with
    // "0.1" as the values. Header entries are treated more leniently than tensors: "0.x.0" is
    // skipped here, while the tensor key "a.1" in the table is an error.
    write(lenient, {{"0..0", a}, {"0.1", a}},
          {{"0.0.0", ""}, {"2.0", "KVCache"}, {"0.x.0", "?"}, {"2.x", "?"}, {"3.0", "?"}, {"0", "?"}, {"1.x..y", "z"},
           {"1.", "dropped"}});
    auto [caches, metadata] = loadPromptCache(lenient);
    // The array holds 2 positions, so an offset of 2 shows that both tensors reached cache 0.
    EXPECT_EQ(caches[0]->offset(), 2);
    // Of the group 1 entries, "1.x..y" loses its empty piece and becomes "x.y", and "1." has no
    // key left and disappears.
    EXPECT_EQ(metadata, (std::map<std::string, std::string>{{"x.y", "z"}}));

    // Only some standard exception is required for a file that does not exist; the exact type is
    // left open.
    EXPECT_THROW(loadPromptCacheSnapshot(path("does-not-exist")), std::exception);
}
