// The folder given with "--model": a model runtime checkpoint runs in memory, a Tarnel folder
// (the repacker's output, with its manifest) on the SSD-streamed engine.

#include "App/DirectoryModelStore.h"
#include "Data/TextRules.h"
#include "AppTestSupport.h"
#include "Engine/UserDefaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <fstream>

namespace {

namespace fs = std::filesystem;

fs::path freshFolder(const std::string& name) {
    auto dir = fs::path(BRINDLE_BINARY_DIR) / "test-scratch" / "directory-model" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(DirectoryModelStore, ATarnelFolderRunsOnTheStreamedEngine) {
    struct Case {
        const char* folder;
        const char* file;
        brindle::CatalogModel::Backend backend;
    } cases[] = {
        {"tiny.tarnel", "manifest.json", brindle::CatalogModel::Backend::streamedMoE},
        {"tiny-mlx", "config.json", brindle::CatalogModel::Backend::mlx},
    };
    for (const auto& c : cases) {
        auto dir = freshFolder(c.folder);
        std::ofstream(dir / c.file) << "{}";
        // Its size counts the files in its folders too: a pack's layer files are most of it (a
        // 2.4 GB pack was listed as its 366.5 MB of resident weights).
        fs::create_directories(dir / "packed_experts");
        std::ofstream(dir / "packed_experts" / "layer_00.bin") << std::string(1000, 'x');
        fs::create_directory_symlink(dir, dir / "packed_experts" / "loop");
        brindle::DirectoryModelStore store(dir);
        ASSERT_TRUE(store.localModel());
        EXPECT_EQ(store.folders()[0].bytes, 1002u) << c.folder;
        EXPECT_EQ(store.localModel()->id, std::string("local/") + c.folder);
        EXPECT_EQ(store.localModel()->backend, c.backend) << c.folder;
        EXPECT_EQ(store.availableDirectory(store.localModel()->id), fs::weakly_canonical(dir));
    }
}

std::string manifestOf(const std::string& family) {
    return R"({"magic":"TARNEL","versionMajor":1,"versionMinor":0,"flags":{},"modelID":"m","files":{},)"
           R"("expertsPerLayer":1,"numLayers":1,"expertStride":16384,"arch":{"family":")" +
           family +
           R"(","hiddenSize":8,"ffnIntermediate":8,"moeIntermediateSize":8,"numHeads":1,"numKVHeads":1,)"
           R"("numFullKVHeads":1,"headDim":8,"fullHeadDim":8,"vocabSize":8,"slidingWindow":0,)"
           R"("finalLogitSoftcap":0,"ropeTheta":1,"fullRopeTheta":1,"partialRotaryFactor":1,"numLayers":1,)"
           R"("numExperts":1,"topKExperts":1,"tieWordEmbeddings":true,"attentionKEqV":false,)"
           R"("hiddenActivation":"silu","fullAttentionLayerMask":[1]}})";
}

TEST(DirectoryModelStore, ATarnelFolderOfEachFamilyGetsItsReasoningMarkers) {
    using brindle::ThinkingConfig;
    struct Case {
        const char* family;
        ThinkingConfig thinking;
    } cases[] = {
        {"gemma4", {"<|channel>thought", "<channel|>", false, true}},
        {"qwen36", {"<think>", "</think>", true, true}},
        {"lfm2moe", {"<think>", "</think>", true, false}},
        {"flint", {"<think>", "</think>", false, false}},
    };
    for (const auto& c : cases) {
        auto dir = freshFolder(std::string(c.family) + ".tarnel");
        // The family is all that is read here; the load checks the rest.
        std::ofstream(dir / "manifest.json") << manifestOf(c.family);
        brindle::DirectoryModelStore store(dir);
        ASSERT_TRUE(store.localModel());
        EXPECT_EQ(store.localModel()->backend, brindle::CatalogModel::Backend::streamedMoE);
        EXPECT_EQ(store.localModel()->thinking, c.thinking) << c.family;
    }
    // An unreadable manifest or an unknown family: still the streamed engine, whose load reports
    // the fault, and no markers.
    for (const std::string& text : {std::string("{}"), std::string("not json"), manifestOf("other")}) {
        auto dir = freshFolder("broken.tarnel");
        std::ofstream(dir / "manifest.json") << text;
        brindle::DirectoryModelStore store(dir);
        ASSERT_TRUE(store.localModel());
        EXPECT_EQ(store.localModel()->backend, brindle::CatalogModel::Backend::streamedMoE);
        EXPECT_FALSE(store.localModel()->thinking) << text;
    }
}

