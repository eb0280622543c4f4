/*
 * Checks how a vision-language model directory becomes a working model and processor: which
 * processor class and settings its JSON files yield, what the type registries and the catalogue
 * return, and how a whole load behaves. Tests write small files into a named scratch directory,
 * call the resolver or the factory on it, and compare the result or the error text. Several tests
 * rewrite one directory step by step, so their blocks depend on the files left by earlier ones.
 * The registries reached through shared() belong to the whole process; the test that adds
 * resolvers does so on a registry of its own.
 */
#include "PellucorVLM/Models/Qwen2VL.h"
#include "PellucorVLM/Models/GlmOcrProcessor.h"
#include "PellucorVLM/Models/MuseVovodadProcessor.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/Models/Qwen3VLProcessor.h"
#include "PellucorVLM/VLMModelFactory.h"
#include "PellucorVLM/VLMProcessorLoading.h"
#include "PellucorVLM/VLMProcessorTypeRegistry.h"
#include "PellucorVLM/VLMRegistry.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "VLMTestSupport.h"

#include "../PellucorLLM/DecoderTestSupport.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryRegistry.h"

#include "Tensor/io/Safetensors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace pellucor::testing;

// Empties the directory before handing it out, so files of an earlier run cannot decide a lookup.
// For the same reason, asking for a name again wipes what was written under it, and tests need
// distinct names.
fs::path scratchDirectory(const std::string& name) {
  fs::path dir = fs::path(decoderScratch(name));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Replaces the whole file. The stream is a temporary that is flushed and closed at the end of the
// statement, so the text is on disk before the next call reads it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Ignores the directory it is given, so the scratch models need no tokenizer files and the token
// ids are known in advance.
class FixedTokenizerLoader : public TokenizerLoader {
public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override { return VisionTokenizer::make(); }
};

// ---- Processor configuration loading -----------------------------------------------------------

VLMProcessorLoadingContext contextOf(const std::string& type, const std::string& config = "{}") {
  // The default "{}" serves the cases that turn on the model type or on a processor file. The
  // fallback cases pass a full configuration, because the generated settings are taken from it.
  return VLMProcessorLoadingContext{"test/model", type, config};
}

// Works through one directory in sequence; changing the order of the writes changes what the later
// expectations see.
TEST(VLMProcessorLoading, SearchOrderAndClassResolution) {
  VLMProcessorLoadingRegistry& shared = VLMProcessorLoadingRegistry::shared();
  const fs::path dir = scratchDirectory("processor-order");
  write(dir / "processor_config.json", R"({"processor_class": "B"})");
  // The comment and the trailing comma are not strict JSON, so this also requires a lenient
  // reader. Both files declare a class, and "A" shows that this one is consulted first.
  write(dir / "preprocessor_config.json", R"({"processor_class": "A", /* lenient */ "x": 1,})");
  auto resolved = resolveProcessorConfiguration(dir.string(), contextOf("llava"), shared);
  EXPECT_EQ(resolved.processorType, "A");
  // Parsing and dumping would lose the comment, so finding its word shows that the text is passed
  // on unchanged when the other file has nothing to add.
  EXPECT_NE(resolved.data.find("lenient"), std::string::npos); // the file's own bytes

  // The processor's own settings in "processor_config.json" join the image processor's file where
  // it lacks them; its keys win, nested records and a file that does not read add nothing.
  write(dir / "processor_config.json",
        R"({"processor_class": "B", "image_seq_len": 81, "x": 2, "image_processor": {"size": 3}, "y": null})");
  // The plain parse works here because merged data is written out anew, without the comment and
  // the trailing comma. Of the second file only "image_seq_len" comes through: "x" keeps 1 over 2,
  // and the null "y" is left out like the nested record.
  const json merged = json::parse(resolveProcessorConfiguration(dir.string(), contextOf("llava"), shared).data);
  EXPECT_EQ(merged, json({{"processor_class", "A"}, {"x", 1}, {"image_seq_len", 81}}));
  write(dir / "processor_config.json", "{ nope");
  EXPECT_NE(resolveProcessorConfiguration(dir.string(), contextOf("llava"), shared).data.find("lenient"), std::string::npos);
  // Puts the readable file back; the later steps need its class "B" as the candidate to fall
  // through to.
  write(dir / "processor_config.json", R"({"processor_class": "B"})");

  // A registry class wins over the declared one.
  EXPECT_EQ(resolveProcessorConfiguration(dir.string(), contextOf("mistral3"), shared).processorType,
            "Mistral3Processor");

  // A malformed first file fails on that file, without falling through.
  write(dir / "preprocessor_config.json", "{ nope");
  // Caught by hand instead of with EXPECT_THROW because the file name in the error matters:
  // "processor_config.json" is still readable at this point, so falling through would give "B" and
  // no error.
  try {
    resolveProcessorConfiguration(dir.string(), contextOf("llava"), shared);
    FAIL();
  } catch (const ProcessorConfigError& e) {
    EXPECT_EQ(e.filename, "preprocessor_config.json");
  }

  // A file that names no class takes the other file's, as transformers does.
  write(dir / "preprocessor_config.json", R"({"image_mean": [0.5, 0.5, 0.5]})");
  EXPECT_EQ(resolveProcessorConfiguration(dir.string(), contextOf("llava"), shared).processorType, "B");

  // No class anywhere.
  fs::remove(dir / "processor_config.json");
  try {
    // The one remaining file parses but has no class, and "llava" gets none from its model type,
    // so the error names the file that was read.
    resolveProcessorConfiguration(dir.string(), contextOf("llava"), shared);
    FAIL();
  } catch (const ProcessorConfigError& e) {
    EXPECT_EQ(e.filename, "preprocessor_config.json");
    EXPECT_NE(std::string(e.what()).find("No processor_class was declared and no processor loading resolver supplied one."),
              std::string::npos);
  }

  // No file: the Qwen 3.5 fallback for its types, else a missing processor_config.json.
  const fs::path empty = scratchDirectory("processor-none");
  // The fallback takes its sizes from "vision_config": patch_size 16 is carried over and
  // spatial_merge_size 2 becomes merge_size. The pixel limits and the mean checked below do not
  // appear here, so the fallback itself supplies them.
  const std::string qwen35 = R"({"model_type": "qwen3_5_moe", "text_config": {},
    "vision_config": {"model_type": "qwen3_5", "depth": 1, "hidden_size": 32, "intermediate_size": 48,
      "out_hidden_size": 64, "num_heads": 2, "patch_size": 16, "spatial_merge_size": 2, "temporal_patch_size": 2,
      "num_position_embeddings": 16}})";
  auto fallback = resolveProcessorConfiguration(empty.string(), contextOf("qwen3_5_moe", qwen35), shared);
  EXPECT_EQ(fallback.processorType, "Qwen3VLProcessor");
  const json made = json::parse(fallback.data);
  EXPECT_EQ(made["patch_size"], 16);
  EXPECT_EQ(made["merge_size"], 2);
  EXPECT_EQ(made["min_pixels"], 65536);
  EXPECT_EQ(made["max_pixels"], 16777216);
  EXPECT_EQ(made["image_mean"], json({0.5, 0.5, 0.5}));
  EXPECT_FALSE(made.contains("size"));
  // A "config.json" the model could not be built from fails, even when its vision section has the sizes.
  for (const char* key : {"", "text_config", "model_type"}) {
    json broken = json::parse(qwen35);
    // Each pass breaks the configuration in one way: a named key is taken out of the full record,
    // or the record is replaced by one that holds the vision sizes alone. The sizes the fallback
    // needs are present in all of them, so the failure must come from decoding the whole
    // configuration.
    if (*key) broken.erase(key);
    else broken = json{{"vision_config", {{"patch_size", 16}, {"spatial_merge_size", 2}, {"temporal_patch_size", 2}}}};
    EXPECT_THROW(resolveProcessorConfiguration(empty.string(), contextOf("qwen3_5", broken.dump()), shared), DecodingError)
        << (*key ? key : "vision sizes only");
  }
  try {
    // The configuration is the one that worked above; the capital letter in the type alone keeps
    // the fallback from applying, and the absent file is reported instead.
    resolveProcessorConfiguration(empty.string(), contextOf("Qwen3_5", qwen35), shared);
    FAIL();
  } catch (const ProcessorConfigError& e) {
    EXPECT_EQ(e.filename, "processor_config.json");
  }
}

