// Adapter configuration records, PEFT name mapping, the adapter-type registry and the factory's
// directory resolution.
#include "PellucorCommon/Adapters/LoRA/LoRAContainer.h"
#include "PellucorCommon/Adapters/LoRAConfiguration.h"
#include "PellucorCommon/Adapters/ModelAdapterError.h"
#include "PellucorCommon/Adapters/ModelAdapterFactory.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using nlohmann::json;

// The smallest record the tests start from. It leaves out dropout and keys so that their defaults
// can be checked, and each failure case changes one field of it, which ties the error to that
// field.
json validConfiguration() {
  return json{{"num_layers", 4}, {"fine_tune_type", "lora"}, {"lora_parameters", {{"rank", 8}, {"scale", 20.0}}}};
}

TEST(AdapterRecords, LoRAConfigurationDecoding) {
  LoRAConfiguration c = LoRAConfiguration::decode(validConfiguration());
  EXPECT_EQ(c.numLayers, 4);
  EXPECT_EQ(c.fineTuneType, FineTuneType::lora);
  // Dropout and keys are absent from the input: the first falls back to 0, the second stays unset.
  EXPECT_EQ(c.loraParameters.dropout, 0.0f);
  EXPECT_FALSE(c.loraParameters.keys);
  json encoded = c.encode();
  // An unset key list is left out of the encoded form, while the default dropout is written out.
  // Decoding that form must give back an equal record.
  EXPECT_FALSE(encoded["lora_parameters"].contains("keys"));
  EXPECT_EQ(encoded["lora_parameters"]["dropout"], 0.0);
  EXPECT_EQ(LoRAConfiguration::decode(encoded), c);

  // One broken record: an edit applied to a valid configuration, and the error it must raise.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    DecodingError::Kind kind;
    std::string description; // empty: not checked
  };
  using K = DecodingError::Kind;
  // The kinds separate three failures: a missing field is keyNotFound, a value of the wrong type
  // is typeMismatch, and a well-typed value outside its range is dataCorrupted. A rank of 8.5
  // counts as a wrong type, whereas 1 << 30 (1073741824) is an integer that fails the range check.
  const Case failures[] = {
      {"dropout 1", [](json& j) { j["lora_parameters"]["dropout"] = 1.0; }, K::dataCorrupted,
       "LoRA dropout must be in the range [0, 1)"},
      {"negative dropout", [](json& j) { j["lora_parameters"]["dropout"] = -0.1; }, K::dataCorrupted,
       "LoRA dropout must be in the range [0, 1)"},
      {"full", [](json& j) { j["fine_tune_type"] = "full"; }, K::dataCorrupted, ""},
      {"no num_layers", [](json& j) { j.erase("num_layers"); }, K::keyNotFound, ""},
      {"rank as text", [](json& j) { j["lora_parameters"]["rank"] = "8"; }, K::typeMismatch, ""},
      {"negative rank", [](json& j) { j["lora_parameters"]["rank"] = -1; }, K::dataCorrupted, ""},
      {"fractional rank", [](json& j) { j["lora_parameters"]["rank"] = 8.5; }, K::typeMismatch, ""},
      {"huge rank", [](json& j) { j["lora_parameters"]["rank"] = 1 << 30; }, K::dataCorrupted, ""},
      {"negative layers", [](json& j) { j["num_layers"] = -2; }, K::dataCorrupted, ""},
      {"keys not strings", [](json& j) { j["lora_parameters"]["keys"] = json::array({1}); }, K::typeMismatch, ""},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, otherwise the edits would pile up and a later case could fail
    // for an earlier reason.
    json j = validConfiguration();
    c.edit(j);
    try {
      LoRAConfiguration::decode(j);
      ADD_FAILURE();
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (!c.description.empty()) {
        EXPECT_EQ(e.description(), c.description);
      }
    }
  }
  // Text that does not parse must surface as DecodingError too, so callers need not catch the JSON
  // library's own exceptions.
  EXPECT_THROW(LoRAConfiguration::decode(std::string("{ not json")), DecodingError);
  // The accepting side of the limits above: dropout 0.0 is the inclusive lower bound, and a rank
  // of 16.0 is taken as 16 because it has no fractional part.
  json dropoutZero = validConfiguration();
  dropoutZero["lora_parameters"]["dropout"] = 0.0;
  dropoutZero["lora_parameters"]["keys"] = json::array({"self_attn.q_proj"});
  dropoutZero["lora_parameters"]["rank"] = 16.0;
  LoRAConfiguration withKeys = LoRAConfiguration::decode(dropoutZero);
  EXPECT_EQ(withKeys.loraParameters.keys, std::vector<std::string>{"self_attn.q_proj"});
  EXPECT_EQ(withKeys.loraParameters.rank, 16);
}

