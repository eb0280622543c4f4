// The folder given with "--model": a model runtime checkpoint runs in memory, a Tarnel folder
// (the repacker's output, with its manifest) on the SSD-streamed engine.

#include "App/DirectoryModelStore.h"



#include <gtest/gtest.h>

#include <filesystem>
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
        brindle::DirectoryModelStore store(dir);
        ASSERT_TRUE(store.localModel());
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

} // namespace
