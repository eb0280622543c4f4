// The built-in catalog, the streamed-variant tables, the stored JSON form and the refinement of
// entries from "config.json".
#include "Engine/UserDefaults.h"
#include "Models/CatalogModelJSON.h"
#include "Models/MLXStreamedInstall.h"
#include "Models/ModelCatalog.h"
#include "Models/StreamedMoEInstall.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace brindle;

TEST(Catalog, BuiltInListIndexAndFamilies) {
    ASSERT_EQ(ModelCatalog::models().size(), 40u);
    // Equal sizes prove the ids are unique, since two entries with one id would collapse into a
    // single map key.
    EXPECT_EQ(ModelCatalog::modelsByID().size(), 40u);
    const auto& qwen = ModelCatalog::modelsByID().at("mlx-community/Qwen3-4B-4bit");
    EXPECT_EQ(qwen.displayName, "Qwen3 4B");
    EXPECT_EQ(qwen.ctxTokens, 40960);
    EXPECT_EQ(qwen.extraEOSTokens, std::set<std::string>{"<|im_end|>"});
    // Lookup by id is case-sensitive, unlike the lookup by source repository in the streamed
    // tables.
    EXPECT_FALSE(ModelCatalog::modelsByID().count("mlx-community/qwen3-4b-4bit"));
    // An id with an "@" part names one subfolder of a repository, so the repository to fetch from
    // is kept apart from the id.
    const auto& lfm5 = ModelCatalog::modelsByID().at("LiquidAI/LFM2.5-2.6B-MLX@5bit");
    EXPECT_EQ(lfm5.sourceRepoID, "LiquidAI/LFM2.5-2.6B-MLX");
    EXPECT_EQ(lfm5.sourceSubfolder, "5bit");
    int restricted = 0;
    for (const auto& m : ModelCatalog::models()) {
        EXPECT_NE(m.category, CatalogModel::Category::imported);
        if (m.installRestriction) ++restricted;
        // Each streamed entry needs a variant under its own id, and the variant's source
        // repository must be a catalog entry too. A catalog row added without its variant row
        // fails here.
        if (m.backend == CatalogModel::Backend::streamedMoE) {
            const auto* v = StreamedMoEInstall::variant(m.id);
            // Stops before the next line would dereference a null pointer.
            ASSERT_TRUE(v) << m.id;
            EXPECT_TRUE(ModelCatalog::modelsByID().count(v->sourceRepoID)) << v->sourceRepoID;
        }
    }
    EXPECT_EQ(restricted, 1); // Flint: SSD-streamed only
    EXPECT_EQ(ModelCatalog::modelsByID().at("RecursiveSI/flint-int4").installRestriction,
              "Flint runs only as an SSD-streamed model in this build.");

    ASSERT_EQ(ModelCatalog::families().size(), 16u);
    EXPECT_EQ(ModelCatalog::family("quenby")->name, "Quenby");
    // Family ids and badge names match exactly, case included. An unknown or empty id gives no
    // family rather than a default one.
    EXPECT_FALSE(ModelCatalog::family("Quenby"));
    EXPECT_FALSE(ModelCatalog::family(""));
    EXPECT_TRUE(ModelCatalog::family("llama")->badges.empty());
    EXPECT_EQ(ModelCatalog::family("qwen36")->badges.size(), 4u);
    EXPECT_EQ(ModelFamily::badge("New"), ModelFamily::Badge::newModel);
    EXPECT_FALSE(ModelFamily::badge("new"));
}