TEST(AdapterRecords, PEFTNames) {
  // The piece after "layers" must read as a decimal integer of 64 bits, a sign allowed.
  const std::pair<const char*, std::optional<std::string>> paths[] = {
      {"model.layers.0.self_attn.q_proj", "self_attn.q_proj"},
      {"layers.0.mlp.down_proj", std::nullopt},
      {"model.layers.x.mlp", std::nullopt},
      {"model.layers.3", std::nullopt},
      {"a.b", std::nullopt},
      {"model.layers.+2.mlp", "mlp"},
      {"model.layers.-1.mlp.up_proj", "mlp.up_proj"},
      {"model.layers.+.mlp", std::nullopt},
      {"model.layers.++2.mlp", std::nullopt},
      {"model.layers.+-2.mlp", std::nullopt},
      {"model.layers.99999999999999999999.mlp", std::nullopt},
      {"model.layers.2x.mlp", std::nullopt},
      {"model.layers.4..mlp", ".mlp"},
  };
  // What follows the index is returned as it stands, so "model.layers.4..mlp" keeps its empty
  // piece as ".mlp". A path with nothing after the index, or with "layers" as its first piece, has
  // no key. The index itself is not range checked against any model: -1 passes.
  for (const auto& [path, key] : paths) EXPECT_EQ(stripLayerPrefix(path), key) << path;

  // Two of these four names can be mapped. The one with "default" between "lora_A" and "weight",
  // and the head weight that is no LoRA matrix, are dropped without an error.
  tensor::nn::ArrayMap peft{
      {"base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight", tensor::zeros({4, 16})},
      {"model.layers.1.mlp.up_proj.lora_B.weight", tensor::zeros({32, 4})},
      {"base_model.model.model.layers.0.self_attn.q_proj.lora_A.default.weight", tensor::zeros({4, 16})},
      {"base_model.model.lm_head.weight", tensor::zeros({4, 4})},
  };
  auto [mapped, keys] = renamePEFTWeights(peft);
  ASSERT_EQ(mapped.size(), 2u);
  // The "base_model.model." prefix is gone, the suffix is lower case, and the matrix is
  // transposed: {4, 16} becomes {16, 4}. The second name has no such prefix and maps as well, from
  // {32, 4} to {4, 32}.
  EXPECT_EQ(mapped.at("model.layers.0.self_attn.q_proj.lora_a").shape(), (tensor::Shape{16, 4}));
  EXPECT_EQ(mapped.at("model.layers.1.mlp.up_proj.lora_b").shape(), (tensor::Shape{4, 32}));
  // Keys lose their layer index and come back sorted, here in the opposite order of the layers
  // they were found in.
  EXPECT_EQ(keys, (std::vector<std::string>{"mlp.up_proj", "self_attn.q_proj"}));

  json config{{"r", 8}, {"lora_alpha", 16}, {"target_modules", {"q_proj"}}};
  auto decoded = PEFTAdapterConfiguration::decode(config);
  // Neither the adapter type nor the DoRA flag is in the record, so both of these are defaults.
  EXPECT_EQ(decoded.peftType, "LORA");
  EXPECT_FALSE(decoded.useDora);
  config["lora_dropout"] = 1.5;
  try {
    PEFTAdapterConfiguration::decode(config);
    ADD_FAILURE();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.description(), "PEFT LoRA dropout must be in the range [0, 1)");
  }
}

// An adapter that leaves the model alone and keeps the directory its creator was given, which lets
// a test tell which creator ran and with what path.
class RecordingAdapter : public ModelAdapter {
public:
  explicit RecordingAdapter(std::string directory) : directory(std::move(directory)) {}
  void load(LanguageModel&) const override {}
  void fuse(LanguageModel&) const override {}
  void unload(LanguageModel&) const noexcept override {}
  std::string directory;
};

