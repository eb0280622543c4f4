// Model support checks from "config.json" (the types the runtime's registries build), and tiny
// checkpoints of them loaded by the in-memory engine with its hub downloader.
#include "../PellucorZuruvod2/ModelFolderSupport.h"
#include "Engine/MLXEngine.h"
#include "Hub/HubClient.h"
#include "LoopbackHub.h"
#include "Models/HubDownloader.h"
#include "Models/ModelSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/DeepseekV2.h"
#include "PellucorLLM/Models/Mellum.h"
#include "PellucorVLM/VLMTypeRegistry.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using namespace brindle;
namespace fs = std::filesystem;
using nlohmann::json;

// Each row compares the full message, so a change of wording fails as surely as a change of rule.
// Architecture names are matched with case: "llama" passes and "Llama" does not. A "quantization"
// block outranks "quantization_config": gptq alone is refused, gptq beside 4-bit settings is
// accepted. Values are checked at the top level, in per-layer overrides and inside "text_config",
// and a null counts as unset.
TEST(ModelSupport, UnsupportedReasonTable) {
    struct Case {
        const char* config;
        std::optional<std::string> reason;
    } cases[] = {
        {"not json", "Couldn't read the model config."},
        {"[]", "Couldn't read the model config."},
        {R"({"model_type":"   "})", "Model config is missing a model type."},
        // White space is Unicode white space: no-break, ideographic and line-separator spaces.
        {"{\"model_type\":\"\u00a0\u3000\u2028\"}", "Model config is missing a model type."},
        {R"({})", "Model config is missing a model type."},
        {R"({"model_type":"Llama"})", "Architecture \u201cLlama\u201d isn't supported."},
        {R"({"model_type":"llama"})", std::nullopt},
        {R"({"model_type":"llama","quantization_config":{"quant_method":"gptq"}})",
         "This is a PyTorch gptq build, which Brindle can't run. Look for a 4-bit or 8-bit safetensors version of this model."},
        {R"({"model_type":"zuruvod2","quantization_config":{"quant_method":"modelopt"}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"bits":4},"quantization_config":{"quant_method":"gptq"}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"bits":4,"group_size":64}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"bits":7}})", "7-bit quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"group_size":16}})", "Group size 16 isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":"4"}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"bits":"+4"}})", std::nullopt},
        // Integers written as text: all of the 64-bit range (19 digits), and nothing past it.
        {R"({"model_type":"llama","quantization":{"bits":"9223372036854775807"}})",
         "9223372036854775807-bit quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":"-9223372036854775808"}})",
         "-9223372036854775808-bit quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":"9223372036854775808"}})", "Quantization bit width isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":"+-4"}})", "Quantization bit width isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":" 4"}})", "Quantization bit width isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":-9.2233720368547758e18}})",
         "-9223372036854775808-bit quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":9.2233720368547758e18}})", "Quantization bit width isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":true}})", "Quantization bit width isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":4.5}})", "Quantization bit width isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":null}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"group_size":"x"}})", "Quantization group size isn't supported."},
        {R"({"model_type":"llama","quantization":{"mode":"nvfp4","group_size":32}})", "NVFP4 group size 32 isn't supported."},
        {R"({"model_type":"llama","quantization":{"mode":"mxfp8","bits":4}})", "4-bit MXFP8 quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"mode":"fp8"}})", "Quantization mode \u201cfp8\u201d isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":4,"group_size":64,"model.layers.0.mlp":{"bits":3}}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"bits":4,"model.layers.0.mlp":{"bits":7}}})", "7-bit quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"mode":"nvfp4","a":{"bits":8}}})", "8-bit NVFP4 quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"b":{"bits":6,"group_size":7},"a":{"bits":-3}}})", "-3-bit quantization isn't supported."},
        {R"({"model_type":"gemma4","text_config":{"quantization":{"bits":9}}})", "9-bit quantization isn't supported."},
    };
    // The floating-point rows sit on the edge of the 64-bit range: -9.2233720368547758e18 is
    // exactly -2^63, which fits and is named in the message, while the positive value is 2^63, one
    // past the largest integer, so the message names no number. In the row with overrides "b" and
    // "a", the expected message is about "a" although "b" is written first.
    for (const auto& c : cases) EXPECT_EQ(ModelSupport::unsupportedReason(c.config), c.reason) << c.config;
    // Builds balanced JSON: 5000 objects nested inside the outer one, an empty object at the
    // centre, and a closing brace for each opening one. The text is well formed, so its depth is
    // the only thing to refuse.
    std::string deep = R"({"model_type":"llama","quantization":)";
    for (int i = 0; i < 5000; ++i) deep += R"({"bits":4,"x":)";
    deep += "{}";
    for (int i = 0; i < 5000; ++i) deep += "}";
    deep += "}";
    // Any message will do here, since the optional is true when it holds one; what counts is that
    // the call returns.
    EXPECT_TRUE(ModelSupport::unsupportedReason(deep)) << "a hostile nesting is refused, not recursed into";
}

