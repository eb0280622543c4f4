/*
 * Exercises the factory that turns a model directory into a drafter: config.json is decoded, its
 * model_type picks a builder, and the built model goes to a weight loader. Two of the tests pass a
 * counting lambda as that loader, so type selection and error mapping run without weight files;
 * the last one leaves the loader out and reads a real safetensors file. The type table is one
 * function static shared by the tests, while registries, counters and scratch directories belong
 * to a single test.
 */
#include "LoadFixtures.h"

#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"
#include "PellucorCommon/Loading/DecodingError.h"

#include "Tensor/nn/Linear.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace pellucor;

namespace {

// The family string records which builder made the object, which is how the tests tell the
// registered types apart. The one linear layer gives the weight test something to load.
class TinyDrafter final : public MTPDrafterModel {
public:
    explicit TinyDrafter(std::string family) : family(std::move(family)) {
        proj = std::make_shared<tensor::nn::Linear>(4, 4);
        // The name given here is the prefix of the weight keys, so the file in the last test
        // stores "proj.weight" and "proj.bias".
        registerModule("proj", proj);
    }
    std::string family;
    std::shared_ptr<tensor::nn::Linear> proj;
    void validateCompatibility(const LanguageModel&) const override {}
    tensor::Array draftBlock(LanguageModel&, const tensor::Array&, const tensor::Array&, const MTPSharedKV&,
                             const std::optional<tensor::Array>&, std::int64_t, std::int64_t blockSize,
                             LogitSampler&) override {
        // The block size counts the token already known, so a block of 4 yields three drafts.
        return tensor::zeros({blockSize - 1}, tensor::int32);
    }
};

// Function statics make registration happen once, on the first call, however many tests ask for
// the table. The table is declared before the flag because the flag's initializer writes into it.
MTPDrafterTypes& testTypes() {
    static MTPDrafterTypes types;
    static const bool registered = [] {
        MTPDrafterTypes& t = types;
        // This entry takes a predicate ahead of the builder, so a matching model_type is not
        // enough: "qwen3" with another architecture is reported as unsupported.
        t.registerModelType(
            "qwen3",
            [](const ConfigurationBytes& bytes) {
                // With exceptions turned off, parse returns a discarded value on bad input;
                // is_object() is then false and the predicate declines instead of throwing.
                const auto json = nlohmann::json::parse(bytes, nullptr, false);
                if (!json.is_object() || !json.contains("architectures")) return false;
                for (const auto& a : json["architectures"])
                    if (a == "Lfm2DSparkDraftModel") return true;
                return false;
            },
            [](const ConfigurationBytes&) { return std::make_shared<TinyDrafter>("lfm2"); });
        t.registerModelType("qwen3_5_mtp", [](const ConfigurationBytes&) { return std::make_shared<TinyDrafter>("qwen"); });
        // A family that decodes a configuration of its own and needs "hidden_size".
        t.registerModelType("strict_family", [](const ConfigurationBytes& bytes) -> std::shared_ptr<MTPDrafterModel> {
            (void)nlohmann::json::parse(bytes).at("hidden_size").get<int>();
            // Reached when "hidden_size" exists and is a number; otherwise the JSON library has
            // already thrown, and the factory reports that as a decoding error.
            return std::make_shared<TinyDrafter>("strict");
        });
        // Throws a type unrelated to JSON decoding, so a test can see that the factory does not
        // rewrap a builder's own failure.
        t.registerModelType("failing_family", [](const ConfigurationBytes&) -> std::shared_ptr<MTPDrafterModel> {
            throw std::domain_error("no memory for this drafter");
        });
        return true;
    }();
    (void)registered;
    return types;
}

// An empty config string means that no config.json is written, which is how the missing-file case
// is made.
ResolvedModelConfiguration directoryWith(const std::string& name, const std::string& config) {
    auto dir = loadfixtures::scratchDirectory(name);
    if (!config.empty()) loadfixtures::writeText(dir / "config.json", config);
    return ResolvedModelConfiguration::forDirectory(dir.string());
}

} // namespace