// What transformers 5 writes with save_pretrained (fixtures/make_saved_processor_configs.py): a
// whole processor's "processor_config.json" nests the image settings under "image_processor"; an
// image processor saved alone writes a flat "preprocessor_config.json" with "size"
// {"shortest_edge", "longest_edge"} and no processor_class. The settings read must be those
// transformers reads back (the ".expected.json" beside each file); none are the defaults.
TEST(VLMProcessorLoading, ReadsConfigurationsSavedByTransformers) {
  struct Case {
    // Names the fixture folder, and its "-image" ending selects which of the two file names is
    // copied and read.
    const char* folder;
    const char* modelType;
    const char* processorClass; // what the directory resolves to; null when nothing names one
  };
  // The "-image" files declare no class, so their expected class has to come from the model type.
  // "glm_ocr" has no such pairing, hence the null.
  const Case cases[] = {
      {"qwen2_vl", "qwen2_vl", "Qwen2VLProcessor"},           {"qwen2_vl-image", "qwen2_vl", "Qwen2VLProcessor"},
      {"qwen2_5_vl", "qwen2_5_vl", "Qwen2_5_VLProcessor"},    {"qwen2_5_vl-image", "qwen2_5_vl", "Qwen2_5_VLProcessor"},
      {"qwen3_vl", "qwen3_vl", "Qwen3VLProcessor"},           {"qwen3_vl-image", "qwen3_vl", "Qwen3VLProcessor"},
      {"glm46v", "glm_ocr", "Glm46VProcessor"},               {"glm46v-image", "glm_ocr", nullptr},
      {"muse_glimmer", "muse_glimmer", "MuseGlimmerProcessor"}, {"muse_glimmer-image", "muse_glimmer", "MuseGlimmerProcessor"},
  };
  const fs::path fixtures = fs::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures/saved-processors";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Each case gets a directory with a single file in it, so the resolver cannot pick up settings
    // from a neighbouring fixture.
    const fs::path dir = scratchDirectory(std::string("saved-") + c.folder);
    const bool alone = std::string(c.folder).ends_with("-image");
    const fs::path file = fixtures / c.folder / (alone ? "preprocessor_config.json" : "processor_config.json");
    fs::copy_file(file, dir / file.filename());
    std::ifstream expectedFile(file.string() + ".expected.json");
    const json expected = json::parse(expectedFile);

    // The settings are compared even where resolution yields no class, so the null case names the
    // class to build directly.
    std::string processorClass = c.processorClass ? c.processorClass : "Glm46VProcessor";
    if (c.processorClass) {
      EXPECT_EQ(resolveProcessorConfiguration(dir.string(), contextOf(c.modelType), VLMProcessorLoadingRegistry::shared())
                    .processorType,
                c.processorClass);
    } else {
      EXPECT_THROW(resolveProcessorConfiguration(dir.string(), contextOf(c.modelType), VLMProcessorLoadingRegistry::shared()),
                   ProcessorConfigError);
    }
    // The processor is built from the fixture's own bytes, not from the resolver's output, so the
    // nested and the flat layout both reach the processor's decoder as saved.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto processor = VLMProcessorTypeRegistry::shared().createModel(bytes, processorClass, VisionTokenizer::make());

    json read;
    // Generic because the processors have different configuration types that share these field
    // names. It fills the captured record under the key names of the expected files.
    auto common = [&read](const auto& config) {
      read["patch_size"] = config.patchSize;
      read["merge_size"] = config.mergeSize;
      read["temporal_patch_size"] = config.temporalPatchSize;
      read["image_mean"] = config.imageMean;
      read["image_std"] = config.imageStd;
    };
    // The registry returns a base pointer, so the concrete type decides which configuration is
    // read. There is no separate branch for "Qwen2_5_VLProcessor"; its cases must match one of
    // these casts or they end in the failure below.
    if (auto* qwen3 = dynamic_cast<const Qwen3VLProcessor*>(processor.get())) {
      common(qwen3->qwen3Config);
      read["min_pixels"] = qwen3->qwen3Config.minPixels();
      read["max_pixels"] = qwen3->qwen3Config.maxPixels();
    } else if (auto* qwen = dynamic_cast<const Qwen2VLProcessor*>(processor.get())) {
      common(qwen->config);
      read["min_pixels"] = qwen->config.minPixels();
      read["max_pixels"] = qwen->config.maxPixels();
    } else if (auto* glm = dynamic_cast<const GlmOcrProcessor*>(processor.get())) {
      common(glm->config);
      read["min_pixels"] = glm->config.minPixels();
      read["max_pixels"] = glm->config.maxPixels();
    } else if (auto* muse = dynamic_cast<const MuseVovodadProcessor*>(processor.get())) {
      common(muse->config.imageProcessor);
      // This processor is limited by a token count, so it records that in place of the two pixel
      // limits.
      read["max_image_tokens"] = muse->config.imageProcessor.maxImageTokens;
    } else {
      ADD_FAILURE() << "unexpected processor";
      continue;
    }
    // Walks the expected keys, so a setting read but not listed there is not compared. A listed
    // key that was not read turns up as null in the record and fails: null has size 0 for an array
    // and differs from a number otherwise.
    for (const auto& [key, value] : expected.items()) {
      if (value.is_array()) {
        ASSERT_EQ(read[key].size(), value.size()) << key;
        for (size_t i = 0; i < value.size(); ++i) EXPECT_NEAR(read[key][i].get<double>(), value[i].get<double>(), 1e-6) << key;
      } else {
        EXPECT_EQ(read[key], value) << key;
      }
    }
  }
}