// The supported types are whatever the runtime's registries build: the text and vision-language
// tables, and the application's own types.
TEST(ModelSupport, SupportedTypesAreTheRegistriesTypes) {
    std::vector<std::string> built;
    for (const auto& row : pellucor::LLMTypeRegistry::builtInRows()) built.push_back(row.modelType);
    for (const auto& type : pellucor::VLMTypeRegistry::builtInModelTypes()) built.push_back(type);
    // These names are written out by hand, unlike the two lists above, so a type added to the
    // application is not covered until it is added here as well.
    for (const char* type : {"lfm3", "lfm3_omni", "zoziv2_5", "zuruvod2", "zuruvod2_loop"}) built.push_back(type);
    // Plain "llava" is skipped because its answer depends on the vision tower as well as on the
    // type; the expectations after the loop cover it.
    for (const auto& type : built)
        if (type != "llava")
            EXPECT_EQ(ModelSupport::unsupportedReason(R"({"model_type":")" + type + R"("})"), std::nullopt) << type;
    // LLaVA folders as transformers saves them: a Pixtral tower runs, another one is named.
    EXPECT_EQ(ModelSupport::unsupportedReason(R"({"model_type":"llava","vision_config":{"model_type":"pixtral"}})"),
              std::nullopt);
    EXPECT_EQ(ModelSupport::unsupportedReason(R"({"model_type":"llava","vision_config":{"model_type":"siglip_vision_model"}})"),
              "LLaVA with the \u201csiglip_vision_model\u201d vision tower isn't supported.");
    // With no "vision_config" at all, the tower is taken to be "clip_vision_model", and the model
    // is refused under that name.
    EXPECT_EQ(ModelSupport::unsupportedReason(R"({"model_type":"llava"})"),
              "LLaVA with the \u201cclip_vision_model\u201d vision tower isn't supported.");
    // The two mixture-of-experts decoders the list once left out.
    for (const char* type : {"deepseek_v2", "mellum"})
        EXPECT_EQ(ModelSupport::unsupportedReason(R"({"model_type":")" + std::string(type) + R"("})"), std::nullopt) << type;
    // A type no registry builds is still refused.
    pellucor::LLMTypeRegistry::shared();
    EXPECT_FALSE(pellucor::LLMTypeRegistry::shared().contains("deepseek_v9"));
    EXPECT_EQ(ModelSupport::unsupportedReason(R"({"model_type":"deepseek_v9"})"), "Architecture \u201cdeepseek_v9\u201d isn't supported.");
}

// Two layers are enough for both kinds of block: "first_k_dense_replace" of 1 keeps layer 0 dense
// and leaves layer 1 with the experts, of which 2 out of 4 serve each token.
json tinyDeepseekV2() {
    return {{"model_type", "deepseek_v2"}, {"vocab_size", 80}, {"hidden_size", 64}, {"intermediate_size", 64},
            {"moe_intermediate_size", 32}, {"num_hidden_layers", 2}, {"num_attention_heads", 4},
            {"num_key_value_heads", 4}, {"n_shared_experts", 1}, {"n_routed_experts", 4},
            {"kv_lora_rank", 32}, {"qk_rope_head_dim", 16}, {"v_head_dim", 16}, {"qk_nope_head_dim", 16},
            {"num_experts_per_tok", 2}, {"first_k_dense_replace", 1}, {"max_position_embeddings", 512}};
}

// Both per-layer lists need one entry for each of the two layers, so they change together with
// "num_hidden_layers". Layer 0 pairs sliding-window attention with a dense block, layer 1 full
// attention with a sparse one. The doubled braces round "rope_theta" matter: with a single pair
// nlohmann::json would build an array of two values instead of an object.
json tinyMellum() {
    return {{"model_type", "mellum"}, {"hidden_size", 64}, {"num_hidden_layers", 2}, {"intermediate_size", 64},
            {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"num_experts", 4},
            {"num_experts_per_tok", 2}, {"moe_intermediate_size", 32}, {"vocab_size", 80},
            {"sliding_window", 4}, {"layer_types", {"sliding_attention", "full_attention"}},
            {"mlp_layer_types", {"dense", "sparse"}},
            {"rope_parameters", {{"full_attention", {{"rope_theta", 50000.0}}},
                                 {"sliding_attention", {{"rope_theta", 10000.0}}}}}};
}

// One configuration both shapes the model and is written to the folder, so the weights fit the
// config beside them. Callers must pass different names, because one of them deletes files from
// its folder.
fs::path tinyMellumFolder(const std::string& name) {
    pellucor::MellumModel model(pellucor::MellumConfiguration::decode(tinyMellum()));
    return pellucor::testing::writeModelFolder(name, tinyMellum(), pellucor::testing::randomWeights(model));
}

std::shared_ptr<MLXEngine> loadableEngine(const std::string& id, const fs::path& dir, std::shared_ptr<pellucor::Downloader> downloader = nullptr) {
    CatalogModel model;
    model.id = id;
    model.displayName = id;
    model.ctxTokens = 4096;
    MLXEngine::Environment environment;
    // The id passed in is ignored, so one folder can be opened under several ids. The path is
    // captured by value because the callback outlives this call's reference to it.
    environment.localModelDirectory = [dir](const std::string&) -> std::optional<fs::path> { return dir; };
    environment.downloader = std::move(downloader);
    return MLXEngine::make(model, std::nullopt, environment);
}