TEST(GenerationMTPDrafterFactoryTests, TypeSelectionAndConfigurationErrors) {
    // Counts calls of the weight loader, so the totals below show which loads got as far as a
    // built model.
    int loads = 0;
    MTPDrafterRegistry known;
    MTPDrafterModelFactory factory(testTypes(), known,
                                   [&](const std::string&, MTPDrafterModel&, const auto&, WeightFileSelection,
                                       const std::set<ModelComponent>&) { ++loads; });
    // One of the two optionals is set per case: family when the load should succeed, unsupported
    // when the type should be refused under that name.
    struct Case {
        const char* name;
        std::string config;
        std::optional<std::string> family;
        std::optional<std::string> unsupported;
    };
    const std::vector<Case> cases{
        {"lfm2 block drafter", R"({"model_type": "qwen3", "architectures": ["Lfm2DSparkDraftModel"]})", "lfm2", {}},
        {"other qwen3 refused", R"({"model_type": "qwen3", "architectures": ["Qwen3ForCausalLM"]})", {}, "qwen3"},
        {"json5 accepted", "{model_type: 'qwen3_5_mtp', // comment\n}", "qwen", {}},
        {"unregistered type", R"({"model_type": "gemma4_assistant"})", {}, "gemma4_assistant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = directoryWith("drafter-types", c.config);
        try {
            auto context = factory.load(resolved);
            // Checked before the dereference below; a load that succeeds for a case expecting
            // refusal ends the test here.
            ASSERT_TRUE(c.family);
            EXPECT_EQ(dynamic_cast<TinyDrafter&>(*context.model).family, *c.family);
            EXPECT_EQ(context.configuration.id, ModelConfiguration::Identifier(LocalDirectory{resolved.modelDirectory}));
            EXPECT_TRUE(context.configuration.defaultPrompt.empty());
        } catch (const ModelFactoryError& e) {
            ASSERT_TRUE(c.unsupported) << e.what();
            EXPECT_EQ(e.kind(), ModelFactoryError::Case::unsupportedModelType);
            EXPECT_EQ(e.detail(), *c.unsupported);
        }
    }
    // The lfm2 and json5 cases reach the loader; the two refused types must fail before it.
    EXPECT_EQ(loads, 2);

    // Files that cannot be read or decoded, and a family whose own configuration does not decode.
    struct ErrorCase {
        const char* name;
        std::string config;
        ModelFactoryError::Case kind;
        // Holds the start of the message, because the rest contains a model name that depends on
        // the scratch directory.
        std::string message;
    };
    const std::vector<ErrorCase> errors{
        {"missing config", "", ModelFactoryError::Case::configurationFileError, "Error reading 'config.json' for model '"},
        {"bad json", "{\"model_type\": ", ModelFactoryError::Case::configurationDecodingError,
         "Failed to parse config.json for model '"},
        {"no model type", R"({"hidden_size": 4})", ModelFactoryError::Case::configurationDecodingError,
         "Failed to parse config.json for model '"},
        {"family refuses", R"({"model_type": "strict_family"})", ModelFactoryError::Case::configurationDecodingError,
         "Failed to parse config.json for model '"},
        {"quantization out of range", R"({"model_type": "no_such_drafter", "quantization": {"group_size": 0, "bits": 4}})",
         ModelFactoryError::Case::configurationDecodingError, "Failed to parse config.json for model '"},
        {"unknown type", R"({"model_type": "no_such_drafter"})", ModelFactoryError::Case::unsupportedModelType,
         "Unsupported model type: no_such_drafter"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.name);
        // The element's index goes into the directory name, drafter-error-0 to drafter-error-5, so
        // the missing-config case cannot pick up a config.json written for another.
        auto resolved = directoryWith(std::string("drafter-error-") + std::to_string(&c - errors.data()), c.config);
        try {
            factory.load(resolved);
            ADD_FAILURE() << "loaded";
        } catch (const ModelFactoryError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            // Searching backwards from position 0 can match at the start alone, so this is a
            // prefix test.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            if (c.kind != ModelFactoryError::Case::unsupportedModelType) {
                EXPECT_EQ(e.fileName(), "config.json");
                EXPECT_EQ(e.modelName(), resolved.name);
            }
        }
    }
    EXPECT_THROW(factory.load(directoryWith("drafter-bad-type", R"({"model_type": 7})")), ModelFactoryError);
    // A builder's other failure passes unchanged.
    EXPECT_THROW(factory.load(directoryWith("drafter-builder-fails", R"({"model_type": "failing_family"})")),
                 std::domain_error);
    // Still the two loads from the first loop: a failing configuration or builder never reaches
    // the weight loader.
    EXPECT_EQ(loads, 2);
}