fs::path modelFolder(const std::string& name, const std::string& config = R"({"model_type":"qwen3"})") {
    return brindle::testing::writeModelFolder(fs::path(BRINDLE_BINARY_DIR) / "test-scratch" / "directory-model" / name, config);
}

TEST(DirectoryModelStore, AnOpenedFolderIsCheckedAndNamedReadably) {
    using brindle::DirectoryModelStore;
    auto good = modelFolder("good");
    EXPECT_EQ(DirectoryModelStore::validationError(good), std::nullopt);
    // A configuration edited by hand, read as the model's loader reads it: comments and a
    // trailing comma are no fault; its model type still counts.
    EXPECT_EQ(DirectoryModelStore::validationError(modelFolder("edited", "{\n  // by hand\n  \"model_type\": \"qwen3\",\n}\n")),
              std::nullopt);
    auto editedGpt2 = modelFolder("edited-gpt2", "{\"model_type\": \"gpt2\", /* old */ }");
    ASSERT_TRUE(DirectoryModelStore::validationError(editedGpt2));
    EXPECT_NE(DirectoryModelStore::validationError(editedGpt2)->find("Architecture \u201Cgpt2\u201D isn't supported."),
              std::string::npos);
    struct Case {
        const char* folder;
        std::function<void(const fs::path&)> damage;
        const char* startOfMessage;
        const char* whatToDo = ""; // how the message ends: what the user can do about it
    } cases[] = {
        {"no-config", [](const fs::path& d) { fs::remove(d / "config.json"); }, "\u201Cno-config\u201D isn't a model folder: it has no config.json."},
        {"bad-config", [](const fs::path& d) { std::ofstream(d / "config.json") << "{oops"; }, "\u201Cbad-config\u201D has a config.json that can't be read.",
         " Download the model again, or choose another folder."},
        {"no-weights", [](const fs::path& d) { fs::remove(d / "model.safetensors"); }, "\u201Cno-weights\u201D has no complete model weights",
         " Download the model again, or choose the folder that holds its weights."},
        {"missing-shard", [](const fs::path& d) {
             std::ofstream(d / "model.safetensors.index.json") << R"({"weight_map":{"a":"model-00002.safetensors"}})";
         }, "\u201Cmissing-shard\u201D has no complete model weights"},
        {"no-tokenizer", [](const fs::path& d) { fs::remove(d / "tokenizer.json"); }, "\u201Cno-tokenizer\u201D has no tokenizer (tokenizer.json).",
         " Put the model's tokenizer.json into the folder, or choose another one."},
        // What a refused download of an architecture the runtime lacks left: its configuration.
        {"gpt2", [](const fs::path& d) {
             for (const char* f : {"model.safetensors", "tokenizer.json"}) fs::remove(d / f);
             std::ofstream(d / "config.json") << R"({"model_type":"gpt2"})";
         }, "\u201Cgpt2\u201D can't be opened: Architecture \u201Cgpt2\u201D isn't supported."},
        {"a-file", [](const fs::path& d) { fs::remove_all(d); std::ofstream(d) << "x"; }, "\u201Ca-file\u201D isn't a folder.",
         " Choose the model's folder, the one that holds its config.json."},
    };
    for (const auto& c : cases) {
        auto dir = modelFolder(c.folder);
        c.damage(dir);
        auto error = DirectoryModelStore::validationError(dir);
        ASSERT_TRUE(error) << c.folder;
        EXPECT_EQ(error->rfind(c.startOfMessage, 0), 0u) << *error;
        EXPECT_TRUE(error->size() >= std::strlen(c.whatToDo) &&
                    error->compare(error->size() - std::strlen(c.whatToDo), std::string::npos, c.whatToDo) == 0)
            << *error;
        DirectoryModelStore store;
        EXPECT_FALSE(store.add(dir).model) << c.folder;
        EXPECT_TRUE(store.catalogModels().empty());
    }

    // The name: the hub checkpoint in config.json, else the folder, or its parent when the
    // folder's own name says nothing.
    EXPECT_EQ(DirectoryModelStore::readableName(modelFolder("q", R"({"_name_or_path":"Qwen/Qwen3-0.6B"})")), "Qwen3-0.6B");
    EXPECT_EQ(DirectoryModelStore::readableName(modelFolder("Llama-3.2-1B", R"({"_name_or_path":"/home/me/llama"})")), "Llama-3.2-1B");
    // A folder named for its storage takes the name of the folder above that names the model;
    // a precision stays beside it.
    const struct {
        const char* top;
        const char* below;
        const char* name;
    } nested[] = {
        {"Qwen3-4B", "mlx", "Qwen3-4B"},
        {"Qwen3-4B", "mlx/", "Qwen3-4B"},
        {"Gemma-3-1B", "model", "Gemma-3-1B"},
        {"Phi-4", "models/mlx", "Phi-4"},
        {"Phi-4", "4bit", "Phi-4 (4bit)"},
        {"models--org--Tiny-Chat", "snapshots/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Tiny-Chat"},
        {"Tiny-Chat", "snapshots/0123456789abcdef0123456789abcdef01234567", "Tiny-Chat"},
    };
    for (const auto& c : nested) {
        auto folder = freshFolder(c.top) / c.below;
        fs::create_directories(folder);
        EXPECT_EQ(DirectoryModelStore::readableName(folder), c.name) << c.top << "/" << c.below;
    }
}