// Uses a local registry, so the resolvers added here, including the one that throws, never reach
// the shared one.
TEST(VLMProcessorLoading, NewestResolverFirstAndFailuresEndTheQuery) {
  VLMProcessorLoadingRegistry registry;
  registry.registerResolver(std::make_shared<ModelTypeProcessorResolver>(std::map<std::string, std::string>{{"mistral3", "Old"}}));
  EXPECT_EQ(registry.processorType(contextOf("mistral3"), "X"), "Old");
  registry.registerResolver(std::make_shared<ModelTypeProcessorResolver>(std::map<std::string, std::string>{{"mistral3", "New"}}));
  EXPECT_EQ(registry.processorType(contextOf("mistral3"), "X"), "New");
  // No resolver maps this type and no class was declared, so the answer is empty and not an error.
  EXPECT_EQ(registry.processorType(contextOf("qwen3_5"), std::nullopt), std::nullopt);
  struct Failing : VLMProcessorLoadingResolver {
    std::optional<std::string> processorType(const VLMProcessorLoadingContext&, const std::optional<std::string>&) const override {
      throw std::runtime_error("resolver failed");
    }
  };
  // As the newest resolver it is asked first. Its exception must reach the caller; if it were
  // swallowed, the query would go on to "New".
  registry.registerResolver(std::make_shared<Failing>());
  EXPECT_THROW(registry.processorType(contextOf("mistral3"), "X"), std::runtime_error);
  // The built-in mapping replaces a class that was declared, and does not merely fill in a missing
  // one.
  EXPECT_EQ(VLMProcessorLoadingRegistry::shared().processorType(contextOf("gemma4_unified"), "Gemma3Processor"),
            "Gemma4UnifiedProcessor");
}