TEST(Catalog, StreamedVariantTables) {
    EXPECT_EQ(StreamedMoEInstall::variants().size(), 6u);
    // Lookup by source repository ignores case, but lookup by the variant's own id does not, so
    // code holding an id must keep its spelling.
    EXPECT_EQ(StreamedMoEInstall::variantForSource("MLX-COMMUNITY/QWEN3.6-35B-A3B-4BIT")->modelID,
              "streamed-moe/qwen3.6-35b-a3b-4bit");
    EXPECT_FALSE(StreamedMoEInstall::variant("STREAMED-MOE/QWEN3.6-35B-A3B-4BIT"));
    for (const auto& v : StreamedMoEInstall::variants()) {
        // Streaming support is asked of the source repository. The variant's own id is not such a
        // source and must answer false.
        EXPECT_TRUE(StreamedMoEInstall::supportsSSDStreaming(v.sourceRepoID));
        EXPECT_FALSE(StreamedMoEInstall::supportsSSDStreaming(v.modelID));
    }
    EXPECT_EQ(StreamedMoEInstall::variant("streamed-moe/gemma-4-26b-a4b-it-4bit")->architecture,
              StreamedMoEArchitecture::gemma4);
    EXPECT_TRUE(StreamedMoEInstall::variantForSource("mlx-community/gemma-4-26b-a4b-it-4bit"));
    EXPECT_EQ(MLXStreamedInstall::variantForSource("mlx-community/dazovoz-2-mini-4bit")->modelID,
              "mlx-streamed/dazovoz-2-mini-4bit");
    const auto& z = MLXStreamedInstall::zuruvod2Mini4Bit();
    // One size per layer, 24 in all. Layers 19 and 20 differ, so code must index this table and
    // not multiply one layer's size by the layer count.
    ASSERT_EQ(z.expertBytesPerLayer.size(), 24u);
    EXPECT_EQ(z.expertBytesPerLayer[19], 4478976u);
    EXPECT_EQ(z.expertBytesPerLayer[20], 8211456u);
    auto artifacts = StreamedModelInstallPaths{"/m/X.tarnel"}.removableArtifacts();
    // The side files are the install path with a suffix added, and the order is fixed: checkpoint,
    // partial folder, then the finished pack.
    EXPECT_EQ(artifacts, (std::vector<std::filesystem::path>{"/m/X.tarnel.resume.json", "/m/X.tarnel.partial", "/m/X.tarnel"}));
    EXPECT_EQ(streamedMoEArchitecture("lfm2moe"), StreamedMoEArchitecture::lfm2moe);
    // Architecture names match exactly; an unknown spelling gives no value.
    EXPECT_FALSE(streamedMoEArchitecture("LFM2MOE"));
    // The user's thinking switch applies to Gemma 4 and Qwen 3.6 only.
    using A = StreamedMoEArchitecture;
    for (auto [architecture, optional] : std::vector<std::pair<A, bool>>{{A::gemma4, true}, {A::qwen36, true},
                                                                          {A::lfm2moe, false}, {A::flint, false}})
        EXPECT_EQ(thinkingIsOptional(architecture), optional) << streamedMoEArchitectureText(architecture);
}