// A safetensors file of one byte tensor of `bytes` bytes, cut to `keep` bytes of data; returns
// its full length.
std::uintmax_t writeWeights(const fs::path& file, std::size_t bytes, std::size_t keep) {
    std::string header = R"({"w":{"dtype":"U8","shape":[)" + std::to_string(bytes) + R"(],"data_offsets":[0,)" +
                         std::to_string(bytes) + "]}}";
    while (header.size() % 8) header += ' ';
    std::string out;
    for (int i = 0; i < 8; ++i) out += char((header.size() >> (8 * i)) & 0xFF);
    out += header + std::string(keep, 'w');
    std::ofstream(file, std::ios::binary) << out;
    return 8 + header.size() + bytes;
}

TEST(DirectoryModelStore, ACutWeightFileIsCaughtWhenTheFolderIsOpened) {
    using brindle::DirectoryModelStore;
    // One file: whole, cut in its data, cut inside its header.
    auto single = modelFolder("cut-single");
    writeWeights(single / "model.safetensors", 4096, 4096);
    EXPECT_EQ(DirectoryModelStore::validationError(single), std::nullopt);
    const auto full = writeWeights(single / "model.safetensors", 4096, 1000);
    const auto cut = fs::file_size(single / "model.safetensors");
    EXPECT_EQ(DirectoryModelStore::validationError(single),
              "This model's files are incomplete: model.safetensors is " + brindle::text::groupedDigits(cut) + " of " +
                  brindle::text::groupedDigits(full) + " bytes. Download it again.");
    // Byte counts in groups of three, as a person reads them.
    for (auto [n, text] : {std::pair{0ull, "0"}, std::pair{999ull, "999"}, std::pair{1000ull, "1,000"},
                           std::pair{167725532ull, "167,725,532"}, std::pair{335451064ull, "335,451,064"}})
        EXPECT_EQ(brindle::text::groupedDigits(n), text);
    DirectoryModelStore store;
    auto added = store.add(single);
    EXPECT_FALSE(added.model);
    EXPECT_EQ(added.error.rfind("This model's files are incomplete: model.safetensors", 0), 0u) << added.error;
    {
        const std::string prefix = std::string("\x40", 1) + std::string(7, '\0') + "{\"w\":"; // 64 header bytes, 5 there
        std::ofstream(single / "model.safetensors", std::ios::binary) << prefix;
    }
    EXPECT_EQ(DirectoryModelStore::validationError(single),
              "This model's files are incomplete: model.safetensors is cut short (13 bytes). Download it again.");

    // Shards of an index: the cut one is named.
    auto sharded = modelFolder("cut-shards");
    fs::remove(sharded / "model.safetensors");
    std::ofstream(sharded / "model.safetensors.index.json")
        << R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})";
    writeWeights(sharded / "model-00001-of-00002.safetensors", 512, 512);
    writeWeights(sharded / "model-00002-of-00002.safetensors", 512, 512);
    EXPECT_EQ(DirectoryModelStore::validationError(sharded), std::nullopt);
    writeWeights(sharded / "model-00002-of-00002.safetensors", 512, 100);
    auto error = DirectoryModelStore::validationError(sharded);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("This model's files are incomplete: model-00002-of-00002.safetensors is ", 0), 0u) << *error;
}