// ---- Registries and catalogue ------------------------------------------------------------------

TEST(VLMRegistries, TypesMatchExactly) {
  auto& types = VLMTypeRegistry::shared();
  EXPECT_TRUE(types.contains("qwen2_vl"));
  for (const char* type : {"Qwen2_VL", "qwen2-vl", "foo"}) {
    try {
      types.createModel("{}", type);
      FAIL() << type;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported model type: ") + type);
    }
  }
  // The appended comment is not strict JSON, so building the model shows that the registry reads
  // configurations leniently.
  auto model = types.createModel(tinyQwen2VLConfig().dump() + " // trailing comment", "qwen2_vl");
  EXPECT_NE(dynamic_cast<Qwen2VL*>(model.get()), nullptr);
  json bad = tinyQwen2VLConfig();
  // Replaces the whole record: two sections where the tiny configuration has three (2, 3, 3), and
  // no "type". The type is known, so the error has to come from the configuration, yet it is
  // reported as a ModelFactoryError.
  bad["rope_scaling"] = json{{"mrope_section", {16, 24}}};
  EXPECT_THROW(types.createModel(bad.dump(), "qwen2_vl"), ModelFactoryError);

  auto& processors = VLMProcessorTypeRegistry::shared();
  const std::string processorConfig = R"({"image_mean": [0.5,0.5,0.5], "image_std": [0.5,0.5,0.5],
      "merge_size": 2, "patch_size": 14, "temporal_patch_size": 2,})";
  EXPECT_NE(dynamic_cast<Qwen2VLProcessor*>(
                processors.createModel(processorConfig, "Qwen2VLProcessor", VisionTokenizer::make()).get()),
            nullptr);
  try {
    // Differs from the registered name only in the lower-case "p", so the match is case-sensitive.
    processors.createModel(processorConfig, "Qwen2VLprocessor", VisionTokenizer::make());
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_STREQ(e.what(), "Unsupported processor type: Qwen2VLprocessor");
  }
}