TEST(AdapterRecords, TypeRegistry) {
  ModelAdapterTypeRegistry registry;
  // Nothing is registered yet, so both spellings fail, and the error must carry the spelling
  // exactly as it was asked for.
  for (const char* type : {"lora", "LoRA"}) {
    try {
      registry.createAdapter("/nowhere", type);
      ADD_FAILURE();
    } catch (const ModelAdapterError& e) {
      EXPECT_EQ(e, ModelAdapterError::unsupportedAdapterType(type));
    }
  }
  // Registering a name twice replaces the first creator: "dir" comes back as "dir-2", not "dir-1".
  registry.registerAdapterType("lora", [](const std::string& d) { return std::make_shared<RecordingAdapter>(d + "-1"); });
  registry.registerAdapterType("lora", [](const std::string& d) { return std::make_shared<RecordingAdapter>(d + "-2"); });
  auto made = registry.createAdapter("dir", "lora");
  EXPECT_EQ(dynamic_cast<RecordingAdapter&>(*made).directory, "dir-2");
  // Lookup is case-sensitive, so "LoRA" stays unknown even with "lora" registered.
  EXPECT_THROW(registry.createAdapter("dir", "LoRA"), ModelAdapterError);
}

// Stands in for the network: it notes what was asked for and answers with a preset directory,
// which must be set before a download is expected.
class FakeDownloader : public Downloader {
public:
  std::string download(const std::string& id, const std::optional<std::string>& revision,
                       const std::vector<std::string>& matching, bool, const ProgressHandler&) override {
    // A missing revision is logged as an empty one, so "org/adapter" without a revision would read
    // "org/adapter@".
    calls.push_back(id + "@" + revision.value_or(""));
    // Overwritten by each download, unlike calls, which accumulates.
    patterns = matching;
    return directory;
  }
  std::vector<std::string> calls;
  std::vector<std::string> patterns;
  std::string directory;
};

TEST(AdapterRecords, FactoryResolvesTheDirectoryAndPicksTheCreator) {
  auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "adapter-factory-tests";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // factory reads it. The record has no "lora_parameters" and still loads, as the recording
  // creator never decodes it.
  std::ofstream(dir / "adapter_config.json") << R"({"fine_tune_type": "dora", "num_layers": 1})";
  auto registry = std::make_shared<ModelAdapterTypeRegistry>();
  registry->registerAdapterType("dora", [](const std::string& d) { return std::make_shared<RecordingAdapter>(d); });
  ModelAdapterFactory factory(registry);
  FakeDownloader downloader;
  downloader.directory = dir.string();

  // A directory configuration is used in place, without going through the downloader.
  auto local = factory.load(downloader, ModelConfiguration::directory(dir.string()));
  EXPECT_TRUE(downloader.calls.empty());
  EXPECT_EQ(dynamic_cast<RecordingAdapter&>(*local).directory, dir.string());

  // A hub id goes through the downloader with its revision, and the creator gets the directory
  // that the downloader returned.
  auto hub = factory.load(downloader, ModelConfiguration("org/adapter", "v1"));
  EXPECT_EQ(downloader.calls, std::vector<std::string>{"org/adapter@v1"});
  EXPECT_EQ(downloader.patterns, (std::vector<std::string>{"*.safetensors", "*.json", "*.jinja"}));
  EXPECT_EQ(dynamic_cast<RecordingAdapter&>(*hub).directory, dir.string());

  // Opening the stream truncates the old file, so the next load sees this record alone. The
  // unknown type is reported as an unsupported adapter, not as the DecodingError that
  // LoRAConfiguration::decode raises for "full".
  std::ofstream(dir / "adapter_config.json") << R"({"fine_tune_type": "full"})";
  try {
    factory.load(downloader, ModelConfiguration::directory(dir.string()));
    ADD_FAILURE();
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e, ModelAdapterError::unsupportedAdapterType("full"));
  }
  // Without a type there is nothing to look up, so this is a decoding failure and not an
  // unsupported adapter.
  std::ofstream(dir / "adapter_config.json") << R"({"num_layers": 1})";
  EXPECT_THROW(factory.load(downloader, ModelConfiguration::directory(dir.string())), DecodingError);
}

} // namespace
} // namespace pellucor