TEST(GenerationMTPDrafterFactoryTests, GenericLoadOperationsServeDrafters) {
    // A local directory through the generic directory form, with weight progress reported.
    auto resolved = directoryWith("drafter-generic", R"({"model_type": "qwen3_5_mtp"})");
    int loads = 0;
    MTPDrafterRegistry known;
    MTPDrafterModelFactory factory(testTypes(), known,
                                   [&](const std::string& directory, MTPDrafterModel&, const auto&, WeightFileSelection,
                                       const std::set<ModelComponent>&) {
                                       EXPECT_EQ(directory, resolved.modelDirectory);
                                       ++loads;
                                   });
    // The generic form wants a tokenizer loader. The one passed here throws when used, as checked
    // below, so a load that asked it for a tokenizer would run into that error.
    auto container = factory.loadContainer(resolved.modelDirectory, MTPDrafterModelFactory::noTokenizer());
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(container->configuration().id, ModelConfiguration::Identifier(LocalDirectory{resolved.modelDirectory}));
    EXPECT_THROW(MTPDrafterModelFactory::noTokenizer().load(resolved.modelDirectory), std::logic_error);

    // Through the generic interface.
    ModelFactoryOf<MTPDrafterContext, std::shared_ptr<MTPDrafterContainer>>& generic = factory;
    // Comparing addresses shows that the factory refers to the registry it was given and holds no
    // copy.
    EXPECT_EQ(&generic.modelRegistry(), &known);
    auto context = generic.load(resolved.modelDirectory, MTPDrafterModelFactory::noTokenizer());
    EXPECT_NE(dynamic_cast<TinyDrafter*>(context.model.get()), nullptr);
}

TEST(GenerationMTPDrafterFactoryTests, LoadsWeightsAndWrapsTheContext) {
    auto resolved = directoryWith("drafter-weights", R"({"model_type": "qwen3_5_mtp"})");
    std::vector<float> w(16);
    // Sixteen different values, all exact in binary (index 5 gives 0.3125), so the loaded weights
    // can be compared for equality and a misplaced element would show.
    for (int i = 0; i < 16; ++i) w[std::size_t(i)] = float(i) / 16.0f;
    tensor::saveSafetensors((std::filesystem::path(resolved.modelDirectory) / "model.safetensors").string(),
                            {{"proj.weight", tensor::Array(w, {4, 4})}, {"proj.bias", tensor::zeros({4})}}, {});
    MTPDrafterRegistry known;
    // No loader argument this time, so the factory's own loader reads the file.
    MTPDrafterModelFactory factory(testTypes(), known);
    auto container = factory.loadContainer(resolved);
    auto loaded = container->perform([](MTPDrafterContext& c) {
        return dynamic_cast<TinyDrafter&>(*c.model).proj->parameters().at("weight").toVector<float>();
    });
    EXPECT_EQ(loaded, w);
    EXPECT_EQ(container->configuration().defaultPrompt, "");

    const auto all = MTPDrafterRegistry::all();
    // An assertion, because front() and back() below need a list that is not empty.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all.front().name(), "mlx-community/gemma-4-26B-A4B-it-assistant-bf16");
    EXPECT_EQ(all.back().name(), "LiquidAI/LFM2.5-8B-A1B-DSpark");
    // Both factories use one model registry, but their type registries are separate objects.
    EXPECT_EQ(&MTPDrafterModelFactory::shared().modelRegistry(), &MTPDrafterModelFactory::visionLanguage().modelRegistry());
    EXPECT_TRUE(MTPDrafterRegistry::shared().contains("LiquidAI/LFM2.5-2.6B-DSpark"));
    EXPECT_NE(&MTPDrafterTypeRegistry::shared(), &MTPDrafterTypeRegistry::visionLanguage());
}