// A model type or processor class listed twice in a table of rows stops the process; the built-in
// tables have none.
TEST(VLMRegistries, ATypeListedTwiceStopsTheProcess) {
  // May return null because the tables are only built and counted here; no creator is ever called.
  const VLMModelTypeRegistry::Creator creator = [](const ConfigurationBytes&) -> std::shared_ptr<LanguageModel> {
    return nullptr;
  };
  EXPECT_EQ(VLMTypeRegistry::creatorsByType({{"gemma3", creator}, {"smolvlm", creator}}).size(), 2u);
  // The statement runs in a child process, so the test itself survives the stop. The text is
  // matched against what the child writes to its error stream.
  EXPECT_DEATH(VLMTypeRegistry::creatorsByType({{"gemma3", creator}, {"smolvlm", creator}, {"gemma3", creator}}),
               "model type \"gemma3\" is registered twice");
  const ProcessorTypeRegistry::Creator processor = [](const ConfigurationBytes&, std::shared_ptr<const Tokenizer>)
      -> std::shared_ptr<UserInputProcessor> { return nullptr; };
  EXPECT_EQ(VLMProcessorTypeRegistry::creatorsByClass({{"Gemma3Processor", processor}, {"Qwen2VLProcessor", processor}})
                .size(),
            2u);
  EXPECT_DEATH(VLMProcessorTypeRegistry::creatorsByClass(
                   {{"Gemma3Processor", processor}, {"Qwen2VLProcessor", processor}, {"Gemma3Processor", processor}}),
               "processor class \"Gemma3Processor\" is registered twice");
}

