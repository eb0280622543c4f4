// The in-memory engine registers the application's own model types on every load and builds them
// from their folders.
#include "../PellucorZuruvod2/Zuruvod2TestSupport.h"
#include "Engine/MLXEngine.h"
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/LFM3.h"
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

TEST(MLXEngineInAppModels, LFM3TakesTheApplicationsReadingOfItsConfiguration) {
    // The engine registers its types on load; a folder of any registered type will do.
    json zoziv{{"model_type", "zoziv2_5"}, {"vocab_size", 80}, {"hidden_size", 64}, {"num_hidden_layers", 2},
               {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"intermediate_size", 96}};
    pellucor::Zoziv25Model zozivModel(pellucor::Zoziv25Configuration::decode(zoziv));
    auto engine = engineAt(pellucor::testing::writeModelFolder("engine-lfm3-registration", zoziv,
                                                                pellucor::testing::randomWeights(zozivModel)));
    engine->load({});
    engine->unload();

    // Settings under "text_config" (the top-level vocabulary is ignored), a layer kind of its own
    // name ("attention": full attention), rotary settings keyed by that name, sandwich norms by
    // default (as the published model has them).
    json text{{"vocab_size", 64}, {"hidden_size", 32}, {"num_hidden_layers", 4}, {"num_attention_heads", 4},
              {"num_key_value_heads", 2}, {"head_dim", 8}, {"intermediate_size", 48},
              {"layer_types", {"conv", "attention", "sliding_attention", "full_attention"}},
              {"rope_parameters",
               {{"attention", {{"rope_type", "proportional"}, {"rope_theta", 500.0}, {"partial_rotary_factor", 0.5}}}}}};
    json config{{"model_type", "lfm3"}, {"vocab_size", 999}, {"text_config", text}};
    // The logits' shape of a three-token prompt through fresh caches.
    auto promptLogitsShape = [](pellucor::LFM3Model& model) {
        auto caches = model.newCache(pellucor::GenerateParameters());
        const pellucor::LMInput::Text prompt{tensor::Array(std::vector<int32_t>{1, 2, 3}, {1, 3}), std::nullopt};
        return model.forward(prompt, caches).logits.shape();
    };
    for (const char* type : {"lfm3", "lfm3_omni"}) {
        auto built = pellucor::LLMTypeRegistry::shared().createModel(config.dump(), type);
        auto* model = dynamic_cast<pellucor::LFM3Model*>(built.get());
        ASSERT_NE(model, nullptr) << type;
        EXPECT_EQ(model->vocabularySize, 64);
        // A checkpoint with weights under "language_model." loads those alone: other keys, a
        // top-level copy of the same tensor included, are dropped.
        const tensor::Array norm = tensor::ones({32}), other = tensor::zeros({32});
        auto prepared = model->prepareCheckpoint(pellucor::ModelCheckpoint(
            {{"language_model.model.embedding_norm.weight", norm}, {"model.embedding_norm.weight", other},
             {"model.vision_tower.x", other}, {"lm_head.weight", other}},
            {}, {}));
        ASSERT_EQ(prepared.weights.size(), 1u) << type;
        EXPECT_EQ(prepared.weights.begin()->first, "model.embedding_norm.weight");
        EXPECT_EQ(prepared.weights.begin()->second.id(), norm.id());
        // The model's defaults for chat conventions, and no tokenizer check.
        EXPECT_EQ(model->toolCallFormat(), std::nullopt);
        EXPECT_FALSE(model->reasoningConfig().has_value());
        EXPECT_EQ(model->kvHeads(), (std::vector<int64_t>{0, 2, 2, 2}));
        const auto& c = model->configuration;
        using Kind = pellucor::LFM3Configuration::LayerType;
        EXPECT_EQ(c.layerTypes, (std::vector<Kind>{Kind::conv, Kind::fullAttention, Kind::slidingAttention, Kind::fullAttention}));
        EXPECT_TRUE(c.useSandwichNorm);
        EXPECT_NE(model->model->layers[1]->postOperatorNorm, nullptr);
        EXPECT_FLOAT_EQ(c.ropeParametersOfLayer(1).ropeTheta, 500.0f);
        EXPECT_FLOAT_EQ(c.ropeParametersOfLayer(1).partialRotaryFactor, 0.5f);
        // Layers without an entry: base 10000 over the whole head.
        EXPECT_FLOAT_EQ(c.ropeParametersOfLayer(3).ropeTheta, 10000.0f);
        EXPECT_FLOAT_EQ(c.ropeParametersOfLayer(3).partialRotaryFactor, 1.0f);
        EXPECT_EQ(pellucor::LFM3Configuration::decodeInApp(c.encode()).encode(), c.encode());
        EXPECT_EQ(promptLogitsShape(*model), (std::vector<int64_t>{1, 3, 64}));
    }
    // Rotary values read as the lenient configuration value reads a number: texts take the
    // defaults (base 10000, the whole head), a one-element list or a Boolean is a number.
    struct Lenient {
        json entry;
        float theta, factor;
    };
    const std::vector<Lenient> lenientEntries{
        {{{"rope_type", 3}, {"rope_theta", "fast"}, {"partial_rotary_factor", "half"}}, 10000.0f, 1.0f},
        {{{"rope_type", "proportional"}, {"rope_theta", {2500.0}}, {"partial_rotary_factor", {0.25}}}, 2500.0f, 0.25f},
        {{{"rope_type", "proportional"}, {"rope_theta", 700}, {"partial_rotary_factor", false}}, 700.0f, 0.0f},
    };
    for (const auto& entry : lenientEntries) {
        json lenient = config;
        lenient["text_config"]["rope_parameters"]["attention"] = entry.entry;
        auto leniently = pellucor::LLMTypeRegistry::shared().createModel(lenient.dump(), "lfm3");
        const auto& read = dynamic_cast<pellucor::LFM3Model*>(leniently.get())->configuration;
        EXPECT_FLOAT_EQ(read.ropeParametersOfLayer(1).ropeTheta, entry.theta) << entry.entry.dump();
        EXPECT_FLOAT_EQ(read.ropeParametersOfLayer(1).partialRotaryFactor, entry.factor) << entry.entry.dump();
    }
    json sandwich = config;
    sandwich["text_config"]["use_sandwich_norm"] = false;
    auto withoutNorms = pellucor::LLMTypeRegistry::shared().createModel(sandwich.dump(), "lfm3");
    EXPECT_EQ(dynamic_cast<pellucor::LFM3Model*>(withoutNorms.get())->model->layers[0]->postFFNNorm, nullptr);

    // Where the file is silent or names a switch of the published model, the published model's
    // reading holds.
    struct Published {
        std::function<void(json&)> change;
        std::function<void(const pellucor::LFM3Model&)> check;
    };
    using Kind = pellucor::LFM3Configuration::LayerType;
    const std::vector<Published> published{
        // Its layer pattern, its rotary entries (the full layers rotate half the head from a base
        // of 1e6) and its head size of 128.
        {[](json& t) { t.erase("layer_types"); t.erase("rope_parameters"); t.erase("head_dim"); },
         [](const pellucor::LFM3Model& m) {
             EXPECT_EQ(m.configuration.layerTypes, (std::vector<Kind>{Kind::conv, Kind::conv, Kind::fullAttention, Kind::conv}));
             EXPECT_EQ(m.configuration.headDim, 128);
             const auto rope = m.configuration.ropeParametersOfLayer(2);
             EXPECT_FLOAT_EQ(rope.ropeTheta, 1e6f);
             EXPECT_FLOAT_EQ(rope.partialRotaryFactor, 0.5f);
             EXPECT_EQ(m.model->layers[2]->attention->qProj->weight.shape(0), 4 * 128);
         }},
        // A share of the head only for the proportional type: a default entry rotates it whole.
        {[](json& t) { t["rope_parameters"]["attention"]["rope_type"] = "default"; },
         [](const pellucor::LFM3Model& m) { EXPECT_FLOAT_EQ(m.configuration.ropeParametersOfLayer(1).partialRotaryFactor, 1.0f); }},
        {[](json& t) { t["rope_parameters"]["attention"].erase("rope_type"); },
         [](const pellucor::LFM3Model& m) { EXPECT_FLOAT_EQ(m.configuration.ropeParametersOfLayer(1).partialRotaryFactor, 1.0f); }},
        // No output gate, and biased projections.
        {[](json& t) { t["use_attention_gate"] = false; t["attention_bias"] = true; },
         [](const pellucor::LFM3Model& m) {
             const auto& attention = *m.model->layers[1]->attention;
             EXPECT_EQ(attention.gateProj, nullptr);
             for (const auto& projection : {attention.qProj, attention.kProj, attention.vProj, attention.oProj})
                 EXPECT_TRUE(projection->bias.valid());
             const auto again = pellucor::LFM3Configuration::decodeInApp(m.configuration.encode());
             EXPECT_FALSE(again.useAttentionGate);
             EXPECT_TRUE(again.attentionBias);
         }},
    };
    for (const auto& c : published) {
        json changed = config;
        c.change(changed["text_config"]);
        auto built = pellucor::LLMTypeRegistry::shared().createModel(changed.dump(), "lfm3");
        auto* model = dynamic_cast<pellucor::LFM3Model*>(built.get());
        ASSERT_NE(model, nullptr);
        c.check(*model);
        EXPECT_EQ(promptLogitsShape(*model), (std::vector<int64_t>{1, 3, 64}));
    }

    struct Refusal {
        std::function<void(json&)> change;
        std::string key, text;
    };
    const std::vector<Refusal> refusals{
        {[](json& t) { t["layer_types"].erase(0); }, "layer_types", "layer_types has 3 entries for 4 layers"},
        {[](json& t) { t["rope_parameters"]["attention"]["rope_theta"] = 0; }, "rope_parameters.attention", ""},
        // The keys are read in order: the sizes first, then the kinds of the layers.
        {[](json& t) { t.erase("hidden_size"); t.erase("vocab_size"); }, "hidden_size", ""},
        {[](json& t) { t.erase("num_key_value_heads"); t.erase("layer_types"); }, "num_key_value_heads", ""},
        {[](json& t) { t.erase("intermediate_size"); t["layer_types"].erase(0); }, "intermediate_size", ""},
        {[](json& t) { t["norm_eps"] = "small"; t.erase("layer_types"); }, "norm_eps", ""},
        // Every key is read before the layer count is checked against the kinds.
        {[](json& t) { t["sliding_window"] = "wide"; t["layer_types"].erase(0); }, "sliding_window", ""},
        {[](json& t) { t["rope_parameters"]["attention"] = 3; t["layer_types"].erase(0); }, "rope_parameters.attention", ""},
        {[](json& t) { t["tie_word_embeddings"] = "yes"; t["layer_types"].erase(0); }, "tie_word_embeddings", ""},
    };
    for (const auto& refusal : refusals) {
        json bad = config;
        refusal.change(bad["text_config"]);
        try {
            pellucor::LLMTypeRegistry::shared().createModel(bad.dump(), "lfm3");
            ADD_FAILURE() << refusal.key;
        } catch (const pellucor::DecodingError& e) {
            EXPECT_EQ(e.codingPath(), refusal.key);
            if (!refusal.text.empty()) EXPECT_EQ(e.description(), refusal.text);
        }
    }
}

} // namespace
} // namespace brindle