TEST(Catalog, DerivedNamesContextAndPages) {
    const auto& byID = ModelCatalog::modelsByID();
    // The same display name gets a prefix telling how the model runs, so the two Gemma entries can
    // be told apart in the picker. The Qwen3 4B entry gets none.
    EXPECT_EQ(ModelCatalog::pickerDisplayName(byID.at("mlx-community/gemma-4-26b-a4b-it-4bit")), "In memory · Gemma 4 26B A4B");
    EXPECT_EQ(ModelCatalog::pickerDisplayName(byID.at("streamed-moe/gemma-4-26b-a4b-it-4bit")), "SSD · Gemma 4 26B A4B");
    EXPECT_EQ(ModelCatalog::pickerDisplayName(byID.at("mlx-community/Qwen3-4B-4bit")), "Qwen3 4B");
    InMemoryUserDefaults defaults;
    // A streamed entry takes its window from the user's setting, or 4096 when none is stored.
    EXPECT_EQ(ModelCatalog::runtimeContextTokens(byID.at("streamed-moe/qwen3.6-35b-a3b-4bit"), defaults), 4096);
    defaults.setValue("streamedModel.runtime.contextTokens", std::int64_t(16384));
    EXPECT_EQ(ModelCatalog::runtimeContextTokens(byID.at("streamed-moe/qwen3.6-35b-a3b-4bit"), defaults), 16384);
    // The stored 16384 is still set here, but an in-memory entry keeps its own window.
    EXPECT_EQ(ModelCatalog::runtimeContextTokens(byID.at("mlx-community/Qwen3-4B-4bit"), defaults), 40960);
    // A subfolder leads to the tree page of that folder; without one the link is the plain
    // repository page.
    EXPECT_EQ(ModelCatalog::huggingFaceURL(byID.at("LiquidAI/LFM2.5-2.6B-MLX@5bit")),
              "https://huggingface.co/LiquidAI/LFM2.5-2.6B-MLX/tree/main/5bit");
    CatalogModel m = byID.at("mlx-community/Qwen3-4B-4bit");
    EXPECT_EQ(ModelCatalog::huggingFaceURL(m), "https://huggingface.co/mlx-community/Qwen3-4B-4bit");
    // An empty subfolder counts as none, otherwise the link would end in "/tree/main/".
    m.sourceSubfolder = "";
    EXPECT_EQ(ModelCatalog::huggingFaceURL(m), "https://huggingface.co/mlx-community/Qwen3-4B-4bit");
}

TEST(Catalog, StoredJSONForm) {
    // Leaves out backend, vision, thinking and the source fields to show their defaults. The
    // repeated token tests that the list is read into a set.
    const char* minimal = R"({"id":"a/b","displayName":"B","sizeGB":1.5,"ctxTokens":8192,"quantLabel":"MLX",
        "category":"imported","blurb":"x","extraEOSTokens":["e","e"]})";
    CatalogModel m = CatalogModelJSON::decode(minimal);
    EXPECT_EQ(m.backend, CatalogModel::Backend::mlx);
    EXPECT_FALSE(m.thinking);
    EXPECT_FALSE(m.supportsVision);
    EXPECT_FALSE(m.sourceSubfolder || m.sourceRepoID || m.installRestriction);
    EXPECT_EQ(m.extraEOSTokens.size(), 1u);
    auto written = nlohmann::json::parse(CatalogModelJSON::encode(m));
    // Eight keys were read and ten are written, so of the six fields left at their defaults only
    // two are stored and the rest stay absent.
    EXPECT_EQ(written.size(), 10u);
    // Reading back what was written must give an equal entry, defaults included.
    EXPECT_EQ(CatalogModelJSON::decode(CatalogModelJSON::encode(m)), m);
    const CatalogModel& full = ModelCatalog::modelsByID().at("LiquidAI/LFM2.5-2.6B-MLX@mxfp4");
    EXPECT_EQ(CatalogModelJSON::decodeList(CatalogModelJSON::encodeList({full}))[0], full);

    // Returns the minimal entry with one key set. The value is itself JSON text, so a case can use
    // a wrong type or null; each call parses afresh, so cases do not affect each other.
    auto with = [&](const std::string& key, const std::string& value) {
        auto j = nlohmann::json::parse(minimal);
        j[key] = nlohmann::json::parse(value);
        return j.dump();
    };
    // Null is refused for the token list, while null for thinking further down means "no reasoning
    // markers".
    EXPECT_THROW(CatalogModelJSON::decode(with("extraEOSTokens", "null")), CatalogDecodingError);
    EXPECT_THROW(CatalogModelJSON::decode(with("backend", "\"gpu\"")), CatalogDecodingError);
    // The object has only three of the configuration's four members, and a partial one is refused
    // rather than filled in.
    EXPECT_THROW(CatalogModelJSON::decode(with("thinking", R"({"open":"<t>","close":"</t>","startsInside":true})")),
                 CatalogDecodingError);
    EXPECT_THROW(CatalogModelJSON::decode(with("ctxTokens", "\"8192\"")), CatalogDecodingError);
    // A window written as a whole float (another writer's 4096.0) is the integer; one stored list
    // entry written so must not make the user's whole import list unreadable.
    EXPECT_EQ(CatalogModelJSON::decode(with("ctxTokens", "4096.0")).ctxTokens, 4096);
    EXPECT_EQ(CatalogModelJSON::decodeList("[" + with("ctxTokens", "4.096e3") + "]").at(0).ctxTokens, 4096);
    // Refused in turn: a fraction, a number far too large, 2^63, which is one past the signed
    // 64-bit range, and a boolean.
    for (const char* bad : {"4096.5", "1e300", "9223372036854775808", "true"})
        EXPECT_THROW(CatalogModelJSON::decode(with("ctxTokens", bad)), CatalogDecodingError) << bad;
    EXPECT_FALSE(CatalogModelJSON::decode(with("thinking", "null")).thinking);
    EXPECT_TRUE(CatalogModelJSON::decode(with("extraEOSTokens", "[]")).extraEOSTokens.empty());
    // The outer value must be an array and each element an object.
    EXPECT_THROW(CatalogModelJSON::decodeList("{}"), CatalogDecodingError);
    EXPECT_THROW(CatalogModelJSON::decodeList("[1]"), CatalogDecodingError);

    // The tokens are a set, so entries that differ only in token order are equal.
    CatalogModel a = m, b = m;
    a.extraEOSTokens = {"x", "y"};
    b.extraEOSTokens = {"y", "x"};
    EXPECT_EQ(a, b);
}