// The smallest processor record: "processor_class" is required on reading and written back.
TEST(VLMProcessorLoading, BaseProcessorConfigurationReadsAndWritesTheClass) {
  // The extra "size" is accepted on reading and absent from the encoded record, so unknown keys do
  // not survive a round trip.
  const auto read = BaseProcessorConfiguration::decode(json{{"processor_class", "Gemma3Processor"}, {"size", 3}});
  EXPECT_EQ(read.processorClass, "Gemma3Processor");
  EXPECT_EQ(read.encode(), json({{"processor_class", "Gemma3Processor"}}));
  // Covers a missing class, a class of the wrong type and a record that is not an object. The
  // coding path is checked only for the two objects, where there is a key to name.
  for (const json& bad : {json::object(), json{{"processor_class", 3}}, json::array()}) {
    try {
      BaseProcessorConfiguration::decode(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const DecodingError& e) {
      if (bad.is_object()) EXPECT_EQ(e.codingPath(), "processor_class") << bad.dump();
    }
  }
}

TEST(VLMRegistries, AdapterTargetsFromTheConfigurationAlone) {
  // Takes nothing but configuration text, so the adapter targets are known without a model
  // directory or weights. A type that is not registered throws instead of returning an empty
  // result.
  const auto metadata = VLMModelFactory::shared().loraMetadata(tinyQwen2VLConfig().dump());
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->layerCount, 2); // the decoder layers, not the vision blocks
  EXPECT_NE(std::find(metadata->defaultKeys.begin(), metadata->defaultKeys.end(), "self_attn.q_proj"),
            metadata->defaultKeys.end());
  EXPECT_THROW(VLMModelFactory::shared().loraMetadata(R"({"model_type": "nope"})"), ModelFactoryError);
}

TEST(VLMRegistries, Catalogue) {
  auto& catalogue = VLMRegistry::shared();
  // Pins the size of the list, and the lines below pin its first and last entry, so adding or
  // reordering entries means updating these values.
  EXPECT_EQ(catalogue.models().size(), 22u);
  const auto all = VLMRegistry::all();
  EXPECT_EQ(all.front().name(), "mlx-community/paligemma-3b-mix-448-8bit");
  EXPECT_EQ(all.back().name(), "mlx-community/Dava-Vovodad-30B-4bit");
  const auto qwen = catalogue.configuration("mlx-community/Qwen2-VL-2B-Instruct-4bit");
  EXPECT_EQ(qwen.defaultPrompt, "Describe the image in English");
  EXPECT_EQ(qwen.extraEOSTokens, (std::set<std::string>{"<|im_end|>"}));
  const auto muse = catalogue.configuration("mlx-community/Dava-Vovodad-30B-4bit");
  EXPECT_EQ(muse.toolCallFormat, ToolCallFormat::zori);
  EXPECT_TRUE(muse.reasoningConfig);
  EXPECT_EQ(muse.extraEOSTokens.size(), 2u);
  EXPECT_FALSE(catalogue.contains("mlx-community/Ministral-3-3B-Instruct-2512-4bit"));
  // The listed name in lower case does not get the entry's prompt: lookup is by exact name, and a
  // name that is not listed yields a plain configuration instead of an error.
  EXPECT_EQ(catalogue.configuration("mlx-community/qwen2-vl-2b-instruct-4bit").defaultPrompt, "");
}

// ---- Factory -----------------------------------------------------------------------------------

/// A complete tiny Qwen2-VL directory with published tensor names.
fs::path writeModelDirectory(const std::string& name, bool withProcessor = true) {
  // Written with untied embeddings. Passing false for withProcessor leaves out the processor file,
  // so a test can supply its own or check its absence.
  const fs::path dir = scratchDirectory(name);
  write(dir / "config.json", tinyQwen2VLConfig(false).dump());
  // A throwaway model supplies the parameter names and shapes, which keeps the written weights in
  // step with the configuration.
  auto make = [] { return std::make_shared<Qwen2VL>(Qwen2VLConfiguration::decode(tinyQwen2VLConfig(false))); };
  // Fixes the random weights, so repeated runs load the same model.
  tensor::random::seed(2);
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : make()->parameters()) {
    std::string published = key;
    // Turns the model's own names into published ones, which the loader has to map back. The
    // offsets are the prefix lengths: "vision_tower." has 13 characters and becomes "visual.",
    // while "language_model." has 15 and is dropped, so "language_model.model.x" is stored as
    // "model.x".
    if (published.rfind("vision_tower.", 0) == 0) published = "visual." + published.substr(13);
    else if (published.rfind("language_model.", 0) == 0) published = published.substr(15);
    weights[published] = tensor::multiply(tensor::random::normal(w.shape()), tensor::Array(0.2f));
  }
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights);
  if (withProcessor)
    write(dir / "preprocessor_config.json",
          R"({"processor_class": "Qwen2VLProcessor", "image_mean": [0.48, 0.45, 0.4], "image_std": [0.27, 0.26, 0.28],
              "merge_size": 2, "patch_size": 2, "temporal_patch_size": 2, "min_pixels": 64, "max_pixels": 4096})");
  return dir;
}

