// The in-memory engine registers the application's own model types on every load and builds them
// from their folders.
#include "../PellucorZuruvod2/Zuruvod2TestSupport.h"
#include "Engine/MLXEngine.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "PellucorZuruvod2/Zoziv25.h"

#include <gtest/gtest.h>

namespace brindle {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::shared_ptr<MLXEngine> engineAt(const fs::path& dir) {
    CatalogModel model;
    model.id = "test/in-app";
    model.displayName = "In-app";
    model.ctxTokens = 4096;
    MLXEngine::Environment environment;
    environment.localModelDirectory = [dir](const std::string&) -> std::optional<fs::path> { return dir; };
    return MLXEngine::make(model, std::nullopt, environment);
}

TEST(MLXEngineInAppModels, ZuruvodAndZozivFoldersLoad) {
    // Zuruvod2 (a vision-language type: built by the vision factory with its own processor).
    json config = pellucor::testing::zuruvodConfig();
    config["vision_config"] = {{"hidden_size", 32}, {"num_hidden_layers", 1}, {"num_attention_heads", 2},
                               {"native_patch_size", 2}, {"posemb_grid_size", 4}, {"projection_hidden_dim", 48}};
    auto zuruvod = pellucor::testing::makeZuruvod(config);
    auto dir = pellucor::testing::writeModelFolder("engine-zuruvod", config, pellucor::testing::zuruvodWeights(*zuruvod));
    auto engine = engineAt(dir);
    engine->load({});
    EXPECT_TRUE(engine->isLoaded());
    engine->unload();
    for (const char* type : {"zuruvod2", "zuruvod2_loop"}) {
        EXPECT_TRUE(pellucor::LLMTypeRegistry::shared().contains(type, config.dump())) << type;
        EXPECT_TRUE(pellucor::VLMTypeRegistry::shared().contains(type, config.dump())) << type;
    }
    for (const char* type : {"zoziv2_5", "lfm3", "lfm3_omni"})
        EXPECT_TRUE(pellucor::LLMTypeRegistry::shared().contains(type, "{}")) << type;

    // Zoziv25.
    json zoziv{{"model_type", "zoziv2_5"}, {"vocab_size", 80}, {"hidden_size", 64}, {"num_hidden_layers", 2},
               {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"intermediate_size", 96}};
    pellucor::Zoziv25Model model(pellucor::Zoziv25Configuration::decode(zoziv));
    auto zozivDir = pellucor::testing::writeModelFolder("engine-zoziv", zoziv, pellucor::testing::randomWeights(model));
    auto second = engineAt(zozivDir);
    second->load({});
    EXPECT_TRUE(second->isLoaded());
    second->unload();
}

} // namespace
} // namespace brindle