TEST(Catalog, CapabilityRefinementTable) {
    // Passing no configuration stands for a repository whose "config.json" could not be had, which
    // leaves only the id to go by.
    auto imported = [](const std::string& repo, const std::optional<std::string>& config) {
        return ModelCatalog::importedModel(repo, false, config);
    };
    auto gemma = imported("me/g", R"({"model_type":"gemma4_text","max_position_embeddings":131072})");
    EXPECT_EQ(gemma.thinking->open, "<|channel>thought");
    // The window is the one known for this model type, not the 131072 from the configuration.
    EXPECT_EQ(gemma.ctxTokens, 262144);
    EXPECT_TRUE(gemma.extraEOSTokens.count("<turn|>"));
    EXPECT_EQ(imported("me/q", R"({"model_type":" qwen3 "})").thinking->startsInside, false);
    EXPECT_TRUE(imported("me/q", "{\"model_type\":\"\u00a0qwen3\u3000\"}").thinking) << "Unicode white space is trimmed";
    // White space around the type is trimmed, but its case must match.
    EXPECT_FALSE(imported("me/q", R"({"model_type":"Qwen3"})").thinking);
    // Every Qwen 3.5 file, the expert model's text-only one too, starts inside its reasoning.
    for (const char* type : {"qwen3_5_text", "qwen3_5_moe_text"}) {
        const auto qwen35 = imported("me/q35", std::string(R"({"model_type":")") + type + R"("})");
        // Stops the test before the dereference below when no reasoning markers were found.
        ASSERT_TRUE(qwen35.thinking) << type;
        EXPECT_EQ(*qwen35.thinking, (ThinkingConfig{"<think>", "</think>", true, true})) << type;
    }
    // SmolLM3 reasons like Qwen3: the model opens "<think>" itself, and the switch applies.
    auto smol = imported("HuggingFaceTB/SmolLM3-3B", R"({"model_type":"smollm3","max_position_embeddings":65536})");
    ASSERT_TRUE(smol.thinking);
    EXPECT_EQ(*smol.thinking, (ThinkingConfig{"<think>", "</think>", false, true}));
    EXPECT_EQ(smol.ctxTokens, 65536);
    EXPECT_EQ(smol.extraEOSTokens, std::set<std::string>{"<|im_end|>"});
    // The window from a configuration is capped at 1048576, so 4000000 is cut down.
    EXPECT_EQ(imported("me/l", R"({"model_type":"llama","max_position_embeddings":4000000})").ctxTokens, 1048576);
    // Each of these is not a positive whole number, so the default window of 8192 stays. A number
    // in quotes is not converted.
    for (const char* v : {"true", "131072.5", "\"131072\"", "0", "-5", "null"})
        EXPECT_EQ(imported("me/l", std::string(R"({"model_type":"llama","max_position_embeddings":)") + v + "}").ctxTokens,
                  8192)
            << v;
    // An outer key that is present but null hides the nested one. The nested value is used only
    // when the outer key is missing, as in the next check.
    EXPECT_EQ(imported("me/l", R"({"max_position_embeddings":null,"text_config":{"max_position_embeddings":32768}})").ctxTokens,
              8192);
    EXPECT_EQ(imported("me/l", R"({"text_config":{"max_position_embeddings":32768}})").ctxTokens, 32768);
    // Text that does not parse is no error: the entry keeps its defaults, as with no
    // configuration.
    auto notJSON = imported("me/l", std::string("not json"));
    EXPECT_EQ(notJSON.ctxTokens, 8192);
    EXPECT_FALSE(notJSON.thinking);
    // The display name is the last path part, and a trailing slash is ignored.
    EXPECT_EQ(imported("me/name/", std::nullopt).displayName, "name");
    EXPECT_EQ(imported("a/b/c", std::nullopt).displayName, "c");

    // Id cases win over the configuration.
    const auto& byID = ModelCatalog::modelsByID();
    auto bonsai = ModelCatalog::applyingKnownCapabilities(byID.at("zidid-ml/Ternary-Bonsai-2-27B-mlx-2bit"), std::nullopt);
    // Applying the refinement twice changes nothing more, so it can be repeated on entries already
    // refined.
    EXPECT_EQ(bonsai, ModelCatalog::applyingKnownCapabilities(bonsai, std::nullopt));
    // Known ids are recognised without regard to case, even with no configuration.
    auto caseA = imported("Zidid-ML/Ternary-Bonsai-27B-MLX-2bit", std::nullopt);
    EXPECT_EQ(caseA.ctxTokens, 262144);
    EXPECT_EQ(caseA.extraEOSTokens, std::set<std::string>{"<|im_end|>"});
    auto quenby = ModelCatalog::applyingKnownCapabilities(byID.at("streamed-moe/quenby-1.5-35b-a3b-4bit"), std::nullopt);
    EXPECT_TRUE(quenby.extraEOSTokens.count("<|endoftext|>"));
    // The name rule is tied to the model version: this later number in the name gets no reasoning
    // markers.
    EXPECT_FALSE(imported("me/Quenby-2.0-x", std::nullopt).thinking);
    for (const char* id : {"mlx-community/Dazovoz-2-Mini-4bit", "mlx-streamed/dazovoz-2-mini-4bit", "thinkingmachines/Dazovoz-2-Mini"}) {
        // The configuration claims "llama", yet the markers and window come from the id.
        auto z = ModelCatalog::applyingKnownCapabilities(byID.at(id), std::string(R"({"model_type":"llama"})"));
        EXPECT_EQ(z.thinking->open, "<|content_thinking|>") << id;
        EXPECT_EQ(z.ctxTokens, 1048576);
    }
    // Built-in entries never take the configuration's context length.
    auto qwen = ModelCatalog::applyingKnownCapabilities(byID.at("mlx-community/Qwen3-4B-4bit"),
                                                         std::string(R"({"model_type":"qwen3","max_position_embeddings":131072})"));
    // An imported entry of this type could take 131072, but the built-in 40960 was chosen for the
    // catalog and stays.
    EXPECT_EQ(qwen.ctxTokens, 40960);
}