// A folder that was opened and then went away (moved, deleted, replaced by a file) says so when a
// message asks for its model, with what to do.
TEST(DirectoryModelStore, AFolderThatWentAwaySaysSoWhenItsModelIsAskedFor) {
    auto dir = modelFolder("goes-away");
    brindle::DirectoryModelStore store;
    auto added = store.add(dir);
    ASSERT_TRUE(added.model) << added.error;
    const auto id = added.model->id;
    const auto failure = [&] {
        try {
            store.downloadAndWait(id);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(failure(), "no error");
    const auto path = store.availableDirectory(id).value_or(dir).string();
    fs::remove_all(dir);
    EXPECT_EQ(failure(), "The model folder " + path +
                             " is no longer there: it was moved or deleted. Open it again with Open a Model "
                             "Folder\u2026, or choose another model.");
    std::ofstream(dir) << "not a folder";
    EXPECT_EQ(failure(), "The model folder " + path + " can't be read. Check that it is a folder you may open.");
    fs::remove(dir);
}

TEST(DirectoryModelStore, SeveralFoldersAreListedAndRememberedAcrossLaunches) {
    using brindle::DirectoryModelStore;
    brindle::InMemoryUserDefaults defaults;
    auto first = modelFolder("one/mlx", R"({"_name_or_path":"org/First-Model"})");
    auto second = modelFolder("two/mlx");
    fs::path stored;
    {
        DirectoryModelStore store;
        int changes = 0;
        store.onChange = [&] { ++changes; };
        auto a = store.add(first), b = store.add(second);
        ASSERT_TRUE(a.model && b.model);
        EXPECT_NE(a.model->id, b.model->id); // two folders named "mlx"
        EXPECT_EQ(a.model->displayName, "First-Model");
        EXPECT_EQ(b.model->displayName, "two");
        EXPECT_EQ(store.add(first).model->id, a.model->id); // listed once
        EXPECT_EQ(changes, 2);
        EXPECT_EQ(store.availableDirectory(b.model->id), fs::weakly_canonical(second));
        EXPECT_GT(store.folders()[0].bytes, 64u);
        store.save(defaults);
        EXPECT_TRUE(store.remove(a.model->id));
        EXPECT_FALSE(store.model(a.model->id));
    }
    // The next launch: both folders, in order, plus the folder of an earlier version's setting.
    auto legacy = modelFolder("legacy");
    defaults.setValue(DirectoryModelStore::directorySettingKey, legacy.string());
    DirectoryModelStore relaunched(DirectoryModelStore::storedDirectories(defaults));
    auto models = relaunched.catalogModels();
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[0].displayName, "legacy");
    EXPECT_EQ(models[1].displayName, "First-Model");
    EXPECT_EQ(models[2].displayName, "two");
    // A remembered folder that has gone is listed but cannot be chosen.
    fs::remove_all(second);
    EXPECT_FALSE(relaunched.isAvailable(models[2].id));
    // The earlier version's folder, taken off the list, stays off at the next launch.
    relaunched.remove(models[0].id);
    relaunched.save(defaults);
    EXPECT_FALSE(defaults.string(DirectoryModelStore::directorySettingKey));
    EXPECT_EQ(DirectoryModelStore(DirectoryModelStore::storedDirectories(defaults)).catalogModels().size(), 2u);
}

} // namespace