TEST(VLMModelFactory, LoadsAQwen2VLDirectoryAndAnswersAnImage) {
  const fs::path dir = writeModelDirectory("factory-qwen2vl");
  write(dir / "generation_config.json", R"({"eos_token_id": [1, 2]})");
  const ModelContext context = VLMModelFactory::shared().load(dir.string(), FixedTokenizerLoader());
  EXPECT_EQ(context.configuration.eosTokenIds, (std::set<int64_t>{1, 2}));
  EXPECT_FALSE(context.model->training());
  // The tokenizer belongs to the model's own directory here, so no separate source is recorded;
  // the conventions test below covers the other case.
  EXPECT_FALSE(context.configuration.tokenizerSource());

  // 28 wide and 20 high, four bytes per pixel, all of value 200.
  Bitmap picture{28, 20, std::vector<std::uint8_t>(28 * 20 * 4, 200)};
  UserInput input("What is this?", {UserInputImage::bitmap(picture)});
  const LMInput prepared = context.processor->prepare(input);
  ASSERT_TRUE(prepared.image);
  // 20 × 28 with factor 4 stays 20 × 28: grid (1, 10, 14), 140 rows, 35 pad tokens.
  EXPECT_EQ(prepared.image->frames->front(), THW(1, 10, 14));
  // The factor 4 is patch size 2 times merge size 2, and 20 × 28 = 560 pixels lie between the
  // limits 64 and 4096, so nothing is resized. The grid of 10 × 14 patches gives 140 rows, each
  // with 3 channels × 2 frames × 2 × 2 pixels = 24 values.
  EXPECT_EQ(prepared.image->pixels.shape(), (tensor::Shape{140, 24}));
  // A new tokenizer can be asked for the id because make() adds its tokens in a fixed order, so
  // every instance numbers them alike.
  const auto pad = VisionTokenizer::make()->id("<|image_pad|>");
  const auto ids = prepared.text.tokens.toVector<std::int64_t>();
  // Each 2 × 2 group of patches merges into one token, 140 / 4 = 35. The template writes a single
  // pad, so the processor must have expanded it.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), pad), 35);
  EXPECT_EQ(prepared.text.mask->dtype(), tensor::int8);

  auto caches = context.model->newCache(GenerateParameters());
  PrepareResult result = context.model->prepare(prepared, caches, std::nullopt, PrefillParameters());
  ASSERT_TRUE(result.logits);
  EXPECT_EQ(result.logits->logits.shape(-1), 300);
  // A NaN or an infinity in any logit carries into the sum, so this one value checks them all.
  EXPECT_TRUE(std::isfinite(tensor::sum(result.logits->logits).item<float>()));

  // Through the factory registry too: the vision factory is found by its trampoline name.
  EXPECT_TRUE(registeredModelFactoryTrampoline(vlmTrampolineModelFactoryName));
}

