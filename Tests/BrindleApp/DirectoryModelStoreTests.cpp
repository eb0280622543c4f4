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

} // namespace