// Checkpoints of both import as supported and load in the in-memory engine.
TEST(ModelSupport, DeepSeekV2AndMellumCheckpointsLoad) {
    pellucor::DeepseekV2Model deepseek(pellucor::DeepseekV2Configuration::decode(tinyDeepseekV2()));
    const std::pair<json, fs::path> cases[] = {
        {tinyDeepseekV2(), pellucor::testing::writeModelFolder("support-deepseek-v2", tinyDeepseekV2(),
                                                               pellucor::testing::randomWeights(deepseek))},
        {tinyMellum(), tinyMellumFolder("support-mellum")},
    };
    for (const auto& [config, dir] : cases) {
        const std::string type = config["model_type"];
        EXPECT_EQ(ModelSupport::unsupportedReason(config.dump()), std::nullopt) << type;
        auto engine = loadableEngine("test/" + type, dir);
        // ASSERT ends the test here, since the checks below would say nothing about a model that
        // failed to load; the second model then goes untried.
        ASSERT_NO_THROW(engine->load({})) << type;
        EXPECT_TRUE(engine->isLoaded()) << type;
        engine->unload();
    }
}

// The engine hands the hub downloader to the model factory: a snapshot that holds only its
// weights takes its tokenizer from the repository (here a hub on 127.0.0.1), into the hub cache.
TEST(HubDownloader, FetchesWhatTheConfigurationNamesAndTheDiskLacks) {
    const auto dir = tinyMellumFolder("support-no-tokenizer");
    std::map<std::string, skerrow::testing::LoopbackHub::File> files;
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        std::ifstream in(dir / name, std::ios::binary);
        // The bytes must be read before the file is removed, since this copy is the only one left
        // afterwards. Binary mode keeps them exactly as written.
        files[name].bytes = std::string(std::istreambuf_iterator<char>(in), {});
        fs::remove(dir / name);
    }
    // Declared before the downloader and the engine, so it is destroyed after them and can answer
    // for as long as they exist.
    skerrow::testing::LoopbackHub server;
    server.setRepository("org/tiny-mellum", std::string(40, 'c'), files);
    hub::HubClient::Options options;
    options.endpoint = server.baseURL();
    options.cacheDirectory = fs::path(BRINDLE_BINARY_DIR) / "test-scratch" / "hub-downloader" / "hub";
    // Clears what an earlier run left: a cached tokenizer would satisfy the search below without
    // any download. A directory that doesn't exist is not an error for remove_all.
    fs::remove_all(options.cacheDirectory);
    auto downloader = std::make_shared<HubDownloader>(std::make_shared<hub::HubClient>(options));

    auto engine = loadableEngine("org/tiny-mellum", dir, downloader);
    ASSERT_NO_THROW(engine->load({}));
    EXPECT_TRUE(engine->isLoaded());
    engine->unload();
    bool fetched = false;
    for (fs::recursive_directory_iterator it(options.cacheDirectory), end; it != end; ++it)
        fetched = fetched || it->path().filename() == "tokenizer.json";
    EXPECT_TRUE(fetched);
    EXPECT_FALSE(server.requests().empty());

    // Without a downloader the load fails on the missing tokenizer; a folder opened on this
    // computer never asks the hub.
    EXPECT_ANY_THROW(loadableEngine("org/tiny-mellum", dir)->load({}));
    // Forgets the requests of the first load, so that the empty list below speaks for the "local/"
    // load alone.
    server.clearRequests();
    // Folder and downloader are those of the load that succeeded, so the id's prefix alone
    // accounts for the failure and the hub's silence. This relies on the earlier download having
    // gone to the cache and not into the folder.
    EXPECT_ANY_THROW(loadableEngine("local/tiny-mellum", dir, downloader)->load({}));
    EXPECT_TRUE(server.requests().empty());

    // An id that isn't a repository is refused before anything is asked.
    EXPECT_THROW(downloader->download("not-a-repo", std::nullopt, {"*.json"}, false, {}), HuggingFaceDownloaderError);
}

// Vision is recognised by the type or by a "vision_config" that has something in it: "llama" with
// {"a":1} counts, with {} it doesn't. The type can also rule it out, as "lfm3" does despite its
// filled block. Unreadable text gives false.
TEST(ModelSupport, VisionTable) {
    EXPECT_TRUE(ModelSupport::visionCapable(R"({"model_type":"qwen2_vl"})"));
    EXPECT_FALSE(ModelSupport::visionCapable(R"({"model_type":"lfm3","vision_config":{"a":1}})"));
    EXPECT_FALSE(ModelSupport::visionCapable(R"({"model_type":"llama","vision_config":{}})"));
    EXPECT_TRUE(ModelSupport::visionCapable(R"({"model_type":"llama","vision_config":{"a":1}})"));
    EXPECT_FALSE(ModelSupport::visionCapable("nope"));
}