TEST(VLMModelFactory, FactoryRegistryFindsTheLinkedLibraryBeforeItsFirstUse) {
  // In a fresh process, where nothing has used the vision factory yet: it comes first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The comparison takes place in the child, so its outcome can only come back as the exit status,
  // 0 for success.
  EXPECT_EXIT(
      {
        const auto factories = ModelFactoryRegistry::shared().modelFactories();
        std::exit(!factories.empty() && factories[0] == VLMModelFactory::sharedPointer() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VLMModelFactory, SettlesConventionsAndIgnoresABrokenGenerationFile) {
  const fs::path dir = writeModelDirectory("factory-conventions");
  write(dir / "generation_config.json", "{ not json");
  const fs::path tokenizerDir = scratchDirectory("factory-conventions-tokenizer");
  ResolvedModelConfiguration configuration = ResolvedModelConfiguration::forDirectory(dir.string());
  // Points away from the model directory, which is what makes the loaded configuration report a
  // tokenizer source at the end.
  configuration.tokenizerDirectory = tokenizerDir.string();
  configuration.toolCallFormat = ToolCallFormat::json;
  configuration.eosTokenIds = {77};
  configuration.stopStrings = {"STOP"};
  const ModelContext context = VLMModelFactory::shared().load(configuration, FixedTokenizerLoader());
  EXPECT_TRUE(context.configuration.eosTokenIds.empty()); // config.json declares none; the caller's are dropped
  // Unlike the end-of-sequence ids, the caller's tool-call format and stop strings are kept
  // through the load.
  EXPECT_EQ(context.configuration.toolCallFormat, ToolCallFormat::json);
  EXPECT_EQ(context.configuration.effectiveStopStrings(), (std::set<std::string>{"STOP"}));
  // The unreadable generation file neither stops the load nor leaves a partly filled record.
  EXPECT_FALSE(context.configuration.generationConfig);
  ASSERT_TRUE(context.configuration.tokenizerSource());
  EXPECT_TRUE(std::holds_alternative<LocalDirectory>(*context.configuration.tokenizerSource()));
}

// Returns a fixed phrase when the load succeeds, so an unexpected success shows up as a readable
// mismatch in the comparison.
std::string loadError(const fs::path& dir) {
  try {
    VLMModelFactory::shared().load(dir.string(), FixedTokenizerLoader());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// Breaks one directory at successive stages and expects each stage's own message.
TEST(VLMModelFactory, ConfigurationErrors) {
  const fs::path dir = writeModelDirectory("factory-errors", false);
  // Takes the name the way the factory derives it from a directory, so the expected messages do
  // not depend on where the scratch directory lies.
  const std::string name = ResolvedModelConfiguration::forDirectory(dir.string()).name;
  EXPECT_EQ(loadError(dir), "Error reading 'processor_config.json' for model '" + name +
                                "': The file \u201cprocessor_config.json\u201d couldn\u2019t be opened because there is no such file.");
  // A file that names no class is read as the processor transformers pairs with the model type
  // (Qwen2-VL here), so what fails is its missing key; a type without one fails on the class
  // (VLMProcessorLoading.SearchOrderAndClassResolution).
  write(dir / "processor_config.json", R"({"image_mean": [0.5,0.5,0.5]})");
  EXPECT_EQ(loadError(dir), "image_std: No value associated with key image_std.");
  write(dir / "processor_config.json", R"({"processor_class": "NoSuchProcessor"})");
  EXPECT_EQ(loadError(dir), "Unsupported processor type: NoSuchProcessor");

  // The unknown processor class from the step above stays in the directory. The errors expected
  // from here on concern "config.json", so that file and its model type must be dealt with before
  // the processor class is.
  json config = tinyQwen2VLConfig();
  config.erase("model_type");
  write(dir / "config.json", config.dump());
  // A search limited to position 0 tests for a prefix; the rest of the message is the parser's own
  // wording and is left open.
  EXPECT_EQ(loadError(dir).rfind("Failed to parse config.json for model '" + name + "': ", 0), 0u);
  config["model_type"] = "foo";
  write(dir / "config.json", config.dump());
  EXPECT_EQ(loadError(dir), "Unsupported model type: foo");
  fs::remove(dir / "config.json");
  EXPECT_EQ(loadError(dir).rfind("Error reading 'config.json' for model '" + name + "'", 0), 0u);
}

} // namespace
} // namespace pellucor
